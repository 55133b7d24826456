// 128-bit integer arithmetic on two 64-bit halves, written without compiler
// extensions so that it serves 32-bit targets too.
#include "v3/int128.h"

// Implements 128-bit integers as pairs of 64-bit halves, using unsigned wraparound to detect
// carries and borrows. Multiplication extends a 64 x 64 bit product with the cross terms. Signed
// division works on magnitudes through the unsigned division and then puts the signs back. The
// unsigned division is a binary long division made of the shifts, the comparison and the
// subtraction here, with a direct path when both operands fit in 64 bits. Brace initialisers list
// the low half first, the reverse of this function's parameters.
v3Int128 v3Int128Make(uint64_t high, uint64_t low) { return v3Int128{low, high}; }

v3Int128 v3Int128FromInt64(int64_t value) {
  return v3Int128{uint64_t(value), value < 0 ? ~uint64_t(0) : 0};
}

v3Int128 v3Int128FromUint64(uint64_t value) { return v3Int128{value, 0}; }

v3Int128 v3Int128Add(v3Int128 a, v3Int128 b) {
  v3Int128 r;
  r.low = a.low + b.low;
  // An unsigned sum that wrapped is smaller than either operand: ~0 + 1 gives 0, which is below
  // ~0, so 1 is carried.
  r.high = a.high + b.high + (r.low < a.low ? 1 : 0);
  return r;
}

v3Int128 v3Int128Sub(v3Int128 a, v3Int128 b) {
  v3Int128 r;
  r.low = a.low - b.low;
  r.high = a.high - b.high - (a.low < b.low ? 1 : 0);
  return r;
}

v3Int128 v3Int128Neg(v3Int128 a) { return v3Int128Sub(v3Int128{0, 0}, a); }

// Full 64 x 64 -> 128 product from 32-bit pieces.
static v3Int128 MulWide(uint64_t a, uint64_t b) {
  const uint64_t aLo = a & 0xFFFFFFFFu, aHi = a >> 32;
  const uint64_t bLo = b & 0xFFFFFFFFu, bHi = b >> 32;
  const uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  // Three terms below 2^32 cannot overflow 64 bits. The lower half of the sum becomes bits 32 to
  // 63 of the product, and the rest is carried into the high half.
  const uint64_t middle = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
  v3Int128 r;
  r.low = (middle << 32) | (ll & 0xFFFFFFFFu);
  r.high = hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
  return r;
}

v3Int128 v3Int128Mul(v3Int128 a, v3Int128 b) {
  v3Int128 r = MulWide(a.low, b.low);
  // The cross products weigh 2^64, so only their low 64 bits count; a.high * b.high would weigh
  // 2^128 and drops out.
  r.high += a.low * b.high + a.high * b.low;
  return r;
}

v3Int128 v3Int128And(v3Int128 a, v3Int128 b) { return v3Int128{a.low & b.low, a.high & b.high}; }
v3Int128 v3Int128Or(v3Int128 a, v3Int128 b) { return v3Int128{a.low | b.low, a.high | b.high}; }
v3Int128 v3Int128Xor(v3Int128 a, v3Int128 b) { return v3Int128{a.low ^ b.low, a.high ^ b.high}; }
v3Int128 v3Int128Not(v3Int128 a) { return v3Int128{~a.low, ~a.high}; }

v3Int128 v3Int128Shl(v3Int128 a, unsigned bits) {
  if (bits >= 128) return v3Int128{0, 0};
  // Needed before the general case, which would otherwise shift a 64-bit half by 64, undefined in
  // C++.
  if (bits == 0) return a;
  if (bits >= 64) return v3Int128{0, a.low << (bits - 64)};
  return v3Int128{a.low << bits, (a.high << bits) | (a.low >> (64 - bits))};
}

v3Int128 v3Int128Shr(v3Int128 a, unsigned bits) {
  if (bits >= 128) return v3Int128{0, 0};
  if (bits == 0) return a;
  if (bits >= 64) return v3Int128{a.high >> (bits - 64), 0};
  return v3Int128{(a.low >> bits) | (a.high << (64 - bits)), a.high >> bits};
}

