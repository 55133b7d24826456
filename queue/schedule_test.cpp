// Scheduling: the next unit (from the queue and from a scripted server), the
// oldest entry, the deadline pass, the performance fraction and the count of
// finished units per work server.
#include "queue/schedule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client/corerun.h"
#include "config/settings.h"
#include "protocol/assign.h"
#include "protocol/transport.h"
#include "testing/client_config.h"
#include "testing/protocol_seams.h"
#include "testing/protocol_server.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"
#include "testing/v3_seams.h"
#include "queue/diskroom.h"
#include "v3/file.h"

using namespace vnxtest;

namespace {

// A clock standing still at fakeSeconds (since 2000) + fakeMicros; sleeps
// return at once.
std::atomic<int64_t> fakeSeconds{100000};
std::atomic<uint32_t> fakeMicros{0};
// The clock table takes plain functions, so the fake time lives in globals. They count from 2000,
// and V3_EPOCH_OFFSET shifts them to the epoch that timeOfDay reports in.
int FakeTimeOfDay(int64_t* seconds, uint32_t* micros) {
  *seconds = fakeSeconds.load() + V3_EPOCH_OFFSET;
  *micros = fakeMicros.load();
  return 0;
}
void NoSleep(uint32_t) {}

// Replaces the process-wide clock for the lifetime of the object. Time moves only when a test
// stores new values, so comparisons with now give exact results.
class FakeClock {
 public:
  explicit FakeClock(int64_t seconds, uint32_t micros = 0) {
    fakeSeconds = seconds;
    fakeMicros = micros;
    // Starts from the system table so that entries not replaced below keep their real behaviour.
    table_ = *v3ClockSystem();
    table_.timeOfDay = FakeTimeOfDay;
    table_.sleepSeconds = NoSleep;
    table_.sleepMicroseconds = NoSleep;
    // The installed pointer refers to a member, so the object must stay alive and in place until
    // the destructor puts the previous table back.
    previous_ = v3ClockInstall(&table_);
  }
  ~FakeClock() { v3ClockInstall(previous_); }

 private:
  v3ClockTable table_;
  const v3ClockTable* previous_;
};

// Ends the test program when a fetch loop that retries for ever does not
// finish in time, so that a fault cannot hang the suite.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate covers both a spurious wake-up and a destructor that sets done_ before
          // this wait begins. The limit is measured by std::chrono, so a FakeClock does not
          // stretch or shorten it.
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the fetch did not finish in %d s\n", seconds);
            // The thread under test cannot be interrupted from here, so ending the whole process
            // is the only way out of an endless retry loop.
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // done_ changes under the mutex so that the waiting thread cannot miss it between testing
      // the predicate and going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // The thread uses the members of this object, so it must have ended before they are destroyed.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last on purpose: members are initialised in this order, and the thread uses the
  // mutex, the condition variable and done_ as soon as it starts.
  std::thread thread_;
};

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // NextUnit builds its data file names under "work/", relative to the temporary directory
    // entered by cd.
    ASSERT_EQ(::mkdir("work", 0755), 0);
    q = NewQueue();
    ASSERT_NE(q, nullptr);
  }
  void TearDown() override { FreeQueue(q); }

  TempDir dir;
  // Must follow dir, whose path it needs; destruction runs in reverse, so this object goes before
  // the directory does.
  ScopedChdir cd{dir.path()};
  WorkQueue* q = nullptr;
};

