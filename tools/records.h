// Byte layouts shared by the project kit's tools: the encoded public key
// record, the signature record and the signed block inside a signature. The
// records' sizes and codes are the runtime's (v3/security/signature.h), the
// core bundle header and its codes the client's (cores/bundle.h); only their
// constants are used, no function. Field offsets the runtime does not name
// are named here. Every integer is big-endian; records are encoded and
// decoded field by field, never copied from a C++ struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cores/bundle.h"
#include "v3/security/hash.h"
#include "v3/security/signature.h"

namespace kit {

// Seconds between 1970-01-01 and 2000-01-01 (UTC): record times count from
// the later date.
constexpr int64_t UNIX_OF_2000 = 946684800;

// Public key record: 48-byte header, then the modulus (bits/8 bytes).
constexpr size_t KEY_HEADER_SIZE = ::KEY_HEADER_SIZE;
constexpr size_t KEY_TYPE = 0;       // u16: 5 public
constexpr size_t KEY_RESERVED = 2;   // u16: 0
constexpr size_t KEY_BITS = 4;       // u32
constexpr size_t KEY_CREATED = 8;    // i64
constexpr size_t KEY_ID = 16;        // u64
constexpr size_t KEY_EXPIRES = 24;   // i64
constexpr size_t KEY_NAME = 32;      // char[16], NUL-terminated
constexpr size_t KEY_NAME_SIZE = ::KEY_NAME_SIZE;
constexpr uint16_t KEY_TYPE_PUBLIC = ::KEY_TYPE_PUBLIC;
static_assert(KEY_NAME + KEY_NAME_SIZE == KEY_HEADER_SIZE);

// Signature record: 34 bytes of fixed fields, then the value (bits/8 bytes).
constexpr size_t SIG_HEADER_SIZE = SIGNATURE_HEADER_SIZE;
constexpr size_t SIG_TYPE = 0;         // u16: 80
constexpr size_t SIG_BITS = 4;         // u32
constexpr size_t SIG_KEY_CREATED = 8;  // i64
constexpr size_t SIG_KEY_ID = 16;      // u64
constexpr size_t SIG_SIGNED = 24;      // i64
constexpr size_t SIG_SIG_TYPE = 32;    // u8
constexpr size_t SIG_SIG_CLASS = 33;   // u8
constexpr uint16_t SIG_RECORD_TYPE = SIGNATURE_RECORD_TYPE;
static_assert(SIG_SIG_CLASS + 1 == SIG_HEADER_SIZE);

// The signed block: the last 42 bytes of the modulus-sized number whose top
// byte is zero: signed time (8), type (1), class (1), digest (32).
constexpr size_t BLOCK_TAIL_SIZE = SIGNED_BLOCK_TAIL;
constexpr size_t DIGEST_SIZE = HASH_DIGEST_SIZE;  // MD5 (16) then the first 16 bytes of SHA-1
static_assert(8 + 1 + 1 + DIGEST_SIZE == BLOCK_TAIL_SIZE);

// Header fields of a decoded public key record.
struct KeyInfo {
  uint32_t bits;
  int64_t created;
  uint64_t keyId;
  int64_t expires;
  char name[KEY_NAME_SIZE];
  std::string modulus;  // bits/8 bytes, big-endian
};

inline void PutBE(uint8_t* at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) at[i] = uint8_t(value >> (8 * (width - 1 - i)));
}

inline uint64_t GetBE(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) value = value << 8 | at[i];
  return value;
}

inline void PutBE(std::string& s, size_t offset, uint64_t value, size_t width) {
  PutBE(reinterpret_cast<uint8_t*>(s.data()) + offset, value, width);
}

inline uint64_t GetBE(const std::string& s, size_t offset, size_t width) {
  return GetBE(reinterpret_cast<const uint8_t*>(s.data()) + offset, width);
}

// Encodes a public key record (header + modulus). The name is cut to 15
// characters.
std::string EncodeKeyRecord(const KeyInfo& key);

// Decodes a public key record. Returns 0; -1 when the bytes are not a
// type-5 record of at least 1024 bits whose length matches its size.
int DecodeKeyRecord(const std::string& bytes, KeyInfo* key);

}  // namespace kit
