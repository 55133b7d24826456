// The hold on a core run against real processes (/bin/sh and python3
// cores): trees that leave their session and double-fork are ended with
// the run and with the client (orderly or killed), each bound stops its
// core with one log line, the priority and descriptor limit reach every
// process, and the duty cycle stops and continues the core. Each case runs
// with the client's watch alone and, where the machine lets the client use
// a control group, with a group.
#include "client/corewatch.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/driver_fixture.h"
#include "v3/cgroup.h"
#include "v3/spawn.h"

using drivertest::DriverFixture;
using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::WriteFile;

namespace {

// True when process pid is gone (or only a zombie waiting for its parent).
bool Gone(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  if (!FileExists(path)) return true;
  std::string stat = ReadFile(path);
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool GoneWithin(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (Gone(pid)) return true;
    v3Sleep(20);
  }
  return Gone(pid);
}

// Waits until file holds a process id, and returns it (0 after 10 s).
pid_t PidFrom(const std::string& file) {
  for (int i = 0; i < 500; ++i) {
    if (FileExists(file)) {
      std::string text = ReadFile(file);
      if (!text.empty() && text.back() == '\n') return pid_t(atoi(text.c_str()));
    }
    v3Sleep(20);
  }
  return 0;
}

// Whether this machine lets the client put runs in control groups.
bool GroupsUsable() {
  char line[512];
  CoreWatchUseGroups(1);
  CoreWatchLine(line, sizeof line);
  return std::string(line).find("held in control groups") != std::string::npos;
}

// The ways of holding a run this machine offers: 0 the watch alone, 1 a group.
std::vector<int> Modes() {
  std::vector<int> modes{0};
  if (GroupsUsable()) modes.push_back(1);
  return modes;
}

// A python3 program that leaves a daemon behind, in a session of its own
// after a double fork, writing its pid to pidFile and then beating into
// beatFile; the program itself ends at once with status 100.
std::string DaemonScript(const std::string& pidFile, const std::string& beatFile) {
  return "python3 -c \"\nimport os,time\nif os.fork()==0:\n  os.setsid()\n  if os.fork()==0:\n"
         "    open('" + pidFile + "','w').write('%d\\n'%os.getpid())\n"
         "    while True:\n      open('" + beatFile + "','a').write('x')\n      time.sleep(0.05)\n"
         "  os._exit(0)\nos.wait()\nos._exit(100)\n\"";
}

class CoreWatchTest : public DriverFixture {
 protected:
  void TearDown() override {
    CoreWatchUseGroups(1);
    DriverFixture::TearDown();
  }

