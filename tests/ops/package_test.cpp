// The Debian packages made by `cpack -G DEB` from this build tree: what each
// holds and depends on, lintian's verdict, the maintainer scripts run for
// real by dpkg (install, upgrade to a newer build, remove, purge) in a
// throw-away copy of this machine's root, and the client unpacked from the
// package returning a unit from the reference server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The packages' Debian revision (cmake/package.cmake).
#define REVISION "-2"
// The version of the newer build the tests upgrade to.
constexpr const char* NEWER = VNX_VERSION ".1";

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
    arch_ = Trim(arch);
    // The build tree's binaries as they are (cpack installs, it does not
    // rebuild anything that is up to date), once as this version and once
    // as a newer one to upgrade to.
    for (const std::string& version : {std::string(VNX_VERSION), std::string(NEWER)}) {
      const std::string out = *dir_ / ("debs/" + version);
      std::string log;
      int rc = vnxtest::Shell("cd " + Quote(VNX_BINARY_DIR) + " && timeout 240 " + Quote(cpack) + " -G DEB -B " +
                                  Quote(out) + " -D CPACK_PACKAGE_VERSION=" + version + " 2>&1",
                              &log);
      for (const char* name : {"vornex", "vornex-server"})
        if (rc != 0 || !vnxtest::FileExists(Deb(name, version))) {
          why_ = "cpack failed or made no " + Deb(name, version) + ":\n" + log;
          return;
        }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (why_.rfind("dpkg-deb", 0) == 0) GTEST_SKIP() << why_;
    ASSERT_EQ(why_, "");
  }
  static std::string Deb(const std::string& name, const std::string& version = VNX_VERSION) {
    return *dir_ / ("debs/" + version + "/" + name + "_" + version + REVISION "_" + arch_ + ".deb");
  }
  static vnxtest::TempDir* dir_;
  static std::string arch_, why_;
};
vnxtest::TempDir* Package::dir_ = nullptr;
std::string Package::arch_, Package::why_;

