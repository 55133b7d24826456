// Bounded string helpers and the integer parser (see str.h).
#include "v3/str.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<int8_t, 256> MakeClassTable() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = V3_CLASS_OTHER;
  for (int c = '0'; c <= '9'; ++c) t[c] = int8_t(c - '0');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = int8_t(c - 'A' + 10);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = int8_t(c - 'a' + 10);
  t['+'] = V3_CLASS_SIGN;
  t['-'] = V3_CLASS_SIGN;
  for (int c = 8; c <= 13; ++c) t[c] = V3_CLASS_SPACE;
  t[32] = V3_CLASS_SPACE;
  t[160] = V3_CLASS_SPACE;
  t['.'] = V3_CLASS_POINT;
  return t;
}

constexpr std::array<int8_t, 256> CHAR_CLASS = MakeClassTable();
static_assert(CHAR_CLASS['7'] == 7 && CHAR_CLASS['z'] == 35 && CHAR_CLASS['Z'] == 35);
static_assert(CHAR_CLASS[160] == V3_CLASS_SPACE && CHAR_CLASS['_'] == V3_CLASS_OTHER);

// Does pattern (m characters) occur at text, which must not end inside it?
bool MatchesAt(const char* text, const char* pattern, uint64_t m) {
  for (uint64_t i = 0; i < m; ++i) {
    if (text[i] != pattern[i]) return false;  // also stops at the text's NUL
  }
  return true;
}

}  // namespace

int8_t v3CharClass(unsigned char c) { return CHAR_CLASS[c]; }

uint64_t v3StrLen(const char* text) {
  if (!text) return 0;
  return std::strlen(text);
}

int v3StrCopy(char* destination, const char* source, uint64_t size) {
  if (!destination || !source || size == 0) return -1;
  uint64_t length = 0;
  // Measure no further than the destination could take, so an unterminated
  // or huge source is refused without being walked to its end.
  while (length < size && source[length] != '\0') ++length;
  if (length > size - 1) return -1;
  std::memcpy(destination, source, length + 1);
  return 0;
}

int v3StrCompare(const char* a, const char* b, uint64_t n) {
  if (!a || !b || n == 0) return a == b ? 0 : -1;
  for (uint64_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return int(ca) - int(cb);
    if (ca == 0) break;
  }
  return 0;
}

const char* v3StrChar(const char* text, int ch, uint64_t n) {
  if (!text) return nullptr;
  const char wanted = static_cast<char>(ch);
  for (uint64_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] == wanted) return text + i;
  }
  return nullptr;
}

char* v3StrChar(char* text, int ch, uint64_t n) {
  return const_cast<char*>(v3StrChar(static_cast<const char*>(text), ch, n));
}

const char* v3StrStr(const char* text, const char* pattern, uint64_t n) {
  if (!text || !pattern || text[0] == '\0' || pattern[0] == '\0' || n == 0) return nullptr;
  const uint64_t m = std::strlen(pattern);
  if (m > n - 1) return nullptr;
  for (uint64_t pos = 0; pos <= n - 1 && text[pos] != '\0'; ++pos) {
    if (!MatchesAt(text + pos, pattern, m)) continue;
    if (pos < n - 1) return text + pos;
    // A start at the last position counts only when the text ends there.
    if (text[pos + m] == '\0') return text + pos;
  }
  return nullptr;
}

char* v3StrStr(char* text, const char* pattern, uint64_t n) {
  return const_cast<char*>(v3StrStr(static_cast<const char*>(text), pattern, n));
}

int v3ParseInt(void* out, uint32_t width, int isSigned, const char** end,
               const char* text, uint32_t base) {
  if (!out || !text || base > 36 || base == 1) return -1;
  if (width != 4 && width != 8) return -1;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (CHAR_CLASS[*p] == V3_CLASS_SPACE) ++p;

  bool negative = false;
  if (CHAR_CLASS[*p] == V3_CLASS_SIGN) {
    negative = *p == '-';
    ++p;
    if (negative && !isSigned) return -1;
  }

  if (base == 0) {
    // Base from the prefix: "0x" hexadecimal, a leading "0" octal, else
    // decimal. The "0x" is only taken as a prefix when a hex digit follows.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && CHAR_CLASS[p[2]] >= 0 &&
        CHAR_CLASS[p[2]] < 16) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  }

  uint64_t largest;
  if (width == 4) {
    largest = isSigned ? uint64_t(INT32_MAX) : uint64_t(UINT32_MAX);
  } else {
    largest = isSigned ? uint64_t(INT64_MAX) : UINT64_MAX;
  }
  const uint64_t limit = largest / base;

  uint64_t value = 0;
  bool anyDigit = false;
  while (CHAR_CLASS[*p] >= 0 && uint32_t(CHAR_CLASS[*p]) < base) {
    // Refusing at the limit (not only above it) keeps the next step from
    // overflowing whatever the digit is.
    if (value >= limit) return -1;
    value = value * base + uint32_t(CHAR_CLASS[*p]);
    anyDigit = true;
    ++p;
  }

  if (negative) value = uint64_t(0) - value;
  if (width == 4) {
    uint32_t v32 = uint32_t(value);
    std::memcpy(out, &v32, sizeof v32);
  } else {
    std::memcpy(out, &value, sizeof value);
  }

  if (!anyDigit) return -1;
  if (end) *end = reinterpret_cast<const char*>(p);
  return 0;
}

namespace {

// The length of the valid UTF-8 sequence starting at text (2..4) and its
// code point; 0 when the bytes there are not one (overlong forms, surrogates
// and values past U+10FFFF are not).
int Utf8Sequence(const unsigned char* text, uint32_t* codePoint) {
  const unsigned char lead = text[0];
  int length;
  uint32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    // A NUL ends the text and is no continuation byte, so this never reads
    // past it.
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3F);
  }
  static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

}  // namespace

uint64_t v3StrEscapeControls(char* out, uint64_t size, const char* text) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (text == nullptr) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  uint64_t total = 0;   // length of the whole result
  uint64_t stored = 0;  // bytes written to out
  bool cut = false;     // once a piece did not fit, nothing more is written
  auto emit = [&](const char* piece, uint64_t n) {
    if (!cut && out != nullptr && size > 0 && stored + n <= size - 1) {
      std::memcpy(out + stored, piece, n);
      stored += n;
    } else {
      cut = true;
    }
    total += n;
  };
  while (*in != 0) {
    const unsigned char ch = *in;
    char piece[16];
    uint64_t n = 0;
    int consumed = 1;
    auto escapeByte = [&](unsigned char b) {
      piece[n++] = '\\';
      piece[n++] = 'x';
      piece[n++] = kHex[b >> 4];
      piece[n++] = kHex[b & 15];
    };
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      piece[n++] = '\\';
      piece[n++] = ch == '\n' ? 'n' : ch == '\r' ? 'r' : 't';
    } else if (ch < 0x20 || ch == 0x7F) {
      escapeByte(ch);
    } else if (ch < 0x80) {
      piece[n++] = static_cast<char>(ch);
    } else {
      uint32_t codePoint = 0;
      const int length = Utf8Sequence(in, &codePoint);
      if (length > 0) {
        consumed = length;
        for (int i = 0; i < length; ++i) {
          if (codePoint <= 0x9F)
            escapeByte(in[i]);
          else
            piece[n++] = static_cast<char>(in[i]);
        }
      } else if (ch <= 0x9F) {
        escapeByte(ch);
      } else {
        piece[n++] = static_cast<char>(ch);
      }
    }
    emit(piece, n);
    in += consumed;
  }
  if (out != nullptr && size > 0) out[stored] = '\0';
  return total;
}
