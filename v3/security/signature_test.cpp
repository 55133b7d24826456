// Key and signature tests with keys made by the openssl tool: records are
// written byte by byte from their layout, signed blocks are raised to the
// private exponent by openssl, and the library must verify them (1024- and
// 2048-bit keys) and reach every failure code through a real case. The
// decoders also meet truncated, random and mutated records.
#include "v3/security/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/security_rsa.h"
#include "testing/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t CREATED = 150000000;  // 2004-10-03
constexpr int64_t EXPIRES = 900000000;  // 2028-07-09
constexpr uint64_t KEY_ID = 0x0123456789ABCDEFull;

struct Keys {
  vnxtest::TempDir dir;
  vnxtest::RsaTestKey k1024, k2048, other1024;
  bool ok = false;
};

Keys* keys = nullptr;

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new Keys;
    keys->ok = !vnxtest::FindProgram("openssl").empty() &&
               vnxtest::MakeRsaKey(keys->dir.path(), "k1024", 1024, &keys->k1024) &&
               vnxtest::MakeRsaKey(keys->dir.path(), "k2048", 2048, &keys->k2048) &&
               vnxtest::MakeRsaKey(keys->dir.path(), "other", 1024, &keys->other1024);
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  void SetUp() override {
    if (!keys->ok) GTEST_SKIP() << "openssl could not make keys";
  }
};

// Decodes from a heap copy of exactly the given bytes, so that the
// sanitizer catches any read beyond them.
int DecodeKeyExact(const Bytes& bytes, KeyRecord* key, uint64_t* consumed) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return DecodeKey(key, consumed, copy.get(), bytes.size(), nullptr);
}

int DecodeSignatureExact(const Bytes& bytes, SignatureRecord* signature, uint64_t* consumed) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return DecodeSignature(signature, consumed, copy.get(), bytes.size());
}

Bytes TestDigest() {
  Bytes d(32);
  for (int i = 0; i < 32; ++i) d[i] = uint8_t(0x10 + i * 3);
  return d;
}

// A signature record over a block signed by key.
Bytes MakeSignature(const vnxtest::RsaTestKey& key, int64_t signedTime, uint8_t type = 5,
                    uint8_t cls = 0xCC, uint8_t topByte = 0, uint8_t recordType = 5,
                    int64_t recordCreated = CREATED, uint64_t recordKeyId = KEY_ID) {
  Bytes digest = TestDigest();
  Bytes block = vnxtest::SignedBlockBytes(key.bits, signedTime, type, cls, digest.data(), topByte);
  Bytes value;
  EXPECT_TRUE(vnxtest::RawSign(key, block, &value));
  return vnxtest::SignatureRecordBytes(key.bits, recordCreated, recordKeyId, signedTime,
                                       recordType, 0xCC, value);
}

struct Verified {
  int rc;
  uint8_t digest[32];
  v3Time time;
  uint8_t type, cls;
};

Verified Verify(const Bytes& keyBytes, const Bytes& sigBytes,
                void (*adjust)(KeyRecord*, SignatureRecord*) = nullptr) {
  Verified v{};
  KeyRecord key{};
  SignatureRecord sig{};
  uint64_t consumed = 0;
  EXPECT_EQ(DecodeKeyExact(keyBytes, &key, &consumed), 0);
  EXPECT_EQ(DecodeSignatureExact(sigBytes, &sig, &consumed), 0);
  if (adjust != nullptr) adjust(&key, &sig);
  v.rc = VerifySignature(v.digest, &v.time, &v.type, &v.cls, &sig, &key);
  FreeKey(&key);
  FreeSignature(&sig);
  return v;
}

