// What a power cut leaves of the real client's directory. The client runs
// the sample core against the reference server with its directory on an
// ext4 file system in a loop-mounted image. A forwarder in front of the
// server names itself as every unit's results server and, while the client
// runs, refuses uploads for 1.2 seconds of every two, so that finished
// units pile up as DONE slots while the queue keeps turning (returned units
// free their slots for new ones, and each copy holds new states); once the
// power is back it passes every upload on. The client downloads and unpacks
// its core during the run, so the core it names must be whole in every copy
// too. At random moments the client and its core are stopped (SIGSTOP) and
// the image file is copied as it is: the copy holds what the loop device
// has been given, and not what is only in the mounted file system's page
// cache, which is what a power cut drops. Then the client goes on
// (SIGCONT). Each copy is mounted on its own: every DONE slot's results
// file, every READY slot's work file and the core must be whole, and a
// client started on the copy must return every unit its queue holds.
//
// Needs root, mount, mkfs.ext4 and loop devices; skipped otherwise.
// VNX_POWERCUT_SNAPSHOTS sets the number of copies (default 6);
// VNX_POWERCUT_CLIENT runs another client program in place of the built one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "protocol/packet.h"
#include "queue/queue.h"
#include "testing/child.h"
#include "testing/client_config.h"
#include "testing/net_script.h"
#include "testing/protocol_bundle.h"
#include "testing/support.h"
#include "tools/workunit.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A mounted loop image, unmounted (and its loop device freed) on every way
// out.
class LoopMount {
 public:
  LoopMount(const std::string& image, const std::string& at, const std::string& options = "") : at_(at) {
    mkdir(at.c_str(), 0755);
    mounted_ = vnxtest::Shell("mount -o loop" + (options.empty() ? "" : "," + options) + " " + Quote(image) + " " +
                              Quote(at) + " 2>/dev/null") == 0;
  }
  ~LoopMount() {
    if (!mounted_) return;
    for (int i = 0; i < 50; i++) {
      if (vnxtest::Shell("umount " + Quote(at_) + " 2>/dev/null") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    vnxtest::Shell("umount -l " + Quote(at_));
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  bool ok() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// A child process group (a client with its cores, or the server), stopped
// with SIGTERM and then SIGKILL when the object goes away.
struct Group : vnxtest::Child {
  explicit Group(pid_t pid) : Child(pid, /*group=*/true) {}
};

// Sends one HTTP request to 127.0.0.1:port and reads its response (head and
// Content-Length body). "" when the server could not be reached.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    size_t want = std::string::npos;
    char buffer[65536];
    for (;;) {
      const size_t head = response.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        std::string lower = response.substr(0, head);
        for (char& ch : lower) ch = char(tolower(uint8_t(ch)));
        const size_t at = lower.find("content-length:");
        want = head + 4 + (at == std::string::npos ? 0 : size_t(atol(lower.c_str() + at + 15)));
      }
      if (want != std::string::npos && response.size() >= want) break;
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      response.append(buffer, size_t(got));
    }
  }
  close(fd);
  return response;
}

// While on, refuses requests for 1.2 seconds of every two: a unit takes
// well under a second, so that finished units pile up as DONE slots in the
// refusing part, and every one of them is returned in the rest, before the
// queue can fill.
struct Refusal {
  std::atomic<bool> on{true};
  const Clock::time_point start = Clock::now();
  bool Refuse() const {
    return on.load() &&
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() % 2000 < 1200;
  }
};

// Forwards every request to the server (with a refusal, only those it lets
// through; the others get 503). With a results port it rewrites work
// assignments to name that port as the results server's (a field the wire
// keeps little-endian, unlike the type).
void Forward(vnxtest::ScriptConnection& c, uint16_t server, uint16_t resultsPort, Refusal* refusal) {
  for (;;) {
    const std::string request = c.ReadRequest(30000);
    if (request.empty()) return;
    if (refusal && refusal->Refuse()) {
      c.Send(vnxtest::NetResponse(503, ""));
      continue;
    }
    std::string response = Exchange(server, request);
    if (response.empty()) return;
    const size_t body = response.find("\r\n\r\n") + 4;
    auto be32 = [&response](size_t at) {
      return uint32_t(uint8_t(response[at])) << 24 | uint32_t(uint8_t(response[at + 1])) << 16 |
             uint32_t(uint8_t(response[at + 2])) << 8 | uint32_t(uint8_t(response[at + 3]));
    };
    if (resultsPort && response.size() >= body + WORK_HEADER_SIZE && be32(body + WH_TYPE) == PKT_WORK_ASSIGNMENT)
      for (int i = 0; i < 4; i++) response[body + WH_SERVER_PORT + i] = char(uint32_t(resultsPort) >> (8 * i));
    if (!c.Send(response)) return;
  }
}

struct Unit {
  uint32_t slot;
  uint32_t status;
  v3Time downloadTime;
};

size_t FileSize(const std::string& path) {
  return vnxtest::FileExists(path) ? vnxtest::ReadFile(path).size() : 0;
}

// The READY and DONE units of the queue file in dir, and what is wrong with
// their files and with the core (core: what it must hold once it has its
// name).
std::vector<Unit> Units(const std::string& dir, std::string* problems, const std::string& core = "") {
  std::vector<Unit> units;
  if (problems && vnxtest::FileExists(dir + "/VnxCore_1.exe") && vnxtest::ReadFile(dir + "/VnxCore_1.exe") != core)
    *problems += "VnxCore_1.exe has " + std::to_string(FileSize(dir + "/VnxCore_1.exe")) + " bytes, not the core\n";
  const std::string q = vnxtest::FileExists(dir + "/queue.dat") ? vnxtest::ReadFile(dir + "/queue.dat") : "";
  if (q.size() != QUEUE_FILE_SIZE) {
    if (problems && !q.empty()) *problems += "queue.dat has " + std::to_string(q.size()) + " bytes\n";
    return units;
  }
  WorkQueue queue{};
  DecodeQueue(queue, reinterpret_cast<const uint8_t*>(q.data()));
  for (uint32_t i = 0; i < QUEUE_SLOTS; i++) {
    const QueueEntry& e = queue.entries[i];
    if (e.status != QUEUE_READY && e.status != QUEUE_DONE) continue;
    units.push_back({i, e.status, e.downloadTime});
    if (!problems) continue;
    char name[64];
    if (e.status == QUEUE_READY) {
      snprintf(name, sizeof name, "work/wudata_%02u.dat", i);
      const std::string data = vnxtest::FileExists(dir + "/" + name) ? vnxtest::ReadFile(dir + "/" + name) : "";
      kit::WorkUnit unit;
      if (kit::DecodeWorkUnit(data, &unit) != 0)
        *problems += "READY slot " + std::to_string(i) + ": " + name + " has " + std::to_string(data.size()) +
                     " bytes, not a whole unit\n";
    } else {
      snprintf(name, sizeof name, "work/wuresults_%02u.dat", i);
      const std::string r = vnxtest::FileExists(dir + "/" + name) ? vnxtest::ReadFile(dir + "/" + name) : "";
      // Whole: the last line is "check XXXXXXXX", the CRC-32 of every byte before it.
      const size_t at = r.rfind("check ");
      bool whole = at != std::string::npos && (at == 0 || r[at - 1] == '\n');
      if (whole) {
        char want[16];
        snprintf(want, sizeof want, "%08x", unsigned(kit::Crc32(r.data(), at)));
        whole = strncasecmp(r.c_str() + at + 6, want, 8) == 0;
      }
      if (!whole)
        *problems += "DONE slot " + std::to_string(i) + ": " + name + " has " + std::to_string(r.size()) +
                     " bytes, not whole results\n";
    }
  }
  return units;
}

bool StillQueued(const std::string& dir, const Unit& u) {
  for (const Unit& now : Units(dir, nullptr))
    if (now.slot == u.slot && now.downloadTime.seconds == u.downloadTime.seconds &&
        now.downloadTime.fraction == u.downloadTime.fraction)
      return true;
  return false;
}

bool WaitForLog(const std::string& path, const char* text, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (vnxtest::FileExists(path) && vnxtest::ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Log lines by which a client gives up a unit it held.
constexpr const char* kLossLines[] = {
    "Could not read",
    "Removing from queue",
    "+ The core could not recognize the format of the provided work file.",
    "+ The core could not validate the current work unit for processing.",
    "The core could not find the work files specified.",
    "Deleting current work unit",
    "Work queue full. Deleting oldest item",
};

TEST(PowerCut, EveryUnitTheQueueNamesIsOnTheDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount loop images";
  if (vnxtest::FindProgram("mkfs.ext4").empty() || vnxtest::FindProgram("mount").empty())
    GTEST_SKIP() << "mkfs.ext4 or mount is missing";
  if (vnxtest::CoreSigningKeyPath().empty()) GTEST_SKIP() << "no private half of the core key";
  const char* env = getenv("VNX_POWERCUT_SNAPSHOTS");
  const int snapshots = env && atoi(env) > 0 ? atoi(env) : 6;
  const char* clientEnv = getenv("VNX_POWERCUT_CLIENT");
  const std::string client = clientEnv && *clientEnv ? clientEnv : VNX3_PATH;
  const std::string tools = std::string(VNX_BINARY_DIR) + "/tools/";

  vnxtest::TempDir root;
  const std::string image = root / "fs.img";
  ASSERT_EQ(vnxtest::Shell("truncate -s 48M " + Quote(image) + " && mkfs.ext4 -q -F " + Quote(image) +
                           " >/dev/null 2>&1"),
            0);
  // Without the file system's guess that a truncated file rewritten in
  // place wants its data soon: the client must not rely on it.
  LoopMount live(image, root / "live", "noauto_da_alloc");
  if (!live.ok()) GTEST_SKIP() << "loop devices are unavailable (mount -o loop failed)";

  // The project: the sample core signed with the build's key, units of
  // about a second each.
  const std::string project = root / "project";
  const std::string bundle = root / "Core_1.vnx";
  ASSERT_EQ(vnxtest::Shell(tools + "vnxsign bundle " + Quote(vnxtest::CoreSigningKeyPath()) + " " +
                           Quote(std::string(VNX_BINARY_DIR) + "/corekey/public.key") + " " + tools +
                           "samplecore " + Quote(bundle) + " >/dev/null"),
            0);
  ASSERT_EQ(vnxtest::Shell(tools + "vnxserver init " + Quote(project) + " >/dev/null && " + tools +
                           "vnxserver add-core " + Quote(project) + " 1 " + Quote(bundle) + " >/dev/null && " +
                           tools + "vnxserver add-units " + Quote(project) +
                           " 400 --bodies 64 --steps 1500 --frames 5 >/dev/null"),
            0);
  const uint16_t ports[3] = {vnxtest::FreePort(), vnxtest::FreePort(), vnxtest::FreePort()};
  Group server(vnxtest::StartInDir(project, tools + "vnxserver",
                                   {"run", project, "--listen", "127.0.0.1", "--assign-port", std::to_string(ports[0]),
                                    "--assign2-port", std::to_string(ports[1]), "--work-port",
                                    std::to_string(ports[2])},
                                   /*ownGroup=*/true));
  ASSERT_TRUE(WaitForLog(project + "/console.txt", "vnxserver: ready", 10)) << vnxtest::ReadFile(project + "/console.txt");

  Refusal refuseResults;
  const uint16_t resultsPort = vnxtest::FreePort();
  vnxtest::ScriptServer results([&](vnxtest::ScriptConnection& c) { Forward(c, ports[0], 0, &refuseResults); },
                                resultsPort);
  vnxtest::ScriptServer assignments([&](vnxtest::ScriptConnection& c) { Forward(c, ports[0], resultsPort, nullptr); });
  ASSERT_TRUE(results.ok() && assignments.ok());
  const std::string cfg = vnxtest::ClientConfigText({.username = "powercut",
                                                     .team = "0",
                                                     .clientType = 0,
                                                     .assign1Port = assignments.port(),
                                                     .assign2Port = assignments.port()});
  const std::string dir = root / "live/client";
  mkdir(dir.c_str(), 0755);
  vnxtest::WriteFile(dir + "/client.cfg", cfg);
  // Settled on the disk before the run, like a client installed long ago.
  sync();

  // The live run, copied at random moments.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> pause(300, 1200);
  {
    Group running(vnxtest::StartInDir(dir, client, {"-verbosity", "9"}, /*ownGroup=*/true));
    ASSERT_GT(running.pid(), 0);
    // No sync here: the core just unpacked is flushed by the client or not
    // at all.
    ASSERT_TRUE(WaitForLog(dir + "/console.txt", "Core found.", 60)) << vnxtest::ReadFile(dir + "/console.txt");
    for (int k = 0; k < snapshots; k++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      running.Signal(SIGSTOP);
      const int copied = vnxtest::Shell("cp --sparse=always " + Quote(image) + " " +
                                        Quote(root / ("snap" + std::to_string(k) + ".img")));
      running.Signal(SIGCONT);
      ASSERT_EQ(copied, 0);
    }
  }

  // Each copy as a client would find it after the power came back, with
  // its results server reachable again.
  refuseResults.on = false;
  int unitsSeen = 0, unitsReturned = 0, failedSnapshots = 0, staleSnapshots = 0;
  std::vector<Unit> previous;
  for (int k = 0; k < snapshots; k++) {
    SCOPED_TRACE("snapshot " + std::to_string(k));
    const std::string at = root / ("mnt" + std::to_string(k));
    LoopMount copy(root / ("snap" + std::to_string(k) + ".img"), at);
    ASSERT_TRUE(copy.ok());
    const std::string cdir = at + "/client";
    std::string problems;
    const std::vector<Unit> units = Units(cdir, &problems, vnxtest::ReadFile(tools + "samplecore"));
    int done = 0, fresh = 0;  // fresh: a unit or state the copy before did not hold
    for (const Unit& u : units) {
      done += u.status == QUEUE_DONE;
      bool seen = false;
      for (const Unit& p : previous)
        seen = seen || (p.slot == u.slot && p.status == u.status && p.downloadTime.seconds == u.downloadTime.seconds &&
                        p.downloadTime.fraction == u.downloadTime.fraction);
      fresh += !seen;
    }
    previous = units;
    const size_t logBytes = FileSize(cdir + "/VNXlog.txt");

    // Restarted on the copy, the client returns every unit it holds.
    const std::string before = vnxtest::FileExists(cdir + "/VNXlog.txt") ? vnxtest::ReadFile(cdir + "/VNXlog.txt") : "";
    int returned = 0;
    {
      Group restarted(vnxtest::StartInDir(cdir, client, {"-verbosity", "9"}, /*ownGroup=*/true, /*append=*/true));
      const auto end = Clock::now() + std::chrono::seconds(45);
      for (const Unit& u : units) {
        while (StillQueued(cdir, u) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    const std::string log = vnxtest::ReadFile(cdir + "/VNXlog.txt");
    const std::string after = log.size() >= before.size() && log.compare(0, before.size(), before) == 0
                                  ? log.substr(before.size())
                                  : log;
    for (const Unit& u : units) {
      if (StillQueued(cdir, u)) {
        problems += "slot " + std::to_string(u.slot) + " was not returned within 45 s\n";
        continue;
      }
      returned++;
    }
    int dropped = 0;  // log lines that give up a unit
    for (size_t from = 0, end; from < after.size(); from = end + 1) {
      end = after.find('\n', from);
      if (end == std::string::npos) end = after.size();
      const std::string line = after.substr(from, end - from);
      for (const char* loss : kLossLines)
        if (line.find(loss) != std::string::npos) {
          problems += "the restarted client logged \"" + line + "\"\n";
          dropped++;
          break;
        }
    }
    int broken = 0;
    for (size_t at = problems.find("not whole"); at != std::string::npos; at = problems.find("not whole", at + 1))
      broken++;
    unitsSeen += int(units.size());
    unitsReturned += dropped ? 0 : returned;
    if (!problems.empty()) failedSnapshots++;
    staleSnapshots += k > 0 && fresh == 0;
    printf("power cut %d: %zu units in the queue (%d DONE, %d new since the copy before), %d with a file not whole, "
           "%d returned after the restart, %d lines giving up a unit in its log, VNXlog.txt %zu bytes\n",
           k, units.size(), done, fresh, broken, dropped ? 0 : returned, dropped, logBytes);
    EXPECT_EQ(problems, "") << after;
  }
  printf("power cuts: %d snapshots, %d units held, %d returned, %d snapshots with a loss, %d with nothing new\n",
         snapshots, unitsSeen, unitsReturned, failedSnapshots, staleSnapshots);
  EXPECT_GT(unitsSeen, 0);
}

}  // namespace
