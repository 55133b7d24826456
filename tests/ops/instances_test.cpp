// Several clients on one machine: the template unit passes systemd's
// verifier; vnx3-setup prepares the instance directories (machine IDs 1-4
// per group of four), removes surplus instances only when nothing would be
// lost and says what it did and did not do without a service manager,
// warns when instances go beside a single client (and vnx3-status keeps
// showing it), never follows a link the service user planted, and hands
// over no directory that the path to it or its owner could give away;
// three instances, each started with the unit's own command lines, compute
// side by side with one user ID, carry on when one stops, and vnx3-status
// shows them at work.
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

// Runs script with /bin/sh in a mount namespace of its own, where no
// service manager runs (an empty /run/systemd) and /var/lib/vornex is the
// directory state (over an empty /var/lib): the installed programs'
// defaults are used without touching the machine's. Returns the script's
// status and sets *out to its output; 77 when no such namespace can be made.
int Isolated(const std::string& state, const std::string& script, std::string* out) {
  const std::string unshare = std::string(geteuid() == 0 ? "" : "unshare --map-root-user ") +
                              "unshare --mount --propagation private ";
  static const bool possible =
      vnxtest::Shell(unshare + "sh -c 'mount -t tmpfs tmpfs /var/lib' >/dev/null 2>&1") == 0;
  out->clear();
  if (!possible) return 77;
  vnxtest::TempDir tmp;
  vnxtest::WriteFile(tmp / "script.sh",
                     "set -e\n"
                     "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi\n"
                     "mount -t tmpfs tmpfs /var/lib\n"
                     "mkdir /var/lib/vornex\n"
                     "mount --bind " + Quote(state) + " /var/lib/vornex\n"
                     "set +e\n" + script + "\n");
  return vnxtest::Shell(unshare + "/bin/sh " + Quote(tmp / "script.sh") + " 2>&1", out);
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
                          "Delegate", "ProtectControlGroups",
                          "UMask", "NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp",
                          "RestrictAddressFamilies", "CapabilityBoundingSet", "StandardInput"})
    EXPECT_EQ(UnitValue(unit_, key), UnitValue(single, key)) << key;
}

