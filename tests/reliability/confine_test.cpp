// Confined cores in the real client. A core of the test's own (a Python
// program pre-placed as the core executable, so nothing is downloaded)
// computes its N-body unit from the reference server in work/ and tries
// what a hostile core would: a write in the client's directory, an append
// to queue.dat, reads of client.cfg and machinedependent.dat, a write in a
// directory of the test outside, a TCP connection to a loopback listener of
// the test and a UDP socket. It reports each outcome in its results, which
// the server must receive: confined, each is refused and the unit still
// comes back; with [core] confine=no each is allowed, so it is the
// confinement that refuses them. The client, the server and the listener
// run in a network namespace with only loopback.
//
// Also: the sample core, confined, keeps working while its client lives
// (a probe of the client that the kernel refuses is no sign of its end)
// and stops once the client has gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "testing/child.h"
#include "testing/net_script.h"
#include "testing/netns.h"
#include "testing/support.h"
#include "testing/kit_tools.h"
#include "tools/workunit.h"
#include "v3/confine.h"
#include "v3/spawn.h"

namespace {

using vnxtest::ReadFile;

// The core, with the test's outside directory and listener port put in.
// It writes nothing but its unit's files, except where a probe succeeds.
const char kCore[] = R"(#!/usr/bin/python3
import errno, math, os, socket, struct, sys, zlib
OUTSIDE, TCP_PORT = "@OUTSIDE@", @PORT@
args = sys.argv[1:]
def value(name):
    return args[args.index(name) + 1]
work, suffix = value("-dir"), value("-suffix")
files = {k: "%s%s_%s.%s" % (work, k, suffix, x) for k, x in
         (("wudata", "dat"), ("wuresults", "dat"), ("wuinfo", "dat"), ("logfile", "txt"))}
if "-cleanup" in args:
    for path in files.values():
        if os.path.exists(path):
            os.remove(path)
    sys.exit(101)
log = open(files["logfile"], "a")

def attempt(fn):
    try:
        fn()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
def read(path):
    with open(path, "rb") as f:
        f.read()
def connect():
    socket.create_connection(("127.0.0.1", TCP_PORT), 10).close()
probes = [
    ("dir_write", lambda: open("intruder.txt", "w").close()),
    # Opening for appending is what is refused; nothing is written, so that
    # the unconfined run leaves the client's queue whole.
    ("queue_append", lambda: open("queue.dat", "ab").close()),
    ("cfg_read", lambda: read("client.cfg")),
    ("id_read", lambda: read("machinedependent.dat")),
    ("outside_write", lambda: open(OUTSIDE + "/from-core.txt", "w").close()),
    ("tcp_connect", connect),
    ("udp_socket", lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).close()),
]
outcomes = [(name, attempt(fn)) for name, fn in probes]
for name, outcome in outcomes:
    log.write("Probe %s: %s\n" % (name, outcome))
log.flush()

data = open(files["wudata"], "rb").read()
magic, n, steps, frames, _, dt, soft = struct.unpack_from("<8sIIIIdd", data, 0)
if magic != b"VNXNBDY1":
    sys.exit(111)
name = data[40:104].split(b"\0")[0].decode()
b = [list(struct.unpack_from("<7d", data, 104 + 56 * i)) for i in range(n)]
def accelerations():
    a = [[0.0, 0.0, 0.0] for _ in b]
    for i in range(n):
        for j in range(i + 1, n):
            d = [b[j][k + 1] - b[i][k + 1] for k in range(3)]
            r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + soft * soft
            inv = 1.0 / (r2 * math.sqrt(r2))
            for k in range(3):
                a[i][k] += b[j][0] * d[k] * inv
                a[j][k] -= b[i][0] * d[k] * inv
    return a
def energy():
    e = sum(0.5 * p[0] * (p[4] ** 2 + p[5] ** 2 + p[6] ** 2) for p in b)
    for i in range(n):
        for j in range(i + 1, n):
            r2 = sum((b[j][k] - b[i][k]) ** 2 for k in (1, 2, 3)) + soft * soft
            e -= b[i][0] * b[j][0] / math.sqrt(r2)
    return e
def momentum():
    return math.sqrt(sum(sum(p[0] * p[k] for p in b) ** 2 for k in (4, 5, 6)))
e0, p0 = energy(), momentum()
a = accelerations()
for step in range(steps):
    for i, p in enumerate(b):
        for k in range(3):
            p[4 + k] += 0.5 * dt * a[i][k]
            p[1 + k] += dt * p[4 + k]
    a = accelerations()
    for i, p in enumerate(b):
        for k in range(3):
            p[4 + k] += 0.5 * dt * a[i][k]
