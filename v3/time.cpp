// v3Time arithmetic, the replaceable clock, and the UTC calendar
// conversion.
#include "v3/time.h"

#include <poll.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>

const char* const MONTH_NAMES[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const DAY_NAMES[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

namespace {

int SystemTimeOfDay(int64_t* seconds, uint32_t* microseconds) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return -1;
  *seconds = int64_t(now.tv_sec);
  *microseconds = uint32_t(now.tv_usec);
  return 0;
}

// Microseconds on the system's monotonic clock. The sleeps measure their
// time on it directly: a test table's monotonicMs must not make a real
// sleep end early or never.
int64_t SystemMonotonicUs() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// One wait of about `us` microseconds by a call other than the sleep call:
// poll without descriptors, then select. False when both fail with
// something other than an interruption.
bool OtherWait(int64_t us) {
  const int64_t ms = (us + 999) / 1000;
  const int pollMs = ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms);
  if (poll(nullptr, 0, pollMs) == 0 || errno == EINTR) return true;
  struct timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
  return select(0, nullptr, nullptr, nullptr, &tv) == 0 || errno == EINTR;
}

// Sleeps the whole interval, measured on the monotonic clock: an
// interruption by a handled signal is resumed, and when the sleep call
// fails (a tracer or a sandbox can make it) the rest is waited with poll or
// select rather than returned early, which would turn every retry loop into
// a busy loop.
void SystemSleep(time_t seconds, long nanoseconds) {
  const v3ClockTable* clock = v3ClockCurrent();
  auto call = clock->sleepCall ? clock->sleepCall : ::nanosleep;
  const int64_t start = SystemMonotonicUs();
  const int64_t end = start + int64_t(seconds) * 1000000 + (nanoseconds + 999) / 1000;
  bool callWorks = true;
  int failedRounds = 0;
  for (;;) {
    const int64_t now = SystemMonotonicUs();
    if (start < 0 || now < 0) {
      // No monotonic clock: trust one full-length sleep call and nothing
      // more, since there is nothing to measure the rest with.
      struct timespec want{seconds, nanoseconds}, left{};
      while (call(&want, &left) != 0 && errno == EINTR) want = left;
      return;
    }
    const int64_t rest = end - now;
    if (rest <= 0) return;
    if (callWorks) {
      struct timespec want{time_t(rest / 1000000), long(rest % 1000000) * 1000L}, left{};
      if (call(&want, &left) == 0 || errno == EINTR) continue;
      callWorks = false;
    }
    if (OtherWait(rest)) {
      failedRounds = 0;
      continue;
    }
    // Every way to wait failed. Try the sleep call again; a round that
    // fails everything yields the processor so that even then the loop
    // does not hold it.
    callWorks = true;
    if (++failedRounds > 1) sched_yield();
  }
}

void SystemSleepSeconds(uint32_t seconds) { SystemSleep(time_t(seconds), 0); }

void SystemSleepMicroseconds(uint32_t microseconds) {
  SystemSleep(time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000L);
}

int SystemMonotonicMs(int64_t* milliseconds) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  *milliseconds = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return 0;
}

constexpr v3ClockTable kSystemClock = {SystemTimeOfDay, SystemSleepSeconds,
                                       SystemSleepMicroseconds, SystemMonotonicMs, nullptr};
std::atomic<const v3ClockTable*> currentClock{&kSystemClock};

// Proleptic Gregorian calendar helpers (the conversion's own rule; the
// historical rule of v3IsLeapYear applies to year numbers only).
bool GregorianLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Leap years in the years before `year` (relative count; differences are
// exact for any two years).
int64_t LeapsBefore(int64_t year) {
  const int64_t y = year - 1;
  return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400);
}

// Days from 2000-01-01 to 1 January of year.
int64_t YearStartDay(int64_t year) {
  return 365 * (year - 2000) + LeapsBefore(year) - LeapsBefore(2000);
}

constexpr uint32_t kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr uint32_t kLastDay[12] = {30, 28, 30, 29, 30, 29, 30, 30, 29, 30, 29, 30};

}  // namespace

const v3ClockTable* v3ClockSystem() { return &kSystemClock; }

const v3ClockTable* v3ClockCurrent() { return currentClock.load(std::memory_order_acquire); }

const v3ClockTable* v3ClockInstall(const v3ClockTable* table) {
  return currentClock.exchange(table ? table : &kSystemClock, std::memory_order_acq_rel);
}

int v3TimeNow(v3Time* out) {
  if (!out) return -1;
  int64_t seconds;
  uint32_t microseconds;
  if (v3ClockCurrent()->timeOfDay(&seconds, &microseconds) != 0) return -1;
  out->seconds = seconds - V3_EPOCH_OFFSET;
  out->fraction = uint64_t(microseconds) * V3_FRACTION_PER_MICROSECOND;
  return 0;
}

v3Time v3TimeFromSeconds(int64_t seconds) { return v3Time{seconds, 0}; }

v3Int128 v3TimeToInt128(v3Time t) { return v3Int128Make(uint64_t(t.seconds), t.fraction); }

