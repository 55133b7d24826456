// Events for the runtime library: a flag that one thread raises and others
// wait for, with a time limit, without polling. A waiter wakes as soon as
// the event is signalled instead of sleeping out its whole interval. The
// event stays signalled until it is reset (a manual-reset event), so a
// signal given before anyone waits is not lost.
//
// A v3Event is created zero-filled (static storage or cleared memory) and
// needs no initialisation call: the first operation initialises it, safely
// even when several threads use a fresh record at the same moment.
#pragma once

#include <pthread.h>

#include <cstdint>

// Marker value of an initialised record.
constexpr uint32_t V3_EVENT_READY = 42;

struct v3Event {
  uint32_t marker;  // 42 once initialised; accessed atomically
  uint32_t signalled;  // 1 from v3EventSignal until v3EventReset (under lock)
  pthread_mutex_t lock;
  pthread_cond_t changed;  // waits measured on the monotonic clock
};

// Raises the event and wakes every waiter. 0, or -1 for a null record or
// when the system refuses. Thread-safe.
int v3EventSignal(v3Event* event);

// Lowers the event; later waits block until the next signal. 0 or -1.
// Thread-safe.
int v3EventReset(v3Event* event);

// Waits until the event is signalled (returns at once when it already is)
// or timeoutMs milliseconds have passed; timeoutMs < 0 waits without limit.
// The wait is real time, not the replaceable clock of v3/time.h. 0 when the
// event is signalled, -1 on timeout, a null record or a system failure.
// Thread-safe.
int v3EventWait(v3Event* event, int64_t timeoutMs);

// Destroys an initialised record and marks it uninitialised; does nothing
// otherwise. No thread may be using the event.
void v3EventDestroy(v3Event* event);
