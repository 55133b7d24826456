// The installed product: what `cmake --install` lays out under a prefix, the
// set-up helper that writes client.cfg without the dialogue, and a new user's
// first run of the installed client against the installed reference server,
// following docs/operations.md step by step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/ops/ops_support.h"

namespace {

using opstest::Detached;
using opstest::Installation;
using opstest::Lab;
using opstest::Launch;

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { inst_ = new Installation(); }
  static void TearDownTestSuite() {
    delete inst_;
    inst_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(inst_->ok()) << inst_->log(); }
  static Installation* inst_;
};
Installation* Installed::inst_ = nullptr;

mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(Installed, LaysOutProgramsServiceFilesAndDocumentation) {
  struct Expect {
    const char* path;
    bool executable;
  };
  const Expect files[] = {
      {"bin/vnx3", true},
      {"bin/vnx3-status", true},
      {"bin/vnxserver", true},
      {"bin/vnxsign", true},
      {"libexec/vornex/samplecore", true},
      {"sbin/vnx3-setup", true},
      {"lib/systemd/system/vornex.service", false},
      {"lib/systemd/system/vornex@.service", false},
      {"libexec/vornex/vnx3-shared-id", true},
      {"lib/sysusers.d/vornex.conf", false},
      {"lib/systemd/system/vornex-server.service", false},
      {"lib/sysusers.d/vornex-server.conf", false},
      {"share/doc/vornex-server/examples/vornex-server.default", false},
      {"share/man/man1/vnx3.1.gz", false},
      {"share/man/man1/vnx3-status.1.gz", false},
      {"share/man/man8/vnx3-setup.8.gz", false},
      {"share/man/man1/vnxserver.1.gz", false},
      {"share/man/man1/vnxsign.1.gz", false},
      {"share/doc/vornex/README.md", false},
      {"share/doc/vornex/operations.md", false},
      {"share/doc/vornex/configuration.md", false},
      {"share/doc/vornex-server/README.md", false},
      {"share/doc/vornex-server/performance.md", false},
      {"share/doc/vornex-server/reliability.md", false},
      {"share/doc/vornex-server/examples/haproxy.cfg", false},
      {"share/doc/vornex/client.cfg.example", false},
  };
  for (const Expect& f : files) {
    mode_t m = Mode(*inst_ / f.path);
    EXPECT_TRUE(S_ISREG(m)) << f.path;
    EXPECT_EQ((m & 0111) != 0, f.executable) << f.path;
  }
  // The unit and the user declaration name the installed client and the
  // documented working directory, not the build tree.
  const std::string unit = vnxtest::ReadFile(*inst_ / "lib/systemd/system/vornex.service");
  EXPECT_NE(unit.find("\nExecStart=" + (*inst_ / "bin/vnx3") + " "), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=/var/lib/vornex\n"), std::string::npos);
  EXPECT_EQ(unit.find('@'), std::string::npos) << "an unreplaced template variable";
  EXPECT_EQ(unit.find(VNX_BINARY_DIR), std::string::npos);
  const std::string users = vnxtest::ReadFile(*inst_ / "lib/sysusers.d/vornex.conf");
  EXPECT_NE(users.find("\nu vornex - "), std::string::npos) << users;
  EXPECT_NE(users.find(" /var/lib/vornex "), std::string::npos) << users;
  // The example configuration is in the form the client writes itself.
  const std::string example = vnxtest::ReadFile(*inst_ / "share/doc/vornex/client.cfg.example");
  EXPECT_NE(example.find("[servers]\nassign1host="), std::string::npos);
  EXPECT_EQ(example.find("]\n\n"), std::string::npos) << "an empty line right after a heading";
  EXPECT_EQ(example.find('\r'), std::string::npos);
}

// Every relative link in an installed guide leads to a file of the
// installed tree: the documentation is read where it is installed, without
// the source tree beside it (the client's guides in share/doc/vornex, the
// project's in share/doc/vornex-server).
TEST_F(Installed, EveryLinkInTheInstalledGuidesResolves) {
  const std::string doc = *inst_ / "share/doc";
  std::string list;
  ASSERT_EQ(vnxtest::Shell("cd '" + doc + "' && find . -name '*.md' | sort", &list), 0);
  int guides = 0, links = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string guide = list.substr(pos, end - pos);
    pos = end + 1;
    if (guide.empty()) continue;
    ++guides;
    const std::string text = vnxtest::ReadFile(doc + "/" + guide);
    const std::string base = guide.substr(0, guide.rfind('/') + 1);
    for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
      size_t close = text.find(')', at);
      ASSERT_NE(close, std::string::npos) << guide;
      std::string target = text.substr(at + 2, close - at - 2);
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0 || target[0] == '#') continue;
      target = target.substr(0, target.find('#'));
      ++links;
      EXPECT_TRUE(S_ISREG(Mode(doc + "/" + base + target))) << guide << " links to " << target;
    }
  }
  EXPECT_GE(guides, 6);  // README, operations, configuration, performance, reliability, the kit
  EXPECT_GE(links, 7);
  // The kit's guide is one of them, and the README leads to it.
  EXPECT_NE(vnxtest::ReadFile(doc + "/vornex/README.md").find("](../vornex-server/README.md)"), std::string::npos);
}

