// Core bundle verification and unpacking. The payload is digested with
// MD5SHA1 and the bundle's signature record is checked against the built-in
// public key; only a verified payload is decompressed, streamed into a
// temporary file, and the core file appears under its name only once it is
// complete and flushed to the disk.
#include "cores/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/log.h"
#include "cores/key/corekey.h"
#include "v3/byteorder.h"
#include "v3/compress.h"
#include "v3/file.h"
#include "v3/memory.h"
#include "v3/security/hash.h"
#include "v3/security/signature.h"
#include "v3/time.h"

std::atomic<uint64_t> coreUnpackLimit{CORE_UNPACKED_MAX};

namespace {

constexpr uint64_t kDigestPiece = 4096;
constexpr uint64_t kUnpackPiece = 131072;
constexpr uint32_t kCoreMode = 0750;

// Releases what a verification holds on every path.
struct VerifyState {
  v3File file{};
  bool open = false;
  uint8_t* signatureBytes = nullptr;
  SignatureRecord signature{};
  KeyRecord key{};
  ~VerifyState() {
    if (open) v3FileClose(&file);
    v3MemFree(signatureBytes);
    FreeSignature(&signature);
    FreeKey(&key);
  }
};

int Fail(const char* message) {
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("%s", message);
  return -1;
}

void PrintTime(const char* label, int64_t seconds) {
  CalendarTime c{};
  v3TimeToCalendar(&c, v3TimeFromSeconds(seconds));
  if (clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("%s: %.9s %.9s %u, %ld %02u:%02u:%02u UTC\n", label, DAY_NAMES[c.weekday % 7], MONTH_NAMES[c.month % 12],
             c.day + 1, long(c.year), c.hour, c.minute, c.second);
}

// Verifies the bundle; on success *payloadLength holds the length of the
// verified payload that starts at offset 512 and verifiedDigest (when not
// null, HASH_DIGEST_SIZE bytes) its digest.
int VerifyBundle(const char* bundleFile, uint64_t* payloadLength, uint8_t* verifiedDigest) {
  VerifyState s;
  if (v3FileOpen(&s.file, bundleFile, V3_FILE_READ, V3_LOCK_NONE) != 0)
    return Fail("Error opening compressed core file\n");
  s.open = true;

  uint8_t header[BUNDLE_HEADER_SIZE];
  uint64_t got = 0;
  if (v3FileRead(header, &got, &s.file, BUNDLE_HEADER_SIZE) != 0 || got < BUNDLE_HEADER_SIZE)
    return Fail("Could not read compressed core for verification.\n");
  uint32_t magic = 0;
  v3LoadBE32(&magic, header + BUNDLE_MAGIC_OFFSET);
  if (magic != BUNDLE_MAGIC) return Fail("Bad file format for downloaded core bundle.\n");
  uint64_t payload = 0;
  uint64_t signatureLength = 0;
  v3LoadBE64(&payload, header + BUNDLE_PAYLOAD_LENGTH);
  v3LoadBE64(&signatureLength, header + BUNDLE_SIGNATURE_LENGTH);

  // Digest exactly the payload bytes (fewer if the file ends early).
  HashContext hash{};
  v3HashBegin(&hash, MD5SHA1);
  uint8_t piece[kDigestPiece];
  uint64_t done = 0;
  while (done < payload) {
    uint64_t want = payload - done < kDigestPiece ? payload - done : kDigestPiece;
    uint64_t n = 0;
    if (v3FileRead(piece, &n, &s.file, want) != 0 || n == 0) break;
    if (v3HashUpdate(&hash, piece, n) != 0) {
      uint8_t discard[HASH_DIGEST_SIZE];
      v3HashEnd(discard, &hash);
      return Fail("Hash error whilst verifying compressed core.\n");
    }
    done += n;
  }
  uint8_t digest[HASH_DIGEST_SIZE] = {};
  if (payload == 0) {
    // No payload byte was fed; a failed begin still has to show.
    if (v3HashUpdate(&hash, piece, 0) != 0) return Fail("Hash error whilst verifying compressed core.\n");
  }
  v3HashEnd(digest, &hash);

  // A signature length beyond the end of the file cannot be read; refuse it
  // before allocating, so a hostile header cannot demand gigabytes.
  uint64_t size = 0;
  uint64_t position = BUNDLE_HEADER_SIZE + done;
  if (v3FileSize(&size, &s.file) != 0 || size < position || signatureLength > size - position)
    return Fail("Error reading signature from downloaded core file.\n");
  s.signatureBytes = static_cast<uint8_t*>(v3MemAlloc(signatureLength + 1024, MEM_NORMAL));
  if (s.signatureBytes == nullptr) return Fail("Memory problems.\n");
  got = 0;
  if (signatureLength > 0 &&
      (v3FileRead(s.signatureBytes, &got, &s.file, signatureLength) != 0 || got != signatureLength))
    return Fail("Error reading signature from downloaded core file.\n");
  v3FileClose(&s.file);
  s.open = false;

  uint64_t consumed = 0;
  if (DecodeSignature(&s.signature, &consumed, s.signatureBytes, signatureLength) != 0)
    return Fail("Invalid signature in downloaded core file.\n");
  v3MemFree(s.signatureBytes);
  s.signatureBytes = nullptr;
  if (DecodeKey(&s.key, &consumed, CORE_PUBLIC_KEY, CORE_KEY_SIZE, nullptr) != 0)
    return Fail("Fatal: Could not load public key.\n");

  uint8_t signedDigest[HASH_DIGEST_SIZE] = {};
  v3Time signedTime{};
  uint8_t type = 0;
  uint8_t cls = 0;
  if (VerifySignature(signedDigest, &signedTime, &type, &cls, &s.signature, &s.key) != 0)
    return Fail("Unable to decode signature from downloaded core file.\n");
  if (v3HashCompare(signedDigest, digest) != 1 || type != BUNDLE_SIGNATURE_TYPE || cls != BUNDLE_SIGNATURE_CLASS)
    return Fail("Signature is _NOT_ valid on given file.\n");

  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Signature is VALID\n");
  PrintTime("Created", s.key.created);
  PrintTime("Signed", signedTime.seconds);
  if (payloadLength != nullptr) *payloadLength = payload;
  if (verifiedDigest != nullptr) std::memcpy(verifiedDigest, digest, HASH_DIGEST_SIZE);
  return 0;
}

// The core's contents on their way in: a new file beside the core, created
// exclusively (so no existing name, link or not, is ever written through),
// that becomes the core by a rename only once it is whole and on the disk.
// Until then the core's name holds what it held before; a failure removes
// the temporary.
struct PendingCore {
  char path[V3_PATH_MAX + 64] = {};
  int descriptor = -1;
  bool created = false;
  uint64_t written = 0;
  bool writeFailed = false;
  uint32_t failedPiece = 0;  // the size of the piece whose write failed
  uint64_t limit = 0;        // most bytes the core may take
  bool tooLarge = false;     // the stream would have passed the limit
  ~PendingCore() {
    if (descriptor >= 0) close(descriptor);
    if (created) unlink(path);
  }
};

// Creates the temporary beside core (mode 0750 less the umask). 0; -2 the
// directory is missing; -1 other failures.
int CreatePending(PendingCore* p, const char* core) {
  static std::atomic<uint32_t> serial{0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::snprintf(p->path, sizeof p->path, "%s.%u-%u-%lld.part", core, unsigned(getpid()),
                  unsigned(serial.fetch_add(1)), static_cast<long long>(v3MonotonicMs()));
    p->descriptor = open(p->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCoreMode);
    if (p->descriptor >= 0) {
      p->created = true;
      return 0;
    }
    if (errno != EEXIST) return errno == ENOENT ? -2 : -1;
  }
  return -1;
}

// The decompressor's sink: each decoded chunk goes straight to the file.
int WritePiece(void* user, const uint8_t* bytes, uint32_t length) {
  auto* p = static_cast<PendingCore*>(user);
  // A stream that decodes to more than the bound (a few hundred bytes of
  // bzip2 can stand for gigabytes of zeros) stops before the bound is
  // passed, so the disk never holds more of it.
  if (length > p->limit - p->written) {
    p->tooLarge = true;
    return -1;
  }
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = write(p->descriptor, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      p->writeFailed = true;
      p->failedPiece = length;
      return -1;
    }
    done += uint32_t(n);
  }
  p->written += length;
  return 0;
}

// Flushes the temporary to the disk, renames it over core and flushes the
// directory, so that after a power cut the name holds either what it held
// before or the whole new core. 0 or -1 (the temporary is then removed).
int CommitPending(PendingCore* p, const char* core) {
  if (fsync(p->descriptor) != 0) return -1;
  int descriptor = p->descriptor;
  p->descriptor = -1;
  if (close(descriptor) != 0) return -1;
  if (rename(p->path, core) != 0) return -1;
  p->created = false;
  // A file system that cannot flush a directory still holds a whole core
  // under either name state.
  char directory[V3_PATH_MAX + 1];
  std::snprintf(directory, sizeof directory, "%s", core);
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) {
    std::snprintf(directory, sizeof directory, ".");
  } else if (slash == directory) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

// Releases what an unpacking holds on every path.
struct UnzipState {
  v3File bundle{};
  bool open = false;
  ByteBuffer output{};
  TransformContext context{};
  bool transformLive = false;
  uint8_t* piece = nullptr;
  ~UnzipState() {
    if (transformLive) v3DecompressEnd(&output, &context);
    if (open) v3FileClose(&bundle);
    v3BufferFree(&output);
    v3MemFree(piece);
  }
};

}  // namespace

