// Thread creation over POSIX threads.
#include "v3/thread.h"

#include <pthread.h>

// Hands thread starts and joins to pthreads and folds every error into -1; the pthread_t travels
// inside the 64-bit handle, so it must fit.
static_assert(sizeof(pthread_t) <= sizeof(v3ThreadHandle));

int v3ThreadCreate(v3ThreadHandle* handle, void* (*start)(void*), void* argument,
                   uint64_t /*stackSize*/) {
  // Cleared before any check, so a failed start leaves 0, which v3ThreadJoin refuses.
  if (handle) *handle = 0;
  if (!start) return -1;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, start, argument) != 0) return -1;
  if (!handle) {
    pthread_detach(thread);
    return 0;
  }
  *handle = v3ThreadHandle(thread);
  return 0;
}

int v3ThreadJoin(v3ThreadHandle handle) {
  if (handle == 0) return -1;
  return pthread_join(pthread_t(handle), nullptr) == 0 ? 0 : -1;
}
