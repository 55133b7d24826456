// The log over a long unattended run: a week of work compressed into a busy
// run of the installed client (the sample core reporting every frame, many
// short units) must leave VNXlog.txt and its one previous generation within
// the rotation size, with the newest lines kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/ops/ops_support.h"

namespace {

using opstest::Detached;
using opstest::Installation;
using opstest::Lab;
using opstest::Launch;

// The rotation size, plus room for the one write that crosses it.
constexpr long long kLogBound = 50000 + 4096;

TEST(LogBounds, AWeekOfBusyOperationKeepsTheLogFilesWithinTheRotationSize) {
  Installation inst;
  ASSERT_TRUE(inst.ok()) << inst.log();
  // A week of four-hour units, each reporting its progress 100 times, as in
  // a volunteer's week: 42 units, 4200 progress lines echoed into the log.
  constexpr int kUnits = 42;
  Lab lab(inst, kUnits, "--bodies 8 --steps 100 --frames 100");
  ASSERT_TRUE(lab.ok()) << lab.log();
  vnxtest::TempDir home;
  const std::string dir = home / "vornex";
  std::string out;
  ASSERT_EQ(vnxtest::Shell("'" + (inst / "sbin/vnx3-setup") + "' --no-user --dir '" + dir +
                               "' --name week --server 127.0.0.1:" + std::to_string(lab.assignPort()) +
                               " --server2 127.0.0.1:" + std::to_string(lab.assign2Port()) + " 2>&1",
                           &out),
            0)
      << out;

  Launch launch;
  launch.argv = {inst / "bin/vnx3", "-verbosity", "3"};
  launch.dir = dir;
  launch.output = "/dev/null";
  Detached client(launch);
  int returned = lab.WaitReturned(kUnits, 240000, client.pid());
  int status = client.Stop(SIGTERM, 20000);
  ASSERT_EQ(returned, kUnits) << lab.Report();
  EXPECT_EQ(status, 0);

  const auto sizes = opstest::LogSizes(dir);
  long long total = 0;
  for (const auto& [name, size] : sizes) {
    EXPECT_TRUE(name == "VNXlog.txt" || name == "VNXlog-Prev.txt") << name;
    EXPECT_LE(size, kLogBound) << name;
    total += size;
  }
  EXPECT_LE(total, 2 * kLogBound);
  // The newest lines are in the current log.
  const std::string log = vnxtest::ReadFile(dir + "/VNXlog.txt");
  EXPECT_NE(log.find("\nVornex Client Shutdown.\n"), std::string::npos);
  EXPECT_NE(log.find("+ Number of Units Completed: " + std::to_string(kUnits) + "\n"), std::string::npos);
}

}  // namespace
