// Public keys and signatures: decoding of the encoded key and signature
// records, the verification of a signature against a key, and encoding of
// the public records for the signing side. All fields are big-endian; every
// decoder checks the length it was given before it reads a byte.
#include "v3/security/signature.h"

#include <cstring>

#include "v3/byteorder.h"
#include "v3/memory.h"

namespace {

// Converts key and signature records between big-endian bytes and structs, and recovers the signed
// contents of a signature with a key. DecodeKey and DecodeSignature fill the two records that
// VerifySignature takes; it raises the signature value to the key's exponent modulo the modulus
// and reads time, type, class and digest from the end of the result. VerifySignature sees no
// message, so comparing the recovered digest with a computed one is left to the caller. The
// encoders write the layout the decoders read, and FreeKey and FreeSignature release the numbers a
// record holds.
int64_t LoadSigned64(const uint8_t* p) {
  uint64_t v;
  v3LoadBE64(&v, p);
  return static_cast<int64_t>(v);
}

// Releases a number on every path out of a scope.
struct ScopedNum {
  BigNum n{};
  ~ScopedNum() { v3BigNumRelease(&n); }
  ScopedNum() = default;
  // Copying is deleted so that a number has one owner and one destructor releases it.
  ScopedNum(const ScopedNum&) = delete;
  ScopedNum& operator=(const ScopedNum&) = delete;
};

// Public keys sign with any of these codes; private keys only with 0.
bool PublicSignatureType(uint8_t t) {
  return t == 5 || t == 6 || t == 9 || t == 10 || t == 15 || t == 255;
}

// Number of bytes a value needs.
uint32_t ValueBytes(const BigNum* n) {
  uint32_t bits = 0;
  v3BigNumBitLength(&bits, n);
  // Rounds up to whole bytes: 8 bits need 1 byte, 9 bits need (9 + 7) / 8 = 2, and a length of 0
  // gives 0.
  return (bits + 7) / 8;
}

}  // namespace

// Accepts the codes of both key kinds, because a signature is decoded before its key is known;
// VerifySignature narrows the choice by key type.
bool SignatureTypeValid(uint8_t signatureType) {
  return signatureType == 0 || PublicSignatureType(signatureType);
}

bool SignatureClassValid(uint8_t signatureClass) {
  return signatureClass == SIGNATURE_CLASS_A || signatureClass == SIGNATURE_CLASS_B;
}

// Returns 0 only for a public key. Fields are filled before they are checked, so after a failure
// the record may be partly written, while consumed is set on success alone.
int DecodeKey(KeyRecord* key, uint64_t* consumed, const uint8_t* bytes, uint64_t length,
              const char* passPhrase) {
  if (key == nullptr || consumed == nullptr || bytes == nullptr) return -1;
  // The header is read only from bytes that are really there.
  if (length < KEY_HEADER_SIZE) return -3;
  uint64_t keyId;
  v3LoadBE16(&key->type, bytes);
  v3LoadBE16(&key->reserved, bytes + 2);
  v3LoadBE32(&key->bits, bytes + 4);
  key->created = LoadSigned64(bytes + 8);
  v3LoadBE64(&keyId, bytes + 16);
  key->keyId = keyId;
  key->expires = LoadSigned64(bytes + 24);
  std::memset(key->name, 0, KEY_NAME_SIZE);
  // A name without a zero byte in its field is dropped and stays empty, so key->name is always
  // terminated.
  if (std::memchr(bytes + 32, 0, KEY_NAME_SIZE) != nullptr) {
    std::memcpy(key->name, bytes + 32, KEY_NAME_SIZE);
  }
  if ((key->type != KEY_TYPE_PUBLIC && key->type != KEY_TYPE_PRIVATE) || key->reserved != 0 ||
      key->bits < KEY_MIN_BITS) {
    return -3;
  }
  if (key->type == KEY_TYPE_PRIVATE) {
    // The enciphered private form is not read by this library.
    return passPhrase == nullptr ? -1 : -3;
  }
  // The sum is formed in 64 bits, so no bits value from the input can wrap it; 1024 bits add 128
  // bytes to the header.
  uint64_t total = KEY_HEADER_SIZE + uint64_t(key->bits / 8);
  if (length < total) return -3;
  if (v3BigNumFromBytes(&key->modulus, bytes + KEY_HEADER_SIZE, key->bits) != 0) {
    v3BigNumRelease(&key->modulus);
    return -2;
  }
  *consumed = total;
  return 0;
}