TEST(DeadlinePassed, ComparesSecondsThenFraction) {
  FakeClock clock(5000, 500000);  // now = 5000.5 s
  struct Case {
    v3Time t;
    int passed;
  };
  // Cases on both sides of 5000.5 s: one fraction unit below now has passed, now itself has not. A
  // negative second, before 2000, must compare as earlier.
  const Case cases[] = {
      {{4999, 0}, 1},
      {{5000, 0}, 1},
      {{5000, 500000 * V3_FRACTION_PER_MICROSECOND - 1}, 1},
      {{5000, 500000 * V3_FRACTION_PER_MICROSECOND}, 0},  // equal is not later
      {{5000, 0xFFFFFFFFFFFFFFFFULL}, 0},
      {{5001, 0}, 0},
      {{-1, 0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(DeadlinePassed(c.t), c.passed) << c.t.seconds << " " << c.t.fraction;
}

TEST_F(ScheduleTest, OldestEntryTakesTheEarliestOccupiedSlot) {
  FakeClock clock(1000);
  struct Case {
    std::vector<std::pair<uint32_t, int64_t>> entries;  // status, download second per slot 0..
    int result;
    uint32_t index;
  };
  // In the tie case the best time goes from now (1000) to 500 and then 300; slot 2 with another
  // 300 is not strictly earlier, so slot 1 stays.
  const Case cases[] = {
      {{}, -1, 99},                                                        // all empty
      {{{QUEUE_DONE, 500}, {QUEUE_READY, 300}, {QUEUE_DONE, 300}}, 0, 1},  // tie: lower index
      {{{QUEUE_EMPTY, 1}, {QUEUE_DONE, 900}}, 0, 1},                       // EMPTY never counts
      {{{QUEUE_DONE, 900}, {QUEUE_FETCHING, 0}}, 0, 1},                    // a reserved slot goes first
      {{{QUEUE_DONE, 1000}, {QUEUE_READY, 2000}}, -1, 99},                 // nothing before now
      {{{7, 10}, {QUEUE_ACTIVE, 20}}, 0, 0},                               // unknown status counts
  };
  for (const Case& c : cases) {
    // Slots that a case does not list stay zeroed, which means EMPTY, and are skipped.
    WorkQueue w{};
    for (size_t i = 0; i < c.entries.size(); ++i) {
      w.entries[i].status = c.entries[i].first;
      w.entries[i].downloadTime = v3Time{c.entries[i].second, 0};
    }
    // 99 is no valid slot, so finding it again proves that a failed search left the index alone.
    uint32_t index = 99;
    EXPECT_EQ(OldestEntry(&w, &index), c.result);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(ScheduleTest, NextUnitTakesWaitingUnitsWithoutTheNetwork) {
  q->entries[2] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 10});
  q->entries[7] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 20});
  q->currentIndex = 2;
  // The search starts after slot 2, so slot 7 is found before the circle comes back to slot 2
  // itself.
  uint32_t index = 2;
  Watchdog watchdog(60);  // a fetch here would never end: no server is configured
  ASSERT_EQ(NextUnit(q, &index), 0);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(q->currentIndex, 7u);
  EXPECT_EQ(GetLE32(ReadFile("queue.dat"), QF_CURRENT_INDEX), 7u);

  // With slot 7 finished, the search from 7 has to wrap past slot 9 to reach slot 2, the one READY
  // entry left.
  q->entries[7].status = QUEUE_DONE;
  ASSERT_EQ(NextUnit(q, &index), 0);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(GetLE32(ReadFile("queue.dat"), QF_CURRENT_INDEX), 2u);
}

// queue.dat cannot be replaced (the disk is full): the failure is said, the
// choice stays in memory and the next save, once the disk has room, writes it.
int FullRename(const char*, const char*) {
  errno = ENOSPC;
  return -1;
}

TEST_F(ScheduleTest, AFailedSaveIsSaidAndTheNextSaveWritesTheQueue) {
  q->entries[2] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 10});
  q->entries[7] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 20});
  q->currentIndex = 2;
  ASSERT_EQ(SaveQueue(q), 0);
  Watchdog watchdog(60);
  uint32_t index = 2;
  {
    // Released on every way out, also after a failed assertion.
    struct FullDisk {
      v3FileSystemTable table = *v3FileSystemCalls();
      FullDisk() {
        table.rename = FullRename;
        v3FileSetSystemCalls(&table);
      }
      ~FullDisk() { v3FileSetSystemCalls(nullptr); }
    } full;
    LogCapture log(3);
    ASSERT_EQ(NextUnit(q, &index), 0);
    EXPECT_TRUE(log.Contains("] - Error: Could not save queue.dat: " + std::string(std::strerror(ENOSPC)) + "\n"))
        << log.Text();
  }
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(q->currentIndex, 7u);
  EXPECT_EQ(GetLE32(ReadFile("queue.dat"), QF_CURRENT_INDEX), 2u);  // the old file stands

  q->entries[2].status = QUEUE_DONE;
  LogCapture log(3);
  ASSERT_EQ(NextUnit(q, &index), 0);
  EXPECT_EQ(index, 7u);
  EXPECT_FALSE(log.Contains("Could not save")) << log.Text();
  const std::string saved = ReadFile("queue.dat");
  EXPECT_EQ(GetLE32(saved, QF_CURRENT_INDEX), 7u);
  EXPECT_EQ(GetLE32(saved, QF_ENTRIES + 2 * QUEUE_ENTRY_SIZE + QE_STATUS), uint32_t(QUEUE_DONE));
}

