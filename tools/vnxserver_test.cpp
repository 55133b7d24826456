// The reference server as a real process on loopback: many client-like
// connections at once, every results reply code, the database after a run,
// core bundle downloads and bad requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "testing/bytes.h"
#include "testing/child.h"
#include "testing/db_pgbouncer.h"
#include "testing/db_postgres.h"
#include "testing/kit_tools.h"
#include "testing/support.h"
#include "tools/records.h"
#include "tools/store/projectdb.h"
#include "tools/workunit.h"
#include "v3/time.h"

namespace {

using kit::GetBE;
using kit::PutBE;
using vnxtest::ReadFile;
using vnxtest::TempDir;

const std::string kServer = VNXSERVER_PATH;
const std::string kSign = VNXSIGN_PATH;

int Admin(const std::vector<std::string>& args, std::string* out = nullptr) {
  return kittest::Run(kServer, args, out);
}

// A project with a published core 1 and the given units.
class Project {
 public:
  Project() {
    EXPECT_EQ(Admin({"init", project()}), 0);
    EXPECT_EQ(kittest::Run(kSign, {"keygen", dir / "k.pem", dir / "k.key"}), 0);
    EXPECT_EQ(kittest::Run(kSign, {"bundle", dir / "k.pem", dir / "k.key", SAMPLECORE_PATH, dir / "b.vnx"}), 0);
    EXPECT_EQ(Admin({"add-core", project(), "1", dir / "b.vnx"}), 0);
  }
  std::string project() const { return dir / "project"; }
  // Runs one query returning a single integer.
  int64_t Count(const std::string& sql) const {
    sqlite3* db = nullptr;
    int64_t v = -1;
    if (sqlite3_open_v2((dir / "project/project.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return v;
  }
  TempDir dir;
};

std::string AsRequest(uint32_t type, const std::string& user) {
  std::string r(AS_REQUEST_SIZE, '\0');
  PutBE(r, AR_TYPE, type, 4);
  memcpy(r.data() + AR_VERSION, PROTOCOL_VERSION_TEXT, strlen(PROTOCOL_VERSION_TEXT));
  PutBE(r, AR_FIXED_1, 1, 4);
  PutBE(r, AR_FIXED_4, 4, 4);
  memcpy(r.data() + AR_USER_NAME, user.data(), user.size());
  return r;
}

struct Identity {
  uint64_t userId = 0;
  uint32_t machine = 1;
  uint64_t key() const { return userId + machine; }
};

std::string WorkRequest(const Identity& who) {
  std::string h(WORK_HEADER_SIZE, '\0');
  PutBE(h, WH_TYPE, 100, 4);
  PutBE(h, WH_CORE_NUMBER, 101, 4);
  PutBE(h, WH_VERSION, PROTOCOL_VERSION_NUMBER, 4);
  PutBE(h, WH_MACHINE_ID, who.machine, 4);
  memcpy(h.data() + WH_USER_NAME, "tester", 6);
  PutBE(h, WH_USER_MACHINE, who.key(), 8);
  return h;
}

std::string Upload(const Identity& who, uint32_t core, const std::string& data, int64_t declared = -1) {
  std::string h(WORK_HEADER_SIZE, '\0');
  PutBE(h, WH_TYPE, 300, 4);
  PutBE(h, WH_CORE_NUMBER, core, 4);
  PutBE(h, WH_VERSION, PROTOCOL_VERSION_NUMBER, 4);
  PutBE(h, WH_PAYLOAD_SIZE, declared < 0 ? data.size() : uint64_t(declared), 4);
  PutBE(h, WH_MACHINE_ID, who.machine, 4);
  PutBE(h, WH_USER_MACHINE, who.key(), 8);
  PutBE(h, WH_FIXED_1, 1, 4);
  PutBE(h, WH_FIXED_4, 4, 4);
  return h + data;
}

std::string ResultText(const std::string& unit) {
  return kit::SealResult("Vornex sample core result\nunit " + unit +
                         "\nbodies 4\nsteps 10\nenergy_initial -1.5\nenergy_final -1.5\nenergy_drift 1e-07\n"
                         "momentum_drift 0\n");
}

uint64_t GetUserId(uint16_t port) {
  std::string body;
  if (kittest::Request(port, "POST", "/", AsRequest(11, "tester"), &body) != 200 || body.size() != ID_REPLY_SIZE)
    return 0;
  return GetBE(body, 0, ID_REPLY_SIZE);
}

// One work fetch: the header (512 bytes) and the payload, "" on failure.
std::string Fetch(uint16_t port, const Identity& who) {
  std::string body;
  if (kittest::Request(port, "POST", "/", WorkRequest(who), &body) != 200) return "";
  return body;
}

std::string UnitName(const std::string& fetched) {
  kit::WorkUnit u;
  return kit::DecodeWorkUnit(fetched.substr(WORK_HEADER_SIZE), &u) == 0 ? u.name : "";
}

// The results reply code, or -1.
int64_t Send(uint16_t port, const std::string& packet) {
  std::string body;
  if (kittest::Request(port, "POST", "/", packet, &body) != 200 || body.size() != WORK_HEADER_SIZE) return -1;
  return int64_t(GetBE(body, WH_TYPE, 4));
}

TEST(VnxServer, ManyClientsAtOnceGetEveryUnitOnceAndEveryResultIsRecordedOnce) {
  Project p;
  constexpr int kUnits = 60, kClients = 12;
  ASSERT_EQ(Admin({"add-units", p.project(), std::to_string(kUnits), "--bodies", "4", "--steps", "10"}), 0);
  kittest::ServerProcess server(kServer, p.project(), p.dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(p.dir / "server.log");

  // A slow upload of the largest payload (2 MiB) holds one connection open
  // half-sent while the clients work; they must all finish meanwhile.
  const size_t big = MAX_PAYLOAD_SIZE;
  int slow = kittest::Connect(server.ports[2]);
  ASSERT_GE(slow, 0);
  std::string bigPacket = Upload(Identity{1, 1}, 1, std::string(big, 'r'));
  ASSERT_TRUE(kittest::SendAll(slow, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(bigPacket.size()) + "\r\n\r\n" +
                                         bigPacket.substr(0, bigPacket.size() / 2)));

  std::mutex lock;
  std::multiset<std::string> handed;
  std::atomic<int> acks{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      const uint16_t assignPort = server.ports[c % 2];  // primary and secondary alike
      Identity who{GetUserId(assignPort), uint32_t(c % 4 + 1)};
      if (who.userId == 0) return void(failures++);
      for (int round = 0; round < kUnits; round++) {
        std::string reply;
        if (kittest::Request(assignPort, "POST", "/", AsRequest(10, "tester"), &reply) != 200 ||
            reply.size() != ASSIGNMENT_REPLY_SIZE)
          return void(failures++);
        if (GetBE(reply, AP_ADDRESS, 4) == 0) return;  // no work left
        std::string fetched = Fetch(assignPort, who);
        if (fetched.size() < WORK_HEADER_SIZE) return void(failures++);
        if (GetBE(fetched, WH_TYPE, 4) != 200) return;  // the last units went to others meanwhile
        std::string name = UnitName(fetched);
        {
          std::lock_guard<std::mutex> g(lock);
          handed.insert(name);
        }
        uint16_t resultsPort = uint16_t(vnxtest::GetLE32(fetched, WH_SERVER_PORT));
        if (Send(resultsPort, Upload(who, uint32_t(GetBE(fetched, WH_CORE_NUMBER, 4)), ResultText(name))) == 400)
          acks++;
        else failures++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(acks.load(), kUnits);
  EXPECT_EQ(handed.size(), size_t(kUnits));
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), size_t(kUnits));

  // Now the slow upload ends; its bytes are no result (damaged: 444).
  ASSERT_TRUE(kittest::SendAll(slow, bigPacket.substr(bigPacket.size() / 2)));
  std::string reply;
  EXPECT_EQ(kittest::ReadResponse(slow, &reply), 200);
  close(slow);
  ASSERT_EQ(reply.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(GetBE(reply, WH_TYPE, 4), 444u);

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM units WHERE state = 2 AND handouts = 1"), kUnits);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM results"), kUnits);
  EXPECT_EQ(p.Count("SELECT COUNT(DISTINCT assignment) FROM results"), kUnits);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM users"), kClients);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 200"), kUnits);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 400"), kUnits);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 444"), 1);

  std::string report;
  ASSERT_EQ(Admin({"report", p.project()}, &report), 0);
  EXPECT_NE(report.find("60 in all, 0 waiting, 0 out with clients, 60 returned (60 hand-outs)"), std::string::npos)
      << report;
}

TEST(VnxServer, ResultsRepliesFromAcceptanceToRefusalAndTheDatabaseAfterwards) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "1", "--bodies", "4", "--steps", "10"}), 0);
  ASSERT_EQ(Admin({"add-units", p.project(), "1", "--bodies", "4", "--steps", "10", "--deadline", "1"}), 0);
  kittest::ServerProcess server(kServer, p.project(), p.dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(p.dir / "server.log");
  const uint16_t as = server.ports[0], ws = server.ports[2];

  // The assignment names this server, and the core location on the work port.
  std::string assignment;
  ASSERT_EQ(kittest::Request(as, "POST", "/", AsRequest(10, "a"), &assignment), 200);
  ASSERT_EQ(assignment.size(), ASSIGNMENT_REPLY_SIZE);
  EXPECT_EQ(GetBE(assignment, AP_ADDRESS, 4), 0x7F000001u);
  EXPECT_STREQ(assignment.c_str() + 4, ("127.0.0.1:" + std::to_string(ws) + "/cores").c_str());

  Identity alice{GetUserId(as), 2}, bob{GetUserId(as), 3};
  ASSERT_NE(alice.userId, 0u);
  ASSERT_NE(alice.userId, bob.userId);
  std::string first = Fetch(as, alice);
  ASSERT_GT(first.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(GetBE(first, WH_TYPE, 4), 200u);
  EXPECT_EQ(GetBE(first, WH_CORE_NUMBER, 4), 1u);
  EXPECT_EQ(GetBE(first, WH_PAYLOAD_SIZE, 4), first.size() - WORK_HEADER_SIZE);
  EXPECT_EQ(vnxtest::GetLE32(first, WH_SERVER_ADDRESS), 0x7F000001u);  // little-endian results address and port
  EXPECT_EQ(vnxtest::GetLE32(first, WH_SERVER_PORT), ws);
  EXPECT_EQ(GetBE(first, WH_DEADLINE, 4), 259200u);
  const std::string name = UnitName(first);
  ASSERT_FALSE(name.empty());
  std::string damaged = ResultText(name);
  damaged[30] = char(damaged[30] ^ 0x20);

  struct Case {
    const char* what;
    std::string packet;
    uint32_t code;
  } cases[] = {
      {"no data", Upload(alice, 1, "", 0), 450},
      {"declared size 0", Upload(alice, 1, ResultText(name), 0), 450},
      {"shorter than declared", Upload(alice, 1, ResultText(name), 5000), 454},
      {"damaged bytes", Upload(alice, 1, damaged), 444},
      {"another core", Upload(alice, 2, ResultText(name)), 430},
      {"unknown unit", Upload(alice, 1, ResultText("vnx-999999-00000000")), 404},
      {"not handed to this client", Upload(bob, 1, ResultText(name)), 404},
      {"the result", Upload(alice, 1, ResultText(name)), 400},
      {"the same again", Upload(alice, 1, ResultText(name)), 434},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(ws, c.packet), int64_t(c.code)) << c.what;

  // The unit with a one-second deadline, returned late.
  std::string second = Fetch(as, alice);
  ASSERT_GT(second.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(GetBE(second, WH_DEADLINE, 4), 1u);
  const std::string late = UnitName(second);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Send(ws, Upload(alice, 1, ResultText(late))), 440);

  // Its deadline passed without a result: it goes out again, to bob, who
  // returns it in time. Then nothing is left to hand out.
  std::string again = Fetch(as, bob);
  ASSERT_GT(again.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(UnitName(again), late);
  EXPECT_EQ(Send(ws, Upload(bob, 1, ResultText(late))), 400);
  ASSERT_EQ(kittest::Request(as, "POST", "/", AsRequest(10, "a"), &assignment), 200);
  EXPECT_EQ(GetBE(assignment, AP_ADDRESS, 4), 0u);
  std::string none = Fetch(as, alice);
  ASSERT_EQ(none.size(), WORK_HEADER_SIZE);
  EXPECT_NE(GetBE(none, WH_TYPE, 4), 200u);
  EXPECT_EQ(server.Stop(), 0);

  // Every reply sent is on record, in order, and each result once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((p.dir / "project/project.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT code FROM replies WHERE kind = 300 ORDER BY id", -1, &s, nullptr),
            SQLITE_OK);
  std::vector<int> codes;
  while (sqlite3_step(s) == SQLITE_ROW) codes.push_back(sqlite3_column_int(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_EQ(codes, (std::vector<int>{450, 450, 454, 444, 430, 404, 404, 400, 434, 440, 400}));
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM results"), 2);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM units WHERE state = 2"), 2);
  EXPECT_EQ(p.Count("SELECT handouts FROM units WHERE id = 2"), 2);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM assignments"), 3);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 10 AND code = 0"), 1);
}

