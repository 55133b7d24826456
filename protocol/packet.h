// Packets of the project's binary protocol: the assignment-server records
// (AsRequest, AssignmentReply) and the 512-byte WorkHeader exchanged with
// work servers.
//
// A WorkHeader is kept as its 512 bytes. On the wire every field is
// big-endian; once received, the client converts the fields it interprets
// (offsets 0, 4, 8, 12 and 320) to host form in place, and the two results
// server fields (88, 92) arrive little-endian. The in-memory form of a kept
// header is therefore: those seven fields little-endian, everything else as
// received. That is also exactly how the header is stored inside queue.dat,
// so the queue copies the bytes without interpreting them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t WORK_HEADER_SIZE = 512;

struct WorkHeader {
  uint8_t bytes[WORK_HEADER_SIZE];
};
static_assert(sizeof(WorkHeader) == WORK_HEADER_SIZE);

// Offsets of the fields of a received (and kept) WorkHeader.
constexpr size_t WH_TYPE = 0;
constexpr size_t WH_CORE_NUMBER = 4;
constexpr size_t WH_VERSION = 8;
constexpr size_t WH_PAYLOAD_SIZE = 12;
constexpr size_t WH_SERVER_ADDRESS = 88;
constexpr size_t WH_SERVER_PORT = 92;
constexpr size_t WH_CORE_NAME = 96;
constexpr size_t WH_CORE_NAME_SIZE = 64;
constexpr size_t WH_DEADLINE = 320;

// Reads a 32-bit field of a kept header (little-endian host form).
inline uint32_t WorkHeaderGet32(const WorkHeader& h, size_t offset) {
  return uint32_t(h.bytes[offset]) | uint32_t(h.bytes[offset + 1]) << 8 |
         uint32_t(h.bytes[offset + 2]) << 16 | uint32_t(h.bytes[offset + 3]) << 24;
}

// Writes a 32-bit field of a kept header (little-endian host form).
inline void WorkHeaderSet32(WorkHeader& h, size_t offset, uint32_t value) {
  h.bytes[offset] = uint8_t(value);
  h.bytes[offset + 1] = uint8_t(value >> 8);
  h.bytes[offset + 2] = uint8_t(value >> 16);
  h.bytes[offset + 3] = uint8_t(value >> 24);
}
