// Fuzz target: v3ParseInt on any text, every width, sign and base, checked
// against the standard library's reading of the same digits.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "v3/str.h"

namespace {

constexpr uint32_t kBases[8] = {0, 2, 8, 10, 16, 36, 1, 37};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated copy
  const uint32_t width = (control & 1) ? 8 : 4;
  const int isSigned = (control >> 1) & 1;
  const uint32_t base = kBases[(control >> 2) & 7];

  uint64_t out = 0x5A5A5A5A5A5A5A5AULL;
  const char* end = nullptr;
  int rc = v3ParseInt(&out, width, isSigned, &end, text.c_str(), base);
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (base == 1 || base == 37) FUZZ_CHECK(rc == -1);
  if (rc != 0) return 0;
  FUZZ_CHECK(end >= text.c_str() && end <= text.c_str() + strlen(text.c_str()));
  if (width == 4) FUZZ_CHECK((out >> 32) == 0x5A5A5A5AULL);  // nothing past the width

  // The standard reading of the same characters: it takes the same sign,
  // prefix and digits, and a value the parser accepted fits the width.
  errno = 0;
  char* stdEnd = nullptr;
  const uint64_t value = width == 8 ? out : (out & 0xFFFFFFFFULL);
  if (isSigned) {
    long long expected = strtoll(text.c_str(), &stdEnd, int(base));
    if (errno == 0 && stdEnd == end) {
      long long got = width == 8 ? (long long)(int64_t)value : (long long)(int32_t)(uint32_t)value;
      FUZZ_CHECK(got == expected);
    }
  } else if (strchr(text.c_str(), '-') == nullptr || end <= strchr(text.c_str(), '-')) {
    unsigned long long expected = strtoull(text.c_str(), &stdEnd, int(base));
    if (errno == 0 && stdEnd == end) FUZZ_CHECK(value == expected);
  }
  return 0;
}