  static CoreBounds NoBounds() {
    CoreBounds b{};
    b.cpuPercent = 100;
    b.priority = 96;
    return b;
  }
};

// A core that leaves a daemon in its own session (double fork, setsid) and
// ends: the daemon is gone when the run's hold ends, and beats no more.
TEST_F(CoreWatchTest, DaemonOfAnEndedCoreIsEndedWithTheRun) {
  for (int mode : Modes()) {
    CoreWatchUseGroups(mode);
    vnxtest::Shell("rm -f work/daemon.pid work/beat.txt");
    v3ProcessHandle child = 0;
    ASSERT_EQ(v3SpawnShell(&child, DaemonScript("work/daemon.pid", "work/beat.txt").c_str()), 0);
    CoreWatch watch{};
    CoreBounds bounds = NoBounds();
    ASSERT_EQ(CoreWatchStart(&watch, pid_t(child), &bounds, "work/", nullptr), 0);
    EXPECT_EQ((watch.how & CORE_HELD_GROUP) != 0, mode == 1);
    int status = -1;
    ASSERT_EQ(v3SpawnWait(child, &status, 10000), 0);
    EXPECT_EQ(status, 100);
    pid_t daemon = PidFrom("work/daemon.pid");
    ASSERT_GT(daemon, 0);
    EXPECT_FALSE(Gone(daemon));
    const int64_t start = v3MonotonicMs();
    EXPECT_EQ(CoreWatchFinish(&watch), uint32_t(CORE_BOUND_NONE));
    EXPECT_LT(v3MonotonicMs() - start, 5000);
    EXPECT_TRUE(Gone(daemon)) << "mode " << mode;
    const size_t beats = ReadFile("work/beat.txt").size();
    v3Sleep(300);
    EXPECT_EQ(ReadFile("work/beat.txt").size(), beats);
    if (!Gone(daemon)) kill(daemon, SIGKILL);
  }
}

// The shell between the client and the core is killed from outside: the
// run ends at once, and its core (still running) goes with it.
TEST_F(CoreWatchTest, CoreOfAKilledShellIsEnded) {
  for (int mode : Modes()) {
    CoreWatchUseGroups(mode);
    vnxtest::Shell("rm -f work/core.pid");
    v3ProcessHandle child = 0;
    // Two commands: the shell stays, waiting for the core.
    ASSERT_EQ(v3SpawnShell(&child, "python3 -c \"import os,time\nopen('work/core.pid','w').write('%d\\n'%os.getpid())\n"
                                   "time.sleep(60)\"; exit 3"),
              0);
    CoreWatch watch{};
    CoreBounds bounds = NoBounds();
    ASSERT_EQ(CoreWatchStart(&watch, pid_t(child), &bounds, "work/", nullptr), 0);
    pid_t core = PidFrom("work/core.pid");
    ASSERT_GT(core, 0);
    v3Sleep(300);  // a look of the watch while the tree is whole
    EXPECT_EQ(CoreWatchCount(&watch), 2u);
    kill(pid_t(child), SIGKILL);
    int status = -1;
    ASSERT_EQ(v3SpawnWait(child, &status, 5000), 0);
    EXPECT_FALSE(Gone(core));
    CoreWatchFinish(&watch);
    EXPECT_TRUE(Gone(core)) << "mode " << mode;
    if (!Gone(core)) kill(core, SIGKILL);
  }
}

// Each bound: a core that goes past it is stopped (every process of it),
// the run reports the bound, and one clear line is logged. The cores stay
// well past their bound and would otherwise run for a minute.
TEST_F(CoreWatchTest, EachBoundStopsItsCoreWithOneLine) {
  struct Case {
    const char* name;
    uint32_t kind;
    const char* command;
    const char* line;
  } cases[] = {
      {"memory", CORE_BOUND_MEMORY,
       "python3 -c \"import time\nb=bytearray(200<<20)\nfor i in range(0,len(b),4096): b[i]=1\ntime.sleep(60)\"",
       "- Core exceeded its memory bound (64 MiB); stopped\n"},
      {"processes", CORE_BOUND_PROCESSES,
       "i=0; while [ $i -lt 300 ]; do sleep 60 & i=$((i+1)); done; wait",
       "- Core exceeded its process bound (16 processes); stopped\n"},
      {"open files", CORE_BOUND_OPEN_FILES,
       "python3 -c \"import time\nfs=[]\ntry:\n  for i in range(1000): fs.append(open('work/f%d'%i,'w'))\n"
       "except OSError: pass\ntime.sleep(60)\"",
       "- Core reached its open file bound (32 per process); stopped\n"},
      {"work size", CORE_BOUND_WORK_SIZE,
       "dd if=/dev/zero of=work/big.dat bs=1M count=20 2>/dev/null; sleep 60",
       "- Core exceeded its work directory bound (8 MiB); stopped\n"},
      {"output", CORE_BOUND_OUTPUT_SIZE,
       "dd if=/dev/zero of=work/core.out bs=1M count=2 2>/dev/null; sleep 60",
       "- Core exceeded its output bound (1 MiB); stopped\n"},
  };
  for (int mode : Modes()) {
    CoreWatchUseGroups(mode);
    for (const Case& c : cases) {
      vnxtest::Shell("rm -f work/f* work/big.dat work/core.out");
      CoreBounds bounds = NoBounds();
      bounds.memoryBytes = 64ull << 20;
      bounds.processes = 16;
      bounds.openFiles = 32;
      bounds.workBytes = 8ull << 20;
      bounds.outputBytes = 1ull << 20;
      const size_t logBefore = Log().size();
      v3ProcessHandle child = 0;
      ASSERT_EQ(v3SpawnShell(&child, c.command), 0);
      CoreWatch watch{};
      ASSERT_EQ(CoreWatchStart(&watch, pid_t(child), &bounds, "work/", "work/core.out"), 0);
      int status = -1;
      EXPECT_EQ(v3SpawnWait(child, &status, 20000), 0) << c.name;
      EXPECT_EQ(CoreWatchCount(&watch), 0u) << c.name;
      EXPECT_EQ(CoreWatchFinish(&watch), c.kind) << c.name << " mode " << mode;
      const std::string log = Log().substr(logBefore);
      EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
      EXPECT_EQ(log.find("- Core", log.find(c.line) + 1), std::string::npos) << "one line: " << log;
    }
  }
  vnxtest::Shell("rm -f work/f* work/big.dat work/core.out");
}

// Idle runs every process of the core, also those it starts later, at idle
// CPU and I/O scheduling, unable to leave it; low at nice 10. The
// descriptor bound is each process's limit.
TEST_F(CoreWatchTest, PriorityAndDescriptorLimitReachEveryProcess) {
  for (int32_t priority : {0, 96}) {
    vnxtest::Shell("rm -f work/late.pid");
    v3ProcessHandle child = 0;
    ASSERT_EQ(v3SpawnShell(&child, "sleep 0.5; sh -c 'echo $$ > work/late.pid; exec sleep 60' & wait"), 0);
    CoreWatch watch{};
    CoreBounds bounds = NoBounds();
    bounds.priority = priority;
    bounds.openFiles = 40;
    ASSERT_EQ(CoreWatchStart(&watch, pid_t(child), &bounds, "work/", nullptr), 0);
    pid_t late = PidFrom("work/late.pid");
    ASSERT_GT(late, 0);
    v3Sleep(400);  // a look of the watch after the late process started
    for (pid_t pid : {pid_t(child), late}) {
      if (priority == 0) {
        EXPECT_EQ(sched_getscheduler(pid), SCHED_IDLE) << pid;
        EXPECT_EQ(syscall(SYS_ioprio_get, 1, int(pid)) >> 13, 3) << pid;  // the idle class
      } else {
        EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(pid)), 10) << pid;
      }
      rlimit files{};
      ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &files), 0);
      EXPECT_EQ(files.rlim_cur, 40u);
      EXPECT_EQ(files.rlim_max, 40u);
    }
    if (priority == 0) {
      // The core cannot switch itself back to normal scheduling.
      char cmd[128];
      snprintf(cmd, sizeof cmd, "grep -c 'Max nice priority *0 *0' /proc/%d/limits", int(late));
      EXPECT_EQ(vnxtest::Shell(cmd), 0);
    }
    CoreWatchFinish(&watch);
    int status;
    v3SpawnWait(child, &status, 5000);
    EXPECT_TRUE(Gone(late));
  }
}

