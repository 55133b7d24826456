// The client run the way an operator, a script or a service manager runs
// it: the exit status of each way a run ends, one client per directory
// (beside a running client, after a SIGKILL, with a lock file that cannot be
// used), a client without an assignment server (inside a network namespace
// without network, so that a faulty build cannot reach anything), and
// settings that do not load while no terminal is there to fix them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "queue/queue.h"
#include "testing/client_config.h"
#include "testing/protocol_server.h"
#include "testing/support.h"
#include "tests/ops/ops_support.h"

namespace {

using opstest::Detached;
using opstest::Launch;
using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::TempDir;
using vnxtest::WriteFile;

const std::string kVnx3 = std::string(VNX_BINARY_DIR) + "/vnx3";
constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kNobody = 65534;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Outcome {
  int status;       // the shell's view: 0..255, -1 when it could not run
  std::string out;  // standard output and error
};

// Runs vnx3 with args to its end in dir, standard input at end of input;
// `prefix` goes in front of the program (unshare, setpriv).
Outcome RunClient(const std::string& dir, const std::string& args, const std::string& prefix = "",
                  const std::string& program = kVnx3) {
  Outcome o;
  o.status = vnxtest::Shell("cd '" + dir + "' && exec timeout 120 " + prefix + " '" + program + "' " + args +
                                " </dev/null 2>&1",
                            &o.out);
  return o;
}

// True when this machine can make a network namespace (root, unshare).
bool CanIsolateNetwork() { return vnxtest::Shell("unshare --net true >/dev/null 2>&1") == 0; }

std::string Settings(int assignPort, const std::string& http = "[http]\nactive=no\n") {
  return vnxtest::ClientConfigText({.username = "ops",
                                    .http = http,
                                    .assign1Port = uint16_t(assignPort),
                                    .assign2Port = uint16_t(assignPort),
                                    .blankLines = true});
}

// A directory that loads without the network: settings naming a closed
// loopback port as both assignment servers, and a stored user ID.
void Configured(const std::string& dir) {
  WriteFile(dir + "/client.cfg", Settings(vnxtest::FreePort()));
  WriteFile(dir + "/machinedependent.dat", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

// queue.dat with the given slots set (status per index); DONE and READY
// units name 127.0.0.1:resultsPort as their results server.
void WriteQueue(const std::string& dir, const std::map<uint32_t, uint32_t>& slots, int resultsPort) {
  WorkQueue* q = NewQueue();
  ASSERT_NE(q, nullptr);
  for (const auto& [index, status] : slots) {
    QueueEntry& e = q->entries[index];
    e.status = status;
    WorkHeaderSet32(e.unitHeader, WH_TYPE, STORED_UNIT_TYPE);
    WorkHeaderSet32(e.unitHeader, WH_CORE_NUMBER, 1);
    WorkHeaderSet32(e.unitHeader, WH_SERVER_ADDRESS, kLoopback);
    WorkHeaderSet32(e.unitHeader, WH_SERVER_PORT, uint32_t(resultsPort));
    if (status == QUEUE_DONE) {
      char name[64];
      snprintf(name, sizeof name, "/work/wuresults_%02u.dat", unsigned(index));
      mkdir((dir + "/work").c_str(), 0755);
      WriteFile(dir + name, "RESULT");
    }
  }
  uint8_t image[QUEUE_FILE_SIZE];
  EncodeQueue(*q, image);
  FreeQueue(q);
  WriteFile(dir + "/queue.dat", std::string(reinterpret_cast<char*>(image), sizeof image));
}

// Every file under dir (relative name to content), for "nothing written".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::string list;
  vnxtest::Shell("cd '" + dir + "' && find . -type f -o -type l | sort", &list);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(pos, end - pos);
    if (!name.empty()) files[name] = ReadFile(dir + "/" + name);
    pos = end + 1;
  }
  return files;
}

// Waits up to timeoutMs until the file holds text. Returns what it held last.
std::string WaitForText(const std::string& path, const std::string& text, int timeoutMs) {
  std::string content;
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    content = ReadFile(path);
    if (content.find(text) != std::string::npos) break;
    SleepMs(50);
  }
  return content;
}

// The process id written in the directory's lock file, 0 when none.
long LockPid(const std::string& dir) { return std::atol(ReadFile(dir + "/client.lock").c_str()); }