TEST_F(Package, SplitsTheClientFromTheKitAndDeclaresTheirLibraries) {
  struct Expect {
    const char* package;
    std::vector<const char*> files;
    std::vector<const char*> libraries;  // declared
    std::vector<const char*> not_libraries;
  };
  const Expect packages[] = {
      {"vornex",
       {"./usr/bin/vnx3", "./usr/bin/vnx3-status", "./usr/libexec/vornex/vnx3-shared-id", "./usr/sbin/vnx3-setup",
        "./usr/lib/systemd/system/vornex.service", "./usr/lib/systemd/system/vornex@.service",
        "./usr/lib/sysusers.d/vornex.conf", "./usr/share/doc/vornex/operations.md",
        "./usr/share/doc/vornex/configuration.md", "./usr/share/doc/vornex/README.md",
        "./usr/share/doc/vornex/client.cfg.example", "./usr/share/doc/vornex/copyright",
        "./usr/share/doc/vornex/changelog.Debian.gz", "./usr/share/man/man1/vnx3.1.gz",
        "./usr/share/man/man1/vnx3-status.1.gz", "./usr/share/man/man8/vnx3-setup.8.gz"},
       {"libbz2-1.0", "libstdc++6"},
       {"libpq5", "libsqlite3-0", "libssl3", "vornex-server"}},
      {"vornex-server",
       {"./usr/bin/vnxserver", "./usr/bin/vnxsign", "./usr/libexec/vornex/samplecore",
        "./usr/share/doc/vornex-server/README.md", "./usr/share/doc/vornex-server/performance.md",
        "./usr/share/doc/vornex-server/reliability.md", "./usr/share/doc/vornex-server/examples/haproxy.cfg",
        "./usr/share/doc/vornex-server/examples/vornex-server.default",
        "./usr/lib/systemd/system/vornex-server.service", "./usr/lib/sysusers.d/vornex-server.conf",
        "./usr/share/doc/vornex-server/copyright",
        "./usr/share/doc/vornex-server/changelog.Debian.gz", "./usr/share/man/man1/vnxserver.1.gz",
        "./usr/share/man/man1/vnxsign.1.gz"},
       {"libbz2-1.0", "libsqlite3-0", "libssl3", "libpq5"},
       {}},
  };
  std::string lists[2];
  for (int i = 0; i < 2; ++i) {
    const Expect& e = packages[i];
    std::string& list = lists[i];
    ASSERT_EQ(vnxtest::Shell("dpkg-deb -c " + Quote(Deb(e.package)) + " | awk '{ print $6 }'", &list), 0);
    for (const char* f : e.files) EXPECT_NE(list.find(std::string(f) + "\n"), std::string::npos) << f << "\n" << list;
    // Nothing from the build tree or the test programs.
    EXPECT_EQ(list.find("_test"), std::string::npos) << list;
    std::string field;
    ASSERT_EQ(vnxtest::Shell("dpkg-deb -f " + Quote(Deb(e.package)) + " Package Version Depends", &field), 0);
    EXPECT_NE(field.find("Package: " + std::string(e.package) + "\n"), std::string::npos) << field;
    EXPECT_NE(field.find("Version: " VNX_VERSION REVISION "\n"), std::string::npos) << field;
    for (const char* lib : e.libraries) EXPECT_NE(field.find(lib), std::string::npos) << lib << ": " << field;
    for (const char* lib : e.not_libraries) EXPECT_EQ(field.find(lib), std::string::npos) << lib << ": " << field;
  }
  // No file is in both (dpkg would refuse to install the second).
  std::istringstream client(lists[0]);
  for (std::string line; std::getline(client, line);)
    if (line.back() != '/') {
      EXPECT_EQ(lists[1].find(line + "\n"), std::string::npos) << line;
    }

  // The units in the package name the client where the package puts it.
  vnxtest::TempDir root;
  ASSERT_EQ(vnxtest::Shell("dpkg-deb -x " + Quote(Deb("vornex")) + " " + Quote(root.path())), 0);
  for (const char* unit : {"vornex.service", "vornex@.service"}) {
    const std::string text = vnxtest::ReadFile(root / ("usr/lib/systemd/system/" + std::string(unit)));
    EXPECT_NE(text.find("\nExecStart=/usr/bin/vnx3 "), std::string::npos) << unit << text;
    EXPECT_EQ(text.find(VNX_BINARY_DIR), std::string::npos) << unit;
  }
  vnxtest::TempDir serverRoot;
  ASSERT_EQ(vnxtest::Shell("dpkg-deb -x " + Quote(Deb("vornex-server")) + " " + Quote(serverRoot.path())), 0);
  const std::string serverUnit = vnxtest::ReadFile(serverRoot / "usr/lib/systemd/system/vornex-server.service");
  EXPECT_NE(serverUnit.find("\nExecStart=/usr/bin/vnxserver run "), std::string::npos) << serverUnit;
  EXPECT_EQ(serverUnit.find(VNX_BINARY_DIR), std::string::npos);
}

// Lintian, pedantic, with its informational tags: no error and no warning on
// either package, and none of the tags of an unhardened or unstripped binary
// (lintian reports those as information only; a sanitizer build, which goes
// without the hardening flags, is not checked for those).
TEST_F(Package, LintianFindsNoErrorOrWarningAndTheBinariesHardened) {
  const std::string lintian = vnxtest::FindProgram("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
  std::string out;
  vnxtest::Shell("timeout 240 " + Quote(lintian) + " --info --display-info --pedantic " + Quote(Deb("vornex")) + " " +
                     Quote(Deb("vornex-server")) + " 2>&1 | grep -v 'running with root privileges'",
                 &out);
  std::cout << "lintian:\n" << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    for (const char* tag : {"hardening-", "binary-has-unneeded-section", "unstripped-binary"}) {
#ifndef VNX_HARDENED
      if (std::string(tag) == "hardening-") continue;
#endif
      EXPECT_EQ(line.find(tag), std::string::npos) << line;
    }
  }
}

