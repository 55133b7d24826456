// Core bundles made with real bzip2 and openssl output: a good bundle
// unpacks into an executable core; every hostile bundle fails with its
// message and leaves no core file with content.
#include "cores/bundle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "cores/key/corekey.h"
#include "testing/protocol_bundle.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"
#include "testing/v3_seams.h"
#include "v3/file.h"

namespace {

using vnxtest::Bzip2;
using vnxtest::MakeBundle;
using vnxtest::SignOptions;
using vnxtest::SignPayload;

// The generator is seeded, so the same n and seed give the same bytes on each run. Random bytes
// hardly compress, which keeps the bzip2 payloads made from them about as long as their input.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// A second 1024-bit key pair, unrelated to the built-in key.
struct TempDirKey {
  // Must stay declared before path, whose initializer uses it; the constructor body then runs
  // openssl with both ready.
  vnxtest::TempDir dir;
  std::string path = dir / "other.pem";
  TempDirKey() {
    vnxtest::Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:65537 -out '" +
                   path + "' 2>/dev/null");
  }
};

// Each test works inside its own temporary directory with a freshly compressed core, so the short
// relative names passed to UnzipCore resolve there and Names() can check for leftovers exactly.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why oldMask starts at 022 rather than unset.
    if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "the build embeds a supplied key; no private half";
    // CreatePending's mode is cut by the umask. 0750 & ~022 is still 0750, so the mode check below
    // does not depend on the caller's umask.
    oldMask = umask(022);
    key = vnxtest::ReadKeyHeader(std::string(reinterpret_cast<const char*>(CORE_PUBLIC_KEY), CORE_KEY_SIZE));
    // The shell leaves at "exit 100" and never reaches the random tail. The tail makes the core
    // 5019 bytes, so the payload exceeds one 4096-byte digest piece and is also longer than the
    // stream of the smaller core used in the swap test.
    core = "#!/bin/sh\nexit 100\n" + RandomBytes(5000, 7);
    payload = Bzip2(core);
    ASSERT_FALSE(payload.empty());
  }
  void TearDown() override { umask(oldMask); }

  // Signs one hour after the key's creation. Tests change one field of the result at a time, so a
  // refusal can be traced to that field.
  SignOptions Options() const {
    SignOptions o;
    o.key = key;
    o.signedTime = key.created + 3600;
    return o;
  }
  // The size check is an EXPECT because an ASSERT cannot return from a function that yields a
  // value. The "signature too short" case cuts at 161 and relies on 162 being the full length.
  std::string Signed(const std::string& p, const SignOptions& o) {
    std::string s = SignPayload(p, o);
    EXPECT_EQ(s.size(), 162u);
    return s;
  }
  // A missing core and an empty one both count as having no content.
  bool CoreHasContent() {
    return vnxtest::FileExists(dir / "core.exe") && !vnxtest::ReadFile(dir / "core.exe").empty();
  }

  // Order matters: cd needs dir's path, and destruction runs backwards, so cd is gone before dir.
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir cd{dir.path()};
  // Level 3 is the lowest verbosity at which bundle.cpp prints its messages; below it the text
  // checks would find nothing.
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
  // Status 100 can only come from the script inside the core, so this shows that the file is
  // executable as well as equal in bytes.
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
  // UnzipCore caps each read at what is left of the payload, so although a read piece may hold
  // 131072 bytes, none of these 300000 reach the decompressor.
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(payload, Signed(payload, Options()), trailing));
  ASSERT_EQ(UnzipCore("b.vnx", "core.exe"), 0) << log.Text();
  EXPECT_EQ(vnxtest::ReadFile(dir / "core.exe"), core);
}