TEST(VnxServer, ServesBundlesOnlyFromItsCoreFolderAndRefusesBadRequests) {
  Project p;
  kittest::ServerProcess server(kServer, p.project(), p.dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(p.dir / "server.log");
  const uint16_t ws = server.ports[2];
  const std::string bundle = ReadFile(p.dir / "b.vnx");
  std::string body;
  EXPECT_EQ(kittest::Request(ws, "GET", "/cores/Core_1.vnx", "", &body), 200);
  EXPECT_EQ(body, bundle);
  body.clear();
  EXPECT_EQ(kittest::Request(ws, "GET", "http://127.0.0.1:" + std::to_string(ws) + "/cores/Core_1.vnx", "", &body),
            200);
  EXPECT_EQ(body, bundle);

  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/cores/Core_2.vnx", "", 404},
      {"GET", "/cores/../project.db", "", 404},
      {"GET", "/cores/Core_1.vnx/../../project.db", "", 404},
      {"GET", "/project.db", "", 404},
      {"POST", "/", "short", 400},
      {"POST", "/", std::string(AS_REQUEST_SIZE, '\0'), 400},  // type 0
      {"PUT", "/", "", 405},
  };
  for (const Case& c : cases) EXPECT_EQ(kittest::Request(ws, c.method, c.path, c.body, nullptr), c.status) << c.path;

  // A POST without a length, and one longer than any packet.
  for (auto [head, status] : {std::pair<std::string, int>{"POST / HTTP/1.1\r\nHost: x\r\n\r\n", 411},
                              {"POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
                              {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501}}) {
    int fd = kittest::Connect(ws);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kittest::SendAll(fd, head));
    EXPECT_EQ(kittest::ReadResponse(fd, nullptr), status) << head;
    close(fd);
  }

  // An upload whose connection ends before its body does is answered as
  // incomplete.
  {
    int fd = kittest::Connect(ws);
    ASSERT_GE(fd, 0);
    std::string h(WORK_HEADER_SIZE, '\0');
    PutBE(h, WH_TYPE, 300, 4);
    PutBE(h, WH_PAYLOAD_SIZE, 1000, 4);
    ASSERT_TRUE(kittest::SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 1512\r\n\r\n" + h + "0123456789"));
    shutdown(fd, SHUT_WR);
    std::string reply;
    EXPECT_EQ(kittest::ReadResponse(fd, &reply), 200);
    close(fd);
    ASSERT_EQ(reply.size(), WORK_HEADER_SIZE);
    EXPECT_EQ(GetBE(reply, WH_TYPE, 4), 454u);
  }

  // Two requests on one kept-alive connection.
  int fd = kittest::Connect(ws);
  ASSERT_GE(fd, 0);
  std::string id = AsRequest(11, "k");
  std::string req = "POST / HTTP/1.1\r\nContent-Length: 432\r\n\r\n" + id;
  ASSERT_TRUE(kittest::SendAll(fd, req + req.substr(0, 20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(kittest::SendAll(fd, req.substr(20)));
  shutdown(fd, SHUT_WR);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  close(fd);
  size_t count = 0;
  for (size_t at = 0; (at = all.find("HTTP/1.1 200", at)) != std::string::npos; at++) count++;
  EXPECT_EQ(count, 2u) << all;
  EXPECT_EQ(server.Stop(), 0);
}

// Every byte the peer sends until it closes (or the socket's 10 s limit).
std::string ReadToClose(int fd) {
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  return all;
}

// Exactly n bytes, or what came before the peer closed or went silent.
std::string ReadBytes(int fd, size_t n) {
  std::string all;
  char buf[4096];
  while (all.size() < n) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - all.size()), 0);
    if (got <= 0) break;
    all.append(buf, size_t(got));
  }
  return all;
}

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string Refusal(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A results upload of about 1.5 MiB whose result the server accepts.
std::string BigUpload(uint16_t port, Identity* who) {
  who->userId = GetUserId(port);
  const std::string fetched = Fetch(port, *who);
  if (fetched.size() <= WORK_HEADER_SIZE) return "";
  const std::string result = kit::SealResult("Vornex sample core result\nunit " + UnitName(fetched) +
                                             "\nbodies 4\nsteps 10\nenergy_initial -1.5\nenergy_final -1.5\n"
                                             "energy_drift 1e-07\nmomentum_drift 0\npad " +
                                             std::string(1536 * 1024, 'x') + "\n");
  return Upload(*who, uint32_t(GetBE(fetched, WH_CORE_NUMBER, 4)), result);
}

TEST(VnxServer, RefusesLooseHttpAtOnceAndTellsAWaitingClientToSendItsBody) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "3", "--bodies", "4", "--steps", "10"}), 0);
  kittest::ServerProcess server(kServer, p.project(), p.dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(p.dir / "server.log");
  const uint16_t port = server.ports[0];
  const std::string id = AsRequest(11, "strict");

  // Heads a proxy could read otherwise: answered at once (well within the
  // socket's 10 s, where the request limit is 60 s) and closed. A bare LF
  // ends no line, so such a head would never be whole.
  const struct {
    std::string request, response;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length : 432\r\n\r\n" + id, Refusal(400, "Bad Request")},
      {"POST / HTTP/1.1\r\nContent-Length: 432\r\nContent-Length: 432\r\n\r\n" + id, Refusal(400, "Bad Request")},
      {"POST / HTTP/1.1\r\nContent-Length: 432\r\nTransfer-Encoding: chunked\r\n\r\n" + id,
       Refusal(400, "Bad Request")},
      {"POST / HTTP/1.1\nContent-Length: 432\n", Refusal(400, "Bad Request")},
      {"POST / HTTP/1.1\r\nContent-Length: 432\rX: 1", Refusal(400, "Bad Request")},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal(501, "Not Implemented")},
      // Refused from its head: the final status at once, no interim.
      {"POST / HTTP/1.1\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n",
       Refusal(413, "Payload Too Large")},
      {"POST / HTTP/1.1\r\nContent-Length: 432\r\nExpect: something-else\r\n\r\n",
       Refusal(417, "Expectation Failed")},
  };
  for (const auto& c : cases) {
    int fd = kittest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kittest::SendAll(fd, c.request));
    EXPECT_EQ(ReadToClose(fd), c.response) << c.request;
    close(fd);
  }

  // A small packet that waits: the interim, then, once the body is sent,
  // the reply.
  {
    int fd = kittest::Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kittest::SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 432\r\nExpect: 100-continue\r\n"
                                     "Connection: close\r\n\r\n"));
    EXPECT_EQ(ReadBytes(fd, kContinue.size()), kContinue);
    ASSERT_TRUE(kittest::SendAll(fd, id));
    std::string body;
    EXPECT_EQ(kittest::ReadResponse(fd, &body), 200);
    EXPECT_EQ(body.size(), size_t(ID_REPLY_SIZE));
    close(fd);
  }
  // A result over 1 MiB, as libcurl sends it: nothing of the body goes out
  // before the interim has come.
  {
    Identity who;
    const std::string upload = BigUpload(port, &who);
    ASSERT_FALSE(upload.empty());
    int fd = kittest::Connect(server.ports[2]);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kittest::SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                         std::to_string(upload.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(ReadBytes(fd, kContinue.size()), kContinue);
    ASSERT_TRUE(kittest::SendAll(fd, upload));
    std::string head = ReadBytes(fd, 9 + 3);
    EXPECT_EQ(head, "HTTP/1.1 200");
    close(fd);
    EXPECT_EQ(p.Count("SELECT COUNT(*) FROM results"), 1);
  }
  // The real curl with the same upload: it waits for the interim up to
  // 600 s, so it finishing within its 120 s shows the interim came.
  {
    Identity who;
    vnxtest::WriteFile(p.dir / "upload.bin", BigUpload(port, &who));
    std::string out;
    const int rc = vnxtest::Shell("curl -sS -v --expect100-timeout 600 --max-time 120 -H 'Expect: 100-continue' "
                                  "--data-binary @'" + (p.dir / "upload.bin") + "' -o '" + (p.dir / "reply.bin") +
                                  "' http://127.0.0.1:" + std::to_string(server.ports[2]) + "/ 2>&1",
                                  &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
    const std::string reply = ReadFile(p.dir / "reply.bin");
    ASSERT_EQ(reply.size(), size_t(WORK_HEADER_SIZE)) << out;
    EXPECT_EQ(GetBE(reply, WH_TYPE, 4), 400u);
  }
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM results"), 2);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(VnxServer, AdministrationRefusesWhatWouldGoWrong) {
  Project p;
  TempDir other;
  vnxtest::WriteFile(other / "notabundle", "MZ not a bundle");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"init", p.project()}, 1},  // already a project
      {{"add-units", other.path(), "1"}, 1},
      {{"add-units", p.project(), "0"}, 2},
      {{"add-units", p.project(), "1", "--bodies", "1"}, 2},
      {{"add-units", p.project(), "1", "--frames", "20", "--steps", "10"}, 2},
      {{"add-core", p.project(), "1", other / "notabundle"}, 1},
      {{"add-core", p.project(), "-1", p.dir / "b.vnx"}, 2},
      {{"add-units", p.project(), "1", "--deadline", "0"}, 2},  // could never go out again
      {{"run", p.project(), "--listen", "", "--assign-port", "1", "--assign2-port", "2", "--work-port", "3"}, 2},
      {{"run", p.project(), "--listen", "127.0.0.1", "--assign-port", "1", "--assign2-port", "2"}, 2},
      {{"run", p.project(), "--listen", "127.0.0.1", "--advertise", "::1", "--assign-port", "1", "--assign2-port",
        "2", "--work-port", "3"},
       2},
      {{"run", other.path(), "--listen", "127.0.0.1", "--assign-port", "1", "--assign2-port", "2", "--work-port", "3"},
       1},
      {{"frobnicate"}, 2},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Admin(c.args, &out), c.status) << c.args[0] << " " << c.args.back() << ": " << out;
  }
  // With two cores published, units must name theirs.
  ASSERT_EQ(Admin({"add-core", p.project(), "0x2a", p.dir / "b.vnx"}), 0);
  EXPECT_TRUE(vnxtest::FileExists(p.dir / "project/cores/Core_2a.vnx"));
  EXPECT_EQ(Admin({"add-units", p.project(), "1"}), 2);
  EXPECT_EQ(Admin({"add-units", p.project(), "2", "--core", "0x2a"}), 0);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM units WHERE core = 42"), 2);
}

// ---------------------------------------------------------------------------
// A server for a lab and for the open network: its own command line, run as
// a process and stopped by its pid at the end.

