// Forged core bundles: the ways an attacker without the signing key might
// try to get code run. Each bundle is refused at the step meant to catch it,
// and a refused bundle never becomes a core file nor changes an existing
// one, neither through UnzipCore nor through a download from a real web
// server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cores/bundle.h"
#include "cores/coredownload.h"
#include "cores/key/corekey.h"
#include "testing/net_nginx.h"
#include "testing/protocol_bundle.h"
#include "testing/queue_fixture.h"
#include "testing/security_rsa.h"
#include "testing/support.h"
#include "v3/security/hash.h"

namespace {

constexpr char kRefusedDecode[] = "Unable to decode signature from downloaded core file.\n";
constexpr char kRefusedDigest[] = "Signature is _NOT_ valid on given file.\n";
constexpr char kValid[] = "Signature is VALID\n";
constexpr char kOldCore[] = "#!/bin/sh\n# the core that was here before\nexit 100\n";

std::string Digest(const std::string& payload) {
  HashContext context{};
  uint8_t digest[HASH_DIGEST_SIZE] = {};
  EXPECT_EQ(v3HashBegin(&context, MD5SHA1), 0);
  EXPECT_EQ(v3HashUpdate(&context, payload.data(), payload.size()), 0);
  EXPECT_EQ(v3HashEnd(digest, &context), 0);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Little-endian 32-bit words of a number, for the small amount of
// arithmetic the cube forgery needs (products truncated to the word count).
using Words = std::vector<uint32_t>;

Words Multiply(const Words& a, const Words& b, size_t words) {
  Words out(words, 0);
  for (size_t i = 0; i < a.size() && i < words; i++) {
    uint64_t carry = 0;
    for (size_t j = 0; i + j < words; j++) {
      uint64_t t = uint64_t(a[i]) * (j < b.size() ? b[j] : 0) + out[i + j] + carry;
      out[i + j] = uint32_t(t);
      carry = t >> 32;
    }
  }
  return out;
}

Words FromBytes(const std::string& be, size_t words) {
  Words out(words, 0);
  for (size_t i = 0; i < be.size(); i++) {
    size_t bit = 8 * (be.size() - 1 - i);
    out[bit / 32] |= uint32_t(uint8_t(be[i])) << (bit % 32);
  }
  return out;
}

std::string ToBytes(const Words& w, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; i++) {
    size_t bit = 8 * (bytes - 1 - i);
    out[i] = char(bit / 32 < w.size() ? w[bit / 32] >> (bit % 32) : 0);
  }
  return out;
}

bool Bit(const Words& w, size_t bit) { return (w[bit / 32] >> (bit % 32)) & 1; }

// The x below 2^(8*bytes) whose cube ends in the given (odd) bytes: fixed
// one bit at a time, since raising to the third power permutes the odd
// residues modulo every power of two.
std::string CubeRootOfTail(const std::string& tail) {
  const size_t bits = 8 * tail.size(), words = (bits + 31) / 32;
  const Words target = FromBytes(tail, words);
  Words x(words, 0);
  x[0] = 1;
  for (size_t i = 1; i < bits; i++) {
    Words cube = Multiply(Multiply(x, x, words), x, words);
    if (Bit(cube, i) != Bit(target, i)) x[i / 32] |= uint32_t(1) << (i % 32);
  }
  return ToBytes(x, tail.size());
}

class ForgedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
    key = vnxtest::ReadKeyHeader(std::string(reinterpret_cast<const char*>(CORE_PUBLIC_KEY), CORE_KEY_SIZE));
    coreKey.pemPath = vnxtest::CoreSigningKeyPath();
    coreKey.bits = 1024;
    coreKey.modulus.assign(CORE_PUBLIC_KEY + 48, CORE_PUBLIC_KEY + CORE_KEY_SIZE);
    payload = vnxtest::Bzip2(core);
    ASSERT_FALSE(payload.empty());
  }

  vnxtest::SignOptions Options(int64_t signedTime) const {
    vnxtest::SignOptions o;
    o.key = key;
    o.signedTime = signedTime;
    return o;
  }

  // A 162-byte record around the raw value signed by the core key over the
  // given block.
  std::string RecordFor(const std::vector<uint8_t>& block, int64_t signedTime) {
    std::vector<uint8_t> value;
    EXPECT_TRUE(vnxtest::RawSign(coreKey, block, &value));
    auto record = vnxtest::SignatureRecordBytes(1024, key.created, key.keyId, signedTime, 5, 0xCC, value);
    return std::string(record.begin(), record.end());
  }

  // The bundle is refused with `message`: no core file appears, and an
  // existing core file keeps its bytes.
  void ExpectRefused(const std::string& bundle, const char* message, const std::string& what) {
    SCOPED_TRACE(what);
    vnxtest::WriteFile(dir / "Core_1.vnx", bundle);
    {
      vnxtest::LogCapture log(3);
      EXPECT_EQ(UnzipCore("Core_1.vnx", "VnxCore_1.exe"), -1);
      EXPECT_NE(log.Text().find(message), std::string::npos) << log.Text();
      EXPECT_EQ(log.Text().find(kValid), std::string::npos) << log.Text();
      EXPECT_FALSE(vnxtest::FileExists(dir / "VnxCore_1.exe"));
    }
    vnxtest::WriteFile(dir / "VnxCore_1.exe", kOldCore);
    {
      vnxtest::LogCapture log(3);
      EXPECT_EQ(UnzipCore("Core_1.vnx", "VnxCore_1.exe"), -1);
      EXPECT_EQ(vnxtest::ReadFile(dir / "VnxCore_1.exe"), kOldCore);
    }
    unlink((dir / "VnxCore_1.exe").c_str());
  }

  void ExpectAccepted(const std::string& bundle, const std::string& what) {
    SCOPED_TRACE(what);
    vnxtest::WriteFile(dir / "Core_1.vnx", bundle);
    vnxtest::LogCapture log(3);
    EXPECT_EQ(UnzipCore("Core_1.vnx", "VnxCore_1.exe"), 0) << log.Text();
    EXPECT_EQ(vnxtest::ReadFile(dir / "VnxCore_1.exe"), core);
    unlink((dir / "VnxCore_1.exe").c_str());
  }

  const std::string core = "#!/bin/sh\necho genuine core\nexit 100\n";
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir cd{dir.path()};
  vnxtest::KeyHeader key;
  vnxtest::RsaTestKey coreKey;
  std::string payload;
};

