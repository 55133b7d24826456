// vnxsign: the project's signing tool. Makes the core signing key pair and
// signs core executables into core bundles that the client accepts.
//
// The private half is an ordinary PEM file (owner-only); the public half is
// the encoded key record that the client embeds. Digests and the RSA
// operation come from OpenSSL's libcrypto, so the signing side shares no
// code with the client's own verifier and each checks the other.
#include <bzlib.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "tools/records.h"
#include "tools/wholefile.h"

namespace {

// Runs one of two subcommands picked by main. Keygen makes an RSA key and writes it as PEM plus a
// matching key record; Bundle reads both back, checks that they belong together and are in date,
// then compresses, digests and signs a core and writes the result as one file. The two share
// nothing in memory, only those files, so a key pair has to exist before a bundle can be made. The
// helpers report failure as -1 or an empty string, and the subcommands turn that into a message
// and exit status 1, with 2 kept for bad usage.
const char USAGE[] =
    "Usage:\n"
    "  vnxsign keygen <private.pem> <public.key> [--bits N] [--name TEXT] [--days N]\n"
    "      Makes an RSA key pair (public exponent 65537; default 1024 bits, at\n"
    "      least 1024, a multiple of 8). The private half goes to private.pem\n"
    "      (mode 0600, never overwritten); the public half to public.key as the\n"
    "      encoded key record (type 5: 48-byte header with creation time, key id,\n"
    "      expiry and name, then the modulus; 176 bytes for 1024 bits). The key\n"
    "      is valid from now for N days (default 3650). The client embeds a\n"
    "      1024-bit public.key when built with -DVNX_CORE_KEY=<public.key>.\n"
    "  vnxsign bundle <private.pem> <public.key> <core executable> <bundle>\n"
    "      Compresses the executable with bzip2 and writes the core bundle: the\n"
    "      512-byte header, the payload and a signature record over the payload's\n"
    "      MD5SHA1 digest (type 5, class 0xCC, signed now). Name the bundle\n"
    "      Core_<core number in hex>.vnx for the client to fetch it.\n";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose. The
// result of fclose is dropped here, so code that writes through a FILE has to close it explicitly
// to notice a late write error, as Keygen does.
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Key records, signature records and the validity check all count seconds from this same epoch, so
// their times can be compared directly.
int64_t NowSince2000() { return int64_t(time(nullptr)) - kit::UNIX_OF_2000; }

// Writes the whole file under a temporary name beside it, then renames it
// into place, so a failed run never leaves a half-written output.
int WriteAll(const char* path, const std::string& data, mode_t mode) {
  std::string tmp = std::string(path) + ".tmp";
  // O_TRUNC clears a temporary file left by an interrupted run. The umask can still narrow the
  // mode given here.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return -1;
  size_t done = 0;
  // write may accept only part of the data, so the loop resumes at done. An interrupted call is
  // retried; any other error, or a zero result, ends the loop and shows up as done falling short
  // of the size.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The data is flushed to disk before the rename, so the final name does not come to point at
  // contents that are still unwritten.
  bool ok = done == data.size() && fsync(fd) == 0;
  // close stands first in the condition so that it runs even when an earlier step has failed;
  // otherwise the descriptor would leak.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// The modulus of an RSA key as exactly `bytes` big-endian bytes; "" when it
// does not fit.
std::string ModulusBytes(EVP_PKEY* pkey, size_t bytes) {
  BIGNUM* raw = nullptr;
  // With raw null on entry, OpenSSL allocates the number and the caller owns it, hence the move
  // into Bn.
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return "";
  Bn n(raw);
  // An exact match also means that the top byte is not zero. Bundle depends on this: a block whose
  // top byte is zero is then smaller than the modulus.
  if (size_t(BN_num_bytes(n.get())) != bytes) return "";
  std::string out(bytes, '\0');
  if (BN_bn2binpad(n.get(), reinterpret_cast<unsigned char*>(out.data()), int(bytes)) != int(bytes)) return "";
  return out;
}

// Takes the arguments after the word keygen. All options are checked before the key is generated,
// so a usage error (status 2) creates no files.
int Keygen(int argc, char** argv) {
  if (argc < 2) return fprintf(stderr, "%s", USAGE), 2;
  const char* privatePath = argv[0];
  const char* publicPath = argv[1];
  long bits = 1024, days = 3650;
  const char* name = "vnxkey";
  for (int i = 2; i < argc; i++) {
    std::string opt = argv[i];
    // Each option takes a value, so a trailing word without one is refused here, before its name
    // is looked at.
    if (i + 1 >= argc) return fprintf(stderr, "vnxsign: %s needs a value\n%s", argv[i], USAGE), 2;
    // Steps i onto the value, which is why the unknown-option message below refers back to argv[i
    // - 1].
    const char* value = argv[++i];
    char* end = nullptr;
    if (opt == "--bits") {
      bits = strtol(value, &end, 10);
      // *end catches trailing text such as "1024x". An empty value parses as 0 and fails the range
      // test instead.
      if (*end != '\0' || bits < 1024 || bits > 8192 || bits % 8 != 0)
        return fprintf(stderr, "vnxsign: --bits must be a multiple of 8 from 1024 to 8192\n"), 2;
    } else if (opt == "--days") {
      days = strtol(value, &end, 10);
      if (*end != '\0' || days < 1 || days > 36500)
        return fprintf(stderr, "vnxsign: --days must be from 1 to 36500\n"), 2;
    } else if (opt == "--name") {
      // One byte of the name field is kept for the terminating NUL, so a name as long as the field
      // is already too long.
      if (strlen(value) >= kit::KEY_NAME_SIZE)
        return fprintf(stderr, "vnxsign: --name takes at most 15 characters\n"), 2;
      name = value;
    } else {
      return fprintf(stderr, "vnxsign: unknown option %s\n%s", argv[i - 1], USAGE), 2;
    }
  }

  // OpenSSL uses 65537 as the public exponent by default, the value that Bundle insists on later.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
  if (raw == nullptr) return fprintf(stderr, "vnxsign: key generation failed\n"), 1;
  Pkey pkey(raw);

  kit::KeyInfo info{};
  info.bits = uint32_t(bits);
  info.created = NowSince2000();
  // A day is 86400 seconds, so --days 10 sets the expiry 864000 seconds after creation.
  info.expires = info.created + int64_t(days) * 86400;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&info.keyId), sizeof info.keyId) != 1)
    return fprintf(stderr, "vnxsign: no random key id\n"), 1;
  snprintf(info.name, sizeof info.name, "%s", name);
  info.modulus = ModulusBytes(pkey.get(), size_t(bits / 8));
  if (info.modulus.empty()) return fprintf(stderr, "vnxsign: unexpected modulus size\n"), 1;

  // O_EXCL: an existing private key is never replaced by accident.
  int fd = open(privatePath, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return fprintf(stderr, "vnxsign: cannot create %s: %s\n", privatePath, strerror(errno)), 1;
  fchmod(fd, 0600);  // whatever the umask
  // On success the FILE takes over fd, and closing it closes the descriptor. On failure fd still
  // belongs to this function and is closed by hand.
  std::unique_ptr<FILE, FileClose> f(fdopen(fd, "wb"));
  if (!f) {
    close(fd);
    unlink(privatePath);
    return fprintf(stderr, "vnxsign: cannot write %s\n", privatePath), 1;
  }
  // The null cipher writes the PEM without a pass phrase, so Bundle can load it without asking for
  // one.
  bool ok = PEM_write_PrivateKey(f.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Data moves from the stdio buffer to the kernel and then to the disk, so fflush has to come
  // before fsync.
  ok = fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0 && ok;
  // release() gives up ownership first; otherwise the unique_ptr would close the same FILE a
  // second time.
  ok = fclose(f.release()) == 0 && ok;
  if (!ok) {
    unlink(privatePath);
    return fprintf(stderr, "vnxsign: cannot write %s\n", privatePath), 1;
  }
  if (WriteAll(publicPath, kit::EncodeKeyRecord(info), 0644) != 0) {
    // Removes the private half as well: it is of no use without its record, and O_EXCL would make
    // a retry with the same path fail.
    unlink(privatePath);
    return fprintf(stderr, "vnxsign: cannot write %s\n", publicPath), 1;
  }
  printf("Key pair made: %s (private, mode 0600) and %s (public record, %zu bytes, %ld bits, key id %016llx)\n",
         privatePath, publicPath, kit::KEY_HEADER_SIZE + info.modulus.size(), bits,
         static_cast<unsigned long long>(info.keyId));
  return 0;
}

// Returns 0 with the bzip2 stream in *out, or -1. The input length must fit an unsigned int, which
// Bundle checks beforehand.
int Compress(const std::string& in, std::string* out) {
  // bzip2's documented bound for the compressed size.
  unsigned int size = unsigned(in.size() + in.size() / 100 + 600);
  out->assign(size, '\0');
  // size goes in as the buffer's capacity and comes back as the compressed length. 9 selects the
  // largest block size, and the last 0 the default work factor. The const_cast only satisfies the
  // C signature; the source is not modified.
  int rc = BZ2_bzBuffToBuffCompress(out->data(), &size, const_cast<char*>(in.data()), unsigned(in.size()), 9, 0, 0);
  if (rc != BZ_OK) return -1;
  out->resize(size);
  return 0;
}

// out must have room for the algorithm's full digest, because the length is compared with expect
// only after the bytes are written.
int Digest(const EVP_MD* md, const std::string& data, unsigned char* out, unsigned int expect) {
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1 || n != expect) return -1;
  return 0;
}

