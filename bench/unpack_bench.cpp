// Core bundle unpacking: UnzipCore end to end (verification, bzip2
// decompression, the core written and renamed into place) on a signed
// bundle around a 16 MiB core, against the bzip2 tool decompressing the
// same payload into a file in the same directory. Also VerifyCoreBundle
// alone, so that the two halves of UnzipCore can be told apart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "client/log.h"
#include "cores/bundle.h"
#include "cores/key/corekey.h"
#include "testing/protocol_bundle.h"
#include "testing/support.h"

namespace {

constexpr size_t kCoreSize = 16u << 20;

struct Fixture {
  vnxtest::TempDir dir;
  std::string bundle = dir / "Core_78.vnx";
  std::string payloadFile = dir / "payload.bz2";
  bool ok = false;
  Fixture() {
    clientLog.verbosity = 0;
    if (vnxtest::CoreSigningKeyPath().empty()) return;
    std::string payload = vnxtest::Bzip2(vnxtest::ProgramLikeBytes(kCoreSize, 42));
    if (payload.empty()) return;
    vnxtest::SignOptions o;
    o.key = vnxtest::ReadKeyHeader(std::string(reinterpret_cast<const char*>(CORE_PUBLIC_KEY), CORE_KEY_SIZE));
    o.signedTime = o.key.created + 3600;
    std::string signature = vnxtest::SignPayload(payload, o);
    if (signature.empty()) return;
    vnxtest::WriteFile(bundle, vnxtest::MakeBundle(payload, signature));
    vnxtest::WriteFile(payloadFile, payload);
    ok = true;
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_UnzipCore(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.ok) {
    state.SkipWithError("bundle set-up failed");
    return;
  }
  const std::string core = f.dir / "VnxCore_78.exe";
  for (auto _ : state) {
    if (UnzipCore(f.bundle.c_str(), core.c_str()) != 0) {
      state.SkipWithError("UnzipCore failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCoreSize));
}

void BM_VerifyCoreBundle(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.ok) {
    state.SkipWithError("bundle set-up failed");
    return;
  }
  for (auto _ : state) {
    if (VerifyCoreBundle(f.bundle.c_str()) != 0) {
      state.SkipWithError("VerifyCoreBundle failed");
      break;
    }
  }
}

// The reference: the bzip2 tool on the same payload, output to a file.
void BM_Bzip2Tool(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.ok) {
    state.SkipWithError("bundle set-up failed");
    return;
  }
  const std::string command = "bzip2 -dc '" + f.payloadFile + "' > '" + (f.dir / "tool.out") + "'";
  for (auto _ : state) {
    if (vnxtest::Shell(command) != 0) {
      state.SkipWithError("bzip2 failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCoreSize));
}

BENCHMARK(BM_UnzipCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bzip2Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyCoreBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