// The cases follow the order of checks in VerifyBundle: each bundle passes the checks before the
// one it is aimed at, so the message tells which check refused it.
TEST_F(Bundle, HostileBundlesFailWithTheirMessage) {
  const std::string good = Signed(payload, Options());
  std::string changed = payload;
  // One flipped bit leaves the lengths and the signature intact, so only the digest comparison can
  // fail.
  changed[changed.size() / 2] ^= 1;

  TempDirKey other;
  SignOptions wrongKey = Options();
  // The signature keeps its form and length but does not verify under the built-in key, so
  // VerifySignature fails before digests are compared.
  wrongKey.privateKey = other.path;
  SignOptions type6 = Options();
  // Type and class are compared only after the signature has verified, hence the "_NOT_ valid"
  // message and not the "Unable to decode" one.
  type6.blockType = 6;
  SignOptions class33 = Options();
  class33.blockClass = 0x33;
  SignOptions early = Options();
  // One second outside the key's lifetime at either end, to test the exact bounds.
  early.signedTime = key.created - 1;
  SignOptions late = Options();
  late.signedTime = key.expires + 1;

  // Signed correctly further down, so it passes verification and is refused only by the
  // decompressor.
  const std::string notBzip2 = RandomBytes(4000, 11);
  std::string badMagic = MakeBundle(payload, good);
  // The magic is stored big-endian as DE AF 0F AD, so index 3 is its last byte: AD becomes AE.
  badMagic[3] = '\xAE';

  // In the "payload longer than the file" case the digest loop runs to the end of the file and
  // swallows the signature too. Nothing is left after that position, so a signature length of 162
  // exceeds 0 and is refused before any allocation. The 1 << 40 signature length fails the same
  // comparison.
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
    // A capture per case keeps a message from an earlier case from satisfying this one.
    vnxtest::LogCapture caseLog(3);
    vnxtest::WriteFile(dir / "b.vnx", c.bundle);
    EXPECT_EQ(UnzipCore("b.vnx", "core.exe"), -1);
    EXPECT_TRUE(caseLog.Contains(c.message)) << caseLog.Text();
    // rfind with position 0 is a prefix test. Messages starting with "UnzipCore" are printed only
    // after VerifyBundle has succeeded, so for those cases VerifyCoreBundle must return 0 and
    // "Failed to verify core" must be absent.
    bool verified = std::string(c.message).rfind("UnzipCore", 0) == 0;
    EXPECT_EQ(caseLog.Contains("Failed to verify core\n"), !verified);
    EXPECT_FALSE(CoreHasContent());
    EXPECT_EQ(VerifyCoreBundle("b.vnx"), verified ? 0 : -1);
  }
}

// Program-like bytes of about 3:1 under bzip2, several of its blocks long.
std::string LargeCore(size_t size) {
  // About one step in eight adds 256 random bytes; the others add 64 short runs of 2 to 5 equal
  // letters. The last step may overshoot, so the string is cut to size at the end.
  std::mt19937 gen(5);
  std::string s;
  while (s.size() < size) {
    if (gen() % 8 == 0) {
      for (int i = 0; i < 256; ++i) s.push_back(char(gen()));
    } else {
      for (int i = 0; i < 64; ++i) s.append(2 + gen() % 4, char('a' + gen() % 16));
    }
  }
  s.resize(size);
  return s;
}

// Lists every entry, links included, without following them, so a forgotten ".part" file makes the
// comparison fail.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