class CustomServer {
 public:
  CustomServer(const Project& p, const std::vector<std::string>& options, const std::string& listen = "127.0.0.1",
               int fileLimit = 0)
      : CustomServer(p.project(), p.dir.path(), options, listen, fileLimit) {}
  // A server of any project (a directory or a connection string), its log
  // in logDir.
  CustomServer(const std::string& project, const std::string& logDir, const std::vector<std::string>& options,
               const std::string& listen = "127.0.0.1", int fileLimit = 0)
      : log_(logDir + "/server-" + std::to_string(++started_) + ".log") {
    // A port found free can be taken by another test before the server
    // binds it (above all when the server listens on every address): then
    // the server ends at once, and it is started again on other ports.
    for (int attempt = 0; attempt < 3; attempt++) {
      for (uint16_t& port : ports) port = vnxtest::FreePort();
      // An empty `listen`: the options name the addresses.
      std::vector<std::string> args = {"run", project, "--assign-port", std::to_string(ports[0]), "--assign2-port",
                                       std::to_string(ports[1]), "--work-port", std::to_string(ports[2]),
                                       "--threads", "1", "--pollers", "1"};
      if (!listen.empty()) args.insert(args.begin() + 2, {"--listen", listen});
      args.insert(args.end(), options.begin(), options.end());
      if (fileLimit > 0) {
        args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(fileLimit) + " && exec \"$0\" \"$@\"", kServer});
        pid_ = kittest::Start("/bin/bash", args, "", log_);
      } else {
        pid_ = kittest::Start(kServer, args, "", log_);
      }
      // Generous: a sanitizer build on a busy machine starts slowly.
      const v3Deadline limit = v3DeadlineIn(20000);
      bool ended = false;
      while (!ready() && !v3DeadlinePassed(limit)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          ended = true;
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!ended || Log().find("Address already in use") == std::string::npos) return;
    }
  }
  ~CustomServer() { Stop(); }
  pid_t pid() const { return pid_; }
  bool ready() const { return Log().find("vnxserver: ready") != std::string::npos; }
  std::string Log() const { return ReadFile(log_); }
  // SIGKILL: the server dies mid-request, whatever it was doing.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      status_ = vnxtest::WaitChild(pid_, 10000);
      pid_ = -1;
    }
  }
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      status_ = vnxtest::WaitChild(pid_, 10000);
      pid_ = -1;
    }
    return status_;
  }
  uint16_t ports[3] = {0, 0, 0};

 private:
  static inline int started_ = 0;
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

bool Ipv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// What a well-behaved client does for one unit, from 127.0.0.1: user ID,
// assignment, work request, results upload. "" when all went through,
// else what failed.
std::string OneUnit(const uint16_t ports[3]) {
  std::string reply;
  if (kittest::Request(ports[0], "POST", "/", AsRequest(11, "steady"), &reply) != 200 || reply.size() != 8)
    return "user ID";
  Identity who{GetBE(reply, 0, 8), 1};
  if (kittest::Request(ports[0], "POST", "/", AsRequest(10, "steady"), &reply) != 200 ||
      reply.size() != ASSIGNMENT_REPLY_SIZE ||
      GetBE(reply, AP_ADDRESS, 4) == 0)
    return "assignment";
  std::string fetched = Fetch(ports[0], who);
  if (fetched.size() <= WORK_HEADER_SIZE || GetBE(fetched, WH_TYPE, 4) != 200) return "work request";
  if (Send(ports[2], Upload(who, uint32_t(GetBE(fetched, WH_CORE_NUMBER, 4)), ResultText(UnitName(fetched)))) != 400)
    return "results upload";
  return "";
}

// Closes the connections a test holds open, however the test ends.
struct Closer {
  std::vector<int>* fds;
  ~Closer() {
    for (int fd : *fds) close(fd);
  }
};

// True when the server has closed the connection (within limitMs).
bool ClosedByServer(int fd, int limitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, limitMs) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(VnxServer, LabServerListensOnAnyAddressNamesTheOneReachedAndLogsEveryRequest) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "20", "--bodies", "4", "--steps", "10"}), 0);
  const bool v6 = Ipv6Loopback();
  struct Case {
    std::string listen;
    std::vector<std::string> options;
    const char* to;
    uint32_t named;  // the work server an assignment names; 0: none
    bool needsV6;
  } cases[] = {
      {"0.0.0.0", {}, "127.0.0.1", 0x7F000001, false},
      {"localhost", {}, "127.0.0.1", 0x7F000001, false},
      {"::", {}, "127.0.0.1", 0x7F000001, true},
      // An IPv6 client has no IPv4 address to be sent to unless one is given.
      {"::", {}, "::1", 0, true},
      {"::1", {"--advertise", "127.0.0.1"}, "::1", 0x7F000001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " reached at " + c.to);
    if (c.needsV6 && !v6) {
      fprintf(stderr, "no IPv6 loopback here: the %s case is skipped\n", c.listen.c_str());
      continue;
    }
    CustomServer server(p, c.options, c.listen);
    ASSERT_TRUE(server.ready()) << server.Log();
    std::string reply;
    ASSERT_EQ(kittest::Request(server.ports[0], "POST", "/", AsRequest(11, "lab"), &reply, c.to), 200);
    Identity who{GetBE(reply, 0, 8), 1};
    ASSERT_EQ(kittest::Request(server.ports[1], "POST", "/", AsRequest(10, "lab"), &reply, c.to), 200);
    ASSERT_EQ(reply.size(), ASSIGNMENT_REPLY_SIZE);
    EXPECT_EQ(GetBE(reply, AP_ADDRESS, 4), c.named);
    if (c.named != 0) {
      EXPECT_EQ(std::string(reply.data() + 4), "127.0.0.1:" + std::to_string(server.ports[2]) + "/cores");
      ASSERT_EQ(kittest::Request(server.ports[1], "POST", "/", WorkRequest(who), &reply, c.to), 200);
      ASSERT_GT(reply.size(), WORK_HEADER_SIZE);
      EXPECT_EQ(vnxtest::GetLE32(reply, 88), c.named);
      const std::string unit = UnitName(reply);
      server.Stop();
      const std::string log = server.Log();
      const std::string peer = std::string(" ") + (strcmp(c.to, "::1") == 0 ? "::1" : "127.0.0.1") + " ";
      // The user ID in hexadecimal, as the client's log shows it, and the
      // machine ID, on every request that carries them.
      char hex[24];
      snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(who.userId));
      EXPECT_NE(log.find(peer + "user-id - 0 " + hex + " -\n"), std::string::npos) << log;
      EXPECT_NE(log.find(peer + "assignment - 200 0 -\n"), std::string::npos) << log;
      EXPECT_NE(log.find(peer + "work-request " + unit + " 200 " + hex + " 1\n"), std::string::npos) << log;
      EXPECT_NE(log.find("Z" + peer), std::string::npos) << "each line begins with its UTC time: " << log;
    }
  }

  // --quiet: the same requests, no line.
  CustomServer quiet(p, {"--quiet"});
  ASSERT_TRUE(quiet.ready()) << quiet.Log();
  EXPECT_EQ(OneUnit(quiet.ports), "");
  quiet.Stop();
  EXPECT_EQ(quiet.Log().find(" user-id "), std::string::npos) << quiet.Log();
}

std::string Hex(uint64_t v) {
  char text[32];
  snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(v));
  return text;
}

TEST(VnxServer, ReportExplainsEveryCodeAndCountsEachUsersUnits) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "2", "--bodies", "4", "--steps", "10"}), 0);
  uint64_t id = 0;
  {
    CustomServer server(p, {});
    ASSERT_TRUE(server.ready()) << server.Log();
    std::string reply;
    ASSERT_EQ(kittest::Request(server.ports[0], "POST", "/", AsRequest(11, "alice"), &reply), 200);
    id = GetBE(reply, 0, 8);
    ASSERT_EQ(kittest::Request(server.ports[0], "POST", "/", AsRequest(10, "alice"), &reply), 200);
    Identity who{id, 3};
    std::string fetched = Fetch(server.ports[0], who);
    ASSERT_GT(fetched.size(), WORK_HEADER_SIZE);
    const std::string upload = Upload(who, 1, ResultText(UnitName(fetched)));
    EXPECT_EQ(Send(server.ports[2], upload), 400);
    EXPECT_EQ(Send(server.ports[2], upload), 434);
    EXPECT_EQ(server.Stop(), 0);
  }
  std::string report;
  ASSERT_EQ(Admin({"report", p.project()}, &report), 0);
  for (const std::string& line : std::vector<std::string>{
           "Project in " + p.project() + "\n",
           "Units: 2 in all, 1 waiting, 0 out with clients, 1 returned (1 hand-out)\n",
           "  2 with a deadline of 3 days after each hand-out\n",
           // The user ID as the client's log shows it: hexadecimal.
           "  alice (team none, user ID " + Hex(id) + ", since ",
           "): 1 unit issued, 2 returned, 1 accepted\n",
           "  assignment       code 200: 1 (work server named: work was waiting)\n",
           "  user ID          code   0: 1 (a new user ID was issued)\n",
           "  work request     code 200: 1 (a unit was handed out)\n",
           "  results upload   code 400: 1 (accepted)\n",
           "  results upload   code 434: 1 (refused: the unit's result was already in)\n",
       })
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  EXPECT_NE(report.find(" s after its hand-out: "), std::string::npos) << report;
  EXPECT_EQ(report.find("259200"), std::string::npos) << report;
}

TEST(VnxServer, SilentAndSlowConnectionsNeverStopAWellBehavedClient) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "5", "--bodies", "4", "--steps", "10"}), 0);
  // One worker and one poller: a connection that held a thread would stop
  // the server at once.
  CustomServer server(p, {"--per-address", "32"});
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<int> held;
  Closer closer{&held};
  // 32 silent connections from one address, its bound.
  for (int i = 0; i < 32; i++) {
    int fd = kittest::Connect(server.ports[0], "127.0.0.1", "127.0.0.2");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // 32 that send half a head, 32 that send a head and a tenth of the body.
  const std::string body = WorkRequest(Identity{1, 1});
  for (int i = 0; i < 64; i++) {
    int fd = kittest::Connect(server.ports[i % 3], "127.0.0.1", i < 32 ? "127.0.0.3" : "127.0.0.4");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(kittest::SendAll(fd, i < 32 ? head.substr(0, 20) : head + body.substr(0, 50)));
  }
  // One more from the first address is over its bound: closed unread.
  int over = kittest::Connect(server.ports[0], "127.0.0.1", "127.0.0.2");
  ASSERT_GE(over, 0);
  held.push_back(over);
  EXPECT_TRUE(ClosedByServer(over, 5000));

  // Meanwhile a client from another address is served, several times.
  for (int round = 0; round < 3; round++) EXPECT_EQ(OneUnit(server.ports), "") << "round " << round;
  // None of the held connections was answered or dropped for it.
  for (size_t i = 0; i + 1 < held.size(); i++) EXPECT_FALSE(ClosedByServer(held[i], 0)) << i;
}

// A kept-alive request on an open connection; returns the status.
int KeepAliveRequest(int fd, const std::string& body) {
  if (!kittest::SendAll(fd, "POST / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body))
    return -1;
  std::string all;
  char buf[4096];
  for (;;) {
    size_t end = all.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = all.find("Content-Length: ");
      if (at != std::string::npos && all.size() >= end + 4 + std::stoul(all.substr(at + 16))) break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    all.append(buf, size_t(n));
  }
  return std::stoi(all.substr(9, 3));
}

TEST(VnxServer, WhenDescriptorsRunShortTheLongestIdleConnectionsCloseFirst) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "5", "--bodies", "4", "--steps", "10"}), 0);
  // 160 descriptors: room for about 90 connections.
  CustomServer server(p, {}, "127.0.0.1", 160);
  ASSERT_TRUE(server.ready()) << server.Log();
  std::vector<int> idle;
  Closer closer{&idle};
  // 120 kept-alive connections, each idle after one request, from four
  // addresses (under the per-address bound), oldest first.
  for (int i = 0; i < 120; i++) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 4);
    int fd = kittest::Connect(server.ports[0], "127.0.0.1", from.c_str());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    ASSERT_EQ(KeepAliveRequest(fd, AsRequest(10, "idle")), 200) << i;
  }
  // The well-behaved client is served: room is made for it.
  EXPECT_EQ(OneUnit(server.ports), "");
  // The oldest idle connections were the ones closed; the newest are open.
  EXPECT_TRUE(ClosedByServer(idle.front(), 2000));
  for (size_t i = idle.size() - 10; i < idle.size(); i++) EXPECT_FALSE(ClosedByServer(idle[i], 0)) << i;
  EXPECT_EQ(KeepAliveRequest(idle.back(), AsRequest(10, "idle")), 200);
}