// Runs steps (shell, under `set -eu`) in a throw-away copy of this
// machine's root (tests/ops/throwaway_root.sh) with the suite's packages in
// /debs/<version>/. Returns the steps' exit status; out receives what they
// printed. Skips the calling test (returns -2) where the copy cannot be made
// (not root, no overlay file system).
int InThrowAwayRoot(const std::string& debs, const std::string& steps, std::string* out) {
  vnxtest::TempDir scratch;
  vnxtest::WriteFile(scratch / "steps.sh", steps);
  if (vnxtest::Shell("mkdir " + Quote(scratch / "debs") + " && cp -r " + Quote(debs) + "/. " + Quote(scratch / "debs")) !=
      0)
    return -1;
  const std::string script = std::string(VNX_SOURCE_DIR) + "/tests/ops/throwaway_root.sh";
  // A namespace of its own for the mounts, the processes (all end with it)
  // and the network (only lo: nothing the scripts do reaches out).
  return vnxtest::Shell("timeout 300 unshare --mount --pid --fork --net --kill-child sh " + Quote(script) + " " +
                            Quote(scratch.path()) + " " + Quote(scratch / "steps.sh") + " 2>&1",
                        out);
}

// What the steps' `facts LABEL` printed under each label, one fact a line.
std::map<std::string, std::string> Facts(const std::string& out) {
  std::map<std::string, std::string> facts;
  std::istringstream lines(out);
  std::string label;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0) {
      label = line.substr(3);
      facts[label];
    } else if (!label.empty()) {
      facts[label] += line + "\n";
    }
  }
  return facts;
}

// The shell functions of the steps: `facts LABEL` prints what is there of
// the packages and their services (user, group, package states, files,
// enable links, the clients' files with their digests, the server's unit,
// user and password file, the service manager
// calls since the last facts); `install`, `remove`, `purge` run dpkg and
// print its output only when it fails.
const char* STEP_FUNCTIONS = R"sh(
facts() {
  echo "== $1"
  if getent passwd vornex >/dev/null; then
    echo "user vornex home $(getent passwd vornex | cut -d: -f6) shell $(getent passwd vornex | cut -d: -f7) group $(id -gn vornex) gid $(id -g vornex)"
  else
    echo "no user vornex"
  fi
  if getent group vornex >/dev/null; then echo "group vornex gid $(getent group vornex | cut -d: -f3)"; else echo "no group vornex"; fi
  if getent group vornex >/dev/null && [ "$(id -g vornex 2>/dev/null)" = "$(getent group vornex | cut -d: -f3)" ]; then
    echo "user vornex has the group vornex"
  fi
  if getent passwd vornex-server >/dev/null && [ "$(id -gn vornex-server)" = vornex-server ]; then
    echo "user vornex-server has the group vornex-server"
  fi
  for p in vornex vornex-server; do
    echo "package $p $(dpkg-query -W -f='${db:Status-Abbrev}${Version}' $p 2>/dev/null || echo none)"
  done
  for f in /usr/bin/vnx3 /usr/bin/vnx3-status /usr/sbin/vnx3-setup /usr/lib/systemd/system/vornex@.service \
           /usr/share/man/man1/vnx3.1.gz /usr/bin/vnxserver /usr/bin/vnxsign /usr/libexec/vornex/samplecore \
           /usr/lib/systemd/system/vornex-server.service /etc/vornex-server/db-password; do
    if [ -e "$f" ]; then echo "file $f"; fi
  done
  find /etc/systemd/system -name 'vornex*' 2>/dev/null | sort | sed 's/^/link /'
  if [ -d /var/lib/vornex ]; then (cd /var/lib/vornex && find . -type f | sort | xargs -r md5sum | sed 's/^/state /'); fi
  if [ -f /run/systemctl.log ]; then sed 's/^/systemctl /' /run/systemctl.log; rm /run/systemctl.log; fi
}
dpkg_step() {
  if ! dpkg "$@" > /run/dpkg.log 2>&1; then cat /run/dpkg.log; exit 1; fi
}
# A service manager seen running: /run/systemd/system, and a systemctl that
# records what it is asked (deb-systemd-invoke calls it too), on a machine
# whose policy lets packages act on services (a container's policy-rc.d
# forbids it: then deb-systemd-invoke asks nothing).
fake_systemd() {
  mkdir -p /run/systemd/system
  rm -f /usr/sbin/policy-rc.d
  printf '#!/bin/sh\necho "$*" >> /run/systemctl.log\n' > /usr/bin/systemctl
  chmod 755 /usr/bin/systemctl
}
no_sysusers() { rm -f /usr/bin/systemd-sysusers /bin/systemd-sysusers; }
)sh";

