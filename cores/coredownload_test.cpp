// Core naming, request paths, HTTP file download from a real nginx, and the
// whole core download (fetch, verify, unpack, brand) against it.
#include "cores/coredownload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>

#include "client/startup.h"
#include "cores/key/corekey.h"
#include "protocol/download.h"
#include "testing/net_nginx.h"
#include "testing/protocol_bundle.h"
#include "testing/protocol_server.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"

namespace {

// The fixed seed makes the same bytes on every run, so a failure can be repeated. Each 32-bit
// output of the generator is cut down to one char.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

TEST(CoreNames, RequestPathsFromTheDownloadLocation) {
  // Two characters longer than CORE_HOST_MAX, so CoreRequestPath cuts the host at 128 and the
  // left-over "hh" opens the path. That path then has no leading slash.
  const std::string longHost(130, 'h');
  // With flag 0x10 everything from the first "Core_" after the host is replaced by the bundle
  // name. If there is none, the name is joined on without a slash, so "/a/b" gives
  // "/a/bCore_78.vnx". "/x/y" keeps its leading slash in the host because the search for '/'
  // starts at the second character.
  struct Case {
    std::string location;
    uint8_t flags;
    std::string host, path;
  } cases[] = {
      {"somehost/a/b", 0, "somehost", "/a/b/Core_78.vnx"},
      {"somehost/a/Core_5.vnx", 0x10, "somehost", "/a/Core_78.vnx"},
      {"somehost/a/b", 0x10, "somehost", "/a/bCore_78.vnx"},
      {"somehost", 0, "somehost", "/Core_78.vnx"},
      {"/x/y", 0, "/x", "/y/Core_78.vnx"},
      {longHost + "/p", 0, std::string(128, 'h'), "hh/p/Core_78.vnx"},
  };
  for (const Case& c : cases) {
    // The extra byte holds the terminating NUL of a host of the full 128 characters, which the
    // last case produces.
    char host[CORE_HOST_MAX + 1];
    char path[CORE_PATH_MAX];
    ASSERT_EQ(CoreRequestPath(c.location.c_str(), c.flags, 0x78, host, path), 0);
    EXPECT_EQ(host, c.host) << c.location;
    EXPECT_EQ(path, c.path) << c.location;
  }
  // Any flavour but 5 selects the plain "VnxCore_" prefix; it is set here because runOptions is
  // global and CoreFileName reads it.
  runOptions.buildFlavour = 9;
  char name[64];
  ASSERT_EQ(CoreFileName(name, sizeof name, 0x78), 0);
  EXPECT_STREQ(name, "VnxCore_78.exe");
  // The number is printed as lower-case hex without padding, so 0xABC becomes "abc".
  ASSERT_EQ(BundleFileName(name, sizeof name, 0xABC), 0);
  EXPECT_STREQ(name, "Core_abc.vnx");
  // The full name has 14 characters, so snprintf returns 14, which is not below the size of 8, and
  // the call must report -1.
  EXPECT_EQ(CoreFileName(name, 8, 0x78), -1);
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(web.ok()) << web.errorLog(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(web.port()); }

  // dir has to stay declared before cd: members are built in declaration order, and cd's
  // initialiser reads dir.path().
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir cd{dir.path()};
  vnxtest::LogCapture log{3};
  vnxtest::NginxServer web;
};

TEST_F(Download, BodiesArriveByteForByteInPieces) {
  // The sizes sit on and just past the reporting steps: 20481 is 2 * 10240 + 1 and needs a closing
  // line for the last byte, while 20480 ends on a step and lists no further line. 516097 is 2 *
  // 256000 + 4097, where 256000 is 25 pieces of 10240.
  struct Case {
    size_t size;
    const char* prefix;
    std::vector<std::string> lines;
  } cases[] = {
      {20481, "/", {"+ 10240 bytes downloaded\n", "+ 20480 bytes downloaded\n", "+ 20481 bytes downloaded\n"}},
      {20480, "/", {"+ 10240 bytes downloaded\n", "+ 20480 bytes downloaded\n"}},
      {70000, vnxtest::NginxServer::CHUNKED_PREFIX, {"+ 70000 bytes downloaded\n"}},
      {0, "/", {"+ 0 bytes downloaded\n"}},
      // Pieces are written to the file in batches of 25: bodies across
      // several batches, ending inside one and on a batch's edge.
      {516097, "/", {"+ 256000 bytes downloaded\n", "+ 512000 bytes downloaded\n", "+ 516097 bytes downloaded\n"}},
      {512000, "/", {"+ 256000 bytes downloaded\n", "+ 512000 bytes downloaded\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh capture for each size, since lines such as "+ 10240 bytes downloaded" occur in
    // several cases and an earlier one must not satisfy a later search.
    vnxtest::LogCapture caseLog(3);
    std::string body = RandomBytes(c.size, unsigned(c.size));
    vnxtest::WriteFile(web.root() + "/f.bin", body);
    ASSERT_EQ(DownloadFile(Host().c_str(), (std::string(c.prefix) + "f.bin").c_str(), "got.bin"), 0) << caseLog.Text();
    // got.bin is reused by all cases, so the empty body after the 70000-byte one also shows that
    // old content is dropped.
    EXPECT_EQ(vnxtest::ReadFile(dir / "got.bin"), body);
    std::string out = caseLog.Text();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Searching on from the previous match checks the order of the lines as well. After a miss
      // the position is npos, so the remaining lines of that case fail too.
      at = out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << out;
    }
  }
}

TEST_F(Download, FailuresLeaveTheLocalFileAndSayWhy) {
  vnxtest::WriteFile(dir / "got.bin", "old content");
  EXPECT_EQ(DownloadFile(Host().c_str(), "/missing.bin", "got.bin"), -1);
  EXPECT_TRUE(log.Contains("- Error: HTTP GET returned error code 404\n"));
  EXPECT_EQ(vnxtest::ReadFile(dir / "got.bin"), "");  // truncated, left in place

  // With no server on the port no HTTP status arrives, and the message must then carry code 0.
  std::string closed = "127.0.0.1:" + std::to_string(vnxtest::FreePort());
  EXPECT_EQ(DownloadFile(closed.c_str(), "/f.bin", "got.bin"), -1);
  EXPECT_TRUE(log.Contains("- Error: HTTP GET returned error code 0\n"));

  // nodir is never created, so the local file cannot be opened. This test puts no f.bin on the
  // server either, but the open error is what must be logged.
  EXPECT_EQ(DownloadFile(Host().c_str(), "/f.bin", "nodir/got.bin"), -1);
  EXPECT_TRUE(log.Contains("- Could not open nodir/got.bin for writing"));
}

// The announced length is 2^31, one more than a signed 32-bit integer holds. A body that ends
// early still counts as a successful download, so DownloadCore depends on the bundle check in
// UnzipCore to notice a truncated file.
TEST(DownloadHostile, AnnouncedTwoGigabytesAreNotTrusted) {
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir cd(dir.path());
  vnxtest::LogCapture log(3);
  vnxtest::PacketServer server;
  server.Script("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n" + std::string(100, 'z'));
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  // The body breaks off after 100 bytes: the short piece ends the download,
  // and nothing was allocated for the announced length.
  EXPECT_EQ(DownloadFile(host.c_str(), "/Core_1.vnx", "got.bin"), 0);
  EXPECT_EQ(vnxtest::ReadFile(dir / "got.bin"), std::string(100, 'z'));
  ASSERT_EQ(server.Requests().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The request line
  // carries the full URL, not just the path.
  EXPECT_EQ(server.Requests()[0].head.rfind("GET http://" + host + "/Core_1.vnx HTTP/1.1\r\n", 0), 0u);
}

class CoreDownload : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    // The bundles below must be signed with the key that matches CORE_PUBLIC_KEY, so without it
    // these tests cannot run.
    if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
    // Keeps the later check for mode 0750 independent of the caller's umask: 022 takes away only
    // write bits for group and others, while 077 would strip a file created with that mode to
    // 0700.
    oldMask = umask(022);
    // Held as a string because the setenv below may invalidate the pointer getenv returned.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // A stand-in brandelf that records its arguments.
    mkdir((dir / "bin").c_str(), 0755);
    // Appending instead of overwriting makes a second run visible as an extra line, which the
    // exact comparison in the branding test would reject.
    vnxtest::WriteFile(dir / "bin/brandelf", "#!/bin/sh\necho \"$@\" >> '" + (dir / "brandelf.args") + "'\n");
    chmod((dir / "bin/brandelf").c_str(), 0755);
    setenv("PATH", ((dir / "bin") + ":" + oldPath).c_str(), 1);
    runOptions.buildFlavour = 9;

    core = "#!/bin/sh\nexit 100\n" + RandomBytes(3000, 5);
    std::string payload = vnxtest::Bzip2(core);
    vnxtest::SignOptions o;
    // The size is passed explicitly because the key record is binary and may contain zero bytes.
    o.key = vnxtest::ReadKeyHeader(std::string(reinterpret_cast<const char*>(CORE_PUBLIC_KEY), CORE_KEY_SIZE));
    o.signedTime = o.key.created + 60;
    std::string signature = vnxtest::SignPayload(payload, o);
    ASSERT_EQ(signature.size(), 162u);
    mkdir((web.root() + "/pub").c_str(), 0755);
    vnxtest::WriteFile(web.root() + "/pub/Core_78.vnx", vnxtest::MakeBundle(payload, signature));
    std::string broken = payload;
    // One bit is flipped after signing and the old signature is reused, so Core_79 downloads whole
    // but must fail verification.
    broken[10] ^= 0x40;
    vnxtest::WriteFile(web.root() + "/pub/Core_79.vnx", vnxtest::MakeBundle(broken, signature));
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    umask(oldMask);
    runOptions.brandElf = 0;
  }
  // No slash at the end: with flags 0 CoreRequestPath adds it, giving "/pub/Core_78.vnx".
  std::string Location() const { return Host() + "/pub"; }

  mode_t oldMask = 022;
  std::string oldPath;
  std::string core;
};

TEST_F(CoreDownload, VerifiedCoreIsUnpackedBrandedAndTheBundleRemoved) {
  // runOptions outlives the test, so TearDown sets this back to 0; the failure test relies on that
  // when it expects no brandelf run.
  runOptions.brandElf = 1;
  ASSERT_EQ(DownloadCore(0x78, "VnxCore_78.exe", Location().c_str(), 0), 0) << log.Text();
  EXPECT_EQ(vnxtest::ReadFile(dir / "VnxCore_78.exe"), core);
  struct stat st {};
  ASSERT_EQ(stat((dir / "VnxCore_78.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(vnxtest::FileExists(dir / "Core_78.vnx"));
  // "$@" leaves out the program name, so the record starts at "-t".
  EXPECT_EQ(vnxtest::ReadFile(dir / "brandelf.args"), "-t Linux VnxCore_78.exe\n");
  EXPECT_TRUE(log.Contains("+ Downloading new core: VnxCore_78.exe\n"));
  EXPECT_TRUE(log.Contains("+ Core successfully engaged\n"));
  EXPECT_NE(web.accessLog().find("/pub/Core_78.vnx HTTP/1.1\" 200"), std::string::npos) << web.accessLog();
}

TEST_F(CoreDownload, FailuresNameTheStepAndLeaveNoCoreAndNoBundle) {
  // A bundle cut off after half its bytes, served by a server that then
  // closes the connection.
  const std::string whole = vnxtest::ReadFile(web.root() + "/pub/Core_78.vnx");
  // A scripted server is used because it can announce the full length and send only half of it.
  vnxtest::PacketServer cut;
  ASSERT_TRUE(cut.ok());
  cut.Script("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" +
             whole.substr(0, whole.size() / 2));
  const std::string cutLocation = "127.0.0.1:" + std::to_string(cut.port()) + "/pub";
  struct Case {
    uint32_t coreNumber;
    std::string location;
    const char* word;
  } cases[] = {{0x80, Location(), "download"},  // not on the server
               {0x78, cutLocation, "extract"},   // cut off halfway: verification fails
               {0x79, Location(), "extract"}};   // whole, but its signature does not match
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location + " " + std::to_string(c.coreNumber));
    vnxtest::LogCapture caseLog(3);
    EXPECT_EQ(DownloadCore(c.coreNumber, "VnxCore_x.exe", c.location.c_str(), 0), -1);
    EXPECT_TRUE(caseLog.Contains(std::string("+ Error: Could not ") + c.word + " core\n")) << caseLog.Text();
    EXPECT_FALSE(vnxtest::FileExists(dir / "VnxCore_x.exe"));
    char bundle[CORE_NAME_MAX];
    ASSERT_EQ(BundleFileName(bundle, sizeof bundle, c.coreNumber), 0);
    // A failed download can still leave an empty local file, as the 404 case for got.bin shows, so
    // DownloadCore has to delete the bundle on this path too.
    EXPECT_FALSE(vnxtest::FileExists(dir / bundle));
  }
  // Without -freeBSD no command is run.
  ASSERT_EQ(DownloadCore(0x78, "VnxCore_78.exe", Location().c_str(), 0), 0);
  EXPECT_FALSE(vnxtest::FileExists(dir / "brandelf.args"));
}

}  // namespace