TEST_F(Instances, SetupMakesInstanceDirectoriesAndRemovesOnlyWhatHoldsNothing) {
  vnxtest::TempDir tmp;
  const std::string base = tmp / "vornex";
  const std::string common = Quote(setup_) + " --no-user --dir " + Quote(base) + " --name alice --server 127.0.0.1:8080";
  std::string out;
  ASSERT_EQ(vnxtest::Shell(common + " --instances 7 2>&1", &out), 0) << out;
  for (int n = 1; n <= 7; n++) {
    const std::string dir = base + "/" + std::to_string(n);
    EXPECT_EQ(Mode(dir) & 0777, 0750u) << dir;
    const std::string cfg = vnxtest::ReadFile(dir + "/client.cfg");
    EXPECT_NE(cfg.find("\nmachineid=" + std::to_string((n - 1) % 4 + 1) + "\n"), std::string::npos) << n << cfg;
    EXPECT_NE(cfg.find("username=alice\n"), std::string::npos);
    EXPECT_EQ(Mode(dir + "/client.cfg") & 0777, 0600u);
  }
  EXPECT_FALSE(vnxtest::FileExists(base + "/client.cfg")) << "instances live below the state directory";

  // Instance 4 has a running client, 5 results waiting, 6 only unstarted
  // work, 7 a queue nobody can read: shrinking to 3 removes 6 alone, and
  // each line says what was done and what was not, and why (no service
  // manager runs in the namespace).
  vnxtest::LockHolder running(base + "/4");
  ASSERT_TRUE(running.ok());
  WriteQueueWith(base + "/5", QUEUE_DONE);
  WriteQueueWith(base + "/6", QUEUE_READY);
  vnxtest::WriteFile(base + "/7/queue.dat", "short");
  vnxtest::WriteFile(base + "/2/client.cfg", "[settings]\nusername=kept\n");
  int rc = Isolated(tmp.path(), common + " --instances 3", &out);
  if (rc == 77) {
    // No namespace to hide a service manager in: only where none runs.
    if (vnxtest::FileExists("/run/systemd/system")) GTEST_SKIP() << "cannot hide the running systemd from vnx3-setup";
    rc = vnxtest::Shell(common + " --instances 3 2>&1", &(out = ""));
  }
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(vnxtest::ReadFile(base + "/2/client.cfg"), "[settings]\nusername=kept\n") << "kept without --force";
  EXPECT_TRUE(vnxtest::FileExists(base + "/4/client.cfg")) << out;
  EXPECT_TRUE(vnxtest::FileExists(base + "/5/queue.dat")) << out;
  EXPECT_FALSE(vnxtest::FileExists(base + "/6")) << out;
  EXPECT_TRUE(vnxtest::FileExists(base + "/7/queue.dat")) << out;
  const std::string none = "no service manager runs here, so no service was stopped or disabled; ";
  for (const std::string& line :
       {"instance 4 (" + base + "/4): " + none +
            "directory kept: a client runs there (stop it, then run vnx3-setup again",
        "instance 5 (" + base + "/5): " + none + "directory kept: its results wait to be sent",
        "instance 6 (" + base + "/6): " + none + "directory removed (no client held it, no results waited)\n",
        "instance 7 (" + base + "/7): " + none +
            "directory kept: vnx3-status cannot tell that nothing would be lost (queue.dat is damaged: 5 bytes"})
    EXPECT_NE(out.find("vnx3-setup: " + line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("yourself"), std::string::npos) << out;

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

// Instances set up in a directory that holds a single client: vnx3-setup
// warns and leaves that client as it is, and the plain vnx3-status (with
// the installed default directory) shows it with the instances; "." is
// named as the directory it is; --enable without a service manager is
// refused before anything is done.
TEST_F(Instances, InstancesBesideASingleClientStayVisibleAndEnableNeedsSystemd) {
  vnxtest::TempDir state;
  const std::string setup = Quote(setup_) + " --no-user --name alice --server 127.0.0.1:8080";
  const std::string status = Quote(*inst_ / "bin/vnx3-status");
  std::string out;
  int rc = Isolated(state.path(), setup, &out);
  if (rc == 77) GTEST_SKIP() << "cannot make a mount namespace here (needs unshare and mount rights)";
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(vnxtest::FileExists(state / "client.cfg")) << out;
  // The single client has run: its ID, and results waiting.
  std::string id(8, '\0');
  vnxtest::PutLE64(id, 0, 0x00c0ffee12345678ULL);
  vnxtest::WriteFile(state / "machinedependent.dat", id);
  WriteQueueWith(state.path(), QUEUE_DONE);
  const std::string cfg = vnxtest::ReadFile(state / "client.cfg");

  ASSERT_EQ(Isolated(state.path(), setup + " --instances 2", &out), 0) << out;
  EXPECT_NE(out.find("vnx3-setup: warning: /var/lib/vornex holds the client.cfg of a single client (vornex.service); "
                     "the instances are set up beside it in /var/lib/vornex/1 ... /var/lib/vornex/2"),
            std::string::npos)
      << out;
  EXPECT_EQ(vnxtest::ReadFile(state / "client.cfg"), cfg);
  EXPECT_TRUE(vnxtest::FileExists(state / "2/client.cfg")) << out;

  ASSERT_EQ(Isolated(state.path(), status, &out), 0) << out;
  EXPECT_EQ(out.find("Directory /var/lib/vornex: no client running; user ID C0FFEE12345678, machine ID 1\n"), 0u)
      << out;
  EXPECT_NE(out.find("results wait to be sent\nInstance 1 (/var/lib/vornex/1): no client running; no user ID yet, "
                     "machine ID 1\n  no queue.dat (no unit fetched yet)\nInstance 2 (/var/lib/vornex/2): "),
            std::string::npos)
      << out;
  ASSERT_EQ(Isolated(state.path(), status + " --prometheus", &out), 0) << out;
  for (const char* sample :
       {"vornex_results_waiting{dir=\"/var/lib/vornex\"} 1\n",
        "vornex_client_info{dir=\"/var/lib/vornex\",user_id=\"C0FFEE12345678\",machine_id=\"1\"} 1\n",
        "vornex_client_info{dir=\"/var/lib/vornex/2\",instance_number=\"2\",machine_id=\"2\"} 1\n"})
    EXPECT_NE(out.find(sample), std::string::npos) << sample << out;
  ASSERT_EQ(Isolated(state.path(), "cd /var/lib/vornex/2 && " + status + " . && cd .. && " + status + " .", &out), 0);
  EXPECT_EQ(out.find("Instance 2 (/var/lib/vornex/2): no client running"), 0u) << out;
  EXPECT_NE(out.find("\nDirectory /var/lib/vornex: no client running"), std::string::npos) << out;

  // The other way round: a single client set up where instances are.
  ASSERT_EQ(Isolated(state.path(), setup + " --force", &out), 0) << out;
  EXPECT_NE(out.find("vnx3-setup: warning: /var/lib/vornex holds instances of vornex@.service"), std::string::npos)
      << out;

  // --enable where no service manager runs: refused, nothing done.
  for (const char* more : {" --enable --dir /var/lib/vornex/fresh", " --enable --instances 3"}) {
    EXPECT_EQ(Isolated(state.path(), setup + more, &out), 2) << more << out;
    EXPECT_NE(out.find("vnx3-setup: --enable needs systemd as the running service manager, and none runs here: "
                       "nothing was done."),
              std::string::npos)
        << more << out;
    EXPECT_EQ(out.find("systemctl"), std::string::npos) << more << out;
  }
  EXPECT_FALSE(vnxtest::FileExists(state / "fresh"));
  EXPECT_FALSE(vnxtest::FileExists(state / "3"));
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

// vnx3-status --prometheus as docs/operations.md sets it up: written to a
// temporary beside the collector's .prom file and renamed over it, and read
// by a real node_exporter (a private one on a free loopback port) whose
// textfile collector takes the whole file or none of it. A directory name
// that needs every escape, a running client, results waiting and a
// damaged queue are all there.
TEST_F(Instances, PrometheusTextIsReadByTheNodeExportersTextfileCollector) {
  std::string exporter = vnxtest::FindProgram("prometheus-node-exporter");
  if (exporter.empty()) exporter = vnxtest::FindProgram("node_exporter");
  if (exporter.empty()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  const std::string curl = vnxtest::FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  vnxtest::TempDir tmp;
  const std::string text = tmp / "textfile";
  mkdir(text.c_str(), 0755);
  const std::string busy = tmp / "1", odd = tmp / "odd \"name\" \\ \n\xff\xc3\xa9";
  mkdir(busy.c_str(), 0755);
  mkdir(odd.c_str(), 0755);
  std::string id(8, '\0');
  vnxtest::PutLE64(id, 0, 0xfedcba9876543210ULL);
  vnxtest::WriteFile(busy + "/machinedependent.dat", id);
  vnxtest::WriteFile(busy + "/client.cfg", "[settings]\nmachineid=2\n");
  WriteQueueWith(busy, QUEUE_DONE);
  vnxtest::WriteFile(odd + "/queue.dat", "short");
  vnxtest::LockHolder client(busy);
  ASSERT_TRUE(client.ok());

  const std::string prom = text + "/vornex.prom";
  const std::string write = Quote(*inst_ / "bin/vnx3-status") + " --prometheus " + Quote(busy) + " " + Quote(odd) +
                            " > " + Quote(prom + ".tmp") + " && mv " + Quote(prom + ".tmp") + " " + Quote(prom);
  std::string out;
  ASSERT_EQ(vnxtest::Shell(write + " 2>&1", &out), 0) << out;

  const uint16_t port = vnxtest::FreePort();
  Launch launch;
  launch.argv = {exporter, "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + text, "--web.listen-address=127.0.0.1:" + std::to_string(port)};
  launch.dir = tmp.path();
  launch.output = "exporter.txt";
  Detached node(launch);
  std::string metrics;
  const std::string get = Quote(curl) + " -sf --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/metrics";
  v3Deadline deadline = v3DeadlineIn(30000);
  while (vnxtest::Shell(get, &(metrics = "")) != 0 && !v3DeadlinePassed(deadline) && node.Running()) usleep(100000);
  ASSERT_NE(metrics.find("node_textfile_scrape_error"), std::string::npos)
      << metrics << vnxtest::ReadFile(tmp / "exporter.txt");
  EXPECT_NE(metrics.find("node_textfile_scrape_error 0\n"), std::string::npos)
      << metrics << vnxtest::ReadFile(tmp / "exporter.txt") << vnxtest::ReadFile(prom);
  // The samples as the exporter hands them on (labels in its own order).
  const auto sample = [&](const std::string& name, const std::vector<std::string>& labels, const std::string& value) {
    const std::string start = "\n" + name + "{";
    for (size_t at = metrics.find(start); at != std::string::npos; at = metrics.find(start, at + 1)) {
      const std::string line = metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1);
      bool all = line.size() > value.size() && line.compare(line.size() - value.size() - 1, std::string::npos,
                                                            " " + value) == 0;
      for (const std::string& l : labels) all = all && line.find(l) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  const std::string b = "dir=\"" + busy + "\"";
  const std::string o = "dir=\"" + tmp.path() + "/odd \\\"name\\\" \\\\ \\n?\xc3\xa9\"";
  EXPECT_TRUE(sample("vornex_client_info", {b, "instance_number=\"1\"", "user_id=\"FEDCBA9876543210\"",
                                            "machine_id=\"2\""}, "1"))
      << metrics;
  EXPECT_TRUE(sample("vornex_client_running", {b}, "1")) << metrics;
  EXPECT_TRUE(sample("vornex_client_running", {o}, "0")) << metrics;
  EXPECT_TRUE(sample("vornex_queue_units", {b, "state=\"done\""}, "1")) << metrics;
  EXPECT_TRUE(sample("vornex_results_waiting", {b}, "1")) << metrics;
  EXPECT_TRUE(sample("vornex_queue_state", {o, "state=\"damaged\""}, "1")) << metrics;
  EXPECT_FALSE(sample("vornex_results_waiting", {o}, "0")) << "a damaged queue is counted as nothing" << metrics;
  EXPECT_NE(metrics.find("# HELP vornex_results_waiting Finished units whose results wait to be sent.\n"),
            std::string::npos);
  node.Stop(SIGTERM, 10000);  // it ends by the signal itself
}

// Root hands the base directory to the service user: the path to it must
// hold no link and nothing that anybody but root could change (or the
// directory handed over could be swapped for one of root's), and an
// existing directory is taken over only when it is the service user's or
// empty.
TEST_F(Instances, SetupHandsOverOnlyADirectoryNobodyCouldSwapOrThatIsSomeoneElses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper runs as root and hands directories to another user";
  const uid_t nobody = 65534, stranger = 4242;
  vnxtest::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  const auto dir = [&](const std::string& name, mode_t mode, uid_t uid) {
    const std::string path = tmp / name;
    EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), uid, uid == 0 ? 0 : 65534), 0);
  };
  dir("own", 0755, nobody);  // the service user's: it may swap what is below
  dir("rootdir", 0755, 0);
  dir("rootdir/target", 0700, 0);
  vnxtest::WriteFile(tmp / "rootdir/target/secret", "root's\n");
  ASSERT_EQ(symlink("../rootdir", (tmp / "own/link").c_str()), 0);
  ASSERT_EQ(symlink("rootdir", (tmp / "rlink").c_str()), 0);
  dir("groupw", 0775, 0);
  dir("strangers", 0755, stranger);
  dir("full", 0755, 0);
  vnxtest::WriteFile(tmp / "full/data", "root's\n");
  dir("theirs", 0750, stranger);
  vnxtest::WriteFile(tmp / "theirs/data", "theirs\n");
  dir("empty", 0755, 0);
  dir("mine", 0750, nobody);
  vnxtest::WriteFile(tmp / "mine/keep", "mine\n");

  const auto run = [&](const std::string& name, std::string* out) {
    return vnxtest::Shell(Quote(setup_) + " --user nobody --dir " + Quote(tmp / name) +
                              " --name alice --server 127.0.0.1:8080 2>&1",
                          out);
  };
  struct Refused {
    const char* dir;
    std::string reason;
  };
  const Refused refused[] = {
      {"own/link/target", tmp / "own/link/target leads through a symbolic link (it is " + tmp / "rootdir/target)"},
      {"rlink/target", tmp / "rlink/target leads through a symbolic link"},
      {"own/link/../x", tmp / "own/link/../x leads through a symbolic link (it is " + tmp / "x)"},
      {"own/sub", tmp / "own belongs to nobody, not root"},
      {"groupw/sub", tmp / "groupw is writable by others"},
      {"strangers/sub", tmp / "strangers belongs to uid 4242, not root"},
      {"full", tmp / "full belongs to root and is not empty"},
      {"theirs", tmp / "theirs belongs to uid 4242 and is not empty"},
      {"rootdir/target", tmp / "rootdir/target belongs to root and is not empty"},
  };
  for (const Refused& r : refused) {
    std::string out;
    EXPECT_EQ(run(r.dir, &out), 2) << r.dir << ": " << out;
    EXPECT_NE(out.find("vnx3-setup: " + r.reason), std::string::npos) << r.dir << ": " << out;
  }
  // Nothing changed hands, nothing was created below a refused path.
  EXPECT_EQ(Owner(tmp / "rootdir/target"), 0u);
  EXPECT_EQ(Mode(tmp / "rootdir/target") & 07777, 0700u);
  EXPECT_FALSE(vnxtest::FileExists(tmp / "rootdir/target/client.cfg"));
  EXPECT_EQ(Owner(tmp / "full"), 0u);
  EXPECT_EQ(Owner(tmp / "theirs"), stranger);
  for (const char* name : {"own/sub", "groupw/sub", "strangers/sub"})
    EXPECT_FALSE(vnxtest::FileExists(tmp / name)) << name;

  // Accepted: an empty directory, the service user's own, and a new path
  // (made by root down to the base, the base the service user's).
  for (const char* name : {"empty", "mine", "new/a/b", "rootdir/../made"}) {
    std::string out;
    EXPECT_EQ(run(name, &out), 0) << name << ": " << out;
  }
  EXPECT_EQ(Owner(tmp / "empty"), nobody);
  EXPECT_EQ(Owner(tmp / "empty/client.cfg"), nobody);
  EXPECT_EQ(vnxtest::ReadFile(tmp / "mine/keep"), "mine\n");
  EXPECT_TRUE(vnxtest::FileExists(tmp / "mine/client.cfg"));
  EXPECT_EQ(Owner(tmp / "new/a"), 0u);
  EXPECT_EQ(Mode(tmp / "new/a") & 07777, 0755u);
  EXPECT_EQ(Owner(tmp / "new/a/b"), nobody);
  EXPECT_EQ(Mode(tmp / "new/a/b") & 07777, 0750u);
  EXPECT_EQ(Owner(tmp / "made/client.cfg"), nobody);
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
  // The Prometheus text of the same moment: each instance held by its
  // client, with the progress of its current unit, all with one user ID.
  const auto promAtWork = [&](const std::string& metrics) {
    std::string userId;
    for (int n = 1; n <= 3; n++) {
      const std::string dir = "{dir=\"" + dirOf(n) + "\"";
      if (metrics.find("vornex_client_running" + dir + "} 1\n") == std::string::npos) return false;
      if (metrics.find("vornex_current_unit_progress_ratio" + dir + "} ") == std::string::npos) return false;
      const std::string head = "vornex_client_info" + dir + ",instance_number=\"" + std::to_string(n) + "\",user_id=\"";
      const size_t info = metrics.find(head);
      if (info == std::string::npos) return false;
      const std::string line = metrics.substr(info, metrics.find('\n', info) - info);
      const std::string id = line.substr(head.size(), line.find('"', head.size()) - head.size());
      if (line != head + id + "\",machine_id=\"" + std::to_string(n) + "\"} 1") return false;
      if (!userId.empty() && id != userId) return false;
      userId = id;
    }
    return true;
  };
  bool seenAtWork = false, allSent = false, seenInProm = false;
  std::string prom;
  std::string json, text;
  v3Deadline deadline = v3DeadlineIn(240000);
  while (!(seenAtWork && allSent && seenInProm) && !v3DeadlinePassed(deadline)) {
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
    if (!seenInProm) {
      vnxtest::Shell(Quote(status) + " --prometheus" + dirs + " 2>&1", &(prom = ""));
      seenInProm = promAtWork(prom);
    }
    allSent = sent(1) >= 1 && sent(2) >= 1 && sent(3) >= 1;
    usleep(100000);
  }
  ASSERT_TRUE(seenAtWork) << out << json << consoles() << lab.Report();
  ASSERT_TRUE(allSent) << consoles() << lab.Report();
  EXPECT_TRUE(seenInProm) << prom;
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
