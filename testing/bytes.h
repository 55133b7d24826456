// Little-endian fields of a byte string, as the client's files and packets
// lay them out: what a test reads from a file or writes into an image it
// builds by hand, independently of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vnxtest {

// Writes v at offset of image (which must hold offset + 4 bytes).
inline void PutLE32(std::string& image, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[offset + i] = char(uint8_t(v >> (8 * i)));
}
inline void PutLE64(std::string& image, size_t offset, uint64_t v) {
  PutLE32(image, offset, uint32_t(v));
  PutLE32(image, offset + 4, uint32_t(v >> 32));
}
// The 32-bit field at offset of image (which must hold offset + 4 bytes).
inline uint32_t GetLE32(const std::string& image, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(image[offset + i]);
  return v;
}

}  // namespace vnxtest
