// The start-up benchmark's value and duration over repeated runs in one
// process: each run's products per second and wall time, then the median,
// the range and the largest deviation of a value from the median.
//
//   bench_startup_value [runs]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "v3/benchmark.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<double> values, seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t value = RunBenchmark();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("run %2d  value %8llu  %.2f s\n", i + 1, static_cast<unsigned long long>(value), took);
    std::fflush(stdout);
    values.push_back(double(value));
    seconds.push_back(took);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double mv = median(values), ms = median(seconds);
  double worst = 0;
  for (double v : values) worst = std::max(worst, std::abs(v - mv) / mv);
  std::printf("value    median %.0f  range %.0f..%.0f  largest deviation from the median %.1f%%  runs %d\n", mv,
              *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
              worst * 100, runs);
  std::printf("duration median %.2f s  range %.2f..%.2f s\n", ms, *std::min_element(seconds.begin(), seconds.end()),
              *std::max_element(seconds.begin(), seconds.end()));
  return 0;
}
