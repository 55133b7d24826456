// The whole kit with the real client: the sample core signed with the
// build's key, a project on the reference server, and vnx3 fetching,
// computing and returning its units through the server alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>

#include "cores/key/corekey.h"
#include "testing/child.h"
#include "testing/kit_tools.h"
#include "testing/support.h"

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

// The server commits a result before it answers, so the database can show
// it while the client still waits for the reply: a stop sent at that
// moment would cut off the client's own account of the upload. Waits (at
// most 20 s) until the console holds `line`.
void WaitForLine(const std::string& console, const char* line) {
  for (int i = 0; i < 400 && ReadFile(console).find(line) == std::string::npos; i++) usleep(50000);
}

// A project of the kit on a reference server, with the sample core signed
// by the build's key, and a client directory whose client.cfg names it.
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pub = ReadFile(key_ + "public.key");
    if (!vnxtest::FileExists(key_ + "private.pem") || pub.size() != CORE_KEY_SIZE ||
        memcmp(pub.data(), CORE_PUBLIC_KEY, CORE_KEY_SIZE) != 0)
      GTEST_SKIP() << "the build embeds a supplied key without its private half here";
  }

  // Makes the project with `units` units of the given size, starts its
  // server and writes the client's settings.
  void MakeLab(const char* units, const char* bodies, const char* steps) {
    ASSERT_EQ(kittest::Run(VNXSIGN_PATH, {"bundle", key_ + "private.pem", key_ + "public.key", SAMPLECORE_PATH,
                                          dir_ / "Core_5.vnx"}),
              0);
    ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", project_}), 0);
    ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-core", project_, "5", dir_ / "Core_5.vnx"}), 0);
    ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-units", project_, units, "--bodies", bodies, "--steps", steps}), 0);
    server_ = std::make_unique<kittest::ServerProcess>(VNXSERVER_PATH, project_, dir_ / "server.log");
    ASSERT_TRUE(server_->ready()) << ReadFile(dir_ / "server.log");
    ASSERT_EQ(vnxtest::Shell("mkdir '" + (dir_ / "client") + "'"), 0);
    vnxtest::WriteFile(dir_ / "client/client.cfg",
                       "[settings]\nusername=tester\nteam=0\nasknet=no\nmachineid=2\n[http]\nactive=no\n"
                       "[clienttype]\ntype=0\n[servers]\nassign1host=127.0.0.1\nassign1port=" +
                           std::to_string(server_->ports[0]) + "\nassign2host=127.0.0.1\nassign2port=" +
                           std::to_string(server_->ports[1]) + "\n");
  }

  const std::string key_ = std::string(VNX_BINARY_DIR) + "/corekey/";
  vnxtest::TempDir dir_;
  const std::string project_ = dir_ / "project", db_ = dir_ / "project/project.db";
  std::unique_ptr<kittest::ServerProcess> server_;
};

TEST_F(Project, TheClientComputesAndReturnsEveryUnitThroughTheReferenceServer) {
  MakeLab("3", "16", "200");
  if (HasFatalFailure()) return;
  vnxtest::TempDir& dir = dir_;
  const std::string& db = db_;
  kittest::ServerProcess& server = *server_;
  vnxtest::Child client(kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir / "client", dir / "client/console.txt"));
  for (int i = 0; i < 1200 && Count(db, "SELECT COUNT(*) FROM results") < 3; i++) usleep(100000);
  WaitForLine(dir / "client/console.txt", "+ Results successfully sent");
  EXPECT_EQ(client.Stop(SIGTERM, 20000), 0);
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

TEST_F(Project, AClientStoppedMidUnitResumesTheSampleCoreFromItsCheckpoint) {
  MakeLab("1", "96", "100000");  // about five seconds of work: the stop comes well before the end
  if (HasFatalFailure()) return;
  vnxtest::TempDir& dir = dir_;
  const std::string& db = db_;
  kittest::ServerProcess& server = *server_;
  // Stopped once the core is some frames in...
  vnxtest::Child firstRun(kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir / "client", dir / "client/console1.txt"));
  for (int i = 0; i < 1200 && ReadFile(dir / "client/console1.txt").find("Finished 3 of 20 frames") == std::string::npos;
       i++)
    usleep(50000);
  EXPECT_EQ(firstRun.Stop(SIGTERM, 20000), 0);
  const std::string first = ReadFile(dir / "client/console1.txt");
  ASSERT_NE(first.find("Finished 3 of 20 frames"), std::string::npos) << first;
  ASSERT_EQ(first.find("Finished 20 of 20 frames"), std::string::npos) << "the unit ended before the stop\n" << first;
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM results"), 0);

  // ...and started again: the core goes on from its checkpoint.
  vnxtest::Child secondRun(kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir / "client", dir / "client/console2.txt"));
  for (int i = 0; i < 1200 && Count(db, "SELECT COUNT(*) FROM results") < 1; i++) usleep(100000);
  WaitForLine(dir / "client/console2.txt", "+ Results successfully sent");
  EXPECT_EQ(secondRun.Stop(SIGTERM, 20000), 0);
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
