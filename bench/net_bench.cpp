// Transfers on loopback. DownloadFile of a 16 MiB file from a private
// nginx against curl fetching the same URL into a file; and one packet
// exchange through SendPacket (a new connection each time) against a bare
// socket client posting the same bytes to the same minimal server.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "client/log.h"
#include "protocol/download.h"
#include "protocol/transport.h"
#include "testing/net_nginx.h"
#include "testing/support.h"

namespace {

constexpr size_t kFileSize = 16u << 20;
constexpr uint32_t kPacket = 512;

// The two statics are initialised in order on the first call, so the server exists before the file
// is written under its root, and later calls only return it. The fixed seed gives the same 16 MiB
// on each run, and both download benchmarks fetch that one file. A failed start is left for the
// caller to find through ok().
vnxtest::NginxServer& Web() {
  static vnxtest::NginxServer web;
  static bool filled = [] {
    std::string data(kFileSize, '\0');
    std::mt19937 gen(5);
    for (char& c : data) c = char(gen());
    vnxtest::WriteFile(web.root() + "/Core_78.vnx", data);
    return true;
  }();
  (void)filled;
  return web;
}

void BM_DownloadFile(benchmark::State& state) {
  // clientLog is shared by the whole process, so this setting outlasts the benchmark.
  clientLog.verbosity = 0;
  auto& web = Web();
  if (!web.ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  vnxtest::TempDir dir;
  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  const std::string out = dir / "Core_78.vnx";
  for (auto _ : state) {
    if (DownloadFile(host.c_str(), "/Core_78.vnx", out.c_str()) != 0) {
      state.SkipWithError("DownloadFile failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_Curl(benchmark::State& state) {
  auto& web = Web();
  if (!web.ok() || vnxtest::FindProgram("curl").empty()) {
    state.SkipWithError("nginx or curl missing");
    return;
  }
  vnxtest::TempDir dir;
  // With -f curl exits non-zero on an HTTP error status, so an error page is not timed as a
  // download. Each iteration also pays for starting a curl process, which DownloadFile does not.
  const std::string command = "curl -s -f -o '" + (dir / "Core_78.vnx") + "' '" + web.url("/Core_78.vnx") + "'";
  for (auto _ : state) {
    if (vnxtest::Shell(command) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

// A minimal packet server: one request per connection (head, then
// Content-Length body bytes), a 512-byte reply in one write, then close.
class EchoServer {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads it back. The thread starts
  // last because Run() reads response_ without a lock. If bind or listen fails, port_ stays 0 and
  // no thread exists.
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::string reply(kPacket, 'r');
    response_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPacket) +
                "\r\nConnection: close\r\n\r\n" + reply;
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    // Wakes the accept() that Run() is blocked in; without it the join below could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      // Connections are served one at a time on this thread, so a silent client may hold up the
      // others for at most 5 seconds per receive.
      timeval limit{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string in;
      char buf[8192];
      // npos means that the end of the head has not been seen yet; after that, want is the full
      // request length.
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t cl = in.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and a request without that header counts as
          // having no body. For BM_BareClientPost the blank line is found at 53, so want = 53 + 4
          // + 512 = 569 bytes.
          size_t body = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          want = end + 4 + body;
        }
      }
      send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string response_;
  // Written by the destructor's thread and read by Run(), hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

EchoServer& Server() {
  static EchoServer server;
  return server;
}

void BM_SendPacket(benchmark::State& state) {
  clientLog.verbosity = 0;
  auto& server = Server();
  uint8_t request[kPacket] = {1, 2, 3};
  uint8_t reply[kPacket];
  for (auto _ : state) {
    if (SendPacket("127.0.0.1", server.port(), request, kPacket, reply, kPacket, 0, nullptr) != 0) {
      state.SkipWithError("SendPacket failed");
      break;
    }
  }
}

// The reference: connect, one send of head and body, read to the close.
void BM_BareClientPost(benchmark::State& state) {
  auto& server = Server();
  // Built once outside the loop, so that the timing covers only the socket work.
  std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kPacket) +
                        "\r\n\r\n" + std::string(kPacket, 'q');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  char buf[4096];
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      state.SkipWithError("connect failed");
      break;
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t total = 0;
    // The end of the reply is the server's close, so Content-Length is not parsed here.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) total += size_t(n);
    close(fd);
    benchmark::DoNotOptimize(total);
  }
}

// Wall time is used because much of the work is done by nginx, curl or the server thread, which
// this thread's CPU time would miss.
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendPacket)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareClientPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
