// A plain driver for instruction counts under callgrind: digests MiB
// mebibytes (default 16) in 4096-byte pieces with the library's MD5SHA1
// ("vnx", the default) or libcrypto's MD5 and SHA-1 ("openssl"), so that
// instructions per byte can be read from the counts of the update calls.
//
//   valgrind --tool=callgrind bench_digest_count vnx 16
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "v3/security/hash.h"

int main(int argc, char** argv) {
  const bool openssl = argc > 1 && std::strcmp(argv[1], "openssl") == 0;
  const size_t total = size_t(argc > 2 ? std::atoi(argv[2]) : 16) << 20;
  constexpr size_t kPiece = 4096;
  std::vector<unsigned char> data(total);
  for (size_t i = 0; i < total; ++i) data[i] = (unsigned char)(i * 2654435761u >> 13);
  unsigned char out[64];
  if (openssl) {
    EVP_MD_CTX* a = EVP_MD_CTX_new();
    EVP_MD_CTX* b = EVP_MD_CTX_new();
    EVP_DigestInit_ex(a, EVP_md5(), nullptr);
    EVP_DigestInit_ex(b, EVP_sha1(), nullptr);
    for (size_t done = 0; done < total; done += kPiece) {
      EVP_DigestUpdate(a, &data[done], kPiece);
      EVP_DigestUpdate(b, &data[done], kPiece);
    }
    EVP_DigestFinal_ex(a, out, nullptr);
    EVP_DigestFinal_ex(b, out + 16, nullptr);
    EVP_MD_CTX_free(a);
    EVP_MD_CTX_free(b);
  } else {
    HashContext context{};
    if (v3HashBegin(&context, MD5SHA1) != 0) return 1;
    for (size_t done = 0; done < total; done += kPiece) v3HashUpdate(&context, &data[done], kPiece);
    v3HashEnd(out, &context);
  }
  for (int i = 0; i < 32; ++i) std::printf("%02x", out[i]);
  std::printf("\n");
  return 0;
}
