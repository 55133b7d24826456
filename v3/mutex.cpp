// Mutexes initialised on first use. The marker moves 0 -> 1 (being
// initialised, claimed by exactly one thread through compare-and-swap) ->
// 42; a thread that finds 1 waits for the initialiser to finish, so two
// threads locking a fresh record at once never both initialise it.
#include "v3/mutex.h"

#include <sched.h>

#include <atomic>

namespace {

constexpr uint32_t kInitialising = 1;

std::atomic_ref<uint32_t> Marker(v3Mutex* m) { return std::atomic_ref<uint32_t>(m->marker); }

void EnsureInitialised(v3Mutex* m) {
  auto marker = Marker(m);
  uint32_t seen = marker.load(std::memory_order_acquire);
  while (seen != V3_MUTEX_READY) {
    if (seen != kInitialising &&
        marker.compare_exchange_weak(seen, kInitialising, std::memory_order_acquire)) {
      pthread_mutex_init(&m->system, nullptr);
      marker.store(V3_MUTEX_READY, std::memory_order_release);
      return;
    }
    if (seen == kInitialising) sched_yield();
    seen = marker.load(std::memory_order_acquire);
  }
}

}  // namespace

int v3MutexLock(v3Mutex* m, uint32_t mode) {
  if (!m) return -1;
  EnsureInitialised(m);
  if (mode == V3_MUTEX_TRY) return pthread_mutex_trylock(&m->system) == 0 ? 0 : -1;
  if (mode == V3_MUTEX_WAIT) return pthread_mutex_lock(&m->system) == 0 ? 0 : -1;
  return -1;
}

int v3MutexUnlock(v3Mutex* m) {
  if (!m || Marker(m).load(std::memory_order_acquire) != V3_MUTEX_READY) return -1;
  return pthread_mutex_unlock(&m->system) == 0 ? 0 : -1;
}

void v3MutexDestroy(v3Mutex* m) {
  if (!m) return;
  uint32_t expected = V3_MUTEX_READY;
  // Claim the record so that a concurrent first lock cannot see it half
  // destroyed; it then initialises a fresh mutex.
  if (!Marker(m).compare_exchange_strong(expected, kInitialising, std::memory_order_acquire)) return;
  pthread_mutex_destroy(&m->system);
  Marker(m).store(0, std::memory_order_release);
}
