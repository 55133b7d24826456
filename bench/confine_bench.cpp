// Cost of confining a core: one core start as the client makes it (the
// shell runs "./VnxCore_1.exe -dir work/ -suffix 01 -lifeline N" from the
// client's directory; the core is a copy of /bin/true), waited for to its
// end, unconfined and with the whole sandbox (the plan prepared for the
// launch with, as root, the switch to nobody; put in force in the child
// with a session of its own, standard input /dev/null, output to a file in
// work/, a small environment and every other descriptor closed; released)
// in the same run, interleaved. Prints figures only; nothing is asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "v3/confine.h"
#include "v3/spawn.h"

namespace {

// A client directory with its core and work/, made once in $TMPDIR.
struct ClientDir {
  std::string path;
  ClientDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/vnxconfinebench.XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    path = pattern;
    std::string work = path + "/work";
    mkdir(work.c_str(), 0755);
    chmod(path.c_str(), 0755);  // the cores' account passes through it
    if (geteuid() == 0 && chown(work.c_str(), 65534, 65534) != 0) abort();
    if (system(("cp /bin/true '" + path + "/VnxCore_1.exe'").c_str()) != 0) abort();
    if (chdir(path.c_str()) != 0) abort();
  }
  ~ClientDir() {
    if (chdir("/") == 0 && system(("rm -rf '" + path + "'").c_str()) != 0) fprintf(stderr, "left %s\n", path.c_str());
  }
};

const std::string& Command() {
  static const std::string command =
      "./VnxCore_1.exe -dir work/ -suffix 01 -lifeline " + std::to_string(getpid()) + "\n";
  return command;
}

// The request of a launch: as root the core switches to nobody, as the
// client does.
v3ConfineRequest Request() {
  static const uint32_t groups[] = {65534};
  v3ConfineRequest r{};
  r.writableDir = "work/";
  r.program = "VnxCore_1.exe";
  r.refusedStatus = 99;
  if (geteuid() == 0) {
    r.switchAccount = 1;
    r.uid = 65534;
    r.gid = 65534;
    r.groups = groups;
    r.groupCount = 1;
  }
  return r;
}

void CoreStart(benchmark::State& state, bool confined) {
  static ClientDir dir;
  const v3ConfineRequest request = Request();
  static const char* const environment[] = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "TMPDIR=/nonexistent",
                                            "LANG=C", nullptr};
  for (auto _ : state) {
    v3ConfinePlan plan{};
    plan.rulesetFd = -1;
    if (confined && v3ConfinePrepare(&plan, &request) != 0) {
      state.SkipWithError("the confinement could not be prepared");
      return;
    }
    v3ProcessHandle child = 0;
    int status = -1;
    int spawned;
    if (confined) {
      unlink("work/output_01.txt");
      const int output = open("work/output_01.txt", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
      v3SpawnSetup setup{};
      setup.plan = &plan;
      setup.isolate = 1;
      setup.outputFd = output;
      setup.environment = environment;
      spawned = output < 0 ? -1 : v3SpawnShellWith(&child, Command().c_str(), &setup);
      if (output >= 0) close(output);
    } else {
      spawned = v3SpawnShell(&child, Command().c_str());
    }
    v3ConfineRelease(&plan);
    if (spawned != 0 || v3SpawnWait(child, &status, -1) != 0 || status != 0) {
      state.SkipWithError("the core did not start or failed");
      return;
    }
  }
  v3ConfineSupport kernel{};
  v3ConfineProbe(&kernel);
  state.counters["landlock_abi"] = kernel.landlockAbi;
}

// The parts apart, through the module's kernel table: Landlock alone (a
// kernel without seccomp) and the filter alone (a kernel without Landlock).
int NoSeccomp() { return 0; }
int NoLandlock() { return 0; }
int RealAbi() { return V3_CONFINE_KERNEL.landlockAbi(); }
int RealSeccomp() { return V3_CONFINE_KERNEL.seccomp(); }
int RealNamed() { return V3_CONFINE_KERNEL.namedSockets(); }
const v3ConfineKernel kLandlockOnly = {RealAbi, NoSeccomp, RealNamed};
const v3ConfineKernel kFilterOnly = {NoLandlock, RealSeccomp, nullptr};

void BM_CoreStartUnconfined(benchmark::State& state) { CoreStart(state, false); }
void BM_CoreStartConfined(benchmark::State& state) { CoreStart(state, true); }
void BM_CoreStartLandlockOnly(benchmark::State& state) {
  v3ConfineUseKernel(&kLandlockOnly);
  CoreStart(state, true);
  v3ConfineUseKernel(nullptr);
}
void BM_CoreStartFilterOnly(benchmark::State& state) {
  v3ConfineUseKernel(&kFilterOnly);
  CoreStart(state, true);
  v3ConfineUseKernel(nullptr);
}
BENCHMARK(BM_CoreStartUnconfined)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CoreStartConfined)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CoreStartLandlockOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CoreStartFilterOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The preparation alone (ruleset, rules and filter), which the parent pays
// for at each launch.
void BM_ConfinePrepare(benchmark::State& state) {
  static ClientDir dir;
  const v3ConfineRequest request = Request();
  for (auto _ : state) {
    v3ConfinePlan plan{};
    if (v3ConfinePrepare(&plan, &request) != 0) {
      state.SkipWithError("the confinement could not be prepared");
      return;
    }
    v3ConfineRelease(&plan);
  }
}
BENCHMARK(BM_ConfinePrepare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
