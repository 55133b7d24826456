// The formatting engine and the prints built on it (see format.h).
#include "v3/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "v3/file.h"
#include "v3/int128.h"

namespace {

// Where produced characters go. Output to a file or standard output is
// gathered in a small block so that a line costs one write, not one per
// character; the count is the same either way.
struct Sink {
  v3File* file;
  char* buffer;
  uint64_t maximum;
  uint64_t count;
  bool full;  // the maximum was reached: the walk stops
  char block[512];
  uint32_t pending;
};

void Flush(Sink* s) {
  if (s->pending == 0) return;
  if (s->file) {
    uint64_t written = 0;
    // A failed write is not reported: what was produced still counts.
    (void)v3FileWrite(s->file, &written, s->block, s->pending);
  } else {
    (void)std::fwrite(s->block, 1, s->pending, stdout);
  }
  s->pending = 0;
}

void Put(Sink* s, char c) {
  if (s->full) return;
  if (s->buffer) {
    s->buffer[s->count] = c;
  } else {
    if (s->pending == sizeof s->block) Flush(s);
    s->block[s->pending++] = c;
  }
  if (++s->count >= s->maximum) s->full = true;
}

void PutRepeated(Sink* s, char c, uint64_t n) {
  for (uint64_t i = 0; i < n && !s->full; ++i) Put(s, c);
}

void PutBytes(Sink* s, const char* bytes, uint64_t n) {
  for (uint64_t i = 0; i < n && !s->full; ++i) Put(s, bytes[i]);
}

struct Directive {
  bool zeroPad;
  bool leftAlign;
  uint64_t width;  // 0: none
  bool hasPrecision;
  uint64_t precision;
};

// Writes a converted number (its sign already in the text) padded to the
// width. Zero padding goes before the sign: width 5 gives "000-5".
void PutPadded(Sink* s, const Directive& d, const char* text, uint64_t length) {
  const uint64_t pad = d.width > length ? d.width - length : 0;
  if (d.leftAlign) {
    PutBytes(s, text, length);
    PutRepeated(s, ' ', pad);
  } else {
    PutRepeated(s, d.zeroPad ? '0' : ' ', pad);
    PutBytes(s, text, length);
  }
}

constexpr char DIGITS[] = "0123456789ABCDEF";

// Renders a 128-bit unsigned value (high, low) in base 10 or 16 into the end
// of out; returns the start of the digits. The value is split into four
// 32-bit limbs so that the division needs only 64-bit arithmetic.
char* RenderUnsigned(char* outEnd, uint64_t high, uint64_t low, uint32_t base) {
  uint32_t limb[4] = {uint32_t(high >> 32), uint32_t(high), uint32_t(low >> 32), uint32_t(low)};
  char* p = outEnd;
  do {
    uint64_t remainder = 0;
    bool nonZero = false;
    for (uint32_t& part : limb) {
      const uint64_t current = (remainder << 32) | part;
      part = uint32_t(current / base);
      remainder = current % base;
      nonZero = nonZero || part != 0;
    }
    *--p = DIGITS[remainder];
    if (!nonZero) break;
  } while (true);
  return p;
}

// 128-bit magnitude plus sign, rendered and padded.
void PutInteger(Sink* s, const Directive& d, uint64_t high, uint64_t low, bool isNegative,
                uint32_t base) {
  if (isNegative) {
    // Two's complement magnitude; the most negative value stays correct
    // because its magnitude is read as unsigned.
    low = ~low + 1;
    high = ~high + (low == 0 ? 1 : 0);
  }
  char text[48];
  char* end = text + sizeof text;
  char* start = RenderUnsigned(end, high, low, base);
  if (isNegative) *--start = '-';
  PutPadded(s, d, start, uint64_t(end - start));
}

// Fixed ('f') or exponent ('F') notation of a double.
void PutFloat(Sink* s, const Directive& d, double value, bool exponent) {
  if (std::isnan(value)) {
    PutPadded(s, d, "NaN", 3);
    return;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      PutPadded(s, d, "-Inf", 4);
    } else {
      PutPadded(s, d, "Inf", 3);
    }
    return;
  }
  // Precision is capped so that one conversion stays a bounded amount of
  // work and memory; no double has more significant digits than that.
  const int precision = int(d.hasPrecision ? (d.precision > 1100 ? 1100 : d.precision) : 6);
  char small[128];
  const char* pattern = exponent ? "%.*E" : "%.*f";
  const int needed = std::snprintf(small, sizeof small, pattern, precision, value);
  if (needed < 0) return;
  if (size_t(needed) < sizeof small) {
    PutPadded(s, d, small, uint64_t(needed));
    return;
  }
  // Fixed notation of a large value: up to 309 integer digits + precision.
  char* big = static_cast<char*>(std::malloc(size_t(needed) + 1));
  if (!big) return;
  std::snprintf(big, size_t(needed) + 1, pattern, precision, value);
  PutPadded(s, d, big, uint64_t(needed));
  std::free(big);
}

// Reads decimal digits at *p (saturating, so a huge width cannot wrap).
uint64_t ReadNumber(const char** p) {
  uint64_t n = 0;
  while (**p >= '0' && **p <= '9') {
    if (n < (uint64_t(1) << 40)) n = n * 10 + uint64_t(**p - '0');
    ++*p;
  }
  return n;
}

}  // namespace

