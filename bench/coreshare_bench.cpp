// What the client's hold on a core gives, measured on real processes:
// - share: a busy core (a shell spinning on one CPU, at this program's own
//   nice value) told 10, 50 and 90 % of one CPU, held by the watch alone
//   and (where the machine lets the client use control groups) by a group;
//   the CPU time the core really
//   used over the run, from the kernel's count of its process, as a
//   percentage of the wall time. An unheld spinner of the same run is the
//   reference (100 %). The shares of one round run side by side.
// - foreground: how much longer a CPU-bound program of the user's (a fixed
//   loop in this process) takes while a core at idle priority keeps every
//   CPU busy, against the same loop with no core, rounds interleaved; and,
//   as the reference that shows the load is real, with the core at normal
//   priority.
// Prints one line per round and the median and range of each figure, and
// the machine's load before and after.
//
// - start: what the hold adds to a core's start and end.
//
//   bench_coreshare [--part share|foreground|start|all] [--seconds N] [--runs R]
//                   [--trace 1]   (share: every 5 s, the share so far, kernel/watch/processes)
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/corewatch.h"
#include "v3/spawn.h"

namespace {

double NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The CPU time of process pid's main thread in seconds (schedstat).
double CpuSeconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long long ns = 0;
  if (fscanf(f, "%lld", &ns) != 1) ns = 0;
  fclose(f);
  return double(ns) / 1e9;
}

void Load(const char* when) {
  FILE* f = fopen("/proc/loadavg", "r");
  char text[128] = "";
  if (f) {
    if (!fgets(text, sizeof text, f)) text[0] = '\0';
    fclose(f);
  }
  printf("load %s: %s", when, text);
}

struct Figures {
  std::string name;
  std::vector<double> values;
};

void PrintSummary(const Figures& f, const char* unit) {
  std::vector<double> v = f.values;
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  printf("%-34s median %7.2f %s  range %7.2f .. %7.2f  (%zu runs)\n", f.name.c_str(), v[v.size() / 2], unit, v.front(),
         v.back(), v.size());
}

CoreBounds Share(uint32_t percent, int32_t priority) {
  CoreBounds b{};
  b.cpuPercent = percent;
  b.priority = priority;
  return b;
}

// One held spinner.
struct Spinner {
  v3ProcessHandle child = 0;
  CoreWatch watch{};
  double cpu0 = 0;
  bool Start(const CoreBounds& bounds, const char* command = "while :; do :; done") {
    if (v3SpawnShell(&child, command) != 0) return false;
    CoreWatchStart(&watch, pid_t(child), &bounds, ".", nullptr);
    return true;
  }
  void Stop() {
    kill(pid_t(child), SIGKILL);
    int status;
    v3SpawnWait(child, &status, 5000);
    CoreWatchFinish(&watch);
  }
};

void ShareRounds(double seconds, int runs, bool trace) {
  const uint32_t shares[] = {10, 50, 90};
  std::vector<int> modes{0};
  CoreWatchUseGroups(1);
  char line[512];
  CoreWatchLine(line, sizeof line);
  printf("%s", line);
  if (strstr(line, "held in control groups")) modes.push_back(1);
  std::vector<Figures> figures;
  for (int mode : modes)
    for (uint32_t s : shares)
      figures.push_back(Figures{std::string(mode ? "group" : "watch") + " share at " + std::to_string(s) + " %", {}});
  figures.push_back(Figures{"unheld spinner (reference)", {}});
  for (int run = 0; run < runs; ++run) {
    std::vector<Spinner> spinners(modes.size() * 3 + 1);
    size_t k = 0;
    for (int mode : modes) {
      CoreWatchUseGroups(mode);
      for (uint32_t s : shares) spinners[k++].Start(Share(s, 96));
    }
    CoreWatchUseGroups(0);
    spinners[k].Start(Share(100, 96));
    // Back to this program's own nice value (the watch made them low): on a
    // shared machine a niced spinner would measure the others' load, not
    // the hold. Needs root; otherwise the figures are at nice 10.
    for (Spinner& sp : spinners)
      if (setpriority(PRIO_PROCESS, id_t(sp.child), getpriority(PRIO_PROCESS, 0)) != 0 && run == 0)
        printf("(spinners stay at nice 10: %s)\n", strerror(errno));
    for (Spinner& sp : spinners) sp.cpu0 = CpuSeconds(pid_t(sp.child));
    const double t0 = NowSeconds();
    if (trace) {
      // Every 5 s: each spinner's share so far as the kernel counts it and
      // as its watch measures it, and the processes the watch holds.
      while (NowSeconds() - t0 < seconds) {
        usleep(5000000);
        const double at = NowSeconds() - t0;
        printf("  %5.1f s:", at);
        for (Spinner& sp : spinners)
          printf(" %.1f/%.1f/%zu", 100.0 * (CpuSeconds(pid_t(sp.child)) - sp.cpu0) / at,
                 100.0 * double(CoreWatchCpuNs(&sp.watch)) / 1e9 / at, CoreWatchCount(&sp.watch));
        printf("\n");
        fflush(stdout);
      }
    } else {
      usleep(useconds_t(seconds * 1e6));
    }
    const double wall = NowSeconds() - t0;
    printf("round %d:", run + 1);
    for (size_t i = 0; i < spinners.size(); ++i) {
      const double share = 100.0 * (CpuSeconds(pid_t(spinners[i].child)) - spinners[i].cpu0) / wall;
      figures[i].values.push_back(share);
      printf(" %.2f", share);
    }
    printf("  (%% of one CPU over %.1f s); stops:", wall);
    for (Spinner& sp : spinners) printf(" %u", sp.watch.holds.load());
    printf("\n");
    fflush(stdout);
    for (Spinner& sp : spinners) sp.Stop();
  }
  for (const Figures& f : figures) PrintSummary(f, "%");
}