TEST(VnxServer, FloodsOfNewUsersAndWorkRequestsAreRationedPerAddressAndClient) {
  Project p;
  constexpr int kUnits = 80;
  ASSERT_EQ(Admin({"add-units", p.project(), std::to_string(kUnits), "--bodies", "4", "--steps", "10"}), 0);
  CustomServer server(p, {"--id-rate", "5", "--work-rate", "10", "--address-work-rate", "30"});
  ASSERT_TRUE(server.ready()) << server.Log();
  int ids = 0, refusedIds = 0;
  std::vector<uint64_t> issued;
  for (int i = 0; i < 60; i++) {
    std::string reply;
    int status = kittest::Request(server.ports[0], "POST", "/", AsRequest(11, "flood"), &reply, "127.0.0.1",
                                  "127.0.0.2");
    if (status == 200) ids++, issued.push_back(GetBE(reply, 0, 8));
    else if (status == 503) refusedIds++;
  }
  ASSERT_GE(issued.size(), 3u);
  // Work requests: (issued user ID, machine ID, address) and what each got.
  struct Outcome {
    int grants = 0, refused = 0;
  };
  auto ask = [&](uint64_t user, uint32_t machine, const char* from, int times) {
    Outcome o;
    for (int i = 0; i < times; i++) {
      std::string reply;
      const int status =
          kittest::Request(server.ports[0], "POST", "/", WorkRequest(Identity{user, machine}), &reply, "127.0.0.1", from);
      if (status == 200 && reply.size() > WORK_HEADER_SIZE && GetBE(reply, WH_TYPE, 4) == 200) o.grants++;
      else if (status == 503) o.refused++;
    }
    return o;
  };
  // One client that asks too often is held to its own rate (its share of
  // units, 10, is not what stops it: it asks for 20 at once, the rate holds
  // it to 10)...
  const Outcome greedy = ask(issued[0], 1, "127.0.0.3", 20);
  // ...while three instances of one volunteer behind one address each get
  // their share, never refused...
  Outcome instances;
  for (uint32_t machine = 1; machine <= 3; machine++) {
    const Outcome o = ask(issued[1], machine, "127.0.0.4", 8);
    instances.grants += o.grants, instances.refused += o.refused;
  }
  // ...and one address posing as many clients (one user ID on many
  // machines) is held to the address's rate.
  Outcome many;
  for (int i = 0; i < 60; i++) {
    const Outcome o = ask(issued[2], uint32_t(1 + i), "127.0.0.5", 1);
    many.grants += o.grants, many.refused += o.refused;
  }
  // Five at once, then five a minute: a slow test run may earn one more.
  EXPECT_GE(ids, 5);
  EXPECT_LE(ids, 6);
  EXPECT_EQ(ids + refusedIds, 60);
  EXPECT_GE(greedy.grants, 10);
  EXPECT_LE(greedy.grants, 11);
  EXPECT_EQ(greedy.grants + greedy.refused, 20);
  EXPECT_EQ(instances.grants, 24);
  EXPECT_EQ(instances.refused, 0);
  EXPECT_GE(many.grants, 30);
  EXPECT_LE(many.grants, 32);
  EXPECT_EQ(many.grants + many.refused, 60);
  // Another address is served as usual.
  EXPECT_EQ(OneUnit(server.ports), "");
  EXPECT_EQ(server.Stop(), 0);
  char hex[24];
  snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(issued[0]));
  EXPECT_NE(server.Log().find(" 127.0.0.2 user-id - 503 - -\n"), std::string::npos);
  EXPECT_NE(server.Log().find(std::string(" 127.0.0.3 work-request - 503 ") + hex + " 1\n"), std::string::npos)
      << server.Log();
  EXPECT_LE(p.Count("SELECT COUNT(*) FROM users"), 7);
  // Refusals leave nothing in the database.
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE code = 503"), 0);
}

// The metrics text without the server label every sample carries (the
// tests of one server look its samples up by their other labels).
std::string WithoutServerLabel(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t label = text.find("{server=\"", at);
    if (label == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, label - at);
    const size_t close = text.find('"', label + 9);
    if (close == std::string::npos) break;
    at = close + 1;
    if (at < text.size() && text[at] == ',') out += '{', at++;
    else if (at < text.size() && text[at] == '}') at++;
  }
  return out;
}

// The text of GET /metrics on the work port ("" on failure), without the
// server label.
std::string Metrics(uint16_t workPort) {
  std::string text;
  return kittest::Request(workPort, "GET", "/metrics", "", &text) == 200 ? WithoutServerLabel(text) : "";
}

// The value of one sample line ("name{labels}") of the metrics text; -1
// when there is none.
long long Sample(const std::string& text, const std::string& sample) {
  const size_t at = text.find("\n" + sample + " ");
  return at == std::string::npos ? -1 : atoll(text.c_str() + at + sample.size() + 2);
}