TEST_F(SignatureTest, DecodeKeyRecords) {
  Bytes good = vnxtest::KeyRecordBytes(keys->k1024, CREATED, KEY_ID, EXPIRES, "core key");
  ASSERT_EQ(good.size(), 176u);
  KeyRecord key{};
  uint64_t consumed = 0;
  ASSERT_EQ(DecodeKeyExact(good, &key, &consumed), 0);
  EXPECT_EQ(consumed, 176u);
  EXPECT_EQ(key.type, KEY_TYPE_PUBLIC);
  EXPECT_EQ(key.bits, 1024u);
  EXPECT_EQ(key.created, CREATED);
  EXPECT_EQ(key.keyId, KEY_ID);
  EXPECT_EQ(key.expires, EXPIRES);
  EXPECT_STREQ(key.name, "core key");
  uint32_t bits = 0;
  v3BigNumBitLength(&bits, &key.modulus);
  EXPECT_EQ(bits, 1024u);
  FreeKey(&key);

  // Longer input is fine: only the record is consumed.
  Bytes longer = good;
  longer.resize(300, 0x77);
  ASSERT_EQ(DecodeKeyExact(longer, &key, &consumed), 0);
  EXPECT_EQ(consumed, 176u);
  FreeKey(&key);

  // A name without a NUL in its 16 bytes is not taken.
  Bytes unnamed = vnxtest::KeyRecordBytes(keys->k1024, CREATED, KEY_ID, EXPIRES,
                                          "ABCDEFGHIJKLMNOP");
  ASSERT_EQ(DecodeKeyExact(unnamed, &key, &consumed), 0);
  EXPECT_STREQ(key.name, "");
  FreeKey(&key);

  struct Case {
    const char* what;
    size_t offset;  // where patch goes (SIZE_MAX: no patch)
    Bytes patch;
    size_t length;  // bytes handed over
    int expected;
  } cases[] = {
      {"bits 511", 4, {0, 0, 0x01, 0xFF}, 176, -3},
      {"type 6", 0, {0, 6}, 176, -3},
      {"reserved 1", 2, {0, 1}, 176, -3},
      {"one byte short", SIZE_MAX, {}, 175, -3},
      {"header only", SIZE_MAX, {}, 48, -3},
      {"no full header", SIZE_MAX, {}, 47, -3},
      {"empty", SIZE_MAX, {}, 0, -3},
      {"private without pass phrase", 0, {0, 10}, 176, -1},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    if (c.offset != SIZE_MAX) std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + c.offset);
    bytes.resize(c.length);
    KeyRecord k{};
    EXPECT_EQ(DecodeKeyExact(bytes, &k, &consumed), c.expected) << c.what;
    FreeKey(&k);
  }
  EXPECT_EQ(DecodeKey(nullptr, &consumed, good.data(), good.size(), nullptr), -1);
  EXPECT_EQ(DecodeKey(&key, nullptr, good.data(), good.size(), nullptr), -1);
  EXPECT_EQ(DecodeKey(&key, &consumed, nullptr, good.size(), nullptr), -1);
}

TEST_F(SignatureTest, DecodeSignatureRecords) {
  Bytes good = vnxtest::SignatureRecordBytes(1024, CREATED, KEY_ID, CREATED + 5, 5, 0xCC,
                                             Bytes(128, 0x42));
  ASSERT_EQ(good.size(), 162u);
  SignatureRecord sig{};
  uint64_t consumed = 0;
  ASSERT_EQ(DecodeSignatureExact(good, &sig, &consumed), 0);
  EXPECT_EQ(consumed, 162u);
  EXPECT_EQ(sig.bits, 1024u);
  EXPECT_EQ(sig.keyCreated, CREATED);
  EXPECT_EQ(sig.keyId, KEY_ID);
  EXPECT_EQ(sig.signedTime, CREATED + 5);
  EXPECT_EQ(sig.signatureType, 5);
  EXPECT_EQ(sig.signatureClass, 0xCC);
  FreeSignature(&sig);

  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    size_t length;
    int expected;
  } cases[] = {
      {"one byte short", SIZE_MAX, 0, 161, -1},
      {"fixed fields only", SIZE_MAX, 0, 34, -1},
      {"no full fixed fields", SIZE_MAX, 0, 33, -1},
      {"type 81", 1, 81, 162, -3},
      {"reserved 1", 3, 1, 162, -3},
      {"bits 256", 6, 0x01, 162, -3},
      {"signatureType 7", 32, 7, 162, -3},
      {"signatureClass 0x34", 33, 0x34, 162, -3},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    if (c.offset != SIZE_MAX) bytes[c.offset] = c.value;
    bytes.resize(c.length);
    SignatureRecord s{};
    EXPECT_EQ(DecodeSignatureExact(bytes, &s, &consumed), c.expected) << c.what;
    FreeSignature(&s);
  }
  for (uint8_t type : {0, 5, 6, 9, 10, 15, 255}) {
    Bytes bytes = good;
    bytes[32] = type;
    SignatureRecord s{};
    EXPECT_EQ(DecodeSignatureExact(bytes, &s, &consumed), 0) << int(type);
    FreeSignature(&s);
  }
}

