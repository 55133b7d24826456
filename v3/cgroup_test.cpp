// Control groups: the interface files read from a stand-in directory (any
// machine), and a real group beneath the caller's own where the machine
// lets this process make one: a child moved in is listed, frozen, thawed
// and killed with everything it started, and the group removed.
#include "v3/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/support.h"
#include "v3/spawn.h"
#include "v3/time.h"

namespace {

TEST(CgroupTest, InterfaceFilesAreReadByWholeNames) {
  vnxtest::TempDir dir;
  vnxtest::WriteFile(dir / "cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma\n");
  vnxtest::WriteFile(dir / "cgroup.subtree_control", "memory cpuset\n");
  vnxtest::WriteFile(dir / "memory.events", "low 0\nhigh 3\nmax 7\noom 1\noom_kill 2\n");
  vnxtest::WriteFile(dir / "cpu.stat", "usage_usec 123456\nuser_usec 100000\nsystem_usec 23456\n");
  EXPECT_EQ(v3CgroupControllers(dir.path().c_str(), false), V3_CGROUP_CPU | V3_CGROUP_IO | V3_CGROUP_MEMORY | V3_CGROUP_PIDS);
  EXPECT_EQ(v3CgroupControllers(dir.path().c_str(), true), V3_CGROUP_MEMORY);  // "cpuset" is not "cpu"
  struct Case {
    const char* key;
    int64_t value;
  } cases[] = {{"max", 7}, {"oom", 1}, {"oom_kill", 2}, {"low", 0}, {"oom_k", -1}, {"kill", -1}};
  for (const Case& c : cases)
    EXPECT_EQ(v3CgroupKeyed(dir.path().c_str(), "memory.events", c.key), c.value) << c.key;
  EXPECT_EQ(v3CgroupCpuMicros(dir.path().c_str()), 123456);
  EXPECT_EQ(v3CgroupKeyed(dir.path().c_str(), "absent.file", "max"), -1);
  EXPECT_EQ(v3CgroupControllers((dir / "none").c_str(), false), 0u);
}

TEST(CgroupTest, OwnGroupIsFound) {
  char dir[V3_CGROUP_PATH_MAX];
  if (v3CgroupSelf(dir, sizeof dir) != 0) GTEST_SKIP() << "no unified hierarchy mounted";
  EXPECT_TRUE(vnxtest::FileExists(std::string(dir) + "/cgroup.procs")) << dir;
  // This process is listed in its own group.
  pid_t pids[4096];
  size_t n = 0;
  ASSERT_EQ(v3CgroupProcs(dir, pids, 4096, &n), 0);
  bool found = false;
  for (size_t i = 0; i < n; ++i) found |= pids[i] == getpid();
  EXPECT_TRUE(found || n == 4096) << dir;
  char small[8];
  EXPECT_EQ(v3CgroupSelf(small, sizeof small), -1);
}

TEST(CgroupTest, GroupHoldsFreezesAndKillsItsProcesses) {
  char own[V3_CGROUP_PATH_MAX];
  if (v3CgroupSelf(own, sizeof own) != 0) GTEST_SKIP() << "no unified hierarchy mounted";
  const std::string group = std::string(own) + "/v3test." + std::to_string(getpid());
  if (v3CgroupCreate(group.c_str()) != 0) GTEST_SKIP() << "cannot make a group beneath " << own;
  v3ProcessHandle child = 0;
  // A shell that starts a grandchild; both are in the group once the shell
  // is moved in before it forks.
  ASSERT_EQ(v3SpawnShell(&child, "sleep 0.3; sleep 60 & sleep 60; exit 0"), 0);
  ASSERT_EQ(v3CgroupMove(group.c_str(), pid_t(child)), 0);
  v3Sleep(600);
  pid_t pids[16];
  size_t n = 0;
  ASSERT_EQ(v3CgroupProcs(group.c_str(), pids, 16, &n), 0);
  EXPECT_EQ(n, 3u);  // the shell and its two sleeps
  EXPECT_EQ(v3CgroupPopulated(group.c_str()), 1);
  EXPECT_EQ(v3CgroupRemove(group.c_str()), -1);  // not while it holds processes

  ASSERT_EQ(v3CgroupFreeze(group.c_str(), 1), 0);
  for (int i = 0; i < 100 && v3CgroupKeyed(group.c_str(), "cgroup.events", "frozen") != 1; ++i) v3Sleep(10);
  EXPECT_EQ(v3CgroupKeyed(group.c_str(), "cgroup.events", "frozen"), 1);
  ASSERT_EQ(v3CgroupFreeze(group.c_str(), 0), 0);
  for (int i = 0; i < 100 && v3CgroupKeyed(group.c_str(), "cgroup.events", "frozen") != 0; ++i) v3Sleep(10);
  EXPECT_EQ(v3CgroupKeyed(group.c_str(), "cgroup.events", "frozen"), 0);
  EXPECT_GE(v3CgroupCpuMicros(group.c_str()), 0);

  ASSERT_EQ(v3CgroupKill(group.c_str()), 0);
  int status = -1;
  EXPECT_EQ(v3SpawnWait(child, &status, 5000), 0);
  for (int i = 0; i < 200 && v3CgroupPopulated(group.c_str()) != 0; ++i) v3Sleep(10);
  EXPECT_EQ(v3CgroupPopulated(group.c_str()), 0);
  // The grandchildren came back to this process or to init; none is left.
  ASSERT_EQ(v3CgroupProcs(group.c_str(), pids, 16, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(v3CgroupRemove(group.c_str()), 0);
  EXPECT_EQ(v3CgroupRemove(group.c_str()), 0);  // already gone
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
