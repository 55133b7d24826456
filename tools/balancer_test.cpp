// The kit's deployment for more than one machine, whole: a PostgreSQL
// project, two servers on it that both advertise the address of a real
// HAProxy in front of them (the configuration the kit ships: TCP mode, PROXY
// protocol version 2 to the servers), and real vnx3
// clients with the sample core. One server is SIGKILLed while units are
// computing; every unit must still come back exactly once, and no result may
// wait for the dead server.
//
// Everything runs in a network namespace of its own with only loopback: the
// balancer and the servers take the very addresses and ports of the shipped
// configuration (127.0.0.x in place of its addresses), and no client can
// reach anything outside.
//
// And the same deployment under a flood of idle connections from thousands
// of addresses, against a flood straight at one server: the shipped limits
// must let the balancer hold it while probes and real clients go on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cores/key/corekey.h"
#include "testing/child.h"
#include "testing/db_postgres.h"
#include "testing/kit_tools.h"
#include "testing/net_haproxy.h"
#include "testing/netns.h"
#include "testing/support.h"
#include "protocol/packet.h"
#include "tools/records.h"
#include "v3/time.h"

namespace {

using vnxtest::ReadFile;
using vnxtest::TempDir;

constexpr char kFront[] = "127.0.0.10";
constexpr const char* kServers[] = {"127.0.0.21", "127.0.0.22"};
constexpr char kBalancerSource[] = "127.0.0.99";
constexpr uint16_t kPorts[] = {8080, 8081, 8082};  // assignment, second assignment, work

// The shipped configuration from its global section on, with loopback
// addresses in place of the documentation addresses (the HAProxy helper
// leaves out what a private instance must not do: chroot, user switch).
// VNX_HAPROXY_CONFIG names another file in its place, to measure another
// configuration (an older one) with the same test.
std::string ShippedSections() {
  const char* other = getenv("VNX_HAPROXY_CONFIG");
  std::string cfg = ReadFile(other != nullptr ? std::string(other)
                                              : std::string(VNX_SOURCE_DIR) + "/dist/haproxy.cfg.example");
  const size_t global = cfg.find("\nglobal\n");
  if (global == std::string::npos || cfg.find("\ndefaults") == std::string::npos) return "";
  cfg = cfg.substr(global + 1);
  auto replace = [&cfg](const std::string& from, const std::string& to) {
    for (size_t at = cfg.find(from); at != std::string::npos; at = cfg.find(from, at + to.size()))
      cfg.replace(at, from.size(), to);
  };
  replace("192.0.2.10", kFront);
  replace("192.0.2.21", kServers[0]);
  replace("192.0.2.22", kServers[1]);
  // The balancer's own connections come from an address of their own, so
  // that the servers' logs show whether they took the client's address
  // from the PROXY header.
  replace("\n  balance ", "\n  source " + std::string(kBalancerSource) + "\n  balance ");
  return cfg;
}

// One integer from the project, through psql; -1 on failure.
int64_t PgCount(const vnxtest::PostgresServer& db, const std::string& url, const std::string& sql) {
  std::string out;
  if (vnxtest::Shell("'" + db.bin() + "/psql' -X -A -t -d '" + url + "' -c \"" + sql + "\"", &out) != 0) return -1;
  return atoll(out.c_str());
}

// The lines psql prints for a query (one per row); empty on failure.
std::set<std::string> PgLines(const vnxtest::PostgresServer& db, const std::string& url, const std::string& sql) {
  std::string out;
  std::set<std::string> lines;
  if (vnxtest::Shell("'" + db.bin() + "/psql' -X -A -t -d '" + url + "' -c \"" + sql + "\"", &out) != 0) return lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    if (end > at) lines.insert(out.substr(at, end - at));
  return lines;
}

// A `vnxserver run` on one address of the balancer's ports, stopped by pid.
// `extra`: more options; `files`: a descriptor limit to run it with, 0 for
// the test's own; `softOnly`: only the soft limit is set, the hard one left
// as it is (as systemd sets 1,024 soft and a high hard limit by default).
class Server {
 public:
  Server(const std::string& url, const std::string& address, const std::string& log,
         const std::vector<std::string>& extra = {}, int files = 0, bool softOnly = false)
      : log_(log) {
    std::vector<std::string> args = {"run", "--db", url, "--proxy-listen", address, "--assign-port",
                                     std::to_string(kPorts[0]), "--assign2-port", std::to_string(kPorts[1]),
                                     "--work-port", std::to_string(kPorts[2]), "--advertise", kFront, "--pollers",
                                     "2", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (files > 0) {
      args.insert(args.begin(), {"-c",
                                 std::string(softOnly ? "ulimit -Sn " : "ulimit -n ") + std::to_string(files) +
                                     " && exec \"$0\" \"$@\"",
                                 VNXSERVER_PATH});
      pid_ = kittest::Start("/bin/bash", args, "", log);
    } else {
      pid_ = kittest::Start(VNXSERVER_PATH, args, "", log);
    }
    for (int i = 0; i < 400 && !ready(); i++) usleep(25000);
  }
  ~Server() { Stop(); }
  bool ready() const { return ReadFile(log_).find("vnxserver: ready") != std::string::npos; }
  std::string log() const { return ReadFile(log_); }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    vnxtest::WaitChild(pid_, 10000);
    pid_ = -1;
  }
  int Stop() {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    const int status = vnxtest::WaitChild(pid_, 15000);
    pid_ = -1;
    return status;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The real clients, each in a directory of its own; SIGTERM, then SIGKILL,
// by pid when the object goes.
class Clients {
 public:
  ~Clients() {
    for (pid_t p : pids_) kill(p, SIGTERM);
    for (pid_t p : pids_) vnxtest::WaitChild(p, 20000);
  }
  void Start(const std::string& dir) {
    pids_.push_back(kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir, dir + "/console.txt"));
  }

 private:
  std::vector<pid_t> pids_;
};

// Names of the units a server's log shows it handed out ("work-request
// <unit> 200 <user> <machine>").
std::set<std::string> UnitsHandedOutBy(const std::string& log) {
  std::set<std::string> units;
  const std::string kind = " work-request ";
  for (size_t at = log.find(kind); at != std::string::npos; at = log.find(kind, at)) {
    at += kind.size();
    const size_t space = log.find(' ', at);
    if (space == std::string::npos) break;
    if (log.compare(space, 5, " 200 ") == 0) units.insert(log.substr(at, space - at));
  }
  return units;
}

TEST(Balancer, RealClientsBehindHaproxyLoseNoResultWhenAServerIsKilledMidUnit) {
  TempDir outer;
  if (!vnxtest::InEmptyNetwork()) {
    std::string output;
    const int status = vnxtest::RerunInEmptyNetwork(
        outer.path(), "Balancer.RealClientsBehindHaproxyLoseNoResultWhenAServerIsKilledMidUnit", &output, 280);
    if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    return;
  }
  const std::string key = std::string(VNX_BINARY_DIR) + "/corekey/";
  const std::string pub = ReadFile(key + "public.key");
  if (!vnxtest::FileExists(key + "private.pem") || pub.size() != CORE_KEY_SIZE ||
      memcmp(pub.data(), CORE_PUBLIC_KEY, CORE_KEY_SIZE) != 0)
    GTEST_SKIP() << "the build embeds a supplied key without its private half here";
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  const std::string url = db.url("project");
  TempDir dir;

  // The project: the sample core signed with the build's key, units that
  // take the core some seconds each, and the default three-day deadline, so
  // that a unit is never handed out again within the test: a result that
  // waited for the dead server would never come.
  constexpr int kClients = 8, kUnits = 24;
  ASSERT_EQ(kittest::Run(VNXSIGN_PATH, {"bundle", key + "private.pem", key + "public.key", SAMPLECORE_PATH,
                                        dir / "Core_5.vnx"}),
            0);
  std::string out;
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", "--db", url}, &out), 0) << out;
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-core", "--db", url, "5", dir / "Core_5.vnx"}, &out), 0) << out;
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-units", "--db", url, std::to_string(kUnits), "--bodies", "96",
                                          "--steps", "40000"},
                         &out),
            0)
      << out;

  Server first(url, kServers[0], dir / "server1.log"), second(url, kServers[1], dir / "server2.log");
  ASSERT_TRUE(first.ready()) << first.log();
  ASSERT_TRUE(second.ready()) << second.log();
  const std::string sections = ShippedSections();
  ASSERT_FALSE(sections.empty());
  std::vector<vnxtest::HaproxyBind> binds;
  for (uint16_t p : kPorts) binds.push_back({kFront, p});
  vnxtest::HaproxyServer balancer(sections, binds);
  if (!balancer.ok() && !vnxtest::FileExists(vnxtest::HaproxyServer::PROGRAM)) GTEST_SKIP() << balancer.why();
  ASSERT_TRUE(balancer.ok()) << balancer.why() << "\n" << balancer.config();

  // The clients know the balancer only.
  Clients clients;
  for (int c = 0; c < kClients; c++) {
    const std::string home = dir / ("client" + std::to_string(c));
    ASSERT_EQ(vnxtest::Shell("mkdir '" + home + "'"), 0);
    vnxtest::WriteFile(home + "/client.cfg",
                       "[settings]\nusername=tester" + std::to_string(c) +
                           "\nteam=0\nasknet=no\nmachineid=1\n[http]\nactive=no\n[clienttype]\ntype=0\n"
                           "[servers]\nassign1host=" + kFront + "\nassign1port=" + std::to_string(kPorts[0]) +
                           "\nassign2host=" + kFront + "\nassign2port=" + std::to_string(kPorts[1]) + "\n");
    clients.Start(home);
  }

  // The first server is killed once some results are in and units it handed
  // out are still being computed.
  const v3Deadline limit = v3DeadlineIn(200000);
  // Units the first server handed out whose result is not in.
  auto outstanding = [&] {
    const std::set<std::string> in =
        PgLines(db, url, "SELECT u.name FROM results r JOIN units u ON u.id = r.unit");
    std::set<std::string> left;
    for (const std::string& unit : UnitsHandedOutBy(first.log()))
      if (in.count(unit) == 0) left.insert(unit);
    return left;
  };
  std::set<std::string> orphans;
  while (!v3DeadlinePassed(limit) &&
         (PgCount(db, url, "SELECT COUNT(*) FROM results") < 2 || (orphans = outstanding()).size() < 2))
    usleep(100000);
  first.Kill();
  ASSERT_GE(orphans.size(), 2u) << "no unit of the first server was out when it was killed\n" << first.log();
  // What the first server had handed out and not acknowledged when it died
  // (it logs a result once committed, and replies after the log).
  orphans.clear();
  const std::string firstLog = first.log();
  for (const std::string& unit : UnitsHandedOutBy(firstLog))
    if (firstLog.find(" results " + unit + " 400 ") == std::string::npos) orphans.insert(unit);

  // The units the clients received (a grant whose reply died with the
  // server reached no client: that unit goes out again after its deadline,
  // and no result waits for it).
  auto consoles = [&] {
    std::string all;
    for (int c = 0; c < kClients; c++) all += ReadFile(dir / ("client" + std::to_string(c)) + "/console.txt");
    return all;
  };
  auto received = [&] {
    std::set<std::string> units;
    const std::string all = consoles(), marker = "] Work unit ";
    for (size_t at = all.find(marker); at != std::string::npos; at = all.find(marker, at)) {
      at += marker.size();
      units.insert(all.substr(at, all.find(':', at) - at));
    }
    return units;
  };
  const std::string resultsSql = "SELECT u.name FROM results r JOIN units u ON u.id = r.unit";
  auto allIn = [&] {
    const std::set<std::string> in = PgLines(db, url, resultsSql);
    for (const std::string& unit : received())
      if (in.count(unit) == 0) return false;
    return PgCount(db, url, "SELECT COUNT(*) FROM units WHERE state = 0") == 0;
  };
  while (!v3DeadlinePassed(limit) && !allIn()) usleep(200000);
  const std::set<std::string> got = received(), in = PgLines(db, url, resultsSql);
  for (auto it = orphans.begin(); it != orphans.end();) it = got.count(*it) ? std::next(it) : orphans.erase(it);

  // Every unit a client received came back, once; every unit went out once;
  // what the dead server had handed out was taken by the other one.
  EXPECT_GE(orphans.size(), 1u) << "no unit of the dead server was with a client";
  EXPECT_EQ(in, got) << consoles();
  EXPECT_GE(got.size(), size_t(kUnits - kClients));
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM results"), int64_t(got.size()));
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(DISTINCT unit) FROM results"), int64_t(got.size()));
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM units WHERE handouts = 1"), kUnits);
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM units WHERE state = 2"), int64_t(got.size()));
  EXPECT_EQ(PgCount(db, url, "SELECT COUNT(*) FROM replies WHERE kind = 300 AND code = 400"), int64_t(got.size()));
  const std::set<std::string> takenBySecond = [&] {
    std::set<std::string> taken;
    const std::string log = second.log();
    for (const std::string& unit : orphans)
      // 434: the dead server had committed it but its reply was lost; the
      // client's upload then reached the other server all the same.
      if (log.find(" results " + unit + " 400 ") != std::string::npos ||
          log.find(" results " + unit + " 434 ") != std::string::npos)
        taken.insert(unit);
    return taken;
  }();
  EXPECT_EQ(takenBySecond, orphans) << second.log();
  // The servers named the clients (127.0.0.1), never the balancer. (The
  // first may have been killed before any result reached it: any request
  // line will do.)
  for (const std::string& log : {firstLog, second.log()}) {
    EXPECT_NE(log.find("Z 127.0.0.1 "), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(" ") + kBalancerSource + " "), std::string::npos) << log;
  }
  printf("%zu units of the killed server were out with clients; the other server took their results; %zu "
         "grants died with it\n",
         orphans.size(), size_t(kUnits) - got.size());
  EXPECT_NE(consoles().find("Signature is VALID"), std::string::npos);
  EXPECT_EQ(second.Stop(), 0);
}

