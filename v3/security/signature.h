// RSA public keys and signatures in the library's own record format, and
// the verifying half of the signature scheme: decode a key record and a
// signature record, raise the signature value to the public exponent modulo
// the key's modulus, and hand out the signing time, the two codes and the
// 32-byte digest carried in the trailing bytes of the result (the signed
// block). Whether those outputs are acceptable is the caller's decision.
//
// Encoded records are big-endian byte layouts:
//   key record:       type(2) reserved(2) bits(4) created(8) keyId(8)
//                     expires(8) name(16) modulus(bits/8)      = 48 + bits/8
//   signature record: type(2) reserved(2) bits(4) keyCreated(8) keyId(8)
//                     signedTime(8) signatureType(1) signatureClass(1)
//                     value(bits/8)                            = 34 + bits/8
//   signed block:     value^e mod n as bits/8 - 1 bytes: filler(bits/8 - 43)
//                     signedTime(8) signatureType(1) signatureClass(1)
//                     digest(32)
// Times are whole seconds since 2000-01-01 00:00:00 UTC.
//
// No global state; a record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "v3/security/bignum.h"
#include "v3/time.h"

constexpr uint16_t KEY_TYPE_PUBLIC = 5;
constexpr uint16_t KEY_TYPE_PRIVATE = 10;
constexpr uint16_t SIGNATURE_RECORD_TYPE = 80;
constexpr uint32_t KEY_MIN_BITS = 512;
constexpr uint32_t KEY_HEADER_SIZE = 48;
constexpr uint32_t SIGNATURE_HEADER_SIZE = 34;
constexpr uint32_t KEY_NAME_SIZE = 16;
// Bytes at the end of the signed block that carry meaning: time, type,
// class and digest.
constexpr uint32_t SIGNED_BLOCK_TAIL = 42;

// The public exponent of every public key. The verifier does not look at
// the filler in front of the signed block's 42 meaningful bytes, so with a
// small exponent such as 3 a forger could choose a number whose cube merely
// ends in the wanted bytes and never needs the private key; with 65537 no
// such shortcut exists.
constexpr uint32_t PUBLIC_EXPONENT = 65537;

// Accepted signatureClass codes.
constexpr uint8_t SIGNATURE_CLASS_A = 0x33;
constexpr uint8_t SIGNATURE_CLASS_B = 0xCC;

// Decoded key. A public key leaves the six private numbers zero.
struct KeyRecord {
  uint16_t type;      // 5 public, 10 private
  uint16_t reserved;  // 0
  uint32_t bits;      // modulus size in bits, at least 512
  int64_t created;    // creation time
  uint64_t keyId;
  int64_t expires;    // expiry time
  char name[KEY_NAME_SIZE];  // NUL-terminated, empty when the field had no NUL
  BigNum modulus;
  BigNum privateExponent;
  BigNum prime1;
  BigNum prime2;
  BigNum exponent1;
  BigNum exponent2;
  BigNum coefficient;
};

// Decoded signature.
struct SignatureRecord {
  uint16_t type;      // 80
  uint16_t reserved;  // 0
  uint32_t bits;      // size of the signing key's modulus
  int64_t keyCreated;
  uint64_t keyId;
  int64_t signedTime;
  uint8_t signatureType;   // 0, 5, 6, 9, 10, 15 or 255
  uint8_t signatureClass;  // 0x33 or 0xCC
  BigNum value;
};

// True for the signatureType codes 0, 5, 6, 9, 10, 15 and 255.
bool SignatureTypeValid(uint8_t signatureType);
// True for the signatureClass codes 0x33 and 0xCC.
bool SignatureClassValid(uint8_t signatureClass);

// Decodes an encoded key record of length bytes into key (cleared by the
// caller beforehand). Returns 0 with *consumed = 48 + bits/8; -1 for a
// missing argument or a private key without a pass phrase; -2 when the
// modulus could not be read or stored; -3 when the record is malformed
// (type not 5 or 10, reserved not 0, bits below 512) or too short. Never
// reads beyond length bytes. After a failure the record can still be
// released with FreeKey.
int DecodeKey(KeyRecord* key, uint64_t* consumed, const uint8_t* bytes, uint64_t length,
              const char* passPhrase);

// Decodes an encoded signature record of length bytes. Returns 0 with
// *consumed = 34 + bits/8; -1 for a missing argument or too few bytes; -2
// when the value could not be read or stored; -3 when malformed (type not
// 80, reserved not 0, bits below 512, a code outside the accepted sets).
// Never reads beyond length bytes.
int DecodeSignature(SignatureRecord* signature, uint64_t* consumed, const uint8_t* bytes,
                    uint64_t length);

// Verifies a signature against a key and hands out what the signed block
// says: digest[0..31], the signing time (zero fraction), signatureType and
// signatureClass. Returns 0; -1 for a missing argument, a key below 512 bits
// or a signatureType that does not fit the key's type (public keys accept
// 5, 6, 9, 10, 15, 255; private keys 0); -2 for an arithmetic failure or a
// value whose block does not fit in bits - 8 bits; -3 when key and
// signature do not match (keyId, creation time, bits), the signing time
// lies outside [created, expires], or a code in the block is not accepted.
// The outputs are written once the block has been decoded (also when the
// time or code checks then fail).
int VerifySignature(uint8_t* digest, v3Time* signedTime, uint8_t* signatureType,
                    uint8_t* signatureClass, const SignatureRecord* signature,
                    const KeyRecord* key);

// Release the numbers of a record and clear it. A missing record is ignored.
void FreeKey(KeyRecord* key);
void FreeSignature(SignatureRecord* signature);

// Encodes the public part of a key (its header and modulus) into out, which
// holds capacity bytes. Returns 0 with *written = 48 + bits/8 (the type is
// written as 5); -1 for a missing argument, too small a buffer, bits not a
// multiple of 8 or below 512, or a modulus wider than bits.
int EncodePublicKey(uint8_t* out, uint64_t capacity, uint64_t* written, const KeyRecord* key);

// Encodes a signature record into out (capacity bytes). Returns 0 with
// *written = 34 + bits/8; -1 for a missing argument, too small a buffer,
// bits not a multiple of 8 or below 512, or a value wider than bits.
int EncodeSignature(uint8_t* out, uint64_t capacity, uint64_t* written,
                    const SignatureRecord* signature);