TEST_F(Bundle, CoreOfManyBlocksStreamsIntoPlaceAndLeavesNoTemporary) {
  // A link planted at the core's name is replaced, never written through.
  vnxtest::WriteFile(dir / "victim", "keep me");
  ASSERT_EQ(symlink("victim", (dir / "core.exe").c_str()), 0);
  const std::string big = LargeCore(5u << 20);
  const std::string bigPayload = Bzip2(big);
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(bigPayload, Signed(bigPayload, Options())));
  ASSERT_EQ(UnzipCore("b.vnx", "core.exe"), 0) << log.Text();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(vnxtest::ReadFile(dir / "core.exe") == big);
  EXPECT_TRUE(log.Contains("Decompressed core.exe (" + std::to_string(big.size()) + " bytes) successfully\n"));
  EXPECT_EQ(vnxtest::ReadFile(dir / "victim"), "keep me");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a surviving link and report its target as a
  // regular file.
  ASSERT_EQ(lstat((dir / "core.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"b.vnx", "core.exe", "victim"}));
}

TEST_F(Bundle, FailedUnpackingKeepsTheOldCoreAndLeavesNoTemporary) {
  // Each fails after decoding has begun writing; the name keeps what it
  // held. A stream cut before its end mark is refused: its prefix would be
  // a partial program.
  const std::string big = LargeCore(3u << 20);
  const std::string bigPayload = Bzip2(big);
  // The cut stream is signed as it stands, so its digest matches and the decoder meets no bad
  // data. Only the missing end mark, seen through v3DecompressReachedEnd, gives it away.
  std::string cut = bigPayload.substr(0, bigPayload.size() * 3 / 4);
  std::string corrupt = bigPayload;
  // Damage at three quarters lies beyond the first blocks, so good output has already gone to the
  // temporary when v3Decompress fails.
  corrupt[corrupt.size() * 3 / 4] ^= 0x55;
  struct Case {
    const char* name;
    std::string payload;
    const char* message;
  } cases[] = {
      {"stream cut after some blocks", cut, "UnzipCore: Couldn't v3DecompressEnd\n"},
      {"one-block stream cut in half", payload.substr(0, payload.size() / 2), "UnzipCore: Couldn't v3DecompressEnd\n"},
      {"damaged later block", corrupt, "UnzipCore: Couldn't v3Decompress\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnxtest::LogCapture caseLog(3);
    // Written anew for each case, so every failure is checked against a core that was there
    // before.
    vnxtest::WriteFile(dir / "core.exe", "old core");
    vnxtest::WriteFile(dir / "b.vnx", MakeBundle(c.payload, Signed(c.payload, Options())));
    EXPECT_EQ(UnzipCore("b.vnx", "core.exe"), -1);
    EXPECT_TRUE(caseLog.Contains(c.message)) << caseLog.Text();
    EXPECT_FALSE(caseLog.Contains("successfully"));
    EXPECT_EQ(vnxtest::ReadFile(dir / "core.exe"), "old core");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"b.vnx", "core.exe"}));
  }
}

TEST_F(Bundle, WriteFailureMidwayLeavesNoCore) {
  // A file size limit below the core's size makes a write fail partway
  // (as a full disk would), in a child so the limit stays there.
  const std::string big = LargeCore(1u << 20);
  const std::string bigPayload = Bzip2(big);
  // Written before the fork, so the child's file size limit cannot affect the bundle itself.
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(bigPayload, Signed(bigPayload, Options())));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child; ignored, it lets write fail with an error that
    // WritePiece can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // With chunks of 65536 bytes, four fit (262144). The fifth is written short by 37856 bytes up
    // to the limit, and the retry for its remainder fails. WritePiece reports the size of the
    // whole chunk, hence 65536 in the message.
    limit.rlim_cur = limit.rlim_max = 300000;
    setrlimit(RLIMIT_FSIZE, &limit);
    vnxtest::LogCapture childLog(3);
    int rc = UnzipCore("b.vnx", "core.exe");
    bool message = childLog.Contains("Error writing 65536 bytes to output file\n");
    // _exit runs no destructors or exit handlers, so the child leaves the fixture's directory to
    // the parent. UnzipCore has already returned, so its temporary was removed by then.
    _exit(rc == -1 && message ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"b.vnx"}));
}

// Swaps the bundle for another validly signed one when it is opened the
// second time, between verification and unpacking.
struct Swap {
  // Counts only opens of path: the first is VerifyBundle's, the second UnzipCore's own.
  int opens = 0;
  std::string path, replacement;
} swap;
int SwappingOpen(const char* path, int flags, mode_t mode) {
  // The contents are replaced before the real open below, so the second open already reads the new
  // bundle.
  if (std::string(path) == swap.path && ++swap.opens == 2) vnxtest::WriteFile(swap.path, swap.replacement);
  return v3FileSystemCalls()->open(path, flags, mode);
}

TEST_F(Bundle, BundleChangedAfterVerificationNeverBecomesTheCore) {
  // Another core whose stream, padded after its end mark, is exactly as
  // long as the verified payload: only the digest tells the two apart.
  const std::string other = "#!/bin/sh\nexit 0\n" + RandomBytes(1000, 9);
  std::string otherPayload = Bzip2(other);
  ASSERT_LT(otherPayload.size(), payload.size());
  otherPayload.resize(payload.size(), '\0');
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(payload, Signed(payload, Options())));
  swap = Swap{};
  swap.path = "b.vnx";
  swap.replacement = MakeBundle(otherPayload, Signed(otherPayload, Options()));
  v3FileSystemTable table = *v3FileSystemCalls();
  table.open = SwappingOpen;
  vnxtest::ScopedFileSystemCalls fileSeam(&table);
  int rc = UnzipCore("b.vnx", "core.exe");
  fileSeam.Restore();
  EXPECT_EQ(swap.opens, 2);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.Contains("Signature is VALID\n"));
  EXPECT_TRUE(log.Contains("Signature is _NOT_ valid on given file.\n")) << log.Text();
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"b.vnx"}));
  // The replacement on its own is a good bundle.
  EXPECT_EQ(UnzipCore("b.vnx", "core.exe"), 0);
  EXPECT_EQ(vnxtest::ReadFile(dir / "core.exe"), other);
}