int DecodeSignature(SignatureRecord* signature, uint64_t* consumed, const uint8_t* bytes,
                    uint64_t length) {
  if (signature == nullptr || consumed == nullptr || bytes == nullptr) return -1;
  // Too few bytes give -1 here, whereas DecodeKey answers -3; -3 from this function means that a
  // field holds an unacceptable value.
  if (length < SIGNATURE_HEADER_SIZE) return -1;
  uint64_t keyId;
  v3LoadBE16(&signature->type, bytes);
  v3LoadBE16(&signature->reserved, bytes + 2);
  v3LoadBE32(&signature->bits, bytes + 4);
  signature->keyCreated = LoadSigned64(bytes + 8);
  v3LoadBE64(&keyId, bytes + 16);
  signature->keyId = keyId;
  signature->signedTime = LoadSigned64(bytes + 24);
  signature->signatureType = bytes[32];
  signature->signatureClass = bytes[33];
  if (signature->type != SIGNATURE_RECORD_TYPE || signature->reserved != 0 ||
      signature->bits < KEY_MIN_BITS || !SignatureTypeValid(signature->signatureType) ||
      !SignatureClassValid(signature->signatureClass)) {
    return -3;
  }
  uint64_t total = SIGNATURE_HEADER_SIZE + uint64_t(signature->bits / 8);
  if (length < total) return -1;
  if (v3BigNumFromBytes(&signature->value, bytes + SIGNATURE_HEADER_SIZE, signature->bits) !=
      0) {
    v3BigNumRelease(&signature->value);
    return -2;
  }
  *consumed = total;
  return 0;
}

int VerifySignature(uint8_t* digest, v3Time* signedTime, uint8_t* signatureType,
                    uint8_t* signatureClass, const SignatureRecord* signature,
                    const KeyRecord* key) {
  if (digest == nullptr || signedTime == nullptr || signatureType == nullptr ||
      signatureClass == nullptr || signature == nullptr || key == nullptr ||
      key->bits < KEY_MIN_BITS) {
    return -1;
  }
  if (key->type == KEY_TYPE_PUBLIC) {
    if (!PublicSignatureType(signature->signatureType)) return -1;
  } else if (key->type == KEY_TYPE_PRIVATE) {
    if (signature->signatureType != 0) return -1;
  } else {
    return -1;
  }
  // Id, creation time and size must all match, so a signature made for another key is refused
  // before the costly exponentiation.
  if (signature->keyId != key->keyId || signature->keyCreated != key->created ||
      signature->bits != key->bits) {
    return -3;
  }

  ScopedNum exponent, m;
  // A private key brings its own exponent; a public key uses the fixed PUBLIC_EXPONENT, held in a
  // local number that is released on return.
  const BigNum* e = &key->privateExponent;
  if (key->type == KEY_TYPE_PUBLIC) {
    if (v3BigNumSetSmall(&exponent.n, int32_t(PUBLIC_EXPONENT)) != 0) return -2;
    e = &exponent.n;
  }
  if (v3BigNumPowerModulo(&m.n, &signature->value, e, &key->modulus) != 0) return -2;

  // The block is the modulus-sized number without its top byte, which
  // must be zero.
  uint32_t blockSize = key->bits / 8 - 1;
  // For a 1024-bit key the block is 1024 / 8 - 1 = 127 bytes, and the conversion below is asked
  // for 1016 bits.
  uint8_t* block = static_cast<uint8_t*>(v3MemAlloc(blockSize, MEM_NORMAL));
  if (block == nullptr) return -2;
  if (v3BigNumToBytes(block, &m.n, key->bits - 8, blockSize * 8) != 0) {
    v3MemFree(block);
    return -2;
  }
  // The tail holds the time in bytes 0..7, the type in 8, the class in 9 and the digest from 10 to
  // 41. It points into block, so everything is copied out before the block is freed.
  const uint8_t* tail = block + blockSize - SIGNED_BLOCK_TAIL;
  int64_t when = LoadSigned64(tail);
  uint8_t type = tail[8], cls = tail[9];
  std::memcpy(digest, tail + 10, 32);
  v3MemFree(block);
  *signedTime = v3TimeFromSeconds(when);
  *signatureType = type;
  *signatureClass = cls;

  // Both ends are inclusive: with created 1000 and expires 2000, a time of 2000 passes and 2001
  // gives -3. The outputs are already written by then, so callers must look at the result before
  // using them.
  if (when < key->created || when > key->expires) return -3;
  if (!SignatureTypeValid(type) || !SignatureClassValid(cls)) return -3;
  return 0;
}

