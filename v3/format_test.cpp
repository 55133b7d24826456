// The formatting engine's conversions, its limits and its three outputs.
#include "v3/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "testing/support.h"
#include "v3/file.h"
#include "v3/int128.h"

namespace {

// Checks the formatting engine through its public functions, comparing both the text and the
// returned counts. F formats into a local buffer and returns a std::string built from the count,
// so NUL bytes inside the output survive and the conversion table can hold results as plain
// values. FormatInto calls the engine directly to show what the buffer functions hide, such as the
// missing terminator. The last two tests send output to a temporary file, one through a library
// file and one by redirecting standard output, then read the bytes back. F keeps at most 511
// characters, so longer expected text would be cut.
std::string F(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const uint64_t n = v3PrintBufV(buffer, sizeof buffer, format, args);
  va_end(args);
  return std::string(buffer, n);
}

// Takes the high half first, as a number is written, and assigns by field name because the struct
// stores the low half first: I128(1, 0) is 2^64.
v3Int128 I128(uint64_t high, uint64_t low) {
  v3Int128 v;
  v.high = high;
  v.low = low;
  return v;
}

// got is filled while the array is built, so the conversions have run before the first comparison;
// what names the row in a failure message.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

TEST(Format, ConversionTable) {
  // 31 is 1F, which needs 6 leading zeros on a 32-bit host and 14 on a 64-bit one.
  const std::string pointerOf31 =
      sizeof(void*) == 4 ? "0000001F" : "000000000000001F";
  // The casts matter: variadic arguments are not converted to what the directive expects, so a
  // value of another width would be misread. In "[%d%x]%u" the first two directives consume
  // nothing, so the single 7 reaches %u. In "%lu" the directive ends at 'l', and 'u' is then plain
  // text. The "%.3b" row gives std::string an explicit length, since a bare literal would end at
  // its NUL.
  const Case cases[] = {
      {"percent", F("100%%"), "100%"},
      {"plain text", F("abc"), "abc"},
      {"c low byte", F("%c%c", uint32_t('A'), uint32_t(0x142)), "AB"},
      {"c ignores width", F("%5c|", uint32_t('x')), "x|"},
      {"s needs a precision", F("[%s]", "abc"), "[]"},
      {"s precision cuts", F("%.3s", "abcdef"), "abc"},
      {"s stops at NUL", F("%.10s", "ab"), "ab"},
      {"s star precision", F("%.*s|", uint32_t(2), "hello"), "he|"},
      {"s star zero", F("%.*s|", uint32_t(0), "hello"), "|"},
      {"s null address", F("<%.5s>", static_cast<const char*>(nullptr)), "<>"},
      {"s ignores width", F("%10.2s|", "abc"), "ab|"},
      {"b raw bytes", F("%.3b", "a\0b"), std::string("a\0b", 3)},
      {"b star", F("%.*b", uint32_t(2), "xyz"), "xy"},
      {"b needs a precision", F("[%b]", "abc"), "[]"},
      {"u", F("%u", uint32_t(10)), "10"},
      {"u zero", F("%u", uint32_t(0)), "0"},
      {"u max", F("%u", uint32_t(4294967295u)), "4294967295"},
      {"v max", F("%v", uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {"w 2^64", F("%w", I128(1, 0)), "18446744073709551616"},
      {"w max", F("%w", I128(~0ull, ~0ull)), "340282366920938463463374607431768211455"},
      {"i negative", F("%i", int32_t(-5)), "-5"},
      {"i min", F("%i", int32_t(INT32_MIN)), "-2147483648"},
      {"j min", F("%j", int64_t(INT64_MIN)), "-9223372036854775808"},
      {"j positive", F("%j", int64_t(1234567890123)), "1234567890123"},
      {"k minus one", F("%k", I128(~0ull, ~0ull)), "-1"},
      {"k min", F("%k", I128(1ull << 63, 0)), "-170141183460469231731687303715884105728"},
      {"k positive", F("%k", I128(0, 42)), "42"},
      {"X", F("%X", uint32_t(255)), "FF"},
      {"X zero", F("%X", uint32_t(0)), "0"},
      {"Y", F("%Y", uint64_t(4886718345ull)), "123456789"},
      {"Y max", F("%Y", ~uint64_t(0)), "FFFFFFFFFFFFFFFF"},
      {"Z", F("%Z", I128(1ull << 63, 0xABC)), "80000000000000000000000000000ABC"},
      {"p keeps leading zeros", F("%p", reinterpret_cast<const void*>(uintptr_t(31))), pointerOf31},
      {"width pads left", F("%5i", int32_t(-5)), "   -5"},
      {"zero pad before sign", F("%05i", int32_t(-5)), "000-5"},
      {"left align", F("%-4u|", uint32_t(7)), "7   |"},
      {"left wins over zero", F("%-03u|", uint32_t(7)), "7  |"},
      {"zero pad hex", F("%08X", uint32_t(0xBEEF)), "0000BEEF"},
      {"width smaller than number", F("%2u", uint32_t(12345)), "12345"},
      {"star width", F("%*u|", uint32_t(4), uint32_t(7)), "   7|"},
      {"star width zero is none", F("%*u|", uint32_t(0), uint32_t(7)), "7|"},
      {"precision ignored by integers", F("%.2u", uint32_t(12345)), "12345"},
      {"wide number padded", F("%25w", I128(1, 0)), "     18446744073709551616"},
      {"f default precision", F("%f", 3.5), "3.500000"},
      {"f precision", F("%.2f", 3.14159), "3.14"},
      {"f no decimals", F("%.0f", 99.6), "100"},
      {"f padded negative", F("%8.2f", -1.5), "   -1.50"},
      {"f zero pad before sign", F("%08.2f", -1.5), "000-1.50"},
      {"F exponent", F("%F", 150.0), "1.500000E+02"},
      {"F small", F("%.2F", 0.00123), "1.23E-03"},
      {"NaN", F("%f", std::nan("")), "NaN"},
      {"Inf", F("%f", HUGE_VAL), "Inf"},
      {"minus Inf padded", F("%6F", -HUGE_VAL), "  -Inf"},
      {"d and x vanish", F("[%d%x]%u", uint32_t(7)), "[]7"},
      {"length modifier vanishes", F("%lu", uint32_t(5)), "u"},
      {"cut-off directive", F("abc%"), "abc"},
      {"cut-off width", F("abc%05"), "abc"},
      {"mixed", F("%.*s:%u %X", uint32_t(4), "hostname", uint32_t(8080), uint32_t(0x1F)),
       "host:8080 1F"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Format, LargeFixedValueIsComplete) {
  // Beyond the engine's small buffer: 2^1000 has 302 integer digits, all
  // exact in binary floating point.
  const std::string s = F("%.1f", std::ldexp(1.0, 1000));
  // 302 integer digits, the point and one decimal make 304. This must stop the test on failure,
  // because size() - 6 below would wrap around for a shorter string.
  ASSERT_EQ(s.size(), 304u);
  EXPECT_EQ(s.substr(0, 10), "1071508607");
  EXPECT_EQ(s.substr(s.size() - 6), "9376.0");
}

TEST(Format, CountLimitsAndBufferEnds) {
  char buf[16];

  // Filling with 'x' makes bytes that were not written recognisable afterwards.
  std::memset(buf, 'x', sizeof buf);
  // A size of 4 leaves room for three characters: "123456" is cut to "123" and the NUL lands at
  // index 3.
  EXPECT_EQ(v3PrintBuf(buf, 4, "%u", uint32_t(123456)), 3u);
  EXPECT_STREQ(buf, "123");

  std::memset(buf, 'x', sizeof buf);
  // With a size of 1 only the NUL fits, and the byte after it must stay 'x'.
  EXPECT_EQ(v3PrintBuf(buf, 1, "abc"), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');

  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(v3PrintBuf(buf, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(v3PrintBuf(nullptr, 8, "abc"), 0u);
  // buf[0] is still 'x' from the fill above, so the next check proves that an absent format
  // nevertheless leaves an empty, terminated string.
  EXPECT_EQ(v3PrintBuf(buf, 8, nullptr), 0u);
  EXPECT_EQ(buf[0], '\0');

  // Padding also stops at the limit.
  std::memset(buf, 'x', sizeof buf);
  // The width asks for almost four billion blanks, yet only five fit, so the digit itself is never
  // reached.
  EXPECT_EQ(v3PrintBuf(buf, 6, "%*u", uint32_t(4000000000u), uint32_t(1)), 5u);
  EXPECT_STREQ(buf, "     ");
}

// The null file together with a buffer selects memory output; maximum is passed on unchanged, with
// no place reserved for a NUL.
uint64_t FormatInto(char* buffer, uint64_t maximum, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint64_t n = v3Format(nullptr, buffer, maximum, format, args);
  va_end(args);
  return n;
}

TEST(Format, EngineWritesNoTerminator) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(FormatInto(buf, 3, "abcdef"), 3u);
  // Six bytes are compared though three were written, so a NUL at index 3 would show up.
  EXPECT_EQ(std::string(buf, 6), "abcxxx");
  EXPECT_EQ(FormatInto(buf, 0, "abcdef"), 0u);
  EXPECT_EQ(FormatInto(buf, 5, nullptr), 0u);
  EXPECT_EQ(std::string(buf, 6), "abcxxx");
}

TEST(Format, PrintFileWritesEverything) {
  vnxtest::TempDir dir;
  const std::string path = dir / "out.txt";
  v3File file{};
  ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_WRITE | V3_FILE_CREATE, V3_LOCK_NONE), 0);
  // More than the engine gathers in one block, so several writes happen.
  const std::string longText(1500, 'q');
  // The length is cast because size_t is wider than the uint32_t that '*' reads on a 64-bit host.
  const uint64_t n = v3PrintFile(&file, "[%.*s]%1000u\n", uint32_t(longText.size()),
                                 longText.c_str(), uint32_t(7));
  // The text, two brackets, a number padded to 1000 and the newline: 2503 in total.
  EXPECT_EQ(n, 1500u + 2 + 1000 + 1);
  // "keyname" is cut to five characters; with '=', "-3" and the newline that makes 9.
  EXPECT_EQ(v3PrintFile(&file, "%.5s=%i\n", "keyname", int32_t(-3)), 9u);
  ASSERT_EQ(v3FileClose(&file), 0);
  const std::string want = "[" + longText + "]" + std::string(999, ' ') + "7\n" + "keyna=-3\n";
  EXPECT_EQ(vnxtest::ReadFile(path), want);

  EXPECT_EQ(v3PrintFile(nullptr, "abc"), 0u);
}

TEST(Format, PrintGoesToStandardOutputAndFlushes) {
  vnxtest::TempDir dir;
  const std::string path = dir / "stdout.txt";
  // Empties the stream first, or text buffered earlier would end up in the test's file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real output, needed to restore it after the calls.
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Descriptor 1 now refers to the file by itself, so fd can be closed at once.
  dup2(fd, STDOUT_FILENO);
  close(fd);
  const uint64_t n = v3Print("Bad Argument(s) received: %.*s %u\n", uint32_t(3), "-xyz", uint32_t(42));
  const uint64_t none = v3Print(nullptr);
  // No fflush here: v3Print must have flushed before the descriptor moves back.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  const std::string want = "Bad Argument(s) received: -xy 42\n";
  // The checks wait until the descriptor is restored, so that failure messages reach the real
  // output and not the file.
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(vnxtest::ReadFile(path), want);
}

}  // namespace
