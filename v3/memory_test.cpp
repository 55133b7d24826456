// Allocator rounding and refusals, the byte routines, and the big-endian
// loads and stores.
#include "v3/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>

#include "v3/byteorder.h"

namespace {

// Exercises the allocator, the byte routines and the big-endian loads and stores with small
// literal data whose results can be worked out by hand. Refusals are tested beside the successes,
// mostly followed by a look at the data to show that it was left alone. The allocation tests use
// the block up to its promised size, so that a memory checker can notice one that is too short.
TEST(Memory, AllocRoundsUpZeroFillsAndRefuses) {
  struct Case {
    uint64_t size;
    uint32_t kind;
    size_t rounded;  // 0: refused
  };
  const Case cases[] = {{1, MEM_NORMAL, 16},  {16, MEM_NORMAL, 16},       {17, MEM_NORMAL, 32},
                        {4000, MEM_NORMAL, 4000}, {0, MEM_NORMAL, 0},     {16, MEM_SECURE, 0},
                        {16, 7, 0},           {uint64_t(1) << 32, MEM_NORMAL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto* p = static_cast<uint8_t*>(v3MemAlloc(c.size, c.kind));
    if (c.rounded == 0) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    // At least, not exactly, because the system allocator may hand out a larger block than asked
    // for.
    EXPECT_GE(malloc_usable_size(p), c.rounded);
    for (size_t i = 0; i < c.rounded; ++i) ASSERT_EQ(p[i], 0) << i;  // rounded bytes are ours
    v3MemFree(p);
  }
  v3MemFree(nullptr);
}

TEST(Memory, ReallocKeepsContentFreesAndRefusesSecure) {
  auto* p = static_cast<uint8_t*>(v3MemAlloc(10, MEM_NORMAL));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcdefghij", 10);
  // Growing may move the block, so p has to be replaced; the ten bytes must come along.
  p = static_cast<uint8_t*>(v3MemRealloc(p, 5000, MEM_NORMAL));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "abcdefghij", 10), 0);
  p[4999] = 1;  // the whole requested size is usable

