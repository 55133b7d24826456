// The loads and stores against fixed byte images in both orders, at an odd
// address, and with null pointers.
#include "v3/byteorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// One image read both ways: byte i holds 0x11 * (i + 1), after one byte of
// padding so that every access is unaligned.
constexpr uint8_t kImage[9] = {0xEE, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const uint8_t* const kBytes = kImage + 1;

TEST(ByteOrder, LoadsReadTheBytesInTheirOrder) {
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  v3LoadLE32(&v32, kBytes);
  EXPECT_EQ(v32, 0x44332211u);
  v3LoadLE64(&v64, kBytes);
  EXPECT_EQ(v64, 0x8877665544332211ull);
  v3LoadBE32(&v32, kBytes);
  EXPECT_EQ(v32, 0x11223344u);
  v3LoadBE64(&v64, kBytes);
  EXPECT_EQ(v64, 0x1122334455667788ull);
}

TEST(ByteOrder, StoresWriteWhatTheLoadsRead) {
  uint8_t out[9] = {};
  v3StoreLE64(out + 1, 0x8877665544332211ull);
  EXPECT_EQ(std::memcmp(out + 1, kBytes, 8), 0);
  std::memset(out, 0, sizeof out);
  v3StoreLE32(out + 1, 0x44332211u);
  EXPECT_EQ(std::memcmp(out + 1, kBytes, 4), 0);
  EXPECT_EQ(out[5], 0);  // nothing beyond the four bytes
  v3StoreBE64(out + 1, 0x1122334455667788ull);
  EXPECT_EQ(std::memcmp(out + 1, kBytes, 8), 0);
}

TEST(ByteOrder, NullPointersChangeNothing) {
  uint32_t v32 = 7;
  uint64_t v64 = 9;
  v3LoadLE32(&v32, nullptr);
  v3LoadLE64(&v64, nullptr);
  v3LoadLE32(nullptr, kBytes);
  v3LoadLE64(nullptr, kBytes);
  v3StoreLE32(nullptr, 1);
  v3StoreLE64(nullptr, 1);
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(v64, 9u);
}

}  // namespace
