// The vnx3 program itself, run in a private directory: the bad-argument
// path (status 2), -license, and the -queueinfo and -delete runs with their
// exact texts and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "queue/queue.h"
#include "testing/client_config.h"
#include "testing/lock_holder.h"
#include "testing/net_script.h"
#include "testing/netns.h"
#include "testing/support.h"
#include "v3/time.h"

using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::TempDir;
using vnxtest::WriteFile;

namespace {

const std::string kProgram = std::string(VNX_BINARY_DIR) + "/vnx3";

const std::string kUsage =
    "Vornex Version 3.24\nUsage:   vnx3 [-mode]\n\n"
    "modes:\n"
    "  -config      Configure user information\n"
    "  -queueinfo   Get information on queued work units\n"
    "  -delete x    Delete item #x from work queue\n"
    "  -send x      Send result #x to server. Use x=all to send all results\n"
    "  -verbosity x Sets the output level, from 1 to 9 (max). The default is 3\n"
    "  -pause       Pause after finishing & trying to send current unit\n"
    "  -forceasm    Force core assembly optimizations to be used if available\n"
    "  -advmethods  Use new advanced scientific menthods (beta)\n"
    "  -freeBSD     Make brandelf system call on downloaded cores.\n"
    "\n";

const std::string kNote =
    "\nNote: Please read the license agreement (vnx3 -license). Further \nuse of this software "
    "requires that you have read and accepted this agreement.\n\n";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FileExists(kProgram)) << "build vnx3 first"; }

  // Runs vnx3 with args in the test directory, standard input empty.
  int Run(const std::string& args, std::string* out) {
    return vnxtest::Shell("cd '" + dir_.path() + "' && exec timeout 120 '" + kProgram + "' " + args +
                              " </dev/null 2>&1",
                          out);
  }

  // Settings that load without the network: a stored user ID.
  void Configured() {
    WriteFile(dir_ / "client.cfg",
              vnxtest::ClientConfigText({.team = "7", .assign1Port = vnxtest::FreePort(), .blankLines = true}));
    WriteFile(dir_ / "machinedependent.dat", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  }

  // A queue file whose unit `ready` is READY for core 1; currentIndex as
  // given; a deadline that many seconds from now when deadlineIn is not 0.
  void QueueWithUnit(uint32_t ready, uint32_t currentIndex, int64_t deadlineIn = 0) {
    WorkQueue* q = NewQueue();
    ASSERT_NE(q, nullptr);
    q->currentIndex = currentIndex;
    q->entries[ready].status = QUEUE_READY;
    v3TimeNow(&q->entries[ready].downloadTime);
    if (deadlineIn != 0) {
      q->entries[ready].hasDeadline = 1;
      q->entries[ready].deadlineTime = v3TimeFromSeconds(q->entries[ready].downloadTime.seconds + deadlineIn);
    }
    WorkHeaderSet32(q->entries[ready].unitHeader, WH_TYPE, STORED_UNIT_TYPE);
    WorkHeaderSet32(q->entries[ready].unitHeader, WH_CORE_NUMBER, 1);
    uint8_t image[QUEUE_FILE_SIZE];
    EncodeQueue(*q, image);
    FreeQueue(q);
    WriteFile(dir_ / "queue.dat", std::string(reinterpret_cast<char*>(image), sizeof image));
  }

  TempDir dir_;
};

