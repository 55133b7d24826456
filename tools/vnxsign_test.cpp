// The signing tool against the client's own verifier (VerifyCoreBundle,
// UnzipCore) and against the openssl and bzip2 command-line tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "cores/bundle.h"
#include "cores/key/corekey.h"
#include "testing/kit_tools.h"
#include "testing/support.h"
#include "tools/records.h"

namespace {

using vnxtest::ReadFile;
using vnxtest::Shell;
using vnxtest::TempDir;

// Runs the built vnxsign program as a separate process and checks the files it leaves behind. The
// tests cover the key files, the refused requests, acceptance by the client and, byte by byte, the
// bundle layout and RSA block. Each test works in its own TempDir and makes its own keys, except
// the client test, which needs the pair whose public half is compiled into the client and is
// skipped without it.
const std::string kSign = VNXSIGN_PATH;
const std::string kCore = SAMPLECORE_PATH;
const std::string kBuildKey = std::string(VNX_BINARY_DIR) + "/corekey/";

// Returns the tool's exit status, which the tests compare with 0, 1 or 2; out, when given,
// receives its output for failure messages.
int Sign(const std::vector<std::string>& args, std::string* out = nullptr) { return kittest::Run(kSign, args, out); }

uint64_t BE(const std::string& s, size_t at, size_t width) { return kit::GetBE(s, at, width); }

// The build's key pair, when the client embeds its public half.
bool BuildKeyEmbedded() {
  std::string pub = ReadFile(kBuildKey + "public.key");
  // The size is compared first so that memcmp never reads past the end of a missing or short
  // public.key.
  return vnxtest::FileExists(kBuildKey + "private.pem") && pub.size() == CORE_KEY_SIZE &&
         memcmp(pub.data(), CORE_PUBLIC_KEY, CORE_KEY_SIZE) == 0;
}

TEST(VnxSign, KeygenWritesPrivatePemAndPublicRecord) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Sign({"keygen", dir / "k.pem", dir / "k.key", "--name", "labkey", "--days", "10"}, &out), 0) << out;
  struct stat st;
  ASSERT_EQ(stat((dir / "k.pem").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string rec = ReadFile(dir / "k.key");
  // A 48-byte header plus 1024 / 8 = 128 modulus bytes.
  ASSERT_EQ(rec.size(), 176u);
  EXPECT_EQ(BE(rec, kit::KEY_TYPE, 2), 5u);
  EXPECT_EQ(BE(rec, kit::KEY_RESERVED, 2), 0u);
  EXPECT_EQ(BE(rec, kit::KEY_BITS, 4), 1024u);
  const int64_t now = int64_t(time(nullptr)) - kit::UNIX_OF_2000;
  const int64_t created = int64_t(BE(rec, kit::KEY_CREATED, 8)), expires = int64_t(BE(rec, kit::KEY_EXPIRES, 8));
  // The tool read the clock in its own process a little earlier, so the time is compared with a
  // minute's tolerance; the lifetime below is exact.
  EXPECT_LE(std::llabs(created - now), 60);
  EXPECT_EQ(expires - created, 10 * 86400);
  EXPECT_STREQ(rec.c_str() + kit::KEY_NAME, "labkey");

  // The modulus and exponent are those openssl sees in the PEM file.
  std::string modulus, text;
  ASSERT_EQ(Shell("openssl rsa -in '" + (dir / "k.pem") + "' -noout -modulus", &modulus), 0);
  std::string hex;
  // unsigned char keeps bytes from 0x80 up from being sign-extended, which would print more than
  // two digits.
  for (unsigned char c : rec.substr(kit::KEY_HEADER_SIZE)) {
    char b[3];
    // Upper case and two digits per byte, to match the text that openssl prints.
    snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  EXPECT_EQ(modulus, "Modulus=" + hex + "\n");
  ASSERT_EQ(Shell("openssl rsa -in '" + (dir / "k.pem") + "' -noout -text", &text), 0);
  EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos);

  // Larger keys give longer records.
  ASSERT_EQ(Sign({"keygen", dir / "big.pem", dir / "big.key", "--bits", "2048"}), 0);
  // 2048 / 8 = 256 modulus bytes behind the same 48-byte header.
  EXPECT_EQ(ReadFile(dir / "big.key").size(), 48u + 256u);
}

TEST(VnxSign, RefusesBadRequestsAndNeverOverwritesAPrivateKey) {
  TempDir dir;
  ASSERT_EQ(Sign({"keygen", dir / "k.pem", dir / "k.key"}), 0);
  const std::string pem = ReadFile(dir / "k.pem");
  vnxtest::WriteFile(dir / "empty", "");
  struct Case {
    std::vector<std::string> args;
    // Expected exit status: 2 when the command line itself is wrong, 1 when the request is well
    // formed but cannot be carried out. The name in the table has 16 characters, one more than
    // allowed, and 1000 is a multiple of 8 but below the minimum.
    int status;
  } cases[] = {
      {{"keygen", dir / "k.pem", dir / "other.key"}, 1},  // existing private key
      {{"keygen", dir / "a.pem", dir / "a.key", "--bits", "1000"}, 2},
      {{"keygen", dir / "a.pem", dir / "a.key", "--bits", "512"}, 2},
      {{"keygen", dir / "a.pem", dir / "a.key", "--name", "a-name-of-16-chr"}, 2},
      {{"keygen", dir / "a.pem", dir / "a.key", "--days", "0"}, 2},
      {{"keygen", dir / "a.pem"}, 2},
      {{"bundle", dir / "k.pem", dir / "k.key", dir / "missing", dir / "b.vnx"}, 1},
      {{"bundle", dir / "k.pem", dir / "k.key", dir / "empty", dir / "b.vnx"}, 1},
      {{"bundle", dir / "k.pem", dir / "k.pem", kCore, dir / "b.vnx"}, 1},  // not a key record
      {{"sign"}, 2},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Sign(c.args, &out), c.status) << c.args[0] << " " << c.args.back() << ": " << out;
  }
  // The first case aimed at this file, so its bytes must be unchanged after the whole table has
  // run.
  EXPECT_EQ(ReadFile(dir / "k.pem"), pem);
  EXPECT_FALSE(vnxtest::FileExists(dir / "b.vnx"));
  // Options are checked before a key is made, so the refused keygen calls must not have created a
  // file.
  EXPECT_FALSE(vnxtest::FileExists(dir / "a.pem"));

  // The private half of one pair with the public half of another.
  ASSERT_EQ(Sign({"keygen", dir / "l.pem", dir / "l.key"}), 0);
  std::string out;
  // Both pairs have the default 1024 bits, so the sizes agree and only the comparison of the
  // moduli can tell them apart.
  EXPECT_EQ(Sign({"bundle", dir / "l.pem", dir / "k.key", kCore, dir / "b.vnx"}, &out), 1);
  EXPECT_NE(out.find("not one key pair"), std::string::npos) << out;
}