// Idle connections from many addresses (127.4.0.1 on, `perAddress` each)
// to the three ports of `to`, each opened again at once when the other end
// closes it, on a thread of its own until Stop. They send nothing.
class Flood {
 public:
  Flood(const std::string& to, int addresses, int perAddress) : to_(to), addresses_(addresses), per_(perAddress) {}
  ~Flood() { Stop(); }
  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Connections established and not closed by the other end, now (the
  // kernel completes a connection that the other end has not accepted
  // yet: this counts those too).
  int open() const { return open_.load(); }

 private:
  struct Slot {
    int fd = -1;
    bool connected = false;
  };
  // Opens slot i (a non-blocking connect); false when no descriptor.
  bool Open(int epoll, std::vector<Slot>& slots, int i) {
    const int source = i / per_;
    sockaddr_in from{}, at{};
    from.sin_family = at.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F040000u + uint32_t(source / 250) * 256 + uint32_t(source % 250) + 1);
    at.sin_port = htons(kPorts[i % 3]);
    inet_pton(AF_INET, to_.c_str(), &at.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS)) {
      close(fd);
      return false;
    }
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.u32 = uint32_t(i);
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
    slots[size_t(i)] = Slot{fd, false};
    return true;
  }
  void Run() {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Slot> slots(size_t(addresses_ * per_));
    for (int i = 0; i < int(slots.size()) && running_; i++) Open(epoll, slots, i);
    std::vector<epoll_event> events(1024);
    while (running_) {
      const int n = epoll_wait(epoll, events.data(), int(events.size()), 100);
      for (int k = 0; k < n; k++) {
        const int i = int(events[size_t(k)].data.u32);
        Slot& slot = slots[size_t(i)];
        const uint32_t ev = events[size_t(k)].events;
        if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLIN)) != 0) {
          // Closed (or refused) by the other end: opened again.
          if (slot.connected) open_--;
          epoll_ctl(epoll, EPOLL_CTL_DEL, slot.fd, nullptr);
          close(slot.fd);
          slot = Slot{};
          Open(epoll, slots, i);
        } else if ((ev & EPOLLOUT) != 0 && !slot.connected) {
          slot.connected = true;
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP;
          e.data.u32 = uint32_t(i);
          epoll_ctl(epoll, EPOLL_CTL_MOD, slot.fd, &e);
          open_++;
        }
      }
    }
    for (Slot& slot : slots)
      if (slot.fd >= 0) close(slot.fd);
    close(epoll);
    open_ = 0;
  }

  const std::string to_;
  const int addresses_, per_;
  std::atomic<bool> running_{false};
  std::atomic<int> open_{0};
  std::thread thread_;
};

