// Digest tests: published vectors (RFC 1321, FIPS 180), the CRC-32 check
// value, agreement with the openssl tool (and python's zlib for CRC-32) on
// random data fed in random slices, and the context state rules. SHA-1 runs
// both on the processor-specific path and on the portable rounds.
#include "v3/security/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support.h"

namespace {

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Digests data in the given slice sizes (cycled), returns the 32-byte
// value in hexadecimal.
std::string Digest(const DigestCallbacks& algorithm, const std::string& data,
                   const std::vector<size_t>& slices = {}) {
  HashContext context{};
  EXPECT_EQ(v3HashBegin(&context, algorithm), 0);
  size_t pos = 0, k = 0;
  while (pos < data.size()) {
    size_t n = slices.empty() ? data.size() : slices[k++ % slices.size()];
    if (n > data.size() - pos) n = data.size() - pos;
    EXPECT_EQ(v3HashUpdate(&context, data.data() + pos, n), 0);
    pos += n;
  }
  uint8_t digest[HASH_DIGEST_SIZE];
  std::memset(digest, 0xEE, sizeof digest);
  EXPECT_EQ(v3HashEnd(digest, &context), 0);
  return Hex(digest, sizeof digest);
}

std::string Padded(const std::string& hex) { return hex + std::string(64 - hex.size(), '0'); }

// Runs every test once with the CPU's SHA instructions allowed and once
// with the portable SHA-1 rounds only.
class HashTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    v3HashAllowAcceleration(GetParam());
    if (GetParam() && !v3HashSha1Accelerated()) GTEST_SKIP() << "no processor-specific SHA-1 code on this CPU";
  }
  void TearDown() override { v3HashAllowAcceleration(true); }
};