// The child that the test below runs under strace; not a test of its own
// (kept out of ctest's list by its suite's name).
class BundleChild : public Bundle {};

TEST_F(BundleChild, TracedUnpacking) {
  const char* where = std::getenv("VNX_TRACED_BUNDLE_DIR");
  if (where == nullptr) GTEST_SKIP() << "run under strace by FlushedToDiskBeforeItTakesTheCoreName";
  ASSERT_EQ(chdir(where), 0);
  ASSERT_EQ(UnzipCore("b.vnx", "core.exe"), 0) << log.Text();
}

TEST_F(Bundle, FlushedToDiskBeforeItTakesTheCoreName) {
  // The temporary's data is flushed before the rename gives it the core's
  // name, and the directory is flushed after it, so a power cut can never
  // leave a core name over unflushed data.
  if (vnxtest::Shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(payload, Signed(payload, Options())));
  const std::string trace = dir / "trace.txt";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The leak checker cannot run under a tracer; it stays on everywhere else.
  int rc = vnxtest::Shell("VNX_TRACED_BUNDLE_DIR='" + dir.path() +
                          "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e trace=openat,fsync,rename -o '" +
                          trace + "' '" + self + "' --gtest_filter=BundleChild.TracedUnpacking >/dev/null 2>&1");
  ASSERT_EQ(rc, 0);
  std::ifstream in(trace);
  std::string line;
  std::string temporaryFd, directoryFd;
  // The call's result: the first word after the last "= ".
  auto result = [&] {
    size_t at = line.rfind("= ");
    if (at == std::string::npos) return std::string();
    std::string r = line.substr(at + 2);
    return r.substr(0, r.find(' '));
  };
  auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
  auto flushed = [&](const std::string& fd) { return has((" fsync(" + fd + ")").c_str()) && result() == "0"; };
  int step = 0;  // 1 temporary open, 2 flushed, 3 renamed, 4 directory open, 5 flushed
  while (std::getline(in, line)) {
    const bool rename = has(" rename(\"core.exe.") && has(".part\", \"core.exe\")") && result() == "0";
    if (step == 0 && has("openat(AT_FDCWD, \"core.exe.") && has(".part\"") && has("O_EXCL")) {
      temporaryFd = result();
      step = 1;
    } else if (step == 1 && flushed(temporaryFd)) {
      step = 2;
    } else if (step == 1 && rename) {
      break;  // renamed before the flush
    } else if (step == 2 && rename) {
      step = 3;
    } else if (step == 3 && has("openat(AT_FDCWD, \".\", O_RDONLY") && has("O_DIRECTORY")) {
      directoryFd = result();
      step = 4;
    } else if (step == 4 && flushed(directoryFd)) {
      step = 5;
    }
  }
  EXPECT_EQ(step, 5) << vnxtest::ReadFile(trace);
  EXPECT_EQ(vnxtest::ReadFile(dir / "core.exe"), core);
}

TEST_F(Bundle, MissingBundleAndUnwritableCore) {
  EXPECT_EQ(VerifyCoreBundle("absent.vnx"), -1);
  EXPECT_TRUE(log.Contains("Error opening compressed core file\n"));
  vnxtest::WriteFile(dir / "b.vnx", MakeBundle(payload, Signed(payload, Options())));
  // The bundle verifies, but CreatePending gets ENOENT for the missing directory and returns -2,
  // which UnzipCore reports with the core name as it was passed in.
  EXPECT_EQ(UnzipCore("b.vnx", "nodir/core.exe"), -1);
  EXPECT_TRUE(log.Contains("- Couldn't open file nodir/core.exe \n")) << log.Text();
}

}  // namespace
