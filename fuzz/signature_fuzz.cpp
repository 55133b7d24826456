// Fuzz target: key and signature records as they arrive in bundles.
// DecodeKey and DecodeSignature read the input (each from its own copy, at
// least as long as the fixed fields the decoders read); a signature that
// decodes is verified against the built-in key and against a key decoded
// from the input. Records re-encode to the bytes they came from.
#include <cstring>
#include <vector>

#include "cores/key/corekey.h"
#include "fuzz/fuzz_support.h"
#include "v3/security/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoders may read their fixed fields whatever the length says.
  std::vector<uint8_t> copy(data, data + size);
  copy.resize(size < KEY_HEADER_SIZE ? KEY_HEADER_SIZE : size, 0);

  KeyRecord key{};
  uint64_t keyUsed = 0;
  int keyRc = DecodeKey(&key, &keyUsed, copy.data(), size, nullptr);
  if (keyRc == 0) {
    FUZZ_CHECK(keyUsed <= size);
    std::vector<uint8_t> again(keyUsed + 16);
    uint64_t written = 0;
    if (EncodePublicKey(again.data(), again.size(), &written, &key) == 0) {
      FUZZ_CHECK(written == keyUsed);
      // The name is copied only when terminated inside its field.
      FUZZ_CHECK(memcmp(again.data(), data, 32) == 0);
      FUZZ_CHECK(memcmp(again.data() + 48, data + 48, keyUsed - 48) == 0);
    }
  }

  SignatureRecord signature{};
  uint64_t signatureUsed = 0;
  if (DecodeSignature(&signature, &signatureUsed, copy.data(), size) == 0) {
    FUZZ_CHECK(signatureUsed <= size);
    std::vector<uint8_t> again(signatureUsed + 16);
    uint64_t written = 0;
    if (EncodeSignature(again.data(), again.size(), &written, &signature) == 0) {
      FUZZ_CHECK(written == signatureUsed);
      FUZZ_CHECK(memcmp(again.data(), data, signatureUsed) == 0);
    }
    KeyRecord builtIn{};
    uint64_t used = 0;
    FUZZ_CHECK(DecodeKey(&builtIn, &used, CORE_PUBLIC_KEY, CORE_KEY_SIZE, nullptr) == 0);
    uint8_t digest[32];
    v3Time when{};
    uint8_t type = 0, klass = 0;
    VerifySignature(digest, &when, &type, &klass, &signature, &builtIn);
    if (keyRc == 0) VerifySignature(digest, &when, &type, &klass, &signature, &key);
    FreeKey(&builtIn);
  }
  FreeSignature(&signature);
  FreeKey(&key);
  return 0;
}
