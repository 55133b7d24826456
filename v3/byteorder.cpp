// Big-endian and little-endian loads and stores. The wider big-endian forms
// test the host's byte order at run time and copy the bytes unchanged on a
// big-endian host; the little-endian forms go byte by byte on every host.
#include "v3/byteorder.h"

#include <cstring>

// Reads four known bytes as one integer: a big-endian host gets 0x41424344, a little-endian one
// 0x44434241.
static bool HostIsBigEndian() {
  static const char kProbe[4] = {'A', 'B', 'C', 'D'};
  uint32_t value;
  std::memcpy(&value, kProbe, 4);
  return value == 0x41424344u;
}

// Works byte by byte, so it needs neither a host test nor an aligned source: bytes 12 34 (hex)
// give 0x1234 on any host.
void v3LoadBE16(uint16_t* destination, const void* source) {
  if (!destination || !source) return;
  const auto* p = static_cast<const uint8_t*>(source);
  *destination = uint16_t(p[0] << 8 | p[1]);
}

void v3StoreBE16(void* destination, uint16_t value) {
  if (!destination) return;
  auto* p = static_cast<uint8_t*>(destination);
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}

void v3LoadBE32(uint32_t* destination, const void* source) {
  if (!destination || !source) return;
  if (HostIsBigEndian()) {
    std::memcpy(destination, source, 4);
    return;
  }
  // Each byte is widened to unsigned before its shift; a byte of 0x80 or more shifted by 24 would
  // not fit the signed int it is otherwise promoted to.
  const auto* p = static_cast<const uint8_t*>(source);
  *destination = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void v3StoreBE32(void* destination, uint32_t value) {
  if (!destination) return;
  if (HostIsBigEndian()) {
    std::memcpy(destination, &value, 4);
    return;
  }
  // Shifts select bytes by value, not by memory position, so 0x11223344 is stored as 11 22 33 44.
  auto* p = static_cast<uint8_t*>(destination);
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

// Built from two 32-bit loads, which deal with the host's byte order; both halves are read before
// the destination is written.
void v3LoadBE64(uint64_t* destination, const void* source) {
  if (!destination || !source) return;
  const auto* p = static_cast<const uint8_t*>(source);
  uint32_t high, low;
  v3LoadBE32(&high, p);
  v3LoadBE32(&low, p + 4);
  *destination = uint64_t(high) << 32 | low;
}

void v3StoreBE64(void* destination, uint64_t value) {
  if (!destination) return;
  auto* p = static_cast<uint8_t*>(destination);
  v3StoreBE32(p, uint32_t(value >> 32));
  v3StoreBE32(p + 4, uint32_t(value));
}

void v3LoadBE128(uint64_t* destination, const void* source) {
  if (!destination || !source) return;
  const auto* p = static_cast<const uint8_t*>(source);
  v3LoadBE64(&destination[0], p);
  v3LoadBE64(&destination[1], p + 8);
}

// Only the bytes within each value are ordered; value[0] always fills bytes 0 to 7 and value[1]
// bytes 8 to 15, mirroring v3LoadBE128.
void v3StoreBE128(void* destination, const uint64_t* value) {
  if (!destination || !value) return;
  auto* p = static_cast<uint8_t*>(destination);
  v3StoreBE64(p, value[0]);
  v3StoreBE64(p + 8, value[1]);
}

void v3LoadLE32(uint32_t* destination, const void* source) {
  if (!destination || !source) return;
  const auto* p = static_cast<const uint8_t*>(source);
  *destination = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void v3StoreLE32(void* destination, uint32_t value) {
  if (!destination) return;
  auto* p = static_cast<uint8_t*>(destination);
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 16);
  p[3] = uint8_t(value >> 24);
}

void v3LoadLE64(uint64_t* destination, const void* source) {
  if (!destination || !source) return;
  const auto* p = static_cast<const uint8_t*>(source);
  uint32_t low, high;
  v3LoadLE32(&low, p);
  v3LoadLE32(&high, p + 4);
  *destination = uint64_t(high) << 32 | low;
}

void v3StoreLE64(void* destination, uint64_t value) {
  if (!destination) return;
  auto* p = static_cast<uint8_t*>(destination);
  v3StoreLE32(p, uint32_t(value));
  v3StoreLE32(p + 4, uint32_t(value >> 32));
}
