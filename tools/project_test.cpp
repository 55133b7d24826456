// The whole kit with the real client: the sample core signed with the
// build's key, a project on the reference server, and vnx3 fetching,
// computing and returning its units through the server alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "cores/key/corekey.h"
#include "testing/support.h"
#include "tools/testkit.h"

namespace {

using vnxtest::ReadFile;

int64_t Count(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return v;
}

TEST(Project, TheClientComputesAndReturnsEveryUnitThroughTheReferenceServer) {
  const std::string key = std::string(VNX_BINARY_DIR) + "/corekey/";
  const std::string pub = ReadFile(key + "public.key");
  if (!vnxtest::FileExists(key + "private.pem") || pub.size() != CORE_KEY_SIZE ||
      memcmp(pub.data(), CORE_PUBLIC_KEY, CORE_KEY_SIZE) != 0)
    GTEST_SKIP() << "the build embeds a supplied key without its private half here";
  vnxtest::TempDir dir;
  const std::string project = dir / "project", db = dir / "project/project.db";
  ASSERT_EQ(kittest::Run(VNXSIGN_PATH, {"bundle", key + "private.pem", key + "public.key", SAMPLECORE_PATH,
                                        dir / "Core_5.vnx"}),
            0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", project}), 0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-core", project, "5", dir / "Core_5.vnx"}), 0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-units", project, "3", "--bodies", "16", "--steps", "200"}), 0);
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(dir / "server.log");

  ASSERT_EQ(vnxtest::Shell("mkdir '" + (dir / "client") + "'"), 0);
  vnxtest::WriteFile(dir / "client/client.cfg",
                     "[settings]\nusername=tester\nteam=0\nasknet=no\nmachineid=2\n[http]\nactive=no\n"
                     "[clienttype]\ntype=0\n[servers]\nassign1host=127.0.0.1\nassign1port=" +
                         std::to_string(server.ports[0]) + "\nassign2host=127.0.0.1\nassign2port=" +
                         std::to_string(server.ports[1]) + "\n");
  pid_t client = kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir / "client", dir / "client/console.txt");
  for (int i = 0; i < 1200 && Count(db, "SELECT COUNT(*) FROM results") < 3; i++) usleep(100000);
  kill(client, SIGTERM);
  EXPECT_EQ(kittest::WaitChild(client, 20000), 0);
  EXPECT_EQ(server.Stop(), 0);

  const std::string console = ReadFile(dir / "client/console.txt");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM results"), 3) << console;
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM units WHERE state = 2 AND handouts = 1"), 3);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM results WHERE energy_drift < 1e-3"), 3);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM replies WHERE kind = 0 AND code = 200"), 1);  // one core download
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM replies WHERE kind = 300 AND code <> 400"), 0);
  EXPECT_NE(console.find("Signature is VALID"), std::string::npos);
  EXPECT_NE(console.find("Finished 4 of 20 frames"), std::string::npos);
  EXPECT_NE(console.find("+ Results successfully sent"), std::string::npos);
}

TEST(Project, AClientStoppedMidUnitResumesTheSampleCoreFromItsCheckpoint) {
  const std::string key = std::string(VNX_BINARY_DIR) + "/corekey/";
  const std::string pub = ReadFile(key + "public.key");
  if (!vnxtest::FileExists(key + "private.pem") || pub.size() != CORE_KEY_SIZE ||
      memcmp(pub.data(), CORE_PUBLIC_KEY, CORE_KEY_SIZE) != 0)
    GTEST_SKIP() << "the build embeds a supplied key without its private half here";
  vnxtest::TempDir dir;
  const std::string project = dir / "project", db = dir / "project/project.db";
  ASSERT_EQ(kittest::Run(VNXSIGN_PATH, {"bundle", key + "private.pem", key + "public.key", SAMPLECORE_PATH,
                                        dir / "Core_5.vnx"}),
            0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", project}), 0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-core", project, "5", dir / "Core_5.vnx"}), 0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-units", project, "1", "--bodies", "96", "--steps", "20000"}), 0);
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(dir / "server.log");

  ASSERT_EQ(vnxtest::Shell("mkdir '" + (dir / "client") + "'"), 0);
  vnxtest::WriteFile(dir / "client/client.cfg",
                     "[settings]\nusername=tester\nteam=0\nasknet=no\nmachineid=2\n[http]\nactive=no\n"
                     "[clienttype]\ntype=0\n[servers]\nassign1host=127.0.0.1\nassign1port=" +
                         std::to_string(server.ports[0]) + "\nassign2host=127.0.0.1\nassign2port=" +
                         std::to_string(server.ports[1]) + "\n");
  // Stopped once the core is some frames in...
  pid_t client = kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir / "client", dir / "client/console1.txt");
  for (int i = 0; i < 1200 && ReadFile(dir / "client/console1.txt").find("Finished 3 of 20 frames") == std::string::npos;
       i++)
    usleep(50000);
  kill(client, SIGTERM);
  EXPECT_EQ(kittest::WaitChild(client, 20000), 0);
  const std::string first = ReadFile(dir / "client/console1.txt");
  ASSERT_NE(first.find("Finished 3 of 20 frames"), std::string::npos) << first;
  ASSERT_EQ(first.find("Finished 20 of 20 frames"), std::string::npos) << "the unit ended before the stop";
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM results"), 0);

  // ...and started again: the core goes on from its checkpoint.
  client = kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir / "client", dir / "client/console2.txt");
  for (int i = 0; i < 1200 && Count(db, "SELECT COUNT(*) FROM results") < 1; i++) usleep(100000);
  kill(client, SIGTERM);
  EXPECT_EQ(kittest::WaitChild(client, 20000), 0);
  EXPECT_EQ(server.Stop(), 0);
  const std::string second = ReadFile(dir / "client/console2.txt");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM results"), 1) << second;
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM units WHERE state = 2 AND handouts = 1"), 1);
  EXPECT_NE(second.find("Resuming from the checkpoint: frame "), std::string::npos) << second;
  EXPECT_EQ(second.find("Finished 1 of 20 frames"), std::string::npos) << second;
  EXPECT_NE(second.find("Finished 20 of 20 frames"), std::string::npos) << second;
  EXPECT_NE(second.find("+ Results successfully sent"), std::string::npos) << second;
}

}  // namespace
