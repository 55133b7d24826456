// Cost of confining a core: one core start as the client makes it (the
// shell runs "./VnxCore_1.exe -dir work/ -suffix 01 -lifeline N" from the
// client's directory; the core is a copy of /bin/true), waited for to its
// end, unconfined and confined (the plan prepared for the launch, put in
// force in the child, released) in the same run, interleaved. Prints
// figures only; nothing is asserted.
#include <benchmark/benchmark.h>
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

void CoreStart(benchmark::State& state, bool confined) {
  static ClientDir dir;
  const v3ConfineRequest request{"work/", "VnxCore_1.exe", 0, 99};
  for (auto _ : state) {
    v3ConfinePlan plan{};
    if (confined && v3ConfinePrepare(&plan, &request) != 0) {
      state.SkipWithError("the confinement could not be prepared");
      return;
    }
    v3ProcessHandle child = 0;
    int status = -1;
    const int spawned = v3SpawnShellConfined(&child, Command().c_str(), confined ? &plan : nullptr);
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
const v3ConfineKernel kLandlockOnly = {RealAbi, NoSeccomp};
const v3ConfineKernel kFilterOnly = {NoLandlock, RealSeccomp};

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
  const v3ConfineRequest request{"work/", "VnxCore_1.exe", 0, 99};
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
