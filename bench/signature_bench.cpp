// Signature verification for 1024- and 2048-bit keys: the library's
// VerifySignature (decoding excluded) against libcrypto's raw public-key
// operation on the same signature value with the same key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "testing/security_rsa.h"
#include "testing/support.h"
#include "v3/security/signature.h"

namespace {

// One key with a valid signature over a fixed digest, in both forms.
struct Case {
  vnxtest::RsaTestKey key;
  KeyRecord record{};
  SignatureRecord signature{};
  std::vector<uint8_t> value;
  EVP_PKEY* pkey = nullptr;
  // Set only as the last step of Get, so it stays false after an early return and both benchmarks
  // then skip.
  bool ok = false;
};

vnxtest::TempDir& Dir() {
  static vnxtest::TempDir dir;
  return dir;
}

// Builds the case for a key size on the first call and keeps it, so both benchmarks work on the
// same key and signature. A failed case is kept too: later calls return it with ok still false and
// don't try again.
Case& Get(uint32_t bits) {
  static std::map<uint32_t, std::unique_ptr<Case>> cases;
  auto& slot = cases[bits];
  if (slot) return *slot;
  slot = std::make_unique<Case>();
  Case& c = *slot;
  const int64_t created = 100000000, signedTime = 100003600, expires = 900000000;
  const uint64_t keyId = 0x1234;
  // Both sizes share one directory, so the size goes into the name: k1024, k2048.
  if (!vnxtest::MakeRsaKey(Dir().path(), "k" + std::to_string(bits), bits, &c.key)) return c;
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = uint8_t(i * 7 + 1);
  // signedTime, 5 and 0xCC go into the signed block here and again into the signature record
  // below; change them in both places.
  auto block = vnxtest::SignedBlockBytes(bits, signedTime, 5, 0xCC, digest);
  if (!vnxtest::RawSign(c.key, block, &c.value)) return c;
  auto keyBytes = vnxtest::KeyRecordBytes(c.key, created, keyId, expires, "bench");
  auto sigBytes = vnxtest::SignatureRecordBytes(bits, created, keyId, signedTime, 5, 0xCC, c.value);
  uint64_t consumed = 0;
  if (DecodeKey(&c.record, &consumed, keyBytes.data(), keyBytes.size(), nullptr) != 0) return c;
  if (DecodeSignature(&c.signature, &consumed, sigBytes.data(), sigBytes.size()) != 0) return c;
  FILE* pem = std::fopen(c.key.pemPath.c_str(), "r");
  if (!pem) return c;
  c.pkey = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  c.ok = c.pkey != nullptr;
  return c;
}

void BM_VerifySignature(benchmark::State& state) {
  Case& c = Get(uint32_t(state.range(0)));
  if (!c.ok) {
    state.SkipWithError("key set-up failed");
    return;
  }
  uint8_t digest[32];
  v3Time when{};
  uint8_t type = 0, cls = 0;
  // Get has run before the loop, so key generation, signing and decoding aren't timed.
  for (auto _ : state) {
    if (VerifySignature(digest, &when, &type, &cls, &c.signature, &c.record) != 0) {
      state.SkipWithError("verification failed");
      // SkipWithError doesn't leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
}

// The same public-key operation (value^e mod n, no padding) by libcrypto.
void BM_OpenSSL_Verify(benchmark::State& state) {
  Case& c = Get(uint32_t(state.range(0)));
  if (!c.ok) {
    state.SkipWithError("key set-up failed");
    return;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(c.pkey, nullptr);
  // The operation has to be initialised before its padding can be set.
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  // Without padding the result is as long as the modulus: 128 bytes for 1024 bits, 256 for 2048.
  std::vector<unsigned char> out(c.value.size());
  for (auto _ : state) {
    // Reset on each pass, as the call reads n as the buffer's size and overwrites it with the
    // result's length.
    size_t n = out.size();
    if (EVP_PKEY_verify_recover(ctx, out.data(), &n, c.value.data(), c.value.size()) != 1) {
      state.SkipWithError("openssl verify failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

// Each Arg is a key size in bits, which the benchmark reads as state.range(0).
BENCHMARK(BM_VerifySignature)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL_Verify)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
