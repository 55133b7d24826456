// The start-up benchmark: repeated 64 x 64 matrix products, timed against
// the same loops without the multiply-add, to remove the loop overhead.
//
// The two loop nests are written alike and kept alike by the optimiser: a
// compiler barrier at the start of every repetition says the matrices may
// have changed (so no repetition is hoisted or merged), and one on the
// running sum in every innermost step makes the compiler keep each step, in
// order, as a scalar step in both nests. Without it the product nest was
// vectorised and the calibration was not, the calibration cost about 70% of
// the products, and the net time was a small difference of two large,
// noisy timings. The trip counts come from a volatile, so neither nest can
// be computed at compile time.
#include "v3/benchmark.h"

#include "v3/memory.h"
#include "v3/time.h"

namespace {

constexpr int kSize = 64;
volatile int loopSize = kSize;

struct Matrices {
  double x[kSize][kSize];
  double y[kSize][kSize];
  double z[kSize][kSize];
};

inline void Barrier(void* p) { asm volatile("" : : "r"(p) : "memory"); }
// The value must exist in a register at this point, as if read and changed.
inline void Keep(double& v) { asm volatile("" : "+x"(v)); }

void Products(Matrices* m, uint64_t repetitions) {
  const int size = loopSize;
  for (uint64_t rep = 0; rep < repetitions; ++rep) {
    Barrier(m);
    for (int i = 0; i < size; ++i) {
      for (int j = 0; j < size; ++j) {
        double sum = 0.0;
#pragma GCC unroll 8
        for (int k = 0; k < size; ++k) {
          sum += m->x[i][k] * m->y[k][j];
          Keep(sum);
        }
        m->z[i][j] = sum;
      }
    }
  }
  Barrier(m);
}

// Products without the multiply-add: the same nest, sum, barrier and store.
void EmptyLoops(Matrices* m, uint64_t repetitions) {
  const int size = loopSize;
  for (uint64_t rep = 0; rep < repetitions; ++rep) {
    Barrier(m);
    for (int i = 0; i < size; ++i) {
      for (int j = 0; j < size; ++j) {
        double sum = 0.0;
#pragma GCC unroll 8
        for (int k = 0; k < size; ++k) {
          Keep(sum);
        }
        m->z[i][j] = sum;
      }
    }
  }
  Barrier(m);
}

}  // namespace

uint64_t RunBenchmark() {
  // 96 KiB: kept off the stack of small threads.
  auto* m = static_cast<Matrices*>(v3MemAlloc(sizeof(Matrices), MEM_NORMAL));
  if (!m) return 0;
  for (int r = 0; r < kSize; ++r) {
    for (int c = 0; c < kSize; ++c) {
      m->x[r][c] = double(r * kSize + c);
      m->y[r][c] = double(r * kSize + c);
    }
  }
  const v3Time one = v3TimeFromSeconds(1);
  uint64_t n = 1;
  v3Time net{};
  for (;;) {
    v3Time t0{}, t1{}, t2{}, t3{};
    int clockFailed = v3TimeNow(&t0);
    Products(m, n);
    clockFailed |= v3TimeNow(&t1);
    clockFailed |= v3TimeNow(&t2);
    EmptyLoops(m, n);
    clockFailed |= v3TimeNow(&t3);
    if (clockFailed != 0) {  // without a clock the rounds would never end
      v3MemFree(m);
      return 0;
    }
    const v3Time elapsed = v3TimeSub(t1, t0);
    const v3Time overhead = v3TimeSub(t3, t2);
    net = v3TimeSub(elapsed, overhead);
    if (v3TimeCompare(net, one) > 0) break;
    if (n >= (uint64_t(1) << 62)) {  // a clock that never advances
      v3MemFree(m);
      return 0;
    }
    n *= 2;
  }
  v3MemFree(m);
  const v3Time per = v3TimeDivideInt(net, v3Int128FromUint64(n));
  return v3TimeDivide(one, per).low;
}
