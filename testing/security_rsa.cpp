// Test support for signatures: OpenSSL-made keys, hand-built records and
// raw signing through the openssl command-line tool.
#include "testing/security_rsa.h"

#include <cctype>
#include <cstring>

#include "testing/support.h"

namespace vnxtest {

namespace {

// Drives the openssl tool for key generation and raw signing, and lays out the surrounding records
// byte by byte. MakeRsaKey fills an RsaTestKey, whose modulus goes into KeyRecordBytes and whose
// PEM file RawSign uses. A signature takes three steps: SignedBlockBytes builds the block, RawSign
// turns it into a value, and SignatureRecordBytes wraps that value. The signed time and the two
// codes are passed separately to the first and last step, so a consistent record needs the same
// arguments in both.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The -1 for a non-hex character also serves as the stop condition when MakeRsaKey scans openssl's
// output.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Emits the low bytes of value, highest first: value 80 with bytes 2 appends 00 50.
void PutBE(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(uint8_t(value >> (8 * i)));
}

bool MakeRsaKey(const std::string& dir, const std::string& name, uint32_t bits,
                RsaTestKey* key) {
  // Path and size are set before openssl runs, so a false return can leave key partly filled.
  key->pemPath = dir + "/" + name + ".pem";
  key->bits = bits;
  std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                    std::to_string(bits) + " -pkeyopt rsa_keygen_pubexp:65537 -out " +
                    Quote(key->pemPath) + " 2>/dev/null";
  if (Shell(cmd) != 0) return false;
  std::string out;
  if (Shell("openssl rsa -in " + Quote(key->pemPath) + " -noout -modulus 2>/dev/null", &out) != 0)
    return false;
  size_t eq = out.find('=');
  if (eq == std::string::npos) return false;
  std::string hex;
  // openssl prints "Modulus=" and hex digits; the scan ends at the newline after them.
  for (size_t i = eq + 1; i < out.size() && HexValue(out[i]) >= 0; ++i) hex += out[i];
  // Pairs need an even digit count: "ABC" becomes "0ABC", which decodes to 0A BC.
  if (hex.size() % 2 != 0) hex = "0" + hex;
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < hex.size(); i += 2)
    raw.push_back(uint8_t(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  // This check also keeps the unsigned subtraction below from wrapping.
  if (raw.size() > bits / 8) return false;
  // Leading zeros bring a shorter number up to exactly bits/8 bytes.
  key->modulus.assign(bits / 8 - raw.size(), 0);
  key->modulus.insert(key->modulus.end(), raw.begin(), raw.end());
  return true;
}

std::vector<uint8_t> KeyRecordBytes(const RsaTestKey& key, int64_t created, uint64_t keyId,
                                    int64_t expires, const std::string& name, uint16_t type) {
  std::vector<uint8_t> out;
  PutBE(&out, type, 2);
  PutBE(&out, 0, 2);
  PutBE(&out, key.bits, 4);
  PutBE(&out, uint64_t(created), 8);
  PutBE(&out, keyId, 8);
  PutBE(&out, uint64_t(expires), 8);
  // The field always takes 16 bytes, completing the 48-byte header (2+2+4+8+8+8+16). A name of 16
  // bytes or more leaves no NUL.
  for (size_t i = 0; i < 16; ++i) out.push_back(i < name.size() ? uint8_t(name[i]) : 0);
  out.insert(out.end(), key.modulus.begin(), key.modulus.end());
  return out;
}

std::vector<uint8_t> SignedBlockBytes(uint32_t bits, int64_t signedTime, uint8_t signatureType,
                                      uint8_t signatureClass, const uint8_t* digest,
                                      uint8_t topByte, uint8_t filler) {
  std::vector<uint8_t> out;
  // Unpadded RSA needs a number below the modulus; a zero top byte ensures that for a full-length
  // modulus.
  out.push_back(topByte);
  // The 42 bytes held back are time (8), two codes (2) and digest (32). With 1024 bits the block
  // is 128 bytes: topByte, 85 fillers, then those 42. bits/8 must be at least 43 for topByte to
  // survive.
  out.resize(bits / 8 - 42, filler);
  PutBE(&out, uint64_t(signedTime), 8);
  out.push_back(signatureType);
  out.push_back(signatureClass);
  out.insert(out.end(), digest, digest + 32);
  return out;
}

bool RawSign(const RsaTestKey& key, const std::vector<uint8_t>& block,
             std::vector<uint8_t>* value) {
  // Holds the input and output files and removes them on every return path.
  TempDir dir;
  std::string in = dir / "block.bin", out = dir / "sig.bin";
  WriteFile(in, std::string(block.begin(), block.end()));
  // The raw private-key operation: "pkeyutl -sign" refuses input longer
  // than a hash, so the unpadded decryption (the same power of the private
  // exponent) is used.
  std::string cmd = "openssl pkeyutl -decrypt -inkey " + Quote(key.pemPath) +
                    " -pkeyopt rsa_padding_mode:none -in " + Quote(in) + " -out " + Quote(out) +
                    " 2>/dev/null";
  if (Shell(cmd) != 0) return false;
  std::string bytes = ReadFile(out);
  // The caller's value is changed only after the output proves to be modulus-sized.
  if (bytes.size() != key.bits / 8) return false;
  value->assign(bytes.begin(), bytes.end());
  return true;
}

std::vector<uint8_t> SignatureRecordBytes(uint32_t bits, int64_t keyCreated, uint64_t keyId,
                                          int64_t signedTime, uint8_t signatureType,
                                          uint8_t signatureClass,
                                          const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out;
  // The fields before the value take 34 bytes (2+2+4+8+8+8+1+1), so a 1024-bit key gives a
  // 162-byte record.
  PutBE(&out, 80, 2);
  PutBE(&out, 0, 2);
  PutBE(&out, bits, 4);
  PutBE(&out, uint64_t(keyCreated), 8);
  PutBE(&out, keyId, 8);
  PutBE(&out, uint64_t(signedTime), 8);
  out.push_back(signatureType);
  out.push_back(signatureClass);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace vnxtest
