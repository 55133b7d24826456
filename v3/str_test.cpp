// Bounded string helpers and the integer parser.
#include "v3/str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(StrCopy, CopiesOnlyWhatFitsWhole) {
  char dst[8];
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(v3StrCopy(dst, "abc", 4), 0);
  EXPECT_STREQ(dst, "abc");

  // Refilling with 'x' tells an untouched destination from the "abc" left by the copy above.
  // "abcd" measures 4, more than size - 1 = 3, so the refusal comes before memcpy.
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(v3StrCopy(dst, "abcd", 4), -1);
  EXPECT_EQ(dst[0], 'x') << "a refused copy must leave the destination untouched";

  // A size of 1 has room for the NUL alone: the empty text fits and "a" does not. Size 0 is
  // refused up front, because size - 1 would wrap around to a huge limit.
  EXPECT_EQ(v3StrCopy(dst, "", 1), 0);
  EXPECT_EQ(dst[0], '\0');
  EXPECT_EQ(v3StrCopy(dst, "a", 1), -1);
  EXPECT_EQ(v3StrCopy(dst, "a", 0), -1);
  EXPECT_EQ(v3StrCopy(nullptr, "a", 4), -1);
  EXPECT_EQ(v3StrCopy(dst, nullptr, 4), -1);
}

TEST(StrLenCompareChar, Basics) {
  EXPECT_EQ(v3StrLen("hello"), 5u);
  EXPECT_EQ(v3StrLen(""), 0u);
  EXPECT_EQ(v3StrLen(nullptr), 0u);

  // One shared pointer is needed for the row with n = 0, where only the addresses decide the
  // result.
  const char* same = "abc";
  // The wanted values are exact byte differences, not just signs: "port" against "portable" first
  // differs at index 4, giving 0 - 'a' = -97. With n = 4 the loop ends before that index and the
  // texts count as equal.
  struct {
    const char* a;
    const char* b;
    uint64_t n;
    int want;
  } const compares[] = {
      {"abc", "abc", 10, 0},
      {"abcdef", "abcxyz", 3, 0},
      {"portable", "port", 4, 0},
      {"port", "portable", 5, -int('a')},
      {"abc", "abd", 3, 'c' - 'd'},
      {"\xe9", "a", 1, 0xe9 - 'a'},  // bytes compare as unsigned
      {nullptr, "a", 3, -1},
      {"a", "b", 0, -1},
      {same, same, 0, 0},
      {nullptr, nullptr, 5, 0},
  };
  for (const auto& c : compares) {
    EXPECT_EQ(v3StrCompare(c.a, c.b, c.n), c.want)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)") << " n=" << c.n;
  }

  const char* text = "key=value";
  EXPECT_EQ(v3StrChar(text, '=', 100), text + 3);
  EXPECT_EQ(v3StrChar(text, '=', 3), nullptr);
  EXPECT_EQ(v3StrChar(text, '=', 4), text + 3);
  EXPECT_EQ(v3StrChar("ab\0=c", '=', 10), nullptr) << "stops at the NUL";
  // The cast selects the const overload; a bare nullptr would be ambiguous between the two.
  EXPECT_EQ(v3StrChar(static_cast<const char*>(nullptr), '=', 10), nullptr);
}

