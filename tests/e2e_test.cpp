// One unit's whole road through the real client: user ID, assignment, work
// download, core download from nginx (verified, unpacked, run), results
// upload, the freed slot and the local count, and the next fetch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocol/packet.h"
#include "testing/bytes.h"
#include "testing/child.h"
#include "testing/client_config.h"
#include "testing/net_nginx.h"
#include "testing/protocol_bundle.h"
#include "testing/protocol_server.h"
#include "testing/support.h"

namespace {

using vnxtest::BodyBE;
using vnxtest::BodyText;
using vnxtest::HttpResponse;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint64_t kNewId = 0x00C0FFEE12345678ULL;

TEST(EndToEnd, OneUnitFromIdToReturnedResultAndTheNextFetch) {
  if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
  vnxtest::TempDir dir;
  vnxtest::NginxServer web;
  ASSERT_TRUE(web.ok()) << web.errorLog();
  vnxtest::PacketServer server;
  ASSERT_TRUE(server.ok());

  // The test core: logs, writes its results and reports a finished unit;
  // with -cleanup it removes the unit's files instead.
  const std::string core =
      "#!/bin/sh\n"
      "for a in \"$@\"; do if [ \"$a\" = -cleanup ]; then\n"
      "  rm -f \"$2wudata_$4.dat\" \"$2wuresults_$4.dat\" \"$2logfile_$4.txt\"; exit 101; fi; done\n"
      "echo \"Finished $4\" >> \"$2logfile_$4.txt\"\n"
      "printf 'RESULT-%s' \"$4\" > \"$2wuresults_$4.dat\"\n"
      "exit 100\n";
  std::string payload = vnxtest::Bzip2(core);
  vnxtest::SignOptions o;
  o.key = vnxtest::ReadKeyHeader(vnxtest::ReadFile(std::string(VNX_BINARY_DIR) + "/corekey/public.key"));
  o.signedTime = o.key.created + 10;
  std::string signature = vnxtest::SignPayload(payload, o);
  ASSERT_EQ(signature.size(), 162u);
  mkdir((web.root() + "/pub").c_str(), 0755);
  vnxtest::WriteFile(web.root() + "/pub/Core_78.vnx", vnxtest::MakeBundle(payload, signature));

  vnxtest::WriteFile(dir / "client.cfg", vnxtest::ClientConfigText({.username = "alice",
                                                                    .team = "teamX",
                                                                    .machineId = 3,
                                                                    .clientType = 0,
                                                                    .assign1Port = server.port(),
                                                                    .assign2Port = vnxtest::FreePort()}));

  std::string id(8, '\0');
  for (int i = 0; i < 8; i++) id[i] = char(kNewId >> (56 - 8 * i));
  const std::string assignment = HttpResponse(
      200, vnxtest::WireAssignmentReply(kLoopback, "127.0.0.1:" + std::to_string(web.port()) + "/pub", 0, "news"));
  vnxtest::WireHeaderFields unit;
  unit.type = 200;
  unit.coreNumber = 0x78;
  unit.payloadSize = 6;
  unit.resultsAddress = kLoopback;
  unit.resultsPort = 0;
  unit.coreName = "Test Core";
  unit.deadline = 86400;
  vnxtest::WireHeaderFields ack;
  ack.type = 400;
  server.Script(HttpResponse(200, id));
  server.Script(assignment);
  server.Script(HttpResponse(200, vnxtest::WireWorkHeader(unit) + "UNIT-1"));
  server.Script(HttpResponse(200, vnxtest::WireWorkHeader(ack)));
  server.Script(assignment);  // the next fetch; its work request stays unanswered

  // Stopped with SIGTERM (then SIGKILL after a bounded wait) on every way out.
  vnxtest::Child client(vnxtest::StartInDir(dir.path(), VNX3_PATH, {"-verbosity", "9"}));
  bool reached = server.WaitForRequests(6, 120000);
  std::string queueAfterSend;
  if (server.Requests().size() >= 5) queueAfterSend = vnxtest::ReadFile(dir / "queue.dat");
  int status = client.Stop();
  std::string console = vnxtest::ReadFile(dir / "console.txt");
  ASSERT_TRUE(reached) << console;
  EXPECT_EQ(status, 0) << console;

  auto r = server.Requests();
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(BodyBE(r[0].body, AR_TYPE, 4), 11u);
  EXPECT_EQ(BodyText(r[0].body, AR_USER_NAME, AR_TEXT_SIZE), "alice");
  EXPECT_EQ(BodyBE(r[1].body, AR_TYPE, 4), 10u);
  EXPECT_EQ(BodyBE(r[1].body, AR_USER_ID, 8), kNewId);
  EXPECT_EQ(BodyBE(r[2].body, WH_TYPE, 4), 100u);
  EXPECT_EQ(BodyBE(r[2].body, WH_MACHINE_ID, 4), 3u);
  EXPECT_EQ(BodyBE(r[2].body, WH_USER_MACHINE, 8), kNewId + 3);
  EXPECT_EQ(BodyText(r[2].body, WH_TEAM, WH_TEXT_SIZE), "teamX");
  EXPECT_EQ(BodyBE(r[3].body, WH_TYPE, 4), 300u);
  EXPECT_EQ(BodyBE(r[3].body, WH_CORE_NUMBER, 4), 0x78u);
  EXPECT_EQ(BodyBE(r[3].body, WH_PAYLOAD_SIZE, 4), 9u);
  // The core names its slot in its results.
  const std::string result = r[3].body.substr(WORK_HEADER_SIZE);
  ASSERT_EQ(result.size(), 9u);
  ASSERT_EQ(result.substr(0, 7), "RESULT-");
  const std::string slot = result.substr(7);
  const size_t index = size_t(std::stoul(slot));
  EXPECT_EQ(BodyBE(r[4].body, AR_TYPE, 4), 10u);
  EXPECT_EQ(BodyBE(r[5].body, WH_TYPE, 4), 100u);

  // The user ID file holds the new ID, little-endian.
  std::string stored = vnxtest::ReadFile(dir / "machinedependent.dat");
  ASSERT_EQ(stored.size(), 8u);
  EXPECT_EQ(uint64_t(vnxtest::GetLE32(stored, 4)) << 32 | vnxtest::GetLE32(stored, 0), kNewId);
  EXPECT_NE(console.find("+ Results successfully sent"), std::string::npos);
  // The core arrived, verified, was unpacked executable and the bundle went.
  EXPECT_EQ(vnxtest::ReadFile(dir / "VnxCore_78.exe"), core);
  struct stat st {};
  ASSERT_EQ(stat((dir / "VnxCore_78.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(vnxtest::FileExists(dir / "Core_78.vnx"));
  EXPECT_NE(console.find("Signature is VALID"), std::string::npos) << console;
  // The result was accepted: slot 0 freed, results file gone, count grown.
  ASSERT_GE(queueAfterSend.size(), 12u);
  ASSERT_LT(index, 10u);
  EXPECT_EQ(vnxtest::GetLE32(queueAfterSend, 8 + 700 * index), 0u);
  EXPECT_FALSE(vnxtest::FileExists(dir / ("work/wuresults_" + slot + ".dat"))) << console;
  EXPECT_FALSE(vnxtest::FileExists(dir / ("work/wudata_" + slot + ".dat")));
  EXPECT_NE(vnxtest::ReadFile(dir / "client.cfg").find("local=1\n"), std::string::npos);
}

}  // namespace