// The duty cycle holds a busy core to its share by stopping and continuing
// it: both happen, and the core still runs on afterwards (it is never left
// stopped). The share itself is measured by bench_coreshare.
TEST_F(CoreWatchTest, DutyCycleStopsAndContinuesTheCore) {
  for (int mode : Modes()) {
    CoreWatchUseGroups(mode);
    vnxtest::Shell("rm -f work/spun.txt");
    v3ProcessHandle child = 0;
    ASSERT_EQ(v3SpawnShell(&child, "python3 -c \"import time\nend=time.time()+1.5\nn=0\n"
                                   "while time.time()<end: n+=1\nopen('work/spun.txt','w').write('done')\""),
              0);
    CoreWatch watch{};
    CoreBounds bounds = NoBounds();
    bounds.cpuPercent = 30;
    ASSERT_EQ(CoreWatchStart(&watch, pid_t(child), &bounds, "work/", nullptr), 0);
    EXPECT_NE(watch.how & CORE_HELD_DUTY, 0u);
    int status = -1;
    ASSERT_EQ(v3SpawnWait(child, &status, 20000), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile("work/spun.txt"), "done");
    EXPECT_GT(watch.holds.load(), 2u) << "mode " << mode;
    EXPECT_GT(watch.releases.load(), 2u);
    CoreWatchFinish(&watch);
  }
}