TEST(StrStr, StartMustLieInsideTheBound) {
  // The pattern's length is checked before any scan, so "abc" with n = 3 finds nothing in "abcdef"
  // although it matches at offset 0: 3 > n - 1. With n = 4 the same pattern passes.
  struct {
    const char* text;
    const char* pattern;
    uint64_t n;
    int want;  // offset of the match, -1 for none
  } const cases[] = {
      {"hello world", "world", 100, 6},
      {"Content-Length: 12", "Content-Length: ", 19, 0},
      {"aaab", "ab", 10, 2},
      {"hello", "lo", 4, 3},   // start at n - 1 and the text ends right after the match
      {"hellox", "lo", 4, -1}, // start at n - 1 but the text goes on
      {"hello", "lo", 3, -1},  // start beyond the bound
      {"abcdef", "bc", 3, 1},  // the match may run past the bound
      {"abcdef", "abc", 3, -1},  // pattern longer than n - 1
      {"abcdef", "abc", 4, 0},
      {"abc", "abcd", 10, -1},
      {"abc", "x", 1, -1},
      {"abc", "a", 0, -1},
      {"", "a", 5, -1},
      {"abc", "", 5, -1},
  };
  for (const auto& c : cases) {
    const char* got = v3StrStr(c.text, c.pattern, c.n);
    const int offset = got ? int(got - c.text) : -1;
    EXPECT_EQ(offset, c.want) << c.text << " / " << c.pattern << " n=" << c.n;
  }
  EXPECT_EQ(v3StrStr(static_cast<const char*>(nullptr), "a", 5), nullptr);
  EXPECT_EQ(v3StrStr("abc", nullptr, 5), nullptr);
}

TEST(CharClass, Table) {
  EXPECT_EQ(v3CharClass('0'), 0);
  EXPECT_EQ(v3CharClass('9'), 9);
  EXPECT_EQ(v3CharClass('A'), 10);
  EXPECT_EQ(v3CharClass('a'), 10);
  EXPECT_EQ(v3CharClass('z'), 35);
  EXPECT_EQ(v3CharClass('+'), V3_CLASS_SIGN);
  EXPECT_EQ(v3CharClass('-'), V3_CLASS_SIGN);
  EXPECT_EQ(v3CharClass('.'), V3_CLASS_POINT);
  for (int c : {8, 9, 10, 11, 12, 13, 32, 160}) EXPECT_EQ(v3CharClass(uint8_t(c)), V3_CLASS_SPACE) << c;
  // Most of these bytes sit just outside a classified range, to catch a loop bound that is off by
  // one: 7 and 14 around 8..13, '@' and '[' around the capitals, 159 and 161 around 160.
  for (int c : {0, 7, 14, 31, int('_'), int('@'), int('['), 127, 159, 161, 255}) {
    EXPECT_EQ(v3CharClass(uint8_t(c)), V3_CLASS_OTHER) << c;
  }
}

struct ParseCase {
  const char* text;
  uint32_t width;
  int isSigned;
  uint32_t base;
  int rc;
  int64_t value;  // what *out holds afterwards (read in the width)
  int end;        // offset of *end on success
};

// Nonzero, so that "nothing stored" differs from the 0 stored when there is no digit. Its top bit
// is clear, so it reads the same as a signed or an unsigned 32-bit value.
constexpr int64_t UNTOUCHED = 0x5A5A5A5A;

