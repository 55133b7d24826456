// The benchmark's arithmetic (driven by a scripted clock) and proof that its
// loops really run in an optimised build (timed with the real clock).
#include "v3/benchmark.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/v3_seams.h"
#include "v3/time.h"

namespace {

// A clock that reports a product round with n repetitions as lasting
// n x 0.7 s / 1024 and the calibration as lasting nothing: 0.7 s net for
// 1024 products, 1.4 s for 2048.
struct Script {
  int calls = 0;
  int64_t micros = 0;
};
Script script;

int ScriptedTimeOfDay(int64_t* seconds, uint32_t* microseconds) {
  const int round = script.calls / 4, phase = script.calls % 4;
  ++script.calls;
  if (phase == 1) script.micros += (int64_t(1) << round) * 700000 / 1024;
  *seconds = V3_EPOCH_OFFSET + script.micros / 1000000;
  *microseconds = uint32_t(script.micros % 1000000);
  return 0;
}

TEST(Benchmark, StopsAfterOneNetSecondAndReturnsProductsPerSecond) {
  v3ClockTable fake = *v3ClockSystem();
  fake.timeOfDay = ScriptedTimeOfDay;
  script = Script{};
  vnxtest::ScopedClock clockSeam(&fake);
  const uint64_t value = RunBenchmark();
  clockSeam.Restore();
  EXPECT_EQ(script.calls, 12 * 4);  // n = 1, 2, ..., 2048
  EXPECT_EQ(value, 1462u);          // 2048 / 1.4
}

int BrokenTimeOfDay(int64_t*, uint32_t*) { return -1; }

TEST(Benchmark, UnreadableClockEndsAtOnce) {
  v3ClockTable broken = *v3ClockSystem();
  broken.timeOfDay = BrokenTimeOfDay;
  vnxtest::ScopedClock clockSeam(&broken);
  EXPECT_EQ(RunBenchmark(), 0u);
  clockSeam.Restore();
}

// Wraps the real clock and keeps every reading.
std::vector<v3Time> readings;
int RecordingTimeOfDay(int64_t* seconds, uint32_t* microseconds) {
  const int rc = v3ClockSystem()->timeOfDay(seconds, microseconds);
  readings.push_back(v3Time{*seconds, uint64_t(*microseconds)});
  return rc;
}

int64_t Micros(v3Time from, v3Time to) {
  return (to.seconds - from.seconds) * 1000000 + int64_t(to.fraction) - int64_t(from.fraction);
}

TEST(Benchmark, LoopsReallyRun) {
  v3ClockTable recording = *v3ClockSystem();
  recording.timeOfDay = RecordingTimeOfDay;
  readings.clear();
  vnxtest::ScopedClock clockSeam(&recording);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t value = RunBenchmark();
  const auto wall = std::chrono::steady_clock::now() - start;
  clockSeam.Restore();

  ASSERT_GE(readings.size(), 4u);
  ASSERT_EQ(readings.size() % 4, 0u);
  const size_t last = readings.size() - 4;
  const int64_t products = Micros(readings[last], readings[last + 1]);
  const int64_t calibration = Micros(readings[last + 2], readings[last + 3]);
  // The final round's products took over a second beyond the calibration,
  // and the calibration loops (same structure, empty bodies) were not
  // optimised away: they take measurable time too.
  EXPECT_GT(products - calibration, 1000000);
  EXPECT_GT(calibration, 1000) << "calibration loops seem to have been removed";
  EXPECT_GE(wall, std::chrono::seconds(1));
  // A 64 x 64 product is 262144 multiply-adds: no machine does a million
  // per second, and merged or skipped repetitions would report far more.
  EXPECT_GT(value, 0u);
  EXPECT_LT(value, 1000000u);
  const uint64_t n = uint64_t(1) << (readings.size() / 4 - 1);
  EXPECT_NEAR(double(value), double(n) * 1e6 / double(products - calibration),
              double(value) * 0.01 + 1);
}

}  // namespace