// Runs steps in a throw-away root (InThrowAwayRoot) and reads what their
// `facts` printed; *ran is true when they ran through. Otherwise the test
// is skipped (not root) or has failed, and out says why.
void RunSteps(const std::string& debs, const std::string& steps, std::string* out,
              std::map<std::string, std::string>* facts, bool* ran) {
  *ran = false;
  int rc = InThrowAwayRoot(debs, steps, out);
  if (rc != 0 && geteuid() != 0) GTEST_SKIP() << "a throw-away root needs root:\n" << *out;
  ASSERT_EQ(rc, 0) << *out;
  *facts = Facts(*out);
  *ran = true;
}

bool Has(const std::map<std::string, std::string>& facts, const std::string& label, const std::string& line) {
  auto it = facts.find(label);
  return it != facts.end() && it->second.find(line + "\n") != std::string::npos;
}

#define EXPECT_FACT(facts, label, line) \
  EXPECT_TRUE(Has(facts, label, line)) << "[" << label << "] lacks \"" << line << "\":\n" << out
#define EXPECT_NO_FACT(facts, label, line) \
  EXPECT_FALSE(Has(facts, label, line)) << "[" << label << "] has \"" << line << "\":\n" << out

// postinst makes the service user whatever of it is there already: with
// systemd-sysusers and the package's declaration, or with groupadd and
// useradd where that is missing; a group of the name becomes the user's
// group, and an existing account is left as it is.
TEST_F(Package, PostinstMakesTheServiceUserWhateverExistsAlready) {
  struct Case {
    const char* what;
    const char* before;  // steps before the install
    bool keepsGid;       // the user's group is the one made before
    const char* user;    // the user line after the install
  };
  const std::string fresh = "user vornex home /var/lib/vornex shell /usr/sbin/nologin group vornex";
  const Case cases[] = {
      {"nothing, with systemd-sysusers", "", false, fresh.c_str()},
      {"nothing, without systemd-sysusers", "no_sysusers", false, fresh.c_str()},
      {"a group vornex, with systemd-sysusers", "groupadd --system --gid 987 vornex", true, fresh.c_str()},
      {"a group vornex, without systemd-sysusers", "no_sysusers; groupadd --system --gid 987 vornex", true,
       fresh.c_str()},
      {"a user vornex of another group, with systemd-sysusers",
       "useradd --system --gid nogroup --home-dir /srv/v --shell /bin/sh vornex", false,
       "user vornex home /srv/v shell /bin/sh group nogroup"},
      {"a user vornex of another group, without systemd-sysusers",
       "no_sysusers; useradd --system --gid nogroup --home-dir /srv/v --shell /bin/sh vornex", false,
       "user vornex home /srv/v shell /bin/sh group nogroup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    int rc = InThrowAwayRoot(*dir_ / "debs",
                             std::string(STEP_FUNCTIONS) + c.before + "\nfacts before\n" +
                                 "dpkg_step -i /debs/" VNX_VERSION "/vornex_*.deb\nfacts installed\n",
                             &out);
    if (rc != 0 && out.find("overlay") != std::string::npos && geteuid() != 0)
      GTEST_SKIP() << "a throw-away root needs root and the overlay file system:\n" << out;
    ASSERT_EQ(rc, 0) << out;
    auto facts = Facts(out);
    EXPECT_FACT(facts, "installed", "package vornex ii " VNX_VERSION REVISION);
    const std::string& user = facts["installed"];
    EXPECT_NE(user.find(c.user), std::string::npos) << out;
    EXPECT_NE(user.find("group vornex gid "), std::string::npos) << out;
    if (c.keepsGid) {
      EXPECT_FACT(facts, "installed", "group vornex gid 987");
      EXPECT_NE(user.find(" gid 987\n"), std::string::npos) << out;
    }
  }
}