TEST(VnxServer, SlowHeadsAndStalledBodiesAreCutWithTheirReasonWhileASteadySlowUploadIsTaken) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "2", "--bodies", "4", "--steps", "10"}), 0);
  // Short windows: a head must be whole within 1 s, a body must move 2 KiB
  // a second over every second.
  CustomServer server(p, {"--head-timeout", "1", "--rate-window", "1", "--min-rate", "2048"});
  ASSERT_TRUE(server.ready()) << server.Log();
  const std::string body = WorkRequest(Identity{1, 1});
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<int> held;
  Closer closer{&held};
  // Half a head, and then nothing.
  int slowHead = kittest::Connect(server.ports[0], "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(kittest::SendAll(slowHead, head.substr(0, 20)));
  held.push_back(slowHead);
  // A head and a little of its body, and then nothing.
  int stalled = kittest::Connect(server.ports[0], "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(kittest::SendAll(stalled, head + body.substr(0, 50)));
  held.push_back(stalled);
  // A head sent a byte every 100 ms: each byte moves, the head never ends in time.
  int trickle = kittest::Connect(server.ports[0], "127.0.0.1", "127.0.0.4");
  held.push_back(trickle);
  // A silent connection only waits (the idle limit is 30 s).
  int silent = kittest::Connect(server.ports[0], "127.0.0.1", "127.0.0.5");
  held.push_back(silent);

  // Meanwhile an upload of 96 KiB at about 8 KiB/s (12 s, far over any
  // fixed limit these windows would allow) keeps its rate and is answered.
  Identity who{GetUserId(server.ports[0]), 1};
  std::string reply;
  ASSERT_EQ(kittest::Request(server.ports[0], "POST", "/", WorkRequest(who), &reply), 200);
  ASSERT_GT(reply.size(), WORK_HEADER_SIZE);
  std::string result = ResultText(UnitName(reply));
  result += std::string(96 * 1024, '#');  // after its check line: taken whole, and judged
  const std::string upload = Upload(who, uint32_t(GetBE(reply, WH_CORE_NUMBER, 4)), result);
  int steady = kittest::Connect(server.ports[2]);
  ASSERT_GE(steady, 0);
  held.push_back(steady);
  timeval tv{60, 0};
  setsockopt(steady, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(kittest::SendAll(steady, "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                           std::to_string(upload.size()) + "\r\n\r\n"));
  bool trickleClosed = false;
  size_t tricked = 0;
  for (size_t at = 0; at < upload.size(); at += 1024) {
    ASSERT_TRUE(kittest::SendAll(steady, upload.substr(at, 1024))) << at;
    if (!trickleClosed && tricked < head.size()) {
      trickleClosed = !kittest::SendAll(trickle, head.substr(tricked++, 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  std::string answer;
  EXPECT_EQ(kittest::ReadResponse(steady, &answer), 200);
  ASSERT_EQ(answer.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(GetBE(answer, WH_TYPE, 4), 400u) << "read whole and accepted";

  EXPECT_TRUE(ClosedByServer(slowHead, 5000));
  EXPECT_TRUE(ClosedByServer(stalled, 5000));
  EXPECT_TRUE(trickleClosed || ClosedByServer(trickle, 5000));
  EXPECT_FALSE(ClosedByServer(silent, 0));
  const std::string metrics = Metrics(server.ports[2]);
  EXPECT_GE(Sample(metrics, "vnxserver_connections_refused_total{reason=\"slow_head\"}"), 2) << metrics;
  EXPECT_EQ(Sample(metrics, "vnxserver_connections_refused_total{reason=\"slow_body\"}"), 1) << metrics;
  EXPECT_EQ(server.Stop(), 0);
  // Each cut is logged with its reason and what it had delivered.
  const std::string log = server.Log();
  EXPECT_NE(log.find(" 127.0.0.2 cut slow_head 20 bytes in "), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.3 cut slow_body " + std::to_string(head.size() + 50) + " bytes in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" 127.0.0.4 cut slow_head "), std::string::npos) << log;
  EXPECT_EQ(log.find(" 127.0.0.5 cut"), std::string::npos) << log;
}

TEST(VnxServer, AtTheConnectionBoundTheConnectionsThatDeliveredLeastGoFirstWhateverTheySent) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "10", "--bodies", "4", "--steps", "10"}), 0);
  CustomServer server(p, {"--max-connections", "40"});
  ASSERT_TRUE(server.ready()) << server.Log();
  // 60 connections from 12 addresses, each sending the start of a request
  // and then a byte now and then: more than the bound, all mid-request.
  std::vector<int> slow;
  Closer closer{&slow};
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 512\r\n\r\n";
  for (int i = 0; i < 60; i++) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 12);
    int fd = kittest::Connect(server.ports[i % 3], "127.0.0.1", from.c_str());
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
    kittest::SendAll(fd, head.substr(0, 10));
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (size_t k = 10; !stop.load() && k < head.size(); k++) {
      for (int fd : slow) send(fd, head.data() + k, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // A well-behaved client is served every time, while they trickle on.
  for (int round = 0; round < 3; round++) EXPECT_EQ(OneUnit(server.ports), "") << "round " << round;
  stop = true;
  trickler.join();
  const std::string metrics = Metrics(server.ports[2]);
  EXPECT_GE(Sample(metrics, "vnxserver_connections_refused_total{reason=\"evicted\"}"), 20) << metrics;
  EXPECT_LE(Sample(metrics, "vnxserver_open_connections"), 40) << metrics;
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Log().find(" cut evicted "), std::string::npos);
}

// A PROXY protocol version 1 line for a client.
std::string ProxyV1(const std::string& client, uint16_t to) {
  const bool v6 = client.find(':') != std::string::npos;
  return std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + client + (v6 ? " ::1 " : " 127.0.0.1 ") + "40000 " +
         std::to_string(to) + "\r\n";
}

// A PROXY protocol version 2 header for an IPv4 client, as HAProxy's
// send-proxy-v2 writes it.
std::string ProxyV2(uint32_t client, uint16_t to) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += char(0x21);
  h += char(0x11);
  h += std::string("\0\x0c", 2);
  std::string block(12, '\0');
  PutBE(block, 0, client, 4);
  PutBE(block, 4, 0x7F000001, 4);
  PutBE(block, 8, 40000, 2);
  PutBE(block, 10, to, 2);
  return h + block;
}

// One request on a fresh connection that begins with `preface`; the status
// (-1 when none came) and the body.
int RequestWith(uint16_t port, const std::string& preface, const std::string& body, std::string* reply) {
  int fd = kittest::Connect(port);
  if (fd < 0) return -1;
  const bool sent = kittest::SendAll(fd, preface + "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
  const int status = sent ? kittest::ReadResponse(fd, reply) : -1;
  close(fd);
  return status;
}

TEST(VnxServer, BehindABalancerThePROXYHeaderNamesTheClientForEveryBoundRateAndLogLine) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "5", "--bodies", "4", "--steps", "10"}), 0);
  // Listeners for a balancer only; 2 connections per client address, 2 new
  // user IDs a minute per address.
  TempDir logs;
  CustomServer server(p.project(), logs.path(),
                      {"--proxy-listen", "127.0.0.1", "--per-address", "2", "--id-rate", "2"}, "");
  ASSERT_TRUE(server.ready()) << server.Log();
  const uint16_t port = server.ports[0];
  std::string reply;
  // Rates: each client address has its own, though every connection comes
  // from the balancer's address.
  for (int i = 0; i < 2; i++) EXPECT_EQ(RequestWith(port, ProxyV1("198.51.100.7", port), AsRequest(11, "a"), &reply), 200);
  EXPECT_EQ(RequestWith(port, ProxyV1("198.51.100.7", port), AsRequest(11, "a"), &reply), 503);
  EXPECT_EQ(RequestWith(port, ProxyV2(0xC6336408, port), AsRequest(11, "b"), &reply), 200);  // 198.51.100.8
  EXPECT_EQ(RequestWith(port, ProxyV1("2001:db8::1", port), AsRequest(11, "c"), &reply), 200);
  // A balancer's own connection (LOCAL) is served as the balancer's.
  EXPECT_EQ(RequestWith(port, std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), AsRequest(10, "d"), &reply), 200);
  // No header, or a malformed one: closed unanswered.
  EXPECT_EQ(RequestWith(port, "", AsRequest(10, "e"), &reply), -1);
  EXPECT_EQ(RequestWith(port, "PROXY TCP4 198.51.100.9\r\n", AsRequest(10, "e"), &reply), -1);

  // Connections per address count the client's address; an IPv6 client by
  // its /64.
  struct Held {
    std::string client;
    bool kept;
  } held[] = {{"198.51.100.20", true}, {"198.51.100.20", true}, {"198.51.100.20", false}, {"198.51.100.21", true},
              {"2001:db8:0:5::1", true}, {"2001:db8:0:5::2", true}, {"2001:db8:0:5:ffff::3", false},
              {"2001:db8:0:6::1", true}};
  std::vector<int> fds;
  Closer closer{&fds};
  for (const Held& h : held) {
    int fd = kittest::Connect(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(kittest::SendAll(fd, ProxyV1(h.client, port) + "POST"));
  }
  for (size_t i = 0; i < fds.size(); i++) EXPECT_EQ(ClosedByServer(fds[i], held[i].kept ? 300 : 5000), !held[i].kept) << held[i].client;

  // The counters, asked through the balancer's listener too.
  int mfd = kittest::Connect(server.ports[2]);
  ASSERT_GE(mfd, 0);
  ASSERT_TRUE(kittest::SendAll(mfd, ProxyV1("192.0.2.1", server.ports[2]) +
                                        "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string metrics;
  EXPECT_EQ(kittest::ReadResponse(mfd, &metrics), 200);
  close(mfd);
  metrics = WithoutServerLabel(metrics);
  EXPECT_EQ(Sample(metrics, "vnxserver_connections_refused_total{reason=\"per_address\"}"), 2) << metrics;
  EXPECT_EQ(Sample(metrics, "vnxserver_connections_refused_total{reason=\"rate\"}"), 1) << metrics;
  EXPECT_EQ(Sample(metrics, "vnxserver_connections_refused_total{reason=\"bad_proxy\"}"), 2) << metrics;
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find(" 198.51.100.7 user-id - 0 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 198.51.100.7 user-id - 503 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 198.51.100.8 user-id - 0 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 2001:db8::1 user-id - 0 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.1 assignment - "), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.1 cut bad_proxy "), std::string::npos) << log;
}

TEST(VnxServer, MetricsOnTheWorkPortCountWhatTheServerDid) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "2", "--bodies", "4", "--steps", "10"}), 0);
  CustomServer server(p, {});
  ASSERT_TRUE(server.ready()) << server.Log();
  EXPECT_EQ(OneUnit(server.ports), "");
  Identity who{GetUserId(server.ports[0]), 2};
  const std::string fetched = Fetch(server.ports[0], who);
  ASSERT_GT(fetched.size(), WORK_HEADER_SIZE);
  const uint32_t core = uint32_t(GetBE(fetched, WH_CORE_NUMBER, 4));
  EXPECT_EQ(Send(server.ports[2], Upload(who, core, "damaged")), 444);
  EXPECT_EQ(Send(server.ports[2], Upload(who, core + 1, ResultText(UnitName(fetched)))), 430);
  EXPECT_EQ(GetBE(Fetch(server.ports[0], who), WH_TYPE, 4), PKT_UNIT_PROBLEM);  // none left

  // Served as Prometheus text, with its content type, on the work port only.
  int fd = kittest::Connect(server.ports[2]);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(kittest::SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, size_t(n));
  close(fd);
  EXPECT_EQ(all.compare(0, 15, "HTTP/1.1 200 OK"), 0) << all;
  EXPECT_NE(all.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << all;
  std::string other;
  EXPECT_EQ(kittest::Request(server.ports[0], "GET", "/metrics", "", &other), 404);

  const std::string text = WithoutServerLabel(all.substr(all.find("\r\n\r\n") + 4));
  struct Expect {
    const char* sample;
    long long value;
  } expected[] = {
      {"vnxserver_units_issued_total", 2},
      {"vnxserver_work_requests_unserved_total", 1},
      {"vnxserver_results_returned_total", 3},
      {"vnxserver_results_accepted_total", 1},
      {"vnxserver_results_refused_total{code=\"444\"}", 1},
      {"vnxserver_results_refused_total{code=\"430\"}", 1},
      {"vnxserver_results_refused_total{code=\"434\"}", 0},
      {"vnxserver_database_errors_total", 0},
      {"vnxserver_database_reconnects_total", 0},
      {"vnxserver_connections_refused_total{reason=\"rate\"}", 0},
  };
  for (const Expect& e : expected) EXPECT_EQ(Sample(text, e.sample), e.value) << e.sample << "\n" << text;
  // Every request went through a committed batch: the histogram's count and
  // sum agree with its buckets.
  const long long batches = Sample(text, "vnxserver_batch_size_count");
  EXPECT_GE(batches, 1);
  EXPECT_EQ(Sample(text, "vnxserver_batch_size_bucket{le=\"+Inf\"}"), batches);
  EXPECT_GE(Sample(text, "vnxserver_batch_size_sum"), 9);  // 2 IDs, 1 assignment, 3 work requests, 3 uploads
  EXPECT_GE(Sample(text, "vnxserver_open_connections"), 1);  // this one
  EXPECT_NE(text.find("# TYPE vnxserver_batch_size histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP vnxserver_units_issued_total "), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

// Sends a request on a connection of its own with a long time limit;
// returns the connection (the reply is read with ReadResponse).
int SendSlowly(uint16_t port, const std::string& body) {
  int fd = kittest::Connect(port);
  if (fd < 0) return -1;
  timeval tv{40, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!kittest::SendAll(fd, "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body)) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(VnxServer, AReplyIsSentOnlyOnceTheChangeItTellsOfIsCommitted) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "2", "--bodies", "4", "--steps", "10"}), 0);
  CustomServer server(p, {});
  ASSERT_TRUE(server.ready()) << server.Log();
  Identity who{GetUserId(server.ports[0]), 1};
  ASSERT_NE(who.userId, 0u);

  // Another process holds the database's write lock: the server's batch
  // waits for it, and so does the reply.
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((p.dir / "project/project.db").c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  int fd = SendSlowly(server.ports[0], WorkRequest(who));
  ASSERT_GE(fd, 0);
  pollfd waiting{fd, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 1000), 0) << "a reply came while its grant could not be committed";
  EXPECT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string reply;
  EXPECT_EQ(kittest::ReadResponse(fd, &reply), 200);
  close(fd);
  ASSERT_GT(reply.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(GetBE(reply, WH_TYPE, 4), 200u);
  // By the time the reply is read, its grant and its record are in.
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM units WHERE state = 1 AND name = '" + UnitName(reply) + "'"), 1);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 200"), 1);

  // Held past the server's wait: the batch fails, and the reply says so
  // (HTTP 500) instead of handing out a unit the database never recorded.
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  fd = SendSlowly(server.ports[0], WorkRequest(who));
  ASSERT_GE(fd, 0);
  const int status = kittest::ReadResponse(fd, &reply);
  close(fd);
  EXPECT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM units WHERE state = 0"), 1);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 100"), 1);
  // The unit goes out at the next request, once.
  std::string fetched = Fetch(server.ports[0], who);
  ASSERT_GT(fetched.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(GetBE(fetched, WH_TYPE, 4), 200u);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM units WHERE state = 1 AND handouts = 1"), 2);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM assignments"), 2);
}

// One integer from a PostgreSQL project, through psql; -1 on failure.
int64_t PgCount(const vnxtest::PostgresServer& db, const std::string& url, const std::string& sql) {
  std::string out;
  if (vnxtest::Shell("'" + db.bin() + "/psql' -X -A -t -d '" + url + "' -c \"" + sql + "\"", &out) != 0) return -1;
  return atoll(out.c_str());
}

// A project of `units` small units with the sample core (signed with a
// key of its own, dir/b.vnx) in a fresh database of db; its connection
// string, or "" after a failed check.
std::string PgProject(vnxtest::PostgresServer& db, const TempDir& dir, int units) {
  std::string out;
  const std::string url = db.url("project");
  if (db.CreateDatabase("project") != 0) return ADD_FAILURE() << db.why(), "";
  if (kittest::Run(kSign, {"keygen", dir / "k.pem", dir / "k.key"}) != 0 ||
      kittest::Run(kSign, {"bundle", dir / "k.pem", dir / "k.key", SAMPLECORE_PATH, dir / "b.vnx"}) != 0 ||
      Admin({"init", "--db", url}, &out) != 0 || Admin({"add-core", "--db", url, "1", dir / "b.vnx"}, &out) != 0 ||
      Admin({"add-units", "--db", url, std::to_string(units), "--bodies", "4", "--steps", "10"}, &out) != 0)
    return ADD_FAILURE() << out, "";
  return url;
}

TEST(VnxServer, TwoServersOnOnePostgresProjectIssueEveryUnitOnceAndRecordEveryResultOnce) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  TempDir dir;
  constexpr int kUnits = 60, kClients = 12;
  const std::string url = PgProject(db, dir, kUnits);
  ASSERT_NE(url, "");
  std::string out;
  EXPECT_EQ(Admin({"init", "--db", url}, &out), 1) << "already a project: " << out;

  // Two servers on the one database; each client works through one of them.
  CustomServer a(url, dir.path(), {"--pollers", "2"}), b(url, dir.path(), {"--pollers", "2"});
  ASSERT_TRUE(a.ready()) << a.Log();
  ASSERT_TRUE(b.ready()) << b.Log();
  std::mutex lock;
  std::multiset<std::string> handed;
  std::atomic<int> acks{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      const CustomServer& server = c % 2 == 0 ? a : b;
      Identity who{GetUserId(server.ports[c % 2]), uint32_t(c % 4 + 1)};
      if (who.userId == 0) return void(failures++);
      for (int round = 0; round < kUnits; round++) {
        std::string reply;
        if (kittest::Request(server.ports[0], "POST", "/", AsRequest(10, "tester"), &reply) != 200 ||
            reply.size() != ASSIGNMENT_REPLY_SIZE)
          return void(failures++);
        if (GetBE(reply, AP_ADDRESS, 4) == 0) return;  // no work left
        std::string fetched = Fetch(server.ports[0], who);
        if (fetched.size() < WORK_HEADER_SIZE) return void(failures++);
        if (GetBE(fetched, WH_TYPE, 4) != 200) return;  // the last units went to others meanwhile
        std::string name = UnitName(fetched);
        {
          std::lock_guard<std::mutex> g(lock);
          handed.insert(name);
        }
        if (Send(uint16_t(vnxtest::GetLE32(fetched, WH_SERVER_PORT)),
                 Upload(who, uint32_t(GetBE(fetched, WH_CORE_NUMBER, 4)), ResultText(name))) == 400)
          acks++;
        else
          failures++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(acks.load(), kUnits);
  EXPECT_EQ(handed.size(), size_t(kUnits));
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), size_t(kUnits));
  // The bundle is served from the database by either server.
  std::string bundle;
  EXPECT_EQ(kittest::Request(b.ports[2], "GET", "/cores/Core_1.vnx", "", &bundle), 200);
  EXPECT_EQ(bundle, ReadFile(dir / "b.vnx"));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);

  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM units WHERE state = 2 AND handouts = 1"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM results"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(DISTINCT assignment) FROM results"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM assignments"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM users"), kClients);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 200"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 400"), kUnits);
  // Both servers did part of the work.
  EXPECT_GT(PgCount(db, url, "SELECT COUNT(DISTINCT port) FROM replies WHERE kind = 100"), 1);

  std::string report;
  ASSERT_EQ(Admin({"report", "--db", url}, &report), 0) << report;
  EXPECT_NE(report.find("60 in all, 0 waiting, 0 out with clients, 60 returned (60 hand-outs)"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  results upload   code 400: 60 (accepted)\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("postgresql://"), std::string::npos) << "the connection string is not shown";
  EXPECT_EQ(report.rfind("Project in a PostgreSQL database\n", 0), 0u) << report;
}

