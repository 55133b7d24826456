// Digest throughput: the library's MD5SHA1 (and its two halves) against
// libcrypto's MD5 and SHA-1 over the same 64 MiB buffer fed in the same
// 4096-byte pieces that bundle verification uses.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "v3/security/hash.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 4096;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kTotal);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i < kTotal; i += 8) {
      uint64_t v = gen();
      std::memcpy(&d[i], &v, 8);
    }
    return d;
  }();
  return data;
}

void Library(benchmark::State& state, const DigestCallbacks& algorithm) {
  const auto& data = Data();
  uint8_t digest[HASH_DIGEST_SIZE];
  for (auto _ : state) {
    HashContext context{};
    if (v3HashBegin(&context, algorithm) != 0) state.SkipWithError("begin failed");
    for (size_t done = 0; done < kTotal; done += kPiece) v3HashUpdate(&context, &data[done], kPiece);
    v3HashEnd(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// One or two libcrypto digests fed piece by piece, the second right after
// the first, as the library's pair does.
void Crypto(benchmark::State& state, const EVP_MD* first, const EVP_MD* second) {
  const auto& data = Data();
  unsigned char out[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* a = EVP_MD_CTX_new();
  EVP_MD_CTX* b = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(a, first, nullptr);
    if (second) EVP_DigestInit_ex(b, second, nullptr);
    for (size_t done = 0; done < kTotal; done += kPiece) {
      EVP_DigestUpdate(a, &data[done], kPiece);
      if (second) EVP_DigestUpdate(b, &data[done], kPiece);
    }
    EVP_DigestFinal_ex(a, out, nullptr);
    if (second) EVP_DigestFinal_ex(b, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(a);
  EVP_MD_CTX_free(b);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_Md5Sha1(benchmark::State& s) { Library(s, MD5SHA1); }
void BM_Md5(benchmark::State& s) { Library(s, HASH_MD5); }
void BM_Sha1(benchmark::State& s) { Library(s, HASH_SHA1); }
void BM_OpenSSL_Md5Sha1(benchmark::State& s) { Crypto(s, EVP_md5(), EVP_sha1()); }
void BM_OpenSSL_Md5(benchmark::State& s) { Crypto(s, EVP_md5(), nullptr); }
void BM_OpenSSL_Sha1(benchmark::State& s) { Crypto(s, EVP_sha1(), nullptr); }

// Pair and reference alternate so that both see the same machine load.
BENCHMARK(BM_Md5Sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_Md5Sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_Md5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_Sha1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