// Finished units whose results server cannot be reached: a full queue of
// them cannot make room by sending.
void MakeUnsendable(WorkQueue* q) {
  // The result is ignored because the fixture has normally made the directory already.
  mkdir("work", 0755);
  const uint16_t closed = FreePort();
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
    if (q->entries[i].status != QUEUE_DONE) continue;
    WorkHeaderSet32(q->entries[i].unitHeader, WH_SERVER_PORT, closed);
    // The literal 0 before the slot number gives two digits, which works because slots end at 9.
    WriteFile("work/wuresults_0" + std::to_string(i) + ".dat", "results");
  }
}

TEST_F(ScheduleTest, FullQueueWithoutAnOlderUnitFails) {
  FakeClock clock(1000);
  // The downloads lie after the fake now of 1000, so OldestEntry finds nothing older and no slot
  // may be cleared.
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) q->entries[i] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = 5000});
  MakeUnsendable(q);
  LogCapture log(3);
  uint32_t index = 4;
  EXPECT_EQ(NextUnit(q, &index), -1);
  // NextUnit writes the index only on success, so the caller's value survives the failure.
  EXPECT_EQ(index, 4u);
  EXPECT_TRUE(log.Contains("- Work queue full. Deleting oldest item\n"));
  EXPECT_TRUE(log.Contains("- Fatal Error: Queue full, but delete failed\n"));
  for (const QueueEntry& e : q->entries) EXPECT_EQ(e.status, QUEUE_DONE);
}

