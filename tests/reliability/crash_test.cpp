// Crash consistency of the real client: it runs units against a loopback
// project server and a test core while it is killed with SIGKILL (together
// with its core) at random moments and started again, hundreds of times.
// After every kill queue.dat is whole and loads, client.cfg and
// machinedependent.dat are whole, no core file is partial, and every unit
// that ever reached the queue is still there or was returned; at the end
// the client drains the queue and every such unit was accepted exactly once.
//
// VNX_CRASH_SECONDS sets the length of the kill phase (default 75).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "protocol/packet.h"
#include "queue/queue.h"
#include "testing/client_config.h"
#include "testing/net_script.h"
#include "testing/protocol_bundle.h"
#include "testing/protocol_server.h"
#include "testing/support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;

// The test core: works for up to 0.2 s, then writes its results (the unit's
// data behind "RESULT:") and reports a finished unit.
const std::string kCore =
    "#!/bin/sh\n"
    "dir=work/ suffix=00 cleanup=0\n"
    "while [ $# -gt 0 ]; do case \"$1\" in -dir) dir=$2; shift;; -suffix) suffix=$2; shift;;\n"
    "  -cleanup) cleanup=1;; esac; shift; done\n"
    "if [ $cleanup = 1 ]; then rm -f ${dir}wudata_$suffix.dat ${dir}wuresults_$suffix.dat; exit 101; fi\n"
    "sleep 0.$(( $$ % 3 ))\n"
    "data=$(cat ${dir}wudata_$suffix.dat)\n"
    "printf 'RESULT:%s' \"$data\" > ${dir}wuresults_$suffix.dat\n"
    "echo Finished >> ${dir}logfile_$suffix.txt\n"
    "exit 100\n";

// The project: user IDs, assignments, units named "UNIT-n" (the name also
// stands in the header's core name), result acknowledgements (434 for a
// result it already has) and the core bundle.
class Project {
 public:
  explicit Project(std::string bundle)
      : bundle_(std::move(bundle)), server_([this](vnxtest::ScriptConnection& c) { Serve(c); }) {}
  bool ok() const { return server_.ok(); }
  uint16_t port() const { return server_.port(); }
  void StopIssuing() { issuing_ = false; }

  std::map<int, int> Accepted() {
    std::lock_guard<std::mutex> g(mutex_);
    return accepted_;
  }
  int Issued() {
    std::lock_guard<std::mutex> g(mutex_);
    return next_ - 1;
  }
  int Duplicates() {
    std::lock_guard<std::mutex> g(mutex_);
    return duplicates_;
  }

 private:
  void Serve(vnxtest::ScriptConnection& c) {
    const std::string request = c.ReadRequest(10000);
    if (request.empty()) return;
    if (request.compare(0, 4, "GET ") == 0) {
      c.Send(vnxtest::HttpResponse(200, bundle_));
      return;
    }
    const size_t at = request.find("\r\n\r\n");
    const std::string body = request.substr(at + 4);
    if (body.size() < 4) return;
    const uint32_t type = uint32_t(vnxtest::BodyBE(body, WH_TYPE, 4));
    if (type == PKT_ID_REQUEST) {
      c.Send(vnxtest::HttpResponse(200, std::string("\0\0\0\0\0\0\0\x2A", 8)));
    } else if (type == PKT_ASSIGN_REQUEST) {
      c.Send(vnxtest::HttpResponse(
          200, vnxtest::WireAssignmentReply(kLoopback, "127.0.0.1:" + std::to_string(port()) + "/cores", 0, "")));
    } else if (type == PKT_WORK_REQUEST && issuing_) {
      int n;
      {
        std::lock_guard<std::mutex> g(mutex_);
        n = next_++;
      }
      const std::string payload = "UNIT-" + std::to_string(n);
      vnxtest::WireHeaderFields h;
      h.type = 200;
      h.coreNumber = 0x78;
      h.payloadSize = uint32_t(payload.size());
      h.resultsAddress = kLoopback;
      h.coreName = payload;
      h.deadline = 86400;
      c.Send(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(h) + payload));
    } else if (type == PKT_RESULTS_UPLOAD && body.size() > WORK_HEADER_SIZE) {
      const std::string result = body.substr(WORK_HEADER_SIZE);
      vnxtest::WireHeaderFields ack;
      ack.type = PKT_RESULTS_ACK;
      if (result.compare(0, 12, "RESULT:UNIT-") == 0) {
        const int n = atoi(result.c_str() + 12);
        std::lock_guard<std::mutex> g(mutex_);
        if (accepted_[n]++ > 0) {
          duplicates_++;
          accepted_[n]--;
          ack.type = PKT_ALREADY_RECEIVED;
        }
      } else {
        ack.type = PKT_UNIT_PROBLEM;
        std::lock_guard<std::mutex> g(mutex_);
        malformed_++;
      }
      c.Send(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(ack)));
    }
  }

  const std::string bundle_;
  std::atomic<bool> issuing_{true};
  std::mutex mutex_;
  int next_ = 1;
  std::map<int, int> accepted_;
  int duplicates_ = 0;
  int malformed_ = 0;
  vnxtest::ScriptServer server_;
};