TEST_F(Installed, SetupHelperWritesAClientCfgOnlyFromSoundValues) {
  vnxtest::TempDir tmp;
  const std::string setup = *inst_ / "sbin/vnx3-setup";
  struct Case {
    const char* what;
    std::string args;
    const char* reason;  // part of the helper's message
  };
  // Every refused case names a value that would corrupt client.cfg or give
  // the client something it cannot use.
  const Case refused[] = {
      {"no name", "--server 127.0.0.1:8080", "--name is required"},
      {"no server", "--name alice", "--server is required"},
      {"a line break in the name", "--name 'alice\n[http]' --server 127.0.0.1:8080", "single line"},
      {"a line break in the team", "--name alice --team '1\nactive=yes' --server 127.0.0.1:8080",
       "single line"},
      {"a control character", "--name \"$(printf 'al\\tice')\" --server 127.0.0.1:8080", "printable"},
      {"a port out of range", "--name alice --server 127.0.0.1:65536", "out of range"},
      {"no host", "--name alice --server :8080", "must be HOST or HOST:PORT"},
      {"a colon without a port", "--name alice --server 127.0.0.1:", "not a number"},
      {"a port of 0", "--name alice --server h.example:0", "out of range"},
      {"an IPv6 address", "--name alice --server '[::1]:8080'",
       "names an IPv6 address; the client reaches its servers over IPv4"},
      {"a bare IPv6 address", "--name alice --server ::1", "names an IPv6 address"},
      {"an IPv6 secondary", "--name alice --server h.example --server2 fe80::1:80", "names an IPv6 address"},
      {"a host too long", "--name alice --server " + std::string(128, 'h'), "longer than 127 characters"},
      {"a port that is no number", "--name alice --server 127.0.0.1:80x", "not a number"},
      {"a blank in the host", "--name alice --server 'a b:80'", "not a host name"},
      {"a machine ID of 5", "--name alice --server 127.0.0.1:80 --machine-id 5", "--machine-id must"},
      {"an unknown option", "--name alice --server 127.0.0.1:80 --colour red", "unknown argument"},
  };
  for (const Case& c : refused) {
    const std::string dir = tmp / "refused";
    std::string out;
    int rc = vnxtest::Shell("'" + setup + "' --no-user --dir '" + dir + "' " + c.args + " 2>&1", &out);
    EXPECT_NE(rc, 0) << c.what << ": " << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.what << ": " << out;
    EXPECT_FALSE(vnxtest::FileExists(dir + "/client.cfg")) << c.what;
  }

  const std::string dir = tmp / "client";
  std::string out;
  ASSERT_EQ(vnxtest::Shell("'" + setup + "' --no-user --dir '" + dir +
                               "' --name 'Alice Smith' --team 42 --machine-id 2 --server 10.1.2.3:8080 2>&1",
                           &out),
            0)
      << out;
  const std::string expected =
      "[settings]\nusername=Alice Smith\nteam=42\nasknet=no\nmachineid=2\n\n"
      "[http]\nactive=no\n\n"
      "[servers]\nassign1host=10.1.2.3\nassign1port=8080\nassign2host=10.1.2.3\nassign2port=8080\n\n";
  EXPECT_EQ(vnxtest::ReadFile(dir + "/client.cfg"), expected);
  EXPECT_EQ(Mode(dir + "/client.cfg") & 0777, 0600u);
  EXPECT_EQ(Mode(dir) & 0777, 0750u);

  // An existing client.cfg is the volunteer's: kept unless --force.
  ASSERT_EQ(vnxtest::Shell("'" + setup + "' --no-user --dir '" + dir +
                           "' --name bob --server h.example:80 >/dev/null 2>&1"),
            0);
  EXPECT_EQ(vnxtest::ReadFile(dir + "/client.cfg"), expected);
  ASSERT_EQ(vnxtest::Shell("'" + setup + "' --no-user --force --dir '" + dir +
                           "' --name bob --server h.example:80 --server2 h2.example:8081 >/dev/null 2>&1"),
            0);
  const std::string replaced = vnxtest::ReadFile(dir + "/client.cfg");
  EXPECT_NE(replaced.find("username=bob\n"), std::string::npos) << replaced;
  EXPECT_NE(replaced.find("assign2host=h2.example\nassign2port=8081\n"), std::string::npos) << replaced;
  EXPECT_FALSE(vnxtest::FileExists(dir + "/.client.cfg." + std::to_string(getpid())));

  // What the client's own dialogue takes: a host alone (the client then
  // uses its default ports, so no port key is written), or host:port.
  struct Accepted {
    const char* args;
    const char* servers;  // the [servers] section written
  };
  const Accepted accepted[] = {
      {"--server h.example", "[servers]\nassign1host=h.example\nassign2host=h.example\n\n"},
      {"--server my_host.lan --server2 10.0.0.2:81",
       "[servers]\nassign1host=my_host.lan\nassign2host=10.0.0.2\nassign2port=81\n\n"},
      {"--server 10.0.0.1:8081 --server2 h2.example",
       "[servers]\nassign1host=10.0.0.1\nassign1port=8081\nassign2host=h2.example\n\n"},
  };
  for (const Accepted& a : accepted) {
    const std::string where = tmp / "accepted";
    ASSERT_EQ(vnxtest::Shell("'" + setup + "' --no-user --force --dir '" + where + "' --name alice " + a.args +
                                 " 2>&1",
                             &(out = "")),
              0)
        << a.args << ": " << out;
    const std::string cfg = vnxtest::ReadFile(where + "/client.cfg");
    EXPECT_EQ(cfg.substr(cfg.find("[servers]")), a.servers) << a.args;
  }
}

