// Support for the tests and benchmarks of the project kit's tools: running a
// tool as a child process with a bounded wait (testing/child.h), the
// reference server as a child process, and plain HTTP requests to it over
// loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/support.h"

namespace kittest {

// The one bounded wait of testing/child.h (a child that overstays is
// killed), under the name the kit's tests have long used.
using vnxtest::WaitChild;

// Starts program with args in dir, standard output and error to outFile.
inline pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                   const std::string& outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(out, 2);
    dup2(in, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Runs a program to its end (at most limitMs); *output gets what it printed.
inline int Run(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr,
               const std::string& dir = "", int limitMs = 60000) {
  vnxtest::TempDir tmp;
  pid_t pid = Start(program, args, dir, tmp / "out");
  int status = vnxtest::WaitChild(pid, limitMs);
  if (output != nullptr) *output = vnxtest::ReadFile(tmp / "out");
  return status;
}

// A reference server on three free loopback ports for the life of the
// object; stopped with SIGTERM. `extra`: further options of run.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::string& project, const std::string& logFile,
                const std::string& threads = "16", const std::vector<std::string>& extra = {})
      : log_(logFile) {
    for (uint16_t& p : ports) p = vnxtest::FreePort();
    std::vector<std::string> args = {"run", project, "--listen", "127.0.0.1", "--assign-port",
                                     std::to_string(ports[0]), "--assign2-port", std::to_string(ports[1]),
                                     "--work-port", std::to_string(ports[2]), "--threads", threads};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = Start(program, args, "", logFile);
    for (int i = 0; i < 200 && !ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~ServerProcess() { Stop(); }
  bool ready() const { return vnxtest::ReadFile(log_).find("vnxserver: ready") != std::string::npos; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then the exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      status_ = vnxtest::WaitChild(pid_, 10000);
      pid_ = -1;
    }
    return status_;
  }
  uint16_t ports[3] = {0, 0, 0};  // assignment, second assignment, work

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A connection to `to` (an IPv4 or IPv6 loopback address) from the local
// address `from` when given (127.0.0.2 and the like: another client
// address on the same machine). -1 when it fails.
inline int Connect(uint16_t port, const char* to = "127.0.0.1", const char* from = nullptr) {
  sockaddr_storage a{}, f{};
  socklen_t len = 0, flen = 0;
  auto fill = [](const char* text, uint16_t p, sockaddr_storage* out, socklen_t* l) {
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(out);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(p);
      *l = sizeof *v4;
      return true;
    }
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(p);
      *l = sizeof *v6;
      return true;
    }
    return false;
  };
  if (!fill(to, port, &a, &len) || (from != nullptr && !fill(from, 0, &f, &flen))) return -1;
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if ((from != nullptr && bind(fd, reinterpret_cast<sockaddr*>(&f), flen) != 0) ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads a whole response up to the peer's close (bounded by the socket's
// time limit); returns the status code and the body.
inline int ReadResponse(int fd, std::string* body) {
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  size_t end = all.find("\r\n\r\n");
  if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return -1;
  if (body != nullptr) *body = all.substr(end + 4);
  return std::stoi(all.substr(9, 3));
}

// One request on a fresh connection (Connection: close). Returns the
// status (-1 when no response came) and the body.
inline int Request(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                   std::string* reply, const char* to = "127.0.0.1", const char* from = nullptr) {
  int fd = Connect(port, to, from);
  if (fd < 0) return -1;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bool sent = SendAll(fd, req + "\r\n" + body);
  int status = sent ? ReadResponse(fd, reply) : -1;
  close(fd);
  return status;
}

}  // namespace kittest