// The client in its own process group, so that a kill takes its core too.
pid_t StartClient(const std::string& dir) {
  return vnxtest::StartInDir(dir, VNX3_PATH, {"-verbosity", "9"}, /*ownGroup=*/true, /*append=*/true);
}

void KillGroup(pid_t pid, int signal) {
  kill(-pid, signal);
  kill(pid, signal);
}

// The units in the queue file, by name, and what is wrong with the files.
struct Snapshot {
  bool queueLoads = false;
  std::map<int, uint32_t> units;  // unit number -> status
  std::string problems;
};

Snapshot Inspect(const vnxtest::TempDir& dir, const std::string& core) {
  Snapshot s;
  auto problem = [&s](const std::string& p) { s.problems += p + "\n"; };
  if (vnxtest::FileExists(dir / "queue.dat")) {
    const std::string q = vnxtest::ReadFile(dir / "queue.dat");
    if (q.size() != QUEUE_FILE_SIZE) {
      problem("queue.dat has " + std::to_string(q.size()) + " bytes");
    } else {
      WorkQueue queue{};
      DecodeQueue(queue, reinterpret_cast<const uint8_t*>(q.data()));
      s.queueLoads = queue.version == QUEUE_VERSION;
      if (!s.queueLoads) problem("queue.dat version " + std::to_string(queue.version));
      for (uint32_t i = 0; i < QUEUE_SLOTS; i++) {
        const QueueEntry& e = queue.entries[i];
        if (e.status > QUEUE_FETCHING) problem("entry " + std::to_string(i) + " status " + std::to_string(e.status));
        if (e.status != QUEUE_READY && e.status != QUEUE_DONE) continue;
        char name[WH_CORE_NAME_SIZE + 1];
        EntryCoreName(e, name);
        if (strncmp(name, "UNIT-", 5) != 0) {
          problem("entry " + std::to_string(i) + " names no unit");
          continue;
        }
        const int n = atoi(name + 5);
        s.units[n] = e.status;
        char suffix[8];
        snprintf(suffix, sizeof suffix, "%02u", i);
        // A waiting unit has its whole data; a finished one its whole results.
        const std::string file = e.status == QUEUE_READY ? "work/wudata_" + std::string(suffix) + ".dat"
                                                          : "work/wuresults_" + std::string(suffix) + ".dat";
        const std::string want = (e.status == QUEUE_READY ? "" : "RESULT:") + std::string(name);
        if (vnxtest::ReadFile(dir / file) != want) problem(file + " does not hold " + want);
      }
    }
  }
  if (vnxtest::FileExists(dir / "client.cfg")) {
    const std::string cfg = vnxtest::ReadFile(dir / "client.cfg");
    if (cfg.find("username=crash\n") == std::string::npos || cfg.find("assign1port=") == std::string::npos ||
        cfg.back() != '\n')
      problem("client.cfg is not whole");
  } else {
    problem("client.cfg is missing");
  }
  if (vnxtest::FileExists(dir / "machinedependent.dat") && vnxtest::ReadFile(dir / "machinedependent.dat").size() != 8)
    problem("machinedependent.dat is not 8 bytes");
  if (vnxtest::FileExists(dir / "VnxCore_78.exe") && vnxtest::ReadFile(dir / "VnxCore_78.exe") != core)
    problem("the core file is partial");
  return s;
}

// One client directory with its own kill loop. Returns the failures seen.
struct Worker {
  vnxtest::TempDir dir;
  std::set<int> seen;  // every unit that ever reached this client's queue
  int kills = 0, killsInStartUp = 0;
  std::string failures;
};

bool LogHas(const vnxtest::TempDir& dir, const char* text) {
  return vnxtest::ReadFile(dir / "VNXlog.txt").find(text) != std::string::npos;
}

