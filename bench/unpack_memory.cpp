// Peak memory of unpacking a core: a fresh process holds a 2 MiB unit in
// memory (as the client holds a downloaded unit) and unpacks a signed
// bundle around a 16 MiB core with UnzipCore; its peak resident size comes
// from wait4. A second process does the same without the unpacking, so the
// unpacking's own share can be told from the process's fixed part. Each is
// run five times; the lines give the median and the range in KiB.
//
//   bench_unpack_memory [runs]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/log.h"
#include "cores/bundle.h"
#include "cores/key/corekey.h"
#include "testing/protocol_bundle.h"
#include "testing/support.h"

namespace {

constexpr size_t kCoreSize = 16u << 20;
constexpr size_t kUnitSize = 2u << 20;

// The child: holds the unit, then unpacks unless told not to.
int Child(const char* bundle, const char* core, const char* unitFile, bool unpack) {
  clientLog.verbosity = 0;
  std::string unit = vnxtest::ReadFile(unitFile);
  if (unit.size() != kUnitSize) return 2;
  volatile char keep = unit[unit.size() / 2];
  (void)keep;
  if (unpack && UnzipCore(bundle, core) != 0) return 3;
  return unit.empty() ? 4 : 0;
}

// Runs this program as a child and gives its peak resident size in KiB
// (-1 when it failed).
long PeakKiB(const char* self, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

void Report(const char* label, std::vector<long> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-28s median %6ld KiB (%.1f MiB)  range %ld..%ld KiB  runs %zu\n", label,
              values[values.size() / 2], double(values[values.size() / 2]) / 1024.0, values.front(),
              values.back(), values.size());
}

// Writes the signed bundle and the unit (in a process of its own, so that
// the measuring parent stays small: a child's peak counts the pages it
// shared with its parent before its exec).
int Setup(const std::string& bundle, const std::string& unit) {
  clientLog.verbosity = 0;
  {
    std::string payload = vnxtest::Bzip2(vnxtest::ProgramLikeBytes(kCoreSize, 42));
    vnxtest::SignOptions o;
    o.key = vnxtest::ReadKeyHeader(std::string(reinterpret_cast<const char*>(CORE_PUBLIC_KEY), CORE_KEY_SIZE));
    o.signedTime = o.key.created + 3600;
    std::string signature = vnxtest::SignPayload(payload, o);
    if (payload.empty() || signature.empty()) return 1;
    vnxtest::WriteFile(bundle, vnxtest::MakeBundle(payload, signature));
    std::mt19937 gen(7);
    std::string unitBytes(kUnitSize, '\0');
    for (char& c : unitBytes) c = char(gen());
    vnxtest::WriteFile(unit, unitBytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "child") == 0)
    return Child(argv[2], argv[3], argv[4], std::strcmp(argv[5], "unpack") == 0);
  if (argc == 4 && std::strcmp(argv[1], "setup") == 0) return Setup(argv[2], argv[3]);

  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  if (vnxtest::CoreSigningKeyPath().empty()) {
    std::fprintf(stderr, "the build embeds a supplied key; no private half to sign with\n");
    return 1;
  }
  vnxtest::TempDir dir;
  const std::string bundle = dir / "Core_78.vnx";
  const std::string core = dir / "VnxCore_78.exe";
  const std::string unit = dir / "wudata_01.dat";
  if (PeakKiB(argv[0], {"setup", bundle, unit}) < 0) {
    std::fprintf(stderr, "bundle set-up failed\n");
    return 1;
  }

  std::vector<long> fixed, unpacking;
  for (int i = 0; i < runs; ++i) {
    long a = PeakKiB(argv[0], {"child", bundle, core, unit, "hold"});
    long b = PeakKiB(argv[0], {"child", bundle, core, unit, "unpack"});
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a child failed\n");
      return 1;
    }
    fixed.push_back(a);
    unpacking.push_back(b);
  }
  std::printf("16 MiB core, 2 MiB unit held in memory\n");
  Report("unit only (fixed part)", fixed);
  Report("unit + UnzipCore", unpacking);
  return 0;
}
