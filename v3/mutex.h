// Non-recursive mutexes for the runtime library. A v3Mutex is created
// zero-filled (static storage or cleared memory) and needs no initialisation
// call: the first lock initialises it, safely even when several threads
// lock a fresh record at the same moment.
#pragma once

#include <pthread.h>

#include <cstdint>

// Marker value of an initialised record.
constexpr uint32_t V3_MUTEX_READY = 42;
// Lock modes.
constexpr uint32_t V3_MUTEX_TRY = 13;   // return at once if held
constexpr uint32_t V3_MUTEX_WAIT = 14;  // block until acquired

struct v3Mutex {
  uint32_t marker;  // 42 once initialised; accessed atomically
  pthread_mutex_t system;
};

// Initialises the record on first use, then locks in the given mode. 0 when
// the caller now holds the mutex; -1 when a try finds it held or the mode is
// neither 13 nor 14.
int v3MutexLock(v3Mutex* m, uint32_t mode);

// 0, or -1 when the record was never initialised or the system refuses.
int v3MutexUnlock(v3Mutex* m);

// Destroys an initialised record and marks it uninitialised (a later lock
// initialises it again); does nothing otherwise. The mutex must not be held
// or in use by another thread.
void v3MutexDestroy(v3Mutex* m);

// Holds a mutex (waiting mode) for the life of a scope.
class v3MutexGuard {
 public:
  explicit v3MutexGuard(v3Mutex* m) : m_(m), held_(v3MutexLock(m, V3_MUTEX_WAIT) == 0) {}
  ~v3MutexGuard() {
    if (held_) v3MutexUnlock(m_);
  }
  v3MutexGuard(const v3MutexGuard&) = delete;
  v3MutexGuard& operator=(const v3MutexGuard&) = delete;
  bool held() const { return held_; }

 private:
  v3Mutex* m_;
  bool held_;
};
