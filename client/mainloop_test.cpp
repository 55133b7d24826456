// The work loop driven through real core runs (the test core script) on a
// queue of READY units. Waits are shortened through the clock table; the
// network calls (core download, result upload) fail at once against a
// closed loopback port or a unit without a results server.
#include "client/mainloop.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cores/contract.h"
#include "queue/diskroom.h"
#include "testing/driver_fixture.h"
#include "v3/file.h"
#include "v3/spawn.h"

using drivertest::DriverFixture;
using vnxtest::FileExists;

namespace {

// Sleeps of the code under test: recorded, and cut to 2 ms of real time;
// the monotonic clock moves on by the time asked for, so that waits measured
// on it end as they would.
std::mutex sleepMutex;
std::vector<uint32_t> sleptSeconds;
std::atomic<int64_t> skippedMs{0};

void ShortSleepSeconds(uint32_t seconds) {
  {
    std::lock_guard<std::mutex> lock(sleepMutex);
    sleptSeconds.push_back(seconds);
  }
  skippedMs += int64_t(seconds) * 1000;
  timespec ts{0, 2000000};
  nanosleep(&ts, nullptr);
}
void ShortSleepMicroseconds(uint32_t us) {
  skippedMs += us / 1000;
  timespec ts{0, long(us < 2000 ? us : 2000) * 1000};
  nanosleep(&ts, nullptr);
}
int SkippingMonotonic(int64_t* ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + skippedMs.load();
  return 0;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MainLoopTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    clock_ = *v3ClockSystem();
    clock_.sleepSeconds = ShortSleepSeconds;
    clock_.sleepMicroseconds = ShortSleepMicroseconds;
    clock_.monotonicMs = SkippingMonotonic;
    previousClock_ = v3ClockInstall(&clock_);
    sleptSeconds.clear();
    closedPort_ = vnxtest::FreePort();
  }
  void TearDown() override {
    v3ClockInstall(previousClock_);
    DriverFixture::TearDown();
  }

  // A READY unit whose core downloads fail at once.
  void Unit(uint32_t index, uint32_t core = 1) {
    MakeReady(index, core);
    snprintf(queue_->entries[index].coreLocation, sizeof queue_->entries[index].coreLocation,
             "127.0.0.1:%u/cores/", unsigned(closedPort_));
  }

  // Runs the loop from unit `start` until `passes` passes are made (or the
  // loop ends by itself).
  int Run(uint32_t start, uint32_t passes) {
    state_ = LoopState{};
    state_.currentIndex = start;
    queue_->currentIndex = start;
    stopAfter_ = passes;
    LoopHooks hooks{&MainLoopTest::Shutdown, &MainLoopTest::AfterPass, this, &MainLoopTest::AfterPurge};
    shutdowns_ = 0;
    return RunWorkLoop(queue_, &state_, &hooks);
  }

  static void Shutdown() { ++shutdowns_; }
  static int AfterPass(const LoopState* state, void* self) {
    auto* t = static_cast<MainLoopTest*>(self);
    if (t->refill_) t->refill_();
    return state->passes >= t->stopAfter_;
  }
  static void AfterPurge(const LoopState*, void* self) {
    auto* t = static_cast<MainLoopTest*>(self);
    if (t->purged_) t->purged_();
  }

  size_t Slept(uint32_t seconds) {
    std::lock_guard<std::mutex> lock(sleepMutex);
    size_t n = 0;
    for (uint32_t s : sleptSeconds) n += s == seconds;
    return n;
  }

  v3ClockTable clock_{};
  const v3ClockTable* previousClock_ = nullptr;
  uint16_t closedPort_ = 0;
  LoopState state_{};
  uint32_t stopAfter_ = 1;
  std::function<void()> refill_;
  std::function<void()> purged_;
  static inline std::atomic<int> shutdowns_{0};
};

