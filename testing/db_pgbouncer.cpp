// A private pgbouncer for tests (see db_pgbouncer.h).
#include "testing/db_pgbouncer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/child.h"
#include "v3/time.h"

namespace vnxtest {
namespace {

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

PgbouncerServer::PgbouncerServer(uint16_t postgresPort, const std::string& poolMode, int poolSize,
                                 const std::vector<std::string>& users) {
  if (!FileExists(PROGRAM)) {
    why_ = "pgbouncer is not installed (apt-get install pgbouncer)";
    return;
  }
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      why_ = "running as root and there is no user \"nobody\" to run pgbouncer as";
      return;
    }
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  port_ = FreePort();
  std::string userList;
  bool passwords = false;
  for (const std::string& u : users) {
    const size_t colon = u.find(':');
    passwords = passwords || colon != std::string::npos;
    userList += "\"" + u.substr(0, colon) + "\" \"" + (colon == std::string::npos ? "" : u.substr(colon + 1)) + "\"\n";
  }
  WriteFile(dir_ / "users.txt", userList);
  WriteFile(dir_ / "pgbouncer.ini",
            "[databases]\n"
            "* = host=127.0.0.1 port=" + std::to_string(postgresPort) + "\n"
            "[pgbouncer]\n"
            "listen_addr = 127.0.0.1\n"
            "listen_port = " + std::to_string(port_) + "\n"
            "unix_socket_dir =\n"
            "auth_type = " + (passwords ? "md5" : "trust") + "\n"
            "auth_file = " + (dir_ / "users.txt") + "\n"
            "pool_mode = " + poolMode + "\n"
            "default_pool_size = " + std::to_string(poolSize) + "\n"
            "max_client_conn = 500\n"
            "logfile = " + (dir_ / "pgbouncer.log") + "\n"
            "ignore_startup_parameters = extra_float_digits\n"
            "server_check_delay = 0\n");
  if (uid != uid_t(-1) && (chown(dir_.path().c_str(), uid, gid) != 0 || chmod(dir_.path().c_str(), 0700) != 0 ||
                           chown((dir_ / "users.txt").c_str(), uid, gid) != 0 ||
                           chown((dir_ / "pgbouncer.ini").c_str(), uid, gid) != 0)) {
    why_ = "cannot hand " + dir_.path() + " to user nobody";
    return;
  }
  const std::string config = dir_ / "pgbouncer.ini", out = dir_ / "stdout.log";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    if (gid != gid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) _exit(126);
    if (uid != uid_t(-1) && setuid(uid) != 0) _exit(126);
    execl(PROGRAM, PROGRAM, config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    why_ = "cannot start pgbouncer";
    return;
  }
  pid_ = pid;
  const v3Deadline end = v3DeadlineIn(10000);
  while (!Accepts(port_)) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_ || v3DeadlinePassed(end)) {
      if (waitpid(pid_, nullptr, WNOHANG) == 0) Stop();
      pid_ = -1;
      why_ = "pgbouncer did not come up: " + log();
      return;
    }
    usleep(20000);
  }
}

PgbouncerServer::~PgbouncerServer() { Stop(); }

std::string PgbouncerServer::url(const std::string& database, const std::string& user) const {
  return "postgresql://" + user + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgbouncerServer::log() const {
  return ReadFile(dir_ / "stdout.log") + ReadFile(dir_ / "pgbouncer.log");
}

int PgbouncerServer::Stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  const int status = WaitChild(pid_, 10000);
  if (status == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return status == -1 ? -1 : 0;
}

}  // namespace vnxtest
