// The real client in a directory where every file it writes has a link
// planted at its name: one unit's whole road (user ID, assignment, work,
// core download from nginx, core run, results upload) leaves every file the
// links lead to as it was. A results file with a second hard link (a
// backup) is deleted after the upload and the backup keeps its content;
// client.cfg kept as a link on purpose is updated at its target and stays a
// link; the data files are not executable, the core is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/client_config.h"
#include "testing/net_nginx.h"
#include "testing/protocol_bundle.h"
#include "testing/protocol_server.h"
#include "testing/support.h"

namespace {

using vnxtest::HttpResponse;
using vnxtest::ReadFile;
using vnxtest::WriteFile;

constexpr uint32_t kLoopback = 0x7F000001;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(PlantedLinks, TheClientsWritesNeverReachThroughThem) {
  if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
  const mode_t oldMask = umask(022);
  vnxtest::TempDir dir, elsewhere;
  vnxtest::NginxServer web;
  ASSERT_TRUE(web.ok()) << web.errorLog();
  vnxtest::PacketServer server;
  ASSERT_TRUE(server.ok());

  // The core writes its results, keeps a hard-linked backup of them and
  // notes the mode its unit's data file was created with.
  const std::string core =
      "#!/bin/sh\n"
      "for a in \"$@\"; do if [ \"$a\" = -cleanup ]; then exit 101; fi; done\n"
      "stat -c %a \"$2wudata_$4.dat\" > data.mode\n"
      "printf 'RESULT-%s' \"$4\" > \"$2wuresults_$4.dat\"\n"
      "ln \"$2wuresults_$4.dat\" results.backup\n"
      "head -c 512 /dev/zero > \"$2wuinfo_$4.dat\"\n"
      "echo Finished >> \"$2logfile_$4.txt\"\n"
      "sleep 2\n"  // time for the client to show the progress in unitinfo.txt
      "exit 100\n";
  const std::string payload = vnxtest::Bzip2(core);
  vnxtest::SignOptions o;
  o.key = vnxtest::ReadKeyHeader(ReadFile(std::string(VNX_BINARY_DIR) + "/corekey/public.key"));
  o.signedTime = o.key.created + 10;
  mkdir((web.root() + "/pub").c_str(), 0755);
  WriteFile(web.root() + "/pub/Core_78.vnx", vnxtest::MakeBundle(payload, vnxtest::SignPayload(payload, o)));

  // client.cfg lives elsewhere on purpose, reached through a link. The
  // core leaves its evidence (data.mode, the backup) in the client's
  // directory, where a confined core may not write: it runs unconfined.
  const std::string managed = elsewhere / "client.cfg";
  WriteFile(managed, vnxtest::ClientConfigText({.username = "alice",
                                                .team = "7",
                                                .machineId = 3,
                                                .clientType = 0,
                                                .core = "[core]\nconfine=no\n",
                                                .assign1Port = server.port(),
                                                .assign2Port = vnxtest::FreePort()}));
  ASSERT_EQ(symlink(managed.c_str(), (dir / "client.cfg").c_str()), 0);

  // A link at every name the client writes, each to a file of its own
  // elsewhere. The client reads some of these names before it writes them:
  // their targets are empty, so that what it reads makes it write.
  ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
  struct Planted {
    std::string name, content;
  };
  std::vector<Planted> planted = {
      {"VNXlog.txt", "precious log"},  {"MyVornex.html", ""},     {"unitinfo.txt", "precious status"},
      {"queue.dat", ""},               {"machinedependent.dat", ""}, {"Core_78.vnx", "precious bundle"},
      // A runnable program planted as the core: it never counts as present
      // (it is no verified core); the real core is downloaded in its place.
      {"VnxCore_78.exe", "#!/bin/sh\nexit 100\n"},
  };
  for (int i = 0; i < 10; i++) {
    const char slot[3] = {'0', char('0' + i), '\0'};
    planted.push_back({std::string("work/wudata_") + slot + ".dat", "precious data"});
    planted.push_back({std::string("work/logfile_") + slot + ".txt", "precious core log"});
  }
  for (size_t i = 0; i < planted.size(); i++) {
    const std::string target = elsewhere / ("target" + std::to_string(i));
    WriteFile(target, planted[i].content);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), (dir / planted[i].name).c_str()), 0) << planted[i].name;
  }

  std::string id(8, '\0');
  for (int i = 0; i < 8; i++) id[i] = char(0x11 * (i + 1));
  const std::string assignment = HttpResponse(
      200, vnxtest::WireAssignmentReply(kLoopback, "127.0.0.1:" + std::to_string(web.port()) + "/pub", 0, "news"));
  vnxtest::WireHeaderFields unit;
  unit.type = 200;
  unit.coreNumber = 0x78;
  unit.payloadSize = 6;
  unit.resultsAddress = kLoopback;
  unit.coreName = "Test Core";
  unit.deadline = 86400;
  vnxtest::WireHeaderFields ack;
  ack.type = 400;
  server.Script(HttpResponse(200, id));
  server.Script(assignment);
  server.Script(HttpResponse(200, vnxtest::WireWorkHeader(unit) + "UNIT-1"));
  server.Script(HttpResponse(200, vnxtest::WireWorkHeader(ack)));
  server.Script(assignment);  // the next fetch; its work request stays unanswered

  bool reached;
  {
    vnxtest::Child client(vnxtest::StartInDir(dir.path(), VNX3_PATH, {"-verbosity", "9"}));
    reached = server.WaitForRequests(6, 120000);
    client.Stop();
  }
  umask(oldMask);
  const std::string console = ReadFile(dir / "console.txt");
  ASSERT_TRUE(reached) << console;
  EXPECT_NE(console.find("+ Results successfully sent"), std::string::npos) << console;

  // The unit's slot, as the core named it in its results.
  const std::string backup = ReadFile(dir / "results.backup");
  ASSERT_EQ(backup.size(), 9u) << console;
  const std::string slot = backup.substr(7);
  for (size_t i = 0; i < planted.size(); i++) {
    const std::string& name = planted[i].name;
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(elsewhere / ("target" + std::to_string(i))), planted[i].content);
    // What the client wrote (every name but the other slots' files) is gone
    // or a file of its own, never the link.
    if (name.rfind("work/", 0) == 0 && name.find("_" + slot + ".") == std::string::npos) continue;
    struct stat st {};
    if (lstat((dir / name).c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
  EXPECT_NE(ReadFile(dir / "unitinfo.txt").find("Progress: 0%"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "VnxCore_78.exe"), core);
  EXPECT_EQ(ModeOf(dir / "VnxCore_78.exe"), 0750u);
  EXPECT_EQ(ReadFile(dir / "data.mode"), "644\n");
  for (const char* name : {"queue.dat", "machinedependent.dat", "unitinfo.txt", "MyVornex.html", "VNXlog.txt"}) {
    EXPECT_EQ(ModeOf(dir / name), 0644u) << name;
  }
  EXPECT_EQ(ReadFile(dir / "machinedependent.dat"), std::string(id.rbegin(), id.rend()));
  EXPECT_NE(ReadFile(dir / "VNXlog.txt").find("+ Results successfully sent"), std::string::npos);

  // The returned results file went; its backup kept the results.
  EXPECT_FALSE(vnxtest::FileExists(dir / ("work/wuresults_" + slot + ".dat")));
  EXPECT_EQ(backup, "RESULT-" + slot);
  // The settings were saved through the link, which stays.
  struct stat st {};
  ASSERT_EQ(lstat((dir / "client.cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadFile(managed).find("local=1\n"), std::string::npos);
  EXPECT_EQ(ModeOf(managed), 0600u);
}

}  // namespace