TEST(VnxSign, BundleIsAcceptedByTheClientAndUnpacksToTheExecutable) {
  if (!BuildKeyEmbedded()) GTEST_SKIP() << "the build embeds a supplied key without its private half here";
  TempDir dir;
  std::string out;
  ASSERT_EQ(Sign({"bundle", kBuildKey + "private.pem", kBuildKey + "public.key", kCore, dir / "Core_1.vnx"}, &out), 0)
      << out;
  // The client functions are given bare file names, so the test moves into the directory that
  // holds the bundle.
  vnxtest::ScopedChdir in(dir.path());
  EXPECT_EQ(VerifyCoreBundle("Core_1.vnx"), 0);
  ASSERT_EQ(UnzipCore("Core_1.vnx", "VnxCore_1.exe"), 0);
  EXPECT_EQ(ReadFile("VnxCore_1.exe"), ReadFile(kCore));

  // One changed payload byte, and a bundle signed by another key, are refused.
  std::string bundle = ReadFile("Core_1.vnx");
  std::string changed = bundle;
  // Offset 600 lies 88 bytes into the payload, past the 512-byte header. Flipping one bit
  // guarantees that the byte differs while both lengths stay valid.
  changed[600] = char(changed[600] ^ 1);
  vnxtest::WriteFile("changed.vnx", changed);
  EXPECT_EQ(VerifyCoreBundle("changed.vnx"), -1);
  ASSERT_EQ(Sign({"keygen", dir / "o.pem", dir / "o.key"}), 0);
  // This bundle is well formed and signed with a key that is in date; it differs from the accepted
  // one in being signed by a key the client does not embed.
  ASSERT_EQ(Sign({"bundle", dir / "o.pem", dir / "o.key", kCore, dir / "other.vnx"}), 0);
  EXPECT_EQ(VerifyCoreBundle("other.vnx"), -1);
  EXPECT_EQ(UnzipCore("other.vnx", "VnxCore_2.exe"), -1);
  // A refusal must come before unpacking, so no executable content may appear under the output
  // name.
  EXPECT_TRUE(ReadFile("VnxCore_2.exe").empty());
}

