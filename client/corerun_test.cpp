// Core launch and supervision against a real child process (the test core
// script): command lines, status codes, log echo, progress updates, the
// deadline interrupt, clean-up runs and the whole-file helpers.
#include "client/corerun.h"

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/shutdown.h"
#include "client/wholefile.h"
#include "cores/contract.h"
#include "testing/driver_fixture.h"
#include "v3/spawn.h"

using drivertest::DriverFixture;
using drivertest::ProgressRecord;
using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::WriteFile;

namespace {

class CoreRunTest : public DriverFixture {};

TEST_F(CoreRunTest, CommandLineCarriesOnlyTheFlagsThatApply) {
  struct Case {
    int32_t priority, cpu;
    uint32_t assembly, restart, force;
    int cleanup;
    std::string flags;
  } cases[] = {
      {0, 100, 1, 0, 0, 0, ""},
      {0, 100, 1, 0, 0, 1, " -cleanup"},
      {96, 100, 1, 0, 0, 0, " -priority 96"},
      {0, 40, 1, 0, 0, 0, " -cpu 40"},
      {0, 100, 0, 0, 0, 0, " -noassembly"},
      {0, 100, 1, 1, 0, 0, " -notermcheck"},
      {0, 100, 1, 0, 1, 0, " -forceasm"},
      {96, 50, 0, 1, 1, 1, " -cleanup -priority 96 -cpu 50 -noassembly -notermcheck -forceasm"},
  };
  for (const Case& c : cases) {
    settings.corePriority = c.priority;
    settings.cpuUsage = c.cpu;
    settings.assemblyAllowed = c.assembly;
    coreLaunch.settingsRestart = c.restart;
    runOptions.forceAsm = c.force;
    coreLaunch.forceAsmSent = 0;
    char out[CORE_COMMAND_MAX + 1];
    size_t n = BuildCoreCommand(out, "VnxCore_1.exe", "work/", "03", c.cleanup);
    std::string want = "./VnxCore_1.exe -dir work/ -suffix 03" + c.flags + " -lifeline " + Pid() + "\n";
    EXPECT_EQ(out, want) << c.flags;
    EXPECT_EQ(n, want.size());
  }
}

TEST_F(CoreRunTest, OneShotFlagsReachOnlyOneLaunch) {
  char out[CORE_COMMAND_MAX + 1];
  coreLaunch.settingsRestart = 1;
  runOptions.forceAsm = 1;
  BuildCoreCommand(out, "c.exe", "work/", "00", 1);  // a clean-up run takes them too
  EXPECT_NE(std::string(out).find(" -notermcheck -forceasm"), std::string::npos);
  BuildCoreCommand(out, "c.exe", "work/", "00", 0);
  EXPECT_EQ(std::string(out).find("-notermcheck"), std::string::npos);
  EXPECT_EQ(std::string(out).find("-forceasm"), std::string::npos);
  EXPECT_EQ(coreLaunch.settingsRestart.load(), 0u);
}

TEST_F(CoreRunTest, CommandLineIsCutAt374Characters) {
  std::string core(400, 'c');
  char out[CORE_COMMAND_MAX + 1];
  size_t n = BuildCoreCommand(out, core.c_str(), "work/", "00", 0);
  EXPECT_EQ(n, CORE_COMMAND_MAX);
  EXPECT_EQ(std::string(out), "./" + core.substr(0, CORE_COMMAND_MAX - 2));

  std::string shorter(340, 'c');  // room for part of the lifeline piece only
  n = BuildCoreCommand(out, shorter.c_str(), "work/", "00", 0);
  EXPECT_EQ(n, CORE_COMMAND_MAX);
  EXPECT_EQ(std::string(out).substr(2 + 340, 18), " -dir work/ -suffi");
}

TEST_F(CoreRunTest, RunReturnsTheExitStatusAndEchoesTheLogUnchanged) {
  InstallCore();
  MakeReady(3);
  Plan({"status=114 text='Done 100% of it, %s %d %n'"});
  vnxtest::WriteFile("work/logfile_03.txt", "stale line from an earlier run\n");
  EXPECT_EQ(RunCore(queue_, "VnxCore_1.exe", "work/", "03", 0), CORE_RESULT_READY);
  std::string log = Log();
  EXPECT_NE(log.find("] Done 100% of it, %s %d %n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Core exiting with 114"), std::string::npos);
  EXPECT_EQ(log.find("stale line"), std::string::npos);  // deleted before the launch
  EXPECT_NE(log.find("Working on Unit 03 ["), std::string::npos);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0], "-dir work/ -suffix 03 -lifeline " + Pid());
  EXPECT_EQ(SignalMainCore(SIGTERM), -1);  // nothing runs any more
}

