// Hostile servers on loopback: peers that never end a response head, send
// bodies without end, announce 2 GiB, trickle bytes, close in the middle of
// a packet, offer a unit above the size limit or answer with garbage. The
// client fails the exchange cleanly, keeps its memory and disk use bounded
// and gives up within its time limits (shortened here through the
// transport's limit), and stores nothing it did not receive whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "protocol/assign.h"
#include "cores/coredownload.h"
#include "protocol/download.h"
#include "protocol/packet.h"
#include "protocol/results.h"
#include "protocol/transport.h"
#include "protocol/work.h"
#include "queue/queue.h"
#include "testing/child.h"
#include "testing/client_config.h"
#include "testing/net_script.h"
#include "testing/netns.h"
#include "testing/protocol_bundle.h"
#include "testing/protocol_seams.h"
#include "testing/protocol_server.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using vnxtest::ScriptConnection;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLimitMs = 1000;

// Body of a recorded request (after the head).
std::string Body(const std::string& request) {
  size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

uint32_t PacketType(const std::string& request) {
  std::string body = Body(request);
  return body.size() < 4 ? 0 : uint32_t(vnxtest::BodyBE(body, WH_TYPE, 4));
}

// Peak resident memory of this process so far, in KiB.
long PeakKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  fclose(f);
  return kib;
}

std::string WorkReply(uint32_t payloadSize, const std::string& payload) {
  vnxtest::WireHeaderFields h;
  h.type = 200;
  h.coreNumber = 0x78;
  h.payloadSize = payloadSize;
  h.resultsAddress = kLoopback;
  h.coreName = "Hostile";
  h.deadline = 3600;
  return vnxtest::WireWorkHeader(h) + payload;
}

