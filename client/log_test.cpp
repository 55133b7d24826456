// Console and log output: rotation of VNXlog.txt, the 255-character cut,
// time stamps only at line start, prints from several threads at once.
#include "client/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"

using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::WriteFile;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    consoleOutput = 0;
    verbosity = 3;
  }
  void TearDown() override {
    if (logFile) fclose(logFile);
    logFile = nullptr;
  }
  // Opens a fresh log in the test directory and forgets the opening lines.
  void FreshLog() {
    logFile = fopen("VNXlog.txt", "w+");
    ASSERT_NE(logFile, nullptr);
    LogPrint("\n");  // start from a line start
    fflush(logFile);
    ftruncate(fileno(logFile), 0);
    fseek(logFile, 0, SEEK_SET);
  }
  std::string Log() {
    fflush(logFile);
    return ReadFile("VNXlog.txt");
  }
  vnxtest::TempDir dir_;
  vnxtest::ScopedChdir chdir_{dir_.path()};
};

TEST_F(LogTest, RotatesAtFiftyThousandBytes) {
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{49999, false}, {50000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string old(c.size, 'o');
    WriteFile("VNXlog.txt", old);
    WriteFile("VNXlog-Prev.txt", "older");
    EXPECT_EQ(OpenLogFile(), 0);
    ASSERT_NE(logFile, nullptr);
    std::string log = Log();
    std::string opening = log.substr(c.rotated ? 0 : c.size);
    EXPECT_TRUE(std::regex_match(opening, std::regex("\n\n--- Opening Log file \\[[A-Z][a-z]+ [0-9]+ [0-9]{2}:[0-9]{2}:[0-9]{2}\\] \n\n")))
        << opening;
    if (c.rotated) {
      EXPECT_EQ(ReadFile("VNXlog-Prev.txt"), old);
    } else {
      EXPECT_EQ(log.substr(0, c.size), old);
      EXPECT_EQ(ReadFile("VNXlog-Prev.txt"), "older");
    }
    fclose(logFile);
    logFile = nullptr;
  }
}

TEST_F(LogTest, MissingLogStartsNewAndDropsThePreviousOne) {
  WriteFile("VNXlog-Prev.txt", "older");
  EXPECT_EQ(OpenLogFile(), 0);
  EXPECT_TRUE(FileExists("VNXlog.txt"));
  EXPECT_FALSE(FileExists("VNXlog-Prev.txt"));
}

TEST_F(LogTest, UnwritableLogFallsBackToTheSecondFile) {
  ASSERT_EQ(vnxtest::Shell("mkdir VNXlog.txt && touch VNXlog.txt/keep"), 0);  // cannot be opened or deleted
  EXPECT_EQ(OpenLogFile(), 0);
  ASSERT_NE(logFile, nullptr);
  std::string log = ReadFile("VNXlog2.txt");
  EXPECT_NE(log.find("The file VNXlog.txt has been locked by the operating system"), std::string::npos) << log;
  EXPECT_NE(log.find("For now, VNXlog2.txt will be used.\n"), std::string::npos);
}

TEST_F(LogTest, StampsOnlyAtLineStartAndCutsAt255) {
  FreshLog();
  LogPrint("Core ");
  LogPrint("found.\n");
  LogPrint("%s", "");
  LogPrint("100%% done, %s\n", "%d kept");
  std::string longText(300, 'x');
  LogPrint("%s\n", longText.c_str());
  LogPrint("after\n");
  LogPrintRaw("raw %d\n", 42);
  std::string log = Log();
  std::regex expected(
      "\\[\\d\\d:\\d\\d:\\d\\d\\] Core found\\.\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] 100% done, %d kept\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] x{255}"  // cut: no line feed, so no stamp next
      "after\n"
      "raw 42\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(LogTest, ConcurrentPrintsKeepWholeLines) {
  FreshLog();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogPrint("thread %d line %d\n", t, i);
    });
  for (std::thread& th : threads) th.join();
  std::string log = Log();
  std::regex line("\\[\\d\\d:\\d\\d:\\d\\d\\] thread \\d line \\d+");
  size_t lines = 0;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
  EXPECT_EQ(lines, 800u);
}

TEST_F(LogTest, TimestampForms) {
  EXPECT_EQ(MakeTimestamp(0), 10);
  EXPECT_TRUE(std::regex_match(timestampText, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\]")));
  int n = MakeTimestamp(1);
  EXPECT_EQ(size_t(n), strlen(timestampText));
  EXPECT_TRUE(std::regex_match(timestampText, std::regex("\\[[A-Z][a-z]+ [1-9][0-9]? \\d\\d:\\d\\d:\\d\\d\\]")));
}

}  // namespace
