// Core bundles made with real bzip2 and openssl output: a good bundle
// unpacks into an executable core; every hostile bundle fails with its
// message and leaves no core file with content.
#include "cores/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "cores/key/corekey.h"
#include "testing/protocol_bundle.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"

namespace {

using vnxtest::Bzip2;
using vnxtest::MakeBundle;
using vnxtest::SignOptions;
using vnxtest::SignPayload;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// A second 1024-bit key pair, unrelated to the built-in key.
struct TempDirKey {
  vnxtest::TempDir dir;
  std::string path = dir / "other.pem";
  TempDirKey() {
    vnxtest::Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:65537 -out '" +
                   path + "' 2>/dev/null");
  }
};

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "the build embeds a supplied key; no private half";
    oldMask = umask(022);
    key = vnxtest::ReadKeyHeader(std::string(reinterpret_cast<const char*>(CORE_PUBLIC_KEY), CORE_KEY_SIZE));
    core = "#!/bin/sh\nexit 100\n" + RandomBytes(5000, 7);
    payload = Bzip2(core);
    ASSERT_FALSE(payload.empty());
  }
  void TearDown() override { umask(oldMask); }

  SignOptions Options() const {
    SignOptions o;
    o.key = key;
    o.signedTime = key.created + 3600;
    return o;
  }
  std::string Signed(const std::string& p, const SignOptions& o) {
    std::string s = SignPayload(p, o);
    EXPECT_EQ(s.size(), 162u);
    return s;
  }
  bool CoreHasContent() {
    return vnxtest::FileExists(dir / "core.exe") && !vnxtest::ReadFile(dir / "core.exe").empty();
  }

  vnxtest::TempDir dir;
  vnxtest::ScopedChdir cd{dir.path()};
  vnxtest::LogCapture log{3};
  mode_t oldMask = 022;
  vnxtest::KeyHeader key;
  std::string core;
  std::string payload;
};

TEST_F(Bundle, GoodBundleUnpacksIntoAnExecutableCore) {
  SignOptions o = Options();
  vnxtest::WriteFile(dir / "Core_78.vnx", MakeBundle(payload, Signed(payload, o)));
  ASSERT_EQ(UnzipCore("Core_78.vnx", "core.exe"), 0) << log.Text();
  EXPECT_EQ(vnxtest::ReadFile(dir / "core.exe"), core);
  struct stat st {};
  ASSERT_EQ(stat((dir / "core.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(vnxtest::Shell("cd '" + dir.path() + "' && ./core.exe"), 100);
  std::string out = log.Text();
  for (const std::string& line :
       {std::string("Verifying core Core_78.vnx...\n"), std::string("Signature is VALID\n"),
        "Created: " + vnxtest::DateText(key.created) + " UTC\n", "Signed: " + vnxtest::DateText(o.signedTime) + " UTC\n",
        std::string("Trying to unzip core core.exe\n"),
        "Decompressed core.exe (" + std::to_string(core.size()) + " bytes) successfully\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST_F(Bundle, SignatureInALaterPieceThanTheStreamEndStillUnpacks) {
  // Trailing bytes push the signature's piece past the end of the stream.
  std::string trailing = RandomBytes(300000, 3);
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(payload, Signed(payload, Options()), trailing));
  ASSERT_EQ(UnzipCore("b.vnx", "core.exe"), 0) << log.Text();
  EXPECT_EQ(vnxtest::ReadFile(dir / "core.exe"), core);
}

TEST_F(Bundle, HostileBundlesFailWithTheirMessage) {
  const std::string good = Signed(payload, Options());
  std::string changed = payload;
  changed[changed.size() / 2] ^= 1;

  TempDirKey other;
  SignOptions wrongKey = Options();
  wrongKey.privateKey = other.path;
  SignOptions type6 = Options();
  type6.blockType = 6;
  SignOptions class33 = Options();
  class33.blockClass = 0x33;
  SignOptions early = Options();
  early.signedTime = key.created - 1;
  SignOptions late = Options();
  late.signedTime = key.expires + 1;

  const std::string notBzip2 = RandomBytes(4000, 11);
  std::string badMagic = MakeBundle(payload, good);
  badMagic[3] = '\xAE';

  struct Case {
    const char* name;
    std::string bundle;
    const char* message;
  } cases[] = {
      {"bad magic", badMagic, "Bad file format for downloaded core bundle.\n"},
      {"short file", MakeBundle(payload, good).substr(0, 300), "Could not read compressed core for verification.\n"},
      {"changed payload byte", MakeBundle(changed, good), "Signature is _NOT_ valid on given file.\n"},
      {"wrong key", MakeBundle(payload, Signed(payload, wrongKey)),
       "Unable to decode signature from downloaded core file.\n"},
      {"signature type 6", MakeBundle(payload, Signed(payload, type6)), "Signature is _NOT_ valid on given file.\n"},
      {"class 0x33", MakeBundle(payload, Signed(payload, class33)), "Signature is _NOT_ valid on given file.\n"},
      {"signed before the key", MakeBundle(payload, Signed(payload, early)),
       "Unable to decode signature from downloaded core file.\n"},
      {"signed after expiry", MakeBundle(payload, Signed(payload, late)),
       "Unable to decode signature from downloaded core file.\n"},
      {"signature too short", MakeBundle(payload, good.substr(0, 161)), "Invalid signature in downloaded core file.\n"},
      {"payload longer than the file", MakeBundle(payload, good, "", int64_t(payload.size()) + 100000),
       "Error reading signature from downloaded core file.\n"},
      {"huge signature length", MakeBundle(payload, good, "", -1, int64_t(1) << 40),
       "Error reading signature from downloaded core file.\n"},
      {"payload not bzip2", MakeBundle(notBzip2, Signed(notBzip2, Options())), "UnzipCore: Couldn't v3Decompress\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnxtest::LogCapture caseLog(3);
    vnxtest::WriteFile(dir / "b.vnx", c.bundle);
    EXPECT_EQ(UnzipCore("b.vnx", "core.exe"), -1);
    EXPECT_TRUE(caseLog.Contains(c.message)) << caseLog.Text();
    bool verified = std::string(c.message).rfind("UnzipCore", 0) == 0;
    EXPECT_EQ(caseLog.Contains("Failed to verify core\n"), !verified);
    EXPECT_FALSE(CoreHasContent());
    EXPECT_EQ(VerifyCoreBundle("b.vnx"), verified ? 0 : -1);
  }
}

TEST_F(Bundle, TruncatedStreamLeavesNoCoreWithContent) {
  // The stream of a one-block core cut in half decodes to nothing: either
  // outcome leaves no core with content, and an empty core counts as missing.
  std::string truncated = payload.substr(0, payload.size() / 2);
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(truncated, Signed(truncated, Options())));
  UnzipCore("b.vnx", "core.exe");
  EXPECT_FALSE(CoreHasContent()) << log.Text();
}

TEST_F(Bundle, MissingBundleAndUnwritableCore) {
  EXPECT_EQ(VerifyCoreBundle("absent.vnx"), -1);
  EXPECT_TRUE(log.Contains("Error opening compressed core file\n"));
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(payload, Signed(payload, Options())));
  EXPECT_EQ(UnzipCore("b.vnx", "nodir/core.exe"), -1);
  EXPECT_TRUE(log.Contains("- Couldn't open file nodir/core.exe \n")) << log.Text();
}

}  // namespace
