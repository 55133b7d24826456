// Base64 kind and Basic authorization tests: RFC 4648 vectors, group
// boundaries, slicing, agreement with coreutils base64 both ways, decoder
// tolerance of line breaks and odd padding.
#include "v3/net/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/support.h"
#include "v3/buffer.h"
#include "v3/memory.h"

namespace {

struct Result {
  int dataResult = 0;
  int endResult = 0;
  std::string output;
};

// Runs text through the Base64 kind in the given mode, in slices of the
// given sizes (cycled; empty: one call).
Result Transform(uint32_t mode, const std::string& text, const std::vector<size_t>& slices = {}) {
  Result r;
  ByteBuffer out{};
  TransformContext context{};
  EXPECT_EQ(v3TransformInit(&out, &context, BASE64_KIND, mode, 0, nullptr), 0);
  size_t pos = 0, k = 0;
  while (pos < text.size() && r.dataResult == 0) {
    size_t n = slices.empty() ? text.size() : slices[k++ % slices.size()];
    if (n > text.size() - pos) n = text.size() - pos;
    r.dataResult = v3TransformData(&out, &context, text.data() + pos, n);
    pos += n;
  }
  r.endResult = v3TransformEnd(&out, &context);
  if (r.endResult != 0) v3TransformEnd(&out, &context);
  r.output.resize(v3BufferCount(&out));
  v3BufferGet(r.output.data(), r.output.size(), &out);
  v3BufferFree(&out);
  return r;
}

std::string Encode(const std::string& s, const std::vector<size_t>& slices = {}) {
  Result r = Transform(TRANSFORM_ENCODE, s, slices);
  EXPECT_EQ(r.dataResult, 0);
  EXPECT_EQ(r.endResult, 0);
  return r.output;
}

TEST(Base64Test, EncodesVectorsAndGroupBoundaries) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << c.in;
    EXPECT_EQ(Transform(TRANSFORM_DECODE, c.out).output, c.in) << c.out;
  }
  // A name of 10, ":" and a password of 9: 20 bytes, 28 characters, one "=".
  std::string creds = "abcdefghij:123456789";
  std::string e = Encode(creds);
  EXPECT_EQ(e.size(), 28u);
  EXPECT_EQ(e.back(), '=');
  EXPECT_NE(e[26], '=');
  // 57 bytes fill one group exactly: 76 characters and no line break; 58
  // bytes spill into the next group.
  std::string g57(57, 'x'), g58(58, 'x');
  EXPECT_EQ(Encode(g57).size(), 76u);
  EXPECT_EQ(Encode(g57).find_first_of("\r\n="), std::string::npos);
  EXPECT_EQ(Encode(g58).size(), 80u);
  EXPECT_EQ(Encode(g58).substr(78), "==");
}

TEST(Base64Test, SlicingDoesNotChangeTheResult) {
  std::mt19937 rng(3);
  for (size_t n : {0u, 1u, 56u, 57u, 58u, 113u, 114u, 1000u}) {
    std::string data(n, '\0');
    for (char& c : data) c = char(rng());
    std::string whole = Encode(data);
    EXPECT_EQ(Encode(data, {n / 3, 1, n}), whole) << n;  // three calls, as for credentials
    EXPECT_EQ(Encode(data, {1}), whole) << n;
    EXPECT_EQ(Encode(data, {56, 2, 0, 57}), whole) << n;
    EXPECT_EQ(Transform(TRANSFORM_DECODE, whole, {1}).output, data) << n;
    EXPECT_EQ(Transform(TRANSFORM_DECODE, whole, {3, 5}).output, data) << n;
  }
}

TEST(Base64Test, AgreesWithCoreutils) {
  if (vnxtest::FindProgram("base64").empty()) GTEST_SKIP() << "base64 missing";
  vnxtest::TempDir dir;
  std::mt19937 rng(11);
  for (size_t n : {0u, 1u, 2u, 3u, 55u, 56u, 57u, 58u, 100u, 1234u, 65537u}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (char& c : data) c = char(rng());
    vnxtest::WriteFile(dir / "data", data);
    std::string theirs, wrapped, back;
    ASSERT_EQ(vnxtest::Shell("base64 -w0 " + dir / "data", &theirs), 0);
    EXPECT_EQ(Encode(data, {1 + rng() % 100}), theirs);
    // Their default output wraps lines; the line breaks are skipped.
    ASSERT_EQ(vnxtest::Shell("base64 " + dir / "data", &wrapped), 0);
    Result r = Transform(TRANSFORM_DECODE, wrapped, {1 + rng() % 100});
    EXPECT_EQ(r.endResult, 0);
    EXPECT_EQ(r.output, data);
    // And they read ours.
    vnxtest::WriteFile(dir / "ours", Encode(data));
    ASSERT_EQ(vnxtest::Shell("base64 -d " + dir / "ours", &back), 0);
    EXPECT_EQ(back, data);
  }
}

TEST(Base64Test, DecoderToleranceAndIncompleteGroups) {
  struct Case {
    std::string in, out;
    int endResult;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar", 0},    // line break in the middle
      {" Zm 9v\tYg == ", "foob", 0},   // blanks anywhere
      {"Zm9vYg", "foo", BASE64_INCOMPLETE},  // two characters pending
      {"Zg==Zm9v", "ffoo", 0},          // padding only shortens its own group
      {"====", "", 0},                  // more padding than a group can have
      {"Z===", "", 0},
      {"\x80\xff-_*", "", 0},           // nothing of the alphabet at all
  };
  for (const Case& c : cases) {
    Result r = Transform(TRANSFORM_DECODE, c.in);
    EXPECT_EQ(r.dataResult, 0) << c.in;
    EXPECT_EQ(r.output, c.out) << c.in;
    EXPECT_EQ(r.endResult, c.endResult) << c.in;
  }
  // A padded group split between calls decodes as when whole.
  EXPECT_EQ(Transform(TRANSFORM_DECODE, "Zm8=Zg==", {3, 1, 2}).output, "fof");
}

TEST(Base64Test, BasicAuthorizationLines) {
  char* line = nullptr;
  ASSERT_EQ(v3BasicAuthLine(&line, "Aladdin", "open sesame", false), 0);
  EXPECT_STREQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  v3MemFree(line);
  ASSERT_EQ(v3BasicAuthLine(&line, "proxyuser", "", true), 0);
  EXPECT_STREQ(line, ("Proxy-Authorization: Basic " + Encode("proxyuser:") + "\r\n").c_str());
  v3MemFree(line);
  // Long credentials cross a 57-byte group; still one line.
  std::string name(40, 'n'), password(50, 'p');
  ASSERT_EQ(v3BasicAuthLine(&line, name.c_str(), password.c_str(), true), 0);
  EXPECT_STREQ(line,
               ("Proxy-Authorization: Basic " + Encode(name + ":" + password) + "\r\n").c_str());
  v3MemFree(line);
  // Control characters in credentials cannot break the header apart.
  ASSERT_EQ(v3BasicAuthLine(&line, "a\r\nX-Evil: 1", "b", false), 0);
  EXPECT_EQ(std::string(line).find('\n'), std::string(line).size() - 1);
  v3MemFree(line);

  line = reinterpret_cast<char*>(1);
  EXPECT_EQ(v3BasicAuthLine(&line, nullptr, "x", false), BASE64_NO_MEMORY);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(v3BasicAuthLine(nullptr, "x", "y", false), BASE64_NO_MEMORY);
}

}  // namespace