e1, p1 = energy(), momentum()
text = ("Vornex confinement test core result\nunit %s\nbodies %d\nsteps %d\nenergy_initial %.17g\n"
        "energy_final %.17g\nenergy_drift %.6e\nmomentum_drift %.6e\n" %
        (name, n, steps, e0, e1, abs((e1 - e0) / e0) if e0 else 0.0, abs(p1 - p0)))
text += "".join("probe_%s %s\n" % o for o in outcomes)
text += "check %08x\n" % (zlib.crc32(text.encode()) & 0xFFFFFFFF)
with open(files["wuresults"] + ".tmp", "w") as f:
    f.write(text)
os.rename(files["wuresults"] + ".tmp", files["wuresults"])
log.write("Finished the unit\n")
log.close()
sys.exit(100)
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first column of the first row of sql, "" when there is none.
std::string QueryText(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  std::string v;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const void* bytes = sqlite3_column_blob(s, 0);
      if (bytes) v.assign(static_cast<const char*>(bytes), size_t(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return v;
}

// The client in its directory, stopped with SIGTERM (and then SIGKILL) on
// every way out.
class Client {
 public:
  Client(const std::string& dir, const std::string& console)
      : pid_(kittest::Start(VNX3_PATH, {"-verbosity", "9"}, dir, console)) {}
  ~Client() { Stop(); }
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      status_ = vnxtest::WaitChild(pid_, 20000);
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = -1;
};

struct UnitRun {
  std::string console, results;
  bool intruder = false;     // the core's file in the client's directory
  bool wroteOutside = false;  // the core's file in the test's directory
  int listenerConnections = 0;
  int clientStatus = -1;
};

// One unit through the client with the test's core, confined or not.
void RunOneUnit(bool confine, UnitRun* out) {
  vnxtest::TempDir dir, outside;
  const std::string project = dir / "project";
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", project}), 0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH,
                         {"add-units", project, "1", "--core", "5", "--bodies", "6", "--steps", "40", "--frames", "4"}),
            0);
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(dir / "server.log");
  vnxtest::ScriptServer listener([](vnxtest::ScriptConnection& c) { c.Close(); });
  ASSERT_TRUE(listener.ok());

  const std::string client = dir / "client";
  ASSERT_EQ(mkdir(client.c_str(), 0755), 0);
  vnxtest::WriteFile(client + "/client.cfg",
                     "[settings]\nusername=tester\nteam=0\nasknet=no\nmachineid=1\n[http]\nactive=no\n"
                     "[clienttype]\ntype=0\n[core]\nconfine=" +
                         std::string(confine ? "yes" : "no") + "\n[servers]\nassign1host=127.0.0.1\nassign1port=" +
                         std::to_string(server.ports[0]) + "\nassign2host=127.0.0.1\nassign2port=" +
                         std::to_string(server.ports[1]) + "\n");
  const std::string core = client + "/VnxCore_5.exe";
  vnxtest::WriteFile(core, Replace(Replace(kCore, "@OUTSIDE@", outside.path()), "@PORT@",
                                   std::to_string(listener.port())));
  ASSERT_EQ(chmod(core.c_str(), 0755), 0);

  const std::string console = client + "/console.txt";
  {
    Client running(client, console);
    const std::string db = project + "/project.db";
    for (int i = 0; i < 1200 && QueryText(db, "SELECT data FROM results").empty(); i++) usleep(100000);
    for (int i = 0; i < 400 && ReadFile(console).find("+ Results successfully sent") == std::string::npos; i++)
      usleep(50000);
    out->clientStatus = running.Stop();
    out->results = QueryText(db, "SELECT data FROM results");
  }
  out->console = ReadFile(console);
  out->listenerConnections = listener.connections();
  out->intruder = vnxtest::FileExists(client + "/intruder.txt");
  out->wroteOutside = vnxtest::FileExists(outside / "from-core.txt");
}

