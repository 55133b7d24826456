// The pollers' time limits and eviction, on a real server process over
// loopback: a body that keeps moving but below the rate floor is cut, and so
// is a reply taken below it, while faster ones go through; a silent
// connection is cut at the idle limit, a kept-alive one once it has been
// silent that long since its last reply; at the connection bound the
// connection that delivered least for longest is closed first, and none
// younger than a second.
#include "tools/server/poller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/kit_tools.h"
#include "testing/support.h"
#include "tools/records.h"
#include "v3/time.h"

namespace kitserver {
namespace {

using Clock = std::chrono::steady_clock;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A fresh SQLite project with no units, and a server on it with one
// poller, one worker and the given options. Its request log is kept.
class Rig {
 public:
  explicit Rig(const std::vector<std::string>& options) {
    EXPECT_EQ(kittest::Run(VNXSERVER_PATH, {"init", project()}), 0);
    std::vector<std::string> all = {"--pollers", "1"};
    all.insert(all.end(), options.begin(), options.end());
    server_ = std::make_unique<kittest::ServerProcess>(VNXSERVER_PATH, project(), dir_ / "server.log", "1", all);
  }
  ~Rig() {
    for (int fd : fds_) close(fd);
  }
  bool ready() const { return server_->ready(); }
  std::string project() const { return dir_ / "p"; }
  uint16_t port() const { return server_->ports[0]; }
  uint16_t workPort() const { return server_->ports[2]; }
  std::string Log() const { return vnxtest::ReadFile(dir_ / "server.log"); }
  int Stop() { return server_->Stop(); }

  // A connection from `from` (a loopback address) to the server's first
  // port at `to`, closed with the rig; rcvbuf > 0 makes its receive buffer
  // that small.
  int Connect(const char* from, int rcvbuf = 0, const char* to = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{}, f{};
    a.sin_family = f.sin_family = AF_INET;
    a.sin_port = htons(port());
    inet_pton(AF_INET, to, &a.sin_addr);
    inet_pton(AF_INET, from, &f.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&f), sizeof f) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    fds_.push_back(fd);
    return fd;
  }

  // A sample of GET /metrics: the series `name` with `label` among its
  // labels (whatever else it carries, such as the server's name); -1 when
  // there is none.
  long long Metric(const std::string& name, const std::string& label) const {
    std::string text;
    if (kittest::Request(workPort(), "GET", "/metrics", "", &text) != 200) return -1;
    size_t at = 0;
    while ((at = text.find("\n" + name + "{", at)) != std::string::npos) {
      const size_t end = text.find('\n', at + 1);
      const std::string line = text.substr(at + 1, end - at - 1);
      const size_t close = line.find('}');
      if (close != std::string::npos && line.substr(0, close).find(label) != std::string::npos)
        return atoll(line.c_str() + close + 2);
      at = end;
    }
    return -1;
  }

  vnxtest::TempDir dir_;

