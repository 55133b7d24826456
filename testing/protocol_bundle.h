// Signed core bundles for tests, made with the real command-line tools:
// bzip2 compresses, openssl digests (MD5 and SHA-1) and raises the signed
// block to the private exponent (pkeyutl, raw RSA without padding). The bundle layout is
// the 512-byte header (magic DE AF 0F AD, payload and signature lengths
// big-endian), the payload and the signature record. The layout's constants
// come from the client's headers; no function of the client is used, so the
// test support links no client library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cores/bundle.h"

namespace vnxtest {

// The private half of the build's generated core key ("" when the build
// embeds a supplied key and has no private half).
std::string CoreSigningKeyPath();

// Header fields of an encoded public key record (176 bytes).
struct KeyHeader {
  int64_t created = 0;
  uint64_t keyId = 0;
  int64_t expires = 0;
};
KeyHeader ReadKeyHeader(const std::string& record);

// bzip2 -c of data (block size 9); "" on failure.
std::string Bzip2(const std::string& data);

// size bytes that bzip2 packs about 3:1, as it does a program: runs of a
// small instruction-like vocabulary mixed with incompressible stretches.
// The same seed gives the same bytes.
std::string ProgramLikeBytes(size_t size, unsigned seed);

struct SignOptions {
  std::string privateKey;      // PEM file; default CoreSigningKeyPath()
  KeyHeader key;               // the key the record names
  int64_t signedTime = 0;      // inside the signed block and the record
  uint8_t blockType = BUNDLE_SIGNATURE_TYPE;     // signatureType inside the signed block
  uint8_t blockClass = BUNDLE_SIGNATURE_CLASS;   // signatureClass inside the signed block
  uint8_t recordType = BUNDLE_SIGNATURE_TYPE;    // signatureType of the record
  uint8_t recordClass = BUNDLE_SIGNATURE_CLASS;  // signatureClass of the record
};

// The 162-byte signature record over the MD5SHA1 digest of payload; "" when
// openssl failed.
std::string SignPayload(const std::string& payload, const SignOptions& options);

// Header + payload + signature + trailing bytes. payloadLength and
// signatureLength default to the sizes of the parts.
std::string MakeBundle(const std::string& payload, const std::string& signature, const std::string& trailing = "",
                       int64_t payloadLength = -1, int64_t signatureLength = -1);

// "Weekday Month d, yyyy hh:mm:ss" (UTC) of a time in seconds since
// 2000-01-01, as date(1) prints it.
std::string DateText(int64_t seconds);

}  // namespace vnxtest