TEST_F(ProgramTest, BadArgumentsPrintTheReasonAndUsageThenShutDown) {
  struct Case {
    std::string args, message;
  } cases[] = {
      {"-delete 10", "Error: Argument to -delete out of range. Must be <10"},
      {"-delete", "Error: -delete must be followed by an argument\n"},
      {"-delete abc", "Error: -delete must be followed by a number\n"},
      {"-verbosity 0", "Error: Verbosity must be between 1 (min) and 9 (max)"},
      {"-verbosity 10", "Error: Verbosity must be between 1 (min) and 9 (max)"},
      {"-verbosity", "Error: -verbosity must be followed by an argument\n"},
      {"-send", "Error: -send must be followed by an argument\n"},
      {"-send ALL", "Error: -send must be followed by a number or all\n"},
      {"-Config", "Bad argument: -Config\n"},
      {"-config -pause -bogus", "Vornex User Configuration\n\nBad argument: -bogus\n"},
      // Two one-shot modes would perform only the last.
      {"-send 1 -delete 2", "Error: only one of -delete, -send and -queueinfo may be given\n"},
      {"-delete 2 -send all", "Error: only one of -delete, -send and -queueinfo may be given\n"},
      {"-queueinfo -delete 2", "Error: only one of -delete, -send and -queueinfo may be given\n"},
      {"-delete 1 -verbosity 4 -delete 2", "Error: only one of -delete, -send and -queueinfo may be given\n"},
      // The option's own fault comes first, as the options are read; the
      // one-mode rule is for a command line that parsed.
      {"-send 3 -delete", "Error: -delete must be followed by an argument\n"},
      {"-queueinfo -delete 12", "Error: Argument to -delete out of range. Must be <10"},
      {"-delete 1 -send", "Error: -send must be followed by an argument\n"},
      {"-send all -queueinfo -bogus", "Bad argument: -bogus\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Run(c.args, &out), 2) << c.args;
    EXPECT_EQ(out, kNote + c.message + "Bad Argument(s) received\n\n" + kUsage +
                       "Please note the above recognized flags and try again.\n"
                       "Press any key to exit.\n"
                       "\nVornex Client Shutdown.\n")
        << c.args;
  }
  EXPECT_FALSE(FileExists(dir_ / "VNXlog.txt"));  // the log is opened after parsing
}

TEST_F(ProgramTest, LicenseEndsTheRunEvenBeforeBadArguments) {
  std::string out;
  EXPECT_EQ(Run("-license -bogus", &out), 0);
  EXPECT_EQ(out.rfind(kNote + "Vornex Client License Agreement\n", 0), 0u) << out;
  EXPECT_EQ(out.find("Bad"), std::string::npos);
  EXPECT_EQ(out.find("Shutdown"), std::string::npos);
}

TEST_F(ProgramTest, QueueInfoPrintsTheQueueAndShutsDownWithoutBenchmark) {
  Configured();
  QueueWithUnit(4, 10);
  std::string out;
  EXPECT_EQ(Run("-queueinfo -verbosity 6", &out), 0);
  EXPECT_NE(out.find("\n# Linux Console Edition ###"), std::string::npos) << out;
  EXPECT_NE(out.find("Arguments: -queueinfo -verbosity 6 \n\n"), std::string::npos);
  EXPECT_NE(out.find("] - Bad Index stored in Work Queue. Has been reset to zero.\n"), std::string::npos);
  EXPECT_NE(out.find("] Queue Status:\n"), std::string::npos);
  EXPECT_EQ(out.find("Benchmarking"), std::string::npos);
  const std::string end = "] ***** Got a SIGTERM signal (15) from OS\n\nVornex Client Shutdown.\n";
  ASSERT_GE(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end);
  // What the console showed after the note is also in the log.
  std::string log = ReadFile(dir_ / "VNXlog.txt");
  EXPECT_EQ(out.substr(kNote.size()), log.substr(log.find("\n\n--- Opening Log file")));
}

// A work server's core name that would forge a log line and retitle the
// terminal reaches the report escaped.
TEST_F(ProgramTest, QueueInfoShowsAHostileCoreNameEscaped) {
  Configured();
  QueueWithUnit(4, 4);
  std::string image = ReadFile(dir_ / "queue.dat");
  const std::string name = "X\n[00:00:00] + Results successfully sent\x1b]0;owned\x07";
  image.replace(QF_ENTRIES + 4 * QUEUE_ENTRY_SIZE + QE_UNIT_HEADER + WH_CORE_NAME, name.size(), name);
  WriteFile(dir_ / "queue.dat", image);
  std::string out;
  EXPECT_EQ(Run("-queueinfo", &out), 0);
  EXPECT_NE(out.find("04 *READY     \"X\\n[00:00:00] + Results successfully sent\\x1b]0;owned\\x07\" (1) "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("\n[00:00:00] + Results"), std::string::npos);
}

TEST_F(ProgramTest, DeleteRunsTheCoreCleanupAndFreesTheSlot) {
  Configured();
  QueueWithUnit(3, 3);
  ASSERT_EQ(vnxtest::Shell("cd '" + dir_.path() + "' && mkdir work && cp '" VNX_SOURCE_DIR
                           "/client/testdata/testcore.sh' VnxCore_1.exe && echo data > work/wudata_03.dat"),
            0);
  std::string out;
  EXPECT_EQ(Run("-delete 3", &out), 0);
  EXPECT_NE(out.find("] Deleting work unit #3 from work queue...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to delete"), std::string::npos);
  EXPECT_NE(out.find("\nVornex Client Shutdown.\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "work/testcore.calls").find("-dir work/ -suffix 03 -cleanup -lifeline "), 0u);
  EXPECT_FALSE(FileExists(dir_ / "work/wudata_03.dat"));
  std::string image = ReadFile(dir_ / "queue.dat");
  ASSERT_EQ(image.size(), QUEUE_FILE_SIZE);
  EXPECT_EQ(image[QF_ENTRIES + 3 * QUEUE_ENTRY_SIZE + QE_STATUS], 0);

  // Unit 5 has no core file: the failure is reported, also in the status.
  EXPECT_EQ(Run("-delete 5 -verbosity 6", &out), 1);
  EXPECT_NE(out.find("- Warning: Could not delete all work unit files (5): Core file absent\n"), std::string::npos);
  EXPECT_NE(out.find("- Failed to delete the requested work unit\n"), std::string::npos);
}

// A configured directory whose client has no user ID yet: -queueinfo and
// -delete need nothing from the network, so they ask no assignment server
// (a listener stands at both server ports and counts) and end at once,
// instead of retrying the ID request for an hour and more. Nothing leaves
// the machine: the test runs in a network namespace with only loopback.
TEST_F(ProgramTest, OneShotModesWithoutAUserIdAskNoServerAndEndAtOnce) {
  if (!vnxtest::InEmptyNetwork()) {
    TempDir here;
    std::string output;
    const int status = vnxtest::RerunInEmptyNetwork(
        here.path(), "ProgramTest.OneShotModesWithoutAUserIdAskNoServerAndEndAtOnce", &output);
    if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  vnxtest::ScriptServer listener([](vnxtest::ScriptConnection& c) { c.Close(); });
  ASSERT_TRUE(listener.ok());
  struct Case {
    const char* what;
    uint16_t serverPort;  // 0: no [servers] section
  } cases[] = {{"servers named", listener.port()}, {"no servers named", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "client.cfg",
              vnxtest::ClientConfigText({.assign1Port = c.serverPort, .assign2Port = c.serverPort}));
    ASSERT_EQ(vnxtest::Shell("cd '" + dir.path() + "' && mkdir work && cp '" VNX_SOURCE_DIR
                             "/client/testdata/testcore.sh' VnxCore_0.exe"),  // an empty slot's core number
              0);
    // A bound on the wait only: the ID request retried for 85 minutes.
    auto run = [&dir](const std::string& args, std::string* out) {
      return vnxtest::Shell("cd '" + dir.path() + "' && exec timeout 30 '" + kProgram + "' " + args +
                                " </dev/null 2>&1",
                            out);
    };
    std::string out;
    EXPECT_EQ(run("-queueinfo", &out), 0) << out;
    EXPECT_NE(out.find("] Queue Status:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CURRENT QUEUE: \n00 *EMPTY    \n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nVornex Client Shutdown.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Could not get ID"), std::string::npos) << out;
    EXPECT_EQ(out.find("Fatal"), std::string::npos) << out;

    EXPECT_EQ(run("-delete 3", &out), 0) << out;
    EXPECT_NE(out.find("] Deleting work unit #3 from work queue...\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed to delete"), std::string::npos) << out;
    EXPECT_EQ(out.find("Could not get ID"), std::string::npos) << out;
    EXPECT_NE(out.find("\nVornex Client Shutdown.\n"), std::string::npos) << out;

    // No ID was obtained or made up; the next normal run asks for one.
    EXPECT_FALSE(FileExists(dir / "machinedependent.dat"));
  }
  EXPECT_EQ(listener.connections(), 0);
}

// Beside a running client that has not saved its first queue yet, the
// report shows the empty queue and ends with 0, as for any report.
TEST_F(ProgramTest, QueueInfoBesideARunningClientWithNoQueueYetShowsAnEmptyQueue) {
  Configured();
  vnxtest::LockHolder holder(dir_.path());
  ASSERT_TRUE(holder.ok());
  std::string out;
  EXPECT_EQ(Run("-queueinfo", &out), 0) << out;
  EXPECT_NE(out.find("is working in this directory; its queue is shown, no file is changed.\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Could not read the work queue"), std::string::npos) << out;
  std::string empty = "CURRENT QUEUE: \n";
  for (int i = 0; i < 10; i++) empty += "0" + std::to_string(i) + (i == 0 ? " *" : "  ") + "EMPTY    \n";
  EXPECT_NE(out.find(empty), std::string::npos) << out;
  EXPECT_FALSE(FileExists(dir_ / "queue.dat"));
}

// The client stops a core for its passed deadline; the core ignores the
// signal and works on. A SIGTERM to the client (a service stop) still ends
// it at once, with the shutdown line and status 0.
TEST_F(ProgramTest, SigtermEndsTheClientAfterADeadlineInterrupt) {
  Configured();
  QueueWithUnit(2, 2, 40);
  ASSERT_EQ(vnxtest::Shell("cd '" + dir_.path() + "' && mkdir work && cp '" VNX_SOURCE_DIR
                           "/client/testdata/testcore.sh' VnxCore_1.exe && echo data > work/wudata_02.dat && "
                           "echo 'ticks=1000 term=ignore' > work/testcore.plan"),
            0);
  const pid_t pid = vnxtest::StartInDir(dir_.path(), kProgram, {"-verbosity", "6"}, /*ownGroup=*/true);
  ASSERT_GT(pid, 0);
  auto console = [this] { return FileExists(dir_ / "console.txt") ? ReadFile(dir_ / "console.txt") : ""; };
  for (int i = 0; i < 1200 && console().find("Going to interrupt core") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool interrupted = console().find("Going to interrupt core") != std::string::npos;
  if (interrupted) kill(pid, SIGTERM);
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; i++) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The client and the core that ignores SIGTERM, whatever happened.
  kill(-pid, SIGKILL);
  if (!ended) waitpid(pid, &status, 0);
  ASSERT_TRUE(interrupted) << console();
  EXPECT_TRUE(ended) << console();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(console().find("***** Got a SIGTERM signal (15) from OS\n"), std::string::npos) << console();
  EXPECT_NE(console().find("\nVornex Client Shutdown.\n"), std::string::npos);
}

// A service stop signals every process of the client: the core can die
// before the client takes its own SIGTERM. The unit is the stop's, not a
// failed run: it stays in the queue with its data for the next start.
TEST_F(ProgramTest, CoreKilledJustBeforeTheClientsOwnStopKeepsItsUnit) {
  Configured();
  QueueWithUnit(2, 2);
  ASSERT_EQ(vnxtest::Shell("cd '" + dir_.path() + "' && mkdir work && cp '" VNX_SOURCE_DIR
                           "/client/testdata/testcore.sh' VnxCore_1.exe && echo data > work/wudata_02.dat && "
                           "echo 'ticks=1000' > work/testcore.plan"),
            0);
  const pid_t pid = vnxtest::StartInDir(dir_.path(), kProgram, {"-verbosity", "6"}, /*ownGroup=*/true);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1200 && !FileExists(dir_ / "work/testcore.calls"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool started = FileExists(dir_ / "work/testcore.calls");
  // The core's process (the client's child) first, the client a moment later.
  if (started) vnxtest::Shell("pkill -KILL -P " + std::to_string(pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGTERM);
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; i++) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(-pid, SIGKILL);
  if (!ended) waitpid(pid, &status, 0);
  const std::string console = FileExists(dir_ / "console.txt") ? ReadFile(dir_ / "console.txt") : "";
  ASSERT_TRUE(started) << console;
  EXPECT_TRUE(ended) << console;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(console.find("Deleting current work unit"), std::string::npos) << console;
  EXPECT_TRUE(FileExists(dir_ / "work/wudata_02.dat")) << console;
  std::string image = ReadFile(dir_ / "queue.dat");
  ASSERT_EQ(image.size(), QUEUE_FILE_SIZE);
  const int kept = image[QF_ENTRIES + 2 * QUEUE_ENTRY_SIZE + QE_STATUS];
  EXPECT_TRUE(kept == QUEUE_READY || kept == QUEUE_ACTIVE) << kept << console;
}

}  // namespace