// Probes: an assignment request from 127.0.0.1 to `to` every 200 ms (the
// next once the last is answered, when that is later) for `ms`. Each
// answer's time in ms; a probe that failed or took longer than 10 s counts
// as -1.
std::vector<double> Probe(const std::string& to, int ms) {
  std::string request(AS_REQUEST_SIZE, '\0');
  kit::PutBE(request, AR_TYPE, PKT_ASSIGN_REQUEST, 4);
  std::vector<double> times;
  const v3Deadline end = v3DeadlineIn(ms);
  while (!v3DeadlinePassed(end)) {
    const int64_t start = v3MonotonicMs();
    const auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    const int status = kittest::Request(kPorts[0], "POST", "/", request, &reply, to.c_str());
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(status == 200 && reply.size() == ASSIGNMENT_REPLY_SIZE ? took : -1);
    const int64_t wait = start + 200 - v3MonotonicMs();
    if (wait > 0) usleep(useconds_t(wait * 1000));
  }
  return times;
}

// The connections a server holds open now (its metrics gauge), asked on
// its work port at `address`: plain, or opened by a PROXY header of the
// balancer's own (LOCAL) on a --proxy-listen address. -1 on failure.
long long ServerConnections(const std::string& address, bool proxy) {
  const int fd = kittest::Connect(kPorts[2], address.c_str());
  if (fd < 0) return -1;
  const std::string local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
  std::string text;
  const bool sent = kittest::SendAll(fd, (proxy ? local : "") + "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  const int status = sent ? kittest::ReadResponse(fd, &text) : -1;
  close(fd);
  // "vnxserver_open_connections{server=...} N"
  const size_t at = text.find("\nvnxserver_open_connections");
  const size_t value = at == std::string::npos ? at : text.find(' ', at);
  return status == 200 && value != std::string::npos ? atoll(text.c_str() + value + 1) : -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The descriptor limit of this test and of everything it starts, as the
// servers' unit sets it (LimitNOFILE=65536), or the hard limit where it
// cannot be raised. The servers start with a soft limit of 1,024, as
// systemd's default leaves it, and must raise it themselves;
// VNX_SERVER_NOFILE runs them at another limit, soft and hard (1024: a
// unit that sets none, to measure that).
constexpr rlim_t kFiles = 65536;

// A flood of 6,000 idle connections from 3,000 addresses, in 10 s phases:
// first none (the reference: probes and real clients through the balancer),
// then the flood straight at one server with the probes (what a server
// alone does under it), then the flood through the shipped balancer
// configuration, then none again. The balancer must hold the whole flood (its maxconn), every
// probe must be answered, and the real clients go on computing and
// returning units; the figures (probe medians, results per phase) are
// printed. Then one address opening 100 connections is held to the
// balancer's per-source bound.
TEST(Balancer, AFloodOfIdleConnectionsFromThousandsOfAddressesThroughTheShippedConfiguration) {
  TempDir outer;
  const char* self = "Balancer.AFloodOfIdleConnectionsFromThousandsOfAddressesThroughTheShippedConfiguration";
  if (!vnxtest::InEmptyNetwork()) {
    std::string output;
    const int status = vnxtest::RerunInEmptyNetwork(outer.path(), self, &output, 280);
    if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    for (size_t at = output.find("\nflood: "); at != std::string::npos; at = output.find("\nflood: ", at + 1))
      printf("%s\n", output.substr(at + 1, output.find('\n', at + 1) - at - 1).c_str());
    return;
  }
  const std::string key = std::string(VNX_BINARY_DIR) + "/corekey/";
  const std::string pub = ReadFile(key + "public.key");
  if (!vnxtest::FileExists(key + "private.pem") || pub.size() != CORE_KEY_SIZE ||
      memcmp(pub.data(), CORE_PUBLIC_KEY, CORE_KEY_SIZE) != 0)
    GTEST_SKIP() << "the build embeds a supplied key without its private half here";
  // Room for the flood's descriptors here, and for the balancer's and the
  // servers' (the hard limit is raised where this may, else the soft
  // limit to the hard one).
  rlimit files{kFiles, kFiles};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0) << strerror(errno);
  }
  ASSERT_GE(files.rlim_cur, rlim_t(8000)) << "too few descriptors for the flood";
  const char* serverFiles = getenv("VNX_SERVER_NOFILE");

  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  const std::string url = db.url("project");
  TempDir dir;
  constexpr int kClients = 8, kUnits = 600;
  ASSERT_EQ(kittest::Run(VNXSIGN_PATH, {"bundle", key + "private.pem", key + "public.key", SAMPLECORE_PATH,
                                        dir / "Core_5.vnx"}),
            0);
  std::string out;
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", "--db", url}, &out), 0) << out;
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-core", "--db", url, "5", dir / "Core_5.vnx"}, &out), 0) << out;
  // Units of a few seconds each: the clients' pace, not the servers' rates
  // per address (all the clients share 127.0.0.1), sets how many come back.
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-units", "--db", url, std::to_string(kUnits), "--bodies", "96",
                                          "--steps", "100000", "--frames", "5"},
                         &out),
            0)
      << out;

  // The first server also listens straight on an address of its own, for
  // the flood and probes that skip the balancer.
  const std::string direct = "127.0.0.31";
  const int limit = serverFiles != nullptr ? atoi(serverFiles) : 1024;
  const bool softOnly = serverFiles == nullptr;
  Server first(url, kServers[0], dir / "server1.log", {"--listen", direct, "--quiet"}, limit, softOnly),
      second(url, kServers[1], dir / "server2.log", {"--quiet"}, limit, softOnly);
  ASSERT_TRUE(first.ready()) << first.log();
  ASSERT_TRUE(second.ready()) << second.log();
  const std::string sections = ShippedSections();
  ASSERT_FALSE(sections.empty());
  std::vector<vnxtest::HaproxyBind> binds;
  for (uint16_t p : kPorts) binds.push_back({kFront, p});
  vnxtest::HaproxyServer balancer(sections, binds);
  if (!balancer.ok() && !vnxtest::FileExists(vnxtest::HaproxyServer::PROGRAM)) GTEST_SKIP() << balancer.why();
  ASSERT_TRUE(balancer.ok()) << balancer.why() << "\n" << balancer.config();

  Clients clients;
  for (int c = 0; c < kClients; c++) {
    const std::string home = dir / ("client" + std::to_string(c));
    ASSERT_EQ(vnxtest::Shell("mkdir '" + home + "'"), 0);
    vnxtest::WriteFile(home + "/client.cfg",
                       "[settings]\nusername=tester" + std::to_string(c) +
                           "\nteam=0\nasknet=no\nmachineid=1\n[http]\nactive=no\n[clienttype]\ntype=0\n"
                           // Low, not idle, priority: on a small machine the flood's own
                           // work would otherwise leave idle cores no time at all, and the
                           // clients' results measure the servers, not the cores.
                           "[core]\npriority=96\n"
                           "[servers]\nassign1host=" + kFront + "\nassign1port=" + std::to_string(kPorts[0]) +
                           "\nassign2host=" + kFront + "\nassign2port=" + std::to_string(kPorts[1]) + "\n");
    clients.Start(home);
  }
  // The clients are at work once results come in.
  const v3Deadline warm = v3DeadlineIn(60000);
  while (!v3DeadlinePassed(warm) && PgCount(db, url, "SELECT COUNT(*) FROM results") < kClients) usleep(200000);
  ASSERT_GE(PgCount(db, url, "SELECT COUNT(*) FROM results"), kClients) << first.log();

  constexpr int kPhaseMs = 10000, kAddresses = 3000, kPerAddress = 2;
  struct Phase {
    const char* name;
    std::string to;   // where the probes go
    bool flood;
    std::vector<double> probes;
    int64_t results = 0;
    long long held = 0;  // connections the servers held once the flood was up
  } phases[] = {{"no flood", kFront, false, {}, 0, 0},
                {"flood straight at one server", direct, true, {}, 0, 0},
                {"flood through the balancer", kFront, true, {}, 0, 0},
                {"no flood again", kFront, false, {}, 0, 0}};
  // Both servers' connections: the first's asked on its own address.
  auto held = [&] { return ServerConnections(direct, false) + ServerConnections(kServers[1], true); };
  for (Phase& phase : phases) {
    Flood flood(phase.to, kAddresses, kPerAddress);
    if (phase.flood) {
      flood.Start();
      // The phase begins once the flood is up (or after 10 s).
      const v3Deadline up = v3DeadlineIn(10000);
      while (!v3DeadlinePassed(up) && flood.open() < kAddresses * kPerAddress) usleep(50000);
      // What the servers hold of it, once what the balancer passes on has
      // reached them: the balancer opens its connection to a server after
      // taking the client's, which on a small loaded machine takes seconds
      // for the whole flood.
      const v3Deadline reached = v3DeadlineIn(15000);
      usleep(1000000);
      while ((phase.held = held()) < kAddresses * kPerAddress && !v3DeadlinePassed(reached)) usleep(250000);
    }
    const int64_t before = PgCount(db, url, "SELECT COUNT(*) FROM results");
    phase.probes = Probe(phase.to, kPhaseMs);
    phase.results = PgCount(db, url, "SELECT COUNT(*) FROM results") - before;
    flood.Stop();
    usleep(1000000);  // the servers see the flood's connections close
  }

  for (const Phase& phase : phases) {
    std::vector<double> answered;
    for (double t : phase.probes)
      if (t >= 0) answered.push_back(t);
    const double slowest = answered.empty() ? -1 : *std::max_element(answered.begin(), answered.end());
    printf("flood: %s: %zu of %zu probes answered, median %.2f ms, slowest %.2f ms; %lld results from the real "
           "clients; the servers held %lld connections\n",
           phase.name, answered.size(), phase.probes.size(), Median(answered), slowest,
           static_cast<long long>(phase.results), phase.held);
    EXPECT_EQ(answered.size(), phase.probes.size()) << phase.name;
    EXPECT_GE(phase.probes.size(), 10u) << phase.name;
    // The whole flood reached the servers (through the balancer, all of it
    // passed on), and they held it.
    if (phase.flood) {
      EXPECT_GE(phase.held, kAddresses * kPerAddress) << phase.name;
    }
  }
  // The real clients went on through the flood.
  EXPECT_GT(phases[2].results, 0);

  // One address opening 100 connections through the balancer: the ones
  // past the per-source bound are closed at once, before any server.
  std::vector<int> fds;
  for (int i = 0; i < 100; i++) {
    const int fd = kittest::Connect(kPorts[2], kFront, "127.5.0.1");
    if (fd >= 0) fds.push_back(fd);
  }
  usleep(500000);
  int stillOpen = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) == 0 || recv(fd, &c, 1, MSG_DONTWAIT) > 0) stillOpen++;
    close(fd);
  }
  printf("flood: one address opening 100 connections through the balancer keeps %d\n", stillOpen);
  EXPECT_GE(stillOpen, 16);
  EXPECT_LE(stillOpen, 32);
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(second.Stop(), 0);
}

}  // namespace
