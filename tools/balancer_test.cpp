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
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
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
#include "v3/time.h"

namespace {

using vnxtest::ReadFile;
using vnxtest::TempDir;

constexpr char kFront[] = "127.0.0.10";
constexpr const char* kServers[] = {"127.0.0.21", "127.0.0.22"};
constexpr char kBalancerSource[] = "127.0.0.99";
constexpr uint16_t kPorts[] = {8080, 8081, 8082};  // assignment, second assignment, work

// The shipped configuration, its sections after "global", with loopback
// addresses in place of the documentation addresses.
std::string ShippedSections() {
  std::string cfg = ReadFile(std::string(VNX_SOURCE_DIR) + "/dist/haproxy.cfg.example");
  const size_t defaults = cfg.find("\ndefaults");
  if (defaults == std::string::npos) return "";
  cfg = cfg.substr(defaults + 1);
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
class Server {
 public:
  Server(const std::string& url, const std::string& address, const std::string& log) : log_(log) {
    pid_ = kittest::Start(VNXSERVER_PATH,
                          {"run", "--db", url, "--proxy-listen", address, "--assign-port", std::to_string(kPorts[0]),
                           "--assign2-port", std::to_string(kPorts[1]), "--work-port", std::to_string(kPorts[2]),
                           "--advertise", kFront, "--pollers", "2", "--threads", "2"},
                          "", log);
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

}  // namespace
