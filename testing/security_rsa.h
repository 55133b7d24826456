// Test support for signatures: RSA keys made by the openssl command-line
// tool, the key and signature records and the signed block written byte by
// byte from their documented layouts (independently of the library's own
// encoders), and raw signing (the block raised to the private exponent) by
// openssl. Big-endian throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vnxtest {

struct RsaTestKey {
  std::string pemPath;           // private key, PEM
  uint32_t bits = 0;             // modulus size
  std::vector<uint8_t> modulus;  // exactly bits/8 bytes, big-endian
};

// Generates an RSA key of the given size with public exponent 65537 into
// dir/name.pem. False when openssl fails.
bool MakeRsaKey(const std::string& dir, const std::string& name, uint32_t bits,
                RsaTestKey* key);

// An encoded key record: the 48-byte header and the modulus. name is copied
// into the 16-byte field as it is (up to 16 bytes, NUL-padded).
std::vector<uint8_t> KeyRecordBytes(const RsaTestKey& key, int64_t created, uint64_t keyId,
                                    int64_t expires, const std::string& name,
                                    uint16_t type = 5);

// The modulus-sized number to be signed: topByte, filler bytes, then the
// signed time, the two codes and the 32-byte digest at the end.
std::vector<uint8_t> SignedBlockBytes(uint32_t bits, int64_t signedTime, uint8_t signatureType,
                                      uint8_t signatureClass, const uint8_t* digest,
                                      uint8_t topByte = 0, uint8_t filler = 0xA5);

// Raises block (bits/8 bytes, below the modulus) to the private exponent
// with openssl's unpadded private-key operation ("pkeyutl ... -pkeyopt
// rsa_padding_mode:none"). The result is bits/8 bytes. False when openssl
// fails.
bool RawSign(const RsaTestKey& key, const std::vector<uint8_t>& block,
             std::vector<uint8_t>* value);

// An encoded signature record around a bits/8-byte value.
std::vector<uint8_t> SignatureRecordBytes(uint32_t bits, int64_t keyCreated, uint64_t keyId,
                                          int64_t signedTime, uint8_t signatureType,
                                          uint8_t signatureClass,
                                          const std::vector<uint8_t>& value);

// Big-endian helpers for building records by hand.
void PutBE(std::vector<uint8_t>* out, uint64_t value, int bytes);

}  // namespace vnxtest