// Sends blocks until the client goes away or `blocks` have been sent.
void Flood(ScriptConnection& c, const std::string& block, size_t blocks) {
  for (size_t i = 0; i < blocks; i++)
    if (!c.Send(block)) return;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class Hostile : public ::testing::Test {
 protected:
  void TearDown() override { FreeQueue(ownQueue); }

  // Points the settings at the server (secondary: a port nobody listens on)
  // and shortens every network wait.
  void UseServer(uint16_t port) {
    vnxtest::WriteFile(dir / "client.cfg", vnxtest::ClientConfigText({.username = "victim",
                                                                      .assign1Port = port,
                                                                      .assign2Port = vnxtest::FreePort()}));
    vnxtest::WriteFile(dir / "machinedependent.dat", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    mkdir((dir / "work").c_str(), 0755);
    ASSERT_EQ(LoadSettings(GetUserId), 0);
    FreeQueue(ownQueue);
    ownQueue = NewQueue();
    netWaitLimit.store(kLimitMs);
  }

  // A server that answers assignment requests properly and hands every work
  // request to `work`.
  static vnxtest::ScriptServer::Handler WorkServer(std::function<void(ScriptConnection&)> work) {
    return [work](ScriptConnection& c) {
      std::string request = c.ReadRequest(10000);
      if (PacketType(request) == PKT_ASSIGN_REQUEST) {
        c.Send(vnxtest::HttpResponse(200, vnxtest::WireAssignmentReply(kLoopback, "127.0.0.1/cores", 0, "news")));
        return;
      }
      if (!request.empty()) work(c);
    };
  }

  vnxtest::TempDir dir;
  vnxtest::ScopedChdir cd{dir.path()};
  WorkQueue* ownQueue = nullptr;
  // Every test's waits are set within it and put back after it.
  vnxtest::ScopedNetWaitLimit waitSeam{NET_WAIT_LIMIT_DEFAULT};
};

TEST_F(Hostile, WorkServersThatMisbehaveFailTheFetchInBoundedTimeAndMemory) {
  std::mt19937 random(7);
  std::string garbage(4096, '\0');
  for (char& ch : garbage) ch = char(random());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  struct Case {
    const char* name;
    std::function<void(ScriptConnection&)> behaviour;
    double atLeastSeconds;  // the case must make the client wait its limit
    const char* logLine;
  } cases[] = {
      {"response head without end",
       [](ScriptConnection& c) {
         c.Send("HTTP/1.1 200 OK\r\n");
         Flood(c, "X-Pad: " + std::string(1000, 'a') + "\r\n", 20000);
       },
       0, "+ Could not connect to Work Server\n"},
      {"head trickled a byte at a time",
       [](ScriptConnection& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n", 1, 150); }, 0.9,
       "+ Could not connect to Work Server\n"},
      {"packet trickled a byte at a time",
       [head](ScriptConnection& c) {
         c.Send(head + "600\r\n\r\n");
         c.Send(WorkReply(88, std::string(88, 'u')), 1, 150);
       },
       0.9, "+ Could not connect to Work Server\n"},
      {"payload trickled a byte at a time",
       [head](ScriptConnection& c) {
         std::string reply = WorkReply(100, std::string(100, 'u'));
         c.Send(head + std::to_string(reply.size()) + "\r\n\r\n" + reply.substr(0, 520));
         c.Send(reply.substr(520), 1, 150);
       },
       0.9, "+ Could not get Work unit data from Work Server\n"},
      {"close in the middle of the header",
       [head](ScriptConnection& c) { c.Send(head + "518\r\n\r\n" + WorkReply(6, "UNIT-1").substr(0, 200)); }, 0,
       "+ Could not connect to Work Server\n"},
      {"close in the middle of the payload",
       [head](ScriptConnection& c) {
         c.Send(head + "2000\r\n\r\n" + WorkReply(1488, std::string(700, 'u')));
       },
       0, "+ Could not get Work unit data from Work Server\n"},
      {"payload above the limit",
       [head](ScriptConnection& c) {
         std::string reply = WorkReply(MAX_PAYLOAD_SIZE + 1, "");
         c.Send(head + std::to_string(reply.size() + MAX_PAYLOAD_SIZE + 1) + "\r\n\r\n" + reply);
         Flood(c, std::string(65536, 'u'), (MAX_PAYLOAD_SIZE >> 16) + 1);
       },
       0, "- Error: Work packet too large\n"},
      {"payload size of 4 GiB - 1",
       [head](ScriptConnection& c) {
         c.Send(head + "4294967295\r\n\r\n" + WorkReply(0xFFFFFFFF, ""));
         Flood(c, std::string(65536, 'u'), 64);
       },
       0, "- Error: Work packet too large\n"},
      // Without a status line the bytes are read as the body, until close.
      {"garbage instead of HTTP", [garbage](ScriptConnection& c) { c.Send(garbage); }, 0,
       "- Error: Bad packet type from server, expected work assignment\n"},
      {"garbage after a valid head",
       [head, garbage](ScriptConnection& c) { c.Send(head + "4096\r\n\r\n" + garbage); }, 0,
       "- Error: Bad packet type from server, expected work assignment\n"},
      {"chunk-size line without end",
       [](ScriptConnection& c) {
         c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         Flood(c, std::string(4096, '7'), 256);
       },
       0, "+ Could not connect to Work Server\n"},
      {"status 500", [](ScriptConnection& c) { c.Send(vnxtest::HttpResponse(500, WorkReply(6, "UNIT-1"))); }, 0,
       "- Couldn't send HTTP request to server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnxtest::ScriptServer server(WorkServer(c.behaviour));
    ASSERT_TRUE(server.ok());
    UseServer(server.port());
    unlink((dir / "work/wudata_01.dat").c_str());
    vnxtest::LogCapture log(9);
    QueueEntry entry{};
    const long peakBefore = PeakKiB();
    const auto start = Clock::now();
    EXPECT_EQ(GetWork(&entry, "work/wudata_01.dat", ownQueue), -1);
    const double took = Seconds(start);
    // At most the four waits of the work exchange, each within its limit.
    EXPECT_LT(took, 4.0 * kLimitMs / 1000 + 3.0);
    EXPECT_GE(took, c.atLeastSeconds);
    EXPECT_LT(PeakKiB() - peakBefore, 64 * 1024);
    EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    EXPECT_FALSE(vnxtest::FileExists(dir / "work/wudata_01.dat"));
    EXPECT_TRUE(server.WaitIdle(10000));
    FreeQueue(ownQueue);
    ownQueue = nullptr;
  }
}

TEST_F(Hostile, AnnouncedLengthsBeyondThePacketAreNotWaitedFor) {
  // A reply that announces 2 GiB, or an endless chunked body, still carries
  // a whole unit first; the client takes the unit and closes.
  const std::string reply = WorkReply(6, "UNIT-1");
  std::function<void(ScriptConnection&)> behaviours[] = {
      [reply](ScriptConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n" + reply);
        Flood(c, std::string(65536, 'x'), 1024);
      },
      [reply](ScriptConnection& c) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", reply.size());
        c.Send(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size + reply + "\r\n");
        Flood(c, "10000\r\n" + std::string(65536, 'x') + "\r\n", 1024);
      },
  };
  for (auto& behaviour : behaviours) {
    vnxtest::ScriptServer server(WorkServer(behaviour));
    ASSERT_TRUE(server.ok());
    UseServer(server.port());
    vnxtest::LogCapture log(3);
    QueueEntry entry{};
    const auto start = Clock::now();
    EXPECT_EQ(GetWork(&entry, "work/wudata_02.dat", ownQueue), 0) << log.Text();
    EXPECT_LT(Seconds(start), 3.0);
    EXPECT_EQ(vnxtest::ReadFile(dir / "work/wudata_02.dat"), "UNIT-1");
    EXPECT_TRUE(server.WaitIdle(10000));
    unlink((dir / "work/wudata_02.dat").c_str());
    FreeQueue(ownQueue);
    ownQueue = nullptr;
  }
}

TEST_F(Hostile, FileDownloadsStopAtTheSizeLimit) {
  const size_t blocks = DOWNLOAD_MAX_SIZE / 65536 + 64;
  struct Case {
    const char* name;
    std::function<void(ScriptConnection&)> behaviour;
  } cases[] = {
      {"2 GiB announced and sent at full speed",
       [blocks](ScriptConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n");
         Flood(c, std::string(65536, 'b'), blocks);
       }},
      {"chunked body without end",
       [blocks](ScriptConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         Flood(c, "10000\r\n" + std::string(65536, 'b') + "\r\n", blocks);
       }},
      {"no framing, never closed",
       [blocks](ScriptConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.0 200 OK\r\n\r\n");
         Flood(c, std::string(65536, 'b'), blocks);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnxtest::ScriptServer server(c.behaviour);
    ASSERT_TRUE(server.ok());
    UseServer(server.port());
    vnxtest::LogCapture log(1);
    const long peakBefore = PeakKiB();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(DownloadFile(host.c_str(), "/Core_78.vnx", "Core_78.vnx"), -1);
    EXPECT_LT(PeakKiB() - peakBefore, 64 * 1024);
    struct stat st {};
    ASSERT_EQ(stat((dir / "Core_78.vnx").c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_size), DOWNLOAD_MAX_SIZE);
    EXPECT_TRUE(server.WaitIdle(20000));
  }
}

TEST_F(Hostile, ResultsRepliesThatMisbehaveAreRetriedLater) {
  std::function<void(ScriptConnection&)> behaviours[] = {
      [](ScriptConnection& c) { c.ReadRequest(); },  // close without a word
      [](ScriptConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 512\r\n\r\n" + std::string(100, '\0'));
      },
      [](ScriptConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 512\r\n\r\n", 1, 150);
      },
      [](ScriptConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'));
      },
  };
  for (auto& behaviour : behaviours) {
    vnxtest::ScriptServer server(behaviour);
    ASSERT_TRUE(server.ok());
    UseServer(server.port());
    vnxtest::WriteFile(dir / "work/wuresults_03.dat", "results");
    QueueEntry entry{};
    entry.status = QUEUE_DONE;
    WorkHeaderSet32(entry.unitHeader, WH_TYPE, PKT_STORED_UNIT);
    WorkHeaderSet32(entry.unitHeader, WH_SERVER_ADDRESS, kLoopback);
    WorkHeaderSet32(entry.unitHeader, WH_SERVER_PORT, server.port());
    vnxtest::LogCapture log(3);
    const auto start = Clock::now();
    EXPECT_EQ(SendResults(&entry, "work/wuresults_03.dat"), RESULTS_RETRY) << log.Text();
    EXPECT_LT(Seconds(start), 3.0 * kLimitMs / 1000 + 3.0);
    EXPECT_EQ(vnxtest::ReadFile(dir / "work/wuresults_03.dat"), "results");
    EXPECT_TRUE(server.WaitIdle(10000));
    FreeQueue(ownQueue);
    ownQueue = nullptr;
  }
}

// Core locations come from the assignment server. One the client will not
// fetch is refused with the reason (not as an HTTP error code of 0), and its
// text is shown with visible escapes; nothing is requested.
TEST_F(Hostile, RefusedCoreLocationsSayWhyWithTheirTextEscaped) {
  vnxtest::ScriptServer server([](ScriptConnection& c) {
    c.ReadRequest();
    c.Send(vnxtest::NetResponse(404, "no"));
  });
  ASSERT_TRUE(server.ok());
  UseServer(server.port());
  const std::string port = std::to_string(server.port());
  const struct {
    std::string host, path, message;
  } cases[] = {
      {"127.0.0.1:99999", "/Core_78.vnx",
       "- Error: refused URL 'http://127.0.0.1:99999/Core_78.vnx': the port is not a number from 0 to 65535\n"},
      {"127.0.0.1:" + port + "\x1b[2J", "/Core_78.vnx",
       "- Error: refused URL 'http://127.0.0.1:" + port +
           "\\x1b[2J/Core_78.vnx': the host name holds a control character or a blank\n"},
      {"127.0.0.1:" + port, "/my cores/Core_78.vnx",
       "- Error: refused URL 'http://127.0.0.1:" + port +
           "/my cores/Core_78.vnx': the path holds a control character or a blank\n"},
      {"127.0.0.1:" + port, "/x\n[12:00:00] + Core successfully engaged/Core_78.vnx",
       "- Error: refused URL 'http://127.0.0.1:" + port +
           "/x\\n[12:00:00] + Core successfully engaged/Core_78.vnx': the path holds a control character or a blank\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    vnxtest::LogCapture log(3);
    EXPECT_EQ(DownloadFile(c.host.c_str(), c.path.c_str(), "Core_78.vnx"), -1);
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(text.find("error code 0"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\n[12:00:00]"), std::string::npos) << text;
  }
  EXPECT_EQ(server.connections(), 0);
  // A server that answers keeps its status code in the message.
  vnxtest::LogCapture log(3);
  EXPECT_EQ(DownloadFile(("127.0.0.1:" + port).c_str(), "/Core_78.vnx", "Core_78.vnx"), -1);
  EXPECT_NE(log.Text().find("- Error: HTTP GET returned error code 404\n"), std::string::npos) << log.Text();

  // The location as the core download shows it in detail.
  vnxtest::LogCapture detail(6);
  const std::string location = "127.0.0.1:" + port + "/co\x1b[2Jres\r";
  EXPECT_EQ(DownloadCore(0x78, "Core_78.bin", location.c_str(), 0), -1);
  const std::string text = detail.Text();
  EXPECT_NE(text.find("Downloading core (/co\\x1b[2Jres\\r/"), std::string::npos) << text;
  EXPECT_NE(text.find(" from 127.0.0.1:" + port + ")\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

// A server or gateway that writes header names in lower case and keeps the
// connection open: the core download ends at the body's framing at once
// (not at the time limit) and the file holds the body without chunk framing.
TEST_F(Hostile, CoreDownloadsWithLowerCaseHeadersEndAtTheirFraming) {
  std::string bundle(30000, '\0');
  std::mt19937 random(3);
  for (char& ch : bundle) ch = char(random());
  const struct {
    const char* name;
    std::string response;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\ncontent-length: 30000\r\n\r\n" + bundle},
      {"transfer-encoding: chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
                                         vnxtest::NetChunked(bundle, 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vnxtest::ScriptServer server([&](ScriptConnection& conn) {
      conn.ReadRequest();
      conn.Send(c.response);
      conn.Pause(30000);  // the connection stays open, as a kept one does
    });
    ASSERT_TRUE(server.ok());
    UseServer(server.port());
    netWaitLimit.store(20000);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const auto start = Clock::now();
    EXPECT_EQ(DownloadFile(host.c_str(), "/Core_78.vnx", "Core_78.vnx"), 0);
    EXPECT_LT(Seconds(start), 10.0);  // the limit is 20 s
    EXPECT_EQ(vnxtest::ReadFile(dir / "Core_78.vnx"), bundle);
  }
}

// Runs the test Hostile.name again inside a network namespace with only
// loopback (testing/netns.h); 77 when no namespace could be made.
int RunInEmptyNetwork(const std::string& dir, const std::string& name, std::string* output) {
  return vnxtest::RerunInEmptyNetwork(dir, "Hostile." + name, output);
}

// Proxy credentials belong to the proxy. With usepasswd=yes and a proxy name
// that does not resolve, the real client connects directly, and not one
// request to the assignment, work and results servers or to the core host
// carries the credentials.
TEST_F(Hostile, ProxyThatDoesNotResolveGetsTheCredentialsSentNowhere) {
  if (getenv("VNX_IN_EMPTY_NETWORK") == nullptr) {
    std::string output;
    const int status = RunInEmptyNetwork(dir.path(), "ProxyThatDoesNotResolveGetsTheCredentialsSentNowhere", &output);
    if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";

  // A signed core that finishes its unit at once, so that results go out.
  const std::string core =
      "#!/bin/sh\n"
      "for a in \"$@\"; do if [ \"$a\" = -cleanup ]; then exit 101; fi; done\n"
      "printf 'RESULT' > \"$2wuresults_$4.dat\"\n"
      "exit 100\n";
  const std::string payload = vnxtest::Bzip2(core);
  vnxtest::SignOptions o;
  o.key = vnxtest::ReadKeyHeader(vnxtest::ReadFile(std::string(VNX_BINARY_DIR) + "/corekey/public.key"));
  o.signedTime = o.key.created + 10;
  const std::string bundle = vnxtest::MakeBundle(payload, vnxtest::SignPayload(payload, o));
  vnxtest::ScriptServer coreHost([&](ScriptConnection& c) {
    while (!c.ReadRequest(10000).empty()) c.Send(vnxtest::NetResponse(200, bundle));
  });
  vnxtest::PacketServer server;   // assignment and work
  vnxtest::PacketServer results;  // results
  ASSERT_TRUE(coreHost.ok() && server.ok() && results.ok());

  vnxtest::WriteFile(dir / "client.cfg",
                     vnxtest::ClientConfigText({.username = "alice",
                                                .machineId = 3,
                                                .http = "[http]\nactive=yes\nhost=proxy.vornex.invalid\nport=3128\n"
                                                        "usepasswd=yes\nproxy_name=bob\nproxy_passwd=s3cret\n",
                                                .clientType = 0,
                                                .assign1Port = server.port(),
                                                .assign2Port = vnxtest::FreePort()}));
  const std::string assignment = vnxtest::HttpResponse(
      200, vnxtest::WireAssignmentReply(kLoopback, "127.0.0.1:" + std::to_string(coreHost.port()) + "/pub", 0, "news"));
  vnxtest::WireHeaderFields unit;
  unit.type = 200;
  unit.coreNumber = 0x78;
  unit.payloadSize = 6;
  unit.resultsAddress = kLoopback;
  unit.resultsPort = results.port();
  unit.coreName = "Test Core";
  unit.deadline = 86400;
  vnxtest::WireHeaderFields ack;
  ack.type = 400;
  server.Script(vnxtest::HttpResponse(200, std::string("\x00\x00\x00\x00\x00\x00\x00\x2a", 8)));
  server.Script(assignment);
  server.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(unit) + "UNIT-1"));
  server.Script(assignment);  // the next fetch; its work request stays unanswered
  results.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(ack)));

  const int pid = vnxtest::StartInDir(dir.path(), VNX3_PATH, {"-verbosity", "9"}, true);
  ASSERT_GT(pid, 0);
  const bool reached = results.WaitForRequests(1, 120000) && server.WaitForRequests(5, 60000);
  kill(pid, SIGTERM);
  int st = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; i++) {
    ended = waitpid(pid, &st, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  const std::string console = vnxtest::ReadFile(dir / "console.txt");
  ASSERT_TRUE(reached) << console;
  EXPECT_NE(console.find("Failed to resolve hostname for proxy. Will connect directly."), std::string::npos)
      << console;
  EXPECT_NE(console.find("+ Results successfully sent"), std::string::npos) << console;

  std::vector<std::string> heads;
  for (const auto& r : server.Requests()) heads.push_back(r.head);
  const size_t packetRequests = heads.size();
  for (const auto& r : results.Requests()) heads.push_back(r.head);
  for (const auto& r : coreHost.requests()) heads.push_back(r.substr(0, r.find("\r\n\r\n") + 4));
  EXPECT_GE(packetRequests, 5u);
  EXPECT_EQ(results.Requests().size(), 1u);
  EXPECT_GE(coreHost.requests().size(), 1u);
  for (const std::string& head : heads) {
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
    EXPECT_EQ(head.find("Ym9iOnMzY3JldA"), std::string::npos) << head;  // "bob:s3cret"
    EXPECT_EQ(head.rfind("POST http://127.0.0.1:", 0) == 0 || head.rfind("GET http://127.0.0.1:", 0) == 0, true)
        << head;
  }
}

// A core host whose name does not resolve is refused with that reason. The
// look-up runs in an empty network namespace, so it never leaves the machine.
TEST_F(Hostile, CoreHostThatDoesNotResolveIsRefusedWithTheReason) {
  if (getenv("VNX_IN_EMPTY_NETWORK") == nullptr) {
    std::string output;
    const int status = RunInEmptyNetwork(dir.path(), "CoreHostThatDoesNotResolveIsRefusedWithTheReason", &output);
    if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  UseServer(vnxtest::FreePort());
  vnxtest::LogCapture log(3);
  EXPECT_EQ(DownloadFile("cores.vornex.invalid", "/pub/Core_78.vnx", "Core_78.vnx"), -1);
  EXPECT_TRUE(log.Contains("Could not download 'cores.vornex.invalid'\n")) << log.Text();
  EXPECT_TRUE(log.Contains(
      "- Error: refused URL 'http://cores.vornex.invalid/pub/Core_78.vnx': the host name does not resolve\n"))
      << log.Text();
}

}  // namespace