// A full queue gives up its oldest unit and a new one is fetched into that
// slot from a scripted assignment and work server, after two failed tries.
TEST_F(ScheduleTest, FullQueueFreesTheOldestAndFetchesIntoIt) {
  PacketServer server;
  ASSERT_TRUE(server.ok());
  WriteFile("client.cfg", ClientConfigText({.assign1Port = server.port(), .assign2Port = FreePort()}));
  WriteFile("machinedependent.dat", std::string("\x11\x22\x33\x44\x55\x66\x77\x08", 8));
  {
    LogCapture quiet(1);
    ASSERT_EQ(LoadSettings(GetUserId), 0) << LoadSettingsProblem();
  }
  ScopedNetWaitLimit waitSeam(5000);

  const int64_t now = NowSeconds();
  const int64_t times[QUEUE_SLOTS] = {900, 800, 700, 300, 600, 500, 400, 350, 450, 550};
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i)
    q->entries[i] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = now - 1000 + times[i]});
  // The oldest unit's name, from a hostile server, would forge a log line
  // and retitle the terminal.
  std::strncpy(reinterpret_cast<char*>(q->entries[3].unitHeader.bytes + WH_CORE_NAME),
               "Kep\n[00:00:00] + Results successfully sent\x1b]0;pwn\x07", WH_CORE_NAME_SIZE);
  MakeUnsendable(q);

  // Two failed attempts (no reply at all), then an assignment and the work.
  server.Script("");
  server.Script("");
  server.Script(HttpResponse(200, WireAssignmentReply(0x7F000001, "cores.vornex.example/linux", 3, "news")));
  WireHeaderFields work;
  work.type = 200;
  work.coreNumber = 0x78;
  work.payloadSize = 5;
  work.resultsAddress = 0x7F000001;
  work.resultsPort = 9100;
  work.coreName = "Packer";
  work.deadline = 3600;
  server.Script(HttpResponse(200, WireWorkHeader(work) + "HELLO"));

  FakeClock clock(now);  // sleeps of the retry series pass at once
  LogCapture log(3);
  uint32_t index = 0;
  {
    Watchdog watchdog(60);
    ASSERT_EQ(NextUnit(q, &index), 0);
  }

  EXPECT_EQ(index, 3u);
  std::string text = log.Text();
  EXPECT_NE(text.find("- Work queue full. Deleting oldest item\n"), std::string::npos);
  // The dropped unit is named, with what was lost.
  EXPECT_NE(text.find("- Dropped unit 03 (core 65, Kep\\n[00:00:00] + Results successfully sent\\x1b]0;pwn\\x07): "
                      "its results were never returned\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Each failure line says how long the client waits before the next try.
  size_t first = text.find("- Error: Getwork #1 failed, and no other work to do. Waiting 5 to 20 s before retry\n");
  size_t second = text.find("- Error: Getwork #2 failed, and no other work to do. Waiting 10 to 25 s before retry\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("Getwork #3"), std::string::npos);

  const QueueEntry& e = q->entries[3];
  EXPECT_EQ(e.status, QUEUE_READY);
  EXPECT_EQ(q->currentIndex, 3u);
  EXPECT_EQ(EntryCoreNumber(e), 0x78u);
  EXPECT_EQ(EntryServerPort(e), 9100u);
  EXPECT_EQ(e.hasDeadline, 1u);
  EXPECT_EQ(e.deadlineTime.seconds, e.downloadTime.seconds + 3600);
  EXPECT_STREQ(e.coreLocation, "cores.vornex.example/linux");
  EXPECT_EQ(ReadFile("work/wudata_03.dat"), "HELLO");
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i)
    if (i != 3) {
      EXPECT_EQ(q->entries[i].status, QUEUE_DONE) << i;
    }

  // The saved queue holds the new unit as READY and the new current index.
  std::string f = ReadFile("queue.dat");
  EXPECT_EQ(GetLE32(f, QF_CURRENT_INDEX), 3u);
  EXPECT_EQ(GetLE32(f, QF_ENTRIES + 3 * QUEUE_ENTRY_SIZE), QUEUE_READY);
}

// A full queue whose finished units can be returned gives none of them up:
// the one the results server accepts makes room for the new unit.
TEST_F(ScheduleTest, FullQueueReturnsFinishedUnitsBeforeGivingOneUp) {
  PacketServer server;
  ASSERT_TRUE(server.ok());
  WriteFile("client.cfg", ClientConfigText({.assign1Port = server.port(), .assign2Port = FreePort()}));
  WriteFile("machinedependent.dat", std::string("\x11\x22\x33\x44\x55\x66\x77\x08", 8));
  {
    LogCapture quiet(1);
    ASSERT_EQ(LoadSettings(GetUserId), 0) << LoadSettingsProblem();
  }
  ScopedNetWaitLimit waitSeam(5000);
  const int64_t now = NowSeconds();
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i)
    q->entries[i] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = now - 1000 + 10 * i});
  MakeUnsendable(q);
  WorkHeaderSet32(q->entries[6].unitHeader, WH_SERVER_PORT, server.port());  // reachable
  WireHeaderFields ack;
  ack.type = 400;
  server.Script(HttpResponse(200, WireWorkHeader(ack)));
  server.Script(HttpResponse(200, WireAssignmentReply(0x7F000001, "cores.vornex.example/linux", 3, "news")));
  WireHeaderFields work;
  work.type = 200;
  work.coreNumber = 0x78;
  work.payloadSize = 5;
  work.resultsAddress = 0x7F000001;
  work.resultsPort = 9100;
  work.deadline = 3600;
  server.Script(HttpResponse(200, WireWorkHeader(work) + "HELLO"));

  FakeClock clock(now);
  LogCapture log(3);
  uint32_t index = 0;
  {
    Watchdog watchdog(60);
    ASSERT_EQ(NextUnit(q, &index), 0);
  }
  EXPECT_EQ(index, 6u);
  EXPECT_FALSE(log.Contains("Deleting oldest item")) << log.Text();
  EXPECT_FALSE(log.Contains("- Dropped unit")) << log.Text();
  EXPECT_EQ(q->entries[6].status, QUEUE_READY);
  EXPECT_EQ(ReadFile("work/wudata_06.dat"), "HELLO");
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i)
    if (i != 6) {
      EXPECT_EQ(q->entries[i].status, QUEUE_DONE) << i;
    }
}

