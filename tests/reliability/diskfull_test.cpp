// The real client on a small file system of its own (a size-limited tmpfs)
// that fills and frees, against the reference server with the sample core:
// while the disk cannot hold a unit no work is asked for; a core run that
// fails because the disk filled under it ("Cannot write the progress
// files") keeps its unit, which is run again and returned once there is
// room, so the project hands out no unit twice; and a unit lost on the
// client's side (its queue gone) meets the server's share refusal, which
// is named as such. The client, the server and the core run in a network
// namespace with only loopback.
//
// Needs root (mount) and a network namespace; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/kit_tools.h"
#include "testing/netns.h"
#include "testing/support.h"

namespace {

using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::TempDir;
using vnxtest::WriteFile;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A tmpfs of `size` mounted at `at`, unmounted on every way out.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const std::string& size) : at_(at) {
    mounted_ = vnxtest::Shell("mount -t tmpfs -o size=" + size + ",mode=0755 vnxtest-diskfull " + Quote(at)) == 0;
  }
  ~SmallDisk() {
    if (!mounted_) return;
    for (int i = 0; i < 50; i++) {
      if (vnxtest::Shell("umount " + Quote(at_) + " 2>/dev/null") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    vnxtest::Shell("umount -l " + Quote(at_));
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

uint64_t FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return 0;
  return uint64_t(fs.f_bavail) * fs.f_frsize;
}

// Fills the file system of `path` with the file `path` until at most
// `leave` bytes are free (0: until a write fails).
void Fill(const std::string& path, uint64_t leave) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  static const std::string block(65536, 'f');
  for (;;) {
    const uint64_t free = FreeBytes(path);
    if (leave > 0 && free <= leave) break;
    const size_t n = leave > 0 && free - leave < block.size() ? size_t(free - leave) : block.size();
    if (write(fd, block.data(), n) <= 0) break;
  }
  fsync(fd);
  close(fd);
}

// vnx3 in dir, in a process group of its own (its cores with it), its
// console in a file outside the small disk. Stopped with SIGTERM, and the
// whole group with SIGKILL after a bounded wait, on every way out.
class Client {
 public:
  Client(const std::string& dir, const std::string& console) : console_(console) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(out, 1);
      dup2(out, 2);
      dup2(in, 0);
      execl(VNX3_PATH, "vnx3", "-verbosity", "6", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Client() { Stop(SIGTERM); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Console() const { return FileExists(console_) ? ReadFile(console_) : ""; }
  // Waits up to timeoutMs for text in the console after position from.
  bool WaitFor(const std::string& text, int timeoutMs, size_t from = 0) const {
    for (int waited = 0;; waited += 50) {
      if (Console().find(text, from) != std::string::npos) return true;
      if (waited >= timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Ends the client with sig; its group goes with SIGKILL once it has ended
  // or after 10 s. Returns its exit status (-1 when it had to be killed).
  int Stop(int sig) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    status_ = kittest::WaitChild(pid_, 10000);
    kill(-pid_, SIGKILL);
    pid_ = -1;
    return status_;
  }

 private:
  std::string console_;
  pid_t pid_ = -1;
  int status_ = -1;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FullDisk, NoUnitIsFetchedOrLostWhileTheDiskIsFullAndAShareRefusalIsNamed) {
  if (!vnxtest::InEmptyNetwork()) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    TempDir here;
    std::string output;
    const int status = vnxtest::RerunInEmptyNetwork(
        here.path(), "FullDisk.NoUnitIsFetchedOrLostWhileTheDiskIsFullAndAShareRefusalIsNamed", &output, 280);
    if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  TempDir dir;
  const std::string project = dir / "project";
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", project}), 0);
  // Units that take the sample core some seconds, frame after frame (it
  // is run at 5% of a CPU); a third stays waiting for the share refusal.
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"add-units", project, "3", "--core", "5", "--bodies", "48", "--steps",
                                          "6000", "--frames", "30"}),
            0);
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log", "4", {"--per-client", "1"});
  ASSERT_TRUE(server.ready()) << ReadFile(dir / "server.log");
  auto grants = [&] { return Count(ReadFile(dir / "server.log"), " work-request vnx-"); };

  const std::string client = dir / "client";
  ASSERT_EQ(mkdir(client.c_str(), 0755), 0);
  SmallDisk disk(client, "48m");
  ASSERT_TRUE(disk.ok()) << "mount -t tmpfs failed";
  WriteFile(client + "/client.cfg",
            "[settings]\nusername=tester\nteam=0\nasknet=no\nmachineid=1\n[http]\nactive=no\n[clienttype]\ntype=0\n"
            "[core]\ncpuusage=5\n[servers]\nassign1host=127.0.0.1\nassign1port=" +
                std::to_string(server.ports[0]) + "\nassign2host=127.0.0.1\nassign2port=" +
                std::to_string(server.ports[1]) + "\n");
  const std::string core = client + "/VnxCore_5.exe";
  ASSERT_EQ(vnxtest::Shell("cp " + Quote(SAMPLECORE_PATH) + " " + Quote(core) + " && chmod 755 " + Quote(core)), 0);
  const std::string filler = client + "/filler";
  const std::string console = dir / "console.txt";

  // 1. Too little room for a unit from the start: nothing is asked for.
  Fill(filler, 8u << 20);
  {
    Client running(client, console);
    ASSERT_TRUE(running.WaitFor("] + Not enough free disk space for a new unit (", 60000)) << running.Console();
    // The client waits (5 s and more) and looks again: still no request.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(grants(), 0u) << ReadFile(dir / "server.log");
    EXPECT_EQ(Count(ReadFile(dir / "server.log"), " assignment - "), 0u) << ReadFile(dir / "server.log");
    EXPECT_EQ(Count(running.Console(), "Not enough free disk space"), 1u) << running.Console();

    // 2. Room again: a unit comes; the disk fills while its core works.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(running.WaitFor("] + Disk space is free again (", 60000)) << running.Console();
    ASSERT_TRUE(running.WaitFor("Finished 2 of 30 frames", 120000)) << running.Console();
    Fill(filler, 0);
    ASSERT_TRUE(running.WaitFor("Cannot write the progress files", 60000)) << running.Console();
    ASSERT_TRUE(running.WaitFor("] + The disk is full (", 30000)) << running.Console();
    const size_t full = running.Console().find("] + The disk is full (");
    EXPECT_NE(running.Console().find(" is kept and run again once there is room\n", full), std::string::npos);
    // The client holds on while the disk stays full.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(running.WaitFor("] + Disk space is free again (", 60000, full)) << running.Console();
    ASSERT_TRUE(running.WaitFor("+ Results successfully sent", 180000, full)) << running.Console();
    EXPECT_EQ(running.Console().find("Deleting current work unit"), std::string::npos) << running.Console();
    EXPECT_EQ(running.Console().find("Removing from queue"), std::string::npos) << running.Console();

    // The next unit: with the first returned, the client's share has room.
    const size_t sent = running.Console().find("+ Results successfully sent", full);
    ASSERT_TRUE(running.WaitFor("Finished 1 of 30 frames", 120000, sent)) << running.Console();
    EXPECT_EQ(grants(), 2u) << ReadFile(dir / "server.log");
    // 3. The client dies and its queue is lost with the unit it held.
    running.Stop(SIGKILL);
  }
  ASSERT_EQ(unlink((client + "/queue.dat").c_str()), 0);
  {
    Client again(client, console);
    const size_t start = again.Console().size();
    EXPECT_TRUE(again.WaitFor(
        "] + The server refused more work: this client's share of units is in use; asking again in 5 to 20 s\n", 60000,
        start))
        << again.Console().substr(start);
    const std::string seen = again.Console().substr(start);
    EXPECT_EQ(seen.find("Bad packet type"), std::string::npos) << seen;
    EXPECT_NE(ReadFile(dir / "server.log").find(" work-request - 429 "), std::string::npos)
        << ReadFile(dir / "server.log");
    EXPECT_EQ(again.Stop(SIGTERM), 0);
  }
  // No unit was handed out twice or given up by the client.
  EXPECT_EQ(grants(), 2u) << ReadFile(dir / "server.log");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