// The limit rows follow from max / base. For unsigned 32-bit decimal that is 429496729:
// "4294967289" has reached 429496728 before its last digit and passes, while "4294967290" has
// reached 429496729 and is refused whatever digit follows. Negative numbers are bounded by the
// positive maximum, since the sign is applied after the loop, so "-2147483648" is refused too.
TEST(ParseInt, Table) {
  const ParseCase cases[] = {
      {"  42abc", 4, 0, 10, 0, 42, 4},
      {"abc", 4, 0, 10, -1, 0, 0},  // no digit: 0 is stored anyway
      {"", 4, 0, 10, -1, 0, 0},
      {"-3", 4, 0, 10, -1, UNTOUCHED, 0},  // '-' without the signed flag
      {"-0", 4, 0, 10, -1, UNTOUCHED, 0},
      {"+7", 4, 0, 10, 0, 7, 2},
      {"- 5", 4, 1, 10, -1, 0, 0},
      {"\t\n\v\f\r \xa0" "12", 4, 0, 10, 0, 12, 9},
      {"12.5", 4, 0, 10, 0, 12, 2},
      // Unsigned 32-bit: refused once the value reaches max / base.
      {"4294967289", 4, 0, 10, 0, 4294967289, 10},
      {"4294967290", 4, 0, 10, -1, UNTOUCHED, 0},
      {"4294967295", 4, 0, 10, -1, UNTOUCHED, 0},
      {"99999999999", 4, 0, 10, -1, UNTOUCHED, 0},
      {"ffffffef", 4, 0, 16, 0, 0xffffffef, 8},
      {"fffffff0", 4, 0, 16, -1, UNTOUCHED, 0},
      // Signed 32-bit.
      {"2147483639", 4, 1, 10, 0, 2147483639, 10},
      {"2147483640", 4, 1, 10, -1, UNTOUCHED, 0},
      {"-2147483639", 4, 1, 10, 0, -2147483639, 11},
      {"-2147483648", 4, 1, 10, -1, UNTOUCHED, 0},
      // 64-bit.
      {"18446744073709551609", 8, 0, 10, 0, int64_t(18446744073709551609ull), 20},
      {"18446744073709551610", 8, 0, 10, -1, UNTOUCHED, 0},
      {"9223372036854775799", 8, 1, 10, 0, 9223372036854775799, 19},
      {"9223372036854775800", 8, 1, 10, -1, UNTOUCHED, 0},
      {"-9223372036854775799", 8, 1, 10, 0, -9223372036854775799, 20},
      {"123456789ABCDEF", 8, 0, 16, 0, 0x123456789ABCDEF, 15},
      {"4294967296", 8, 0, 10, 0, 4294967296, 10},
      // Bases.
      {"1f", 4, 0, 16, 0, 31, 2},
      {"1F;", 4, 0, 16, 0, 31, 2},
      {"1012", 4, 0, 2, 0, 5, 3},
      {"zz", 4, 0, 36, 0, 1295, 2},
      {"0x1F", 4, 0, 0, 0, 31, 4},
      {"017", 4, 0, 0, 0, 15, 3},
      {"42", 4, 0, 0, 0, 42, 2},
      {"0x", 4, 0, 0, 0, 0, 1},  // a bare "0x" is the number 0 followed by 'x'
      // Refused arguments.
      {"12", 4, 0, 1, -1, UNTOUCHED, 0},
      {"12", 4, 0, 37, -1, UNTOUCHED, 0},
      {"12", 2, 0, 10, -1, UNTOUCHED, 0},
      {"12", 16, 0, 10, -1, UNTOUCHED, 0},
  };
  for (const ParseCase& c : cases) {
    // An 8-byte slot pre-filled on both halves shows that a 4-byte parse
    // writes exactly 4 bytes.
    uint64_t slot[2] = {uint64_t(UNTOUCHED) | uint64_t(UNTOUCHED) << 32, 0xA5A5A5A5A5A5A5A5ull};
    // Reset for every row, so that a failing parse that sets end is noticed below.
    const char* end = nullptr;
    const int rc = v3ParseInt(slot, c.width, c.isSigned, &end, c.text, c.base);
    EXPECT_EQ(rc, c.rc) << c.text << " base " << c.base;
    int64_t value;
    // Refused 8-byte rows are read as 4 bytes as well: the fill repeats UNTOUCHED in both halves,
    // so a full read would not equal the expected value.
    if (c.width == 8 && c.rc == 0) {
      std::memcpy(&value, slot, 8);
    } else {
      int32_t v32;
      std::memcpy(&v32, slot, 4);
      // Unsigned rows must be widened without sign extension, or 4294967289 would come out as -7.
      value = c.isSigned ? int64_t(v32) : int64_t(uint32_t(v32));
    }
    if (c.width != 8) {
      uint32_t high;
      std::memcpy(&high, reinterpret_cast<char*>(slot) + 4, 4);
      EXPECT_EQ(high, uint32_t(UNTOUCHED)) << c.text << ": wrote past 4 bytes";
    }
    EXPECT_EQ(value, c.value) << c.text << " base " << c.base;
    EXPECT_EQ(slot[1], 0xA5A5A5A5A5A5A5A5ull) << c.text;
    if (c.rc == 0) {
      // EXPECT_EQ on character pointers compares addresses, which is what an end position needs.
      EXPECT_EQ(end, c.text + c.end) << c.text;
    } else {
      EXPECT_EQ(end, nullptr) << c.text << ": end set on failure";
    }
  }
}