// Waits until the client has taken the lock and got past start-up to its
// first exchange (or ended). Returns the console seen last.
std::string WaitRunning(Detached& client, const std::string& dir, const std::string& console) {
  std::string text;
  for (int waited = 0; waited < 60000 && client.Running(); waited += 50) {
    text = ReadFile(dir + "/" + console);
    if (LockPid(dir) == client.pid() && text.find("Could not connect to Assignment Server") != std::string::npos)
      break;
    SleepMs(50);
  }
  return text;
}

Launch ClientLaunch(const std::string& dir, const std::string& console = "console.txt") {
  Launch launch;
  launch.argv = {kVnx3};
  launch.dir = dir;
  launch.output = console;
  return launch;
}

// ---------------------------------------------------------------------------
// Exit statuses.

TEST(ExitStatus, OneShotModesSayWhetherTheyDidWhatWasAsked) {
  vnxtest::PacketServer results;
  ASSERT_TRUE(results.ok());
  vnxtest::WireHeaderFields ack;
  ack.type = 400;
  const int closed = vnxtest::FreePort();
  struct Case {
    const char* what;
    std::string args;
    std::map<uint32_t, uint32_t> queue;
    int resultsPort;
    int status;
    std::string says;
  } cases[] = {
      {"a slot that does not exist", "-send 99", {}, closed, 1, "- Failed to send unit 99 to server\n"},
      {"a unit that is not finished", "-send 3", {{3, QUEUE_READY}}, closed, 1,
       "- Failed to send unit 03 to server\n"},
      {"an upload that failed", "-send all", {{2, QUEUE_DONE}, {4, QUEUE_DONE}}, closed, 1,
       "- Failed to send all units to server\n"},
      {"nothing to send", "-send all", {{3, QUEUE_READY}}, closed, 0, "Attempting to return result(s)"},
      {"an upload that was accepted", "-send 2", {{2, QUEUE_DONE}}, results.port(), 0,
       "Attempting to return result(s)"},
      {"a delete without a core to clean up", "-delete 5", {{5, QUEUE_READY}}, closed, 1,
       "- Failed to delete the requested work unit\n"},
      {"a bad command line", "-send", {}, closed, 2, "Bad Argument(s) received\n"},
  };
  // The cases run at once, each in its own directory: every run but the
  // bad command line measures the machine first, which takes seconds.
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    Configured(dirs.back()->path());
    WriteQueue(dirs.back()->path(), c.queue, c.resultsPort);
    if (c.resultsPort == results.port()) results.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(ack)));
  }
  Outcome outcomes[kCases];
  std::vector<std::thread> runs;
  for (size_t i = 0; i < kCases; i++)
    runs.emplace_back([&, i] { outcomes[i] = RunClient(dirs[i]->path(), cases[i].args); });
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < kCases; i++) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.out;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << c.what << "\n" << o.out;
    if (c.status == 0) {
      EXPECT_EQ(o.out.find("Failed"), std::string::npos) << c.what << "\n" << o.out;
    }
  }
  EXPECT_EQ(results.Requests().size(), 1u);
  EXPECT_EQ(results.Pending(), 0u);
}

TEST(ExitStatus, SigtermAndSigintAreOrderlyEnds) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Configured(dir.path());
    Detached client(ClientLaunch(dir.path()));
    std::string console = WaitRunning(client, dir.path(), "console.txt");
    const int status = client.Stop(sig, 30000);
    console = ReadFile(dir / "console.txt");
    EXPECT_EQ(status, 0) << sig << "\n" << console;
    EXPECT_NE(console.find("\nVornex Client Shutdown.\n"), std::string::npos) << console;
    // The start-up log names the servers in use, and a failed exchange the
    // host and port it tried.
    const std::string port = std::to_string(std::atoi(
        ReadFile(dir / "client.cfg").substr(ReadFile(dir / "client.cfg").find("assign1port=") + 12).c_str()));
    EXPECT_NE(console.find("- Assignment servers: 127.0.0.1:" + port + " (primary), 127.0.0.1:" + port +
                           " (secondary)\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("+ Could not connect to Assignment Server\n"), std::string::npos) << console;
    EXPECT_NE(console.find("- Tried 127.0.0.1 port " + port + "\n"), std::string::npos) << console;
  }
}