// The drain: from each of kDrainAddresses addresses (127.3.0.1 and on),
// kDrainThreads threads for `ms`, each with a user ID of its own, asking
// for work with a new machine ID each time the last was refused, and for a
// new user ID after every ten refusals in a row; thread t asks servers[t %
// n]. What it got: units, user IDs, and the requests answered 503 (over a
// rate).
constexpr int kDrainAddresses = 20, kDrainThreads = 3, kDrainUnits = 4000;
struct Drained {
  int units = 0, ids = 0, requests = 0, rated = 0;
};
Drained Drain(const std::vector<const uint16_t*>& servers, int ms) {
  std::atomic<int> units{0}, ids{0}, requests{0}, rated{0};
  const v3Deadline end = v3DeadlineIn(ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < kDrainAddresses * kDrainThreads; t++) {
    threads.emplace_back([&, t] {
      const std::string from = "127.3.0." + std::to_string(1 + t / kDrainThreads);
      const uint16_t port = servers[size_t(t) % servers.size()][0];
      auto newUser = [&](uint64_t* user) {
        std::string reply;
        const int status = kittest::Request(port, "POST", "/", AsRequest(11, "drain"), &reply, "127.0.0.1",
                                            from.c_str());
        if (status != 200 || reply.size() != ID_REPLY_SIZE) return false;
        *user = GetBE(reply, 0, ID_REPLY_SIZE);
        ids++;
        return true;
      };
      uint64_t user = 0;
      while (!v3DeadlinePassed(end) && !newUser(&user)) usleep(20000);
      uint32_t machine = uint32_t(1000 * t);
      int refusedInARow = 0;
      while (!v3DeadlinePassed(end)) {
        std::string reply;
        const int status = kittest::Request(port, "POST", "/", WorkRequest(Identity{user, machine}), &reply,
                                            "127.0.0.1", from.c_str());
        requests++;
        if (status == 200 && reply.size() > WORK_HEADER_SIZE && GetBE(reply, WH_TYPE, 4) == 200) {
          units++;
          refusedInARow = 0;
          continue;
        }
        if (status == 503) rated++;
        machine++;
        if (++refusedInARow % 10 == 0) newUser(&user);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return Drained{units.load(), ids.load(), requests.load(), rated.load()};
}

// The shares lifted, as before they were kept in the database.
const std::vector<std::string> kNoShares = {"--per-user", "0", "--units-per-address", "0", "--ids-per-address", "0"};

// Twenty addresses inventing machine IDs for 10 s: without the shares they
// take most of a 4,000-unit project; with the default shares at most a
// quarter of it (an address holds 40 units at most, and is given 20 user
// IDs a day), and a new volunteer, during the drain and after it, still gets
// a unit.
TEST(VnxServer, TwentyAddressesInventingClientsTakeAtMostAQuarterOfTheProject) {
  for (const bool shares : {false, true}) {
    SCOPED_TRACE(shares ? "with the shares" : "without the shares");
    Project p;
    ASSERT_EQ(Admin({"add-units", p.project(), std::to_string(kDrainUnits), "--bodies", "4", "--steps", "10"}), 0);
    CustomServer server(p, shares ? std::vector<std::string>{"--pollers", "2"} : kNoShares);
    ASSERT_TRUE(server.ready()) << server.Log();
    std::string during = "not asked";
    std::thread volunteer([&] {
      usleep(5000000);
      during = OneUnit(server.ports);
    });
    const Drained d = Drain({server.ports}, 10000);
    volunteer.join();
    const std::string after = OneUnit(server.ports);
    EXPECT_EQ(server.Stop(), 0);
    printf("%s the shares: %d of %d units taken, %d user IDs, %d work requests (%d over a rate)\n",
           shares ? "with" : "without", d.units, kDrainUnits, d.ids, d.requests, d.rated);
    const int64_t held = p.Count("SELECT COUNT(*) FROM units WHERE state = 1");
    EXPECT_EQ(held, d.units);
    if (!shares) {
      // The attack is a real one: unbounded, it takes more than a quarter.
      EXPECT_GT(d.units, kDrainUnits / 4);
      continue;
    }
    EXPECT_LE(d.units, kDrainUnits / 4);
    EXPECT_LE(p.Count("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM units WHERE state = 1 GROUP BY holder_address)"),
              kit::DEFAULT_PER_ADDRESS_UNITS);
    EXPECT_LE(p.Count("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM users GROUP BY address)"),
              kit::DEFAULT_IDS_PER_ADDRESS);
    EXPECT_EQ(during, "");
    EXPECT_EQ(after, "");
    // The refusals are the reply the client already takes as "no work now",
    // logged and recorded as 429.
    EXPECT_NE(server.Log().find(" 127.3.0.1 work-request - 429 "), std::string::npos);
    EXPECT_GT(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 429"), 0);
  }
}

// The same drain against two servers on one PostgreSQL project, each
// address's threads asking both: the shares are the database's, so the two
// servers together keep them.
TEST(VnxServer, TwentyAddressesInventingClientsTakeAtMostAQuarterOfTheProjectFromTwoServersOnPostgres) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  for (const bool shares : {false, true}) {
    SCOPED_TRACE(shares ? "with the shares" : "without the shares");
    TempDir dir;
    if (shares) {
      // A fresh project for the second leg.
      ASSERT_EQ(vnxtest::Shell("'" + db.bin() + "/dropdb' -h 127.0.0.1 -p " + std::to_string(db.port()) +
                               " -U vnx project"),
                0);
    }
    const std::string url = PgProject(db, dir, kDrainUnits);
    ASSERT_NE(url, "");
    const std::vector<std::string> options =
        shares ? std::vector<std::string>{"--pollers", "2"} : kNoShares;
    CustomServer a(url, dir.path(), options), b(url, dir.path(), options);
    ASSERT_TRUE(a.ready()) << a.Log();
    ASSERT_TRUE(b.ready()) << b.Log();
    std::string during = "not asked";
    std::thread volunteer([&] {
      usleep(5000000);
      during = OneUnit(b.ports);
    });
    const Drained d = Drain({a.ports, b.ports}, 10000);
    volunteer.join();
    const std::string after = OneUnit(a.ports);
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
    printf("two servers %s the shares: %d of %d units taken, %d user IDs, %d work requests (%d over a rate)\n",
           shares ? "with" : "without", d.units, kDrainUnits, d.ids, d.requests, d.rated);
    EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM units WHERE state = 1"), d.units);
    if (!shares) {
      EXPECT_GT(d.units, kDrainUnits / 4);
      continue;
    }
    EXPECT_LE(d.units, kDrainUnits / 4);
    EXPECT_LE(PgCount(db, url,
                      "SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM units WHERE state = 1 GROUP BY holder_address) c"),
              kit::DEFAULT_PER_ADDRESS_UNITS);
    EXPECT_LE(PgCount(db, url, "SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM users GROUP BY address) c"),
              kit::DEFAULT_IDS_PER_ADDRESS);
    EXPECT_EQ(during, "");
    EXPECT_EQ(after, "");
    // Both servers granted and refused. Each server's own rate gives an
    // address 20 user IDs a minute, the two of them 40: the database's
    // share refused the ones past 20 (429).
    for (const CustomServer* s : {&a, &b}) {
      EXPECT_NE(s->Log().find(" work-request - 429 "), std::string::npos);
      EXPECT_NE(s->Log().find(" 200 "), std::string::npos);
    }
    EXPECT_GT(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 11 AND code = 429"), 0);
  }
}

TEST(VnxServer, WhenThePrimaryDiesItsClientsGoOnThroughTheSecondaryWithNothingLostOrDoubled) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  const std::string url = db.url("project");
  TempDir dir;
  std::string bundle(600, '\0');
  PutBE(bundle, BUNDLE_MAGIC_OFFSET, BUNDLE_MAGIC, 4);
  vnxtest::WriteFile(dir / "b.vnx", bundle);
  constexpr int kUnits = 60, kClients = 12;
  ASSERT_EQ(Admin({"init", "--db", url}), 0);
  ASSERT_EQ(Admin({"add-core", "--db", url, "1", dir / "b.vnx"}), 0);
  // Short deadlines: what the primary handed out as it died goes out again
  // soon, through the secondary.
  ASSERT_EQ(Admin({"add-units", "--db", url, std::to_string(kUnits), "--bodies", "4", "--steps", "10", "--deadline",
                   "3"}),
            0);
  CustomServer primary(url, dir.path(), {"--pollers", "2"}), secondary(url, dir.path(), {"--pollers", "2"});
  ASSERT_TRUE(primary.ready()) << primary.Log();
  ASSERT_TRUE(secondary.ready()) << secondary.Log();

  // Each client does what the real one does: the primary first, the
  // secondary when the primary cannot be reached; the work server is the
  // one that answered, the results go to the work port in the unit.
  std::atomic<int> acks{0}, alreadyIn{0}, late{0}, killedAt{-1};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      const uint16_t assign[2] = {primary.ports[0], secondary.ports[1]};
      uint64_t id = 0;
      for (int tries = 0; id == 0 && tries < 50 && !stop.load(); tries++) id = GetUserId(assign[tries % 2]);
      Identity who{id, uint32_t(c + 1)};
      while (!stop.load() && acks.load() + alreadyIn.load() < kUnits) {
        std::string reply;
        uint16_t server = assign[0];
        int status = kittest::Request(server, "POST", "/", AsRequest(10, "tester"), &reply);
        if (status != 200) {
          server = assign[1];
          status = kittest::Request(server, "POST", "/", AsRequest(10, "tester"), &reply);
        }
        if (status != 200 || GetBE(reply, AP_ADDRESS, 4) == 0) {  // nothing to do now: ask again a little later
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        std::string fetched = Fetch(server, who);
        if (fetched.size() <= WORK_HEADER_SIZE || GetBE(fetched, WH_TYPE, 4) != 200) continue;
        const std::string upload =
            Upload(who, uint32_t(GetBE(fetched, WH_CORE_NUMBER, 4)), ResultText(UnitName(fetched)));
        int64_t code = Send(uint16_t(vnxtest::GetLE32(fetched, WH_SERVER_PORT)), upload);
        // No reply (the server died, perhaps after its commit): the upload
        // is sent again through the other server.
        if (code < 0) code = Send(secondary.ports[2], upload);
        if (code == 400) acks++;
        else if (code == 434) alreadyIn++;  // committed by the primary just before it died
        else if (code == 440) late++;       // too slow for the short deadline: the unit went out again
      }
    });
  }
  // The primary is killed a third of the way through.
  const v3Deadline limit = v3DeadlineIn(60000);
  while (acks.load() < kUnits / 3 && !v3DeadlinePassed(limit)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  killedAt = acks.load();
  primary.Kill();
  while (acks.load() + alreadyIn.load() < kUnits && !v3DeadlinePassed(limit))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(secondary.Stop(), 0);

  EXPECT_GE(killedAt.load(), kUnits / 3);
  EXPECT_LT(killedAt.load(), kUnits);
  // Every unit acknowledged once: accepted, or found already in when its
  // reply was lost with the primary.
  EXPECT_EQ(acks.load() + alreadyIn.load(), kUnits) << late.load() << " late";
  EXPECT_LE(alreadyIn.load(), kClients);
  // Every unit's result once, none lost, none doubled.
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM units WHERE state = 2"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM results"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(DISTINCT unit) FROM results"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 400"), kUnits);
  // The secondary carried on after the primary died.
  EXPECT_GT(PgCount(db, url,
                    "SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 400 AND port = " +
                        std::to_string(secondary.ports[2])),
            0);
}

}  // namespace