void KillLoop(Worker* w, Project* project, Clock::time_point end, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> percent(0, 99), startUp(0, 2500), working(0, 1500);
  while (Clock::now() < end && w->failures.empty()) {
    // The start-up benchmark takes seconds; most kills land after it, in
    // the work itself, the rest anywhere from the first instruction on.
    unlink((w->dir / "VNXlog.txt").c_str());
    const bool early = percent(random) < 20;
    pid_t pid = StartClient(w->dir.path());
    if (pid <= 0) {
      w->failures = "fork failed\n";
      return;
    }
    if (early) {
      std::this_thread::sleep_for(std::chrono::milliseconds(startUp(random)));
      w->killsInStartUp++;
    } else {
      for (int i = 0; i < 1000 && !LogHas(w->dir, "The benchmark result is"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(working(random)));
    }
    KillGroup(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    w->kills++;
    Snapshot s = Inspect(w->dir, kCore);
    const auto accepted = project->Accepted();
    std::string found;
    // A unit once in the queue is still there or has been accepted.
    for (int n : w->seen)
      if (!s.units.count(n) && !accepted.count(n)) found += "unit " + std::to_string(n) + " vanished\n";
    for (const auto& u : s.units) w->seen.insert(u.first);
    found += s.problems;
    if (!found.empty()) w->failures = "after kill " + std::to_string(w->kills) + ":\n" + found;
  }
}

TEST(CrashConsistency, NothingIsLostOrHalfWrittenAcrossHundredsOfKills) {
  if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
  const char* env = getenv("VNX_CRASH_SECONDS");
  const int seconds = env && atoi(env) > 0 ? atoi(env) : 75;
  constexpr int kClients = 4;

  vnxtest::SignOptions o;
  o.key = vnxtest::ReadKeyHeader(vnxtest::ReadFile(std::string(VNX_BINARY_DIR) + "/corekey/public.key"));
  o.signedTime = o.key.created + 10;
  const std::string payload = vnxtest::Bzip2(kCore);
  const std::string signature = vnxtest::SignPayload(payload, o);
  ASSERT_EQ(signature.size(), 162u);
  Project project(vnxtest::MakeBundle(payload, signature));
  ASSERT_TRUE(project.ok());

  Worker workers[kClients];
  std::thread threads[kClients];
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < kClients; i++) {
    vnxtest::WriteFile(workers[i].dir / "client.cfg",
                       vnxtest::ClientConfigText(
                           {.username = "crash", .assign1Port = project.port(), .assign2Port = project.port()}));
    threads[i] = std::thread(KillLoop, &workers[i], &project, end, 1000u + unsigned(i));
  }
  for (auto& t : threads) t.join();
  int kills = 0, early = 0;
  for (Worker& w : workers) {
    EXPECT_EQ(w.failures, "") << vnxtest::ReadFile(w.dir / "VNXlog.txt");
    kills += w.kills;
    early += w.killsInStartUp;
  }

  // Drain: no new units; every client returns what it holds.
  project.StopIssuing();
  pid_t pids[kClients];
  for (int i = 0; i < kClients; i++) pids[i] = StartClient(workers[i].dir.path());
  Snapshot last[kClients];
  for (int round = 0; round < 900; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool empty = true;
    for (int i = 0; i < kClients; i++) {
      last[i] = Inspect(workers[i].dir, kCore);
      empty = empty && last[i].units.empty() && last[i].queueLoads;
    }
    if (empty) break;
  }
  for (pid_t pid : pids) KillGroup(pid, SIGTERM);
  for (pid_t pid : pids) {
    for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    KillGroup(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
  }

  const auto accepted = project.Accepted();
  int lost = 0, left = 0;
  size_t seen = 0;
  for (int i = 0; i < kClients; i++) {
    for (int n : workers[i].seen)
      if (!accepted.count(n) && !last[i].units.count(n)) lost++;
    left += int(last[i].units.size());
    seen += workers[i].seen.size();
  }
  for (const auto& a : accepted) EXPECT_EQ(a.second, 1) << "unit " << a.first;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(left, 0);
  EXPECT_GE(kills, 10);
  EXPECT_GT(accepted.size(), 0u) << vnxtest::ReadFile(workers[0].dir / "VNXlog.txt");
  // The figures of the run, for the reliability record.
  printf("crash run: %d clients, %d kills in %d s (%d during start-up), %d units issued, %zu reached a queue, "
         "%zu accepted once, %d results resent after a kill (answered 434), %d lost, %d left\n",
         kClients, kills, seconds, early, project.Issued(), seen, accepted.size(), project.Duplicates(), lost, left);
}

}  // namespace