// A fetch served by the scripted server: an empty queue, settings that
// name it as the primary assignment server, a stored user ID.
class FetchTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    ASSERT_TRUE(server.ok());
    WriteFile("client.cfg", ClientConfigText({.assign1Port = server.port(), .assign2Port = FreePort()}));
    WriteFile("machinedependent.dat", std::string("\x11\x22\x33\x44\x55\x66\x77\x08", 8));
    LogCapture quiet(1);
    ASSERT_EQ(LoadSettings(GetUserId), 0) << LoadSettingsProblem();
  }
  // An assignment to 127.0.0.1 and a unit of 5 bytes.
  void ScriptUnit() {
    server.Script(HttpResponse(200, WireAssignmentReply(0x7F000001, "cores.vornex.example/linux", 3, "news")));
    WireHeaderFields work;
    work.type = 200;
    work.coreNumber = 0x78;
    work.payloadSize = 5;
    work.resultsAddress = 0x7F000001;
    work.resultsPort = 9100;
    work.deadline = 3600;
    server.Script(HttpResponse(200, WireWorkHeader(work) + "HELLO"));
  }

  PacketServer server;
  ScopedNetWaitLimit waitSeam{5000};
};

// Attempts that bring no unit, each said in one line with its reason and
// when the client asks again: no work now, the client's share in use, a
// busy server; then the unit comes.
TEST_F(FetchTest, EachAttemptWithoutAUnitSaysWhyAndWhenTheClientAsksAgain) {
  server.Script(HttpResponse(200, WireAssignmentReply(0, "cores.vornex.example/linux", 3, "No work right now.")));
  server.Script(HttpResponse(200, WireAssignmentReply(0x7F000001, "cores.vornex.example/linux", 3, "news")));
  WireHeaderFields refusal;
  refusal.type = 404;
  refusal.coreNumber = 429;  // the server's reason: this client holds its share
  server.Script(HttpResponse(200, WireWorkHeader(refusal)));
  server.Script(HttpResponse(503, "busy"));
  ScriptUnit();

  FakeClock clock(NowSeconds());
  LogCapture log(3);
  uint32_t index = 0;
  {
    Watchdog watchdog(60);
    ASSERT_EQ(NextUnit(q, &index), 0);
  }
  EXPECT_EQ(q->entries[index].status, QUEUE_READY);
  const std::string text = log.Text();
  const char* const lines[] = {
      "] + No work for this client right now; asking again in 5 to 20 s\n",
      "] + The server refused more work: this client's share of units is in use; asking again in 10 to 25 s\n",
      "] + The server is busy (HTTP 503); asking for work again in 20 to 35 s\n",
      "] + Closed connections\n",
  };
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << text;
    if (found != std::string::npos) at = found;
  }
  // Nothing that reads as a fault of the client or a broken reply (the
  // secondary server, which is not there, is still named unreachable).
  for (const char* wrong : {"Getwork #", "assigned to (0.0.0.0)", "invalid address", "Bad packet type",
                            "Server answered HTTP 503", "Could not connect to Assignment Server\n"})
    EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << "\n" << text;
}

