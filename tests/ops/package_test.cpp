// The Debian package made by `cpack -G DEB` from this build tree: its name,
// contents and declared library dependencies, lintian's verdict, and the
// client unpacked from it returning a unit from the reference server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/ops/ops_support.h"

namespace {

using opstest::Detached;
using opstest::Installation;
using opstest::Lab;
using opstest::Launch;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vnxtest::TempDir();
    if (vnxtest::FindProgram("dpkg-deb").empty()) {
      why_ = "dpkg-deb is not installed";
      return;
    }
    std::string cpack = VNX_CMAKE_COMMAND;
    cpack = cpack.substr(0, cpack.rfind('/') + 1) + "cpack";
    if (access(cpack.c_str(), X_OK) != 0) cpack = vnxtest::FindProgram("cpack");
    std::string arch;
    vnxtest::Shell("dpkg --print-architecture", &arch);
    deb_ = *dir_ / ("vornex_" VNX_VERSION "_" + Trim(arch) + ".deb");
    // The build tree's binaries as they are: cpack installs, it does not
    // rebuild anything that is up to date.
    int rc = vnxtest::Shell("cd " + Quote(VNX_BINARY_DIR) + " && timeout 240 " + Quote(cpack) +
                                " -G DEB -B " + Quote(dir_->path()) + " 2>&1",
                            &log_);
    if (rc != 0 || !vnxtest::FileExists(deb_)) why_ = "cpack failed or made no " + deb_ + ":\n" + log_;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (why_.rfind("dpkg-deb", 0) == 0) GTEST_SKIP() << why_;
    ASSERT_EQ(why_, "");
  }
  static vnxtest::TempDir* dir_;
  static std::string deb_, log_, why_;
};
vnxtest::TempDir* Package::dir_ = nullptr;
std::string Package::deb_, Package::log_, Package::why_;

TEST_F(Package, HoldsTheProductAndDeclaresItsLibraries) {
  std::string list;
  ASSERT_EQ(vnxtest::Shell("dpkg-deb -c " + Quote(deb_), &list), 0);
  const char* files[] = {
      "./usr/bin/vnx3",
      "./usr/bin/vnx3-status",
      "./usr/bin/vnxserver",
      "./usr/bin/vnxsign",
      "./usr/libexec/vornex/samplecore",
      "./usr/libexec/vornex/vnx3-shared-id",
      "./usr/sbin/vnx3-setup",
      "./usr/lib/systemd/system/vornex.service",
      "./usr/lib/systemd/system/vornex@.service",
      "./usr/lib/sysusers.d/vornex.conf",
      "./usr/share/doc/vornex/operations.md",
      "./usr/share/doc/vornex/configuration.md",
      "./usr/share/doc/vornex/README.md",
      "./usr/share/doc/vornex/client.cfg.example",
      "./usr/share/doc/vornex/copyright",
      "./usr/share/doc/vornex/changelog.gz",
  };
  for (const char* f : files) EXPECT_NE(list.find(" " + std::string(f) + "\n"), std::string::npos) << f << "\n" << list;
  // Nothing from the build tree or the test programs.
  EXPECT_EQ(list.find("_test"), std::string::npos) << list;

  std::string field;
  ASSERT_EQ(vnxtest::Shell("dpkg-deb -f " + Quote(deb_) + " Package Version Depends", &field), 0);
  EXPECT_NE(field.find("Package: vornex\n"), std::string::npos) << field;
  EXPECT_NE(field.find("Version: " VNX_VERSION "\n"), std::string::npos) << field;
  for (const char* lib : {"libbz2-1.0", "libsqlite3-0", "libssl3"})
    EXPECT_NE(field.find(lib), std::string::npos) << lib << " is not declared: " << field;

  // The units in the package name the client where the package puts it.
  vnxtest::TempDir root;
  ASSERT_EQ(vnxtest::Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root.path())), 0);
  for (const char* unit : {"vornex.service", "vornex@.service"}) {
    const std::string text = vnxtest::ReadFile(root / ("usr/lib/systemd/system/" + std::string(unit)));
    EXPECT_NE(text.find("\nExecStart=/usr/bin/vnx3 "), std::string::npos) << unit << text;
    EXPECT_EQ(text.find(VNX_BINARY_DIR), std::string::npos) << unit;
  }
}

TEST_F(Package, LintianReportsNoErrors) {
  const std::string lintian = vnxtest::FindProgram("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
  std::string out;
  vnxtest::Shell("timeout 240 " + Quote(lintian) + " " + Quote(deb_) + " 2>&1", &out);
  EXPECT_EQ(out.find("\nE: "), std::string::npos) << out;
  EXPECT_NE(out.rfind("E: ", 0), 0u) << out;
}

TEST_F(Package, UnpackedClientReturnsAUnitFromTheReferenceServer) {
  // The lab's server and tools come from an ordinary install; the client
  // under test is the one unpacked from the package.
  Installation inst;
  ASSERT_TRUE(inst.ok()) << inst.log();
  Lab lab(inst, 1, "--bodies 16 --steps 400 --frames 10");
  ASSERT_TRUE(lab.ok()) << lab.log();
  vnxtest::TempDir root;
  ASSERT_EQ(vnxtest::Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root.path())), 0);
  const std::string dir = root / "home/vornex";
  std::string out;
  ASSERT_EQ(vnxtest::Shell(Quote(root / "usr/sbin/vnx3-setup") + " --no-user --dir " + Quote(dir) +
                               " --name packaged --server 127.0.0.1:" + std::to_string(lab.assignPort()) +
                               " --server2 127.0.0.1:" + std::to_string(lab.assign2Port()) + " 2>&1",
                           &out),
            0)
      << out;
  Launch launch;
  launch.argv = {root / "usr/bin/vnx3", "-verbosity", "3"};
  launch.dir = dir;
  Detached client(launch);
  int returned = lab.WaitReturned(1, 180000, client.pid());
  int status = client.Stop(SIGTERM, 20000);
  const std::string console = vnxtest::ReadFile(dir + "/console.txt");
  ASSERT_EQ(returned, 1) << console << lab.Report();
  EXPECT_EQ(status, 0) << console;
  EXPECT_TRUE(client.WaitGroupGone(20000));
  EXPECT_NE(lab.Report().find("from packaged"), std::string::npos) << lab.Report();
  // And the packaged status view reads what it left.
  ASSERT_EQ(vnxtest::Shell(Quote(root / "usr/bin/vnx3-status") + " " + Quote(dir) + " 2>&1", &out), 0);
  EXPECT_NE(out.find("Directory " + dir + ": no client running; user ID "), std::string::npos) << out;
  EXPECT_NE(out.find("machine ID 1\n  no units\n"), std::string::npos) << out;
}

}  // namespace
