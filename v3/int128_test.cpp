// Checks the two-half 128-bit arithmetic against the compiler's native
// 128-bit integers over edge values and a deterministic random sample.
#include "v3/int128.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using S128 = __int128;
using U128 = unsigned __int128;

// Widens before shifting, since moving a 64-bit value by 64 would be undefined. Together with
// FromNative it lets results be compared as native integers.
U128 Native(v3Int128 v) { return (U128(v.high) << 64) | v.low; }
v3Int128 FromNative(U128 v) { return v3Int128Make(uint64_t(v >> 64), uint64_t(v)); }

// Sixteen chosen values around the 32-, 64- and 128-bit edges, then 300 generated ones. The fixed
// seed repeats the sample from run to run.
std::vector<U128> Samples() {
  const U128 max = ~U128(0);
  std::vector<U128> values = {0, 1, 2, 3, 7, 10, 0xFFFFFFFFu, 0x100000000ull, ~uint64_t(0),
                              U128(1) << 64, (U128(1) << 64) + 1, U128(1) << 127,
                              (U128(1) << 127) - 1, max, max - 1, U128(S128(-10))};
  std::mt19937_64 random(12345);
  for (int i = 0; i < 300; ++i) {
    U128 v = (U128(random()) << 64) | random();
    // Mix in narrow values so that small divisors and quotients are covered.
    switch (i % 4) {
      // Shifts by 64 to 127, so the value fits in the low half.
      case 1: v >>= 64 + random() % 64; break;
      // Keeps between 5 and 64 significant bits and sign-extends them, which also yields small
      // negative numbers.
      case 2: v = U128(S128(int64_t(random()) >> (random() % 60))); break;
      default: break;
    }
    values.push_back(v);
  }
  return values;
}

TEST(Int128, ArithmeticAndComparisonsMatchNativeIntegers) {
  const auto values = Samples();
  for (U128 a : values) {
    const v3Int128 x = FromNative(a);
    // Subtracting as unsigned keeps the expected value defined for the most negative input too.
    EXPECT_EQ(Native(v3Int128Neg(x)), U128(0) - a);
    EXPECT_EQ(Native(v3Int128Not(x)), ~a);
    EXPECT_EQ(v3Int128IsNegative(x), S128(a) < 0);
    EXPECT_EQ(v3Int128IsZero(x), a == 0);
    // The counts surround 64, where bits start to cross whole halves. 128 is absent because the
    // native shift is undefined there.
    for (unsigned bits : {0u, 1u, 31u, 63u, 64u, 65u, 100u, 127u}) {
      EXPECT_EQ(Native(v3Int128Shl(x, bits)), a << bits);
      EXPECT_EQ(Native(v3Int128Shr(x, bits)), a >> bits);
      EXPECT_EQ(Native(v3Int128Sar(x, bits)), U128(S128(a) >> bits));
    }
    // Taking every seventh value as b limits the work to 316 x 46 pairs; 0, 2^32 and 2^128 - 2 are
    // among the divisors.
    for (size_t j = 0; j < values.size(); j += 7) {
      const U128 b = values[j];
      const v3Int128 y = FromNative(b);
      EXPECT_EQ(Native(v3Int128Add(x, y)), a + b);
      EXPECT_EQ(Native(v3Int128Sub(x, y)), a - b);
      EXPECT_EQ(Native(v3Int128Mul(x, y)), a * b);
      EXPECT_EQ(Native(v3Int128And(x, y)), a & b);
      EXPECT_EQ(Native(v3Int128Or(x, y)), a | b);
      EXPECT_EQ(Native(v3Int128Xor(x, y)), a ^ b);
      EXPECT_EQ(v3Int128CompareUnsigned(x, y), a < b ? -1 : (a > b ? 1 : 0));
      EXPECT_EQ(v3Int128Compare(x, y), S128(a) < S128(b) ? -1 : (S128(a) > S128(b) ? 1 : 0));
      // Native division by zero is undefined, so DivisionEdgeCases covers that divisor instead.
      if (b == 0) continue;
      v3Int128 q, r;
      ASSERT_EQ(v3Int128DivModUnsigned(&q, &r, x, y), 0);
      EXPECT_EQ(Native(q), a / b);
      EXPECT_EQ(Native(r), a % b);
      // The native signed division traps on MIN / -1; that one wraps here.
      if (S128(a) == S128(U128(1) << 127) && S128(b) == -1) continue;
      ASSERT_EQ(v3Int128DivMod(&q, &r, x, y), 0);
      EXPECT_EQ(S128(Native(q)), S128(a) / S128(b)) << "signed quotient";
      EXPECT_EQ(S128(Native(r)), S128(a) % S128(b)) << "signed remainder";
    }
  }
}

TEST(Int128, DivisionEdgeCases) {
  // Starting from 5 shows that the failing call really stores zeros.
  v3Int128 q = v3Int128FromInt64(5), r = v3Int128FromInt64(5);
  EXPECT_EQ(v3Int128DivMod(&q, &r, v3Int128FromInt64(7), v3Int128FromInt64(0)), -1);
  EXPECT_TRUE(v3Int128IsZero(q));
  EXPECT_TRUE(v3Int128IsZero(r));
  EXPECT_EQ(v3Int128DivModUnsigned(nullptr, nullptr, v3Int128FromInt64(7), v3Int128{}), -1);

  const v3Int128 min = v3Int128Make(uint64_t(1) << 63, 0);
  ASSERT_EQ(v3Int128DivMod(&q, &r, min, v3Int128FromInt64(-1)), 0);
  // Both operands are negative, so 2^127 / 1 is not negated afterwards, and its bits read as the
  // minimum again.
  EXPECT_EQ(v3Int128Compare(q, min), 0);
  EXPECT_TRUE(v3Int128IsZero(r));

  // Truncation toward zero, remainder with the dividend's sign.
  ASSERT_EQ(v3Int128DivMod(&q, &r, v3Int128FromInt64(-7), v3Int128FromInt64(2)), 0);
  // 7 / 2 is 3 with remainder 1, and both are negated: -3 * 2 - 1 = -7.
  EXPECT_EQ(int64_t(q.low), -3);
  EXPECT_EQ(int64_t(r.low), -1);
  // The same all-ones low half extends differently: with ones from a signed source, with zeros
  // from an unsigned one.
  EXPECT_EQ(v3Int128FromInt64(-1).high, ~uint64_t(0));
  EXPECT_EQ(v3Int128FromUint64(~uint64_t(0)).high, 0u);
}

}  // namespace