// What a core writes to its log in its last moments (here a burst of lines
// and a piece without a line feed, written as it exits while the output
// thread is waiting for more) is echoed completely and in order before
// RunCore returns, run after run.
TEST_F(CoreRunTest, LogWrittenAtExitIsEchoedCompletely) {
  InstallCore();
  MakeReady(5);
  Plan({"ticks=2 status=114; trap 'i=0; while [ $i -lt 300 ]; do echo \"tail line $i\" >> "
        "work/logfile_05.txt; i=$((i+1)); done; printf \"last words\" >> work/logfile_05.txt' EXIT"});
  for (int run = 0; run < 3; ++run) {
    const size_t before = Log().size();
    ASSERT_EQ(RunCore(queue_, "VnxCore_1.exe", "work/", "05", 0), CORE_RESULT_READY);
    const std::string log = Log().substr(before);
    size_t at = log.find("Core exiting with 114");
    ASSERT_NE(at, std::string::npos) << log;
    for (int i = 0; i < 300; ++i) {
      const std::string line = "] tail line " + std::to_string(i) + "\n";
      size_t next = log.find(line, at);
      ASSERT_NE(next, std::string::npos) << "run " << run << ": " << line;
      EXPECT_EQ(log.find(line, next + 1), std::string::npos) << line;  // echoed once
      at = next;
    }
    EXPECT_NE(log.find("] last words", at), std::string::npos) << "run " << run;
  }
}

TEST_F(CoreRunTest, StatusesOfOddEndings) {
  InstallCore();
  struct Case {
    std::string plan;
    int status;
  } cases[] = {
      {"status=117 log=0", CORE_FILE_IO_ERROR},  // never writes a log
      {"kill -KILL $$", 128 + 9},  // killed by a signal: the shell reports it
      {"status=7", 7},
  };
  for (const Case& c : cases) {
    Plan({c.plan});
    EXPECT_EQ(RunCore(queue_, "VnxCore_1.exe", "work/", "00", 0), c.status) << c.plan;
  }
  // A core file that cannot be executed: the shell reports it, not 0.
  WriteFile("VnxCore_2.exe", "not a program");
  EXPECT_EQ(RunCore(queue_, "VnxCore_2.exe", "work/", "00", 0), 126);
}

// A core that goes past a bound is stopped by the client, and RunCore
// returns CORE_BOUND_STATUS, which the main loop takes for a failed run;
// the bound's line is in the log. The bound comes from the settings.
TEST_F(CoreRunTest, CoreAtABoundEndsAsAFailedRun) {
  InstallCore();
  MakeReady(1);
  settings.coreProcesses = 8;
  Plan({"i=0; while [ $i -lt 30 ]; do sleep 60 & i=$((i+1)); done; wait"});
  const int64_t start = v3MonotonicMs();
  EXPECT_EQ(RunCore(queue_, "VnxCore_1.exe", "work/", "01", 0), CORE_BOUND_STATUS);
  EXPECT_LT(v3MonotonicMs() - start, 10000);
  EXPECT_EQ(CoreStatusText(CORE_BOUND_STATUS), nullptr);  // outside the table: a failed run
  EXPECT_NE(Log().find("- Core exceeded its process bound (8 processes); stopped\n"), std::string::npos) << Log();
  std::string left;
  vnxtest::Shell("ps -o pid=,stat=,comm= --ppid " + Pid() + " | awk '$3 == \"sleep\"'", &left);
  EXPECT_EQ(left, "") << "left of the core, as children of the client";
}

// Nothing a core started outlives its run, whatever its status: a daemon
// left in a session of its own beats no more once RunCore has returned.
TEST_F(CoreRunTest, NothingTheCoreStartedOutlivesTheRun) {
  InstallCore();
  MakeReady(2);
  Plan({"status=100; setsid sh -c 'echo $$ > work/daemon.pid; while :; do echo x >> work/beat.txt; sleep 0.05; done' "
        "</dev/null >/dev/null 2>&1 & sleep 0.3"});
  EXPECT_EQ(RunCore(queue_, "VnxCore_1.exe", "work/", "02", 0), CORE_FINISHED_UNIT);
  ASSERT_TRUE(FileExists("work/daemon.pid"));
  const int daemon = atoi(ReadFile("work/daemon.pid").c_str());
  ASSERT_GT(daemon, 0);
  const size_t beats = ReadFile("work/beat.txt").size();
  v3Sleep(300);
  EXPECT_EQ(ReadFile("work/beat.txt").size(), beats);
  EXPECT_TRUE(kill(daemon, 0) != 0 || ReadFile("/proc/" + std::to_string(daemon) + "/stat").find(") Z") != std::string::npos);
}

