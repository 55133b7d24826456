// The reference server under slow connections: the server runs with
// `--max-connections 1000`, and an attacker holds 1,200 connections from 250
// addresses (127.1.0.1 .. 127.1.0.250), each sending "POST / HTTP/1.1\r\n"
// and then a byte every few seconds, and opening a new connection at once
// whenever the server closes one. Meanwhile a well-behaved client from
// another address (127.0.0.1) asks for a user ID every 200 ms on a fresh
// connection, and the time to its answer is measured: first without the
// attacker (the reference), then with it. Prints "name value unit" lines:
// probes answered and failed, median, 99th percentile and largest latency,
// the connections the attacker had to reopen, and the machine's load.
//
//   bench_server_slow [seconds under attack, default 40] [attacking connections, default 1200]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cores/bundle.h"
#include "protocol/packet.h"
#include "testing/kit_tools.h"
#include "testing/support.h"
#include "tools/records.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// Probes for `seconds`: a user ID request every 200 ms; the latencies of
// the answered ones (ms) and the count of those that failed.
void Probe(uint16_t port, int seconds, std::vector<double>* answered, int* failed) {
  std::string packet(AS_REQUEST_SIZE, '\0');
  kit::PutBE(packet, 0, PKT_ID_REQUEST, 4);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    std::string reply;
    const int status = kittest::Request(port, "POST", "/", packet, &reply);
    if (status == 200 && reply.size() == ID_REPLY_SIZE) answered->push_back(Ms(start));
    else (*failed)++;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void Report(const char* name, std::vector<double> ms, int failed) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  printf("%s_answered %zu probes\n%s_failed %d probes\n", name, ms.size(), name, failed);
  printf("%s_median %.2f ms\n%s_p99 %.2f ms\n%s_max %.2f ms\n", name, at(0.5), name, at(0.99), name,
         ms.empty() ? -1.0 : ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 40;
  const int attackers = argc > 2 ? atoi(argv[2]) : 1200;
  // The attacker's sockets and the server's: raise this process's
  // descriptor limit (the server inherits it).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  vnxtest::TempDir dir;
  const std::string project = dir / "p";
  std::string bundle(600, '\0');
  kit::PutBE(bundle, BUNDLE_MAGIC_OFFSET, BUNDLE_MAGIC, 4);
  vnxtest::WriteFile(dir / "b.vnx", bundle);
  if (kittest::Run(VNXSERVER_PATH, {"init", project}) != 0 ||
      kittest::Run(VNXSERVER_PATH, {"add-core", project, "1", dir / "b.vnx"}) != 0 ||
      kittest::Run(VNXSERVER_PATH, {"add-units", project, "10", "--bodies", "4", "--steps", "10"}) != 0)
    return fprintf(stderr, "cannot make the project\n"), 1;
  // The probe asks for many user IDs from one address: its rate and its
  // share of new user IDs are lifted, every other bound stands.
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log", "8",
                                {"--quiet", "--max-connections", "1000", "--id-rate", "0", "--ids-per-address", "0"});
  if (!server.ready()) return fprintf(stderr, "server did not start\n"), 1;
  const uint16_t port = server.ports[0];

  std::vector<double> reference;
  int referenceFailed = 0;
  Probe(port, 5, &reference, &referenceFailed);

  // The attacker: one thread, one poll over every connection.
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread attacker([&] {
    struct Slow {
      int fd = -1;
      std::string from;
      Clock::time_point next;
    };
    std::vector<Slow> conns(static_cast<size_t>(attackers));
    auto open = [&](Slow& s) {
      s.fd = kittest::Connect(port, "127.0.0.1", s.from.c_str());
      if (s.fd >= 0) kittest::SendAll(s.fd, "POST / HTTP/1.1\r\n");
      s.next = Clock::now() + std::chrono::seconds(2 + rand() % 3);
    };
    for (size_t i = 0; i < conns.size(); i++) {
      conns[i].from = "127.1.0." + std::to_string(1 + i % 250);
      open(conns[i]);
    }
    std::vector<pollfd> fds(conns.size());
    while (!stop.load()) {
      for (size_t i = 0; i < conns.size(); i++) fds[i] = pollfd{conns[i].fd, POLLIN, 0};
      poll(fds.data(), nfds_t(fds.size()), 100);
      const auto now = Clock::now();
      for (size_t i = 0; i < conns.size(); i++) {
        Slow& s = conns[i];
        bool closed = s.fd < 0;
        if (!closed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[512];
          closed = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
        }
        if (!closed && now >= s.next) {
          closed = send(s.fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
          s.next = now + std::chrono::seconds(2 + rand() % 3);
        }
        if (closed) {
          if (s.fd >= 0) close(s.fd);
          open(s);
          reopened++;
        }
      }
    }
    for (Slow& s : conns)
      if (s.fd >= 0) close(s.fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the attack builds up
  std::vector<double> attacked;
  int attackedFailed = 0;
  Probe(port, seconds, &attacked, &attackedFailed);
  stop = true;
  attacker.join();
  server.Stop();

  Report("reference", reference, referenceFailed);
  Report("attacked", attacked, attackedFailed);
  printf("attacker_reopened %ld connections\n", reopened.load());
  printf("load %s", vnxtest::ReadFile("/proc/loadavg").c_str());
  return 0;
}
