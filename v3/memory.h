// Guarded wrappers around the system allocator and the byte routines. All
// sizes are 64-bit in the interface; anything at or above 2^32 is refused,
// as on the 32-bit target. Allocation sizes are rounded up to a multiple of
// 16 bytes. Every function is thread-safe (no shared state).
#pragma once

#include <cstdint>

// Memory kinds passed to every allocation.
constexpr uint32_t MEM_NORMAL = 41;
// Memory locked in RAM and wiped on release; not available in this build, so
// requests for it fail and the caller may fall back to MEM_NORMAL.
constexpr uint32_t MEM_SECURE = 42;

// A zero-filled block of size rounded up to 16 bytes. Null for size 0, for
// a kind other than MEM_NORMAL, for a size of 2^32 or more, or when the
// system has no memory. Release with v3MemFree.
void* v3MemAlloc(uint64_t size, uint32_t kind);

// Resizes (or, for a null address, allocates) to size rounded up to 16;
// bytes beyond the old size are not cleared. Size 0 with an address frees
// it and gives null. MEM_SECURE prints "Secure memory requested, but not
// available.\n" on the console and gives null. Null on failure, the old
// block then stays valid and owned by the caller.
void* v3MemRealloc(void* address, uint64_t size, uint32_t kind);

// Frees a block of v3MemAlloc/v3MemRealloc; null is ignored.
void v3MemFree(void* address);

// Copies n bytes, correct for overlapping areas. -1 for a null address or n
// of 2^32 or more; 0 otherwise (at once when n is 0 or both are the same).
int v3MemCopy(void* destination, const void* source, uint64_t n);

// Fills n bytes with value. -1 for a null destination or n of 2^32 or more.
int v3MemSet(void* destination, uint64_t n, uint8_t value);

// With a null address or n of 0: 0 when a and b are the same address, else
// -1. Otherwise the difference (a[i] - b[i]) of the first differing pair of
// bytes, or 0 when the n bytes are equal.
int v3MemCompare(const void* a, const void* b, uint64_t n);

// address + offset; null for a null address, an offset of 2^32 or more, or a
// sum that wraps around the address space.
void* v3PtrAdd(void* address, uint64_t offset);
const void* v3PtrAdd(const void* address, uint64_t offset);

// The total RAM as the system reports it (its count, not multiplied by the
// system's memory unit). 0, or -1 when the system call fails.
int v3MemTotal(uint64_t* total);
