// Fuzz target: core bundles through VerifyCoreBundle and UnzipCore, and raw
// bzip2 streams through the decompression transform.
//
// Input: byte 0 bit 0 clear: the rest is a bundle file; a core file may
// appear only from a bundle that verifies. Bit 0 set: the rest is a bzip2
// stream, decompressed whole (compared with libbz2's own one-shot result)
// and again in slices of a size taken from byte 0.
#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cores/bundle.h"
#include "fuzz/fuzz_support.h"
#include "v3/buffer.h"
#include "v3/compress.h"

namespace {

constexpr unsigned kReferenceLimit = 64u << 20;

int Decompress(const uint8_t* data, size_t size, size_t slice, ByteBuffer* out) {
  TransformContext context{};
  if (v3DecompressInit(out, &context) != 0) return -1;
  int rc = 0;
  for (size_t at = 0; at < size && rc == 0; at += slice)
    rc = v3Decompress(out, &context, data + at, size - at < slice ? size - at : slice);
  int end = v3DecompressEnd(out, &context);
  if (rc != 0) v3DecompressEnd(out, &context);
  return rc != 0 ? rc : end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vnxfuzz::EnterWorkDir("bundle");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  data++;
  size--;
  if ((control & 1) == 0) {
    vnxfuzz::PutFile("Core_1.vnx", data, size);
    unlink("VnxCore_1.exe");
    int rc = UnzipCore("Core_1.vnx", "VnxCore_1.exe");
    struct stat st {};
    bool exists = stat("VnxCore_1.exe", &st) == 0;
    if (rc == 0) {
      FUZZ_CHECK(VerifyCoreBundle("Core_1.vnx") == 0);
      FUZZ_CHECK(exists);
    } else {
      FUZZ_CHECK(!exists);
    }
    return 0;
  }

  ByteBuffer whole{};
  int rc = Decompress(data, size, size ? size : 1, &whole);
  static std::vector<char> reference(kReferenceLimit);
  unsigned referenceSize = kReferenceLimit;
  int ref = size ? BZ2_bzBuffToBuffDecompress(reference.data(), &referenceSize,
                                              const_cast<char*>(reinterpret_cast<const char*>(data)),
                                              unsigned(size), 0, 0)
                 : BZ_UNEXPECTED_EOF;
  if (ref == BZ_OK) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(v3BufferCount(&whole) == referenceSize);
    FUZZ_CHECK(referenceSize == 0 || memcmp(v3BufferData(&whole), reference.data(), referenceSize) == 0);
  }
  v3BufferFree(&whole);

  ByteBuffer sliced{};
  Decompress(data, size, size_t(control >> 1) * 37 + 1, &sliced);
  v3BufferFree(&sliced);
  return 0;
}