// The user's program: a fixed amount of arithmetic on one CPU; its time.
double ForegroundSeconds() {
  const double t0 = NowSeconds();
  volatile uint64_t x = 1;
  for (uint64_t i = 0; i < 1'500'000'000ull; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return NowSeconds() - t0;
}

void ForegroundRounds(int runs) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  char command[160];
  snprintf(command, sizeof command, "i=0; while [ $i -lt %ld ]; do (while :; do :; done) & i=$((i+1)); done; wait",
           cpus);
  printf("busy core: %ld spinning processes (one per CPU)\n", cpus);
  CoreWatchUseGroups(0);
  Figures alone{"foreground alone", {}}, idle{"foreground, idle core on every CPU", {}},
      normal{"foreground, normal core (reference)", {}}, lossIdle{"loss with the idle core", {}},
      lossNormal{"loss with a normal core (reference)", {}};
  ForegroundSeconds();  // warm up
  for (int run = 0; run < runs; ++run) {
    const double a = ForegroundSeconds();
    Spinner busy;
    busy.Start(Share(100, 0), command);
    usleep(300000);  // every spinner started and made idle
    const double b = ForegroundSeconds();
    busy.Stop();
    // The reference: the same core at normal priority (nice 0 like this
    // program), which the watch's "low" would not reach.
    Spinner loud;
    v3SpawnShell(&loud.child, command);
    usleep(300000);
    const double c = ForegroundSeconds();
    // The spinners are children of the shell; a watch taken now ends them.
    CoreBounds none = Share(100, 96);
    CoreWatchStart(&loud.watch, pid_t(loud.child), &none, ".", nullptr);
    usleep(300000);
    loud.Stop();
    alone.values.push_back(a);
    idle.values.push_back(b);
    normal.values.push_back(c);
    lossIdle.values.push_back(100.0 * (b - a) / a);
    lossNormal.values.push_back(100.0 * (c - a) / a);
    printf("round %d: alone %.3f s, idle core %.3f s (%+.2f %%), normal core %.3f s (%+.2f %%)\n", run + 1, a, b,
           100.0 * (b - a) / a, c, 100.0 * (c - a) / a);
    fflush(stdout);
  }
  PrintSummary(alone, "s");
  PrintSummary(idle, "s");
  PrintSummary(normal, "s");
  PrintSummary(lossIdle, "%");
  PrintSummary(lossNormal, "%");
}

// What the hold adds to a core's start and end: a core that ends at once
// (/bin/true through the shell), started and waited for bare and with its
// watch (group made, moved, thread started; the end's look, group removed),
// interleaved, 200 of each per round; median per round in microseconds.
void StartRounds(int runs) {
  Figures bare{"start and end, bare", {}}, held{"start and end, held", {}}, extra{"added by the hold", {}};
  CoreWatchUseGroups(1);
  CoreBounds bounds = Share(100, 96);
  bounds.processes = 64;
  bounds.memoryBytes = 2048ull << 20;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> a, b;
    for (int i = 0; i < 200; ++i) {
      for (int withWatch = 0; withWatch < 2; ++withWatch) {
        const double t0 = NowSeconds();
        v3ProcessHandle child = 0;
        if (v3SpawnShell(&child, "true") != 0) continue;
        CoreWatch watch{};
        if (withWatch) CoreWatchStart(&watch, pid_t(child), &bounds, ".", nullptr);
        int status;
        v3SpawnWait(child, &status, -1);
        if (withWatch) CoreWatchFinish(&watch);
        (withWatch ? b : a).push_back((NowSeconds() - t0) * 1e6);
      }
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    bare.values.push_back(a[a.size() / 2]);
    held.values.push_back(b[b.size() / 2]);
    extra.values.push_back(b[b.size() / 2] - a[a.size() / 2]);
    printf("round %d: bare %.0f us, held %.0f us\n", run + 1, a[a.size() / 2], b[b.size() / 2]);
  }
  PrintSummary(bare, "us");
  PrintSummary(held, "us");
  PrintSummary(extra, "us");
}

}  // namespace

int main(int argc, char** argv) {
  std::string part = "all";
  double seconds = 60;
  int runs = 5;
  bool trace = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--part") == 0) part = argv[i + 1];
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--trace") == 0) trace = atoi(argv[i + 1]) != 0;
  }
  Load("before");
  if (part == "share" || part == "all") ShareRounds(seconds, runs, trace);
  if (part == "foreground" || part == "all") ForegroundRounds(runs);
  if (part == "start" || part == "all") StartRounds(runs);
  Load("after");
  return 0;
}
