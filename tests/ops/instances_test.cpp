// Several clients on one machine: the template unit passes systemd's
// verifier; vnx3-setup prepares the instance directories (machine IDs 1-4
// per group of four), removes surplus instances only when nothing would be
// lost, and never follows a link the service user planted; three instances,
// each started with the unit's own command lines, compute side by side with
// one user ID, carry on when one stops, and vnx3-status shows them at work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/lock_holder.h"
#include "testing/queue_fixture.h"
#include "tests/ops/ops_support.h"

namespace {

using opstest::Detached;
using opstest::Installation;
using opstest::Lab;
using opstest::Launch;
using opstest::UnitValue;

// The directory the installed units name; the tests map it to their own.
constexpr const char kStateDir[] = "/var/lib/vornex";

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

uid_t Owner(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

void WriteQueueWith(const std::string& dir, uint32_t status) {
  WorkQueue* q = NewQueue();
  vnxtest::UnitSpec unit;
  unit.status = status;
  unit.downloadSeconds = vnxtest::NowSeconds() - 60;
  q->entries[4] = vnxtest::MakeEntry(unit);
  uint8_t image[QUEUE_FILE_SIZE];
  EncodeQueue(*q, image);
  FreeQueue(q);
  vnxtest::WriteFile(dir + "/queue.dat", std::string(reinterpret_cast<char*>(image), sizeof image));
}

// Runs a function as another user in a child process; returns its status.
template <typename F>
int AsUser(uid_t uid, gid_t gid, F f) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(125);
    _exit(f());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class Instances : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { inst_ = new Installation(); }
  static void TearDownTestSuite() {
    delete inst_;
    inst_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(inst_->ok()) << inst_->log();
    templatePath_ = *inst_ / "lib/systemd/system/vornex@.service";
    unit_ = opstest::ParseUnit(vnxtest::ReadFile(templatePath_));
    ASSERT_FALSE(unit_.empty());
    setup_ = *inst_ / "sbin/vnx3-setup";
  }
  // One of the unit's command lines for instance n, with the state
  // directory mapped to base.
  std::vector<std::string> Command(const std::string& key, int n, const std::string& base) const {
    std::vector<std::string> words;
    for (std::string w : opstest::SplitWords(UnitValue(unit_, key))) {
      for (size_t at; (at = w.find("%i")) != std::string::npos;) w.replace(at, 2, std::to_string(n));
      if (w.rfind(kStateDir, 0) == 0) w = base + w.substr(sizeof kStateDir - 1);
      words.push_back(w);
    }
    return words;
  }
  static Installation* inst_;
  std::string templatePath_, setup_;
  std::multimap<std::string, std::string> unit_;
};
Installation* Instances::inst_ = nullptr;

TEST_F(Instances, BothUnitsPassTheSystemdVerifier) {
  const std::string analyze = vnxtest::FindProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // The template as it is and as the instance the service manager makes.
  vnxtest::TempDir tmp;
  vnxtest::WriteFile(tmp / "vornex@1.service", vnxtest::ReadFile(templatePath_));
  for (const std::string& unit :
       {*inst_ / "lib/systemd/system/vornex.service", templatePath_, tmp / "vornex@1.service"}) {
    std::string out;
    int rc = vnxtest::Shell("timeout 60 " + Quote(analyze) + " verify " + Quote(unit) + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << unit << ": " << out;
    EXPECT_EQ(out, "") << unit;
  }
  // The template's settings name the instance's own directory throughout.
  const std::string dir = std::string(kStateDir) + "/%i";
  EXPECT_EQ(UnitValue(unit_, "WorkingDirectory"), dir);
  EXPECT_EQ(UnitValue(unit_, "ReadWritePaths"), dir);
  EXPECT_EQ(UnitValue(unit_, "StateDirectory"), "vornex/%i");
  EXPECT_EQ(UnitValue(unit_, "AssertPathExists"), dir + "/client.cfg");
  // The sandbox and stop settings are those of the single-client unit.
  const auto single = opstest::ParseUnit(vnxtest::ReadFile(*inst_ / "lib/systemd/system/vornex.service"));
  for (const char* key : {"User", "ExecStart", "KillSignal", "KillMode", "TimeoutStopSec", "Restart", "Nice",
                          "UMask", "NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp",
                          "RestrictAddressFamilies", "CapabilityBoundingSet", "StandardInput"})
    EXPECT_EQ(UnitValue(unit_, key), UnitValue(single, key)) << key;
}

TEST_F(Instances, SetupMakesInstanceDirectoriesAndRemovesOnlyWhatHoldsNothing) {
  vnxtest::TempDir tmp;
  const std::string base = tmp / "vornex";
  const std::string common = Quote(setup_) + " --no-user --dir " + Quote(base) + " --name alice --server 127.0.0.1:8080";
  std::string out;
  ASSERT_EQ(vnxtest::Shell(common + " --instances 6 2>&1", &out), 0) << out;
  for (int n = 1; n <= 6; n++) {
    const std::string dir = base + "/" + std::to_string(n);
    EXPECT_EQ(Mode(dir) & 0777, 0750u) << dir;
    const std::string cfg = vnxtest::ReadFile(dir + "/client.cfg");
    EXPECT_NE(cfg.find("\nmachineid=" + std::to_string((n - 1) % 4 + 1) + "\n"), std::string::npos) << n << cfg;
    EXPECT_NE(cfg.find("username=alice\n"), std::string::npos);
    EXPECT_EQ(Mode(dir + "/client.cfg") & 0777, 0600u);
  }
  EXPECT_FALSE(vnxtest::FileExists(base + "/client.cfg")) << "instances live below the state directory";

  // Instance 4 has a running client, 5 results waiting, 6 only unstarted
  // work: shrinking to 3 removes 6 alone.
  vnxtest::LockHolder running(base + "/4");
  ASSERT_TRUE(running.ok());
  WriteQueueWith(base + "/5", QUEUE_DONE);
  WriteQueueWith(base + "/6", QUEUE_READY);
  vnxtest::WriteFile(base + "/2/client.cfg", "[settings]\nusername=kept\n");
  ASSERT_EQ(vnxtest::Shell(common + " --instances 3 2>&1", &out), 0) << out;
  EXPECT_EQ(vnxtest::ReadFile(base + "/2/client.cfg"), "[settings]\nusername=kept\n") << "kept without --force";
  EXPECT_TRUE(vnxtest::FileExists(base + "/4/client.cfg")) << out;
  EXPECT_TRUE(vnxtest::FileExists(base + "/5/queue.dat")) << out;
  EXPECT_FALSE(vnxtest::FileExists(base + "/6")) << out;
  EXPECT_NE(out.find("kept " + base + "/4"), std::string::npos) << out;
  EXPECT_NE(out.find("kept " + base + "/5"), std::string::npos) << out;
  EXPECT_NE(out.find("removed instance 6"), std::string::npos) << out;

  struct Refused {
    const char* args;
    const char* reason;
  };
  const Refused refused[] = {
      {" --instances 0", "--instances must be"},
      {" --instances 2x", "--instances must be"},
      {" --instances 2 --machine-id 2", "does not go with --instances"},
  };
  for (const Refused& r : refused) {
    EXPECT_NE(vnxtest::Shell(common + r.args + " 2>&1", &out), 0) << r.args;
    EXPECT_NE(out.find(r.reason), std::string::npos) << r.args << ": " << out;
  }
}

// The service user owns the working directories and runs downloaded cores,
// so it can plant links there. Root's vnx3-setup must give nothing away.
TEST_F(Instances, SetupNeverFollowsALinkPlantedByTheServiceUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper runs as root, the links are planted by another user";
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  vnxtest::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  const std::string base = tmp / "vornex";
  const std::string secret = tmp / "secret";  // a root-only file
  const std::string secretDir = tmp / "root-only";
  vnxtest::WriteFile(secret, "root's own\n");
  chmod(secret.c_str(), 0600);
  mkdir(secretDir.c_str(), 0700);
  mkdir(base.c_str(), 0750);
  ASSERT_EQ(chown(base.c_str(), nobody, nogroup), 0);

  // Links at every name the old helper could have used, at client.cfg's
  // temporary and at an instance directory. The helper runs as the first
  // process of a PID namespace of its own, so its process ID, and that of
  // anything it starts, is known to be below 2000.
  ASSERT_EQ(AsUser(nobody, nogroup, [&] {
              for (int pid = 1; pid < 2000; pid++) {
                const std::string link = base + "/.client.cfg." + std::to_string(pid);
                if (symlink(secret.c_str(), link.c_str()) != 0) return 1;
              }
              if (mkdir((base + "/1").c_str(), 0750) != 0) return 1;
              for (int pid = 1; pid < 2000; pid++) {
                const std::string link = base + "/1/.client.cfg." + std::to_string(pid);
                if (symlink(secret.c_str(), link.c_str()) != 0) return 1;
              }
              return symlink(secretDir.c_str(), (base + "/2").c_str()) == 0 ? 0 : 1;
            }),
            0);

  const std::string common = "unshare --pid --fork --mount-proc " + Quote(setup_) +
                             " --user nobody --dir " + Quote(base) + " --name alice --server 127.0.0.1:8080";
  std::string out;
  ASSERT_EQ(vnxtest::Shell(common + " 2>&1", &out), 0) << out;
  EXPECT_NE(vnxtest::Shell(common + " --instances 2 2>&1", &out), 0) << out;
  EXPECT_NE(out.find(base + "/2 is a symbolic link"), std::string::npos) << out;

  // Nothing of root's changed hands or content; the files made are plain
  // files of the service user.
  EXPECT_EQ(vnxtest::ReadFile(secret), "root's own\n");
  EXPECT_EQ(Owner(secret), 0u);
  EXPECT_EQ(Mode(secret) & 07777, 0600u);
  EXPECT_EQ(Owner(secretDir), 0u);
  EXPECT_EQ(Mode(secretDir) & 07777, 0700u);
  EXPECT_FALSE(vnxtest::FileExists(secretDir + "/client.cfg"));
  for (const std::string& cfg : {base + "/client.cfg", base + "/1/client.cfg"}) {
    EXPECT_TRUE(S_ISREG(Mode(cfg))) << cfg;
    EXPECT_EQ(Owner(cfg), nobody) << cfg;
    EXPECT_EQ(Mode(cfg) & 0777, 0600u) << cfg;
    EXPECT_NE(vnxtest::ReadFile(cfg).find("username=alice\n"), std::string::npos) << cfg;
  }
  EXPECT_EQ(Owner(base), nobody);

  // A working directory that is a link, or that anybody may write, is refused.
  const std::string linked = tmp / "linked";
  mkdir((tmp / "target").c_str(), 0755);
  ASSERT_EQ(symlink((tmp / "target").c_str(), linked.c_str()), 0);
  const std::string open = tmp / "open";
  mkdir(open.c_str(), 0777);
  chmod(open.c_str(), 0777);
  const std::pair<std::string, const char*> refused[] = {{linked, "is a symbolic link"},
                                                         {open, "is writable by others"}};
  for (const auto& [dir, reason] : refused) {
    EXPECT_NE(vnxtest::Shell(Quote(setup_) + " --user nobody --dir " + Quote(dir) +
                                 " --name alice --server 127.0.0.1:8080 2>&1",
                             &out),
              0)
        << dir;
    EXPECT_NE(out.find(reason), std::string::npos) << out;
    EXPECT_FALSE(vnxtest::FileExists(dir + "/client.cfg")) << dir;
  }
}

// Three instances against one reference server, each started with its
// unit's command lines the way the service manager runs them.
TEST_F(Instances, ThreeInstancesComputeTogetherWithOneUserIdAndCarryOnWhenOneStops) {
  const std::string python = vnxtest::FindProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed to read vnx3-status --json";
  constexpr int kUnits = 15;
  // Units long enough that the status view meets cores at work.
  Lab lab(*inst_, kUnits, "--bodies 192 --steps 20000 --frames 40");
  ASSERT_TRUE(lab.ok()) << lab.log();

  vnxtest::TempDir state;
  chmod(state.path().c_str(), 0755);
  const std::string base = state / "vornex";
  const bool root = geteuid() == 0;
  std::string out;
  ASSERT_EQ(vnxtest::Shell(Quote(setup_) + (root ? " --user nobody" : " --no-user") + " --dir " + Quote(base) +
                               " --instances 3 --name alice --server 127.0.0.1:" +
                               std::to_string(lab.assignPort()) + " --server2 127.0.0.1:" +
                               std::to_string(lab.assign2Port()) + " 2>&1",
                           &out),
            0)
      << out;

  const auto dirOf = [&](int n) { return base + "/" + std::to_string(n); };
  std::vector<std::unique_ptr<Detached>> clients(4);
  const auto start = [&](int n, const std::string& output) {
    // ExecStartPre, then ExecStart, as the service manager runs them.
    std::string script;
    for (const std::string& w : Command("ExecStartPre", n, base)) script += Quote(w) + " ";
    script += "&& exec";
    for (const std::string& w : Command("ExecStart", n, base)) script += " " + Quote(w);
    Launch launch;
    launch.argv = {"/bin/sh", "-c", script};
    launch.dir = dirOf(n);
    launch.output = output;
    launch.nice = std::atoi(UnitValue(unit_, "Nice").c_str());
    launch.umask = int(std::strtol(UnitValue(unit_, "UMask").c_str(), nullptr, 8));
    if (root) launch.uid = launch.gid = 65534;
    clients[n] = std::make_unique<Detached>(launch);
  };
  for (int n = 1; n <= 3; n++) start(n, "console.txt");
  const auto sent = [&](int n) {
    const std::string console = vnxtest::ReadFile(dirOf(n) + "/console.txt");
    int count = 0;
    for (size_t at = 0; (at = console.find("+ Results successfully sent", at)) != std::string::npos; at++) count++;
    return count;
  };
  const auto consoles = [&] {
    std::string all;
    for (int n = 1; n <= 3; n++) all += "\n--- " + std::to_string(n) + ":\n" + vnxtest::ReadFile(dirOf(n) + "/console.txt");
    return all;
  };

  // While all three run: the status view shows each with a unit in
  // progress, and every one has returned a unit.
  const std::string status = *inst_ / "bin/vnx3-status";
  const std::string dirs = " " + Quote(dirOf(1)) + " " + Quote(dirOf(2)) + " " + Quote(dirOf(3));
  const std::string check =
      Quote(python) +
      " -c 'import json,sys; d=json.load(sys.stdin)[\"directories\"]; "
      "print(len(d), sorted(x[\"machineId\"] for x in d), len(set(x[\"userId\"] for x in d)), "
      "all(any(u[\"progress\"] is not None and u[\"status\"] in (\"READY\",\"ACTIVE\") for u in x[\"units\"]) "
      "for x in d), all(x[\"client\"][\"running\"] is not False or not __import__(\"os\").path.exists("
      "x[\"dir\"]+\"/client.lock\") for x in d))'";
  bool seenAtWork = false, allSent = false;
  std::string json, text;
  v3Deadline deadline = v3DeadlineIn(240000);
  while (!(seenAtWork && allSent) && !v3DeadlinePassed(deadline)) {
    bool alive = clients[1]->Running() && clients[2]->Running() && clients[3]->Running();
    ASSERT_TRUE(alive) << "an instance ended early" << consoles();
    if (!seenAtWork) {
      vnxtest::Shell(Quote(status) + " --json" + dirs + " > " + Quote(state / "status.json") + " 2>&1");
      json = vnxtest::ReadFile(state / "status.json");
      out.clear();
      vnxtest::Shell(check + " < " + Quote(state / "status.json") + " 2>&1", &out);
      seenAtWork = out == "3 [1, 2, 3] 1 True True\n";
      if (seenAtWork) vnxtest::Shell(Quote(status) + dirs + " 2>&1", &text);
    }
    allSent = sent(1) >= 1 && sent(2) >= 1 && sent(3) >= 1;
    usleep(100000);
  }
  ASSERT_TRUE(seenAtWork) << out << json << consoles() << lab.Report();
  ASSERT_TRUE(allSent) << consoles() << lab.Report();
  for (int n = 1; n <= 3; n++) {
    const std::string head = "Instance " + std::to_string(n) + " (" + dirOf(n) + "): ";
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_NE(text.find("machine ID " + std::to_string(n) + "\n"), std::string::npos) << text;
  }
  EXPECT_NE(text.find("%  downloaded"), std::string::npos) << text;

  // One user ID for the three, obtained once; each its own machine ID.
  const std::string id = vnxtest::ReadFile(dirOf(1) + "/machinedependent.dat");
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(vnxtest::ReadFile(dirOf(2) + "/machinedependent.dat"), id);
  EXPECT_EQ(vnxtest::ReadFile(dirOf(3) + "/machinedependent.dat"), id);
  EXPECT_NE(lab.Report().find("Users: 1\n"), std::string::npos) << lab.Report();
  for (int n = 2; n <= 3; n++)
    EXPECT_NE(vnxtest::ReadFile(dirOf(n) + "/console.txt").find("uses the user ID of instance 1"),
              std::string::npos);

  // Stopping one leaves the others working.
  const int stopMs = 1000 * std::atoi(UnitValue(unit_, "TimeoutStopSec").c_str());
  EXPECT_EQ(clients[2]->Stop(SIGTERM, stopMs), 0);
  EXPECT_TRUE(clients[2]->WaitGroupGone(stopMs));
  const int before1 = sent(1), before3 = sent(3);
  deadline = v3DeadlineIn(180000);
  while ((sent(1) <= before1 || sent(3) <= before3) && !v3DeadlinePassed(deadline) && clients[1]->Running() &&
         clients[3]->Running())
    usleep(100000);
  EXPECT_GT(sent(1), before1) << vnxtest::ReadFile(dirOf(1) + "/console.txt");
  EXPECT_GT(sent(3), before3) << vnxtest::ReadFile(dirOf(3) + "/console.txt");
  for (int n : {1, 3}) EXPECT_EQ(clients[n]->Stop(SIGTERM, stopMs), 0) << n;
  for (int n = 1; n <= 3; n++) {
    EXPECT_TRUE(clients[n]->WaitGroupGone(stopMs)) << n;
    EXPECT_TRUE(vnxtest::FileExists(dirOf(n) + "/queue.dat")) << n;
  }
  // Nothing was refused as a repeat: the instances never shared a slot's unit.
  const std::string report = lab.Report();
  EXPECT_EQ(report.find("code 434"), std::string::npos) << report;
  EXPECT_GE(lab.Returned(), sent(1) + sent(2) + sent(3)) << report;
}

}  // namespace