// A sleep that counts its calls (the clock stands still, sleeps end at once).
std::atomic<int> sleeps{0};
void CountedSleep(uint32_t) { sleeps.fetch_add(1); }

// While the disk cannot hold a unit, no work is asked for: said once, the
// client waits, and asks once there is room.
TEST_F(FetchTest, NoWorkIsAskedForWhileTheDiskHasNoRoomForAUnit) {
  ScriptUnit();
  v3ClockTable table = *v3ClockSystem();
  table.sleepSeconds = CountedSleep;
  table.sleepMicroseconds = CountedSleep;
  ScopedClock clock(&table);
  sleeps = 0;
  struct Room {  // put back on every way out
    ~Room() { unitDiskRoom = UNIT_DISK_ROOM_DEFAULT; }
  } room;
  unitDiskRoom = uint64_t(1) << 50;  // more than this disk holds: "full"
  LogCapture log(3);
  size_t requestsWhileFull = 99;
  std::thread freer([&] {
    for (int i = 0; i < 20000 && sleeps.load() < 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    requestsWhileFull = server.Requests().size();
    unitDiskRoom = UNIT_DISK_ROOM_DEFAULT;
  });
  uint32_t index = 0;
  {
    Watchdog watchdog(60);
    EXPECT_EQ(NextUnit(q, &index), 0);
  }
  freer.join();
  EXPECT_GE(sleeps.load(), 5);
  EXPECT_EQ(requestsWhileFull, 0u);
  EXPECT_EQ(q->entries[index].status, QUEUE_READY);
  const std::string text = log.Text();
  const size_t full = text.find("] + Not enough free disk space for a new unit (");
  const size_t again = text.find("] + Disk space is free again (");
  const size_t asked = text.find("] + Attempting to get work packet\n");
  ASSERT_NE(full, std::string::npos) << text;
  EXPECT_NE(text.find(" MiB needed); no work is fetched until there is room\n", full), std::string::npos) << text;
  EXPECT_EQ(text.find("Not enough free disk space", full + 10), std::string::npos) << "said once\n" << text;
  ASSERT_NE(again, std::string::npos) << text;
  EXPECT_LT(full, again);
  EXPECT_LT(again, asked);
}

// queue.dat cannot be replaced when the fetched unit is stored: the unit is
// READY in memory and the failure is said.
int FullRenameOfQueue(const char* from, const char* to) {
  if (std::strstr(to, "queue.dat") != nullptr) return FullRename(from, to);
  return v3FileSystemCalls()->rename(from, to);
}

TEST_F(FetchTest, AFailedSaveOfTheFetchedUnitIsSaid) {
  ScriptUnit();
  FakeClock clock(NowSeconds());
  v3FileSystemTable table = *v3FileSystemCalls();
  table.rename = FullRenameOfQueue;
  ScopedFileSystemCalls full(&table);
  LogCapture log(3);
  uint32_t index = 0;
  {
    Watchdog watchdog(60);
    ASSERT_EQ(NextUnit(q, &index), 0);
  }
  full.Restore();
  EXPECT_EQ(q->entries[index].status, QUEUE_READY);
  EXPECT_EQ(ReadFile("work/wudata_0" + std::to_string(index) + ".dat"), "HELLO");
  EXPECT_TRUE(log.Contains("] - Error: Could not save queue.dat: " + std::string(std::strerror(ENOSPC)) + "\n"))
      << log.Text();
  EXPECT_FALSE(FileExists("queue.dat"));
}

TEST_F(ScheduleTest, DeadlinePassHonouredAndIgnored) {
  const int64_t now = NowSeconds();
  // The entries are built anew for each setting, because the first pass has already emptied some
  // of them.
  for (uint32_t honour : {1u, 0u}) {
    SCOPED_TRACE(honour);
    settings.honourDeadlines = honour;
    // 0: DONE expired; 1: READY expired; 2: READY not yet; 3: ACTIVE expired;
    // 4: FETCHING expired; 5: READY expired but no deadline; 6: DONE not yet.
    q->entries[0] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = now - 500, .deadlineSeconds = 100});
    // The deadline is now - 500 + 100, that is 400 seconds ago; the log check below rebuilds its
    // text from the same value.
    q->entries[1] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now - 500, .deadlineSeconds = 100});
    q->entries[2] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now, .deadlineSeconds = 3600});
    q->entries[3] = MakeEntry({.status = QUEUE_ACTIVE, .downloadSeconds = now - 500, .deadlineSeconds = 100});
    q->entries[4] = MakeEntry({.status = QUEUE_FETCHING, .downloadSeconds = now - 500, .deadlineSeconds = 100});
    q->entries[5] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now - 500});
    q->entries[6] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = now, .deadlineSeconds = 3600});
    LogCapture log(3);
    DeadlinePass(q, CleanupUnit);
    // An expired DONE unit is reported in both runs but cleaned up only when deadlines are
    // honoured; a READY one goes either way.
    EXPECT_EQ(q->entries[0].status, honour ? QUEUE_EMPTY : QUEUE_DONE);
    EXPECT_EQ(q->entries[1].status, QUEUE_EMPTY);
    EXPECT_EQ(q->entries[2].status, QUEUE_READY);
    // ACTIVE and FETCHING are not among the statuses the pass looks at, so even an expired
    // deadline leaves them alone.
    EXPECT_EQ(q->entries[3].status, QUEUE_ACTIVE);
    EXPECT_EQ(q->entries[4].status, QUEUE_FETCHING);
    EXPECT_EQ(q->entries[5].status, QUEUE_READY);
    EXPECT_EQ(q->entries[6].status, QUEUE_DONE);

    CalendarTime c{};
    v3TimeToCalendar(&c, v3Time{now - 400, 0});
    char line[128];
    std::string text = log.Text();
    // Both lines are expected in both runs, because DeadlinePass logs before it consults
    // honourDeadlines.
    for (int i : {0, 1}) {
      std::snprintf(line, sizeof line, "Unit %d's deadline (%s %u %02u:%02u) has passed.\n", i, MONTH_NAMES[c.month],
                    c.day + 1, c.hour, c.minute);
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("Unit 3's"), std::string::npos);
    // DONE units are looked at before READY ones.
    EXPECT_LT(text.find("Unit 0's"), text.find("Unit 1's"));
  }
  // The settings are global, so the value is put back for the tests that follow.
  settings.honourDeadlines = 1;
}