// One pass for every status of the table: message, counters and whether
// the unit was thrown away.
TEST_F(MainLoopTest, EveryStatusCodeOnePass) {
  struct Case {
    int status;
    std::string message;
    uint32_t coreFailures;
    bool deleted;     // cleaned up and replaced by the next unit
    bool refetched;   // 21 failed download attempts in the pass
  } cases[] = {
      {99, "+ Error starting Vornex core.\n", 1, false, false},
      {101, "Core internal error: SPECIAL_EXIT\n", 1, false, false},
      {110, "+ Core out of date. Auto updating...\n", 0, true, true},
      {111, "+ The core could not recognize the format of the provided work file.\n", 0, true, false},
      {112, "+ The core could not validate the current work unit for processing.\n", 0, true, false},
      {113, "+ Work unit files corrupt\n", 0, true, false},
      {115, "Client internal error: Core did not recognize client arguments.\n", 1, false, false},
      {116, "The core could not find the work files specified. Removing from queue\n", 0, true, false},
      {117, "Error opening or reading from a file.\n", 0, true, false},
      {120, "- Core is not present or corrupted.\n", 0, true, true},
      {0x77, "Client-core communications error: ERROR 0x77\n", 1, true, false},
  };
  InstallCore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    for (uint32_t i = 0; i < 3; ++i) Unit(i);
    Plan({"status=" + std::to_string(c.status)});
    vnxtest::Shell("rm -f work/testcore.calls");
    fseek(clientLog.logFile, 0, SEEK_SET);
    ftruncate(fileno(clientLog.logFile), 0);

    EXPECT_EQ(Run(0, 1), LOOP_STOPPED);
    std::string log = Log();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("CoreStatus = " + [&] { char b[16]; snprintf(b, sizeof b, "%X (%d)", c.status, c.status); return std::string(b); }()),
              std::string::npos);
    EXPECT_EQ(state_.coreFailures, c.coreFailures);
    EXPECT_EQ(state_.currentIndex, c.deleted ? 1u : 0u);
    EXPECT_EQ(state_.errorDeletions, c.deleted ? 1u : 0u);
    EXPECT_EQ(queue_->entries[0].status, c.deleted ? QUEUE_EMPTY : QUEUE_ACTIVE);
    EXPECT_EQ(Count(log, "+ Core download error (#"), c.refetched ? 20u : 0u);
    if (c.refetched) {
      EXPECT_NE(log.find("(#2), waiting"), std::string::npos);
      EXPECT_NE(log.find("(#21), waiting"), std::string::npos);
      EXPECT_EQ(log.find("(#22)"), std::string::npos);
      EXPECT_NE(log.find("- Giving up on downloading core, trying new work unit instead\n"), std::string::npos);
    }
    if (c.deleted) {
      EXPECT_NE(log.find("Deleting current work unit & continuing...\n"), std::string::npos);
      EXPECT_EQ(Calls().back(), "-dir work/ -suffix 00 -cleanup -lifeline " + Pid());
    }
  }
}

TEST_F(MainLoopTest, ResultsAreReturnedAndTheNextUnitTaken) {
  InstallCore();
  Unit(0);
  Unit(1);
  Unit(2);
  Unit(3);
  runOptions.pauseAfterUnit = 1;
  Plan({"status=100", "status=114", "status=111"});
  EXPECT_EQ(Run(0, 3), LOOP_STOPPED);
  std::string log = Log();
  EXPECT_EQ(Count(log, "Sending work to server\n"), 2u);
  EXPECT_EQ(Count(log, "+ Paused after finishing unit\n"), 1u);  // once per run
  EXPECT_EQ(runOptions.pauseAfterUnit.load(), 0u);
  EXPECT_EQ(queue_->entries[0].finishedMark, 1u);
  EXPECT_EQ(queue_->entries[1].finishedMark, 0u);
  EXPECT_EQ(state_.currentIndex, 3u);
  EXPECT_EQ(Slept(5), 1u);  // the pause follows the 114, not the 100
}

