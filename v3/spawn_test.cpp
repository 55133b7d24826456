// Shell child processes: the child's signal state, waiting with a time
// limit, and signalling the program the shell runs rather than the shell.
#include "v3/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "testing/support.h"

namespace {

TEST(SpawnTest, ChildStartsWithNoSignalBlockedOrIgnored) {
  vnxtest::TempDir dir;
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  void (*previous)(int) = signal(SIGINT, SIG_IGN);
  v3ProcessHandle child = 0;
  std::string out = dir / "status.txt";
  ASSERT_EQ(v3SpawnShell(&child, ("grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + out + "'").c_str()), 0);
  int status = -1;
  EXPECT_EQ(v3SpawnWait(child, &status, 10000), 0);
  signal(SIGINT, previous);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, 0);
  std::string text = vnxtest::ReadFile(out);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // SIGINT (bit 2) and SIGTERM (bit 15) are not ignored.
  size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0ull);
}

TEST(SpawnTest, WaitGivesTheExitStatusOrTimesOut) {
  v3ProcessHandle child = 0;
  int status = -1;
  ASSERT_EQ(v3SpawnShell(&child, "exit 42\n"), 0);
  EXPECT_EQ(v3SpawnWait(child, &status, -1), 0);
  EXPECT_EQ(status, 42);
  EXPECT_EQ(v3SpawnWait(child, &status, 0), -2);  // reaped already

  ASSERT_EQ(v3SpawnShell(&child, "exec sleep 5"), 0);
  EXPECT_EQ(v3SpawnWait(child, &status, 50), -1);
  EXPECT_EQ(v3ProcessSignal(child, SIGKILL), 0);
  EXPECT_EQ(v3SpawnWait(child, &status, 5000), 0);
  EXPECT_EQ(status, 0);  // ended by a signal
}

// A program started with an argument vector gets each argument as it is:
// no shell splits, expands or runs any of it.
TEST(SpawnTest, ProgramGetsItsArgumentsVerbatim) {
  vnxtest::TempDir dir;
  const std::string name = dir / "a b;touch $HOME*";
  const char* const touch[] = {"touch", name.c_str(), nullptr};
  v3ProcessHandle child = 0;
  int status = -1;
  ASSERT_EQ(v3SpawnProgram(&child, touch), 0);
  EXPECT_EQ(v3SpawnWait(child, &status, 10000), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(vnxtest::FileExists(name));
  std::string listing;
  vnxtest::Shell("ls -A '" + dir.path() + "'", &listing);
  EXPECT_EQ(listing, "a b;touch $HOME*\n");

  const char* const missing[] = {"vnx-no-such-program", nullptr};
  ASSERT_EQ(v3SpawnProgram(&child, missing), 0);
  EXPECT_EQ(v3SpawnWait(child, &status, 10000), 0);
  EXPECT_EQ(status, 127);
  const char* const none[] = {nullptr};
  EXPECT_EQ(v3SpawnProgram(&child, none), -1);
}

TEST(SpawnTest, SignalReachesTheProgramNotTheShell) {
  struct Case {
    const char* command;
    int status;
  } cases[] = {
      // The shell waits for sleep, then exits 7 itself: only sleep was hit.
      {"sleep 5; exit 7", 7},
      // The shell has become the program: the child itself is signalled.
      {"exec sleep 5", 0},
  };
  for (const Case& c : cases) {
    v3ProcessHandle child = 0;
    ASSERT_EQ(v3SpawnShell(&child, c.command), 0);
    usleep(100000);
    EXPECT_EQ(v3SpawnSignal(child, SIGTERM), 0) << c.command;
    int status = -1;
    EXPECT_EQ(v3SpawnWait(child, &status, 3000), 0) << c.command;
    EXPECT_EQ(status, c.status) << c.command;
  }
  EXPECT_EQ(v3SpawnSignal(v3ProcessHandle(1), 1), -1);  // not an allowed signal
}

}  // namespace