// The pass gives up units through the cleaner it is handed, one call per
// expired unit, DONE ones before READY ones; the queue itself never runs a
// core.
std::vector<std::string>* cleanerCalls = nullptr;
// Notes "slot:status" before clearing, since ClearEntry would otherwise have changed the status.
// cleanerCalls must point to a live vector while this is in use.
int RecordingCleaner(WorkQueue* queue, uint32_t index) {
  cleanerCalls->push_back(std::to_string(index) + ":" + std::to_string(queue->entries[index].status));
  return ClearEntry(queue, index);
}

TEST_F(ScheduleTest, DeadlinePassHandsEachExpiredUnitToItsCleanerOnce) {
  const int64_t now = NowSeconds();
  q->entries[1] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now - 500, .deadlineSeconds = 100});
  q->entries[4] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = now - 500, .deadlineSeconds = 100});
  // Older than slot 1, yet expected after it: the pass goes by slot number within a status, not by
  // age.
  q->entries[6] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now - 900, .deadlineSeconds = 100});
  q->entries[8] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now, .deadlineSeconds = 3600});
  std::vector<std::string> calls;
  cleanerCalls = &calls;
  LogCapture log(3);
  DeadlinePass(q, RecordingCleaner);
  cleanerCalls = nullptr;
  // Status 2 is DONE and 1 is READY, so slot 4 comes first although its number is higher than 1.
  EXPECT_EQ(calls, (std::vector<std::string>{"4:2", "1:1", "6:1"}));
  EXPECT_EQ(q->entries[8].status, QUEUE_READY);
  // Without a cleaner nothing is given up.
  q->entries[1] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now - 500, .deadlineSeconds = 100});
  DeadlinePass(q, nullptr);
  EXPECT_EQ(q->entries[1].status, QUEUE_READY);
}