// The save that records a finished unit fails once (a full disk): the loop
// says so, keeps the unit DONE in memory and goes on; the next save writes
// the queue whole, the finished unit with it.
std::atomic<int> failingRenames{0};
int RenameFailingOnce(const char* from, const char* to) {
  if (failingRenames.fetch_sub(1) > 0) {
    errno = ENOSPC;
    return -1;
  }
  return v3FileSystemCalls()->rename(from, to);
}

TEST_F(MainLoopTest, AFailedSaveOfAFinishedUnitIsSaidAndTheNextSaveWritesIt) {
  InstallCore();
  Unit(0);
  Unit(1);
  Plan({"status=100"});
  v3FileSystemTable table = *v3FileSystemCalls();
  table.rename = RenameFailingOnce;
  struct Restore {
    ~Restore() { v3FileSetSystemCalls(nullptr); }
  } restore;
  failingRenames = 1;
  v3FileSetSystemCalls(&table);
  EXPECT_EQ(Run(0, 1), LOOP_STOPPED);
  const std::string log = Log();
  const std::string said = "- Error: Could not save queue.dat: " + std::string(std::strerror(ENOSPC)) + "\n";
  EXPECT_EQ(Count(log, said), 1u) << log;
  EXPECT_LT(log.find("Sending work to server\n"), log.find(said)) << log;
  // Later saves (the next unit taken) wrote the queue as it is in memory.
  const std::string saved = vnxtest::ReadFile("queue.dat");
  ASSERT_EQ(saved.size(), QUEUE_FILE_SIZE);
  EXPECT_EQ(uint8_t(saved[QF_CURRENT_INDEX]), queue_->currentIndex);
  EXPECT_EQ(uint8_t(saved[QF_ENTRIES + QE_STATUS]), queue_->entries[0].status);
}

// The disk is full ("room" needed beyond what the disk has) when the core
// fails to write its files: the unit is kept, neither deleted nor charged
// to the core, said once; the client waits, and once there is room the
// unit is run again and finishes.
struct DiskRoomGuard {  // put back on every way out
  ~DiskRoomGuard() { unitDiskRoom = UNIT_DISK_ROOM_DEFAULT; }
};
constexpr uint64_t kMoreThanAnyDisk = uint64_t(1) << 50;

