// The reference server under bare HTTP clients: a fresh project with many
// small units, the server as a child process, and many simulated clients
// at once, each doing per unit what the real client does (assignment, work
// request, results upload) with hand-built packets and a plain request per
// exchange on a new connection (Connection: close), without the client's
// transport. Beside bench_server (the client's own packet builders and
// transport), it shows what the server itself costs. Prints "name value
// unit" lines: the rate of units handed out and returned; then the time of
// a 1.5 MiB results upload on a fresh connection with "Expect:
// 100-continue" (the client waits for the interim before its body, as
// libcurl does for a body over 1 MiB) against the same upload without it,
// alternating, and the time from the head to the interim.
//
//   bench_server_raw [clients, default 200] [units, default 4000] [server threads, default 32]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/server_bounds.h"
#include "testing/kit_tools.h"
#include "testing/support.h"
#include "tools/records.h"
#include "tools/workunit.h"

namespace {

std::string Packet(uint32_t type, size_t size) {
  std::string p(size, '\0');
  kit::PutBE(p, 0, type, 4);
  return p;
}

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// One upload on a fresh connection, to the reply; with `expect`, the body
// waits for the interim (*interimMs: the time it took). -1 on failure.
double TimeUpload(uint16_t port, const std::string& body, bool expect, double* interimMs) {
  const auto start = std::chrono::steady_clock::now();
  int fd = kittest::Connect(port);
  if (fd < 0) return -1;
  std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
  bool ok = kittest::SendAll(fd, head);
  if (ok && expect) {
    const std::string want = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string got;
    char c;
    while (got.size() < want.size() && recv(fd, &c, 1, 0) == 1) got += c;
    ok = got == want;
    *interimMs = Ms(start);
  }
  ok = ok && kittest::SendAll(fd, body) && kittest::ReadResponse(fd, nullptr) == 200;
  close(fd);
  return ok ? Ms(start) : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? atoi(argv[1]) : 200;
  const int units = argc > 2 ? atoi(argv[2]) : 4000;
  const std::string threads = argc > 3 ? argv[3] : "32";
  vnxtest::TempDir dir;
  const std::string project = dir / "p";
  if (kittest::Run(VNXSERVER_PATH, {"init", project}) != 0) return 1;
  vnxtest::WriteFile(dir / "b.vnx", [] {
    std::string b(600, '\0');
    kit::PutBE(b, BUNDLE_MAGIC_OFFSET, BUNDLE_MAGIC, 4);
    return b;
  }());
  if (kittest::Run(VNXSERVER_PATH, {"add-core", project, "1", dir / "b.vnx"}) != 0 ||
      kittest::Run(VNXSERVER_PATH, {"add-units", project, std::to_string(units), "--bodies", "4", "--steps", "10"}) !=
          0)
    return 1;

  // Every simulated client comes from 127.0.0.1: the per-address bounds and
  // shares, meant for the open network, are lifted; the request log is off.
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log", threads,
                                benchserver::Lifted({"--quiet"}));
  if (!server.ready()) return fprintf(stderr, "server did not start\n"), 1;

  std::atomic<int> done{0}, errors{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int c = 0; c < clients; c++) {
    pool.emplace_back([&] {
      std::string reply;
      if (kittest::Request(server.ports[0], "POST", "/", Packet(11, 432), &reply) != 200 || reply.size() != 8)
        return void(errors++);
      uint64_t key = kit::GetBE(reply, 0, 8) + 1;
      for (;;) {
        if (kittest::Request(server.ports[0], "POST", "/", Packet(10, 432), &reply) != 200) return void(errors++);
        if (kit::GetBE(reply, 0, 4) == 0) return;
        std::string req = Packet(100, 512);
        kit::PutBE(req, 84, 1, 4);
        kit::PutBE(req, 288, key, 8);
        if (kittest::Request(server.ports[0], "POST", "/", req, &reply) != 200) return void(errors++);
        if (kit::GetBE(reply, 0, 4) != 200) return;
        kit::WorkUnit u;
        if (kit::DecodeWorkUnit(reply.substr(512), &u) != 0) return void(errors++);
        std::string result = kit::SealResult("unit " + u.name +
                                             "\nbodies 4\nsteps 10\nenergy_initial -1\nenergy_final -1\n"
                                             "energy_drift 0\nmomentum_drift 0\n");
        std::string up = Packet(300, 512);
        kit::PutBE(up, 4, 1, 4);
        kit::PutBE(up, 12, result.size(), 4);
        kit::PutBE(up, 84, 1, 4);
        kit::PutBE(up, 288, key, 8);
        if (kittest::Request(server.ports[2], "POST", "/", up + result, &reply) != 200 ||
            kit::GetBE(reply, 0, 4) != 400)
          return void(errors++);
        done++;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string upload = Packet(300, 512);
  kit::PutBE(upload, 12, 1536 * 1024, 4);
  upload += std::string(1536 * 1024, 'x');
  std::vector<double> withExpect, without, interim;
  for (int i = 0; i < 21; i++) {
    double first = 0, unused = 0;
    const double a = TimeUpload(server.ports[2], upload, true, &first), b = TimeUpload(server.ports[2], upload, false, &unused);
    if (a < 0 || b < 0) errors++;
    withExpect.push_back(a), without.push_back(b), interim.push_back(first);
  }
  server.Stop();
  printf("server_raw_clients %d count\n", clients);
  printf("server_raw_seconds %.3f s\n", seconds);
  printf("server_raw_returned %d units\n", done.load());
  printf("server_raw_units_per_second %.0f units/s\n", done.load() / seconds);
  printf("server_raw_upload_expect_ms %.2f ms\n", Median(withExpect));
  printf("server_raw_upload_plain_ms %.2f ms\n", Median(without));
  printf("server_raw_continue_ms %.3f ms\n", Median(interim));
  printf("server_raw_errors %d count\n", errors.load());
  return errors.load() == 0 && done.load() == units ? 0 : 1;
}
