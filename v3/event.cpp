// Manual-reset events over a POSIX mutex and condition variable. The record
// initialises itself on first use: the marker moves 0 -> 1 (claimed by one
// thread through compare-and-swap) -> 42; a thread that finds 1 waits for
// the initialiser to finish.
#include "v3/event.h"

#include <sched.h>
#include <time.h>

#include <atomic>

namespace {

constexpr uint32_t kInitialising = 1;

std::atomic_ref<uint32_t> Marker(v3Event* e) { return std::atomic_ref<uint32_t>(e->marker); }

bool EnsureInitialised(v3Event* e) {
  auto marker = Marker(e);
  uint32_t seen = marker.load(std::memory_order_acquire);
  while (seen != V3_EVENT_READY) {
    if (seen != kInitialising &&
        marker.compare_exchange_weak(seen, kInitialising, std::memory_order_acquire)) {
      pthread_condattr_t attributes;
      bool ok = pthread_condattr_init(&attributes) == 0;
      // Monotonic, so that a clock step does not stretch or cut a wait.
      ok = ok && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0;
      ok = ok && pthread_cond_init(&e->changed, &attributes) == 0;
      pthread_condattr_destroy(&attributes);
      if (ok && pthread_mutex_init(&e->lock, nullptr) != 0) {
        pthread_cond_destroy(&e->changed);
        ok = false;
      }
      e->signalled = 0;
      marker.store(ok ? V3_EVENT_READY : 0, std::memory_order_release);
      return ok;
    }
    if (seen == kInitialising) sched_yield();
    seen = marker.load(std::memory_order_acquire);
  }
  return true;
}

// The monotonic time timeoutMs from now.
timespec Deadline(int64_t timeoutMs) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += time_t(timeoutMs / 1000);
  t.tv_nsec += long(timeoutMs % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

int v3EventSignal(v3Event* event) {
  if (!event || !EnsureInitialised(event)) return -1;
  if (pthread_mutex_lock(&event->lock) != 0) return -1;
  event->signalled = 1;
  int rc = pthread_cond_broadcast(&event->changed);
  pthread_mutex_unlock(&event->lock);
  return rc == 0 ? 0 : -1;
}

int v3EventReset(v3Event* event) {
  if (!event || !EnsureInitialised(event)) return -1;
  if (pthread_mutex_lock(&event->lock) != 0) return -1;
  event->signalled = 0;
  pthread_mutex_unlock(&event->lock);
  return 0;
}

int v3EventWait(v3Event* event, int64_t timeoutMs) {
  if (!event || !EnsureInitialised(event)) return -1;
  const timespec deadline = Deadline(timeoutMs < 0 ? 0 : timeoutMs);
  if (pthread_mutex_lock(&event->lock) != 0) return -1;
  int rc = 0;
  // Loops over spurious wake-ups; the deadline stays fixed.
  while (!event->signalled && rc == 0)
    rc = timeoutMs < 0 ? pthread_cond_wait(&event->changed, &event->lock)
                       : pthread_cond_timedwait(&event->changed, &event->lock, &deadline);
  const bool signalled = event->signalled != 0;
  pthread_mutex_unlock(&event->lock);
  return signalled ? 0 : -1;
}

void v3EventDestroy(v3Event* event) {
  if (!event) return;
  uint32_t expected = V3_EVENT_READY;
  if (!Marker(event).compare_exchange_strong(expected, kInitialising, std::memory_order_acquire))
    return;
  pthread_cond_destroy(&event->changed);
  pthread_mutex_destroy(&event->lock);
  event->signalled = 0;
  Marker(event).store(0, std::memory_order_release);
}
