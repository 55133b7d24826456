// The tests' one child runner (testing/child.h) with real processes: how an
// end is reported, that a bounded wait never leaves its child behind nor
// touches a process that is not its child, and that a Child leaves nothing
// of its group when it goes.
#include "testing/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "testing/support.h"

namespace {

// True while pid runs: a zombie (ended, not yet reaped by whoever inherited
// it) counts as gone.
bool Exists(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  const std::string stat = vnxtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// A child running /bin/sh -c script.
pid_t Shell(const std::string& script) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(ChildRunner, AnEndIsReportedAsTheShellReportsIt) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM},
               {"kill -KILL $$", 128 + SIGKILL}};
  for (const Case& c : cases) EXPECT_EQ(vnxtest::WaitChild(Shell(c.script), 10000), c.status) << c.script;
}

TEST(ChildRunner, AWaitThatRunsOutKillsItsChildAndNothingElse) {
  // The child that overstays is killed and reaped: -1, and its pid is gone.
  const pid_t slow = Shell("exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vnxtest::WaitChild(slow, 200), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(Exists(slow)) << "left running";

  // A process that is not this one's child (a grandchild) is never killed:
  // its pid is nothing the wait may act on.
  vnxtest::TempDir dir;
  ASSERT_EQ(vnxtest::Shell("sleep 60 >/dev/null 2>&1 & echo $! > '" + (dir / "pid") + "'"), 0);
  const pid_t stranger = pid_t(std::stol(vnxtest::ReadFile(dir / "pid")));
  EXPECT_EQ(vnxtest::WaitChild(stranger, 100), -1);
  usleep(200000);  // a signal sent takes a moment to end its target
  EXPECT_TRUE(Exists(stranger)) << "a process that is not a child was killed";
  kill(stranger, SIGKILL);
  EXPECT_EQ(vnxtest::WaitChild(-1, 100), -1);
  EXPECT_EQ(vnxtest::WaitChild(0, 100), -1);
}

TEST(ChildRunner, AChildAndItsGroupAreGoneWhenTheObjectGoes) {
  vnxtest::TempDir dir;
  pid_t leader = 0, inGroup = 0;
  {
    // The child starts a process of its own group and ignores SIGTERM: the
    // stop must come to SIGKILL, and take the group along.
    vnxtest::Child child(
        vnxtest::StartInDir(dir.path(), "/bin/sh", {"-c", "trap '' TERM; sleep 60 & echo $! > pid; wait"}, true),
        true);
    leader = child.pid();
    ASSERT_GT(leader, 0);
    for (int i = 0; i < 500 && vnxtest::ReadFile(dir / "pid").empty(); i++) usleep(10000);
    ASSERT_FALSE(vnxtest::ReadFile(dir / "pid").empty());
    inGroup = pid_t(std::stol(vnxtest::ReadFile(dir / "pid")));
    EXPECT_EQ(child.Wait(100), -1) << "still running: nothing is reported";
    EXPECT_EQ(child.Stop(SIGTERM, 300), 128 + SIGKILL);
    EXPECT_EQ(child.Stop(), 128 + SIGKILL) << "later calls report the same end";
  }
  EXPECT_FALSE(Exists(leader));
  for (int i = 0; i < 500 && Exists(inGroup); i++) usleep(10000);
  EXPECT_FALSE(Exists(inGroup)) << "a process of the child's group outlived it";
}

}  // namespace
