// Signals, exit and sleeping, with real child processes. Each child is
// waited for with a bound, and killed if it does not finish
// (vnxtest::WaitChild).
#include "v3/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/support.h"
#include "testing/v3_seams.h"
#include "v3/thread.h"

namespace {

TEST(Process, SignalSendsOnlyTheStopSignals) {
  EXPECT_EQ(v3ProcessId(), v3ProcessHandle(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGHUP, SIG_DFL);
    for (;;) pause();
  }
  const v3ProcessHandle handle = v3ProcessHandle(uint32_t(child));
  EXPECT_EQ(v3ProcessSignal(handle, 1), -1);  // SIGHUP would kill it
  EXPECT_EQ(v3ProcessSignal(handle, 3), -1);
  EXPECT_EQ(v3ProcessSignal(handle, 0), 0);
  usleep(50000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the refused signal reached the child";
  EXPECT_EQ(v3ProcessSignal(handle, SIGTERM), 0);
  EXPECT_EQ(vnxtest::WaitChild(child, 10000), 128 + SIGTERM);
  // Reaped: the probe no longer finds it.
  EXPECT_EQ(v3ProcessSignal(handle, 0), -1);
}

int handled = 0;
void CountSignal(int) { ++handled; }

TEST(Process, HandlersStayInstalledAfterDelivery) {
  EXPECT_EQ(v3SignalSet(SIGHUP, CountSignal), -1);
  EXPECT_EQ(v3SignalSet(SIGUSR1, CountSignal), -1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (v3SignalSet(SIGINT, CountSignal) != 0 || v3SignalSet(SIGTERM, CountSignal) != 0) _exit(99);
    for (int i = 0; i < 3; ++i) raise(SIGINT);  // a one-shot handler dies on the second
    raise(SIGTERM);
    _exit(handled);
  }
  EXPECT_EQ(vnxtest::WaitChild(child, 10000), 4);
}

void* Idle(void*) {
  for (;;) pause();  // must not be the thread that receives the signal
  return nullptr;
}

TEST(Process, OneThreadWaitsForTheStopSignals) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (v3SignalBlock() != 0) _exit(90);
    int got = 0;
    if (v3SignalWait(&got, 50) != -1) _exit(91);  // nothing pending: times out
    v3ThreadHandle t;
    if (v3ThreadCreate(&t, Idle, nullptr, 0) != 0) _exit(92);
    if (v3SignalWait(&got, 10000) != 0) _exit(93);
    _exit(got);
  }
  // Let the child reach its wait; a signal sent earlier stays pending anyway.
  usleep(100000);
  ASSERT_EQ(v3ProcessSignal(v3ProcessHandle(child), SIGTERM), 0);
  EXPECT_EQ(vnxtest::WaitChild(child, 10000), SIGTERM) << "the waiting thread takes it and exits with its number";
  EXPECT_EQ(v3SignalWait(nullptr, 0), -1);
}

std::string hookFile;
void WriteHookMark() {
  FILE* f = std::fopen(hookFile.c_str(), "a");
  std::fputs("hook\n", f);
  std::fclose(f);
}

TEST(Process, ExitRunsTheHookAndFlushesStreams) {
  vnxtest::TempDir dir;
  hookFile = dir / "hook.txt";
  const std::string outFile = dir / "out.txt";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!std::freopen(outFile.c_str(), "w", stdout)) _exit(90);
    std::fputs("buffered, not yet flushed", stdout);
    v3ExitSetHook(WriteHookMark);
    v3Exit(7);
  }
  EXPECT_EQ(vnxtest::WaitChild(child, 10000), 7);
  EXPECT_EQ(vnxtest::ReadFile(outFile), "buffered, not yet flushed");
  EXPECT_EQ(vnxtest::ReadFile(hookFile), "hook\n");
}

std::vector<std::string> sleeps;
void FakeSeconds(uint32_t s) { sleeps.push_back("s" + std::to_string(s)); }
void FakeMicros(uint32_t us) { sleeps.push_back("us" + std::to_string(us)); }

TEST(Sleep, SplitsIntoSecondsThenMicroseconds) {
  v3ClockTable fake = *v3ClockSystem();
  fake.sleepSeconds = FakeSeconds;
  fake.sleepMicroseconds = FakeMicros;
  vnxtest::ScopedClock clockSeam(&fake);
  const struct {
    uint32_t ms;
    std::vector<std::string> calls;
  } cases[] = {{999, {"us999000"}},
               {1500, {"s1", "us500000"}},
               {1000, {"s1", "us0"}},
               {0, {"us0"}},
               {268435455, {"s268435", "us455000"}}};
  for (const auto& c : cases) {
    sleeps.clear();
    EXPECT_EQ(v3Sleep(c.ms), 0);
    EXPECT_EQ(sleeps, c.calls) << c.ms;
  }
  clockSeam.Restore();

  // The real sleep lasts at least as long as asked.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(v3Sleep(30), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// A sleep call that always fails as a tracer or sandbox can make it fail.
std::atomic<int> failedCalls{0};
int FailingSleepCall(const struct timespec*, struct timespec*) {
  failedCalls.fetch_add(1);
  errno = ENOSYS;
  return -1;
}
// One that is interrupted at once every time, leaving the whole time.
int InterruptedSleepCall(const struct timespec* want, struct timespec* left) {
  failedCalls.fetch_add(1);
  *left = *want;
  errno = EINTR;
  return failedCalls.load() < 50 ? -1 : ::nanosleep(want, left);
}

TEST(Sleep, FailingOrInterruptedSleepCallStillWaitsTheWholeTime) {
  const struct {
    const char* name;
    int (*call)(const struct timespec*, struct timespec*);
    uint32_t ms;
  } cases[] = {{"fails", FailingSleepCall, 300},
               {"fails, over a second", FailingSleepCall, 1200},
               {"interrupted", InterruptedSleepCall, 200}};
  for (const auto& c : cases) {
    v3ClockTable failing = *v3ClockSystem();
    failing.sleepCall = c.call;
    vnxtest::ScopedClock clockSeam(&failing);
    failedCalls = 0;
    const auto start = std::chrono::steady_clock::now();
    struct rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_EQ(v3Sleep(c.ms), 0);
    getrusage(RUSAGE_THREAD, &after);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    clockSeam.Restore();
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.ms)) << c.name;
    EXPECT_GE(failedCalls.load(), 1) << c.name;
    // Waiting, not spinning: the failing call is given up after its first
    // failure in each part of the sleep, and the thread used next to no
    // processor time.
    if (c.call == FailingSleepCall) {
      EXPECT_LE(failedCalls.load(), 2) << c.name;
    }
    const long cpuUs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                       (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                       (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_LT(cpuUs, long(c.ms) * 1000 / 2) << c.name;
  }
}

}  // namespace
