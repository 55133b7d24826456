// Fuzz target: Base64 decoding of any text, in slices of a size taken from
// the first byte, and the encode-then-decode round trip of the same bytes.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "v3/net/base64.h"

namespace {

// Runs the transform over data in slices; returns the first failing code.
int Run(uint32_t mode, const uint8_t* data, size_t size, size_t slice, ByteBuffer* out) {
  TransformContext context{};
  int rc = v3TransformInit(out, &context, BASE64_KIND, mode, 0, nullptr);
  if (rc != 0) return rc;
  for (size_t at = 0; at < size && rc == 0; at += slice)
    rc = v3TransformData(out, &context, data + at, size - at < slice ? size - at : slice);
  int end = v3TransformEnd(out, &context);
  if (rc != 0 || end != 0) v3TransformEnd(out, &context);
  return rc != 0 ? rc : end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t slice = size_t(data[0]) + 1;
  data++;
  size--;

  ByteBuffer decoded{};
  int rc = Run(TRANSFORM_DECODE, data, size, slice, &decoded);
  FUZZ_CHECK(rc == 0 || rc == BASE64_INCOMPLETE);
  // Every output byte needs more than one input character.
  FUZZ_CHECK(v3BufferCount(&decoded) * 4 <= uint64_t(size) * 3);
  v3BufferFree(&decoded);

  ByteBuffer encoded{};
  FUZZ_CHECK(Run(TRANSFORM_ENCODE, data, size, slice, &encoded) == 0);
  const uint64_t textSize = v3BufferCount(&encoded);
  FUZZ_CHECK(textSize == (uint64_t(size) + 2) / 3 * 4);
  ByteBuffer back{};
  FUZZ_CHECK(Run(TRANSFORM_DECODE, v3BufferData(&encoded), textSize, slice, &back) == 0);
  FUZZ_CHECK(v3BufferCount(&back) == size);
  FUZZ_CHECK(size == 0 || memcmp(v3BufferData(&back), data, size) == 0);
  v3BufferFree(&back);
  v3BufferFree(&encoded);
  return 0;
}