// A core the duty cycle holds stopped may be continued by someone else (a
// process of its own, or the kernel's SIGCONT to an orphaned process
// group): it is stopped again, not left running while the watch believes
// it held. The watch alone (a frozen group ignores signals).
TEST_F(CoreWatchTest, CoreContinuedFromOutsideIsStoppedAgain) {
  CoreWatchUseGroups(0);
  v3ProcessHandle child = 0;
  ASSERT_EQ(v3SpawnShell(&child, "while :; do :; done"), 0);
  CoreWatch watch{};
  CoreBounds bounds = NoBounds();
  bounds.cpuPercent = 5;
  ASSERT_EQ(CoreWatchStart(&watch, pid_t(child), &bounds, "work/", nullptr), 0);
  auto stopped = [&] {
    std::string stat = ReadFile("/proc/" + std::to_string(int(child)) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  };
  int restopped = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100 && !stopped(); ++i) v3Sleep(10);
    kill(pid_t(child), SIGCONT);
    v3Sleep(20);
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
      again = stopped();
      if (!again) v3Sleep(10);
    }
    restopped += again ? 1 : 0;
  }
  EXPECT_EQ(restopped, 10);
  kill(pid_t(child), SIGKILL);
  int status;
  v3SpawnWait(child, &status, 5000);
  CoreWatchFinish(&watch);
}

// The client's own end. The child program starts a run whose core leaves a
// daemon, then ends as WATCH_END says: "exit" (the orderly end, through
// exit) or "kill" (SIGKILL, no chance to clean up); "start" makes a run and
// ends it (a client started again).
TEST(CoreWatchChild, Client) {
  const char* end = getenv("WATCH_END");
  if (!end) GTEST_SKIP();
  CoreWatchUseGroups(atoi(getenv("WATCH_GROUPS")));
  CoreBounds bounds{};
  bounds.cpuPercent = 100;
  bounds.priority = 96;
  v3ProcessHandle child = 0;
  const std::string command = std::string(end) == "start" ? "true"
                                                          : DaemonScript("daemon.pid", "beat.txt") + "; exec sleep 60";
  ASSERT_EQ(v3SpawnShell(&child, command.c_str()), 0);
  CoreWatch watch{};
  ASSERT_EQ(CoreWatchStart(&watch, pid_t(child), &bounds, ".", nullptr), 0);
  if (std::string(end) == "start") {
    int status;
    v3SpawnWait(child, &status, 5000);
    CoreWatchFinish(&watch);
    std::exit(0);
  }
  WriteFile("shell.pid", std::to_string(int(child)) + "\n");
  PidFrom("daemon.pid");
  if (std::string(end) == "kill") raise(SIGKILL);
  std::exit(0);
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : "";
}

int RunClientChild(const std::string& dir, const char* end, int groups) {
  return vnxtest::Shell("cd '" + dir + "' && WATCH_END=" + end + " WATCH_GROUPS=" + std::to_string(groups) + " '" +
                        SelfPath() + "' --gtest_filter=CoreWatchChild.Client >/dev/null 2>&1");
}

// An orderly end of the client ends every process of its runs within 5 s;
// a killed client's core shell is killed with it (parent-death signal),
// and what the core left in a group of its own is killed at the next start
// of a client there.
TEST_F(CoreWatchTest, ClientEndLeavesNothingOfItsRuns) {
  for (int mode : Modes()) {
    vnxtest::Shell("rm -f daemon.pid shell.pid beat.txt");
    RunClientChild(dir_.path(), "exit", mode);
    pid_t daemon = PidFrom("daemon.pid");
    pid_t shell = PidFrom("shell.pid");
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(GoneWithin(daemon, 5000)) << "mode " << mode;
    EXPECT_TRUE(GoneWithin(shell, 5000));
    if (!Gone(daemon)) kill(daemon, SIGKILL);

    vnxtest::Shell("rm -f daemon.pid shell.pid beat.txt");
    RunClientChild(dir_.path(), "kill", mode);
    daemon = PidFrom("daemon.pid");
    shell = PidFrom("shell.pid");
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(GoneWithin(shell, 5000)) << "mode " << mode;
    if (mode == 1) {
      EXPECT_FALSE(Gone(daemon));  // nothing ran to end it
      RunClientChild(dir_.path(), "start", mode);
      EXPECT_TRUE(GoneWithin(daemon, 5000));
    }
    if (!Gone(daemon)) kill(daemon, SIGKILL);  // without a group it outlives a killed client
  }
}

}  // namespace
