// A private PostgreSQL server for tests (see db_postgres.h).
#include "testing/db_postgres.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "testing/child.h"
#include "testing/net_nginx.h"
#include "v3/time.h"

namespace vnxtest {

namespace {

// The newest /usr/lib/postgresql/<version>/bin holding initdb, or "".
std::string FindBin() {
  // Both programs must be there: a directory with client tools alone holds neither initdb nor
  // postgres and is passed over.
  std::vector<std::string> found;
  if (DIR* d = opendir("/usr/lib/postgresql")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
      if (FileExists(bin + "/initdb") && FileExists(bin + "/postgres")) found.push_back(bin);
    }
    closedir(d);
  }
  // "/usr/lib/postgresql/" is 20 characters long, so atoi starts at the version and stops at the
  // next slash: ".../16/bin" gives 16. Comparing numbers puts 9 before 16, where comparing text
  // would take 9 for the newest.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return atoi(a.c_str() + 20) < atoi(b.c_str() + 20);
  });
  return found.empty() ? "" : found.back();
}

// Starts args[0] with the arguments as uid/gid (when not -1), output to
// logPath. Returns its pid or -1.
pid_t SpawnAs(const std::vector<std::string>& args, const std::string& logPath, uid_t uid, gid_t gid) {
  pid_t pid = fork();
  // The parent leaves here with the child's pid, or with -1 when fork failed; all below runs in
  // the child.
  if (pid != 0) return pid;
  // Appending keeps earlier output: initdb and every start of postgres share one log, so log()
  // still shows what came before a restart.
  int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  // Groups go first and the user last, because after setuid the process no longer has the right to
  // change its groups.
  if (gid != gid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) _exit(126);
  if (uid != uid_t(-1) && setuid(uid) != 0) _exit(126);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from the
  // test process.
  _exit(127);
}

// Waits for pid at most limitMs; its exit status, or -1 (then killed).
int WaitFor(pid_t pid, int64_t limitMs) {
  // Polls every 10 ms, as waitpid has no time limit of its own.
  const v3Deadline end = v3DeadlineIn(limitMs);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return vnxtest::ChildEndStatus(st);
    if (v3DeadlinePassed(end)) break;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is short; it reaps the child, which would otherwise
  // stay a zombie.
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

PostgresServer::PostgresServer(bool durable) : durable_(durable) {
  // Every early return below leaves pid_ at -1, so ok() is false and why_ holds the reason.
  bin_ = FindBin();
  if (bin_.empty()) {
    why_ = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; apt-get install postgresql)";
    return;
  }
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      why_ = "running as root and there is no user \"nobody\" to run PostgreSQL as";
      return;
    }
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    // The temporary directory's parents must let that user through.
    if (chown(dir_.path().c_str(), uid, gid) != 0 || chmod(dir_.path().c_str(), 0700) != 0) {
      why_ = "cannot hand " + dir_.path() + " to user nobody";
      return;
    }
  }
  const std::string data = dir_ / "data", logPath = dir_ / "postgres.log";
  int status = WaitFor(SpawnAs({bin_ + "/initdb", "-D", data, "-U", "vnx", "--auth=trust", "-E", "UTF8",
                                "--no-sync", "--no-instructions"},
                               logPath, uid, gid),
                       120000);
  if (status != 0) {
    why_ = "initdb failed (status " + std::to_string(status) + "): " + log();
    return;
  }
  // Kept for Start(), which Restart() calls again: postgres must run as the user that owns the
  // data directory.
  uid_ = uid;
  gid_ = gid;
  // Chosen once, so url() stays valid across Restart().
  port_ = FreePort();
  Start();
}

int PostgresServer::Start() {
  const std::string data = dir_ / "data", logPath = dir_ / "postgres.log";
  const char* sync = durable_ ? "on" : "off";
  pid_t pid = SpawnAs({bin_ + "/postgres", "-D", data, "-p", std::to_string(port_), "-k", dir_.path(), "-c",
                       "listen_addresses=127.0.0.1", "-c", std::string("fsync=") + sync, "-c",
                       std::string("full_page_writes=") + sync, "-c", "max_connections=200"},
                      logPath, uid_, gid_);
  if (pid < 0) {
    why_ = "cannot start postgres";
    return -1;
  }
  // Set before the wait, since WaitAccepting() watches pid_ and Stop() acts on it.
  pid_ = pid;
  if (WaitAccepting(60000) != 0 || waitpid(pid, nullptr, WNOHANG) == pid) {
    why_ = "postgres did not come up: " + log();
    Stop();
    return -1;
  }
  return 0;
}

int PostgresServer::WaitAccepting(int64_t limitMs) {
  const v3Deadline end = v3DeadlineIn(limitMs);
  // pg_isready says 0 once the server accepts sessions, 1 while it starts
  // up or shuts down, 2 while nothing answers.
  while (!v3DeadlinePassed(end)) {
    // A server that has ended, say over a bad option, is noticed here at once instead of after the
    // whole limit. This waitpid reaps it, so pid_ is cleared and Stop() will not signal a pid that
    // is no longer ours.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return -1;
    }
    // The probe runs as the calling user. Its own limit is 5 s (-t), and 15 s bounds a probe that
    // hangs. The deadline is checked only between probes, so the wait can run somewhat past
    // limitMs.
    const int status = WaitFor(SpawnAs({bin_ + "/pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_),
                                        "-U", "vnx", "-d", "postgres", "-t", "5"},
                                       "/dev/null", uid_t(-1), gid_t(-1)),
                               15000);
    if (status == 0) return 0;
    usleep(50000);
  }
  return -1;
}

int PostgresServer::Restart(int downMs) {
  if (!ok()) return -1;
  // Stop() has cleared pid_ even when it fails, so after this return ok() is false and the server
  // stays down.
  if (Stop() != 0) {
    why_ = "postgres did not stop by itself on a fast shutdown";
    return -1;
  }
  if (downMs > 0) usleep(useconds_t(downMs) * 1000);
  return Start();
}

PostgresServer::~PostgresServer() { Stop(); }

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://vnx@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::log() const { return ReadFile(dir_ / "postgres.log"); }

int PostgresServer::CreateDatabase(const std::string& name) {
  if (!ok()) return -1;
  int status = WaitFor(SpawnAs({bin_ + "/createdb", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "vnx", name},
                               dir_ / "createdb.log", uid_t(-1), gid_t(-1)),
                       60000);
  if (status == 0) return 0;
  // The server keeps running, so ok() stays true although why_ is set.
  why_ = "createdb " + name + " failed: " + ReadFile(dir_ / "createdb.log");
  return -1;
}

int PostgresServer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop().
  if (pid_ <= 0) return 0;
  // SIGINT is the fast shutdown: open sessions are ended, not waited for.
  kill(pid_, SIGINT);
  int status = WaitFor(pid_, 15000);
  pid_ = -1;
  // Any status but 0 gives -1, not only a kill after the 15 s.
  return status == 0 ? 0 : -1;
}

}  // namespace vnxtest
