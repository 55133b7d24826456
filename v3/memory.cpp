// Guarded allocator and byte routines.
#include "v3/memory.h"

#include <sys/sysinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Puts size limits and null checks in front of the C library's allocator and byte functions.
// RoundedSize decides for both allocation functions whether a size is acceptable, with 0 as its
// refusal, while the copy, fill and pointer functions test the limit themselves. Blocks come from
// calloc or realloc, so one release function serves both.
constexpr uint64_t kLimit = uint64_t(1) << 32;  // sizes at or above are refused

// Rounds up to a multiple of 16; 0 when the size is refused.
uint64_t RoundedSize(uint64_t size) {
  if (size == 0 || size >= kLimit) return 0;
  // 17 gives 1 and then 16, which is too small, so 16 more makes 32; 4000 is already a multiple
  // and stays.
  const uint64_t q = size / 16;
  uint64_t rounded = 16 * q;
  if (rounded < size) rounded += 16;
  if (rounded < size) return 0;
  return rounded;
}

}  // namespace

void* v3MemAlloc(uint64_t size, uint32_t kind) {
  if (kind != MEM_NORMAL) return nullptr;
  const uint64_t rounded = RoundedSize(size);
  if (rounded == 0) return nullptr;
  // Clears the rounded size, so the padding bytes are zero as well.
  return std::calloc(1, size_t(rounded));
}

void* v3MemRealloc(void* address, uint64_t size, uint32_t kind) {
  // Tested before the kind, so size 0 releases the block even for MEM_SECURE.
  if (size == 0) {
    std::free(address);
    return nullptr;
  }
  if (kind == MEM_SECURE) {
    std::fputs("Secure memory requested, but not available.\n", stdout);
    std::fflush(stdout);
    return nullptr;
  }
  const uint64_t rounded = RoundedSize(size);
  // Returning before realloc is what leaves the old block untouched on refusal.
  if (rounded == 0) return nullptr;
  return std::realloc(address, size_t(rounded));
}

void v3MemFree(void* address) { std::free(address); }

int v3MemCopy(void* destination, const void* source, uint64_t n) {
  if (!destination || !source || n >= kLimit) return -1;
  // Comes after the checks, so two null addresses still give -1.
  if (destination == source || n == 0) return 0;
  std::memmove(destination, source, size_t(n));
  return 0;
}

int v3MemSet(void* destination, uint64_t n, uint8_t value) {
  if (!destination || n >= kLimit) return -1;
  std::memset(destination, value, size_t(n));
  return 0;
}

int v3MemCompare(const void* a, const void* b, uint64_t n) {
  if (!a || !b || n == 0) return a == b ? 0 : -1;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (uint64_t i = 0; i < n; ++i) {
    // Bytes are unsigned and widened to int, so the result lies in -255..255.
    if (pa[i] != pb[i]) return int(pa[i]) - int(pb[i]);
  }
  return 0;
}

const void* v3PtrAdd(const void* address, uint64_t offset) {
  if (!address || offset >= kLimit) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(address);
  const uintptr_t sum = base + uintptr_t(offset);
  if (sum < base) return nullptr;
  return reinterpret_cast<const void*>(sum);
}

void* v3PtrAdd(void* address, uint64_t offset) {
  // The cast selects the const overload; without it this function would call itself forever.
  return const_cast<void*>(v3PtrAdd(static_cast<const void*>(address), offset));
}

int v3MemTotal(uint64_t* total) {
  if (!total) return -1;
  struct sysinfo info;
  if (sysinfo(&info) != 0) return -1;
  *total = uint64_t(info.totalram);
  return 0;
}