INSTANTIATE_TEST_SUITE_P(Sha1Paths, HashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cpu" : "portable"; });

struct Vector {
  const DigestCallbacks* algorithm;
  const char* input;
  size_t repeat;
  const char* expected;
};

TEST_P(HashTest, PublishedVectors) {
  const std::string digits80 =
      "1234567890123456789012345678901234567890123456789012345678901234567890123456789"
      "0";
  const Vector vectors[] = {
      {&HASH_MD5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
      {&HASH_MD5, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
      {&HASH_MD5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
      {&HASH_MD5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
      {&HASH_MD5, "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
      {&HASH_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {&HASH_MD5, digits80.c_str(), 1, "57edf4a22be3c955ac49da2e2107b67a"},
      {&HASH_SHA1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {&HASH_SHA1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&HASH_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {&HASH_SHA1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {&HASH_SHA1, "0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {&HASH_CRC32, "123456789", 1, "cbf43926"},
      {&HASH_CRC32, "", 1, "00000000"},
      {&MD5SHA1, "abc", 1, "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c"},
  };
  for (const Vector& v : vectors) {
    std::string data;
    for (size_t i = 0; i < v.repeat; ++i) data += v.input;
    SCOPED_TRACE(std::string(v.input).substr(0, 20) + " x" + std::to_string(v.repeat));
    // The expected values include the zero bytes that pad each digest to 32.
    EXPECT_EQ(Digest(*v.algorithm, data), Padded(v.expected));
    EXPECT_EQ(Digest(*v.algorithm, data, {0, 1, 63, 0, 64, 65, 7}), Padded(v.expected));
  }
}

// Random data of many lengths, digested in random slices (zero included),
// against the openssl tool for MD5 and SHA-1 and python's zlib for CRC-32.
TEST_P(HashTest, AgreesWithReferenceToolsOnRandomData) {
  if (vnxtest::FindProgram("openssl").empty() || vnxtest::FindProgram("python3").empty()) {
    GTEST_SKIP() << "openssl or python3 missing";
  }
  vnxtest::TempDir dir;
  std::mt19937 rng(GetParam() ? 1234 : 4321);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 4095u, 4096u, 4097u, 65543u, 1048579u}) lengths.push_back(n);

  std::vector<std::string> paths, datas;
  std::string fileList;
  for (size_t n : lengths) {
    std::string data(n, '\0');
    for (char& c : data) c = char(rng());
    std::string path = dir / ("d" + std::to_string(n));
    vnxtest::WriteFile(path, data);
    paths.push_back(path);
    datas.push_back(data);
    fileList += " " + path;
  }
  // "hex *path" lines from openssl; "hex path" lines from python.
  auto reference = [&](const std::string& cmd) {
    std::string out;
    EXPECT_EQ(vnxtest::Shell(cmd, &out), 0) << cmd;
    std::map<std::string, std::string> byPath;
    std::istringstream lines(out);
    std::string hex, path;
    while (lines >> hex >> path) byPath[path[0] == '*' ? path.substr(1) : path] = hex;
    return byPath;
  };
  auto md5 = reference("openssl dgst -md5 -r" + fileList);
  auto sha1 = reference("openssl dgst -sha1 -r" + fileList);
  auto crc = reference(
      "python3 -c 'import sys,zlib\nfor p in sys.argv[1:]: "
      "print(\"%08x\" % zlib.crc32(open(p,\"rb\").read()), p)'" +
      fileList);

  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE("length " + std::to_string(datas[i].size()));
    std::vector<size_t> slices;
    for (int k = 0; k < 8; ++k) slices.push_back(rng() % 150);
    slices.push_back(1 + rng() % 5000);
    const std::string& p = paths[i];
    EXPECT_EQ(Digest(HASH_MD5, datas[i], slices), Padded(md5[p]));
    EXPECT_EQ(Digest(HASH_SHA1, datas[i], slices), Padded(sha1[p]));
    EXPECT_EQ(Digest(HASH_CRC32, datas[i], slices), Padded(crc[p]));
    EXPECT_EQ(Digest(MD5SHA1, datas[i], slices), md5[p] + sha1[p].substr(0, 32));
  }
}

TEST(HashContextTest, StateRules) {
  uint8_t digest[HASH_DIGEST_SIZE];
  HashContext context{};
  // Missing arguments.
  EXPECT_EQ(v3HashBegin(nullptr, HASH_MD5), HASH_BAD_ARGUMENT);
  EXPECT_EQ(v3HashBegin(&context, nullptr, HASH_MD5.update, HASH_MD5.end), HASH_BAD_ARGUMENT);
  EXPECT_EQ(v3HashUpdate(&context, nullptr, 0), HASH_BAD_ARGUMENT);
  EXPECT_EQ(v3HashEnd(nullptr, &context), HASH_BAD_ARGUMENT);
  // Not begun.
  EXPECT_EQ(v3HashUpdate(&context, "x", 1), HASH_NOT_BEGUN);
  EXPECT_EQ(v3HashEnd(digest, &context), HASH_NOT_BEGUN);

  ASSERT_EQ(v3HashBegin(&context, MD5SHA1), 0);
  EXPECT_EQ(context.state, HASH_STATE_BEGUN);
  EXPECT_EQ(v3HashUpdate(&context, "ab", 0), 0);
  EXPECT_EQ(context.state, HASH_STATE_DATA);
  EXPECT_EQ(v3HashUpdate(&context, "abc", 3), 0);
  EXPECT_EQ(v3HashEnd(digest, &context), 0);
  // End clears the whole context; a later update is refused, and the
  // context can be begun again.
  HashContext zero{};
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
  EXPECT_EQ(v3HashUpdate(&context, "x", 1), HASH_NOT_BEGUN);
  ASSERT_EQ(v3HashBegin(&context, HASH_CRC32), 0);
  EXPECT_EQ(v3HashEnd(digest, &context), 0);
}

TEST(HashCompareTest, AllThirtyTwoBytesCount) {
  uint8_t a[HASH_DIGEST_SIZE], b[HASH_DIGEST_SIZE];
  for (uint32_t i = 0; i < HASH_DIGEST_SIZE; ++i) a[i] = b[i] = uint8_t(i * 7);
  EXPECT_EQ(v3HashCompare(a, b), 1);
  for (uint32_t i : {0u, 15u, 16u, 31u}) {
    b[i] ^= 1;
    EXPECT_EQ(v3HashCompare(a, b), 0) << "byte " << i;
    b[i] ^= 1;
  }
}

}  // namespace