TEST_F(CoreRunTest, ProgressLinesRewriteUnitInfo) {
  InstallCore();
  MakeReady(2);
  queue_->entries[2].status = QUEUE_ACTIVE;
  queue_->currentIndex = 2;
  WriteFile("work/testcore.wuinfo", ProgressRecord("p1234_alpha", 250, 87));

  Plan({"progress=1 text='finished, but in lower case'"});
  RunCore(queue_, "VnxCore_1.exe", "work/", "02", 0);
  EXPECT_FALSE(FileExists("unitinfo.txt"));

  Plan({"progress=1 fin=1"});
  RunCore(queue_, "VnxCore_1.exe", "work/", "02", 0);
  std::string info = ReadFile("unitinfo.txt");
  EXPECT_NE(info.find("Name: p1234_alpha\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Progress: 34%  [|||_______]\n"), std::string::npos) << info;

  // A short record leaves the file as it was; "Writing local files" also counts.
  WriteFile("work/testcore.wuinfo", ProgressRecord("p9_short", 10, 10, 511));
  Plan({"progress=1 text='Writing local files'"});
  RunCore(queue_, "VnxCore_1.exe", "work/", "02", 0);
  EXPECT_EQ(ReadFile("unitinfo.txt"), info);
  WriteFile("work/testcore.wuinfo", ProgressRecord("p9_whole", 10, 10));
  RunCore(queue_, "VnxCore_1.exe", "work/", "02", 0);
  EXPECT_NE(ReadFile("unitinfo.txt").find("Name: p9_whole\n"), std::string::npos);
  // A core's record is outside input: counts that overflow an int or dwarf
  // the total still give a file of a few hundred bytes, and at once.
  for (uint32_t done : {0xFFFFFFFFu, 1000000u}) {
    WriteFile("work/testcore.wuinfo", ProgressRecord("p9_huge", 1, done));
    Plan({"progress=1 ticks=5"});
    int64_t start = v3MonotonicMs();
    RunCore(queue_, "VnxCore_1.exe", "work/", "02", 0);
    EXPECT_LT(v3MonotonicMs() - start, 5000);
    info = ReadFile("unitinfo.txt");
    EXPECT_LT(info.size(), 300u) << done;
    EXPECT_NE(info.find("Progress: " + std::to_string(uint64_t(done) * 100) + "%  [" +
                        std::string(20, '|') + "]\n"),
              std::string::npos)
        << info;
  }
}

// A process of the client's own process group that notes a SIGTERM.
struct Sibling {
  v3ProcessHandle pid = 0;
  Sibling() {
    EXPECT_EQ(v3SpawnShell(&pid, "trap 'echo TERM > sibling.txt; exit 0' TERM; "
                                 "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done"),
              0);
  }
  ~Sibling() {
    kill(pid_t(pid), SIGKILL);
    int status;
    v3SpawnWait(pid, &status, 5000);
  }
};

TEST_F(CoreRunTest, PassedDeadlineInterruptsOnlyTheCore) {
  InstallCore();
  MakeReady(4);
  QueueEntry& e = queue_->entries[4];
  e.status = QUEUE_ACTIVE;
  e.hasDeadline = 1;
  v3TimeNow(&e.deadlineTime);
  e.deadlineTime.seconds += 1;
  queue_->currentIndex = 4;
  Sibling sibling;
  Plan({"ticks=50 status=100"});  // ten seconds unless interrupted

  // SIGTERM to the client's process group would end this test program.
  CoreRunReport report{};
  EXPECT_EQ(RunCore(queue_, "VnxCore_1.exe", "work/", "04", 0, &report), CORE_INTERRUPTED);
  EXPECT_EQ(report.deadlineInterrupt, 1u);
  std::string log = Log();
  EXPECT_NE(log.find("Unit 4's deadline ("), std::string::npos) << log;
  EXPECT_NE(log.find("Going to interrupt core and move on to next unit...\n"), std::string::npos);
  EXPECT_NE(log.find("Interrupted by SIGTERM"), std::string::npos);
  EXPECT_EQ(log.find("Finished step 40"), std::string::npos);
  EXPECT_FALSE(FileExists("sibling.txt"));
}

