// Mutex lock modes, first-use initialisation under contention, and thread
// creation.
#include "v3/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "v3/process.h"
#include "v3/thread.h"

namespace {

struct Shared {
  v3Mutex mutex;
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  long counter = 0;  // guarded by mutex only
  std::atomic<int> failures{0};
};

void* Hammer(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  s->ready.fetch_add(1);
  while (!s->go.load()) {
  }
  for (int i = 0; i < 200; ++i) {
    if (v3MutexLock(&s->mutex, V3_MUTEX_WAIT) != 0) {
      s->failures.fetch_add(1);
      continue;
    }
    const long seen = s->counter;
    s->counter = seen + 1;
    if (v3MutexUnlock(&s->mutex) != 0) s->failures.fetch_add(1);
  }
  return nullptr;
}

// Many threads locking one fresh record at the same moment: if two of them
// initialised it, mutual exclusion would break and increments would be lost.
TEST(Mutex, FreshRecordLockedByManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  for (int trial = 0; trial < 200; ++trial) {
    Shared s;
    std::memset(&s.mutex, 0, sizeof(s.mutex));
    std::vector<v3ThreadHandle> threads(kThreads);
    for (auto& t : threads) ASSERT_EQ(v3ThreadCreate(&t, Hammer, &s, 0), 0);
    while (s.ready.load() < kThreads) {
    }
    s.go.store(true);
    for (auto t : threads) ASSERT_EQ(v3ThreadJoin(t), 0);
    ASSERT_EQ(s.failures.load(), 0);
    ASSERT_EQ(s.counter, kThreads * 200L);
    ASSERT_EQ(s.mutex.marker, V3_MUTEX_READY);
    v3MutexDestroy(&s.mutex);
  }
}

struct Holder {
  v3Mutex* mutex;
  std::atomic<bool> locked{false};
  std::atomic<bool> release{false};
};

void* HoldWhileAsked(void* arg) {
  auto* h = static_cast<Holder*>(arg);
  v3MutexLock(h->mutex, V3_MUTEX_WAIT);
  h->locked.store(true);
  while (!h->release.load()) {
  }
  v3MutexUnlock(h->mutex);
  return nullptr;
}

TEST(Mutex, ModesAndStates) {
  static v3Mutex m;  // zero-filled static storage
  EXPECT_EQ(v3MutexUnlock(&m), -1);  // never locked
  EXPECT_EQ(v3MutexLock(&m, 12), -1);
  EXPECT_EQ(m.marker, V3_MUTEX_READY);  // the bad mode still initialised it
  EXPECT_EQ(v3MutexLock(nullptr, V3_MUTEX_WAIT), -1);

  Holder h{&m};
  v3ThreadHandle t;
  ASSERT_EQ(v3ThreadCreate(&t, HoldWhileAsked, &h, 65536), 0);
  EXPECT_NE(t, 0u);
  while (!h.locked.load()) {
  }
  EXPECT_EQ(v3MutexLock(&m, V3_MUTEX_TRY), -1);  // held elsewhere: at once
  EXPECT_EQ(v3MutexLock(&m, 12), -1);
  h.release.store(true);
  ASSERT_EQ(v3ThreadJoin(t), 0);
  EXPECT_EQ(v3MutexLock(&m, V3_MUTEX_TRY), 0);
  EXPECT_EQ(v3MutexUnlock(&m), 0);

  {
    v3MutexGuard guard(&m);
    EXPECT_TRUE(guard.held());
    EXPECT_EQ(v3MutexLock(&m, V3_MUTEX_TRY), -1);  // not recursive
  }
  EXPECT_EQ(v3MutexLock(&m, V3_MUTEX_TRY), 0);
  EXPECT_EQ(v3MutexUnlock(&m), 0);

  v3MutexDestroy(&m);
  EXPECT_EQ(m.marker, 0u);
  EXPECT_EQ(v3MutexUnlock(&m), -1);
  v3MutexDestroy(&m);  // a second destroy does nothing
  EXPECT_EQ(v3MutexLock(&m, V3_MUTEX_WAIT), 0);  // initialised again
  EXPECT_EQ(v3MutexUnlock(&m), 0);
  v3MutexDestroy(&m);
}

void* Record(void* arg) {
  *static_cast<int*>(arg) = 42;
  return nullptr;
}

TEST(Thread, RunsTheRoutineWithItsArgument) {
  int seen = 0;
  v3ThreadHandle t = 99;
  ASSERT_EQ(v3ThreadCreate(&t, Record, &seen, 0), 0);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(v3ThreadJoin(t), 0);
  EXPECT_EQ(seen, 42);
  t = 99;
  EXPECT_EQ(v3ThreadCreate(&t, nullptr, &seen, 0), -1);
  EXPECT_EQ(t, 0u);
}

void* Raise(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(1);
  return nullptr;
}

// A thread started without a handle is detached and still runs.
TEST(Thread, WithoutAHandleRunsDetached) {
  static std::atomic<int> raised{0};
  ASSERT_EQ(v3ThreadCreate(nullptr, Raise, &raised, 0), 0);
  for (int i = 0; i < 500 && raised.load() == 0; ++i) v3Sleep(10);
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(v3ThreadCreate(nullptr, nullptr, &raised, 0), -1);
}

}  // namespace