// Takes the bundle apart by hand and recomputes each part with outside tools, so an error shared
// by the signer and the client's verifier would still show.
TEST(VnxSign, SignatureChecksOutWithOpenssl) {
  TempDir dir;
  ASSERT_EQ(Sign({"keygen", dir / "k.pem", dir / "k.key"}), 0);
  ASSERT_EQ(Sign({"bundle", dir / "k.pem", dir / "k.key", kCore, dir / "b.vnx"}), 0);
  const std::string b = ReadFile(dir / "b.vnx"), rec = ReadFile(dir / "k.key");
  // The offsets come from the headers that define the layout; the values stay
  // spelled out, so that this test pins the format itself.
  ASSERT_GT(b.size(), BUNDLE_HEADER_SIZE);
  EXPECT_EQ(BE(b, BUNDLE_MAGIC_OFFSET, 4), 0xDEAF0FADu);
  const uint64_t payloadLength = BE(b, BUNDLE_PAYLOAD_LENGTH, 8), signatureLength = BE(b, BUNDLE_SIGNATURE_LENGTH, 8);
  // A 34-byte record header plus the 128-byte RSA value of a 1024-bit key.
  ASSERT_EQ(signatureLength, 162u);
  // The three parts must fill the file exactly, with no gap or trailing bytes; the substr calls
  // below rely on it.
  ASSERT_EQ(BUNDLE_HEADER_SIZE + payloadLength + signatureLength, b.size());
  const std::string payload = b.substr(BUNDLE_HEADER_SIZE, payloadLength),
                    sig = b.substr(BUNDLE_HEADER_SIZE + payloadLength);
  vnxtest::WriteFile(dir / "payload", payload);
  // openssl expects the bare RSA value, so the record header is cut off.
  vnxtest::WriteFile(dir / "value", sig.substr(kit::SIG_HEADER_SIZE));

  // The payload is what bzip2 makes of the executable.
  std::string unpacked;
  ASSERT_EQ(Shell("bzip2 -dc '" + (dir / "payload") + "'", &unpacked), 0);
  EXPECT_EQ(unpacked, ReadFile(kCore));

  // Record fields name the key; the value raised to 65537 is the block.
  EXPECT_EQ(BE(sig, kit::SIG_TYPE, 2), 80u);
  EXPECT_EQ(BE(sig, kit::SIG_BITS, 4), 1024u);
  EXPECT_EQ(BE(sig, kit::SIG_KEY_CREATED, 8), BE(rec, kit::KEY_CREATED, 8));
  EXPECT_EQ(BE(sig, kit::SIG_KEY_ID, 8), BE(rec, kit::KEY_ID, 8));
  EXPECT_EQ(uint8_t(sig[kit::SIG_SIG_TYPE]), 5);
  EXPECT_EQ(uint8_t(sig[kit::SIG_SIG_CLASS]), 0xCC);
  std::string block, md5, sha1;
  ASSERT_EQ(Shell("openssl pkey -in '" + (dir / "k.pem") + "' -pubout -out '" + (dir / "pub.pem") + "'"), 0);
  // With padding mode none, openssl returns the whole result of the public-key operation,
  // including the zero top byte and the filler.
  ASSERT_EQ(Shell("openssl pkeyutl -verifyrecover -pubin -inkey '" + (dir / "pub.pem") +
                      "' -pkeyopt rsa_padding_mode:none -in '" + (dir / "value") + "'",
                  &block),
            0);
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(block[0], '\0');
  // The last 42 bytes, from offset 86: time at 0, type at 8, class at 9 and digests from 10.
  const std::string tail = block.substr(128 - kit::BLOCK_TAIL_SIZE);
  const int64_t signedTime = int64_t(BE(tail, 0, 8));
  EXPECT_GE(signedTime, int64_t(BE(rec, kit::KEY_CREATED, 8)));
  EXPECT_LE(signedTime, int64_t(BE(rec, kit::KEY_EXPIRES, 8)));
  // The signing time is stored in the clear and inside the signed block, and the two must agree.
  EXPECT_EQ(uint64_t(signedTime), BE(sig, kit::SIG_SIGNED, 8));
  EXPECT_EQ(uint8_t(tail[8]), 5);
  EXPECT_EQ(uint8_t(tail[9]), 0xCC);
  ASSERT_EQ(Shell("openssl dgst -md5 -binary '" + (dir / "payload") + "'", &md5), 0);
  ASSERT_EQ(Shell("openssl dgst -sha1 -binary '" + (dir / "payload") + "'", &sha1), 0);
  // Comparing the whole rest also fixes its length: 16 MD5 bytes and the first 16 of SHA-1, 32 in
  // all.
  EXPECT_EQ(tail.substr(10), md5 + sha1.substr(0, 16));
}

}  // namespace
