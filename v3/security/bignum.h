// Arbitrary-precision integers for the public-key code: a magnitude of
// 32-bit words (least significant first) and a sign. The operations are the
// ones signature checking needs: conversion from and to big-endian bytes,
// multiplication, division with remainder, modulo, power modulo, compare
// and bit length. The methods are the plain ones (schoolbook multiplication,
// binary long division, right-to-left binary exponentiation).
//
// Every operation returns 0 on success and -1 on a missing argument or a
// failure (no memory, a bad bit count, a value that does not fit), unless
// its comment says otherwise. A result record may be one of the operands.
// Records are not shared between threads.
#pragma once

#include <cstdint>

// The largest number of words a record may hold.
constexpr int32_t BIGNUM_MAX_WORDS = 0x3FFFFFE;

// Owned by its user; all zero is the empty value zero.
struct BigNum {
  uint32_t* digits;   // magnitude, least significant word first
  int32_t capacity;   // words allocated
  int32_t length;     // words in use; 0 is the value zero
  uint32_t negative;  // 1 for a negative value, else 0
};

// Clears the record (value zero, no digits). Does not free anything.
int v3BigNumInit(BigNum* n);

// Frees the digits and clears the record. A missing record is ignored.
void v3BigNumRelease(BigNum* n);

// dst := src, sign included.
int v3BigNumCopy(BigNum* dst, const BigNum* src);

// n := v (one word holding |v|, negative when v < 0; 0 gives a one-word zero).
int v3BigNumSetSmall(BigNum* n, int32_t v);

// True when the value is zero (a missing record counts as zero).
bool v3BigNumIsZero(const BigNum* n);

// *out := the number of significant bits (0 for zero).
int v3BigNumBitLength(uint32_t* out, const BigNum* n);

// -1, 0 or 1 as a is below, equal to or above b by signed value (a missing
// record counts as zero).
int v3BigNumCompare(const BigNum* a, const BigNum* b);

// n := the bits/8 big-endian bytes as a non-negative number. bits must be a
// multiple of 8 and below 2147483585; leading zero bytes are allowed.
int v3BigNumFromBytes(BigNum* n, const uint8_t* bytes, uint32_t bits);

// Writes |n| big-endian into exactly bits/8 bytes (zero bytes in front).
// Both counts are multiples of 8; fails when n has more than limitBits
// significant bits or does not fit in bits/8 bytes. out is untouched on
// failure.
int v3BigNumToBytes(uint8_t* out, const BigNum* n, uint32_t limitBits, uint32_t bits);

// r := a * b, negative when exactly one operand is.
int v3BigNumMultiply(BigNum* r, const BigNum* a, const BigNum* b);

// For a >= 0 and b > 0: q := floor(a / b), r := a - q * b. Either result may
// be null (not both). A zero dividend or a zero divisor gives q = r = 0.
// Negative operands are divided by magnitude; the results are non-negative.
int v3BigNumDivide(BigNum* q, BigNum* r, const BigNum* a, const BigNum* b);

// r := a mod m (divide with remainder, keeping only the remainder).
int v3BigNumModulo(BigNum* r, const BigNum* a, const BigNum* m);

// r := base^e mod m for base >= 0, e >= 0, m > 0. A zero base or a zero
// modulus gives 0, a modulus of 1 gives 0, then a zero exponent gives 1.
int v3BigNumPowerModulo(BigNum* r, const BigNum* base, const BigNum* e, const BigNum* m);