// vnx3-setup makes the user the same way where the package's user has
// gone (an admin removed it) but its group is still there, without
// systemd-sysusers.
TEST_F(Package, SetupHelperMakesTheUserBesideAnExistingGroup) {
  const std::string steps = std::string(STEP_FUNCTIONS) + R"sh(
dpkg_step -i /debs/)sh" VNX_VERSION R"sh(/vornex_*.deb
userdel vornex
getent group vornex >/dev/null || groupadd --system vornex
no_sysusers
facts before
vnx3-setup --name alice --server 127.0.0.1:8080
facts after
)sh";
  std::string out;
  std::map<std::string, std::string> facts;
  bool ran = false;
  RunSteps(*dir_ / "debs", steps, &out, &facts, &ran);
  if (!ran) return;
  EXPECT_FACT(facts, "before", "no user vornex");
  EXPECT_FACT(facts, "after", "user vornex has the group vornex");
  EXPECT_NE(facts["after"].find("user vornex home /var/lib/vornex shell /usr/sbin/nologin"), std::string::npos) << out;
  EXPECT_NE(facts["after"].find("./client.cfg"), std::string::npos) << out;
}

// Up to revision 1, the client and the kit were one package vornex. Both
// packages installed over it take its place: the kit's files move to
// vornex-server, which replaces that vornex, and the clients' state stays.
TEST_F(Package, BothPackagesTakeThePlaceOfTheSinglePackageOfBefore) {
  const std::string v = "/debs/" VNX_VERSION "/";
  const std::string steps = std::string(STEP_FUNCTIONS) + R"sh(
mkdir -p /run/old/DEBIAN
dpkg-deb -x )sh" + v + R"sh(vornex_*.deb /run/old
dpkg-deb -x )sh" + v + R"sh(vornex-server_*.deb /run/old
cat > /run/old/DEBIAN/control <<CONTROL
Package: vornex
Version: )sh" VNX_VERSION R"sh(-1
Architecture: $(dpkg --print-architecture)
Maintainer: Vornex project <help@vornex.example>
Description: the client and the kit in one package, as before the split
CONTROL
dpkg-deb --root-owner-group --build /run/old /run/old.deb >/dev/null
dpkg_step -i /run/old.deb
mkdir -p /var/lib/vornex && printf 'a queue' > /var/lib/vornex/queue.dat
facts old
# The kit first: its files still belong to the old vornex then (apt may
# unpack in either order, and runs dpkg with --auto-deconfigure, so that
# the old vornex the kit breaks is deconfigured until its upgrade).
dpkg_step --auto-deconfigure -i )sh" + v + "vornex-server_*.deb " + v + R"sh(vornex_*.deb
facts split
echo "owner $(dpkg -S /usr/bin/vnxserver)"
echo "owner $(dpkg -S /usr/bin/vnx3)"
)sh";
  std::string out;
  std::map<std::string, std::string> facts;
  bool ran = false;
  RunSteps(*dir_ / "debs", steps, &out, &facts, &ran);
  if (!ran) return;
  EXPECT_FACT(facts, "old", "package vornex ii " VNX_VERSION "-1");
  EXPECT_FACT(facts, "old", "file /usr/bin/vnxserver");
  EXPECT_FACT(facts, "split", "package vornex ii " VNX_VERSION REVISION);
  EXPECT_FACT(facts, "split", "package vornex-server ii " VNX_VERSION REVISION);
  EXPECT_FACT(facts, "split", "file /usr/bin/vnxserver");
  EXPECT_FACT(facts, "split", "file /usr/bin/vnx3");
  EXPECT_FACT(facts, "split", "owner vornex-server: /usr/bin/vnxserver");
  EXPECT_FACT(facts, "split", "owner vornex: /usr/bin/vnx3");
  EXPECT_FACT(facts, "split", "state 7e7facdc3091f0e78fab01870c67a223  ./queue.dat");
}

// The whole life of both packages, with and without a service manager:
// install, a client's state and enable links as vnx3-setup and systemctl
// leave them, an upgrade to a newer build, removal, purge. After each step:
// what is there.
TEST_F(Package, InstallUpgradeRemoveAndPurgeKeepOrCleanWhatTheyShould) {
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "with a service manager running" : "without a service manager");
    const std::string steps = std::string(STEP_FUNCTIONS) + (systemd ? "fake_systemd\n" : "") + R"(