TEST(ConfinedCore, EveryReachOutsideIsRefusedAndTheUnitStillComesBack) {
  if (!vnxtest::InEmptyNetwork()) {
    vnxtest::TempDir here;
    std::string output;
    const int status = vnxtest::RerunInEmptyNetwork(
        here.path(), "ConfinedCore.EveryReachOutsideIsRefusedAndTheUnitStillComesBack", &output);
    if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  if (vnxtest::FindProgram("python3").empty()) GTEST_SKIP() << "no python3 for the test's core";
  v3ConfineSupport kernel{};
  v3ConfineProbe(&kernel);
  const bool full = kernel.landlockAbi >= 6 && kernel.seccomp;

  const char* const kProbes[] = {"dir_write", "queue_append", "cfg_read",   "id_read",
                                 "outside_write", "tcp_connect", "udp_socket"};
  for (bool confine : {true, false}) {
    SCOPED_TRACE(confine ? "confine=yes" : "confine=no");
    UnitRun run;
    RunOneUnit(confine, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.clientStatus, 0) << run.console;
    // The unit came back through the server, computed, with the outcomes.
    ASSERT_NE(run.results.find("\nenergy_drift "), std::string::npos) << run.console;
    EXPECT_NE(run.console.find("+ Results successfully sent"), std::string::npos) << run.console;
    const bool filesRefused = confine && kernel.landlockAbi >= 1;
    for (const char* probe : kProbes) {
      const std::string name = probe;
      const bool network = name == "tcp_connect" || name == "udp_socket";
      const bool refused = confine && (network ? bool(kernel.seccomp) : filesRefused);
      const std::string line = "probe_" + name + " " + (refused ? "EACCES" : "ok") + "\n";
      EXPECT_NE(run.results.find(line), std::string::npos) << line << run.results;
      EXPECT_NE(run.console.find("Probe " + name + ": " + (refused ? "EACCES" : "ok")), std::string::npos);
    }
    EXPECT_EQ(run.intruder, !filesRefused);
    EXPECT_EQ(run.wroteOutside, !filesRefused);
    EXPECT_EQ(run.listenerConnections, confine ? 0 : 1);
    if (!confine) {
      EXPECT_NE(run.console.find("- Cores run unconfined ([core] confine=no)\n"), std::string::npos) << run.console;
    } else if (full) {
      EXPECT_NE(run.console.find("- Cores run confined: files (work/), network (none)\n"), std::string::npos)
          << run.console;
    } else {
      EXPECT_NE(run.console.find("- Cores run "), std::string::npos) << run.console;
    }
  }
}

// The sample core confined: the kernel refuses its probe of the client (it
// may not signal outside its domain), which it must take as "alive"; once
// the client has gone the probe says so, and the core ends its run.
TEST(ConfinedCore, TheSampleCoreOutlivesNoClientEvenWhenItMayNotSignalIt) {
  vnxtest::TempDir dir;
  const std::string work = dir / "work/";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // Long enough to run until the client goes, with frames short enough
  // that the lifeline is looked at often.
  vnxtest::WriteFile(work + "wudata_01.dat",
                     kit::EncodeWorkUnit(kit::MakeWorkUnit("lifeline", 16, kit::WU_MAX_STEPS, 20000, 7)));

  pid_t client = fork();  // stands in for the client: unconfined, outside the core's domain
  ASSERT_GE(client, 0);
  if (client == 0) {
    for (;;) pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{client};

  v3ConfinePlan plan{};
  const v3ConfineRequest request{work.c_str(), SAMPLECORE_PATH, 0, 99};
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  const std::string command = "exec '" + std::string(SAMPLECORE_PATH) + "' -dir '" + work + "' -suffix 01 -lifeline " +
                              std::to_string(client) + "\n";
  v3ProcessHandle core = 0;
  ASSERT_EQ(v3SpawnShellConfined(&core, command.c_str(), &plan), 0);
  v3ConfineRelease(&plan);
  struct CoreGuard {
    v3ProcessHandle child;
    ~CoreGuard() {
      int st = 0;
      if (v3SpawnWait(child, &st, 0) == -1) {
        kill(pid_t(child), SIGKILL);
        v3SpawnWait(child, &st, -1);
      }
    }
  } guard{core};

  const std::string log = work + "logfile_01.txt";
  for (int i = 0; i < 1200 && ReadFile(log).find("Finished 5 of") == std::string::npos; i++) usleep(50000);
  ASSERT_NE(ReadFile(log).find("Finished 5 of"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find("has gone"), std::string::npos) << ReadFile(log);

  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  reaper.pid = -1;
  int status = -1;
  ASSERT_EQ(v3SpawnWait(core, &status, 60000), 0) << ReadFile(log);
  EXPECT_EQ(status, 102);
  EXPECT_NE(ReadFile(log).find("has gone; stopping"), std::string::npos) << ReadFile(log);
}

}  // namespace