class SignatureSizeTest : public SignatureTest, public ::testing::WithParamInterface<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(KeySizes, SignatureSizeTest, ::testing::Values(1024u, 2048u));

TEST_P(SignatureSizeTest, VerifiesOpenSslSignaturesWithinValidity) {
  const vnxtest::RsaTestKey& k = GetParam() == 1024 ? keys->k1024 : keys->k2048;
  Bytes keyBytes = vnxtest::KeyRecordBytes(k, CREATED, KEY_ID, EXPIRES, "signer");
  struct Case {
    int64_t signedTime;
    int expected;
  } cases[] = {
      {CREATED + 1000, 0}, {CREATED, 0}, {EXPIRES, 0}, {CREATED - 1, -3}, {EXPIRES + 1, -3},
  };
  for (const Case& c : cases) {
    Verified v = Verify(keyBytes, MakeSignature(k, c.signedTime));
    EXPECT_EQ(v.rc, c.expected) << c.signedTime;
    // The block's contents are handed out either way.
    EXPECT_EQ(Bytes(v.digest, v.digest + 32), TestDigest());
    EXPECT_EQ(v.time.seconds, c.signedTime);
    EXPECT_EQ(v.time.fraction, 0u);
    EXPECT_EQ(v.type, 5);
    EXPECT_EQ(v.cls, 0xCC);
  }
}

TEST_F(SignatureTest, EveryFailureCodeFromRealSignatures) {
  const vnxtest::RsaTestKey& k = keys->k1024;
  Bytes keyBytes = vnxtest::KeyRecordBytes(k, CREATED, KEY_ID, EXPIRES, "signer");
  const int64_t t = CREATED + 77;

  // Codes inside the block: type 6 and class 0x33 are accepted here (the
  // caller decides), codes outside the sets are not.
  EXPECT_EQ(Verify(keyBytes, MakeSignature(k, t, 6, 0x33)).rc, 0);
  EXPECT_EQ(Verify(keyBytes, MakeSignature(k, t, 7, 0xCC)).rc, -3);
  EXPECT_EQ(Verify(keyBytes, MakeSignature(k, t, 5, 0x34)).rc, -3);
  // A block whose top byte is not zero does not fit the block.
  EXPECT_EQ(Verify(keyBytes, MakeSignature(k, t, 5, 0xCC, 0x01)).rc, -2);
  // A record type that a public key never signs with.
  EXPECT_EQ(Verify(keyBytes, MakeSignature(k, t, 5, 0xCC, 0, 0)).rc, -1);
  // Another key: different identity, or the same identity with another
  // modulus (the value then decodes to garbage).
  EXPECT_EQ(Verify(keyBytes, MakeSignature(k, t, 5, 0xCC, 0, 5, CREATED + 1)).rc, -3);
  EXPECT_EQ(Verify(keyBytes, MakeSignature(k, t, 5, 0xCC, 0, 5, CREATED, KEY_ID + 1)).rc, -3);
  Verified foreign = Verify(keyBytes, MakeSignature(keys->other1024, t));
  EXPECT_TRUE(foreign.rc == -2 || foreign.rc == -3) << foreign.rc;
  // A 2048-bit signature against a 1024-bit key with the same identity.
  EXPECT_EQ(Verify(keyBytes, MakeSignature(keys->k2048, t)).rc, -3);

  Bytes good = MakeSignature(k, t);
  // Key too small, and a key type that is neither public nor private.
  EXPECT_EQ(Verify(keyBytes, good, [](KeyRecord* key, SignatureRecord*) { key->bits = 511; }).rc,
            -1);
  EXPECT_EQ(Verify(keyBytes, good, [](KeyRecord* key, SignatureRecord*) { key->type = 6; }).rc,
            -1);
  // A private key only accepts signature type 0.
  EXPECT_EQ(Verify(keyBytes, good,
                   [](KeyRecord* key, SignatureRecord*) { key->type = KEY_TYPE_PRIVATE; })
                .rc,
            -1);

  // One flipped bit anywhere in the value spoils the block.
  Bytes flipped = good;
  flipped[100] ^= 0x04;
  EXPECT_NE(Verify(keyBytes, flipped).rc, 0);

  KeyRecord key{};
  SignatureRecord sig{};
  uint8_t digest[32], type, cls;
  v3Time when;
  EXPECT_EQ(VerifySignature(nullptr, &when, &type, &cls, &sig, &key), -1);
  EXPECT_EQ(VerifySignature(digest, &when, &type, &cls, nullptr, &key), -1);
  EXPECT_EQ(VerifySignature(digest, &when, &type, &cls, &sig, nullptr), -1);
}