// The signature value: the block raised to the private exponent (raw RSA,
// no padding; the block's zero top byte keeps it below the modulus).
int RawPrivate(EVP_PKEY* pkey, const std::string& block, std::string* value) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  // Unpadded RSA decryption is just the private-key power, so it yields the signature value
  // directly, with no padding or digest wrapper added by the library.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    return -1;
  // n is the output capacity on entry and the number of bytes produced on return.
  size_t n = block.size();
  value->assign(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(value->data()), &n,
                       reinterpret_cast<const unsigned char*>(block.data()), block.size()) != 1)
    return -1;
  if (n != block.size()) {  // left-pad a shorter result to the modulus size
    value->resize(n);
    value->insert(0, block.size() - n, '\0');
  }
  return 0;
}

int Bundle(int argc, char** argv) {
  if (argc != 4) return fprintf(stderr, "%s", USAGE), 2;
  const char *privatePath = argv[0], *publicPath = argv[1], *corePath = argv[2], *bundlePath = argv[3];

  std::unique_ptr<FILE, FileClose> pf(fopen(privatePath, "rb"));
  if (!pf) return fprintf(stderr, "vnxsign: cannot open %s: %s\n", privatePath, strerror(errno)), 1;
  Pkey pkey(PEM_read_PrivateKey(pf.get(), nullptr, nullptr, nullptr));
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
    return fprintf(stderr, "vnxsign: %s holds no RSA private key\n", privatePath), 1;

  std::string record;
  kit::KeyInfo key{};
  if (kit::ReadWholeFile(publicPath, &record) != 0) return fprintf(stderr, "vnxsign: cannot read %s\n", publicPath), 1;
  if (kit::DecodeKeyRecord(record, &key) != 0)
    return fprintf(stderr, "vnxsign: %s is not a public key record\n", publicPath), 1;
  const size_t size = key.bits / 8;
  if (ModulusBytes(pkey.get(), size) != key.modulus)
    return fprintf(stderr, "vnxsign: %s and %s are not one key pair\n", privatePath, publicPath), 1;
  BIGNUM* rawE = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &rawE) != 1)
    return fprintf(stderr, "vnxsign: cannot read the public exponent\n"), 1;
  Bn e(rawE);
  if (!BN_is_word(e.get(), 65537))
    return fprintf(stderr, "vnxsign: the key's public exponent is not 65537\n"), 1;

  const int64_t now = NowSince2000();
  if (now < key.created || now > key.expires)
    return fprintf(stderr, "vnxsign: the key is not valid now (created %lld, expires %lld)\n",
                   static_cast<long long>(key.created), static_cast<long long>(key.expires)), 1;

  std::string core, payload;
  if (kit::ReadWholeFile(corePath, &core) != 0) return fprintf(stderr, "vnxsign: cannot read %s\n", corePath), 1;
  if (core.empty()) return fprintf(stderr, "vnxsign: %s is empty\n", corePath), 1;
  if (core.size() > 0x7FFFFFFF || Compress(core, &payload) != 0)
    return fprintf(stderr, "vnxsign: bzip2 compression failed\n"), 1;

  unsigned char md5[16], sha1[20];
  if (Digest(EVP_md5(), payload, md5, 16) != 0 || Digest(EVP_sha1(), payload, sha1, 20) != 0)
    return fprintf(stderr, "vnxsign: digest failed\n"), 1;

  // The modulus-sized number: zero top byte, filler, then the 42-byte tail
  // the verifier reads. The filler is random so that no two blocks repeat.
  std::string block(size, '\0');
  auto* b = reinterpret_cast<unsigned char*>(block.data());
  const size_t tail = size - kit::BLOCK_TAIL_SIZE;
  if (RAND_bytes(b + 1, int(tail - 1)) != 1) return fprintf(stderr, "vnxsign: no random filler\n"), 1;
  kit::PutBE(b + tail, uint64_t(now), 8);
  b[tail + 8] = BUNDLE_SIGNATURE_TYPE;
  b[tail + 9] = BUNDLE_SIGNATURE_CLASS;
  memcpy(b + tail + 10, md5, 16);
  memcpy(b + tail + 26, sha1, 16);

  std::string value;
  if (RawPrivate(pkey.get(), block, &value) != 0) return fprintf(stderr, "vnxsign: RSA signing failed\n"), 1;

  std::string sig(kit::SIG_HEADER_SIZE, '\0');
  kit::PutBE(sig, kit::SIG_TYPE, kit::SIG_RECORD_TYPE, 2);
  kit::PutBE(sig, kit::SIG_BITS, key.bits, 4);
  kit::PutBE(sig, kit::SIG_KEY_CREATED, uint64_t(key.created), 8);
  kit::PutBE(sig, kit::SIG_KEY_ID, key.keyId, 8);
  kit::PutBE(sig, kit::SIG_SIGNED, uint64_t(now), 8);
  sig[kit::SIG_SIG_TYPE] = char(BUNDLE_SIGNATURE_TYPE);
  sig[kit::SIG_SIG_CLASS] = char(BUNDLE_SIGNATURE_CLASS);
  sig += value;

  std::string header(BUNDLE_HEADER_SIZE, '\0');
  kit::PutBE(header, BUNDLE_MAGIC_OFFSET, BUNDLE_MAGIC, 4);
  kit::PutBE(header, BUNDLE_PAYLOAD_LENGTH, payload.size(), 8);
  kit::PutBE(header, BUNDLE_SIGNATURE_LENGTH, sig.size(), 8);

  if (WriteAll(bundlePath, header + payload + sig, 0644) != 0)
    return fprintf(stderr, "vnxsign: cannot write %s\n", bundlePath), 1;
  printf("Bundle written: %s (core %zu bytes, payload %zu bytes, signature %zu bytes, key id %016llx)\n",
         bundlePath, core.size(), payload.size(), sig.size(), static_cast<unsigned long long>(key.keyId));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The subcommands receive the arguments after their own name, so their argv[0] is the first
  // path.
  if (argc >= 2 && strcmp(argv[1], "keygen") == 0) return Keygen(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "bundle") == 0) return Bundle(argc - 2, argv + 2);
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("%s", USAGE);
    return 0;
  }
  // Requested help goes to stdout with status 0; a missing or unknown subcommand prints the same
  // text to stderr with status 2.
  fprintf(stderr, "%s", USAGE);
  return 2;
}