// The autosend thread's deadline pass may clean up a unit (a second real
// core) while the client thread's core runs. The clean-up neither switches
// off the unit run's deadline check nor receives its interrupt: the unit's
// core is stopped on time and the clean-up core ends normally.
TEST_F(CoreRunTest, CleanupRunOfAnotherThreadLeavesTheUnitRunAlone) {
  InstallCore();
  MakeReady(4);
  MakeReady(7);
  QueueEntry& e = queue_->entries[4];
  e.status = QUEUE_ACTIVE;
  e.hasDeadline = 1;
  v3TimeNow(&e.deadlineTime);
  e.deadlineTime.seconds += 2;
  queue_->currentIndex = 4;
  WriteFile("work/testcore.cleanupwait", "3");
  Plan({"ticks=50 status=100"});  // ten seconds unless interrupted

  std::atomic<int> cleanupResult{99};
  std::thread autosend([this, &cleanupResult] {
    v3Sleep(300);
    cleanupResult = CleanupUnit(queue_, 7);  // runs from 0.3 s to about 3.3 s
  });
  CoreRunReport report{};
  int64_t start = v3MonotonicMs();
  int status = RunCore(queue_, "VnxCore_1.exe", "work/", "04", 0, &report);
  int64_t took = v3MonotonicMs() - start;
  autosend.join();

  EXPECT_EQ(status, CORE_INTERRUPTED);
  EXPECT_EQ(report.deadlineInterrupt, 1u);
  EXPECT_LT(took, 6000);
  EXPECT_EQ(cleanupResult.load(), 0);  // the clean-up core ended with 101
  EXPECT_FALSE(FileExists("work/testcore.terms")) << ReadFile("work/testcore.terms");
  EXPECT_EQ(queue_->entries[7].status, QUEUE_EMPTY);
  EXPECT_EQ(SignalMainCore(SIGTERM), -1);
}

TEST_F(CoreRunTest, IgnoredDeadlinesDoNotInterrupt) {
  InstallCore();
  MakeReady(0);
  QueueEntry& e = queue_->entries[0];
  e.status = QUEUE_ACTIVE;
  e.hasDeadline = 1;
  v3TimeNow(&e.deadlineTime);
  e.deadlineTime.seconds -= 10;
  settings.honourDeadlines = 0;
  Plan({"ticks=3 status=100"});
  CoreRunReport report{};
  EXPECT_EQ(RunCore(queue_, "VnxCore_1.exe", "work/", "00", 0, &report), CORE_FINISHED_UNIT);
  EXPECT_EQ(report.deadlineInterrupt, 0u);
}

TEST_F(CoreRunTest, CleanupFreesTheSlotInEveryCase) {
  clientLog.verbosity = 6;
  MakeReady(5);
  // No core file.
  EXPECT_EQ(CleanupUnit(queue_, 5), -1);
  EXPECT_EQ(queue_->entries[5].status, QUEUE_EMPTY);
  EXPECT_NE(Log().find("- Warning: Could not delete all work unit files (5): Core file absent\n"),
            std::string::npos);

  InstallCore();
  MakeReady(5);
  WriteFile("work/logfile_05.txt", "old log\n");
  EXPECT_EQ(CleanupUnit(queue_, 5), 0);
  EXPECT_EQ(queue_->entries[5].status, QUEUE_EMPTY);
  EXPECT_FALSE(FileExists("work/wudata_05.dat"));
  EXPECT_FALSE(FileExists("work/logfile_05.txt"));
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls().back(), "-dir work/ -suffix 05 -cleanup -lifeline " + Pid());

  MakeReady(5);
  WriteFile("work/testcore.cleanup", "3");
  EXPECT_EQ(CleanupUnit(queue_, 5), -1);
  EXPECT_EQ(queue_->entries[5].status, QUEUE_EMPTY);
  EXPECT_NE(Log().find("(5): Core returned invalid code\n"), std::string::npos);
  EXPECT_EQ(CleanupUnit(queue_, 10), -1);
}

TEST_F(CoreRunTest, WholeFileHelpers) {
  char buffer[16];
  size_t count = 99;
  EXPECT_EQ(WriteWholeFile("0123456789abcdefXYZ", 19, "work/f.dat"), 0);
  EXPECT_EQ(ReadWholeFile(buffer, sizeof buffer, &count, "work/f.dat"), 0);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(std::string(buffer, 16), "0123456789abcdef");
  EXPECT_EQ(WriteWholeFile("ab", 2, "work/f.dat"), 0);  // truncates
  EXPECT_EQ(ReadFile("work/f.dat"), "ab");

  WriteFile("work/empty.dat", "");
  EXPECT_EQ(ReadWholeFile(buffer, sizeof buffer, &count, "work/empty.dat"), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ReadWholeFile(buffer, sizeof buffer, &count, "work/missing.dat"), -1);
  EXPECT_EQ(WriteWholeFile("x", 1, "no-such-dir/f.dat"), -1);
}

}  // namespace
