// Events: a signal given before the wait is kept, reset lowers it, waits
// time out, a signal from another thread wakes every waiter, and a fresh
// record used by many threads at once is initialised only once.
#include "v3/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "v3/thread.h"

namespace {

TEST(Event, SignalIsKeptUntilReset) {
  v3Event e{};
  EXPECT_EQ(v3EventWait(&e, 0), -1);   // fresh: not signalled
  EXPECT_EQ(v3EventWait(&e, 20), -1);  // times out
  ASSERT_EQ(v3EventSignal(&e), 0);
  EXPECT_EQ(v3EventWait(&e, 0), 0);
  EXPECT_EQ(v3EventWait(&e, -1), 0);  // still signalled: no hang
  ASSERT_EQ(v3EventReset(&e), 0);
  EXPECT_EQ(v3EventWait(&e, 0), -1);
  v3EventDestroy(&e);
  EXPECT_EQ(e.marker, 0u);
  // A destroyed record initialises itself again.
  ASSERT_EQ(v3EventSignal(&e), 0);
  EXPECT_EQ(v3EventWait(&e, 0), 0);
  v3EventDestroy(&e);
}

TEST(Event, NullRecordFails) {
  EXPECT_EQ(v3EventSignal(nullptr), -1);
  EXPECT_EQ(v3EventReset(nullptr), -1);
  EXPECT_EQ(v3EventWait(nullptr, 0), -1);
  v3EventDestroy(nullptr);
}

struct Waiters {
  v3Event event{};
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::atomic<int> failed{0};
};

void* WaitLong(void* arg) {
  auto* w = static_cast<Waiters*>(arg);
  w->started.fetch_add(1);
  // The limit only keeps a broken event from hanging the test.
  if (v3EventWait(&w->event, 30000) == 0)
    w->woken.fetch_add(1);
  else
    w->failed.fetch_add(1);
  return nullptr;
}

// Threads blocked in long waits on a fresh record (first use races the
// initialisation) all return with success once another thread signals.
TEST(Event, OneSignalWakesEveryWaiter) {
  constexpr int kThreads = 6;
  for (int trial = 0; trial < 20; ++trial) {
    Waiters w;
    std::memset(&w.event, 0, sizeof w.event);
    std::vector<v3ThreadHandle> threads(kThreads);
    for (auto& t : threads) ASSERT_EQ(v3ThreadCreate(&t, WaitLong, &w, 0), 0);
    while (w.started.load() < kThreads) {
    }
    ASSERT_EQ(v3EventSignal(&w.event), 0);
    for (auto t : threads) ASSERT_EQ(v3ThreadJoin(t), 0);
    EXPECT_EQ(w.woken.load(), kThreads);
    EXPECT_EQ(w.failed.load(), 0);
    v3EventDestroy(&w.event);
  }
}

}  // namespace
