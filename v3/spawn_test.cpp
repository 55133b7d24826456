// Shell child processes: the child's signal state, waiting with a time
// limit, signalling the program the shell runs rather than the shell, and
// an isolated child's session, descriptors, input, output and environment.
#include "v3/spawn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Isolated: a session and process group of its own, no controlling
// terminal, standard input /dev/null, output and error to the given file,
// exactly the given environment, no descriptor of the caller's beyond 0 to
// 2 (even one without close-on-exec), mask 077.
TEST(SpawnTest, AnIsolatedChildHasItsOwnSessionDescriptorsAndEnvironment) {
  vnxtest::TempDir dir;
  const std::string outputPath = dir / "output.txt", leakedPath = dir / "leaked.txt";
  int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int leaked = open(leakedPath.c_str(), O_WRONLY | O_CREAT, 0600);  // inherited were it not closed
  ASSERT_GE(output, 0);
  ASSERT_GE(leaked, 0);
  setenv("VNX_SPAWN_SECRET", "secret", 1);
  const char* const environment[] = {"PATH=/usr/bin:/bin", "LANG=C", nullptr};
  v3SpawnSetup setup{};
  setup.isolate = 1;
  setup.outputFd = output;
  setup.environment = environment;
  const std::string command =
      "echo out; echo err >&2; "
      "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$\"; "
      "if (: < /dev/tty) 2>/dev/null; then echo tty=yes; else echo tty=no; fi; "
      "echo fd=$(ls /proc/$$/fd | tr '\\n' ' '); "
      "echo stdin=$(readlink /proc/$$/fd/0); "
      "env | sort | tr '\\n' ' '; echo; "
      "{ echo x >&" + std::to_string(leaked) + "; } 2>/dev/null || echo leaked=closed; "
      "umask";
  v3ProcessHandle child = 0;
  ASSERT_EQ(v3SpawnShellWith(&child, command.c_str(), &setup), 0);
  unsetenv("VNX_SPAWN_SECRET");
  close(output);
  close(leaked);
  int status = -1;
  ASSERT_EQ(v3SpawnWait(child, &status, 10000), 0);
  const std::string text = vnxtest::ReadFile(outputPath);
  const std::string pid = std::to_string(uint32_t(child));
  EXPECT_NE(text.find("out\nerr\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sid=" + pid + " pgid=" + pid + " pid=" + pid + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tty=no\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("leaked=closed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n0077\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("VNX_SPAWN_SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("LANG=C PATH=/usr/bin:/bin "), std::string::npos) << text;  // and the shell's own PWD
  // ls sees the shell's 0, 1, 2 and the pipe of the command substitution.
  const size_t fd = text.find("fd=");
  ASSERT_NE(fd, std::string::npos);
  EXPECT_EQ(text.substr(fd, text.find('\n', fd) - fd), "fd=0 1 2 3") << text;
  EXPECT_EQ(vnxtest::ReadFile(leakedPath), "");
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
