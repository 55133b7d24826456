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
#include <string>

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

}  // namespace