// A full queue the client cannot make room in (every slot finished and
// unsent, and queue.dat cannot be replaced) ends with 1, so that the service
// manager's Restart=on-failure starts it again.
TEST(ExitStatus, FullWorkQueueIsAFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as an unprivileged user";
  TempDir root;
  chmod(root.path().c_str(), 0755);
  const std::string dir = root / "client";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  Configured(dir);
  std::map<uint32_t, uint32_t> full;
  for (uint32_t i = 0; i < QUEUE_SLOTS; i++) full[i] = QUEUE_DONE;
  WriteQueue(dir, full, vnxtest::FreePort());
  WriteFile(dir + "/MyVornex.html", "page");
  WriteFile(dir + "/client.lock", "");
  ASSERT_EQ(vnxtest::Shell("chown -R 65534:65534 '" + dir + "' && chmod 0555 '" + dir + "'"), 0);
  Outcome o = RunClient(dir, "", "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("Fatal: Work queue full\n"), std::string::npos) << o.out;
  chmod(dir.c_str(), 0755);
}

// ---------------------------------------------------------------------------
// No assignment server named: no look-up, no connection, status -1.

TEST(NoServer, EndsAtOnceNamingTheMissingSetting) {
  if (BuildAssignServerHost(0)[0] != '\0') GTEST_SKIP() << "this build names an assignment server";
  if (!CanIsolateNetwork()) GTEST_SKIP() << "cannot make a network namespace here (needs root and unshare)";
  struct Case {
    const char* what;
    bool storedId;
    std::string args;
  } cases[] = {
      {"first start", false, ""},
      {"a stored user ID", true, ""},
      {"-send all", true, "-send all"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string cfg = "[settings]\nusername=ops\nasknet=no\nmachineid=1\n\n[http]\nactive=no\n";
    WriteFile(dir / "client.cfg", cfg);
    if (c.storedId) WriteFile(dir / "machinedependent.dat", std::string(8, '\x07'));
    Outcome o = RunClient(dir.path(), c.args, "unshare --net");
    EXPECT_EQ(o.status, 255) << c.what << "\n" << o.out;
    EXPECT_NE(o.out.find("Fatal: no assignment server is named: set assign1host (and assign1port) under "
                         "[servers] in client.cfg, see docs/configuration.md; or run vnx3 -config.\n"),
              std::string::npos)
        << c.what << "\n" << o.out;
    EXPECT_EQ(o.out.find("Requesting User ID"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Could not connect"), std::string::npos) << o.out;
    EXPECT_EQ(ReadFile(dir / "client.cfg"), cfg);
  }
}

// ---------------------------------------------------------------------------
// Servers named by the build.

// A client built with VNX_ASSIGN_SERVERS uses them when client.cfg names no
// server, and client.cfg overrides them; -config then does not ask for one.
// The option's bad values stop the configuration.
TEST(BuildServers, OptionGivesTheDefaultsAndClientCfgOverridesThem) {
  TempDir tree;
  const std::string cmake = "'" VNX_CMAKE_COMMAND "' -S '" VNX_SOURCE_DIR "' -B '" + tree.path() +
                            "' -DVNX_TESTS=OFF -DVNX_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0";
  for (const char* bad : {"assign.example", "a:0", "a:65536", "a:1,b:2,c:3", "a b:80"}) {
    std::string out;
    EXPECT_NE(vnxtest::Shell("timeout 120 " + cmake + " '-DVNX_ASSIGN_SERVERS=" + bad + "' 2>&1", &out), 0) << bad;
    EXPECT_NE(out.find("VNX_ASSIGN_SERVERS"), std::string::npos) << bad << "\n" << out;
  }
  vnxtest::PacketServer primary;
  ASSERT_TRUE(primary.ok());
  const int secondary = vnxtest::FreePort();
  std::string out;
  ASSERT_EQ(vnxtest::Shell("timeout 240 " + cmake + " -DVNX_ASSIGN_SERVERS=127.0.0.1:" +
                               std::to_string(primary.port()) + ",localhost:" + std::to_string(secondary) +
                               " >/dev/null 2>&1 && timeout 600 '" VNX_CMAKE_COMMAND "' --build '" + tree.path() +
                               "' -j4 --target vnx3 2>&1",
                           &out),
            0)
      << out;
  const std::string built = tree / "vnx3";

  // No [servers]: the build's servers, the first asked for the user ID.
  TempDir dir;
  const std::string cfg = "[settings]\nusername=ops\nasknet=no\nmachineid=1\n\n[http]\nactive=no\n\n";
  WriteFile(dir / "client.cfg", cfg);
  primary.Script(vnxtest::HttpResponse(200, std::string(8, '\x05')));
  {
    Launch launch = ClientLaunch(dir.path());
    launch.argv = {built};
    Detached client(launch);
    EXPECT_TRUE(primary.WaitForRequests(2, 60000)) << ReadFile(dir / "console.txt");
    EXPECT_EQ(client.Stop(SIGTERM, 30000), 0);
  }
  const std::string console = ReadFile(dir / "console.txt");
  EXPECT_NE(console.find("- Assignment servers: 127.0.0.1:" + std::to_string(primary.port()) +
                         " (primary), localhost:" + std::to_string(secondary) + " (secondary)\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(ReadFile(dir / "machinedependent.dat"), std::string(8, '\x05'));
  // -config at the end of input: the server question is not asked, and the
  // client goes on to work once the dialogue is over.
  {
    Launch launch = ClientLaunch(dir.path(), "config.txt");
    launch.argv = {built, "-config"};
    Detached client(launch);
    const std::string text = WaitForText(dir / "config.txt", "- Assignment servers:", 60000);
    EXPECT_NE(text.find("Change advanced options"), std::string::npos) << text;
    EXPECT_EQ(text.find("Primary assignment server"), std::string::npos) << text;
    EXPECT_EQ(client.Stop(SIGTERM, 30000), 0) << text;
  }
  // client.cfg overrides the build, key by key.
  WriteFile(dir / "client.cfg", cfg + "[servers]\nassign1host=127.0.0.2\nassign2port=9\n");
  Outcome o = RunClient(dir.path(), "-queueinfo", "", built);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("- Assignment servers: 127.0.0.2:8080 (primary), localhost:9 (secondary)\n"),
            std::string::npos)
      << o.out;
}

// ---------------------------------------------------------------------------
// Settings that do not load, without a terminal.

TEST(BrokenSettings, WithoutATerminalTheFileAndTheModeStay) {
  if (!CanIsolateNetwork()) GTEST_SKIP() << "cannot make a network namespace here (needs root and unshare)";
  for (const std::string args : {"", "-queueinfo", "-send all"}) {
    TempDir dir;
    // The proxy is on, with a host and no port.
    const std::string cfg = Settings(vnxtest::FreePort(), "[http]\nactive=yes\nhost=127.0.0.1\n");
    WriteFile(dir / "client.cfg", cfg);
    WriteFile(dir / "machinedependent.dat", std::string(8, '\x07'));
    Outcome o = RunClient(dir.path(), args, "unshare --net");
    EXPECT_EQ(o.status, 255) << args << "\n" << o.out;
    EXPECT_NE(o.out.find("Fatal: The settings could not be loaded (the proxy is switched on but [http] port is "
                         "missing); run vnx3 -config at a terminal.\n"),
              std::string::npos)
        << args << "\n" << o.out;
    EXPECT_EQ(o.out.find("Configuring Vornex"), std::string::npos) << o.out;
    EXPECT_EQ(ReadFile(dir / "client.cfg"), cfg) << args;
    EXPECT_FALSE(FileExists(dir / "queue.dat")) << args;
  }
}

// ---------------------------------------------------------------------------
// One client per directory.

TEST(DirectoryLock, SecondClientAndOneShotModesBesideARunningClient) {
  TempDir dir;
  Configured(dir.path());
  WriteQueue(dir.path(), {{5, QUEUE_DONE}}, vnxtest::FreePort());
  Detached first(ClientLaunch(dir.path(), "first.txt"));
  std::string console = WaitRunning(first, dir.path(), "first.txt");
  ASSERT_TRUE(first.Running()) << console;
  ASSERT_EQ(ReadFile(dir / "client.lock"), std::to_string(first.pid()) + "\n");
  // Frozen, the running client writes nothing while the others try.
  ASSERT_EQ(kill(-first.pid(), SIGSTOP), 0);
  const auto before = Snapshot(dir.path());
  const std::string refusal =
      "Another Vornex client (process " + std::to_string(first.pid()) + ") is working in this directory; exiting.\n";
  for (const std::string args : {"", "-send all", "-send 5", "-delete 3", "-config", "-verbosity 9"}) {
    Outcome o = RunClient(dir.path(), args);
    EXPECT_EQ(o.status, 1) << args << "\n" << o.out;
    EXPECT_NE(o.out.find(refusal), std::string::npos) << args << "\n" << o.out;
    EXPECT_EQ(o.out.find("Vornex Client Version"), std::string::npos) << args << "\n" << o.out;
    EXPECT_EQ(Snapshot(dir.path()), before) << args;
  }
  Outcome info = RunClient(dir.path(), "-queueinfo");
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Another Vornex client (process " + std::to_string(first.pid()) +
                          ") is working in this directory; its queue is shown, no file is changed.\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("Queue Status:\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\n05  DONE "), std::string::npos) << info.out;
  EXPECT_EQ(Snapshot(dir.path()), before);
  ASSERT_EQ(kill(-first.pid(), SIGCONT), 0);
  EXPECT_EQ(first.Stop(SIGTERM, 30000), 0) << ReadFile(dir / "first.txt");
  // The file stays, naming the last holder.
  EXPECT_EQ(ReadFile(dir / "client.lock"), std::to_string(first.pid()) + "\n");
}

TEST(DirectoryLock, KilledClientsDirectoryIsTakenOverAtOnce) {
  TempDir dir;
  Configured(dir.path());
  Detached first(ClientLaunch(dir.path(), "first.txt"));
  std::string console = WaitRunning(first, dir.path(), "first.txt");
  ASSERT_TRUE(first.Running()) << console;
  const pid_t killed = first.pid();
  EXPECT_EQ(first.Stop(SIGKILL, 30000), 128 + SIGKILL);
  ASSERT_EQ(ReadFile(dir / "client.lock"), std::to_string(killed) + "\n");  // left as it was

  Detached second(ClientLaunch(dir.path(), "second.txt"));
  console = WaitRunning(second, dir.path(), "second.txt");
  EXPECT_TRUE(second.Running()) << console;
  EXPECT_EQ(console.find("Another Vornex client"), std::string::npos) << console;
  EXPECT_EQ(ReadFile(dir / "client.lock"), std::to_string(second.pid()) + "\n");
  EXPECT_EQ(second.Stop(SIGTERM, 30000), 0) << ReadFile(dir / "second.txt");
}

TEST(DirectoryLock, LockFileThatCannotBeUsedStopsTheClient) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    void (*prepare)(const std::string& dir, const std::string& outside);
    bool asNobody;  // run as an unprivileged user (root passes every permission check)
    std::string reason;
  } cases[] = {
      {"a symbolic link",
       [](const std::string& dir, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), (dir + "/client.lock").c_str()), 0);
       },
       false, "not a regular file"},
      {"a dangling symbolic link",
       [](const std::string& dir, const std::string& outside) {
         ASSERT_EQ(symlink((outside + ".new").c_str(), (dir + "/client.lock").c_str()), 0);
       },
       false, "not a regular file"},
      {"a directory", [](const std::string& dir, const std::string&) { mkdir((dir + "/client.lock").c_str(), 0755); },
       false, "not a regular file"},
      {"a named pipe", [](const std::string& dir, const std::string&) { mkfifo((dir + "/client.lock").c_str(), 0644); },
       false, "not a regular file"},
      {"a directory without write permission", [](const std::string&, const std::string&) {}, true,
       "Permission denied"},
      {"a lock file the user may not write",
       [](const std::string& dir, const std::string&) {
         WriteFile(dir + "/client.lock", "");
         chmod((dir + "/client.lock").c_str(), 0644);
         chmod(dir.c_str(), 0777);
       },
       true, "Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.asNobody && !root) continue;
    TempDir top;
    chmod(top.path().c_str(), 0755);
    const std::string dir = top / "client";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string outside = top / "precious";
    WriteFile(outside, "keep me\n");
    Configured(dir);
    chmod((dir + "/client.cfg").c_str(), 0644);
    chmod((dir + "/machinedependent.dat").c_str(), 0644);
    c.prepare(dir, outside);
    const auto before = Snapshot(dir);
    Outcome o = RunClient(dir, "", c.asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "");
    EXPECT_EQ(o.status, 1) << c.what << "\n" << o.out;
    EXPECT_NE(o.out.find("Fatal: Could not lock client.lock in this directory (" + c.reason + "); exiting.\n"),
              std::string::npos)
        << c.what << "\n" << o.out;
    EXPECT_EQ(Snapshot(dir), before) << c.what;
    EXPECT_FALSE(FileExists(dir + "/VNXlog.txt")) << c.what;
    EXPECT_EQ(ReadFile(outside), "keep me\n") << c.what;
    EXPECT_FALSE(FileExists(outside + ".new")) << c.what;
  }
  if (!root) GTEST_SKIP() << "the permission cases need root to run the client as another user";
}

}  // namespace
