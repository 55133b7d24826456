// The real client at the edges of its peers: a proxy or server that refuses
// an exchange is named in the log, a slot's leftover files never reach the
// next unit run in it, a core bundle that unpacks beyond the bound is
// refused without filling the disk, and a trickling core host fails the
// download instead of holding it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cores/bundle.h"
#include "cores/key/corekey.h"
#include "protocol/packet.h"
#include "queue/queue.h"
#include "testing/net_nginx.h"
#include "testing/net_script.h"
#include "testing/protocol_bundle.h"
#include "testing/protocol_server.h"
#include "testing/support.h"

namespace {

using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::TempDir;
using vnxtest::WriteFile;

constexpr uint32_t kLoopback = 0x7F000001;

// vnx3 as a child in dir (console in dir/console.txt), stopped with
// SIGTERM, then SIGKILL after a bounded wait, when the object goes.
class RunningClient {
 public:
  explicit RunningClient(const std::string& dir) : dir_(dir) {
    pid_ = vnxtest::StartInDir(dir, VNX3_PATH, {"-verbosity", "9"});
  }
  ~RunningClient() { Stop(); }
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  std::string Console() const { return FileExists(dir_ + "/console.txt") ? ReadFile(dir_ + "/console.txt") : ""; }
  // Waits up to timeoutMs until the console holds text.
  bool WaitFor(const std::string& text, int timeoutMs) const {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (Console().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Console().find(text) != std::string::npos;
  }
  // The exit status, or -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; i++) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return status_ = -1;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string Settings(uint16_t assignPort, const std::string& http) {
  return "[settings]\nusername=edge\nteam=1\nasknet=no\nmachineid=1\n" + http +
         "[clienttype]\ntype=0\n[servers]\nassign1host=127.0.0.1\nassign1port=" + std::to_string(assignPort) +
         "\nassign2host=127.0.0.1\nassign2port=" + std::to_string(assignPort) + "\n";
}

// ---------------------------------------------------------------------------
// Refusals named.

// The user ID request through a real tinyproxy with wrong or missing
// credentials: the old line stays and the next one says who refused and
// why. Straight to a server that answers 503: one line says it is busy,
// none that the request failed.
TEST(Refusals, AProxyOrServerRefusalIsNamedAfterTheFailedExchange) {
  if (!FileExists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy not installed";
  vnxtest::TinyproxyServer proxy("vnxuser", "vnxpass");
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  vnxtest::PacketServer server;
  ASSERT_TRUE(server.ok());
  const std::string viaProxy =
      "[http]\nactive=yes\nhost=127.0.0.1\nport=" + std::to_string(proxy.port()) + "\n";
  struct Case {
    const char* what;
    std::string http;
    std::string line;
  } cases[] = {
      // tinyproxy answers wrong credentials with 401, missing ones with 407.
      {"wrong proxy password", viaProxy + "usepasswd=yes\nproxy_name=vnxuser\nproxy_passwd=wrong\n",
       "- Proxy refused the request: HTTP 401 (check the proxy user name and password)\n"},
      {"no proxy credentials", viaProxy + "usepasswd=no\n",
       "- Proxy refused the request: HTTP 407 (check the proxy user name and password)\n"},
      {"server busy", "[http]\nactive=no\n", "+ Primary Assignment Server is busy (HTTP 503)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "client.cfg", Settings(server.port(), c.http));
    server.Script(vnxtest::HttpResponse(503, "busy"));
    server.Script(vnxtest::HttpResponse(503, "busy"));
    RunningClient client(dir.path());
    const std::string expected = "- Couldn't send HTTP request to server\n";
    if (c.line[0] == '+') {
      EXPECT_TRUE(client.WaitFor("] " + c.line, 60000)) << client.Console();
      EXPECT_TRUE(client.WaitFor("] + Secondary Assignment Server is busy (HTTP 503)\n", 10000)) << client.Console();
      EXPECT_TRUE(client.WaitFor("\n+ Could not get ID from server. Retrying in 5 to 20 s...\n", 10000))
          << client.Console();
      for (const char* wrong : {"Couldn't send HTTP request", "Server answered HTTP", "Could not connect"})
        EXPECT_EQ(client.Console().find(wrong), std::string::npos) << wrong << "\n" << client.Console();
      EXPECT_EQ(client.Stop(), 0);
      continue;
    }
    EXPECT_TRUE(client.WaitFor(expected, 60000)) << client.Console();
    EXPECT_TRUE(client.WaitFor(c.line, 10000)) << client.Console();
    // The status line follows the old one directly.
    const std::string console = client.Console();
    const size_t old = console.find(expected);
    ASSERT_NE(old, std::string::npos);
    EXPECT_NE(console.find("] " + c.line, old + expected.size()), std::string::npos) << console;
    EXPECT_EQ(client.Stop(), 0);
  }
}

// ---------------------------------------------------------------------------
// A slot's leftovers.

// Unit A's upload is refused, which gives the slot up and leaves A's results
// in work/. Unit B, fetched into the same slot, has a core that ends with
// 100 without writing results: B must not be returned with A's results.
TEST(Leftovers, AUnitFetchedIntoASlotNeverReturnsAnEarlierUnitsResults) {
  TempDir dir;
  vnxtest::PacketServer server;
  ASSERT_TRUE(server.ok());
  WriteFile(dir / "client.cfg", Settings(server.port(), "[http]\nactive=no\n"));
  WriteFile(dir / "machinedependent.dat", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // Slots 1 to 9 reserved, so that both units go to slot 0.
  WorkQueue* q = NewQueue();
  ASSERT_NE(q, nullptr);
  for (uint32_t i = 1; i < QUEUE_SLOTS; ++i) q->entries[i].status = QUEUE_FETCHING;
  uint8_t image[QUEUE_FILE_SIZE];
  EncodeQueue(*q, image);
  FreeQueue(q);
  WriteFile(dir / "queue.dat", std::string(reinterpret_cast<char*>(image), sizeof image));
  // The core writes results for unit A only; -cleanup removes the unit.
  WriteFile(dir / "VnxCore_78.exe",
            "#!/bin/sh\n"
            "for a in \"$@\"; do if [ \"$a\" = -cleanup ]; then rm -f \"$2wudata_$4.dat\"; exit 101; fi; done\n"
            "echo \"Finished $4\" >> \"$2logfile_$4.txt\"\n"
            "if [ \"$(cat \"$2wudata_$4.dat\")\" = UNIT-A ]; then printf RESULT-A > \"$2wuresults_$4.dat\"; fi\n"
            "exit 100\n");
  ASSERT_EQ(chmod((dir / "VnxCore_78.exe").c_str(), 0755), 0);

  const std::string assignment =
      vnxtest::HttpResponse(200, vnxtest::WireAssignmentReply(kLoopback, "127.0.0.1:9/cores", 0, "news"));
  auto work = [](const std::string& payload) {
    vnxtest::WireHeaderFields unit;
    unit.type = 200;
    unit.coreNumber = 0x78;
    unit.payloadSize = uint32_t(payload.size());
    unit.resultsAddress = kLoopback;
    unit.coreName = "Edge";
    unit.deadline = 86400;
    return vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(unit) + payload);
  };
  vnxtest::WireHeaderFields refusal;
  refusal.type = PKT_ALREADY_RECEIVED;
  server.Script(assignment);
  server.Script(work("UNIT-A"));
  server.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(refusal)));
  server.Script(assignment);
  server.Script(work("UNIT-B"));

  auto uploads = [&server] {
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests())
      if (r.body.size() >= WORK_HEADER_SIZE && vnxtest::BodyBE(r.body, WH_TYPE, 4) == PKT_RESULTS_UPLOAD)
        bodies.push_back(r.body.substr(WORK_HEADER_SIZE));
    return bodies;
  };
  RunningClient client(dir.path());
  const std::string noResults = "- Error: Core left no results in work/wuresults_00.dat. Removing from queue.\n";
  for (int waited = 0; waited < 90000 && uploads().size() < 2; waited += 100) {
    if (client.Console().find(noResults) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string console = client.Console();
  EXPECT_EQ(client.Stop(), 0);
  EXPECT_NE(console.find("- Server has already received unit.\n"), std::string::npos) << console;
  const auto sent = uploads();
  ASSERT_GE(sent.size(), 1u) << console;
  EXPECT_EQ(sent[0], "RESULT-A");
  EXPECT_EQ(sent.size(), 1u) << "unit B went back with unit A's results\n" << console;
  EXPECT_NE(console.find(noResults), std::string::npos) << console;
  EXPECT_FALSE(FileExists(dir / "work/wuresults_00.dat"));
}

// ---------------------------------------------------------------------------
// Core downloads.

// The signature record of the build's core key over payload.
std::string SignedWithTheBuildKey(const std::string& payload) {
  vnxtest::SignOptions o;
  o.key = vnxtest::ReadKeyHeader(std::string(reinterpret_cast<const char*>(CORE_PUBLIC_KEY), CORE_KEY_SIZE));
  o.signedTime = o.key.created + 10;
  return vnxtest::SignPayload(payload, o);
}

// A configured directory whose queue holds one READY unit in slot 0 for
// core coreNumber, which is not there: the client fetches its bundle from
// 127.0.0.1:port/pub first.
void ReadyUnitWithoutItsCore(const std::string& dir, uint32_t coreNumber, uint16_t port) {
  WriteFile(dir + "/client.cfg", Settings(vnxtest::FreePort(), "[http]\nactive=no\n"));
  WriteFile(dir + "/machinedependent.dat", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  WorkQueue* q = NewQueue();
  ASSERT_NE(q, nullptr);
  QueueEntry& e = q->entries[0];
  e.status = QUEUE_READY;
  v3TimeNow(&e.downloadTime);
  WorkHeaderSet32(e.unitHeader, WH_TYPE, STORED_UNIT_TYPE);
  WorkHeaderSet32(e.unitHeader, WH_CORE_NUMBER, coreNumber);
  std::snprintf(e.coreLocation, sizeof e.coreLocation, "127.0.0.1:%u/pub", unsigned(port));
  uint8_t image[QUEUE_FILE_SIZE];
  EncodeQueue(*q, image);
  FreeQueue(q);
  WriteFile(dir + "/queue.dat", std::string(reinterpret_cast<char*>(image), sizeof image));
}

// The sum of the sizes of the regular files under dir.
uint64_t DiskUse(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const uint64_t size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

// A signed bundle of 402 bytes from nginx that unpacks to 520 MiB of zeros:
// the real client stops writing at its 512 MiB bound, refuses the core as
// an extract failure, removes what it wrote and waits before trying again.
TEST(CoreBound, ABundleThatUnpacksBeyondTheBoundIsRefusedWithoutFillingTheDisk) {
  if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
  TempDir dir;
  vnxtest::NginxServer web;
  ASSERT_TRUE(web.ok()) << web.errorLog();
  std::string bomb;
  ASSERT_EQ(vnxtest::Shell("head -c " + std::to_string(CORE_UNPACKED_MAX + (8u << 20)) + " /dev/zero | bzip2 -9", &bomb),
            0);
  ASSERT_LT(bomb.size(), 4096u);
  const std::string signature = SignedWithTheBuildKey(bomb);
  ASSERT_EQ(signature.size(), 162u);
  mkdir((web.root() + "/pub").c_str(), 0755);
  WriteFile(web.root() + "/pub/Core_78.vnx", vnxtest::MakeBundle(bomb, signature));

  ReadyUnitWithoutItsCore(dir.path(), 0x78, web.port());

  // The disk use of the client's directory, sampled while it works.
  std::atomic<bool> watching{true};
  std::atomic<uint64_t> most{0};
  std::thread watcher([&] {
    while (watching) {
      const uint64_t now = DiskUse(dir.path());
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  struct StopWatching {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~StopWatching() {
      flag = false;
      thread.join();
    }
  } stopWatching{watching, watcher};

  RunningClient client(dir.path());
  const bool refused = client.WaitFor("+ Core download error (#2), waiting before retry...", 120000);
  const std::string console = client.Console();
  EXPECT_EQ(client.Stop(), 0);
  ASSERT_TRUE(refused) << console;
  EXPECT_NE(console.find("- Error: core exceeds 536870912 bytes when unpacked\n"), std::string::npos) << console;
  EXPECT_NE(console.find("+ Error: Could not extract core\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("Core successfully engaged"), std::string::npos);
  EXPECT_FALSE(FileExists(dir / "VnxCore_78.exe"));
  EXPECT_LT(DiskUse(dir.path()), uint64_t(1) << 20) << "what was unpacked stayed on the disk";
  EXPECT_LE(most.load(), CORE_UNPACKED_MAX + (1u << 20));
}

// ---------------------------------------------------------------------------
// A trickling core host.

// The host of the core bundle sends 20 bytes a second (the real client's
// floor is 1 KiB/s over any 60 s): the download fails as a download within
// about a minute instead of holding the client for months, and once the
// host sends at its normal pace the retry fetches the core.
TEST(Trickle, ACoreHostBelowTheRateFloorFailsTheDownloadAndTheRetryRecovers) {
  if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
  TempDir dir;
  const std::string core = "#!/bin/sh\nsleep 30\nexit 102\n";
  const std::string payload = vnxtest::Bzip2(core);
  // Padded behind the signature (which the client ignores) so that the
  // trickle would take hours.
  const std::string bundle = vnxtest::MakeBundle(payload, SignedWithTheBuildKey(payload), std::string(200000, 'p'));
  std::atomic<int> connections{0};
  vnxtest::ScriptServer host([&](vnxtest::ScriptConnection& c) {
    if (c.ReadRequest(5000).empty()) return;
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle.size()) + "\r\n\r\n" + bundle;
    if (connections.fetch_add(1) == 0)
      c.Send(response, 20, 1000);  // the trickle
    else
      c.Send(response);
  });
  ASSERT_TRUE(host.ok());

  ReadyUnitWithoutItsCore(dir.path(), 0x79, host.port());

  RunningClient client(dir.path());
  const auto start = std::chrono::steady_clock::now();
  const bool slow = client.WaitFor("- Error: download slower than 61440 bytes in 60 s\n", 180000);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const bool recovered = slow && client.WaitFor("+ Core successfully engaged\n", 120000);
  const std::string console = client.Console();
  EXPECT_EQ(client.Stop(), 0);
  ASSERT_TRUE(slow) << console;
  EXPECT_GE(seconds, 55);
  EXPECT_LT(seconds, 175);
  EXPECT_NE(console.find("+ Error: Could not download core\n"), std::string::npos) << console;
  EXPECT_TRUE(recovered) << console;
  EXPECT_EQ(ReadFile(dir / "VnxCore_79.exe"), core);
  EXPECT_GE(connections.load(), 2);
}

}  // namespace
