// Console and log output: rotation of VNXlog.txt, the 255-character cut,
// time stamps only at line start, prints from several threads at once.
#include "client/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"
#include "testing/v3_seams.h"
#include "v3/file.h"

using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::WriteFile;

namespace {

// Replaces every short stamp "[hh:mm:ss]" by "[T]" and every long stamp
// "[Month d hh:mm:ss]" by "[L]", so that the rest can be compared exactly.
std::string Stamps(const std::string& text) {
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (at + i >= text.size() || !isdigit(static_cast<unsigned char>(text[at + i]))) return false;
    return true;
  };
  auto clock = [&](size_t at) {
    return digits(at, 2) && text[at + 2] == ':' && digits(at + 3, 2) && text[at + 5] == ':' && digits(at + 6, 2);
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && clock(i + 1) && i + 9 < text.size() && text[i + 9] == ']') {
      out += "[T]";
      i += 9;
      continue;
    }
    if (text[i] == '[' && i + 1 < text.size() && isupper(static_cast<unsigned char>(text[i + 1]))) {
      size_t blank = text.find(' ', i);
      size_t close = text.find(']', i);
      if (blank != std::string::npos && close != std::string::npos && blank < close) {
        size_t second = text.find(' ', blank + 1);
        if (second != std::string::npos && second + 9 == close && digits(blank + 1, second - blank - 1) && second - blank - 1 <= 2 &&
            clock(second + 1)) {
          out += "[L]";
          i = close;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clientLog.consoleOutput = 0;
    clientLog.verbosity = 3;
  }
  void TearDown() override {
    if (clientLog.logFile) fclose(clientLog.logFile);
    clientLog.logFile = nullptr;
  }
  // Opens a fresh log in the test directory and forgets the opening lines.
  void FreshLog() {
    clientLog.logFile = fopen("VNXlog.txt", "w+");
    ASSERT_NE(clientLog.logFile, nullptr);
    LogPrint("\n");  // start from a line start
    fflush(clientLog.logFile);
    ftruncate(fileno(clientLog.logFile), 0);
    fseek(clientLog.logFile, 0, SEEK_SET);
  }
  std::string Log() {
    fflush(clientLog.logFile);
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
    ASSERT_NE(clientLog.logFile, nullptr);
    std::string log = Log();
    std::string opening = log.substr(c.rotated ? 0 : c.size);
    EXPECT_EQ(Stamps(opening), "\n\n--- Opening Log file [L] \n\n");
    if (c.rotated) {
      EXPECT_EQ(ReadFile("VNXlog-Prev.txt"), old);
    } else {
      EXPECT_EQ(log.substr(0, c.size), old);
      EXPECT_EQ(ReadFile("VNXlog-Prev.txt"), "older");
    }
    fclose(clientLog.logFile);
    clientLog.logFile = nullptr;
  }
}

TEST_F(LogTest, RotatesWhileRunningAtALineEndWithoutLosingALine) {
  ASSERT_EQ(OpenLogFile(), 0);
  // 1200 lines of 100 bytes: more than two rotations' worth.
  std::string line(99, 'x');
  for (int i = 0; i < 1200; ++i) {
    char number[16];
    snprintf(number, sizeof number, "%05d", i);
    LogPrintRaw("%s%s\n", number, line.c_str() + 5);
  }
  std::string current = Log();
  std::string previous = ReadFile("VNXlog-Prev.txt");
  EXPECT_LT(current.size(), 50000u);
  EXPECT_GE(previous.size(), 50000u);
  EXPECT_LT(previous.size(), 50100u);
  EXPECT_EQ(previous.back(), '\n');
  EXPECT_EQ(Stamps(current).rfind("\n\n--- Opening Log file [L] \n\n", 0), 0u) << current.substr(0, 60);
  // The lines run on without a gap from the previous log into this one.
  size_t lastPrev = previous.rfind('\n', previous.size() - 2) + 1;
  int prevNumber = std::stoi(previous.substr(lastPrev, 5));
  size_t firstCur = current.find("--- Opening Log file");
  firstCur = current.find_first_of("0123456789", current.find("\n\n", firstCur) + 2);
  EXPECT_EQ(std::stoi(current.substr(firstCur, 5)), prevNumber + 1);
  EXPECT_NE(current.find("01199"), std::string::npos);
}

TEST_F(LogTest, MissingLogStartsNewAndDropsThePreviousOne) {
  WriteFile("VNXlog-Prev.txt", "older");
  EXPECT_EQ(OpenLogFile(), 0);
  EXPECT_TRUE(FileExists("VNXlog.txt"));
  EXPECT_FALSE(FileExists("VNXlog-Prev.txt"));
}

TEST_F(LogTest, APlantedLinkAtTheLogIsNeverWrittenThrough) {
  // A link to a small file, to one past the rotation size, and one that
  // leads nowhere: the log starts as a file of its own each time.
  const struct {
    const char* name;
    size_t targetSize;  // 0: no target
  } cases[] = {{"small target", 10}, {"large target", 60000}, {"dangling", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (clientLog.logFile) fclose(clientLog.logFile);
    clientLog.logFile = nullptr;
    for (const char* name : {"VNXlog.txt", "VNXlog-Prev.txt", "VNXlog2.txt", "target"}) unlink(name);
    const std::string content(c.targetSize, 't');
    if (c.targetSize > 0) WriteFile("target", content);
    ASSERT_EQ(symlink("target", "VNXlog.txt"), 0);
    EXPECT_EQ(OpenLogFile(), 0);
    ASSERT_NE(clientLog.logFile, nullptr);
    LogPrint("+ a line of the client\n");
    if (c.targetSize > 0) {
      EXPECT_EQ(ReadFile("target"), content);
    } else {
      EXPECT_FALSE(FileExists("target"));
    }
    struct stat st {};
    ASSERT_EQ(lstat("VNXlog.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadFile("VNXlog.txt").find("+ a line of the client\n"), std::string::npos);
    EXPECT_FALSE(FileExists("VNXlog2.txt"));
  }
}

TEST_F(LogTest, UnwritableLogFallsBackToTheSecondFile) {
  ASSERT_EQ(vnxtest::Shell("mkdir VNXlog.txt && touch VNXlog.txt/keep"), 0);  // cannot be opened or deleted
  EXPECT_EQ(OpenLogFile(), 0);
  ASSERT_NE(clientLog.logFile, nullptr);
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
  EXPECT_EQ(Stamps(Log()),
            "[T] Core found.\n"
            "[T] 100% done, %d kept\n"
            "[T] " + std::string(255, 'x') +  // cut: no line feed, so no stamp next
                "after\n"
                "raw 42\n");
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
  std::string stamped = Stamps(log);
  size_t lines = 0;
  for (size_t start = 0, end; (end = stamped.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    std::string l = stamped.substr(start, end - start);
    int t = -1, i = -1;
    EXPECT_EQ(sscanf(l.c_str(), "[T] thread %d line %d", &t, &i), 2) << l;
    EXPECT_EQ(l, "[T] thread " + std::to_string(t) + " line " + std::to_string(i));
  }
  EXPECT_EQ(lines, 800u);
}

// While the disk is full the log's writes fail (they reach the file
// layer's system-call table); the lines of that time are lost, the client's
// prints return as usual, no fallback log is started, and once there is
// room again the next lines are logged.
namespace full_disk {
int writes;
ssize_t Write(int, const void*, size_t) {
  ++writes;
  return errno = ENOSPC, -1;
}
}  // namespace full_disk

TEST_F(LogTest, AFullDiskLosesItsLinesAndTheLogGoesOn) {
  ASSERT_EQ(OpenLogFile(), 0);
  LogPrint("+ before the disk filled\n");
  v3FileSystemTable full = *v3FileSystemCalls();
  full.write = full_disk::Write;
  full_disk::writes = 0;
  vnxtest::ScopedFileSystemCalls fileSeam(&full);
  LogPrint("+ lost to the full disk\n");
  LogPrintRaw("a raw line lost as well\n");
  fileSeam.Restore();
  EXPECT_EQ(full_disk::writes, 2);  // one try per print, none repeated
  LogPrint("+ after room was made\n");
  const std::string log = Stamps(Log());
  EXPECT_EQ(log, "\n\n--- Opening Log file [L] \n\n[T] + before the disk filled\n[T] + after room was made\n");
  EXPECT_FALSE(FileExists("VNXlog2.txt"));
}

TEST_F(LogTest, TimestampForms) {
  EXPECT_EQ(MakeTimestamp(0), 10);
  EXPECT_EQ(Stamps(clientLog.timestampText), "[T]");
  int n = MakeTimestamp(1);
  EXPECT_EQ(size_t(n), strlen(clientLog.timestampText));
  EXPECT_EQ(Stamps(clientLog.timestampText), "[L]");
}

}  // namespace