void FreeKey(KeyRecord* key) {
  if (key == nullptr) return;
  v3BigNumRelease(&key->modulus);
  v3BigNumRelease(&key->privateExponent);
  v3BigNumRelease(&key->prime1);
  v3BigNumRelease(&key->prime2);
  v3BigNumRelease(&key->exponent1);
  v3BigNumRelease(&key->exponent2);
  v3BigNumRelease(&key->coefficient);
  // Zeroing the record leaves no stale reference to the released numbers, so it can be filled
  // again.
  std::memset(key, 0, sizeof *key);
}

void FreeSignature(SignatureRecord* signature) {
  if (signature == nullptr) return;
  v3BigNumRelease(&signature->value);
  std::memset(signature, 0, sizeof *signature);
}

// Writes the public type whatever key->type says, and only the modulus of the key's numbers, so a
// private record yields its public half.
int EncodePublicKey(uint8_t* out, uint64_t capacity, uint64_t* written, const KeyRecord* key) {
  if (out == nullptr || written == nullptr || key == nullptr) return -1;
  if (key->bits % 8 != 0 || key->bits < KEY_MIN_BITS) return -1;
  uint64_t total = KEY_HEADER_SIZE + uint64_t(key->bits / 8);
  // Room and value size are checked before the first store, so a refusal here leaves out
  // untouched.
  if (capacity < total || ValueBytes(&key->modulus) > key->bits / 8) return -1;
  v3StoreBE16(out, KEY_TYPE_PUBLIC);
  v3StoreBE16(out + 2, 0);
  v3StoreBE32(out + 4, key->bits);
  v3StoreBE64(out + 8, uint64_t(key->created));
  v3StoreBE64(out + 16, key->keyId);
  v3StoreBE64(out + 24, uint64_t(key->expires));
  std::memset(out + 32, 0, KEY_NAME_SIZE);
  // At most KEY_NAME_SIZE - 1 characters are copied over the zeroed field, which keeps the
  // terminator that DecodeKey looks for.
  size_t nameLength = strnlen(key->name, KEY_NAME_SIZE - 1);
  std::memcpy(out + 32, key->name, nameLength);
  if (v3BigNumToBytes(out + KEY_HEADER_SIZE, &key->modulus, key->bits, key->bits) != 0) return -1;
  *written = total;
  return 0;
}

int EncodeSignature(uint8_t* out, uint64_t capacity, uint64_t* written,
                    const SignatureRecord* signature) {
  if (out == nullptr || written == nullptr || signature == nullptr) return -1;
  // Sizes must be whole bytes, since the record stores bits / 8 bytes: 1024 is accepted, 1028 is
  // not.
  if (signature->bits % 8 != 0 || signature->bits < KEY_MIN_BITS) return -1;
  uint64_t total = SIGNATURE_HEADER_SIZE + uint64_t(signature->bits / 8);
  if (capacity < total || ValueBytes(&signature->value) > signature->bits / 8) return -1;
  v3StoreBE16(out, SIGNATURE_RECORD_TYPE);
  v3StoreBE16(out + 2, 0);
  v3StoreBE32(out + 4, signature->bits);
  v3StoreBE64(out + 8, uint64_t(signature->keyCreated));
  v3StoreBE64(out + 16, signature->keyId);
  v3StoreBE64(out + 24, uint64_t(signature->signedTime));
  out[32] = signature->signatureType;
  out[33] = signature->signatureClass;
  // The value is written at the full width of bits, matching the fixed length that DecodeSignature
  // derives from the header. If this fails the header is already in out, but written is not set.
  if (v3BigNumToBytes(out + SIGNATURE_HEADER_SIZE, &signature->value, signature->bits,
                      signature->bits) != 0) {
    return -1;
  }
  *written = total;
  return 0;
}