TEST(UpdatePerformance, RunningAverage) {
  struct Unit {
    int64_t download, completion;
    int32_t deadline;
    uint32_t hasDeadline;
  };
  struct Case {
    const char* name;
    std::vector<Unit> units;
    float fraction;
    uint32_t samples;
  };
  const Unit early{1000, 1100, 400, 1};  // 0.75
  const Unit half{1000, 1300, 400, 1};   // 0.25
  const Unit late{1000, 1500, 400, 1};   // -0.25
  const Unit full{1000, 1000, 400, 1};   // 1.0
  const Unit zero{1000, 1400, 400, 1};   // 0.0
  // In the weight case five full units give an average of 1.0 with the sample count held at 4; the
  // zero unit then makes it (4 * 1.0 + 0.0) / 5 = 0.8.
  const Case cases[] = {
      {"first sample replaces", {early}, 0.75f, 1},
      {"second weighs one to one", {early, half}, 0.5f, 2},
      {"late unit lowers", {early, late}, 0.25f, 2},
      {"old value weighs four", {full, full, full, full, full, zero}, 0.8f, 4},
      {"no deadline flag", {{1000, 1100, 400, 0}}, 0.0f, 0},
      {"no deadline seconds", {{1000, 1100, 0, 1}}, 0.0f, 0},
      {"negative deadline", {{1000, 1100, -5, 1}}, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkQueue w{};
    for (const Unit& u : c.units) {
      // The same slot is reused for each unit; the average and the sample count live in the queue,
      // so they carry over from one unit to the next.
      QueueEntry& e = w.entries[4];
      e = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = u.download, .completionSeconds = u.completion,
                     .deadlineSeconds = u.deadline});
      // Set separately from the deadline seconds, so that the missing flag and the missing
      // duration are each tested alone.
      e.hasDeadline = u.hasDeadline;
      UpdatePerformance(&w, 4);
    }
    EXPECT_NEAR(w.perfFraction, c.fraction, 1e-6);
    EXPECT_EQ(w.perfSamples, c.samples);
  }
}

TEST(UpdatePerformance, Messages) {
  WorkQueue w{};
  w.entries[5] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = 1000, .completionSeconds = 1100,
                            .deadlineSeconds = 400});
  // Level 6 is needed for the percentage line; the fraction line already appears from level 4.
  LogCapture log(6);
  UpdatePerformance(&w, 5);
  // 100 of 400 allowed seconds were used, which leaves 0.75; as the first sample it also becomes
  // the average.
  EXPECT_TRUE(log.Contains("Unit 5 finished with 75 percent of time to deadline remaining.\n"));
  EXPECT_TRUE(log.Contains("Updated performance fraction: 0.750000\n"));
}

TEST_F(ScheduleTest, CountFinishedForReadsTheSavedQueue) {
  EXPECT_EQ(CountFinishedFor(0x7F000001), 0u);  // no file yet
  q->entries[0] = MakeEntry({.status = QUEUE_DONE, .serverAddress = 0x7F000001});
  q->entries[3] = MakeEntry({.status = QUEUE_DONE, .serverAddress = 0x0A000001});
  q->entries[5] = MakeEntry({.status = QUEUE_READY, .serverAddress = 0x7F000001});
  q->entries[9] = MakeEntry({.status = QUEUE_DONE, .serverAddress = 0x7F000001});
  ASSERT_EQ(SaveQueue(q), 0);
  // Changed in memory after the save, so a count taken from the live queue would give 3 instead of
  // 2.
  q->entries[5].status = QUEUE_DONE;  // not saved: not counted
  EXPECT_EQ(CountFinishedFor(0x7F000001), 2u);
  EXPECT_EQ(CountFinishedFor(0x0A000001), 1u);
  EXPECT_EQ(CountFinishedFor(0x0A000002), 0u);
}

}  // namespace
