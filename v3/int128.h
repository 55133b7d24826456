// 128-bit integer arithmetic for the runtime library: a value is two 64-bit
// halves (two's complement when read as signed). Used for v3Time arithmetic
// and for printing wide numbers. Every function is pure and thread-safe.
#pragma once

#include <cstdint>

struct v3Int128 {
  uint64_t low;
  uint64_t high;  // bit 63 is the sign when the value is read as signed
};
static_assert(sizeof(v3Int128) == 16);

// Construction. FromInt64 sign-extends; FromUint64 zero-extends.
v3Int128 v3Int128Make(uint64_t high, uint64_t low);
v3Int128 v3Int128FromInt64(int64_t value);
v3Int128 v3Int128FromUint64(uint64_t value);

// Arithmetic modulo 2^128 (the same bits whether read as signed or unsigned).
v3Int128 v3Int128Add(v3Int128 a, v3Int128 b);
v3Int128 v3Int128Sub(v3Int128 a, v3Int128 b);
v3Int128 v3Int128Neg(v3Int128 a);
v3Int128 v3Int128Mul(v3Int128 a, v3Int128 b);

// Signed division truncated toward zero; the remainder has the sign of a.
// Returns 0, or -1 for a zero divisor (then quotient and remainder are 0).
// Either out-pointer may be null. The most negative value divided by -1
// wraps to itself (as two's complement does).
int v3Int128DivMod(v3Int128* quotient, v3Int128* remainder, v3Int128 a, v3Int128 b);
// Unsigned division; same contract as v3Int128DivMod.
int v3Int128DivModUnsigned(v3Int128* quotient, v3Int128* remainder, v3Int128 a, v3Int128 b);

// Bitwise operations.
v3Int128 v3Int128And(v3Int128 a, v3Int128 b);
v3Int128 v3Int128Or(v3Int128 a, v3Int128 b);
v3Int128 v3Int128Xor(v3Int128 a, v3Int128 b);
v3Int128 v3Int128Not(v3Int128 a);

// Shifts by 0..127 bits; a count of 128 or more gives 0 (or, for the
// arithmetic right shift of a negative value, -1).
v3Int128 v3Int128Shl(v3Int128 a, unsigned bits);
v3Int128 v3Int128Shr(v3Int128 a, unsigned bits);  // logical (zero fill)
v3Int128 v3Int128Sar(v3Int128 a, unsigned bits);  // arithmetic (sign fill)

// Comparisons: -1, 0 or 1 as a is below, equal to or above b.
int v3Int128Compare(v3Int128 a, v3Int128 b);          // signed
int v3Int128CompareUnsigned(v3Int128 a, v3Int128 b);  // unsigned
bool v3Int128IsZero(v3Int128 a);
bool v3Int128IsNegative(v3Int128 a);