TEST_F(ForgedBundle, SignaturesOfAnotherKeyAreRefused) {
  vnxtest::RsaTestKey other;
  ASSERT_TRUE(vnxtest::MakeRsaKey(dir.path(), "other", 1024, &other));
  // The forger's key under its own name, and under the built-in key's name
  // (creation time and identifier copied), so that the arithmetic is reached.
  vnxtest::KeyHeader own{key.created + 5, key.keyId ^ 0x5A5A, key.expires};
  for (const vnxtest::KeyHeader& header : {own, key}) {
    vnxtest::SignOptions o = Options(key.created + 100);
    o.privateKey = other.pemPath;
    o.key = header;
    std::string signature = vnxtest::SignPayload(payload, o);
    ASSERT_EQ(signature.size(), 162u);
    ExpectRefused(vnxtest::MakeBundle(payload, signature), kRefusedDecode,
                  header.keyId == key.keyId ? "copied key name" : "own key name");
  }
}

TEST_F(ForgedBundle, AGenuineSignatureDoesNotCoverAnotherPayload) {
  const std::string signature = vnxtest::SignPayload(payload, Options(key.created + 100));
  ASSERT_EQ(signature.size(), 162u);
  ExpectAccepted(vnxtest::MakeBundle(payload, signature), "the genuine bundle");

  const std::string evil = vnxtest::Bzip2("#!/bin/sh\necho evil\nexit 100\n");
  ExpectRefused(vnxtest::MakeBundle(evil, signature), kRefusedDigest, "moved onto another payload");
  // The signed payload with unsigned bytes spliced in after it, inside the
  // announced length.
  ExpectRefused(vnxtest::MakeBundle(payload + evil, signature, "", payload.size() + evil.size()), kRefusedDigest,
                "signed payload with an appended stream");
  // A payload length that stops early shifts the signature record too.
  ExpectRefused(vnxtest::MakeBundle(payload, signature, "", payload.size() - 1),
                "Invalid signature in downloaded core file.\n", "payload length one short");
}

TEST_F(ForgedBundle, AnUnsignedStreamAfterTheSignatureIsNeverUnpacked) {
  // A second bzip2 stream after a genuine bundle is outside what was signed:
  // the core is exactly the signed one (or nothing), never the appended code.
  const std::string signature = vnxtest::SignPayload(payload, Options(key.created + 100));
  ASSERT_EQ(signature.size(), 162u);
  const std::string evil = vnxtest::Bzip2("#!/bin/sh\necho evil\nexit 100\n");
  for (const std::string& gap : {std::string(), std::string(131072, 'g')}) {
    SCOPED_TRACE(gap.size());
    vnxtest::WriteFile(dir / "Core_1.vnx", vnxtest::MakeBundle(payload, signature, gap + evil));
    vnxtest::LogCapture log(3);
    if (UnzipCore("Core_1.vnx", "VnxCore_1.exe") == 0) {
      EXPECT_EQ(vnxtest::ReadFile(dir / "VnxCore_1.exe"), core);
    } else {
      EXPECT_FALSE(vnxtest::FileExists(dir / "VnxCore_1.exe"));
    }
    unlink((dir / "VnxCore_1.exe").c_str());
  }
}