  // Refusals leave the block valid.
  EXPECT_EQ(v3MemRealloc(p, uint64_t(1) << 32, MEM_NORMAL), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(v3MemRealloc(p, 64, MEM_SECURE), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Secure memory requested, but not available.\n");
  // Two refused calls have passed, one for the size and one for the kind, and the content must
  // still be there.
  EXPECT_EQ(std::memcmp(p, "abcdefghij", 10), 0);

  EXPECT_EQ(v3MemRealloc(p, 0, MEM_NORMAL), nullptr);  // frees (the sanitizer would see a leak)
}

TEST(Memory, CopyHandlesOverlapAndRefusals) {
  char a[] = "0123456789";
  // The target overlaps the source's tail. A plain forward byte copy would read bytes it had just
  // overwritten and repeat "01".
  ASSERT_EQ(v3MemCopy(a + 2, a, 6), 0);
  EXPECT_STREQ(a, "0101234589");
  // The opposite direction: "12345" moves from index 3 to the front, and the tail "34589" stays.
  ASSERT_EQ(v3MemCopy(a, a + 3, 5), 0);
  EXPECT_STREQ(a, "1234534589");
  EXPECT_EQ(v3MemCopy(a, a, 10), 0);
  EXPECT_EQ(v3MemCopy(nullptr, a, 1), -1);
  EXPECT_EQ(v3MemCopy(a, nullptr, 1), -1);
  // Must be refused before any byte moves, since the array has only 11 bytes.
  EXPECT_EQ(v3MemCopy(a, a + 1, uint64_t(1) << 32), -1);
  EXPECT_STREQ(a, "1234534589");

  EXPECT_EQ(v3MemSet(a, 3, 'x'), 0);
  EXPECT_STREQ(a, "xxx4534589");
  EXPECT_EQ(v3MemSet(nullptr, 3, 'x'), -1);
  EXPECT_EQ(v3MemSet(a, uint64_t(1) << 32, 'x'), -1);
}

TEST(Memory, CompareGivesDifferenceOfFirstUnequalPair) {
  const uint8_t x[] = {1, 2, 3, 200};
  const uint8_t y[] = {1, 2, 5, 0};
  EXPECT_EQ(v3MemCompare(x, y, 2), 0);
  // Index 2 decides with 3 - 5; the larger difference at index 3 is not looked at.
  EXPECT_EQ(v3MemCompare(x, y, 4), 3 - 5);
  EXPECT_EQ(v3MemCompare(y, x, 4), 5 - 3);
  const uint8_t z[] = {1, 2, 3, 0};
  // Read as signed, the byte 200 would be -56 and the result negative.
  EXPECT_EQ(v3MemCompare(x, z, 4), 200);  // bytes compare unsigned
  EXPECT_EQ(v3MemCompare(x, x, 0), 0);
  // With no bytes to compare, the addresses alone decide, although the arrays start alike.
  EXPECT_EQ(v3MemCompare(x, y, 0), -1);
  EXPECT_EQ(v3MemCompare(nullptr, nullptr, 4), 0);
  EXPECT_EQ(v3MemCompare(x, nullptr, 4), -1);
}

TEST(Memory, PtrAddRefusesLargeOffsetsAndWrapAround) {
  char block[8];
  EXPECT_EQ(v3PtrAdd(static_cast<void*>(block), 5), static_cast<void*>(block + 5));
  EXPECT_EQ(v3PtrAdd(static_cast<void*>(nullptr), 5), nullptr);
  EXPECT_EQ(v3PtrAdd(static_cast<void*>(block), uint64_t(1) << 32), nullptr);
  // Four below the highest address: adding 4 just reaches the top, adding 5 wraps to 0. The
  // pointer is only calculated with, not dereferenced.
  void* nearTop = reinterpret_cast<void*>(~uintptr_t(0) - 4);
  EXPECT_EQ(v3PtrAdd(nearTop, 4), reinterpret_cast<void*>(~uintptr_t(0)));
  EXPECT_EQ(v3PtrAdd(nearTop, 5), nullptr);

  uint64_t total = 0;
  ASSERT_EQ(v3MemTotal(&total), 0);
  EXPECT_GT(total, 0u);
}

TEST(ByteOrder, LoadsAndStoresAreBigEndianOnAnyHost) {
  const uint8_t bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                             0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  // The 128-bit form uses two words, the first eight bytes going to index 0 as the more
  // significant half.
  uint64_t v64 = 0, v128[2] = {};
  v3LoadBE16(&v16, bytes);
  v3LoadBE32(&v32, bytes);
  v3LoadBE64(&v64, bytes);
  v3LoadBE128(v128, bytes);
  EXPECT_EQ(v16, 0x1234);
  EXPECT_EQ(v32, 0x12345678u);
  EXPECT_EQ(v64, 0x123456789ABCDEF0ull);
  EXPECT_EQ(v128[0], 0x123456789ABCDEF0ull);
  EXPECT_EQ(v128[1], 0x0102030405060708ull);

  uint8_t out[16] = {};
  v3StoreBE64(out, 0x0102030405060708ull);
  // The stored value counts up from 1, matching the second half of bytes.
  EXPECT_EQ(std::memcmp(out, bytes + 8, 8), 0);
  v3StoreBE128(out, v128);
  EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
  // Cleared so that the two trailing zeros in expect prove that the stores wrote just four and two
  // bytes.
  std::memset(out, 0, sizeof(out));
  v3StoreBE32(out, 0xCAFEBABE);
  v3StoreBE16(out + 4, 0xBEEF);
  const uint8_t expect[] = {0xCA, 0xFE, 0xBA, 0xBE, 0xBE, 0xEF, 0, 0};
  EXPECT_EQ(std::memcmp(out, expect, 8), 0);

  // Absent pointers are ignored.
  v3LoadBE32(nullptr, bytes);
  // A known value, so the load from a null source can be seen to leave its target alone.
  v32 = 7;
  v3LoadBE32(&v32, nullptr);
  EXPECT_EQ(v32, 7u);
  v3StoreBE64(nullptr, 1);
  v3StoreBE128(out, nullptr);
}

}  // namespace