namespace {

// One request on a fresh connection; the whole response as it came (status
// line and header included), "" when none came.
std::string RawExchange(uint16_t port, const std::string& body) {
  int fd = kittest::Connect(port);
  if (fd < 0) return "";
  std::string all;
  if (kittest::SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body)) {
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  }
  close(fd);
  return all;
}

int StatusOf(const std::string& response) {
  return response.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(response.c_str() + 9) : -1;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

}  // namespace

// The database restarts (a fast shutdown, as "pg_ctl restart -m fast"
// does, and three seconds down) while clients work: meanwhile every request
// is answered 503 with Retry-After, the server says once that the database
// went and once that it is back, and then serves again; the database holds
// what the clients were told, and beyond it at most the one request of each
// client that was being committed when the database went (its commit may
// have been made with the answer lost): a result sent again is then
// "already received", and a grant stays with its client until its deadline.
// Then the database goes for good: the server exits with status 1 after
// --db-timeout.
TEST(VnxServer, APostgresRestartIsAnswered503UntilItIsBackAndALongOutageEndsTheServer) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  TempDir dir;
  const std::string url = PgProject(db, dir, 3000);
  ASSERT_NE(url, "");

  CustomServer server(url, dir.path(), {"--db-timeout", "60"});
  ASSERT_TRUE(server.ready()) << server.Log();
  constexpr int kClients = 4;
  std::atomic<bool> restarted{false};
  std::atomic<int> grants{0}, acks{0}, unavailable{0}, others{0}, afterRestart{0};
  std::atomic<int> withoutRetryAfter{0}, alreadyIn{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      const Identity who{GetUserId(server.ports[0]), uint32_t(c + 1)};
      if (who.userId == 0) return void(others++);
      const v3Deadline end = v3DeadlineIn(90000);
      // Until the restart is over and each client has had five units since.
      for (int since = 0; since < 5 && !v3DeadlinePassed(end);) {
        const bool wasRestarted = restarted.load();
        auto note = [&](const std::string& response) {
          const int status = StatusOf(response);
          if (status == 503) {
            unavailable++;
            if (response.find("\r\nRetry-After: ") == std::string::npos) withoutRetryAfter++;
          } else if (status != 200) {
            others++;
          }
          return status;
        };
        const std::string fetched = RawExchange(server.ports[0], WorkRequest(who));
        if (note(fetched) != 200) {
          usleep(50000);
          continue;
        }
        const std::string unit = fetched.substr(fetched.find("\r\n\r\n") + 4);
        if (unit.size() <= WORK_HEADER_SIZE || GetBE(unit, WH_TYPE, 4) != 200) {
          others++;
          continue;
        }
        grants++;
        // The result goes until it is taken: a 503 leaves it to send again.
        for (bool unanswered = false;; unanswered = true) {
          const std::string reply = RawExchange(server.ports[2], Upload(who, 1, ResultText(UnitName(unit))));
          if (note(reply) == 200) {
            const uint64_t type = GetBE(reply.substr(reply.find("\r\n\r\n") + 4), WH_TYPE, 4);
            if (type == 400) acks++;
            else if (type == 434 && unanswered) acks++, alreadyIn++;
            else others++;
            break;
          }
          if (v3DeadlinePassed(end)) return;
          usleep(50000);
        }
        if (wasRestarted) since++, afterRestart++;
      }
    });
  }
  usleep(700000);
  ASSERT_EQ(db.Restart(3000), 0) << db.why();
  restarted = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(others.load(), 0);
  EXPECT_GT(unavailable.load(), 0);
  EXPECT_EQ(withoutRetryAfter.load(), 0);
  EXPECT_GE(afterRestart.load(), 5 * kClients);
  EXPECT_EQ(acks.load(), grants.load());
  const std::string log = server.Log();
  EXPECT_EQ(Occurrences(log, "vnxserver: the database is out of reach ("), 1u) << log;
  EXPECT_EQ(Occurrences(log, "vnxserver: the database is back after "), 1u) << log;
  // An operator sees the reconnection among the metrics.
  const std::string metrics = Metrics(server.ports[2]);
  EXPECT_GE(Sample(metrics, "vnxserver_database_reconnects_total"), 1);
  // ... the outage, the 503 answers it caused, and the database up again.
  EXPECT_GE(Sample(metrics, "vnxserver_database_outages_total"), 1) << metrics;
  EXPECT_GT(Sample(metrics, "vnxserver_unavailable_total{cause=\"database\"}"), 0) << metrics;
  EXPECT_LE(Sample(metrics, "vnxserver_unavailable_total{cause=\"database\"}"), unavailable.load()) << metrics;
  EXPECT_EQ(Sample(metrics, "vnxserver_database_up"), 1) << metrics;
  EXPECT_EQ(server.Stop(), 0);
  // What the clients were told: every result taken is there once, with the
  // reply that took it; no result of a request answered 503 but the ones
  // found "already received" when sent again; no grant but perhaps one per
  // client from the moment the database went.
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM results"), acks.load());
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 400"), acks.load());
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 434"), alreadyIn.load());
  const int64_t assigned = PgCount(db, url, "SELECT COUNT(*) FROM assignments");
  EXPECT_GE(assigned, grants.load());
  EXPECT_LE(assigned, grants.load() + kClients);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 200"), assigned);

  // Gone for longer than --db-timeout: the server ends, for its supervisor
  // to start it again.
  CustomServer shortLived(url, dir.path(), {"--db-timeout", "2"});
  ASSERT_TRUE(shortLived.ready()) << shortLived.Log();
  const uint64_t user = GetUserId(shortLived.ports[0]);
  ASSERT_NE(user, 0u);
  db.Stop();
  EXPECT_EQ(StatusOf(RawExchange(shortLived.ports[0], WorkRequest(Identity{user, 1}))), 503);
  // While it is away, the gauge says so.
  const std::string away = Metrics(shortLived.ports[2]);
  EXPECT_EQ(Sample(away, "vnxserver_database_up"), 0) << away;
  EXPECT_EQ(Sample(away, "vnxserver_database_outages_total"), 1) << away;
  const v3Deadline end = v3DeadlineIn(30000);
  while (shortLived.Log().find("--db-timeout 2): stopping") == std::string::npos && !v3DeadlinePassed(end))
    usleep(100000);
  EXPECT_EQ(shortLived.Stop(), 1) << shortLived.Log();
  EXPECT_NE(shortLived.Log().find("vnxserver: the database has been out of reach for "), std::string::npos)
      << shortLived.Log();
}

// Work goes only to user IDs the project issued, and one client (user ID
// with machine ID) holds at most --per-client units: anything else gets the
// reply that means "no work now" to the client.
TEST(VnxServer, WorkGoesOnlyToIssuedUsersAndAtMostPerClientUnitsToEach) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "10", "--bodies", "4", "--steps", "10"}), 0);
  CustomServer server(p, {"--per-client", "2"});
  ASSERT_TRUE(server.ready()) << server.Log();
  auto typeOf = [&](const Identity& who) {
    const std::string fetched = Fetch(server.ports[0], who);
    return fetched.size() >= WORK_HEADER_SIZE ? int64_t(GetBE(fetched, WH_TYPE, 4)) : -1;
  };
  // A user ID never issued, whatever machine.
  EXPECT_EQ(typeOf(Identity{12345, 1}), int64_t(PKT_UNIT_PROBLEM));
  const uint64_t user = GetUserId(server.ports[0]);
  ASSERT_NE(user, 0u);
  EXPECT_EQ(typeOf(Identity{user, 1}), 200);
  EXPECT_EQ(typeOf(Identity{user, 1}), 200);
  EXPECT_EQ(typeOf(Identity{user, 1}), int64_t(PKT_UNIT_PROBLEM));
  EXPECT_EQ(typeOf(Identity{user, 2}), 200);
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  // Each line names the client: user ID in hex (12345 is 3039), machine ID.
  char hex[24];
  snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(user));
  EXPECT_NE(log.find(" work-request - 403 3039 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(" work-request - 429 ") + hex + " 1\n"), std::string::npos) << log;
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM assignments"), 3);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 403 AND user_id = 12345"), 1);
  std::string report;
  ASSERT_EQ(Admin({"report", p.project()}, &report), 0);
  EXPECT_NE(report.find("code 403: 1 (refused: a user ID this project never issued)"), std::string::npos) << report;
}