v3Time v3TimeFromInt128(v3Int128 value) { return v3Time{int64_t(value.high), value.low}; }

v3Time v3TimeAdd(v3Time a, v3Time b) {
  return v3TimeFromInt128(v3Int128Add(v3TimeToInt128(a), v3TimeToInt128(b)));
}

v3Time v3TimeSub(v3Time a, v3Time b) {
  return v3TimeFromInt128(v3Int128Sub(v3TimeToInt128(a), v3TimeToInt128(b)));
}

int v3TimeCompare(v3Time a, v3Time b) {
  return v3Int128Compare(v3TimeToInt128(a), v3TimeToInt128(b));
}

v3Int128 v3TimeDivide(v3Time a, v3Time b) {
  v3Int128 q;
  v3Int128DivMod(&q, nullptr, v3TimeToInt128(a), v3TimeToInt128(b));
  return q;
}

v3Time v3TimeDivideInt(v3Time a, v3Int128 n) {
  v3Int128 q;
  v3Int128DivMod(&q, nullptr, v3TimeToInt128(a), n);
  return v3TimeFromInt128(q);
}

int64_t v3TimeToMilliseconds(v3Time t) {
  const v3Int128 value = v3TimeToInt128(t);
  const bool negative = v3Int128IsNegative(value);
  const v3Int128 magnitude = negative ? v3Int128Neg(value) : value;
  // |t| x 1000 needs at most 74 bits: no overflow in 128.
  const v3Int128 ms = v3Int128Shr(v3Int128Mul(magnitude, v3Int128FromUint64(1000)), 64);
  if (ms.high != 0 || ms.low > uint64_t(INT64_MAX)) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -int64_t(ms.low) : int64_t(ms.low);
}

int v3IsLeapYear(int64_t year) {
  if (year > 1752) return GregorianLeap(year) ? 1 : 0;
  if (year >= 8) return year % 4 == 0 ? 1 : 0;
  if (year >= 0) return 0;
  if (year >= -45 && year <= -9) return year % 3 == 0 ? 1 : 0;
  return 0;
}

int v3TimeToCalendar(CalendarTime* out, v3Time time) {
  if (!out) return -1;
  CalendarTime c{};
  c.fraction = time.fraction;

  // Whole days since 2000-01-01 (a Saturday) and the second of the day,
  // both floored so that times before 2000 fall on the right day.
  int64_t days = time.seconds / 86400;
  int64_t secondOfDay = time.seconds % 86400;
  if (secondOfDay < 0) {  // formed this way so that no extreme value overflows
    secondOfDay += 86400;
    --days;
  }
  c.weekday = uint32_t(((days % 7) + 7 + 6) % 7);

  // Estimate the year from the mean Gregorian year, then correct it until
  // the day falls inside it.
  int64_t year = 2000 + FloorDiv(time.seconds, 31556952);
  int64_t start = YearStartDay(year);
  while (days < start) {
    --year;
    start = YearStartDay(year);
  }
  while (days >= start + (GregorianLeap(year) ? 366 : 365)) {
    ++year;
    start = YearStartDay(year);
  }
  c.year = year;
  const bool leap = GregorianLeap(year);

  c.second = uint32_t(secondOfDay % 60);
  c.minute = uint32_t((secondOfDay / 60) % 60);
  c.hour = uint32_t(secondOfDay / 3600);
  c.dayOfYear = uint32_t(days - start);

  // In a leap year 29 February is day 59 and every later month starts one
  // day later; move those days back onto the common-year table.
  if (leap && c.dayOfYear == 59) {
    c.month = 1;
    c.day = 28;
  } else {
    const uint32_t day = (leap && c.dayOfYear > 59) ? c.dayOfYear - 1 : c.dayOfYear;
    uint32_t month = day / 30 < 11 ? day / 30 : 11;
    while (month > 0 && day < kDaysBefore[month]) --month;
    while (month < 11 && day >= kDaysBefore[month + 1]) ++month;
    c.month = month;
    c.day = day - kDaysBefore[month];
  }
  if (c.month > 11 || c.day > kLastDay[c.month]) return -1;
  *out = c;
  return 0;
}

int64_t v3MonotonicMs() {
  const v3ClockTable* clock = v3ClockCurrent();
  int64_t ms = 0;
  if (clock->monotonicMs == nullptr || clock->monotonicMs(&ms) != 0) SystemMonotonicMs(&ms);
  return ms;
}

v3Deadline v3DeadlineIn(int64_t ms) {
  const int64_t now = v3MonotonicMs();
  if (ms < 0) ms = 0;
  return v3Deadline{ms > INT64_MAX - now ? INT64_MAX : now + ms};
}

v3Deadline v3DeadlineNever() { return v3Deadline{INT64_MAX}; }

int64_t v3DeadlineLeftMs(v3Deadline d) {
  if (d.atMs == INT64_MAX) return INT64_MAX;
  const int64_t left = d.atMs - v3MonotonicMs();
  return left > 0 ? left : 0;
}

bool v3DeadlinePassed(v3Deadline d) { return v3DeadlineLeftMs(d) == 0; }
