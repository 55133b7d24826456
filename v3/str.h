// Bounded string helpers and the integer parser of the runtime library.
//
// Text is 8-bit and NUL-terminated. Every helper takes an explicit maximum
// so that no call reads or writes past a fixed field. All functions here are
// pure (no shared state) and safe to call from any thread.
#pragma once

#include <cstdint>

// Character classes used by v3ParseInt: 0..35 digit values ('0'-'9', then
// 'A'/'a' = 10 up to 'Z'/'z' = 35), or one of these markers.
constexpr int8_t V3_CLASS_SIGN = -1;   // '+' and '-'
constexpr int8_t V3_CLASS_OTHER = -2;  // every byte not listed elsewhere
constexpr int8_t V3_CLASS_SPACE = -3;  // bytes 8..13, 32 and 160
constexpr int8_t V3_CLASS_POINT = -4;  // '.'

// The class of one byte (see the markers above).
int8_t v3CharClass(unsigned char c);

// Number of characters before the NUL; 0 for an absent text.
uint64_t v3StrLen(const char* text);

// Copies source with its NUL into destination, which holds size bytes.
// Returns 0, or -1 with nothing copied when an argument is absent, size is 0
// or the source is longer than size - 1 characters (no truncated copies).
int v3StrCopy(char* destination, const char* source, uint64_t size);

// Compares at most n characters. Returns 0 when equal within them (a NUL in
// both ends the comparison), otherwise the difference of the first differing
// bytes taken as unsigned values. With an absent text or n of 0: 0 when both
// addresses are the same, else -1.
int v3StrCompare(const char* a, const char* b, uint64_t n);

// The first occurrence of ch (its low byte) among the first n characters of
// text, stopping at the NUL; null when there is none or text is absent.
const char* v3StrChar(const char* text, int ch, uint64_t n);
char* v3StrChar(char* text, int ch, uint64_t n);

// The first occurrence of pattern that starts within the first n - 1
// characters of text (a start at position n - 1 counts only when the text
// ends right after the match). Null when either text is absent or empty, or
// the pattern is longer than n - 1 characters.
const char* v3StrStr(const char* text, const char* pattern, uint64_t n);
char* v3StrStr(char* text, const char* pattern, uint64_t n);

// Parses an integer from text into *out, which is width bytes wide (4 or 8:
// uint32_t/int32_t or uint64_t/int64_t). Skips leading white space, takes an
// optional sign ('-' refused unless isSigned), then digits of the base
// (2..36; 0 picks the base from a "0x"/"0" prefix, else 10).
// Returns 0 with *out set and, when end is given, *end at the first character
// not consumed. Returns -1 for an absent out or text, a bad width or base, a
// '-' without isSigned (nothing stored), a value too large for the width
// (nothing stored), or no digit at all (0 stored). A value is refused once it
// reaches max/base before the next digit, so the largest unsigned 32-bit
// decimal accepted is 4294967289.
int v3ParseInt(void* out, uint32_t width, int isSigned, const char** end,
               const char* text, uint32_t base);

// Most bytes v3StrEscapeControls writes per byte of text: a buffer of
// V3_ESCAPE_GROWTH * length + 1 bytes always holds the whole result.
constexpr uint64_t V3_ESCAPE_GROWTH = 4;

// Copies text (text received from a server or a core, to be printed) into
// out, which holds size bytes, with every control character shown as a
// visible escape, so that the text can neither break a log line nor drive
// the terminal: line feed, carriage return and tab as "\n", "\r" and "\t";
// the other bytes 1..31 and DEL as "\x1b" (two lower-case hex digits); the
// C1 controls U+0080..U+009F, whether UTF-8 encoded or bare bytes 0x80..0x9F
// outside a UTF-8 sequence, byte by byte the same way. Everything else
// (printable ASCII, the backslash, valid UTF-8, other 8-bit bytes) is copied
// unchanged. The result is NUL-terminated and cut only between whole
// escapes or characters. Returns the length of the whole result without
// its NUL (larger than size - 1 when it was cut); 0 with nothing written
// for an absent text (an empty out when size > 0). out may be null when size
// is 0.
uint64_t v3StrEscapeControls(char* out, uint64_t size, const char* text);
