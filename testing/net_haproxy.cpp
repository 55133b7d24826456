// A private HAProxy instance for tests (see net_haproxy.h).
#include "testing/net_haproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "testing/child.h"
#include "testing/kit_tools.h"
#include "v3/time.h"

namespace vnxtest {

bool WaitForAddress(const std::string& address, uint16_t port, int timeoutMs) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Only numeric addresses are taken; a host name returns false at once, without waiting.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  const v3Deadline end = v3DeadlineIn(timeoutMs);
  while (!v3DeadlinePassed(end)) {
    // Each try gets a new socket, because the state of a socket after a failed connect is
    // unspecified.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (up) return true;
    usleep(20000);
  }
  return false;
}

HaproxyServer::HaproxyServer(const std::string& sections, const std::vector<HaproxyBind>& binds) {
  if (!FileExists(PROGRAM)) {
    why_ = "HAProxy is not installed (apt-get install haproxy, or scripts/setup.sh test)";
    return;
  }
  // A global section of the caller's goes into the helper's, but for what
  // a private instance must not do (a chroot, a user switch, a daemon).
  std::string rest = sections, theirs;
  // Matches at the very start of the text only; 7 below is the length of "global\n".
  if (rest.rfind("global\n", 0) == 0) {
    size_t at = 7;
    // The section runs on over indented, comment and empty lines. With "global\n  maxconn 100\n
    // daemon\ndefaults\n" the lines start at 7 and 21, the "d" at 30 ends the loop, and only the
    // maxconn line is kept.
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t' || rest[at] == '#' || rest[at] == '\n')) {
      // Without a final newline find gives npos, and min turns it into the end of the text. at
      // then becomes size + 1, which is why the substr after the loop is bounded too.
      const size_t end = std::min(rest.find('\n', at), rest.size());
      const std::string line = rest.substr(at, end - at);
      const size_t word = line.find_first_not_of(" \t");
      const std::string key = word == std::string::npos ? "" : line.substr(word, line.find_first_of(" \t", word) - word);
      if (key != "chroot" && key != "user" && key != "group" && key != "daemon" && key != "pidfile")
        theirs += line + "\n";
      at = end + 1;
    }
    rest = rest.substr(std::min(at, rest.size()));
  }
  // The space after the word keeps longer keywords such as maxconnrate from matching.
  const bool ownMaxconn = theirs.find(" maxconn ") != std::string::npos;
  // Logging to stderr brings the traffic log into haproxy.log, where the child's stderr is sent.
  const std::string global = "global\n"
                             "  pidfile " + dir_ / "haproxy.pid" + "\n"
                             "  log stderr format short local0 info\n" +
                             (ownMaxconn ? "" : "  maxconn 4000\n") + theirs + "\n";
  WriteFile(dir_ / "haproxy.cfg", global + rest);
  // -db: stay in the foreground, so the pid is haproxy's own.
  pid_t pid = fork();
  if (pid == 0) {
    int out = open((dir_ / "haproxy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out >= 0) dup2(out, 1), dup2(out, 2);
    if (in >= 0) dup2(in, 0);
    const std::string cfg = dir_ / "haproxy.cfg";
    execl(PROGRAM, PROGRAM, "-db", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    why_ = "cannot start haproxy";
    return;
  }
  // Set before the waits, so that Stop() can end the process when an address does not come up.
  pid_ = pid;
  // Every address has its own 10 s, so three of them may take up to 30 s in all.
  for (const HaproxyBind& b : binds) {
    if (!WaitForAddress(b.address, b.port, 10000) || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      why_ = "haproxy did not listen on " + b.address + ":" + std::to_string(b.port) + ": " + log();
      Stop();
      return;
    }
  }
}

HaproxyServer::~HaproxyServer() { Stop(); }

std::string HaproxyServer::config() const { return ReadFile(dir_ / "haproxy.cfg"); }

std::string HaproxyServer::log() const { return ReadFile(dir_ / "haproxy.log"); }

int HaproxyServer::Stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  const int status = vnxtest::WaitChild(pid_, 5000);
  pid_ = -1;
  // Any exit status from 0 up counts as ended; only a negative one gives -1.
  return status >= 0 ? 0 : -1;
}

}  // namespace vnxtest
