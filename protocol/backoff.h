// The one process-wide retry delay series used between failed attempts of
// the user ID request, the work fetch and the core download: a doubling
// delay with a cap and a little random jitter.
#pragma once

#include <cstddef>
#include <cstdint>

struct RetryBackoff {
  uint32_t initial;  // ms
  uint32_t maximum;  // ms
  uint32_t jitter;   // ms
  uint32_t current;  // ms, the next wait before jitter
  uint32_t waits;    // number of waits made in this series
};

// The shared series. Used by one thread at a time (start-up, then the client
// thread); not locked.
extern RetryBackoff retryBackoff;

// Every caller uses these values: waits of 5 s doubling up to 48 minutes,
// each plus 0 to 14.9 s of jitter.
constexpr uint32_t BACKOFF_INITIAL = 5000;
constexpr uint32_t BACKOFF_MAXIMUM = 2880000;
constexpr uint32_t BACKOFF_JITTER = 15000;

// Starts a new series when initial and maximum are non-zero and
// initial <= maximum (current := initial, waits := 0, the pseudo-random
// generator is seeded with the time in seconds) and returns 0. With other
// arguments it acts as RetryBackoffWait and returns its result.
int RetryBackoffStart(uint32_t initial, uint32_t maximum, uint32_t jitter);

// Sleeps current + jitter*r/256 ms (r a pseudo-random byte) through v3Sleep,
// then doubles current up to the maximum. Returns the new wait count.
int RetryBackoffWait();

// The same two steps on a series of the caller's own (the core refetches
// keep theirs across rounds, which the shared one is restarted between by
// every work fetch). The caller's thread only.
int RetryBackoffStartOn(RetryBackoff* series, uint32_t initial, uint32_t maximum, uint32_t jitter);
int RetryBackoffWaitOn(RetryBackoff* series);

// The next wait of series as a log line tells it: "5 to 20 s" (its whole
// range with the jitter) below two minutes, else "about 48 min" or "32 to
// 33 min". out holds size bytes (BACKOFF_TEXT_SIZE is enough). Pure.
constexpr size_t BACKOFF_TEXT_SIZE = 32;
void RetryBackoffText(const RetryBackoff* series, char* out, size_t size);
