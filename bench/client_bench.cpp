// The real client program on loopback, measured from outside: start-up
// time to its first network request (the start-up benchmark's own time
// taken out), its peak memory once a 2 MiB unit has been fetched and a
// 16 MiB core downloaded, verified and unpacked, and the CPU time its
// threads use while that core runs (sleeping) for a given number of
// seconds. Prints one "name value unit" line per figure.
//
//   bench_client [core seconds, default 60]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>

#include "testing/client_config.h"
#include "testing/net_nginx.h"
#include "testing/protocol_bundle.h"
#include "testing/protocol_server.h"
#include "testing/support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr size_t kCoreSize = 16u << 20;
constexpr size_t kUnitSize = 2u << 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sum of the run time of every thread of pid, in nanoseconds.
uint64_t ThreadsRuntimeNs(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  DIR* d = opendir(base.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((base + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (!f) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) total += ns;
    std::fclose(f);
  }
  closedir(d);
  return total;
}

long StatusKiB(pid_t pid, const char* field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}


}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (vnxtest::CoreSigningKeyPath().empty()) {
    std::fprintf(stderr, "no private half of the core key\n");
    return 1;
  }
  vnxtest::TempDir dir;
  vnxtest::NginxServer web;
  vnxtest::PacketServer server;
  if (!web.ok() || !server.ok()) {
    std::fprintf(stderr, "nginx or the packet server did not start\n");
    return 1;
  }
  // The core marks its start, sleeps, then finishes the unit. Its file is
  // padded to 16 MiB behind the script's exit.
  std::string core = "#!/bin/sh\n"
                     "for a in \"$@\"; do if [ \"$a\" = -cleanup ]; then exit 101; fi; done\n"
                     "date +%s.%N >> \"$2starts\"\n"
                     "echo \"Started $4\" >> \"$2logfile_$4.txt\"\n"
                     "if [ ! -e \"$2started\" ]; then : > \"$2started\"; sleep " + std::to_string(seconds) + "; fi\n"
                     "printf 'RESULT' > \"$2wuresults_$4.dat\"\n"
                     "date +%s.%N >> \"$2ends\"\n"
                     "exit 100\n";
  core += vnxtest::ProgramLikeBytes(kCoreSize - core.size(), 3);
  std::string payload = vnxtest::Bzip2(core);
  vnxtest::SignOptions o;
  o.key = vnxtest::ReadKeyHeader(vnxtest::ReadFile(std::string(VNX_BINARY_DIR) + "/corekey/public.key"));
  o.signedTime = o.key.created + 10;
  std::string signature = vnxtest::SignPayload(payload, o);
  vnxtest::WriteFile(web.root() + "/Core_78.vnx", vnxtest::MakeBundle(payload, signature));
  vnxtest::WriteFile(dir / "client.cfg", vnxtest::ClientConfigText({.username = "bench",
                                                                    .team = "t",
                                                                    .clientType = 0,
                                                                    .assign1Port = server.port(),
                                                                    .assign2Port = vnxtest::FreePort()}));
  std::string id(8, '\0');
  id[7] = 7;
  const std::string assignment = vnxtest::HttpResponse(
      200, vnxtest::WireAssignmentReply(kLoopback, "127.0.0.1:" + std::to_string(web.port()), 0, "news"));
  vnxtest::WireHeaderFields unit;
  unit.type = 200;
  unit.coreNumber = 0x78;
  unit.payloadSize = kUnitSize;
  unit.resultsAddress = kLoopback;
  unit.coreName = "Bench Core";
  unit.deadline = 86400;
  vnxtest::WireHeaderFields ack;
  ack.type = 400;
  server.Script(vnxtest::HttpResponse(200, id));
  server.Script(assignment);
  server.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(unit) + vnxtest::ProgramLikeBytes(kUnitSize, 9)));
  server.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(ack)));
  // The next unit uses the same core: from the first core's exit to the
  // second core's start is the client's dead time.
  server.Script(assignment);
  server.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(unit) + vnxtest::ProgramLikeBytes(kUnitSize, 10)));
  server.Script(vnxtest::HttpResponse(200, vnxtest::WireWorkHeader(ack)));

  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(out, 2);
    dup2(in, 0);
    execl(VNX_BINARY_DIR "/vnx3", "vnx3", "-verbosity", "4", static_cast<char*>(nullptr));
    _exit(127);
  }
  int rc = 0;
  // One polling loop (0.2 ms steps) notes when each start-up event is
  // first seen: the benchmark's first and last console lines, the first
  // request at the server, and the core's start mark.
  Clock::time_point benchStart{}, benchEnd{}, firstRequest{}, started{};
  const std::string console = dir / "console.txt";
  const auto limit = start + std::chrono::seconds(180);
  while (started == Clock::time_point{} && Clock::now() < limit) {
    const auto now = Clock::now();
    if (benchEnd == Clock::time_point{}) {
      std::string text = vnxtest::ReadFile(console);
      if (benchStart == Clock::time_point{} && text.find("+ Benchmarking") != std::string::npos) benchStart = now;
      if (text.find("The benchmark result is") != std::string::npos) benchEnd = now;
    } else if (firstRequest == Clock::time_point{}) {
      if (!server.Requests().empty()) firstRequest = now;
    } else if (vnxtest::FileExists(dir / "work/started")) {
      started = now;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (started == Clock::time_point{}) {
    std::fprintf(stderr, "the client did not start the core\n%s\n", vnxtest::ReadFile(console).c_str());
    rc = 1;
  } else {
    std::printf("startup_to_benchmark %.2f ms\n", Ms(benchStart - start));
    std::printf("benchmark_to_first_request %.2f ms\n", Ms(firstRequest - benchEnd));
    std::printf("startup_without_benchmark %.2f ms\n", Ms(benchStart - start) + Ms(firstRequest - benchEnd));
    std::printf("first_request_to_core_start %.2f ms\n", Ms(started - firstRequest));
    {
      std::printf("peak_rss_before_core %ld KiB\n", StatusKiB(pid, "VmHWM:"));
      const uint64_t before = ThreadsRuntimeNs(pid);
      const auto t0 = Clock::now();
      bool sent = server.WaitForRequests(4, (seconds + 60) * 1000);
      const uint64_t after = ThreadsRuntimeNs(pid);
      const double wall = Ms(Clock::now() - t0);
      std::printf("core_wall %.0f ms\n", wall);
      std::printf("client_cpu_during_core %.3f ms\n", double(after - before) / 1e6);
      std::printf("client_cpu_share %.4f %%\n", 100.0 * double(after - before) / 1e6 / wall);
      std::printf("peak_rss %ld KiB\n", StatusKiB(pid, "VmHWM:"));
      if (!sent) rc = 1;
      // Both starts and the first end, as the core's clock saw them.
      auto end = Clock::now() + std::chrono::seconds(30);
      std::string starts;
      while (Clock::now() < end) {
        starts = vnxtest::ReadFile(dir / "work/starts");
        if (std::count(starts.begin(), starts.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      double s1 = 0, s2 = 0, e1 = 0;
      if (std::sscanf(starts.c_str(), "%lf %lf", &s1, &s2) == 2 &&
          std::sscanf(vnxtest::ReadFile(dir / "work/ends").c_str(), "%lf", &e1) == 1) {
        // The whole gap as the core's clock saw it (date's own start
        // included); bench/deadtime.py takes the gap apart against the
        // reference server.
        std::printf("dead_time %.2f ms\n", (s2 - e1) * 1000);
      }
    }
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return rc;
}