// A new user's first run: the lab of docs/operations.md, client.cfg from the
// set-up helper, the installed client in a directory of its own; it gets an
// ID, fetches the units, downloads and verifies the core, returns every
// result, and ends in order on SIGTERM.
TEST_F(Installed, NewUserRunsTheInstalledClientAgainstTheReferenceServer) {
  constexpr int kUnits = 3;
  Lab lab(*inst_, kUnits, "--bodies 16 --steps 400 --frames 10");
  ASSERT_TRUE(lab.ok()) << lab.log();
  vnxtest::TempDir home;
  const std::string dir = home / "vornex";
  std::string out;
  ASSERT_EQ(vnxtest::Shell("'" + (*inst_ / "sbin/vnx3-setup") + "' --no-user --dir '" + dir +
                               "' --name alice --team 7 --server 127.0.0.1:" + std::to_string(lab.assignPort()) +
                               " --server2 127.0.0.1:" + std::to_string(lab.assign2Port()) + " 2>&1",
                           &out),
            0)
      << out;

  Launch launch;
  launch.argv = {*inst_ / "bin/vnx3", "-verbosity", "3"};
  launch.dir = dir;
  Detached client(launch);
  int returned = lab.WaitReturned(kUnits, 180000, client.pid());
  int status = client.Stop(SIGTERM, 20000);
  const std::string console = vnxtest::ReadFile(dir + "/console.txt");
  ASSERT_EQ(returned, kUnits) << console << lab.Report();
  EXPECT_EQ(status, 0) << console;
  EXPECT_TRUE(client.WaitGroupGone(20000)) << "a core outlived the client";

  const std::string log = vnxtest::ReadFile(dir + "/VNXlog.txt");
  EXPECT_NE(log.find("Signature is VALID"), std::string::npos) << log;
  EXPECT_NE(log.find("+ Results successfully sent"), std::string::npos);
  EXPECT_NE(log.find("\nVornex Client Shutdown.\n"), std::string::npos);
  // What operations.md lists as the working directory's files.
  for (const char* f : {"client.cfg", "machinedependent.dat", "queue.dat", "VNXlog.txt", "MyVornex.html",
                        "unitinfo.txt", "VnxCore_1.exe", "work"})
    EXPECT_TRUE(vnxtest::FileExists(dir + "/" + f)) << f;
  EXPECT_NE(vnxtest::ReadFile(dir + "/client.cfg").find("local=" + std::to_string(kUnits) + "\n"),
            std::string::npos);
  const std::string report = lab.Report();
  EXPECT_NE(report.find("from alice"), std::string::npos) << report;

  // vnx3-status writes the user ID as the client's log does (its next
  // start prints the stored ID).
  std::string queueinfo;
  ASSERT_EQ(vnxtest::Shell("cd '" + dir + "' && '" + (*inst_ / "bin/vnx3") + "' -queueinfo 2>&1", &queueinfo), 0)
      << queueinfo;
  const size_t at = queueinfo.find("- User ID = ");
  ASSERT_NE(at, std::string::npos) << queueinfo;
  const std::string id = queueinfo.substr(at + 12, queueinfo.find('\n', at) - at - 12);
  ASSERT_FALSE(id.empty());
  std::string shown;
  ASSERT_EQ(vnxtest::Shell("'" + (*inst_ / "bin/vnx3-status") + "' '" + dir + "' 2>&1", &shown), 0) << shown;
  EXPECT_NE(shown.find("Directory " + dir + ": no client running; user ID " + id + ", machine ID 1\n"),
            std::string::npos)
      << shown << queueinfo;
  std::string json;
  ASSERT_EQ(vnxtest::Shell("'" + (*inst_ / "bin/vnx3-status") + "' --json '" + dir + "' 2>&1", &json), 0);
  EXPECT_NE(json.find("\"userId\":\"" + id + "\""), std::string::npos) << json;
}

}  // namespace
