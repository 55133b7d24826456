// The queue report text and the purge of the whole queue.
#include "queue/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "client/corerun.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"

using namespace vnxtest;

namespace {

// 2000-02-05 00:00:00 UTC.
constexpr int64_t FEB_5 = 35 * 86400;

TEST(QueueReport, EmptyQueue) {
  WorkQueue q{};
  q.currentIndex = 4;
  char text[QUEUE_REPORT_SIZE];
  std::string expected = "CURRENT QUEUE: \n";
  // The status word is padded to nine characters, hence four spaces after EMPTY; the star replaces
  // the second space on the current slot.
  for (int i = 0; i < 10; ++i) expected += "0" + std::to_string(i) + (i == 4 ? " *" : "  ") + "EMPTY    \n";
  EXPECT_EQ(BuildQueueReport(&q, text, sizeof text), int(expected.size()));
  EXPECT_EQ(std::string(text), expected);
}

TEST(QueueReport, EveryKindOfLine) {
  WorkQueue q{};
  q.currentIndex = 1;
  const int64_t dl = FEB_5 + 3661;             // February 5 01:01:01
  const int64_t done = FEB_5 + 86400 + 7322;   // February 6 02:02:02
  // The deadline is counted from the download: February 5 01:01:01 plus two days gives the
  // February 7 01:01 expected below.
  q.entries[1] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = dl, .deadlineSeconds = 2 * 86400});
  q.entries[2] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = dl, .completionSeconds = done,
                            .deadlineSeconds = 2 * 86400, .coreNumber = 0xAB, .serverAddress = 0xC0A8010A,
                            .serverPort = 70000});
  // The name has 17 characters; the report's width of 10 is a minimum, so it pads short names but
  // does not cut this one.
  q.entries[3] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = dl, .coreName = "AVeryLongCoreName"});
  q.entries[4] = MakeEntry({.status = QUEUE_FETCHING});
  // An unknown status still prints the unit's details, but its deadline is left out because only
  // READY and ACTIVE show one.
  q.entries[5] = MakeEntry({.status = 9, .downloadSeconds = dl, .deadlineSeconds = 60});
  // 01:01:01 plus 59 seconds is exactly 01:02:00, so the minute in the deadline column must move
  // on.
  q.entries[6] = MakeEntry({.status = QUEUE_ACTIVE, .downloadSeconds = dl, .deadlineSeconds = 59,
                            .coreName = ""});
  // A name filling all 64 bytes of its field, without a terminator.
  q.entries[7] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = dl, .coreName = ""});
  std::memset(q.entries[7].unitHeader.bytes + WH_CORE_NAME, 'N', WH_CORE_NAME_SIZE);

  // The core name, core number, address and port here are what MakeEntry fills in when a test does
  // not name them.
  const std::string unit = " \"    Kepler\" (65) 127.0.0.1:8080  February 5 01:01:01";
  std::string expected =
      "CURRENT QUEUE: \n"
      "00  EMPTY    \n"
      "01 *READY    " + unit + " | February 7 01:01\n"
      "02  DONE      \"    Kepler\" (ab) 192.168.1.10:70000  February 5 01:01:01->February 6 02:02:02\n"
      "03  READY     \"AVeryLongCoreName\" (65) 127.0.0.1:8080  February 5 01:01:01\n"
      "04  FETCHING \n"
      "05  UNKNOWN:09" + unit + "\n"
      "06  ACTIVE    \"          \" (65) 127.0.0.1:8080  February 5 01:01:01 | February 5 01:02\n"
      "07  READY     \"" + std::string(64, 'N') + "\" (65) 127.0.0.1:8080  February 5 01:01:01\n"
      "08  EMPTY    \n"
      "09  EMPTY    \n";
  char text[QUEUE_REPORT_SIZE];
  EXPECT_EQ(BuildQueueReport(&q, text, sizeof text), int(expected.size()));
  EXPECT_EQ(std::string(text), expected);

  // Too small a buffer: cut and zero-terminated, and said so.
  char small[40];
  EXPECT_EQ(BuildQueueReport(&q, small, sizeof small), -1);
  EXPECT_EQ(std::string(small), expected.substr(0, std::string(small).size()));
}

TEST(QueueReport, PrintQueueShowsHeadingThenReport) {
  WorkQueue q{};
  q.entries[0] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = FEB_5});
  char text[QUEUE_REPORT_SIZE];
  ASSERT_GT(BuildQueueReport(&q, text, sizeof text), 0);
  for (uint32_t level : {1u, 3u}) {
    LogCapture log(level);
    EXPECT_EQ(PrintQueue(&q), 0);
    std::string out = log.Text();
    ASSERT_GE(out.size(), std::string(text).size());
    // Compares the tail only, because at level 3 the heading comes before the report.
    EXPECT_EQ(out.substr(out.size() - std::string(text).size()), text);  // at every level
    size_t heading = out.find("Printing Queue Information\n");
    if (level >= 3) {
      EXPECT_NE(heading, std::string::npos);
      EXPECT_LT(heading, out.find("CURRENT QUEUE"));
    } else {
      EXPECT_EQ(heading, std::string::npos);
    }
  }
}

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is relative: cd has already entered the temporary directory, since fixture members
    // are built before SetUp runs.
    ASSERT_EQ(::mkdir("work", 0755), 0);
    // A core whose clean-up run succeeds.
    WriteFile("VnxCore_65.exe", "#!/bin/sh\nexit 101\n");
    ASSERT_EQ(::chmod("VnxCore_65.exe", 0755), 0);
    q = NewQueue();
  }
  void TearDown() override { FreeQueue(q); }

  TempDir dir;
  ScopedChdir cd{dir.path()};
  WorkQueue* q = nullptr;
};

TEST_F(PurgeTest, EverySlotEndsEmpty) {
  // Covers each known status, the unknown value 7 and slots that are already EMPTY, whose clean-up
  // must also count as a success.
  const uint32_t statuses[QUEUE_SLOTS] = {0, 1, 2, 3, 4, 7, 1, 2, 0, 1};
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) q->entries[i] = MakeEntry({.status = statuses[i]});
  EXPECT_EQ(PurgeQueue(q, CleanupUnit), 0);
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) EXPECT_EQ(q->entries[i].status, QUEUE_EMPTY) << i;
  // Reads the file back to show that the emptied slots were saved and not just changed in memory.
  std::string f = ReadFile("queue.dat");
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) EXPECT_EQ(GetLE32(f, QF_ENTRIES + i * QUEUE_ENTRY_SIZE), 0u) << i;

  // One unit whose core is missing: the purge still empties everything.
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) q->entries[i] = MakeEntry({.status = QUEUE_READY});
  // No script exists for core 66, so this clean-up fails and turns the result to -1, yet slots 4
  // to 9 after it must still be emptied.
  q->entries[3] = MakeEntry({.status = QUEUE_DONE, .coreNumber = 0x66});
  EXPECT_EQ(PurgeQueue(q, CleanupUnit), -1);
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) EXPECT_EQ(q->entries[i].status, QUEUE_EMPTY) << i;
}

}  // namespace