uint64_t v3Format(v3File* file, char* buffer, uint64_t maxCount, const char* format,
                  va_list args) {
  if (maxCount == 0 || !format) return 0;
  Sink s{};
  s.file = file;
  s.buffer = buffer;
  s.maximum = maxCount;

  // va_list may be an array type; work on a copy so that it can be passed
  // around by address portably.
  va_list ap;
  va_copy(ap, args);

  const char* p = format;
  while (*p != '\0' && !s.full) {
    if (*p != '%') {
      Put(&s, *p++);
      continue;
    }
    ++p;
    Directive d{};
    while (*p == '0' || *p == '-') {
      if (*p == '0') d.zeroPad = true;
      if (*p == '-') d.leftAlign = true;
      ++p;
    }
    if (*p == '*') {
      d.width = va_arg(ap, uint32_t);
      ++p;
    } else {
      d.width = ReadNumber(&p);
    }
    if (*p == '.') {
      ++p;
      d.hasPrecision = true;
      if (*p == '*') {
        d.precision = va_arg(ap, uint32_t);
        ++p;
      } else {
        d.precision = ReadNumber(&p);
      }
    }
    const char letter = *p;
    if (letter == '\0') break;  // a directive cut off by the end of the format
    ++p;

    switch (letter) {
      case '%':
        Put(&s, '%');
        break;
      case 'c':
        Put(&s, char(va_arg(ap, uint32_t) & 0xFF));
        break;
      case 's': {
        const char* text = va_arg(ap, const char*);
        if (!text || !d.hasPrecision) break;
        for (uint64_t i = 0; i < d.precision && text[i] != '\0' && !s.full; ++i) Put(&s, text[i]);
        break;
      }
      case 'b': {
        const char* bytes = va_arg(ap, const char*);
        if (!bytes || !d.hasPrecision) break;
        PutBytes(&s, bytes, d.precision);
        break;
      }
      case 'u':
        PutInteger(&s, d, 0, va_arg(ap, uint32_t), false, 10);
        break;
      case 'v':
        PutInteger(&s, d, 0, va_arg(ap, uint64_t), false, 10);
        break;
      case 'w': {
        const v3Int128 v = va_arg(ap, v3Int128);
        PutInteger(&s, d, v.high, v.low, false, 10);
        break;
      }
      case 'i': {
        const int32_t v = va_arg(ap, int32_t);
        const int64_t wide = v;
        PutInteger(&s, d, wide < 0 ? ~uint64_t(0) : 0, uint64_t(wide), wide < 0, 10);
        break;
      }
      case 'j': {
        const int64_t v = va_arg(ap, int64_t);
        PutInteger(&s, d, v < 0 ? ~uint64_t(0) : 0, uint64_t(v), v < 0, 10);
        break;
      }
      case 'k': {
        const v3Int128 v = va_arg(ap, v3Int128);
        PutInteger(&s, d, v.high, v.low, (v.high >> 63) != 0, 10);
        break;
      }
      case 'X':
        PutInteger(&s, d, 0, va_arg(ap, uint32_t), false, 16);
        break;
      case 'Y':
        PutInteger(&s, d, 0, va_arg(ap, uint64_t), false, 16);
        break;
      case 'Z': {
        const v3Int128 v = va_arg(ap, v3Int128);
        PutInteger(&s, d, v.high, v.low, false, 16);
        break;
      }
      case 'p': {
        // Every digit of the address, leading zeros kept.
        const uintptr_t address = reinterpret_cast<uintptr_t>(va_arg(ap, const void*));
        char text[2 * sizeof(uintptr_t)];
        for (size_t i = 0; i < sizeof text; ++i) {
          text[i] = DIGITS[(address >> (4 * (sizeof text - 1 - i))) & 0xF];
        }
        PutPadded(&s, d, text, sizeof text);
        break;
      }
      case 'f':
        PutFloat(&s, d, va_arg(ap, double), false);
        break;
      case 'F':
        PutFloat(&s, d, va_arg(ap, double), true);
        break;
      default:
        // Not a conversion of this engine: the directive vanishes and no
        // argument is consumed.
        break;
    }
  }
  va_end(ap);
  Flush(&s);
  return s.count;
}

uint64_t v3Print(const char* format, ...) {
  if (!format) return 0;
  va_list args;
  va_start(args, format);
  const uint64_t count = v3Format(nullptr, nullptr, V3_FORMAT_UNLIMITED, format, args);
  va_end(args);
  std::fflush(stdout);
  return count;
}

uint64_t v3PrintBufV(char* buffer, uint64_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return 0;
  const uint64_t count = v3Format(nullptr, buffer, size - 1, format, args);
  buffer[count] = '\0';
  return count;
}

uint64_t v3PrintBuf(char* buffer, uint64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t count = v3PrintBufV(buffer, size, format, args);
  va_end(args);
  return count;
}

uint64_t v3PrintFile(v3File* file, const char* format, ...) {
  // Without a file the engine would fall back to standard output; a print
  // meant for a file must not end up on the console.
  if (!file) return 0;
  va_list args;
  va_start(args, format);
  const uint64_t count = v3Format(file, nullptr, V3_FORMAT_UNLIMITED, format, args);
  va_end(args);
  return count;
}