dpkg_step -i /debs/)" VNX_VERSION R"(/vornex_*.deb /debs/)" VNX_VERSION R"(/vornex-server_*.deb
facts installed
mkdir -p /var/lib/vornex/2/work /etc/systemd/system/multi-user.target.wants
printf '[settings]\nusername=alice\n\n[http]\nactive=yes\nproxy_passwd=secret\n' > /var/lib/vornex/client.cfg
printf 'a queue' > /var/lib/vornex/2/queue.dat
printf 'a unit' > /var/lib/vornex/2/work/wudata_01.dat
chown -R vornex:vornex /var/lib/vornex
ln -s /usr/lib/systemd/system/vornex.service /etc/systemd/system/multi-user.target.wants/vornex.service
ln -s /usr/lib/systemd/system/vornex@.service /etc/systemd/system/multi-user.target.wants/vornex@2.service
facts "in use"
dpkg_step -i /debs/)" + NEWER + "/vornex_*.deb /debs/" + NEWER + R"(/vornex-server_*.deb
facts upgraded
dpkg_step -r vornex vornex-server
facts removed
ln -s /usr/lib/systemd/system/vornex@.service /etc/systemd/system/multi-user.target.wants/vornex@3.service
dpkg_step -P vornex vornex-server
facts purged
)";
    std::string out;
    std::map<std::string, std::string> facts;
    bool ran = false;
    RunSteps(*dir_ / "debs", steps, &out, &facts, &ran);
    if (!ran) return;
    std::cout << out;

    // Installed: both packages, the user, nothing started.
    EXPECT_FACT(facts, "installed", "package vornex ii " VNX_VERSION REVISION);
    EXPECT_FACT(facts, "installed", "package vornex-server ii " VNX_VERSION REVISION);
    EXPECT_FACT(facts, "installed", "file /usr/bin/vnx3");
    EXPECT_FACT(facts, "installed", "file /usr/share/man/man1/vnx3.1.gz");
    EXPECT_FACT(facts, "installed", "file /usr/libexec/vornex/samplecore");
    EXPECT_FACT(facts, "installed", "user vornex has the group vornex");
    EXPECT_FACT(facts, "installed", "user vornex-server has the group vornex-server");
    EXPECT_FACT(facts, "installed", "file /usr/lib/systemd/system/vornex-server.service");
    EXPECT_FACT(facts, "installed", "file /etc/vornex-server/db-password");
    if (systemd) {
      EXPECT_FACT(facts, "installed", "systemctl --system daemon-reload");
    }
    EXPECT_EQ(facts["installed"].find("start"), std::string::npos) << out;

    const std::string state = facts["in use"].substr(facts["in use"].find("state "));
    ASSERT_NE(state.find("./2/queue.dat"), std::string::npos) << out;
    ASSERT_NE(state.find("./client.cfg"), std::string::npos) << out;

    // Upgraded: every client's files as they were, the links kept, the
    // running clients restarted (and only those: try-restart).
    EXPECT_FACT(facts, "upgraded", "package vornex ii " + std::string(NEWER) + REVISION);
    EXPECT_FACT(facts, "upgraded", "package vornex-server ii " + std::string(NEWER) + REVISION);
    EXPECT_NE(facts["upgraded"].find(state), std::string::npos) << out;
    EXPECT_FACT(facts, "upgraded", "link /etc/systemd/system/multi-user.target.wants/vornex.service");
    EXPECT_FACT(facts, "upgraded", "link /etc/systemd/system/multi-user.target.wants/vornex@2.service");
    if (systemd) {
      EXPECT_FACT(facts, "upgraded", "systemctl try-restart vornex.service vornex@*.service");
      EXPECT_FACT(facts, "upgraded", "systemctl try-restart vornex-server.service");
      EXPECT_EQ(facts["upgraded"].find("systemctl stop"), std::string::npos) << out;
    }

    // Removed: the programs gone, the services stopped and disabled, the
    // clients' files (results not yet sent) and the user kept.
    EXPECT_FACT(facts, "removed", "package vornex rc " + std::string(NEWER) + REVISION);
    // The server package's postrm waits for the purge (its password file).
    EXPECT_FACT(facts, "removed", "package vornex-server rc " + std::string(NEWER) + REVISION);
    EXPECT_FACT(facts, "removed", "file /etc/vornex-server/db-password");
    EXPECT_NO_FACT(facts, "removed", "file /usr/bin/vnx3");
    EXPECT_NO_FACT(facts, "removed", "file /usr/bin/vnxserver");
    EXPECT_NO_FACT(facts, "removed", "file /usr/libexec/vornex/samplecore");
    EXPECT_EQ(facts["removed"].find("link "), std::string::npos) << out;
    EXPECT_NE(facts["removed"].find(state), std::string::npos) << out;
    EXPECT_NE(facts["removed"].find("user vornex home /var/lib/vornex"), std::string::npos) << out;
    if (systemd) {
      EXPECT_FACT(facts, "removed", "systemctl stop vornex.service vornex@*.service");
      EXPECT_FACT(facts, "removed", "systemctl stop vornex-server.service");
      EXPECT_FACT(facts, "removed", "systemctl --system daemon-reload");
    } else {
      EXPECT_EQ(facts["removed"].find("systemctl"), std::string::npos) << out;
    }

    // Purged: the working directory and every enable link (also one made
    // after the removal) gone, the system user kept.
    EXPECT_FACT(facts, "purged", "package vornex none");
    EXPECT_FACT(facts, "purged", "package vornex-server none");
    EXPECT_NO_FACT(facts, "purged", "file /etc/vornex-server/db-password");
    EXPECT_EQ(facts["purged"].find("state "), std::string::npos) << out;
    EXPECT_EQ(facts["purged"].find("link "), std::string::npos) << out;
    EXPECT_NE(facts["purged"].find("user vornex home /var/lib/vornex"), std::string::npos) << out;
  }
  // And nothing of it reached this machine.
  if (!vnxtest::FileExists("/usr/bin/vnx3")) {
    EXPECT_FALSE(vnxtest::FileExists("/usr/share/man/man1/vnx3.1.gz"));
  }
}

