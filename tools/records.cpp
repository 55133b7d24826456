// Encoding and decoding of the public key record used by the kit's tools.
#include "tools/records.h"

#include <cstring>

namespace kit {

// Turns a KeyInfo into the bytes of a key record and back, one big-endian field at a time.
// Encoding starts from a zeroed header, so the reserved field and the rest of the name stay 0, and
// decoding checks type and length before it writes to key.
std::string EncodeKeyRecord(const KeyInfo& key) {
  std::string out(KEY_HEADER_SIZE, '\0');
  PutBE(out, KEY_TYPE, KEY_TYPE_PUBLIC, 2);
  PutBE(out, KEY_BITS, key.bits, 4);
  PutBE(out, KEY_CREATED, uint64_t(key.created), 8);
  PutBE(out, KEY_ID, key.keyId, 8);
  PutBE(out, KEY_EXPIRES, uint64_t(key.expires), 8);
  size_t n = strnlen(key.name, KEY_NAME_SIZE);
  if (n > KEY_NAME_SIZE - 1) n = KEY_NAME_SIZE - 1;
  memcpy(out.data() + KEY_NAME, key.name, n);
  return out + key.modulus;
}

int DecodeKeyRecord(const std::string& bytes, KeyInfo* key) {
  if (bytes.size() < KEY_HEADER_SIZE) return -1;
  if (GetBE(bytes, KEY_TYPE, 2) != KEY_TYPE_PUBLIC || GetBE(bytes, KEY_RESERVED, 2) != 0) return -1;
  uint32_t bits = uint32_t(GetBE(bytes, KEY_BITS, 4));
  // A 1024-bit key must be exactly 48 + 128 = 176 bytes long.
  if (bits < 1024 || bits % 8 != 0 || bytes.size() != KEY_HEADER_SIZE + bits / 8) return -1;
  key->bits = bits;
  key->created = int64_t(GetBE(bytes, KEY_CREATED, 8));
  key->keyId = GetBE(bytes, KEY_ID, 8);
  key->expires = int64_t(GetBE(bytes, KEY_EXPIRES, 8));
  memset(key->name, 0, sizeof key->name);
  const char* name = bytes.data() + KEY_NAME;
  // A name with no NUL in its 16 bytes is left empty, as strcpy would run past the field.
  if (memchr(name, 0, KEY_NAME_SIZE) != nullptr) strcpy(key->name, name);
  key->modulus = bytes.substr(KEY_HEADER_SIZE);
  return 0;
}

}  // namespace kit