TEST_F(MainLoopTest, ACoreRunFailingOnAFullDiskKeepsItsUnitUntilThereIsRoom) {
  InstallCore();
  Unit(0);
  Unit(1);
  Unit(2);  // the loop never has to fetch (there is no server)
  Plan({"status=117", "status=100"});
  DiskRoomGuard guard;
  unitDiskRoom = kMoreThanAnyDisk;
  // Room comes back during the waits after the first run.
  std::thread freer([] {
    for (int i = 0; i < 20000; i++) {
      {
        std::lock_guard<std::mutex> lock(sleepMutex);
        if (sleptSeconds.size() >= 2) break;
      }
      timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
    }
    unitDiskRoom = UNIT_DISK_ROOM_DEFAULT;
  });
  const int result = Run(0, 2);
  freer.join();
  EXPECT_EQ(result, LOOP_STOPPED);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "] + The disk is full ("), 1u) << log;
  EXPECT_NE(log.find(" MiB needed): unit 00 is kept and run again once there is room\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "] + Disk space is free again ("), 1u) << log;
  EXPECT_NE(log.find(" MiB); running unit 00 again\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Deleting current work unit"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Error opening or reading from a file.\n"), 0u) << log;
  EXPECT_EQ(Count(log, "Sending work to server\n"), 1u) << log;
  EXPECT_EQ(state_.errorDeletions, 0u);
  EXPECT_EQ(state_.coreFailures, 0u);
  EXPECT_EQ(queue_->entries[0].finishedMark, 1u);
  // Two runs of unit 00, no clean-up of it.
  size_t runs = 0;
  for (const std::string& call : Calls()) {
    EXPECT_EQ(call.find("-suffix 00 -cleanup"), std::string::npos) << call;
    runs += call.find("-suffix 00") != std::string::npos;
  }
  EXPECT_EQ(runs, 2u);
}

// A disk that stays full (the unit's own files may be what fills it): the
// unit is run again at most ten times, then its failure is its own.
TEST_F(MainLoopTest, AUnitFailingOnADiskThatStaysFullIsGivenUpAfterTenReruns) {
  InstallCore();
  Unit(0);
  Unit(1);
  Plan({"status=117"});
  DiskRoomGuard guard;
  unitDiskRoom = kMoreThanAnyDisk;
  EXPECT_EQ(Run(0, 11), LOOP_STOPPED);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "] + The disk is full ("), 1u) << log;
  EXPECT_EQ(Count(log, "- Unit 00 failed 10 times in a row while the disk was full; taken as a failed run\n"), 1u)
      << log;
  EXPECT_EQ(Count(log, "Deleting current work unit & continuing...\n"), 1u) << log;
  EXPECT_EQ(queue_->entries[0].status, QUEUE_EMPTY);
}

TEST_F(MainLoopTest, SettingsChangedRelaunchesWithNoTermCheckAndForceAsmOnce) {
  InstallCore();
  Unit(0);
  Unit(1);
  runOptions.forceAsm = 1;
  Plan({"status=98", "status=98", "status=101"});
  EXPECT_EQ(Run(0, 3), LOOP_STOPPED);
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  std::string tail = " -lifeline " + Pid();
  EXPECT_EQ(calls[0], "-dir work/ -suffix 00 -forceasm" + tail);
  EXPECT_EQ(calls[1], "-dir work/ -suffix 00 -notermcheck" + tail);
  EXPECT_EQ(calls[2], "-dir work/ -suffix 00 -notermcheck" + tail);
  EXPECT_EQ(Count(Log(), "+ Restarting core (settings changed) \n"), 2u);
  EXPECT_EQ(Slept(5), 0u);  // no pause after a 98
}

TEST_F(MainLoopTest, ThreeStartFailuresFetchTheCoreAgain) {
  InstallCore();
  for (uint32_t i = 0; i < 3; ++i) Unit(i);
  Plan({"status=99"});
  EXPECT_EQ(Run(0, 2), LOOP_STOPPED);
  EXPECT_EQ(Log().find("- Attempting to download new core...\n"), std::string::npos);
  EXPECT_EQ(state_.coreFailures, 2u);

  stopAfter_ = 3;
  LoopHooks hooks{&MainLoopTest::Shutdown, &MainLoopTest::AfterPass, this, nullptr};
  EXPECT_EQ(RunWorkLoop(queue_, &state_, &hooks), LOOP_STOPPED);
  std::string log = Log();
  EXPECT_EQ(Count(log, "- Attempting to download new core...\n"), 1u);
  EXPECT_EQ(Count(log, "+ Core download error (#"), 20u);
  EXPECT_EQ(state_.coreFailures, 0u);
  EXPECT_EQ(state_.newCoreRounds, 1u);
  EXPECT_EQ(state_.currentIndex, 1u);  // gave up on unit 0
  EXPECT_EQ(queue_->entries[0].status, QUEUE_EMPTY);
}

// A core that cannot be had (every download fails) is fetched again in the
// next round only after the series of waits has gone on: the second round
// starts at the longest wait, never again at 5 s.
TEST_F(MainLoopTest, RefetchRoundsContinueOneSeriesOfWaits) {
  for (uint32_t i = 0; i < 3; ++i) Unit(i, 2);  // core 2 is absent and cannot be downloaded
  auto longWaits = [this] {
    std::lock_guard<std::mutex> lock(sleepMutex);
    size_t n = 0;
    for (uint32_t s : sleptSeconds) n += s >= 2880;
    return n;
  };
  EXPECT_EQ(Run(0, 1), LOOP_STOPPED);
  EXPECT_EQ(Count(Log(), "- Attempting to download new core...\n"), 1u);
  // 20 waits between 21 attempts: 5 s doubling to 2560 s, then 10 of 48 min.
  EXPECT_EQ(longWaits(), 10u);
  EXPECT_EQ(state_.currentIndex, 1u);

  stopAfter_ = 2;
  LoopHooks hooks{&MainLoopTest::Shutdown, &MainLoopTest::AfterPass, this, nullptr};
  EXPECT_EQ(RunWorkLoop(queue_, &state_, &hooks), LOOP_STOPPED);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "- Attempting to download new core...\n"), 2u);
  EXPECT_EQ(Count(log, "+ The last core fetched failed too; waiting before fetching it again...\n"), 1u);
  // The second round: one wait before its first attempt and 20 between
  // them, all of the longest length.
  EXPECT_EQ(longWaits(), 10u + 21u);
  EXPECT_EQ(state_.newCoreRounds, 2u);
}

