// Signed core bundles for tests (see protocol_bundle.h).
#include "testing/protocol_bundle.h"

#include <random>

#include "testing/support.h"
#include "v3/security/signature.h"

namespace vnxtest {

namespace {

// Builds signed bundles by running command-line tools on files in temporary directories.
// SignPayload hashes a payload, has openssl sign the digests and returns a signature record, which
// MakeBundle places after the header and payload. Numbers in both formats are big-endian and go
// through PutBE. The signing, compression and key lookup helpers report failure as an empty
// string, so callers must check for it. The constant is 10957 days of 86400 seconds and lets
// DateText turn seconds since 2000 into Unix time.
constexpr int64_t kUnixOf2000 = 946684800;

// Writes the highest byte first, so 1024 in width 4 becomes 00 00 04 00. The string must already
// reach offset + width, since it is not grown.
void PutBE(std::string& s, size_t offset, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; i++) s[offset + i] = char(v >> (8 * (width - 1 - i)));
}

uint64_t GetBE(const std::string& s, size_t offset, size_t width) {
  uint64_t v = 0;
  // Reading stops at the end of the string, so a short record gives a value from the bytes
  // present. The uint8_t cast keeps bytes of 0x80 and above from being sign-extended.
  for (size_t i = 0; i < width && offset + i < s.size(); i++) v = v << 8 | uint8_t(s[offset + i]);
  return v;
}

}  // namespace

std::string CoreSigningKeyPath() {
  std::string path = std::string(VNX_BINARY_DIR) + "/corekey/private.pem";
  return FileExists(path) ? path : "";
}

// The creation time and key id are read from the same offsets, 8 and 16, where SignPayload writes
// them.
KeyHeader ReadKeyHeader(const std::string& record) {
  KeyHeader k;
  k.created = int64_t(GetBE(record, 8, 8));
  k.keyId = GetBE(record, 16, 8);
  k.expires = int64_t(GetBE(record, 24, 8));
  return k;
}

// Mixes repeated words, which compress well, with random runs, which do not. Equal size and seed
// give equal bytes, because the mt19937 sequence is fixed by the C++ standard and is used
// directly.
std::string ProgramLikeBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string vocabulary[64];
  for (auto& word : vocabulary) {
    word.resize(2 + gen() % 7);
    for (char& ch : word) ch = char(gen() % 96);
  }
  std::string s;
  s.reserve(size + 64);
  while (s.size() < size) {
    if (gen() % 8 == 0) {
      for (int i = 0; i < 256; ++i) s.push_back(char(gen()));
    } else {
      for (int i = 0; i < 64; ++i) s += vocabulary[gen() % 64];
    }
  }
  s.resize(size);
  return s;
}

std::string Bzip2(const std::string& data) {
  TempDir dir;
  WriteFile(dir / "in", data);
  // Even empty input compresses to a non-empty stream, so "" can only mean failure.
  if (Shell("bzip2 -9 -c '" + (dir / "in") + "' > '" + (dir / "out.bz2") + "'") != 0) return "";
  return ReadFile(dir / "out.bz2");
}

std::string SignPayload(const std::string& payload, const SignOptions& o) {
  std::string keyPath = o.privateKey.empty() ? CoreSigningKeyPath() : o.privateKey;
  if (keyPath.empty()) return "";
  TempDir dir;
  WriteFile(dir / "payload", payload);
  std::string md5, sha1;
  // The exact digest sizes are checked too, because the block below has fixed slots for them.
  if (Shell("openssl dgst -md5 -binary '" + (dir / "payload") + "'", &md5) != 0 ||
      Shell("openssl dgst -sha1 -binary '" + (dir / "payload") + "'", &sha1) != 0 || md5.size() != 16 ||
      sha1.size() != 20)
    return "";
  // The modulus-sized number: a zero top byte, filler, then the 42 bytes the
  // verifier reads.
  std::string block(128, '\x5A');
  // Without padding, the number must be smaller than the modulus. A zero top byte ensures this for
  // a 1024-bit key.
  block[0] = '\0';
  // The fields fill the block exactly: 8 bytes of time at 86, two single bytes, then 16 of MD5 and
  // the first 16 of SHA-1's 20, ending at 128.
  PutBE(block, 86, uint64_t(o.signedTime), 8);
  block[94] = char(o.blockType);
  block[95] = char(o.blockClass);
  block.replace(96, 16, md5);
  block.replace(112, 16, sha1.substr(0, 16));
  WriteFile(dir / "block", block);
  // Raw RSA with the private exponent. Some openssl releases refuse "-sign"
  // for an input longer than a digest; "-decrypt" without padding is the
  // same private-key operation on the same number.
  const std::string args = " -inkey '" + keyPath + "' -pkeyopt rsa_padding_mode:none -in '" + (dir / "block") +
                           "' -out '" + (dir / "sig") + "' 2>/dev/null";
  if (Shell("openssl pkeyutl -sign" + args) != 0 && Shell("openssl pkeyutl -decrypt" + args) != 0) return "";
  std::string value = ReadFile(dir / "sig");
  if (value.size() != 128) return "";
  std::string record(SIGNATURE_HEADER_SIZE, '\0');
  // Header bytes that are not set here stay zero.
  PutBE(record, 0, SIGNATURE_RECORD_TYPE, 2);
  PutBE(record, 4, 1024, 4);
  PutBE(record, 8, uint64_t(o.key.created), 8);
  PutBE(record, 16, o.key.keyId, 8);
  PutBE(record, 24, uint64_t(o.signedTime), 8);
  record[32] = char(o.recordType);
  record[33] = char(o.recordClass);
  return record + value;
}

std::string MakeBundle(const std::string& payload, const std::string& signature, const std::string& trailing,
                       int64_t payloadLength, int64_t signatureLength) {
  std::string header(BUNDLE_HEADER_SIZE, '\0');
  PutBE(header, BUNDLE_MAGIC_OFFSET, BUNDLE_MAGIC, 4);
  // A negative length means the real size, while any other value is written as given, so a test
  // can declare a length that disagrees with the data. The trailing bytes are counted in neither
  // field.
  PutBE(header, BUNDLE_PAYLOAD_LENGTH, payloadLength < 0 ? payload.size() : uint64_t(payloadLength), 8);
  PutBE(header, BUNDLE_SIGNATURE_LENGTH, signatureLength < 0 ? signature.size() : uint64_t(signatureLength), 8);
  return header + payload + signature + trailing;
}

std::string DateText(int64_t seconds) {
  std::string out;
  // In the C locale, 0 gives "Saturday January 1, 2000 00:00:00". The "-d @" form is GNU date's
  // syntax for Unix seconds.
  Shell("date -u -d @" + std::to_string(seconds + kUnixOf2000) + " '+%A %B %-d, %Y %H:%M:%S'", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vnxtest