TEST_F(Package, UnpackedClientReturnsAUnitFromTheReferenceServer) {
  // The lab's server and tools come from an ordinary install; the client
  // under test is the one unpacked from the package.
  Installation inst;
  ASSERT_TRUE(inst.ok()) << inst.log();
  Lab lab(inst, 1, "--bodies 16 --steps 400 --frames 10");
  ASSERT_TRUE(lab.ok()) << lab.log();
  vnxtest::TempDir root;
  ASSERT_EQ(vnxtest::Shell("dpkg-deb -x " + Quote(Deb("vornex")) + " " + Quote(root.path())), 0);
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

namespace {

// The test set-up (scripts/setup.sh test) on a machine that has every
// package already, its peers' services among them: it installs nothing, so
// it stops, disables and switches to manual start nothing either (the
// machine's own web server or database keeps starting at boot).
TEST_F(Package, TestSetUpLeavesServicesItDidNotInstallAlone) {
  const std::string steps = std::string(STEP_FUNCTIONS) + R"sh(
fake_systemd
for tool in service update-rc.d pg_ctlcluster; do
  printf '#!/bin/sh\necho "%s $*" >> /run/systemctl.log\n' "$tool" > /usr/sbin/$tool
  chmod 755 /usr/sbin/$tool
done
starts() { find /etc/postgresql -name start.conf 2>/dev/null | sort | xargs -r md5sum; }
starts > /run/starts.before
bash /debs/setup.sh test
echo "== after"
if [ -f /run/systemctl.log ]; then sed 's/^/call /' /run/systemctl.log; fi
starts | cmp -s - /run/starts.before || echo "a start.conf changed"
)sh";
  // The copy of the root has a /tmp of its own and holds only the root file
  // system, so the sources (which may lie in either) are not in it: the
  // script goes in as /debs/setup.sh.
  vnxtest::TempDir in;
  ASSERT_EQ(vnxtest::Shell("cp " + Quote(std::string(VNX_SOURCE_DIR) + "/scripts/setup.sh") + " " + Quote(in.path())), 0);
  std::string out;
  int rc = InThrowAwayRoot(in.path(), steps, &out);
  if (out.find("Installing: ") != std::string::npos)
    GTEST_SKIP() << "packages of the test set-up are missing here (run scripts/setup.sh test):\n" << out;
  if (rc != 0 && geteuid() != 0) GTEST_SKIP() << "a throw-away root needs root:\n" << out;
  ASSERT_EQ(rc, 0) << out;
  auto facts = Facts(out);
  ASSERT_TRUE(facts.count("after")) << out;
  EXPECT_EQ(facts["after"], "") << out;
}

}  // namespace
