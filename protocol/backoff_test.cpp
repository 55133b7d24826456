// The retry delay series against the real sleeps: each wait lasts its whole
// time even when the system's sleep call fails or the calendar clock steps,
// so a retry loop built on it can neither spin nor stall.
#include "protocol/backoff.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "testing/v3_seams.h"
#include "v3/time.h"

namespace {

std::atomic<int> failedCalls{0};
std::atomic<int64_t> calendarOffset{0};

int FailingSleepCall(const struct timespec*, struct timespec*) {
  failedCalls.fetch_add(1);
  errno = EPERM;
  return -1;
}

int SteppedTimeOfDay(int64_t* seconds, uint32_t* microseconds) {
  if (v3ClockSystem()->timeOfDay(seconds, microseconds) != 0) return -1;
  *seconds += calendarOffset.load();
  return 0;
}

TEST(RetryBackoff, WaitsTheirTimeWhenTheSleepFailsAndTheCalendarSteps) {
  for (int64_t step : {3600, -3600}) {
    SCOPED_TRACE(step);
    v3ClockTable table = *v3ClockSystem();
    table.sleepCall = FailingSleepCall;
    table.timeOfDay = SteppedTimeOfDay;
    vnxtest::ScopedClock clockSeam(&table);
    failedCalls = 0;
    calendarOffset = 0;
    ASSERT_EQ(RetryBackoffStart(200, 300, 0), 0);
    std::thread stepper([step] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      calendarOffset.fetch_add(step);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RetryBackoffWait(), 1);
    EXPECT_EQ(RetryBackoffWait(), 2);
    EXPECT_EQ(RetryBackoffWait(), 3);
    const auto took = std::chrono::steady_clock::now() - start;
    stepper.join();
    clockSeam.Restore();
    // 200, then doubled to the cap of 300 twice.
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    EXPECT_EQ(retryBackoff.current, 300u);
    // Each wait gave up the failing call after its first failure.
    EXPECT_GE(failedCalls.load(), 1);
    EXPECT_LE(failedCalls.load(), 3);
  }
}

}  // namespace

// The wait a log line announces covers the whole range the next wait can
// take, jitter included.
TEST(RetryBackoffText, TellsTheNextWaitsRange) {
  struct Case {
    uint32_t current, jitter;
    const char* text;
  } cases[] = {
      {5000, 15000, "5 to 20 s"},
      {80000, 15000, "80 to 95 s"},
      {5000, 0, "5 to 5 s"},
      {160000, 15000, "about 3 min"},
      {2880000, 15000, "about 48 min"},
      {600000, 120000, "10 to 12 min"},
  };
  for (const Case& c : cases) {
    RetryBackoff series{5000, 2880000, c.jitter, c.current, 0};
    char text[BACKOFF_TEXT_SIZE];
    RetryBackoffText(&series, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.current;
  }
}