// Truncated, random and mutated records: decoders and the verifier return
// one of their codes and never read outside what they were given.
TEST_F(SignatureTest, BadInputNeverCrashes) {
  Bytes keyBytes = vnxtest::KeyRecordBytes(keys->k1024, CREATED, KEY_ID, EXPIRES, "signer");
  Bytes sigBytes = MakeSignature(keys->k1024, CREATED + 9);
  uint64_t consumed = 0;
  for (size_t n = 0; n < keyBytes.size(); ++n) {
    KeyRecord k{};
    EXPECT_EQ(DecodeKeyExact(Bytes(keyBytes.begin(), keyBytes.begin() + n), &k, &consumed), -3);
    FreeKey(&k);
  }
  for (size_t n = 0; n < sigBytes.size(); ++n) {
    SignatureRecord s{};
    EXPECT_EQ(DecodeSignatureExact(Bytes(sigBytes.begin(), sigBytes.begin() + n), &s, &consumed),
              -1);
    FreeSignature(&s);
  }

  std::mt19937 rng(77);
  for (int i = 0; i < 2000; ++i) {
    Bytes random(rng() % 300);
    for (uint8_t& b : random) b = uint8_t(rng());
    // Plausible headers with random sizes make the decoders go further.
    if (i % 2 == 0 && random.size() >= 8) {
      random[0] = 0;
      random[1] = i % 4 == 0 ? 5 : 80;
      random[2] = random[3] = 0;
    }
    KeyRecord k{};
    SignatureRecord s{};
    int rk = DecodeKeyExact(random, &k, &consumed);
    int rs = DecodeSignatureExact(random, &s, &consumed);
    EXPECT_TRUE(rk <= 0 && rk >= -3);
    EXPECT_TRUE(rs <= 0 && rs >= -3);
    FreeKey(&k);
    FreeSignature(&s);
  }

  KeyRecord key{};
  ASSERT_EQ(DecodeKeyExact(keyBytes, &key, &consumed), 0);
  for (int i = 0; i < 300; ++i) {
    Bytes mutated = sigBytes;
    mutated[34 + rng() % 128] ^= uint8_t(1 + rng() % 255);
    SignatureRecord s{};
    ASSERT_EQ(DecodeSignatureExact(mutated, &s, &consumed), 0);
    uint8_t digest[32], type, cls;
    v3Time when;
    int rc = VerifySignature(digest, &when, &type, &cls, &s, &key);
    EXPECT_TRUE(rc == -2 || rc == -3) << rc;
    FreeSignature(&s);
  }
  FreeKey(&key);
}

TEST_F(SignatureTest, EncodersProduceTheDecodedRecords) {
  Bytes keyBytes = vnxtest::KeyRecordBytes(keys->k2048, CREATED, KEY_ID, EXPIRES, "signer");
  Bytes sigBytes = MakeSignature(keys->k2048, CREATED + 3);
  KeyRecord key{};
  SignatureRecord sig{};
  uint64_t consumed = 0, written = 0;
  ASSERT_EQ(DecodeKeyExact(keyBytes, &key, &consumed), 0);
  ASSERT_EQ(DecodeSignatureExact(sigBytes, &sig, &consumed), 0);
  Bytes out(600, 0xEE);
  ASSERT_EQ(EncodePublicKey(out.data(), out.size(), &written, &key), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + written), keyBytes);
  ASSERT_EQ(EncodeSignature(out.data(), out.size(), &written, &sig), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + written), sigBytes);
  EXPECT_EQ(EncodeSignature(out.data(), sigBytes.size() - 1, &written, &sig), -1);
  FreeKey(&key);
  FreeSignature(&sig);
}

}  // namespace
