// The installed service unit: systemd's own verifier accepts it, its
// settings fit together, and its command line, run the way the service
// manager runs it (own session, unprivileged user, the unit's umask and
// nice level, no terminal, a clean environment, KillSignal to the whole
// control group), returns units, stops cleanly and carries on after a
// restart without losing or repeating a unit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ops/ops_support.h"

namespace {

using opstest::Detached;
using opstest::Installation;
using opstest::Lab;
using opstest::Launch;
using opstest::UnitValue;

class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { inst_ = new Installation(); }
  static void TearDownTestSuite() {
    delete inst_;
    inst_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(inst_->ok()) << inst_->log();
    unitPath_ = *inst_ / "lib/systemd/system/vornex.service";
    unit_ = opstest::ParseUnit(vnxtest::ReadFile(unitPath_));
    ASSERT_FALSE(unit_.empty());
  }
  static Installation* inst_;
  std::string unitPath_;
  std::multimap<std::string, std::string> unit_;
};
Installation* Service::inst_ = nullptr;

TEST_F(Service, SystemdVerifierAcceptsTheUnitWithoutWarnings) {
  const std::string analyze = vnxtest::FindProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string out;
  int rc = vnxtest::Shell("timeout 60 '" + analyze + "' verify '" + unitPath_ + "' 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  // Unknown keys and unparsable values are only warnings to the verifier.
  EXPECT_EQ(out, "");
}

TEST_F(Service, SettingsFitTogether) {
  const std::string dir = UnitValue(unit_, "WorkingDirectory");
  // The service manager creates /var/lib/<StateDirectory> for the user; the
  // client must work there and may write nowhere else.
  EXPECT_EQ(dir, "/var/lib/" + UnitValue(unit_, "StateDirectory"));
  EXPECT_EQ(UnitValue(unit_, "ReadWritePaths"), dir);
  EXPECT_EQ(UnitValue(unit_, "AssertPathExists"), dir + "/client.cfg");
  EXPECT_NE(UnitValue(unit_, "User"), "");
  EXPECT_NE(UnitValue(unit_, "User"), "root");
  const auto exec = opstest::SplitWords(UnitValue(unit_, "ExecStart"));
  ASSERT_FALSE(exec.empty());
  EXPECT_EQ(access(exec[0].c_str(), X_OK), 0) << exec[0];
  const std::pair<const char*, const char*> fixed[] = {
      {"KillSignal", "SIGTERM"},        // the client's orderly end
      {"KillMode", "control-group"},    // the core hears it too and can end its unit
      {"Restart", "on-failure"},        // an orderly end (status 0) is final
      {"StandardInput", "null"},        // no terminal: never wait for a key
      {"NoNewPrivileges", "yes"},
      {"PrivateTmp", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      // The service's group is the client's: a group per core run beneath
      // it, with the controllers that hold the core's share and bounds.
      {"Delegate", "cpu memory pids"},
      {"ProtectControlGroups", "no"},
  };
  for (const auto& [key, value] : fixed) EXPECT_EQ(UnitValue(unit_, key), value) << key;
  // A core left behind by a killed client is gone within 5 s of the stop.
  const int stop = std::atoi(UnitValue(unit_, "TimeoutStopSec").c_str());
  EXPECT_GT(stop, 0);
  EXPECT_LE(stop, 5);
}

TEST_F(Service, CommandLineReturnsUnitsStopsCleanlyAndResumesAfterARestart) {
  constexpr int kUnits = 4;
  // Units long enough that a core is at work most of the time.
  Lab lab(*inst_, kUnits, "--bodies 64 --steps 12000 --frames 40");
  ASSERT_TRUE(lab.ok()) << lab.log();

  // The working directory as the service manager prepares it.
  vnxtest::TempDir state;
  chmod(state.path().c_str(), 0755);
  const std::string dir = state / "vornex";
  std::string out;
  ASSERT_EQ(vnxtest::Shell("'" + (*inst_ / "sbin/vnx3-setup") + "' --no-user --dir '" + dir +
                               "' --name service --server 127.0.0.1:" + std::to_string(lab.assignPort()) +
                               " --server2 127.0.0.1:" + std::to_string(lab.assign2Port()) + " 2>&1",
                           &out),
            0)
      << out;
  Launch launch;
  launch.argv = opstest::SplitWords(UnitValue(unit_, "ExecStart"));
  launch.dir = dir;
  launch.nice = std::atoi(UnitValue(unit_, "Nice").c_str());
  launch.umask = int(std::strtol(UnitValue(unit_, "UMask").c_str(), nullptr, 8));
  if (geteuid() == 0) {
    // An unprivileged user in place of the unit's own (which this machine
    // need not have).
    launch.uid = launch.gid = 65534;
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir + "/client.cfg").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(UnitValue(unit_, "KillSignal"), "SIGTERM");
  const int stopMs = 1000 * std::atoi(UnitValue(unit_, "TimeoutStopSec").c_str());
  ASSERT_GT(stopMs, 0);

  {
    Detached client(launch);
    // Stop while the next unit's core is at work, as a stop usually finds
    // it. Whether it is at work is read with the whole group frozen, so that
    // the core cannot finish between the look and the stop; the stop is then
    // sent to the frozen group and takes effect when it goes on, for the
    // client and the core at once, as the service manager's stop does.
    bool coreAtWork = false;
    bool oneSent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!coreAtWork && client.Running() && std::chrono::steady_clock::now() < deadline) {
      if (!oneSent) {
        oneSent = vnxtest::ReadFile(dir + "/console.txt").find("+ Results successfully sent") != std::string::npos;
        if (!oneSent) usleep(50000);
        continue;
      }
      if (!client.Freeze(5000)) {
        client.Thaw();
        continue;
      }
      const std::string console = vnxtest::ReadFile(dir + "/console.txt");
      size_t working = console.rfind("Working on Unit");
      size_t sent = console.rfind("+ Results successfully sent");
      coreAtWork = working != std::string::npos && sent != std::string::npos && working > sent &&
                   console.find("Finished ", working) != std::string::npos &&
                   console.find("Finished the work unit", working) == std::string::npos &&
                   client.Members().size() > 1;
      if (coreAtWork) {
        kill(-client.pid(), SIGTERM);
      } else {
        client.Thaw();
        usleep(5000);
      }
    }
    client.Thaw();
    int status = client.Wait(stopMs);
    if (status == -1) status = client.Stop(SIGKILL, stopMs);
    const std::string console = vnxtest::ReadFile(dir + "/console.txt");
    int returned = lab.Returned();
    ASSERT_GE(returned, 1) << console << lab.Report();
    ASSERT_TRUE(coreAtWork) << console;
    EXPECT_EQ(status, 0) << console;
    EXPECT_TRUE(client.WaitGroupGone(stopMs)) << "a core outlived the stop";
    EXPECT_NE(console.find("\nVornex Client Shutdown.\n"), std::string::npos) << console;
  }
  {
    launch.output = "console2.txt";
    Detached client(launch);
    int returned = lab.WaitReturned(kUnits, 240000, client.pid());
    int status = client.Stop(SIGTERM, stopMs);
    const std::string console = vnxtest::ReadFile(dir + "/console2.txt");
    EXPECT_EQ(returned, kUnits) << console << lab.Report();
    EXPECT_EQ(status, 0) << console;
    EXPECT_TRUE(client.WaitGroupGone(stopMs));
  }
  // Every unit came back once: the server never had to refuse a repeat.
  const std::string report = lab.Report();
  EXPECT_EQ(report.find("code 434"), std::string::npos) << report;
  // Files the client made follow the unit's umask: nothing for others.
  struct stat st {};
  ASSERT_EQ(stat((dir + "/queue.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// The project server's unit: systemd's verifier accepts it; it runs as a
// system user of its own (declared for systemd-sysusers) in a sandbox, with
// the descriptor limit a flood of connections needs, the password as a
// credential and reload as SIGHUP; and its command line, with the example
// settings it ships, run the way the service manager runs it (an
// unprivileged user, the credential directory, a clean environment),
// serves, opens its request log again on reload and stops with status 0.
TEST_F(Service, ServerUnitIsConfinedAndItsCommandLineServesReloadsAndStops) {
  const std::string unitPath = *inst_ / "lib/systemd/system/vornex-server.service";
  const auto unit = opstest::ParseUnit(vnxtest::ReadFile(unitPath));
  ASSERT_FALSE(unit.empty()) << unitPath;
  const std::string analyze = vnxtest::FindProgram("systemd-analyze");
  if (!analyze.empty()) {
    std::string out;
    EXPECT_EQ(vnxtest::Shell("timeout 60 '" + analyze + "' verify '" + unitPath + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
  }
  const std::string user = UnitValue(unit, "User");
  EXPECT_EQ(user, "vornex-server");
  EXPECT_NE(vnxtest::ReadFile(*inst_ / "lib/sysusers.d/vornex-server.conf")
                .find("\nu " + user + " - \"Vornex project server\" /var/lib/" + UnitValue(unit, "StateDirectory") +
                      " /usr/sbin/nologin\n"),
            std::string::npos);
  const std::pair<const char*, const char*> fixed[] = {
      {"NoNewPrivileges", "yes"},   {"ProtectSystem", "strict"}, {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},        {"KillSignal", "SIGTERM"},   {"Restart", "on-failure"},
      {"LimitNOFILE", "65536"},     {"StandardInput", "null"},   {"CapabilityBoundingSet", ""},
      {"ExecReload", "/bin/kill -HUP $MAINPID"},
      {"LoadCredential", "db-password:/etc/vornex-server/db-password"},
      {"EnvironmentFile", "/etc/default/vornex-server"},
      {"StateDirectory", "vornex-server"}, {"LogsDirectory", "vornex-server"},
  };
  for (const auto& [key, value] : fixed) EXPECT_EQ(UnitValue(unit, key), value) << key;
  // Stopping waits for the drain (10 s by default), with room to spare.
  EXPECT_GE(std::atoi(UnitValue(unit, "TimeoutStopSec").c_str()), 30);

  // The command line with the shipped example settings: $VNXSERVER_PROJECT
  // and $VNXSERVER_OPTIONS as the service manager splits them, on free
  // loopback ports, the log where LogsDirectory= would put it.
  vnxtest::TempDir state;
  chmod(state.path().c_str(), 0755);
  std::string out;
  const std::string project = state / "project";
  ASSERT_EQ(vnxtest::Shell("'" + (*inst_ / "bin/vnxserver") + "' init '" + project + "' 2>&1", &out), 0) << out;
  const std::string example = vnxtest::ReadFile(*inst_ / "share/doc/vornex-server/examples/vornex-server.default");
  const size_t at = example.find("\nVNXSERVER_OPTIONS=\"");
  ASSERT_NE(at, std::string::npos) << example;
  const size_t from = at + strlen("\nVNXSERVER_OPTIONS=\"");
  std::vector<std::string> options = opstest::SplitWords(example.substr(from, example.find('"', from) - from));
  const uint16_t metricsPort = vnxtest::FreePort();
  uint16_t workPort = 0;
  for (size_t i = 0; i + 1 < options.size(); i++) {
    if (options[i] == "--listen") options[i + 1] = "127.0.0.1";
    if (options[i].size() > 7 && options[i].compare(options[i].size() - 5, 5, "-port") == 0) {
      const uint16_t port = vnxtest::FreePort();
      if (options[i] == "--work-port") workPort = port;
      options[i + 1] = std::to_string(port);
    }
    if (options[i] == "--metrics-listen") options[i + 1] = "127.0.0.1:" + std::to_string(metricsPort);
  }
  ASSERT_NE(workPort, 0) << example;
  const std::string logs = state / "logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  Launch launch;
  for (const std::string& word : opstest::SplitWords(UnitValue(unit, "ExecStart"))) {
    if (word == "$VNXSERVER_PROJECT") launch.argv.push_back(project);
    else if (word == "$VNXSERVER_OPTIONS") launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    else if (word.rfind("/var/log/vornex-server/", 0) == 0) launch.argv.push_back(logs + "/requests.log");
    else launch.argv.push_back(word);
  }
  ASSERT_EQ(access(launch.argv[0].c_str(), X_OK), 0) << launch.argv[0];
  // The credential as postinst leaves it for a project with no password.
  const std::string credentials = state / "credentials";
  ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
  vnxtest::WriteFile(credentials + "/db-password", "");
  launch.env.push_back("CREDENTIALS_DIRECTORY=" + credentials);
  launch.dir = state.path();
  launch.output = "server.txt";
  launch.umask = int(std::strtol(UnitValue(unit, "UMask").c_str(), nullptr, 8));
  if (geteuid() == 0) {
    launch.uid = launch.gid = 65534;
    ASSERT_EQ(vnxtest::Shell("chown -R 65534:65534 '" + project + "' '" + logs + "' '" + credentials + "'"), 0);
    ASSERT_EQ(chown(state.path().c_str(), 65534, 65534), 0);
  }
  Detached server(launch);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto text = [&] { return vnxtest::ReadFile(state / "server.txt"); };
  while (text().find("vnxserver: ready") == std::string::npos && std::chrono::steady_clock::now() < until)
    usleep(25000);
  ASSERT_NE(text().find("vnxserver: ready"), std::string::npos) << text();
  const std::string curl = vnxtest::FindProgram("curl");
  if (!curl.empty()) {
    out.clear();
    EXPECT_EQ(vnxtest::Shell("'" + curl + "' -s -f http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics", &out),
              0);
    EXPECT_NE(out.find("vnxserver_database_up{server=\""), std::string::npos) << out;
    out.clear();
    vnxtest::Shell("'" + curl + "' -s -o /dev/null http://127.0.0.1:" + std::to_string(workPort) + "/cores/one", &out);
  }
  // Reload, as ExecReload does it, after a rotation.
  const std::string log = logs + "/requests.log";
  while (vnxtest::ReadFile(log).find("/cores/one") == std::string::npos && std::chrono::steady_clock::now() < until)
    usleep(25000);
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  while (text().find("opened again") == std::string::npos && std::chrono::steady_clock::now() < until) usleep(25000);
  EXPECT_NE(text().find("opened again"), std::string::npos) << text();
  EXPECT_TRUE(server.Running()) << text();
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0) << "a new log by the old name";
  EXPECT_EQ(st.st_mode & 07, 0u) << "the unit's umask";
  const int stopMs = 1000 * std::atoi(UnitValue(unit, "TimeoutStopSec").c_str());
  EXPECT_EQ(server.Stop(SIGTERM, stopMs), 0) << text();
  EXPECT_NE(vnxtest::ReadFile(log + ".1").find("/cores/one"), std::string::npos);
}

}  // namespace