v3Int128 v3Int128Sar(v3Int128 a, unsigned bits) {
  // Counts of 128 or more need no case of their own: the logical shift gives 0 and its complement
  // is -1. Example: -8 by 1 goes from 7 to 3 and back to -4.
  if (!v3Int128IsNegative(a)) return v3Int128Shr(a, bits);
  // Shift the complement logically and complement back: fills with ones.
  return v3Int128Not(v3Int128Shr(v3Int128Not(a), bits));
}

int v3Int128CompareUnsigned(v3Int128 a, v3Int128 b) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  return 0;
}

int v3Int128Compare(v3Int128 a, v3Int128 b) {
  // Only the high halves carry a sign. The low halves compare unsigned even for negative values:
  // -1 and -2 share a high half, and -1 has the larger low half.
  const int64_t ah = int64_t(a.high), bh = int64_t(b.high);
  if (ah != bh) return ah < bh ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  return 0;
}

bool v3Int128IsZero(v3Int128 a) { return a.low == 0 && a.high == 0; }
bool v3Int128IsNegative(v3Int128 a) { return (a.high >> 63) != 0; }

static unsigned LeadingZeros(v3Int128 a) {
  unsigned n = 0;
  uint64_t word = a.high;
  if (word == 0) {
    n = 64;
    word = a.low;
    if (word == 0) return 128;
  }
  while ((word & (uint64_t(1) << 63)) == 0) {
    word <<= 1;
    ++n;
  }
  return n;
}

int v3Int128DivModUnsigned(v3Int128* quotient, v3Int128* remainder, v3Int128 a, v3Int128 b) {
  v3Int128 q{0, 0}, r{0, 0};
  if (v3Int128IsZero(b)) {
    if (quotient) *quotient = q;
    if (remainder) *remainder = r;
    return -1;
  }
  if (b.high == 0 && a.high == 0) {
    q.low = a.low / b.low;
    r.low = a.low % b.low;
  } else if (v3Int128CompareUnsigned(a, b) >= 0) {
    // Shift-subtract, starting at the divisor aligned under the dividend's
    // top bit.
    const unsigned shift = LeadingZeros(b) - LeadingZeros(a);
    // a >= b holds here and b is not zero, so shift lies in 0..127 and no set bit of b is lost.
    v3Int128 d = v3Int128Shl(b, shift);
    r = a;
    // One quotient bit per round, highest first. For a = 5 * 2^64 and b = 2 * 2^64, shift is 1: 4
    // * 2^64 fits and leaves 2^64, then 2 * 2^64 does not fit, giving quotient binary 10 and
    // remainder 2^64.
    for (unsigned i = 0; i <= shift; ++i) {
      q = v3Int128Shl(q, 1);
      if (v3Int128CompareUnsigned(r, d) >= 0) {
        r = v3Int128Sub(r, d);
        q.low |= 1;
      }
      d = v3Int128Shr(d, 1);
    }
  } else {
    r = a;
  }
  if (quotient) *quotient = q;
  if (remainder) *remainder = r;
  return 0;
}

int v3Int128DivMod(v3Int128* quotient, v3Int128* remainder, v3Int128 a, v3Int128 b) {
  const bool negA = v3Int128IsNegative(a), negB = v3Int128IsNegative(b);
  v3Int128 q, r;
  // Negating the most negative value returns the same bits, which the unsigned division correctly
  // reads as 2^127.
  const int rc = v3Int128DivModUnsigned(&q, &r, negA ? v3Int128Neg(a) : a,
                                        negB ? v3Int128Neg(b) : b);
  if (rc == 0) {
    // 7 / -2 divides 7 by 2 into 3 and 1; the signs differ, so the quotient becomes -3, while the
    // remainder stays 1 like the dividend.
    if (negA != negB) q = v3Int128Neg(q);
    if (negA) r = v3Int128Neg(r);
  }
  if (quotient) *quotient = q;
  if (remainder) *remainder = r;
  return rc;
}