TEST_F(ForgedBundle, ABlockWithItsTopByteSetIsRefused) {
  const std::string digest = Digest(payload);
  const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
  const int64_t when = key.created + 100;
  // The same block with a clear top byte is accepted, so only the top byte
  // decides.
  ExpectAccepted(vnxtest::MakeBundle(payload, RecordFor(vnxtest::SignedBlockBytes(1024, when, 5, 0xCC, d, 0), when)),
                 "top byte clear");
  for (uint8_t top : {uint8_t(0x01), uint8_t(0x40)}) {
    ASSERT_LT(top, coreKey.modulus[0]);
    ExpectRefused(vnxtest::MakeBundle(payload, RecordFor(vnxtest::SignedBlockBytes(1024, when, 5, 0xCC, d, top), when)),
                  kRefusedDecode, "top byte " + std::to_string(top));
  }
}

TEST_F(ForgedBundle, SigningTimesOutsideTheKeysValidityAreRefused) {
  struct Case {
    int64_t signedTime;
    bool accepted;
  } cases[] = {
      {key.created, true},      {key.expires, true},       {key.created - 1, false},
      {key.expires + 1, false}, {INT64_MIN, false},        {INT64_MAX, false},
  };
  for (const Case& c : cases) {
    const std::string signature = vnxtest::SignPayload(payload, Options(c.signedTime));
    ASSERT_EQ(signature.size(), 162u);
    const std::string what = "signed at " + std::to_string(c.signedTime);
    if (c.accepted)
      ExpectAccepted(vnxtest::MakeBundle(payload, signature), what);
    else
      ExpectRefused(vnxtest::MakeBundle(payload, signature), kRefusedDecode, what);
  }
}

TEST_F(ForgedBundle, ASmallExponentForgeryIsRefused) {
  // The forger picks a payload whose digest ends in an odd byte, builds the
  // 42 bytes a valid block must end in, and takes a number whose cube ends
  // in exactly those bytes. It needs no key at all.
  std::string forged, digest;
  for (int i = 0; i < 64; i++) {
    forged = vnxtest::Bzip2("#!/bin/sh\necho forged\nexit 100\n#" + std::to_string(i) + "\n");
    digest = Digest(forged);
    if (uint8_t(digest.back()) & 1) break;
  }
  ASSERT_TRUE(uint8_t(digest.back()) & 1);
  const int64_t when = key.created + 100;
  std::string tail;
  for (int i = 7; i >= 0; i--) tail.push_back(char(uint64_t(when) >> (8 * i)));
  tail += std::string("\x05\xCC", 2) + digest;
  ASSERT_EQ(tail.size(), 42u);
  const std::string root = CubeRootOfTail(tail);

  // The forgery is real: its cube is below 2^1008 (so below any 1024-bit
  // modulus, and its top byte is clear) and ends in the wanted bytes; a
  // verifier with the exponent 3 would accept it.
  const Words cube = [&] {
    Words x = FromBytes(root, 32);
    return Multiply(Multiply(x, x, 32), x, 32);
  }();
  const std::string m = ToBytes(cube, 128);
  EXPECT_EQ(m.substr(0, 2), std::string(2, '\0'));
  EXPECT_EQ(m.substr(128 - 42), tail);

  std::vector<uint8_t> value(128 - root.size(), 0);
  value.insert(value.end(), root.begin(), root.end());
  auto record = vnxtest::SignatureRecordBytes(1024, key.created, key.keyId, when, 5, 0xCC, value);
  ExpectRefused(vnxtest::MakeBundle(forged, std::string(record.begin(), record.end())), kRefusedDecode,
                "cube root forgery");
}

TEST_F(ForgedBundle, AForgedBundleFromTheWebNeverBecomesACore) {
  vnxtest::NginxServer web;
  ASSERT_TRUE(web.ok()) << web.errorLog();
  const std::string signature = vnxtest::SignPayload(payload, Options(key.created + 100));
  const std::string evil = vnxtest::Bzip2("#!/bin/sh\necho evil\nexit 100\n");
  vnxtest::WriteFile(web.root() + "/Core_78.vnx", vnxtest::MakeBundle(evil, signature));
  const std::string location = "127.0.0.1:" + std::to_string(web.port()) + "/";
  vnxtest::LogCapture log(3);
  EXPECT_EQ(DownloadCore(0x78, "VnxCore_78.exe", location.c_str(), 0), -1);
  EXPECT_NE(log.Text().find(kRefusedDigest), std::string::npos) << log.Text();
  EXPECT_FALSE(vnxtest::FileExists(dir / "VnxCore_78.exe"));
  EXPECT_NE(web.accessLog().find("Core_78.vnx"), std::string::npos);
}

}  // namespace
