// Big-number tests: the documented edge values, conversions at their
// limits, aliasing of results and operands, and a property test against
// python3's integers for multiplication, division and power modulo.
#include "v3/security/bignum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support.h"

namespace {

// A BigNum released at the end of the scope.
struct Num {
  BigNum n{};
  Num() = default;
  explicit Num(int32_t v) { EXPECT_EQ(v3BigNumSetSmall(&n, v), 0); }
  ~Num() { v3BigNumRelease(&n); }
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  BigNum* operator&() { return &n; }
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::string h = hex.size() % 2 ? "0" + hex : hex;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

void SetHex(BigNum* n, const std::string& hex) {
  std::vector<uint8_t> bytes = FromHex(hex);
  ASSERT_EQ(v3BigNumFromBytes(n, bytes.data(), uint32_t(bytes.size() * 8)), 0);
}

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string ToHex(const BigNum* n) {
  uint32_t bits = 0;
  EXPECT_EQ(v3BigNumBitLength(&bits, n), 0);
  uint32_t bytes = (bits + 7) / 8 + 1;
  std::vector<uint8_t> out(bytes);
  EXPECT_EQ(v3BigNumToBytes(out.data(), n, bytes * 8, bytes * 8), 0);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : out) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

// Results are normalised and the words above the length are zero.
void ExpectWellFormed(const BigNum* n) {
  ASSERT_LE(n->length, n->capacity);
  if (n->length > 0) {
    EXPECT_NE(n->digits[n->length - 1], 0u);
  }
  for (int32_t i = n->length; i < n->capacity; ++i) EXPECT_EQ(n->digits[i], 0u) << i;
}

TEST(BigNumTest, PowerModuloEdgeValues) {
  struct Case {
    int32_t base, e, m, expected;
  } cases[] = {
      {3, 0, 7, 1}, {0, 5, 7, 0}, {0, 0, 7, 0},  // zero base decided before zero exponent
      {5, 3, 1, 0}, {4, 13, 497, 445}, {5, 3, 0, 0}, {7, 1, 5, 2}, {2, 10, 1025, 1024},
  };
  for (const Case& c : cases) {
    Num base(c.base), e(c.e), m(c.m), r;
    ASSERT_EQ(v3BigNumPowerModulo(&r, &base, &e, &m), 0);
    Num expected(c.expected);
    EXPECT_EQ(ToHex(&r.n), ToHex(&expected.n)) << c.base << "^" << c.e << " mod " << c.m;
    ExpectWellFormed(&r.n);
  }
  // Result record equal to each operand in turn.
  Num b(4), e(13), m(497);
  ASSERT_EQ(v3BigNumPowerModulo(&b, &b, &e, &m), 0);
  EXPECT_EQ(ToHex(&b.n), "1bd");
  Num b2(4);
  ASSERT_EQ(v3BigNumPowerModulo(&m, &b2, &e, &m), 0);
  EXPECT_EQ(ToHex(&m.n), "1bd");
}

TEST(BigNumTest, DivisionEdgeValues) {
  struct Case {
    const char *a, *b, *q, *r;
  } cases[] = {
      {"07", "03", "2", "1"},
      {"03", "07", "0", "3"},
      {"010000000000000000", "0100000001", "ffffffff", "1"},  // 2^64 / (2^32 + 1)
      {"00", "07", "0", "0"},
      {"07", "00", "0", "0"},
      {"ffffffffffffffffffffffff", "ffffffffffffffffffffffff", "1", "0"},
      {"0100000000000000000000000000000000", "ffffffffffffffff", "10000000000000001", "1"},
  };
  for (const Case& c : cases) {
    Num a, b, q, r;
    SetHex(&a, c.a);
    SetHex(&b, c.b);
    ASSERT_EQ(v3BigNumDivide(&q, &r, &a, &b), 0);
    EXPECT_EQ(ToHex(&q.n), c.q) << c.a << " / " << c.b;
    EXPECT_EQ(ToHex(&r.n), c.r) << c.a << " % " << c.b;
    ExpectWellFormed(&q.n);
    ExpectWellFormed(&r.n);
    Num r2;
    ASSERT_EQ(v3BigNumModulo(&r2, &a, &b), 0);
    EXPECT_EQ(ToHex(&r2.n), c.r);
  }
  // One result may be omitted, and results may be the operands.
  Num a(7), b(3), q;
  ASSERT_EQ(v3BigNumDivide(&q, nullptr, &a, &b), 0);
  EXPECT_EQ(ToHex(&q.n), "2");
  ASSERT_EQ(v3BigNumDivide(&a, &b, &a, &b), 0);
  EXPECT_EQ(ToHex(&a.n), "2");
  EXPECT_EQ(ToHex(&b.n), "1");
  EXPECT_EQ(v3BigNumDivide(nullptr, nullptr, &a, &b), -1);
}

TEST(BigNumTest, MultiplyAliasesAndSigns) {
  Num a, b;
  SetHex(&a, "fedcba9876543210ffffffff");
  SetHex(&b, "123456789abcdef");
  const std::string product = "121fa00ad77d742235a1df76dea157776543211";
  Num r;
  ASSERT_EQ(v3BigNumMultiply(&r, &a, &b), 0);
  EXPECT_EQ(ToHex(&r.n), product);
  ASSERT_EQ(v3BigNumMultiply(&a, &a, &b), 0);  // r is a
  EXPECT_EQ(ToHex(&a.n), product);
  ASSERT_EQ(v3BigNumMultiply(&b, &a, &b), 0);  // r is b
  EXPECT_EQ(v3BigNumMultiply(&b, &b, &b), 0);  // all three the same record
  ExpectWellFormed(&b.n);

  Num m3(-3), p4(4), m4(-4), out;
  ASSERT_EQ(v3BigNumMultiply(&out, &m3, &p4), 0);
  EXPECT_EQ(out.n.negative, 1u);
  Num m12(-12), p12(12);
  EXPECT_EQ(v3BigNumCompare(&out.n, &m12.n), 0);
  ASSERT_EQ(v3BigNumMultiply(&out, &m3, &m4), 0);
  EXPECT_EQ(v3BigNumCompare(&out.n, &p12.n), 0);
  Num zero(0);
  ASSERT_EQ(v3BigNumMultiply(&out, &m3, &zero), 0);
  EXPECT_TRUE(v3BigNumIsZero(&out.n));
  EXPECT_EQ(out.n.negative, 0u);
}

TEST(BigNumTest, CompareAndBitLength) {
  // Ordered from smallest to largest; the one-word zero equals the empty one.
  Num big, negBig;
  SetHex(&big, "0100000000");
  ASSERT_EQ(v3BigNumCopy(&negBig, &big), 0);
  negBig.n.negative = 1;
  Num m5(-5), m3(-3), empty, zero(0), one(1), max(0x7fffffff);
  BigNum* order[] = {&negBig.n, &m5.n, &m3.n, &empty.n, &one.n, &max.n, &big.n};
  for (size_t i = 0; i < std::size(order); ++i) {
    for (size_t j = 0; j < std::size(order); ++j) {
      int expected = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(v3BigNumCompare(order[i], order[j]), expected) << i << " vs " << j;
    }
  }
  EXPECT_EQ(v3BigNumCompare(&zero.n, &empty.n), 0);
  EXPECT_TRUE(v3BigNumIsZero(&zero.n));

  struct Case {
    const char* hex;
    uint32_t bits;
  } cases[] = {{"00", 0}, {"01", 1}, {"ff", 8}, {"0100000000", 33}, {"80000000", 32}};
  for (const Case& c : cases) {
    Num n;
    SetHex(&n, c.hex);
    uint32_t bits = 99;
    ASSERT_EQ(v3BigNumBitLength(&bits, &n.n), 0);
    EXPECT_EQ(bits, c.bits) << c.hex;
  }
  uint32_t bits = 99;
  ASSERT_EQ(v3BigNumBitLength(&bits, &zero.n), 0);
  EXPECT_EQ(bits, 0u);
}

TEST(BigNumTest, BytesConversionLimits) {
  // 128 zero bytes give the empty value; written back into 127 bytes.
  std::vector<uint8_t> zeros(128, 0);
  Num n;
  ASSERT_EQ(v3BigNumFromBytes(&n, zeros.data(), 1024), 0);
  EXPECT_EQ(n.n.length, 0);
  std::vector<uint8_t> out(127, 0xEE);
  ASSERT_EQ(v3BigNumToBytes(out.data(), &n, 1016, 1016), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(127, 0));

  // Leading zero bytes and odd byte counts (a partial top word).
  const std::vector<uint8_t> bytes = {0, 0, 0x01, 0x02, 0x03, 0x04, 0x05};
  ASSERT_EQ(v3BigNumFromBytes(&n, bytes.data(), 56), 0);
  EXPECT_EQ(ToHex(&n.n), "102030405");
  ExpectWellFormed(&n.n);
  std::vector<uint8_t> back(7, 0xEE);
  ASSERT_EQ(v3BigNumToBytes(back.data(), &n.n, 56, 56), 0);
  EXPECT_EQ(back, bytes);

  // A value of 1017 bits does not fit a limit of 1016 bits; out untouched.
  std::vector<uint8_t> wide(128, 0);
  wide[0] = 0x01;
  ASSERT_EQ(v3BigNumFromBytes(&n, wide.data(), 1024), 0);
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(v3BigNumToBytes(out.data(), &n.n, 1016, 1016), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(127, 0xEE));
  // Bit counts must be whole bytes and below the record limit.
  EXPECT_EQ(v3BigNumToBytes(out.data(), &n.n, 1020, 1016), -1);
  EXPECT_EQ(v3BigNumFromBytes(&n, wide.data(), 1020), -1);
  EXPECT_EQ(v3BigNumFromBytes(&n, wide.data(), 2147483592u), -1);
  // The failed reads left the earlier value in place.
  EXPECT_EQ(ToHex(&n.n), "1" + std::string(254, '0'));
}

// Random operands of many sizes and shapes against python3's integers.
TEST(BigNumTest, AgreesWithPythonIntegers) {
  if (vnxtest::FindProgram("python3").empty()) GTEST_SKIP() << "python3 missing";
  std::mt19937_64 rng(20240611);
  // A value with the given bit length, random or of a structured shape
  // (all ones, a single bit, alternating words) that stresses carries.
  auto make = [&](uint32_t bits, bool nonZero) {
    std::string hex;
    if (bits == 0) return std::string(nonZero ? "1" : "0");
    uint32_t nibbles = (bits + 3) / 4;
    int shape = int(rng() % 4);
    for (uint32_t i = 0; i < nibbles; ++i) {
      int v = shape == 0 ? 15 : shape == 1 ? (i == 0 ? 1 : 0) : shape == 2 ? ((i / 8) % 2 ? 15 : 0)
                                                                            : int(rng() % 16);
      hex += "0123456789abcdef"[v];
    }
    if (hex.find_first_not_of('0') == std::string::npos) hex.back() = '1';
    return hex;
  };
  struct Case {
    std::string a, b, m, e;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 160; ++i) {
    Case c;
    c.a = make(uint32_t(rng() % 1100), i % 2 == 0);
    c.b = make(1 + uint32_t(rng() % 600), true);
    c.m = make(1 + uint32_t(rng() % (i < 140 ? 600 : 80)), true);
    c.e = make(uint32_t(rng() % (i < 140 ? 90 : 700)), false);
    if (i % 2 == 1) c.a = make(uint32_t(rng() % 1100), true);
    cases.push_back(c);
  }
  vnxtest::TempDir dir;
  std::string input;
  for (const Case& c : cases) input += c.a + " " + c.b + " " + c.m + " " + c.e + "\n";
  vnxtest::WriteFile(dir / "in.txt", input);
  vnxtest::WriteFile(dir / "ref.py",
                     "import sys\n"
                     "for line in open(sys.argv[1]):\n"
                     "    a, b, m, e = (int(x, 16) for x in line.split())\n"
                     "    print('%x %x %x %x' % (a * b, a // b, a % b, pow(a, e, m) if a else 0))\n");
  std::string out;
  ASSERT_EQ(vnxtest::Shell("python3 " + dir / "ref.py" + " " + dir / "in.txt", &out), 0);
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string product, quotient, remainder, power;
    ASSERT_TRUE(lines >> product >> quotient >> remainder >> power);
    Num a, b, m, e, r, q, rem, p;
    SetHex(&a, c.a);
    SetHex(&b, c.b);
    SetHex(&m, c.m);
    SetHex(&e, c.e);
    SCOPED_TRACE("a=" + c.a + " b=" + c.b + " m=" + c.m + " e=" + c.e);
    ASSERT_EQ(v3BigNumMultiply(&r, &a, &b), 0);
    EXPECT_EQ(ToHex(&r.n), product);
    ASSERT_EQ(v3BigNumDivide(&q, &rem, &a, &b), 0);
    EXPECT_EQ(ToHex(&q.n), quotient);
    EXPECT_EQ(ToHex(&rem.n), remainder);
    ASSERT_EQ(v3BigNumPowerModulo(&p, &a, &e, &m), 0);
    EXPECT_EQ(ToHex(&p.n), power);
    ExpectWellFormed(&r.n);
    ExpectWellFormed(&q.n);
    ExpectWellFormed(&rem.n);
    ExpectWellFormed(&p.n);
  }
}

}  // namespace
