// The runtime library's own formatting engine and the prints built on it.
//
// This is not printf: it has its own conversion letters, and printf's %d and
// %x produce nothing. A directive is '%', optional flags ('0' zero padding,
// '-' left alignment), an optional width (digits, or '*' taking an unsigned
// 32-bit argument; 0 means none), an optional precision ('.' then digits or
// '*' taking an unsigned 32-bit argument), and one letter:
//
//   %%       a '%'
//   c        one character, the low byte of a 32-bit argument; no width
//   s        text (const char*), only with a precision: up to the NUL, at
//            most precision characters; nothing without a precision or for a
//            null address; no width. Use "%.30s" or "%.*s" (length, text).
//   b        bytes (const void*), only with a precision: exactly precision
//            raw bytes, NUL bytes included; nothing otherwise
//   u v w    unsigned decimal of uint32_t, uint64_t, v3Int128 (v3/int128.h)
//   i j k    signed decimal of int32_t, int64_t, v3Int128
//   X Y Z    upper-case hexadecimal, no prefix, of uint32_t, uint64_t,
//            v3Int128 (read as unsigned)
//   p        an address (const void*), every hexadecimal digit of it with
//            leading zeros: 8 digits on a 32-bit host, 16 on a 64-bit one
//   f        double in fixed notation, precision digits after the point
//            (default 6, at most 1100)
//   F        double in exponent notation with 'E' ("1.500000E+02")
//   other    nothing; no argument is consumed
//
// Number conversions pad to the width: blanks on the left, '0's on the left
// with the '0' flag (before any sign: width 5 prints -5 as "000-5"), blanks
// on the right with '-'. The precision does not affect integers. NaN prints
// as "NaN", infinities as "Inf" / "-Inf".
//
// Arguments must have exactly the types listed (pass 32-bit values as
// uint32_t/int32_t, not size_t). The engine keeps no state; every function is
// safe to call from any thread (output to the same stream may interleave).
#pragma once

#include <cstdarg>
#include <cstdint>

struct v3File;

// The count that means "no limit".
constexpr uint64_t V3_FORMAT_UNLIMITED = ~uint64_t(0);

// Formats into buffer when given (advancing through it; no NUL is added),
// else into the open library file when given, else to standard output.
// Stops after maxCount characters. Returns the number of characters
// produced; 0 at once for a maxCount of 0 or an absent format. A failed write
// is not reported and still counts.
uint64_t v3Format(v3File* file, char* buffer, uint64_t maxCount, const char* format,
                  va_list args);

// Formats to standard output and flushes it. Returns the count (0 for an
// absent format).
uint64_t v3Print(const char* format, ...);

// Formats at most size - 1 characters into buffer and always ends them with
// a NUL. Returns the count of characters stored (without the NUL). A size of
// 0 or an absent buffer writes nothing and returns 0.
uint64_t v3PrintBuf(char* buffer, uint64_t size, const char* format, ...);

// The same, with a va_list (for wrappers).
uint64_t v3PrintBufV(char* buffer, uint64_t size, const char* format, va_list args);

// Formats to an open library file. Returns the count; 0 with nothing
// written anywhere for a null file (it never falls back to the console).
uint64_t v3PrintFile(v3File* file, const char* format, ...);