int VerifyCoreBundle(const char* bundleFile) { return VerifyBundle(bundleFile, nullptr, nullptr); }

int UnzipCore(const char* bundleFile, const char* coreFile) {
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Verifying core %s...\n", bundleFile);
  uint64_t payload = 0;
  uint8_t verified[HASH_DIGEST_SIZE] = {};
  if (VerifyBundle(bundleFile, &payload, verified) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Failed to verify core\n");
    return -1;
  }
  if (clientLog.verbosity >= LOG_PROGRESS) {
    LogPrint("\n");
    LogPrint("Trying to unzip core %s\n", coreFile);
  }
  UnzipState s;
  if (v3FileOpen(&s.bundle, bundleFile, V3_FILE_READ, V3_LOCK_NONE) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Couldn't open file %s \n", bundleFile);
    return -1;
  }
  s.open = true;
  if (v3FileSeek(&s.bundle, BUNDLE_HEADER_SIZE) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Couldn't open file %s \n", bundleFile);
    return -1;
  }
  char core[V3_PATH_MAX + 1];
  PendingCore pending;
  pending.limit = coreUnpackLimit.load();
  if (v3PathNormalize(core, coreFile) != 0 || core[0] == '\0' || CreatePending(&pending, core) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Couldn't open file %s \n", coreFile);
    return -1;
  }
  if (v3DecompressInit(&s.output, &s.context) != 0) return Fail("UnzipCore: Couldn't v3DecompressInit\n");
  s.transformLive = true;
  // The decoded core goes to the temporary chunk by chunk as it comes, so
  // memory stays at the decoder's working storage whatever the core's size.
  if (v3DecompressSetSink(&s.context, WritePiece, &pending) != 0)
    return Fail("UnzipCore: Couldn't v3DecompressInit\n");

  // Only the verified payload reaches the decompressor: neither the
  // signature nor trailing bytes, whichever read piece they fall in.
  s.piece = static_cast<uint8_t*>(v3MemAlloc(kUnpackPiece, MEM_NORMAL));
  if (s.piece == nullptr) return Fail("UnzipCore: Couldn't v3Decompress\n");
  // The bundle is opened a second time here, so the bytes unpacked are
  // digested again and must be the ones verified: a bundle changed in
  // between never becomes the core.
  HashContext hash{};
  v3HashBegin(&hash, MD5SHA1);
  uint64_t left = payload;
  while (left > 0) {
    uint64_t n = 0;
    if (v3FileRead(s.piece, &n, &s.bundle, left < kUnpackPiece ? left : kUnpackPiece) != 0 || n == 0) break;
    left -= n;
    v3HashUpdate(&hash, s.piece, n);
    if (v3Decompress(&s.output, &s.context, s.piece, n) != 0) {
      uint8_t discard[HASH_DIGEST_SIZE];
      v3HashEnd(discard, &hash);
      if (pending.tooLarge) {
        if (clientLog.verbosity >= LOG_PROGRESS)
          LogPrint("- Error: core exceeds %llu bytes when unpacked\n", static_cast<unsigned long long>(pending.limit));
        return -1;
      }
      if (pending.writeFailed) {
        if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Error writing %u bytes to output file\n", pending.failedPiece);
        return -1;
      }
      return Fail("UnzipCore: Couldn't v3Decompress\n");
    }
  }
  uint8_t unpacked[HASH_DIGEST_SIZE] = {};
  if (v3HashEnd(unpacked, &hash) != 0 || left != 0 || v3HashCompare(unpacked, verified) != 1)
    return Fail("Signature is _NOT_ valid on given file.\n");
  // A stream without its end mark decodes to a prefix of the core; a
  // prefix must never be taken for the core, so it counts as a failure.
  const bool whole = v3DecompressReachedEnd(&s.context);
  const int ended = v3DecompressEnd(&s.output, &s.context);
  s.transformLive = ended != 0;  // a failed end still has to be cleaned up
  if (ended != 0 || !whole)
    return Fail("UnzipCore: Couldn't v3DecompressEnd\n");
  v3FileClose(&s.bundle);
  s.open = false;

  const uint64_t size = pending.written;
  if (CommitPending(&pending, core) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Error writing %u bytes to output file\n", uint32_t(size));
    return -1;
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Decompressed %s (%u bytes) successfully\n", coreFile, uint32_t(size));
  return 0;
}