// Operating the server as a service: the request log rotated under it, a
// stop while a slow upload is under way, the log's disk full, the metrics
// on a listener of their own.
namespace {

// Whether text begins with a UTC time stamp and a blank
// ("2027-01-05T03:13:25Z ").
bool Stamped(const std::string& text) {
  const char form[] = "dddd-dd-ddTdd:dd:ddZ ";
  if (text.size() < sizeof form - 1) return false;
  for (size_t i = 0; i + 1 < sizeof form; i++)
    if (form[i] == 'd' ? !isdigit(uint8_t(text[i])) : text[i] != form[i]) return false;
  return true;
}

// The number of a NumberedRequest's log line, or -1 when the line is not
// of that form, whole.
int NumberedLine(const std::string& line) {
  const std::string middle = "127.0.0.1 core-bundle /cores/n", end = " 404 - -";
  if (!Stamped(line) || line.compare(21, middle.size(), middle) != 0 || line.size() < 21 + middle.size() + end.size() + 1 ||
      line.compare(line.size() - end.size(), end.size(), end) != 0)
    return -1;
  const std::string digits = line.substr(21 + middle.size(), line.size() - end.size() - 21 - middle.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return atoi(digits.c_str());
}

struct FdGuard {
  int fd;
  ~FdGuard() { close(fd); }
};

// The server's standard output and error lines that carry `what`.
size_t LinesWith(const std::string& text, const std::string& what) { return Occurrences(text, what); }

bool WaitFor(const std::function<bool()>& done, int limitMs) {
  const v3Deadline end = v3DeadlineIn(limitMs);
  while (!done()) {
    if (v3DeadlinePassed(end)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A bundle request for a name of its own: one request log line that says
// which request it was.
int NumberedRequest(uint16_t port, int n) {
  std::string body;
  return kittest::Request(port, "GET", "/cores/n" + std::to_string(n), "", &body);
}

// logrotate moves the log and sends SIGHUP (its postrotate, or systemctl
// reload): the server writes on into a new file by the old name, keeps
// every line of before in the moved one, and keeps serving; standard error
// says so, its line time-stamped.
TEST(VnxServer, SighupOpensTheRequestLogAgainAfterARotationAndKeepsServing) {
  Project p;
  const std::string log = p.dir / "requests.log";
  CustomServer server(p, {"--log", log});
  ASSERT_TRUE(server.ready()) << server.Log();
  const uint16_t ws = server.ports[2];
  ASSERT_EQ(NumberedRequest(ws, 1), 404);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("/cores/n1 404") != std::string::npos; }, 5000))
      << ReadFile(log);
  EXPECT_EQ(server.Log().find("/cores/n1"), std::string::npos) << "the lines go to the file alone";

  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(NumberedRequest(ws, 2), 404);  // still into the moved file
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log + ".1").find("/cores/n2 404") != std::string::npos; }, 5000));
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return server.Log().find("opened again") != std::string::npos; }, 5000)) << server.Log();
  for (int n = 3; n <= 5; n++) ASSERT_EQ(NumberedRequest(ws, n), 404) << "the server must serve on after SIGHUP";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("/cores/n5 404") != std::string::npos; }, 5000))
      << ReadFile(log);
  const std::string before = ReadFile(log + ".1"), after = ReadFile(log);
  EXPECT_EQ(LinesWith(before, "/cores/n"), 2u) << before;
  EXPECT_EQ(LinesWith(after, "/cores/n"), 3u) << after;
  EXPECT_EQ(after.find("/cores/n1 "), std::string::npos);
  // Standard error's lines carry the UTC time.
  const std::string all = server.Log();
  const size_t at = all.find("vnxserver: request log");
  ASSERT_NE(at, std::string::npos);
  const size_t lineStart = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
  EXPECT_TRUE(Stamped(all.substr(lineStart))) << all.substr(lineStart, at - lineStart + 40);
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// SIGTERM while a volunteer's upload trickles in (well above the minimum
// rate, but taking seconds): the server stops taking connections at once,
// takes the rest of the upload, answers it (accepted, and recorded), and
// only then exits, with status 0. A connection waiting for its first byte
// is closed at once, not waited for.
TEST(VnxServer, SigtermStopsAcceptingAndLetsASlowUploadUnderWayComplete) {
  Project p;
  ASSERT_EQ(Admin({"add-units", p.project(), "1", "--bodies", "4", "--steps", "10"}), 0);
  CustomServer server(p, {"--drain-seconds", "20", "--min-rate", "200", "--rate-window", "2"});
  ASSERT_TRUE(server.ready()) << server.Log();
  const uint16_t ws = server.ports[2];
  Identity who{GetUserId(ws), 1};
  ASSERT_NE(who.userId, 0u);
  const std::string unit = UnitName(Fetch(ws, who));
  ASSERT_FALSE(unit.empty());
  // A result of 6,000 bytes or so: a long note line inside the sealed text.
  const std::string result = kit::SealResult("Vornex sample core result\nunit " + unit +
                                             "\nbodies 4\nsteps 10\nenergy_initial -1.5\nenergy_final -1.5\n"
                                             "energy_drift 1e-07\nmomentum_drift 0\nnote " +
                                             std::string(6000, 'n') + "\n");
  const std::string packet = Upload(who, 1, result);
  const std::string head = "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(packet.size()) +
                           "\r\n\r\n";
  const int upload = kittest::Connect(ws);
  ASSERT_GE(upload, 0);
  FdGuard closeUpload{upload};
  timeval tv{30, 0};
  setsockopt(upload, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(kittest::SendAll(upload, head + packet.substr(0, 100)));
  const int idle = kittest::Connect(ws);  // opened, nothing sent
  ASSERT_GE(idle, 0);
  FdGuard closeIdle{idle};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const int64_t stopAt = v3MonotonicMs();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  // New connections are refused soon; the idle one is closed.
  EXPECT_TRUE(WaitFor([&] {
    const int fd = kittest::Connect(ws);
    if (fd >= 0) close(fd);
    return fd < 0;
  }, 3000)) << "the server still accepts after SIGTERM";
  EXPECT_TRUE(ClosedByServer(idle, 3000)) << "an idle connection is not waited for";
  // The rest of the upload, 400 bytes every 100 ms.
  for (size_t at = 100; at < packet.size(); at += 400) {
    ASSERT_TRUE(kittest::SendAll(upload, packet.substr(at, 400))) << "cut at byte " << at;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string body;
  ASSERT_EQ(kittest::ReadResponse(upload, &body), 200) << server.Log();
  ASSERT_EQ(body.size(), WORK_HEADER_SIZE);
  EXPECT_EQ(GetBE(body, WH_TYPE, 4), 400u) << "the result is accepted";
  EXPECT_GE(v3MonotonicMs() - stopAt, 500) << "the upload took its time after SIGTERM";
  EXPECT_EQ(server.Stop(), 0) << server.Log();
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM results"), 1);
  EXPECT_NE(server.Log().find("results " + unit + " 400"), std::string::npos) << server.Log();
}

// The request log's file system fills up (a small tmpfs of its own, in a
// mount namespace of this test) while requests come in, then has room
// again: every line in the file is a whole line of the log's form (none cut
// short, none spliced into another), the server says once that it drops
// lines and once, when the disk has room again, how many it dropped, and
// the lines written and those dropped together are every request.
TEST(VnxServer, AFullDiskDropsWholeRequestLogLinesAndCountsThemOnceThereIsRoomAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  Project p;
  const std::string fs = p.dir / "fs";
  ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
  // This test's process alone sees the mount (and the server it starts).
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{fs};
  const std::string log = fs + "/requests.log";
  CustomServer server(p, {"--log", log});
  ASSERT_TRUE(server.ready()) << server.Log();
  const uint16_t ws = server.ports[2];
  int sent = 0;
  for (; sent < 20; sent++) ASSERT_EQ(NumberedRequest(ws, sent), 404);
  ASSERT_TRUE(WaitFor([&] { return LinesWith(ReadFile(log), "/cores/n") == 20; }, 5000));

  // Fill what is left (the log's last page keeps a few hundred bytes, which
  // the next lines fill in part).
  const std::string filler = fs + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  for (int i = 0; i < 300; i++, sent++) ASSERT_EQ(NumberedRequest(ws, sent), 404);
  ASSERT_TRUE(WaitFor([&] { return server.Log().find("cannot write the request log") != std::string::npos; }, 5000))
      << server.Log();
  ASSERT_EQ(unlink(filler.c_str()), 0);
  for (int i = 0; i < 20; i++, sent++) ASSERT_EQ(NumberedRequest(ws, sent), 404);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("/cores/n" + std::to_string(sent - 1) + " ") != std::string::npos; },
                      5000));
  EXPECT_EQ(server.Stop(), 0);

  const std::string text = ReadFile(log), messages = server.Log();
  EXPECT_EQ(LinesWith(messages, "cannot write the request log"), 1u) << messages;
  EXPECT_EQ(LinesWith(messages, "request log is written again"), 1u) << messages;
  std::set<int> seen;
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "the log ends in a line cut short: " << text.substr(at);
    const std::string one = text.substr(at, nl - at);
    const int n = NumberedLine(one);
    EXPECT_GE(n, 0) << "not a whole line: " << one;
    if (n >= 0) {
      EXPECT_TRUE(seen.insert(n).second) << one;
    }
    lines++;
    at = nl + 1;
  }
  const size_t said = messages.find("request log is written again; ");
  ASSERT_NE(said, std::string::npos);
  const long long dropped = atoll(messages.c_str() + said + strlen("request log is written again; "));
  EXPECT_GT(dropped, 0);
  EXPECT_LT(size_t(dropped), size_t(sent));
  EXPECT_EQ(lines + size_t(dropped), size_t(sent)) << lines << " lines written, " << dropped << " dropped";
  for (int n = sent - 20; n < sent; n++) EXPECT_TRUE(seen.count(n)) << "line " << n << " after the disk had room";
}

// A server behind a balancer alone (--proxy-listen) is scraped on a plain
// metrics listener of its own, with curl as a monitoring system would; that
// listener answers GET /metrics and nothing else; every sample carries the
// server's name, and 503 answers are counted by cause.
TEST(VnxServer, MetricsListenerBesideProxyListenServesOnlyMetricsNamedForTheServer) {
  Project p;
  const uint16_t metricsPort = vnxtest::FreePort();
  CustomServer server(p,
                      {"--proxy-listen", "127.0.0.1", "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort),
                       "--name", "lab-a", "--id-rate", "2"},
                      "");
  ASSERT_TRUE(server.ready()) << server.Log();
  const std::string curl = vnxtest::FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort);
  // Over the rate of new user IDs: answered 503, counted.
  for (int i = 0; i < 4; i++) {
    std::string reply;
    RequestWith(server.ports[0], ProxyV1("127.0.0.9", server.ports[0]), AsRequest(11, "x"), &reply);
  }
  std::string out;
  ASSERT_EQ(vnxtest::Shell("'" + curl + "' -s -f '" + url + "/metrics'", &out), 0) << out;
  EXPECT_NE(out.find("vnxserver_units_issued_total{server=\"lab-a\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vnxserver_unavailable_total{server=\"lab-a\",cause=\"rate\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vnxserver_database_up{server=\"lab-a\"} 1\n"), std::string::npos) << out;
  // Every sample line carries the label.
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    const std::string one = out.substr(at, nl - at);
    if (!one.empty() && one[0] != '#') {
      EXPECT_NE(one.find("{server=\"lab-a\""), std::string::npos) << one;
    }
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  // Nothing else is served there.
  for (const char* what : {"/", "/cores/Core_1.vnx", "/metrics/x"}) {
    out.clear();
    ASSERT_EQ(vnxtest::Shell("'" + curl + "' -s -o /dev/null -w '%{http_code}' '" + url + what + "'", &out), 0);
    EXPECT_EQ(out, "404") << what;
  }
  out.clear();
  ASSERT_EQ(vnxtest::Shell("'" + curl + "' -s -o /dev/null -w '%{http_code}' -X POST --data x '" + url + "/metrics'", &out), 0);
  EXPECT_EQ(out, "404");
  // A plain connection to the balancer's address is still closed.
  std::string reply;
  EXPECT_NE(kittest::Request(server.ports[2], "GET", "/metrics", "", &reply), 200);
  EXPECT_EQ(server.Stop(), 0);
}

// Behind pgbouncer in transaction mode, with fewer server connections in
// its pool than the servers have writers (each transaction may run on any
// of them, and the next on another): the administration and two servers
// work as on the database itself, every unit handed out once and every
// result recorded once, with no word of a prepared statement anywhere.
TEST(VnxServer, BehindPgbouncerInTransactionModeTheAdministrationAndTwoServersServeEveryUnitOnce) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  vnxtest::PgbouncerServer pool(db.port(), "transaction", 2, {"vnx"});
  if (!pool.ok()) GTEST_SKIP() << pool.why();
  TempDir dir;
  constexpr int kUnits = 40, kClients = 8;
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  const std::string url = pool.url("project");
  std::string out;
  ASSERT_EQ(kittest::Run(kSign, {"keygen", dir / "k.pem", dir / "k.key"}), 0);
  ASSERT_EQ(kittest::Run(kSign, {"bundle", dir / "k.pem", dir / "k.key", SAMPLECORE_PATH, dir / "b.vnx"}), 0);
  ASSERT_EQ(Admin({"init", "--db", url}, &out), 0) << out;
  ASSERT_EQ(Admin({"add-core", "--db", url, "1", dir / "b.vnx"}, &out), 0) << out;
  ASSERT_EQ(Admin({"add-units", "--db", url, std::to_string(kUnits / 2), "--bodies", "4", "--steps", "10"}, &out), 0)
      << out;
  CustomServer a(url, dir.path(), {"--pollers", "2"}), b(url, dir.path(), {"--pollers", "2"});
  ASSERT_TRUE(a.ready()) << a.Log();
  ASSERT_TRUE(b.ready()) << b.Log();
  // More units while both servers hold their connections.
  out.clear();
  ASSERT_EQ(Admin({"add-units", "--db", url, std::to_string(kUnits / 2), "--bodies", "4", "--steps", "10"}, &out), 0)
      << out;
  std::atomic<int> acks{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      const uint16_t* ports = c % 2 == 0 ? a.ports : b.ports;
      const Identity who{GetUserId(ports[0]), uint32_t(c + 1)};
      if (who.userId == 0) return void(failures++);
      for (;;) {
        const std::string unit = Fetch(ports[0], who);
        if (unit.size() <= WORK_HEADER_SIZE) {
          if (unit.size() != WORK_HEADER_SIZE) failures++;
          return;  // none left
        }
        if (Send(ports[2], Upload(who, 1, ResultText(UnitName(unit)))) == 400) acks++;
        else failures++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0) << a.Log() << b.Log();
  EXPECT_EQ(acks.load(), kUnits);
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  out.clear();
  ASSERT_EQ(Admin({"report", "--db", url}, &out), 0) << out;
  const std::string direct = db.url("project");
  EXPECT_EQ(PgCount(db, direct, "SELECT COUNT(*) FROM results"), kUnits);
  EXPECT_EQ(PgCount(db, direct, "SELECT COUNT(*) FROM assignments"), kUnits);
  EXPECT_EQ(PgCount(db, direct, "SELECT COUNT(*) FROM units WHERE handouts <> 1"), 0);
  for (const std::string& text : {a.Log(), b.Log(), out, pool.log()})
    EXPECT_EQ(text.find("prepared statement"), std::string::npos) << text;
  // The servers found the pooler out (and said so once each).
  EXPECT_EQ(Occurrences(a.Log() + b.Log(), "shared by a connection pooler in transaction mode"), 2u)
      << a.Log() << b.Log();
}

}  // namespace