// The sixth refetch round without a FINISHED_UNIT sleeps a day first; a 114
// does not reset the count, a 100 does.
TEST_F(MainLoopTest, SixthRefetchRoundSleepsADay) {
  for (int finishing : {114, 100}) {
    SCOPED_TRACE(finishing);
    InstallCore(1);
    for (uint32_t i = 0; i < 10; ++i) Unit(i, i == 5 ? 1 : 2);  // core 2 is absent
    Plan({"status=" + std::to_string(finishing)});
    sleptSeconds.clear();
    EXPECT_EQ(Run(0, 7), LOOP_STOPPED);
    std::string log = Log();
    bool sleeps = finishing == 114;
    EXPECT_EQ(Slept(86400), sleeps ? 1u : 0u);
    EXPECT_EQ(log.find("Vornex will go to sleep for 1 day as there have been 5 consecutive Cores executed") !=
                  std::string::npos,
              sleeps);
    EXPECT_EQ(state_.newCoreRounds, sleeps ? 6u : 1u);
    fseek(clientLog.logFile, 0, SEEK_SET);
    ftruncate(fileno(clientLog.logFile), 0);
  }
}

TEST_F(MainLoopTest, EleventhDeletionPurgesTheQueueThenTakesTheNextUnit) {
  InstallCore();
  for (uint32_t i = 0; i < 10; ++i) Unit(i);
  Plan({"status=113"});
  bool purged = false;
  refill_ = [&] {
    if (purged) return;
    for (uint32_t i = 0; i < 10; ++i)
      if (queue_->entries[i].status == QUEUE_EMPTY) Unit(i);
  };
  purged_ = [&] {
    purged = true;
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(queue_->entries[i].status, QUEUE_EMPTY) << i;
    Unit(7);
  };
  EXPECT_EQ(Run(0, 11), LOOP_STOPPED);
  std::string log = Log();
  EXPECT_TRUE(purged);
  EXPECT_EQ(Count(log, "Deleting current work unit & continuing...\n"), 10u);
  EXPECT_EQ(Count(log, "Too many errors during run. Purging queue.\n"), 1u);
  EXPECT_EQ(state_.errorDeletions, 0u);
  EXPECT_EQ(state_.currentIndex, 7u);
  EXPECT_EQ(queue_->entries[7].status, QUEUE_READY);
  EXPECT_EQ(Slept(5), 10u);
}

TEST_F(MainLoopTest, InterruptedWithoutDeadlineShutsDown) {
  InstallCore();
  Unit(0);
  Plan({"status=102"});
  EXPECT_EQ(Run(0, 5), LOOP_SHUTDOWN);
  EXPECT_EQ(shutdowns_.load(), 1);
  EXPECT_NE(Log().find("+ Shutdown requested by user. Exiting."), std::string::npos);
}

