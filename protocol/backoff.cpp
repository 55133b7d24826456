// The shared retry delay series: doubling waits with a cap and jitter.
#include "protocol/backoff.h"

#include <cstdio>
#include <cstdlib>

#include "v3/process.h"
#include "v3/time.h"

// Keeps the state of a retry delay in a RetryBackoff: a start sets its fields, a wait sleeps and
// then raises the delay, and the text function only reads them. The versions without a series
// argument forward to the shared object below, which starts with a delay of 0, so a start belongs
// before its first wait.
RetryBackoff retryBackoff;

int RetryBackoffStart(uint32_t initial, uint32_t maximum, uint32_t jitter) {
  return RetryBackoffStartOn(&retryBackoff, initial, maximum, jitter);
}

int RetryBackoffWait() { return RetryBackoffWaitOn(&retryBackoff); }

int RetryBackoffStartOn(RetryBackoff* series, uint32_t initial, uint32_t maximum, uint32_t jitter) {
  if (initial == 0 || maximum == 0 || initial > maximum) return RetryBackoffWaitOn(series);
  series->initial = initial;
  series->maximum = maximum;
  series->jitter = jitter;
  series->current = initial;
  series->waits = 0;
  v3Time now{};
  v3TimeNow(&now);
  srand(unsigned(now.seconds + V3_EPOCH_OFFSET));
  return 0;
}

int RetryBackoffWaitOn(RetryBackoff* series) {
  RetryBackoff& b = *series;
  uint32_t r = uint32_t(rand()) % 256;
  // The product is formed in single precision, as the series is defined.
  uint32_t extra = uint32_t(float(b.jitter) * float(r) / 256.0f);
  v3Sleep(b.current + extra);
  // Doubled in 64 bits so it cannot wrap before the cap applies: 2560000 would become 5120000 and
  // is held at 2880000.
  if (b.current < b.maximum) {
    uint64_t doubled = uint64_t(b.current) * 2;
    b.current = doubled > b.maximum ? b.maximum : uint32_t(doubled);
  }
  b.waits++;
  return int(b.waits);
}

void RetryBackoffText(const RetryBackoff* series, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const uint64_t least = series->current;
  // The jitter adds at most 255/256 of its value.
  const uint64_t most = least + uint64_t(series->jitter) * 255 / 256;
  if (most < 120000) {
    // Seconds round down at the low end and up at the high end: 5000 with jitter 15000 ends at
    // 19941, shown as 5 to 20.
    std::snprintf(out, size, "%u to %u s", unsigned(least / 1000), unsigned((most + 999) / 1000));
    return;
  }
  const unsigned low = unsigned((least + 30000) / 60000), high = unsigned((most + 30000) / 60000);
  if (low == high)
    std::snprintf(out, size, "about %u min", low);
  else
    std::snprintf(out, size, "%u to %u min", low, high);
}
