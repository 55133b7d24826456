// Calendar time for the runtime library. A v3Time is a fixed-point count of
// seconds since 2000-01-01 00:00:00 UTC; as a whole it is one signed 128-bit
// number with 64 fraction bits (seconds are the high half). All calendar
// output is UTC.
//
// The clock and the sleeps of v3Sleep (v3/process.h) go through one
// replaceable table so that tests can fake time and shorten waits:
//
//   static int FakeNow(int64_t* sec, uint32_t* usec) { ... return 0; }
//   v3ClockTable fake = *v3ClockSystem();
//   fake.timeOfDay = FakeNow;
//   const v3ClockTable* previous = v3ClockInstall(&fake);
//   ...
//   v3ClockInstall(previous);   // or v3ClockInstall(nullptr) for the system
//
// The installed table must stay alive until it is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "v3/int128.h"

struct v3Time {
  int64_t seconds;    // whole seconds since 2000-01-01 00:00:00 UTC
  uint64_t fraction;  // fraction of a second in units of 2^-64 second
};
static_assert(sizeof(v3Time) == 16);
static_assert(offsetof(v3Time, fraction) == 8);

// Seconds between 1970-01-01 and 2000-01-01.
constexpr int64_t V3_EPOCH_OFFSET = 946684800;
// The integer part of 2^64 / 10^6: one microsecond as a fraction.
constexpr uint64_t V3_FRACTION_PER_MICROSECOND = 18446744073709ULL;

// Calendar fields of a v3Time.
struct CalendarTime {
  int64_t year;        // for example 2004
  uint32_t month;      // 0..11, 0 = January
  uint32_t day;        // 0..30, 0 = the 1st
  uint32_t weekday;    // 0..6, 0 = Sunday
  uint32_t dayOfYear;  // 0..365, 0 = 1 January
  uint32_t hour;       // 0..23
  uint32_t minute;     // 0..59
  uint32_t second;     // 0..59
  uint64_t fraction;   // copied from the v3Time
};

// "January".."December" and "Sunday".."Saturday", indexed from 0.
extern const char* const MONTH_NAMES[12];
extern const char* const DAY_NAMES[7];

// The system's clock and sleeps. timeOfDay gives seconds and microseconds
// since 1970-01-01 UTC and returns 0 or -1. The system's sleeps always wait
// the whole time on the monotonic clock: interruptions are resumed, and when
// the system's sleep call fails they wait by other means instead of
// returning early (so no retry loop built on them can spin). A test table
// may give sleeps that return sooner.
struct v3ClockTable {
  int (*timeOfDay)(int64_t* seconds, uint32_t* microseconds);
  void (*sleepSeconds)(uint32_t seconds);
  void (*sleepMicroseconds)(uint32_t microseconds);
  // Milliseconds on a clock that only moves forward and is not stepped
  // with the calendar clock (from an unspecified start); 0 or -1. A table
  // that leaves it null gets the system's.
  int (*monotonicMs)(int64_t* milliseconds);
  // The system call under the system's sleeps, with nanosleep's contract
  // (0, or -1 and errno). A table that leaves it null gets the system's; a
  // test sets it to make the sleep call fail.
  int (*sleepCall)(const struct timespec* want, struct timespec* left);
};

// The table of the real system calls.
const v3ClockTable* v3ClockSystem();
// The table in use now. Thread-safe.
const v3ClockTable* v3ClockCurrent();
// Installs table (null: the system's) for v3TimeNow and v3Sleep in every
// thread; returns the one installed before. Thread-safe.
const v3ClockTable* v3ClockInstall(const v3ClockTable* table);

// Reads the clock into out: seconds - 946684800 and microseconds x
// 18446744073709 as the fraction. 0; -1 for a null out or an unreadable
// clock. Thread-safe.
int v3TimeNow(v3Time* out);

// A v3Time of whole seconds (fraction 0).
v3Time v3TimeFromSeconds(int64_t seconds);
// Conversions to and from the 128-bit number.
v3Int128 v3TimeToInt128(v3Time t);
v3Time v3TimeFromInt128(v3Int128 value);

// a + b and a - b as 128-bit numbers (the fraction carries into or borrows
// from the seconds).
v3Time v3TimeAdd(v3Time a, v3Time b);
v3Time v3TimeSub(v3Time a, v3Time b);
// -1, 0 or 1: seconds compared signed, then fractions unsigned.
int v3TimeCompare(v3Time a, v3Time b);
// The truncated signed 128-bit quotient a / b; 0 when b is zero.
v3Int128 v3TimeDivide(v3Time a, v3Time b);
// a / n for a signed integer n (truncated); zero when n is zero.
v3Time v3TimeDivideInt(v3Time a, v3Int128 n);
// Whole milliseconds in t, truncated toward zero (saturates at the int64
// range).
int64_t v3TimeToMilliseconds(v3Time t);

// 1 when year is a leap year, else 0: Gregorian after 1752, Julian from 8 to
// 1752, never 0..7, every third year from -45 to -9, never otherwise.
int v3IsLeapYear(int64_t year);

// Breaks time into its UTC Gregorian calendar fields. 0; -1 for a null out
// or a result that fails the month and day range check. Thread-safe.
int v3TimeToCalendar(CalendarTime* out, v3Time time);

// Milliseconds on the clock table's monotonic clock: for time limits and
// waits, which must not follow steps of the calendar clock. Thread-safe.
int64_t v3MonotonicMs();

// A point on the monotonic clock by which something must be done. Every
// time limit and wait is built on it; unit times, deadlines and log stamps
// stay on the calendar clock (v3TimeNow).
struct v3Deadline {
  int64_t atMs;  // monotonic milliseconds; INT64_MAX for never
};

// The deadline ms milliseconds from now.
v3Deadline v3DeadlineIn(int64_t ms);
// A deadline that never passes.
v3Deadline v3DeadlineNever();
// Milliseconds left until d, at least 0 (INT64_MAX for never).
int64_t v3DeadlineLeftMs(v3Deadline d);
// true once d has passed.
bool v3DeadlinePassed(v3Deadline d);