TEST(ParseInt, AbsentArguments) {
  uint32_t out = 9;
  EXPECT_EQ(v3ParseInt(nullptr, 4, 0, nullptr, "12", 10), -1);
  EXPECT_EQ(v3ParseInt(&out, 4, 0, nullptr, nullptr, 10), -1);
  EXPECT_EQ(out, 9u);
  EXPECT_EQ(v3ParseInt(&out, 4, 0, nullptr, "12", 10), 0) << "end is optional";
  EXPECT_EQ(out, 12u);
}

TEST(EscapeControls, ControlCharactersBecomeVisibleOrdinaryTextStays) {
  // Literals such as "\x9b" "31m" are split because a hex escape takes in every hex digit after
  // it. In the cut sequence, 0xE2 0x82 meets the NUL where a third byte is due, so the lead is
  // copied as an 8-bit byte and 0x82 is then escaped on its own.
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "Welcome back! 100% of units done; see C:\\dir.", "Welcome back! 100% of units done; see C:\\dir."},
      {"forged log line", "hi\n[12:00:00] + Results successfully sent",
       "hi\\n[12:00:00] + Results successfully sent"},
      {"CR and tab", "a\rb\tc", "a\\rb\\tc"},
      {"ESC sequence and OSC title", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"other C0 and DEL", "\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"UTF-8 text unchanged", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"UTF-8 encoded CSI (U+009B)", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},
      {"no-break space U+00A0 is text", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"bare C1 byte", "a\x9b" "31m", "a\\x9b31m"},
      {"Latin-1 letter stays", "caf\xe9", "caf\xe9"},
      {"broken sequence: lead kept, C1 continuation escaped", "\xe2\x9b" "x", "\xe2\\x9bx"},
      {"overlong form is no character", "\xc0\x8a", "\xc0\\x8a"},
      {"sequence cut by the end", "ab\xe2\x82", "ab\xe2\\x82"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is exactly the promised maximum: three control bytes get 3 * 4 + 1 = 13, filled
    // completely. The '#' fill would expose a missing NUL.
    std::string out(V3_ESCAPE_GROWTH * c.text.size() + 1, '#');
    EXPECT_EQ(v3StrEscapeControls(out.data(), out.size(), c.text.c_str()), c.shown.size());
    EXPECT_EQ(std::string(out.c_str()), c.shown);
  }

  // A small buffer keeps whole escapes and reports the full length.
  char small[6];
  // Five bytes are usable. After "ab" the escape would need 2 + 4 = 6, so output stops there for
  // good, even though "c" would still fit; the total goes on counting to 2 + 4 + 2 = 8.
  EXPECT_EQ(v3StrEscapeControls(small, sizeof small, "ab\x1b" "cd"), 8u);
  EXPECT_STREQ(small, "ab");
  // The second three-byte character would need a sixth byte, so it is dropped whole rather than
  // split.
  EXPECT_EQ(v3StrEscapeControls(small, sizeof small, "\xe2\x82\xac\xe2\x82\xac"), 6u);
  EXPECT_STREQ(small, "\xe2\x82\xac");
  EXPECT_EQ(v3StrEscapeControls(nullptr, 0, "a\n"), 3u);
  // The buffer still holds the previous result, so the empty text checked next proves that the
  // terminator is written even for an absent text.
  EXPECT_EQ(v3StrEscapeControls(small, sizeof small, nullptr), 0u);
  EXPECT_STREQ(small, "");
  // The worst case fits the stated growth: every byte a four-byte escape.
  const std::string worst(50, '\x1b');
  std::string out(V3_ESCAPE_GROWTH * worst.size() + 1, '#');
  EXPECT_EQ(v3StrEscapeControls(out.data(), out.size(), worst.c_str()), 200u);
  // The returned total also counts what did not fit, so only the stored length shows that nothing
  // was cut.
  EXPECT_EQ(std::strlen(out.c_str()), 200u);
}

}  // namespace