TEST_F(MainLoopTest, PassedDeadlineSkipsTheUnitAndGoesOn) {
  InstallCore();
  Unit(0);
  Unit(1);
  Unit(2);
  QueueEntry& e = queue_->entries[0];
  e.hasDeadline = 1;
  v3TimeNow(&e.deadlineTime);
  e.deadlineTime.seconds += 1;
  v3ProcessHandle sibling = 0;
  ASSERT_EQ(v3SpawnShell(&sibling, "trap 'echo TERM > sibling.txt; exit 0' TERM; "
                                   "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done"),
            0);
  Plan({"ticks=50 status=100", "status=114"});
  EXPECT_EQ(Run(0, 2), LOOP_STOPPED);
  kill(pid_t(sibling), SIGKILL);
  int status;
  v3SpawnWait(sibling, &status, 5000);

  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "-dir work/ -suffix 00 -cleanup -lifeline " + Pid());
  EXPECT_EQ(calls[2], "-dir work/ -suffix 01 -lifeline " + Pid());
  EXPECT_EQ(queue_->entries[0].status, QUEUE_EMPTY);
  EXPECT_EQ(shutdowns_.load(), 0);
  EXPECT_NE(Log().find("CoreStatus = 66 (102)\n"), std::string::npos);
  EXPECT_FALSE(FileExists("sibling.txt"));
}

// A core that catches the deadline's SIGTERM and finishes anyway: its unit
// is returned like any other, and the interrupt does not outlive the run,
// so a later 102 from outside still ends the client instead of throwing
// that unit away as late.
TEST_F(MainLoopTest, LateUnitFinishedAnywayIsReturnedAndLaterStopsStillEnd) {
  InstallCore();
  Unit(0);
  Unit(1);
  QueueEntry& e = queue_->entries[0];
  e.hasDeadline = 1;
  v3TimeNow(&e.deadlineTime);
  e.deadlineTime.seconds += 1;
  Plan({"ticks=12 term=ignore status=100", "status=102"});
  EXPECT_EQ(Run(0, 5), LOOP_SHUTDOWN);
  std::string log = Log();
  EXPECT_NE(log.find("Going to interrupt core and move on to next unit...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Sending work to server\n"), std::string::npos) << log;
  EXPECT_EQ(shutdowns_.load(), 1);
  EXPECT_NE(log.find("+ Shutdown requested by user. Exiting."), std::string::npos) << log;
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);  // no clean-up of unit 1 as a late one
  EXPECT_EQ(calls[1], "-dir work/ -suffix 01 -lifeline " + Pid());
  EXPECT_EQ(queue_->entries[1].status, QUEUE_ACTIVE);
}

// A core that reports a finished unit but leaves no results: the unit is
// thrown away as after a failed run, charged to the core, and each pass
// waits before the next unit instead of taking it at once.
TEST_F(MainLoopTest, FinishedWithoutResultsCountsAsAFailureAndWaits) {
  InstallCore();
  Unit(0);
  Unit(1);
  Unit(2);
  Plan({"results=0 status=100"});
  EXPECT_EQ(Run(0, 2), LOOP_STOPPED);
  std::string log = Log();
  EXPECT_EQ(Count(log, "- Error: Core left no results in work/wuresults_0"), 2u) << log;
  EXPECT_EQ(Count(log, "Sending work to server\n"), 0u);
  EXPECT_EQ(Count(log, "Deleting current work unit & continuing...\n"), 2u);
  EXPECT_EQ(state_.coreFailures, 2u);
  EXPECT_EQ(Slept(5), 1u);  // between the two passes (the loop stops after the second)
  EXPECT_EQ(queue_->entries[0].status, QUEUE_EMPTY);
  EXPECT_EQ(queue_->entries[1].status, QUEUE_EMPTY);
  EXPECT_EQ(state_.currentIndex, 2u);
}

}  // namespace