 private:
  std::unique_ptr<kittest::ServerProcess> server_;
  std::vector<int> fds_;
};

long long Cuts(const Rig& rig, const char* reason) {
  return rig.Metric("vnxserver_connections_refused_total", std::string("reason=\"") + reason + "\"");
}

// True when the server has closed fd (end of stream or reset) within
// limitMs; whatever it had sent before is read and dropped.
bool Closed(int fd, int limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  char buf[65536];
  for (;;) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

// A user ID request's body, and the request with it, the connection kept
// open after it or closed.
std::string UserIdBody() {
  std::string body(AS_REQUEST_SIZE, '\0');
  kit::PutBE(body, AR_TYPE, uint32_t(KIND_USER_ID), 4);
  return body;
}
std::string UserIdRequest(bool keep) {
  return std::string("POST / HTTP/1.1\r\nConnection: ") + (keep ? "keep-alive" : "close") +
         "\r\nContent-Length: " + std::to_string(AS_REQUEST_SIZE) + "\r\n\r\n" + UserIdBody();
}

TEST(ServerPoller, ABodyMovingBelowTheRateFloorIsCutWhileOneAboveItGoesOn) {
  // 4 KiB a second over every second.
  Rig rig({"--min-rate", "4096", "--rate-window", "1"});
  ASSERT_TRUE(rig.ready()) << rig.Log();
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n";
  int slow = rig.Connect("127.0.0.2"), fast = rig.Connect("127.0.0.3");
  ASSERT_GE(slow, 0);
  ASSERT_GE(fast, 0);
  ASSERT_TRUE(kittest::SendAll(slow, head));
  ASSERT_TRUE(kittest::SendAll(fast, head));
  // Every 50 ms: 100 bytes on one (2 KB/s, never still), 1,000 on the other
  // (20 KB/s), for 4 s.
  bool slowCut = false;
  for (int tick = 0; tick < 80; tick++) {
    if (!slowCut) {
      send(slow, std::string(100, 'a').data(), 100, MSG_NOSIGNAL | MSG_DONTWAIT);
      slowCut = Closed(slow, 0);
    }
    ASSERT_TRUE(kittest::SendAll(fast, std::string(1000, 'b'))) << tick;
    Sleep(50);
  }
  EXPECT_TRUE(slowCut || Closed(slow, 1000)) << "a body at half the floor went on";
  EXPECT_FALSE(Closed(fast, 0)) << "a body above the floor was cut";
  EXPECT_EQ(Cuts(rig, "slow_body"), 1);
  // The fast one goes away before the server stops (which would let it
  // finish, and cut it once it stood still).
  shutdown(fast, SHUT_RDWR);
  EXPECT_EQ(rig.Stop(), 0);
  EXPECT_NE(rig.Log().find(" 127.0.0.2 cut slow_body "), std::string::npos) << rig.Log();
  EXPECT_EQ(rig.Log().find(" 127.0.0.3 cut"), std::string::npos) << rig.Log();
}

TEST(ServerPoller, AReplyTakenBelowTheRateFloorIsCutWhileAFastReaderGetsItWhole) {
  // A bundle far larger than what the sockets' buffers hold.
  Rig rig({"--min-rate", "16384", "--rate-window", "1"});
  const std::string bundle(24 << 20, 'v');
  vnxtest::WriteFile(rig.project() + "/cores/Core_1.vnx", bundle);
  ASSERT_TRUE(rig.ready()) << rig.Log();
  const std::string get = "GET /cores/Core_1.vnx HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  // A reader of 4 KB a second, with a small receive buffer.
  int slow = rig.Connect("127.0.0.2", 4096);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(kittest::SendAll(slow, get));
  size_t taken = 0;
  char buf[400];
  for (int tick = 0; tick < 100 && Cuts(rig, "slow_reply") < 1; tick++) {
    const ssize_t n = recv(slow, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) taken += size_t(n);
    Sleep(100);
  }
  EXPECT_EQ(Cuts(rig, "slow_reply"), 1) << "a reply taken at a quarter of the floor went on";
  EXPECT_LT(taken, bundle.size());

  // A reader that takes it as fast as it comes gets every byte.
  int fast = rig.Connect("127.0.0.3", 4096);
  ASSERT_GE(fast, 0);
  ASSERT_TRUE(kittest::SendAll(fast, get));
  std::string body;
  EXPECT_EQ(kittest::ReadResponse(fast, &body), 200);
  EXPECT_EQ(body.size(), bundle.size());
  EXPECT_EQ(Cuts(rig, "slow_reply"), 1);
  EXPECT_EQ(rig.Stop(), 0);
  EXPECT_NE(rig.Log().find(" 127.0.0.2 cut slow_reply "), std::string::npos) << rig.Log();
}

TEST(ServerPoller, ASilentConnectionIsCutAtTheIdleLimitAndAKeptAliveOneAsLongAfterItsLastReply) {
  Rig rig({"--idle-timeout", "800ms"});
  ASSERT_TRUE(rig.ready()) << rig.Log();
  const std::string keep = UserIdRequest(true);
  int silent = rig.Connect("127.0.0.2"), kept = rig.Connect("127.0.0.3"), busy = rig.Connect("127.0.0.4");
  ASSERT_GE(silent, 0);
  ASSERT_GE(kept, 0);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(kittest::SendAll(kept, keep));
  // One asks every 300 ms, over three times the limit: never silent for it.
  const auto start = Clock::now();
  bool silentEarly = false, keptEarly = false;
  for (int round = 0; round < 8; round++) {
    ASSERT_TRUE(kittest::SendAll(busy, keep)) << round;
    char buf[4096];
    ASSERT_GT(recv(busy, buf, sizeof buf, 0), 0) << round;  // its reply (small: one read)
    if (round == 1) {
      // 600 ms in: under the limit, both are still open.
      silentEarly = Closed(silent, 0);
      keptEarly = Closed(kept, 0);
    }
    Sleep(300);
  }
  EXPECT_FALSE(silentEarly) << "cut before its idle limit";
  EXPECT_FALSE(keptEarly) << "cut before its idle limit";
  EXPECT_TRUE(Closed(silent, 0)) << "silent past its idle limit, and still open";
  EXPECT_TRUE(Closed(kept, 0)) << "silent past its idle limit after its reply, and still open";
  EXPECT_FALSE(Closed(busy, 0)) << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(Cuts(rig, "idle"), 2);
  EXPECT_EQ(rig.Stop(), 0);
  // No request had begun on them: counted, not logged.
  EXPECT_EQ(rig.Log().find(" cut idle"), std::string::npos) << rig.Log();
}

// Behind a balancer every connection opens with its PROXY header, sent as
// soon as the balancer connects: a client that then says nothing is idle,
// not slow with its head, and keeps the idle limit.
TEST(ServerPoller, BehindABalancerAConnectionSilentAfterItsProxyHeaderKeepsTheIdleLimit) {
  // The balancer's listener beside the plain one, on the same ports.
  Rig rig({"--proxy-listen", "127.0.0.9", "--head-timeout", "400ms", "--idle-timeout", "1600ms"});
  ASSERT_TRUE(rig.ready()) << rig.Log();
  const std::string header = "PROXY TCP4 198.51.100.7 127.0.0.9 40000 " + std::to_string(rig.port()) + "\r\n";
  int idle = rig.Connect("127.0.0.2", 0, "127.0.0.9"), slow = rig.Connect("127.0.0.3", 0, "127.0.0.9");
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(kittest::SendAll(idle, header));
  ASSERT_TRUE(kittest::SendAll(slow, header + "POST"));
  Sleep(1000);
  // Past the head limit: the begun head is cut, the silent client is not.
  EXPECT_TRUE(Closed(slow, 0)) << "a head begun and left past its limit, and still open";
  EXPECT_FALSE(Closed(idle, 0)) << "cut at the head limit though no request had begun";
  EXPECT_TRUE(Closed(idle, 2000)) << "silent past its idle limit, and still open";
  EXPECT_GE(Cuts(rig, "idle"), 1);
  EXPECT_EQ(rig.Stop(), 0);
}

TEST(ServerPoller, AtTheConnectionBoundNoConnectionYoungerThanASecondIsEvicted) {
  Rig rig({"--max-connections", "6"});
  ASSERT_TRUE(rig.ready()) << rig.Log();
  // The bound's worth of silent connections, 40 ms apart, and at once one
  // more that asks.
  std::vector<int> held;
  const auto first = Clock::now();
  for (int i = 0; i < 6; i++) {
    held.push_back(rig.Connect(("127.0.0." + std::to_string(2 + i)).c_str()));
    ASSERT_GE(held.back(), 0);
    Sleep(40);
  }
  int newcomer = rig.Connect("127.0.0.20");
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(kittest::SendAll(newcomer, UserIdRequest(false)));
  // For most of a second nobody makes room for it (the oldest is 840 ms
  // old then)...
  Sleep(600);
  int early = 0;
  for (int fd : held) early += Closed(fd, 0);
  EXPECT_EQ(early, 0) << "a connection younger than a second was evicted";
  // ...then the oldest goes, and it is answered.
  std::string body;
  EXPECT_EQ(kittest::ReadResponse(newcomer, &body), 200);
  // Not before the oldest was a second old.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count(), 950);
  EXPECT_TRUE(Closed(held.front(), 1000));
  for (size_t i = 1; i < held.size(); i++) EXPECT_FALSE(Closed(held[i], 0)) << i;
  EXPECT_EQ(Cuts(rig, "evicted"), 1);
}

TEST(ServerPoller, AtTheConnectionBoundTheConnectionThatDeliveredLeastForLongestGoesFirst) {
  Rig rig({"--max-connections", "4"});
  ASSERT_TRUE(rig.ready()) << rig.Log();
  // Opened first: a body of 4,000 bytes so far (most, over the longest).
  int busy = rig.Connect("127.0.0.2");
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(kittest::SendAll(busy, "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(4000, 'x')));
  // Then one that has sent 200 bytes of a head: more than nothing, but over
  // a long time.
  Sleep(200);
  int trickle = rig.Connect("127.0.0.3");
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(kittest::SendAll(trickle, "POST / HTTP/1.1\r\nX-Pad: " + std::string(175, 'p')));
  // 1.2 s later, two that have sent nothing: the fewest bytes, but young.
  Sleep(1200);
  int silent1 = rig.Connect("127.0.0.4"), silent2 = rig.Connect("127.0.0.5");
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  Sleep(1200);
  // Now all are over a second old; one more asks.
  std::string body;
  EXPECT_EQ(kittest::Request(rig.port(), "POST", "/", UserIdBody(), &body, "127.0.0.1", "127.0.0.20"), 200);
  // Bytes per millisecond since each began (with a credit of 1 KiB): the
  // one with a little of a head over 2.4 s is the one that delivered least,
  // neither the oldest nor one of those that sent nothing.
  EXPECT_TRUE(Closed(trickle, 1000)) << "not the connection that delivered least for longest";
  EXPECT_FALSE(Closed(busy, 0)) << "the oldest, which delivered most, was evicted";
  EXPECT_FALSE(Closed(silent1, 0)) << "one that sent the fewest bytes, but was younger, was evicted";
  EXPECT_FALSE(Closed(silent2, 0));
  EXPECT_EQ(Cuts(rig, "evicted"), 1);
}

}  // namespace
}  // namespace kitserver
