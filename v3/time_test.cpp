// Calendar conversion (checked against the C library's gmtime), the
// leap-year rule, v3Time arithmetic and the replaceable clock.
#include "testing/v3_seams.h"
#include "v3/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <vector>

namespace {

// Compares the calendar conversion with gmtime_r around year and month boundaries and at seeded
// random times, then with literal dates, and checks leap years, arithmetic, the clock and
// deadlines against exact values. ExpectMatchesGmtime and YearStart use V3_EPOCH_OFFSET to move
// between the C library's count from 1970 and v3Time's count from 2000. The clock and deadline
// tests install a table that lives on the stack and whose functions read file-level variables, so
// the variables are set before each reading and the table must be replaced before it goes out of
// scope.
void ExpectMatchesGmtime(int64_t seconds) {
  const time_t unixTime = time_t(seconds + V3_EPOCH_OFFSET);
  struct tm expect;
  ASSERT_NE(gmtime_r(&unixTime, &expect), nullptr);
  CalendarTime c{};
  // The fraction is nonzero because c starts zeroed: a 0 would also match a field that was never
  // copied.
  ASSERT_EQ(v3TimeToCalendar(&c, v3Time{seconds, 77}), 0) << seconds;
  ASSERT_EQ(c.year, expect.tm_year + 1900) << seconds;
  ASSERT_EQ(c.month, uint32_t(expect.tm_mon)) << seconds;
  // tm_mday counts from 1 and day from 0; months, weekdays and days of the year start at 0 on both
  // sides.
  ASSERT_EQ(c.day, uint32_t(expect.tm_mday - 1)) << seconds;
  ASSERT_EQ(c.weekday, uint32_t(expect.tm_wday)) << seconds;
  ASSERT_EQ(c.dayOfYear, uint32_t(expect.tm_yday)) << seconds;
  ASSERT_EQ(c.hour, uint32_t(expect.tm_hour)) << seconds;
  ASSERT_EQ(c.minute, uint32_t(expect.tm_min)) << seconds;
  ASSERT_EQ(c.second, uint32_t(expect.tm_sec)) << seconds;
  ASSERT_EQ(c.fraction, 77u);
}

// Seconds of 1 January of year, from the C library.
int64_t YearStart(int year) {
  struct tm t{};
  t.tm_year = year - 1900;
  // Must be set: timegm would normalize day 0 to 31 December of the year before.
  t.tm_mday = 1;
  return int64_t(timegm(&t)) - V3_EPOCH_OFFSET;
}

TEST(Calendar, AgreesWithGmtimeFrom2000To2199) {
  std::vector<int64_t> times;
  // Around every year's start, every leap day, and every month's end.
  for (int year = 2000; year < 2200; ++year) {
    const int64_t start = YearStart(year);
    for (int64_t delta : {int64_t(-1), int64_t(0), int64_t(1), int64_t(86399), int64_t(86400)}) {
      // Drops just one time, the second before 2000 itself; earlier dates have their own test.
      if (start + delta >= 0) times.push_back(start + delta);
    }
    // Offsets where common and leap years part: day 59 is 1 March or 29 February, day 365 the next
    // 1 January or 31 December. Each is tried at midnight and one second earlier.
    for (int64_t day : {58, 59, 60, 89, 90, 181, 334, 364, 365}) {
      times.push_back(start + day * 86400 - 1);
      times.push_back(start + day * 86400);
    }
  }
  std::mt19937_64 random(2024);
  const int64_t end = YearStart(2200);
  for (int i = 0; i < 20000; ++i) times.push_back(int64_t(random() % uint64_t(end)));
  for (int64_t t : times) ExpectMatchesGmtime(t);
}

TEST(Calendar, GivesGregorianDatesBefore2000) {
  std::mt19937_64 random(7);
  const int64_t from = YearStart(1600);
  // from is negative, so the remainder modulo -from lands between the start of 1600 and the last
  // second of 1999.
  for (int i = 0; i < 5000; ++i) ExpectMatchesGmtime(from + int64_t(random() % uint64_t(-from)));
  // -86401 divides to day -1 with remainder -1, which is floored to day -2, second 86399: 30
  // December 1999, 23:59:59.
  for (int64_t t : {int64_t(-1), int64_t(-86400), int64_t(-86401), YearStart(1900), YearStart(1970)}) {
    ExpectMatchesGmtime(t);
  }
  // The extremes convert without overflow (the sanitizer build checks).
  CalendarTime c{};
  // gmtime_r is no reference here: adding V3_EPOCH_OFFSET would overflow, and the year exceeds the
  // int tm_year. 2^63 seconds at 31556952 a year give about 292.3 billion years.
  ASSERT_EQ(v3TimeToCalendar(&c, v3TimeFromSeconds(INT64_MAX)), 0);
  EXPECT_GT(c.year, int64_t(292000000000));
  ASSERT_EQ(v3TimeToCalendar(&c, v3TimeFromSeconds(INT64_MIN)), 0);
  EXPECT_LT(c.year, -int64_t(292000000000));
}

TEST(Calendar, KnownDates) {
  struct Case {
    int64_t seconds;
    int64_t year;
    uint32_t month, day, weekday, dayOfYear, hour;
  };
  // 5140800 is 59 x 86400 + 43200, noon on day 59. 3155760000 is 36525 days, the 100 years from
  // 2000 with their 25 leap days.
  const Case cases[] = {
      {0, 2000, 0, 0, 6, 0, 0},                 // 2000-01-01 00:00:00, a Saturday
      {5140800, 2000, 1, 28, 2, 59, 12},        // 2000-02-29 12:00:00
      {5184000, 2000, 2, 0, 3, 60, 0},          // 2000-03-01
      {31622400, 2001, 0, 0, 1, 0, 0},          // 2001-01-01
      {3155760000 - 1, 2099, 11, 30, 4, 364, 23},  // 2099-12-31 23:59:59
      {3155760000 + 59 * 86400, 2100, 2, 0, 1, 59, 0},  // 2100 is common: 1 March
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    CalendarTime out{};
    ASSERT_EQ(v3TimeToCalendar(&out, v3TimeFromSeconds(c.seconds)), 0);
    EXPECT_EQ(out.year, c.year);
    EXPECT_EQ(out.month, c.month);
    EXPECT_EQ(out.day, c.day);
    EXPECT_EQ(out.weekday, c.weekday);
    EXPECT_EQ(out.dayOfYear, c.dayOfYear);
    EXPECT_EQ(out.hour, c.hour);
  }
  CalendarTime out{};
  ASSERT_EQ(v3TimeToCalendar(&out, v3Time{100, uint64_t(1) << 63}), 0);
  EXPECT_EQ(out.fraction, uint64_t(1) << 63);
  EXPECT_EQ(out.minute, 1u);
  EXPECT_EQ(out.second, 40u);
  EXPECT_EQ(v3TimeToCalendar(nullptr, v3Time{}), -1);
  EXPECT_STREQ(MONTH_NAMES[out.month], "January");
  EXPECT_STREQ(MONTH_NAMES[11], "December");
  EXPECT_STREQ(DAY_NAMES[6], "Saturday");
}

TEST(Calendar, LeapYearRuleByEra) {
  const struct {
    int64_t year;
    int leap;
  } cases[] = {{2000, 1}, {2100, 0}, {2004, 1}, {2001, 0}, {1800, 0}, {1753, 0}, {1756, 1},
               {1752, 1}, {1700, 1}, {100, 1},  {8, 1},    {9, 0},    {4, 0},    {0, 0},
               {-9, 1},   {-45, 1},  {-12, 1},  {-10, 0},  {-8, 0},   {-6, 0},   {-48, 0}};
  // The cases sit on the edges of each era: 1700 is leap only by the Julian rule, 4 comes before
  // year 8, and -6 and -48 divide by 3 but lie outside -45 to -9.
  for (const auto& c : cases) EXPECT_EQ(v3IsLeapYear(c.year), c.leap) << c.year;
}

TEST(TimeArithmetic, BehavesAsOneSigned128BitNumber) {
  const v3Time a{10, 1}, b{3, 2};
  const v3Time d = v3TimeSub(a, b);  // borrows from the seconds
  EXPECT_EQ(d.seconds, 6);
  EXPECT_EQ(d.fraction, ~uint64_t(0));
  const v3Time back = v3TimeAdd(d, b);
  EXPECT_EQ(back.seconds, 10);
  EXPECT_EQ(back.fraction, 1u);
  // Seconds are floored and the fraction counts upward, so this is -7 + 2^-64, not -7 - 2^-64.
  const v3Time negative = v3TimeSub(b, a);
  EXPECT_EQ(negative.seconds, -7);
  EXPECT_EQ(negative.fraction, 1u);

  // Seconds compare signed, then fractions unsigned.
  EXPECT_EQ(v3TimeCompare(v3Time{-1, ~uint64_t(0)}, v3Time{0, 0}), -1);
  // The larger fraction has its top bit set; compared as signed it would be negative and the
  // result -1.
  EXPECT_EQ(v3TimeCompare(v3Time{5, uint64_t(1) << 63}, v3Time{5, 1}), 1);
  EXPECT_EQ(v3TimeCompare(v3Time{5, 1}, v3Time{5, 1}), 0);

  // 7.5 s / 2.5 s = 3; 1 s / (1/3 s) truncates to 3 (the third is rounded down).
  const v3Time sevenHalf{7, uint64_t(1) << 63}, twoHalf{2, uint64_t(1) << 63};
  // Both operands carry the same 2^64 scale, which cancels, so the quotient is a plain integer in
  // the low half.
  EXPECT_EQ(v3TimeDivide(sevenHalf, twoHalf).low, 3u);
  const v3Time third = v3TimeDivideInt(v3TimeFromSeconds(1), v3Int128FromInt64(3));
  EXPECT_EQ(third.seconds, 0);
  EXPECT_EQ(third.fraction, ~uint64_t(0) / 3);
  EXPECT_EQ(v3TimeDivide(v3TimeFromSeconds(1), third).low, 3u);
  // -4.5 truncates to -4; flooring would give -5.
  EXPECT_EQ(int64_t(v3TimeDivide(v3TimeFromSeconds(-9), v3TimeFromSeconds(2)).low), -4);
  EXPECT_TRUE(v3Int128IsZero(v3TimeDivide(a, v3Time{})));

  EXPECT_EQ(v3TimeToMilliseconds(sevenHalf), 7500);
  // Minus 7.5 s is stored as -8 seconds plus half a second, yet must convert to the exact mirror
  // of the positive value.
  EXPECT_EQ(v3TimeToMilliseconds(v3TimeSub(v3Time{}, sevenHalf)), -7500);
  EXPECT_EQ(v3TimeToMilliseconds(v3Time{0, 1}), 0);
  EXPECT_EQ(v3TimeToMilliseconds(v3Time{INT64_MAX, 0}), INT64_MAX);
}

// A fake clock for the seam.
int64_t fakeSeconds;
uint32_t fakeMicros;
bool fakeFails;
int FakeTimeOfDay(int64_t* seconds, uint32_t* micros) {
  if (fakeFails) return -1;
  *seconds = fakeSeconds;
  *micros = fakeMicros;
  return 0;
}

TEST(Clock, NowConvertsMicrosecondsAndCanBeFaked) {
  v3ClockTable fake = *v3ClockSystem();
  fake.timeOfDay = FakeTimeOfDay;
  const v3ClockTable* previous = v3ClockInstall(&fake);
  // Holds only if the tests run earlier in this process have put the system table back.
  EXPECT_EQ(previous, v3ClockSystem());

  fakeSeconds = V3_EPOCH_OFFSET;
  fakeMicros = 500000;
  fakeFails = false;
  v3Time t{};
  ASSERT_EQ(v3TimeNow(&t), 0);
  EXPECT_EQ(t.seconds, 0);
  // Slightly below 2^63, the exact half, because the per-microsecond constant is rounded down.
  // That rounding also keeps 999999 microseconds below 2^64, so no carry into the seconds is
  // needed.
  EXPECT_EQ(t.fraction, 9223372036854500000ull);
  fakeMicros = 999999;
  ASSERT_EQ(v3TimeNow(&t), 0);
  EXPECT_EQ(t.fraction, 999999ull * 18446744073709ull);
  fakeFails = true;
  EXPECT_EQ(v3TimeNow(&t), -1);
  EXPECT_EQ(v3TimeNow(nullptr), -1);

  EXPECT_EQ(v3ClockInstall(nullptr), &fake);
  EXPECT_EQ(v3ClockCurrent(), v3ClockSystem());
  ASSERT_EQ(v3TimeNow(&t), 0);
  const int64_t now = int64_t(time(nullptr)) - V3_EPOCH_OFFSET;
  // The two clock readings are taken one after the other, so a second may tick over between them.
  EXPECT_LE(std::llabs(t.seconds - now), 2);
}

// Time limits follow the monotonic clock of the table in use, never the
// calendar clock: a step of the calendar clock by an hour leaves a deadline
// where it was.
int64_t fakeMonotonic = 0;
int64_t fakeCalendar = 1700000000;
int FakeMonotonic(int64_t* ms) {
  *ms = fakeMonotonic;
  return 0;
}
int FakeCalendar(int64_t* sec, uint32_t* usec) {
  *sec = fakeCalendar;
  *usec = 0;
  return 0;
}

TEST(Deadline, FollowsTheMonotonicClockNotTheCalendar) {
  v3ClockTable fake = *v3ClockSystem();
  fake.monotonicMs = FakeMonotonic;
  fake.timeOfDay = FakeCalendar;
  vnxtest::ScopedClock clockSeam(&fake);
  fakeMonotonic = 5000;
  v3Deadline d = v3DeadlineIn(1000);
  EXPECT_EQ(v3DeadlineLeftMs(d), 1000);
  fakeCalendar += 3600;  // the calendar clock stepped forward
  EXPECT_EQ(v3DeadlineLeftMs(d), 1000);
  fakeCalendar -= 7200;  // and back
  EXPECT_FALSE(v3DeadlinePassed(d));
  fakeMonotonic += 999;
  EXPECT_EQ(v3DeadlineLeftMs(d), 1);
  fakeMonotonic += 1;
  EXPECT_TRUE(v3DeadlinePassed(d));
  EXPECT_EQ(v3DeadlineLeftMs(d), 0);
  EXPECT_EQ(v3DeadlineLeftMs(v3DeadlineNever()), INT64_MAX);
  EXPECT_EQ(v3DeadlineIn(-5).atMs, fakeMonotonic);
  fakeMonotonic = INT64_MAX - 10;
  EXPECT_EQ(v3DeadlineIn(INT64_MAX).atMs, INT64_MAX);
  clockSeam.Restore();
  // The system's monotonic clock moves forward.
  const int64_t a = v3MonotonicMs();
  EXPECT_GE(v3MonotonicMs(), a);
}

}  // namespace
