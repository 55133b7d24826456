// Core bundle verification and unpacking. A bundle is a 512-byte header
// (magic, payload and signature lengths, big-endian), a bzip2 payload and a
// signature record over the MD5SHA1 digest of the payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t BUNDLE_MAGIC = 0xDEAF0FAD;
constexpr size_t BUNDLE_HEADER_SIZE = 512;
constexpr size_t BUNDLE_MAGIC_OFFSET = 0;
constexpr size_t BUNDLE_PAYLOAD_LENGTH = 16;    // u64
constexpr size_t BUNDLE_SIGNATURE_LENGTH = 24;  // u64
constexpr uint8_t BUNDLE_SIGNATURE_TYPE = 5;
constexpr uint8_t BUNDLE_SIGNATURE_CLASS = 0xCC;

// Checks the bundle's header and its signature against the built-in key and
// prints the key's creation and the signing time. Returns 0 when valid, -1
// otherwise (after its message).
int VerifyCoreBundle(const char* bundleFile);

// Largest core UnzipCore writes: eight times the largest bundle a download
// takes, far above any real core, far below what would fill a disk.
constexpr uint64_t CORE_UNPACKED_MAX = uint64_t(8) << 26;  // 512 MiB

// The bound in force (CORE_UNPACKED_MAX); tests lower it with
// ScopedCoreUnpackLimit.
extern std::atomic<uint64_t> coreUnpackLimit;

// Sets coreUnpackLimit for its lifetime and restores the previous value,
// also when a test fails on the way.
class ScopedCoreUnpackLimit {
 public:
  explicit ScopedCoreUnpackLimit(uint64_t limit) : previous_(coreUnpackLimit.exchange(limit)) {}
  ~ScopedCoreUnpackLimit() { coreUnpackLimit.store(previous_); }
  ScopedCoreUnpackLimit(const ScopedCoreUnpackLimit&) = delete;
  ScopedCoreUnpackLimit& operator=(const ScopedCoreUnpackLimit&) = delete;

 private:
  uint64_t previous_;
};

// Verifies the bundle, then decompresses its payload into `coreFile`,
// streaming it through a temporary file beside it, so memory stays small
// whatever the core's size. The core file appears under its name (mode
// 0750) only when complete, flushed to the disk and from a verified bundle;
// a stream without its end mark fails ("UnzipCore: Couldn't
// v3DecompressEnd\n"), and so do payload bytes that differ from the
// verified ones, a bundle changed in between ("Signature is _NOT_ valid on
// given file.\n"). A core that would unpack to more than coreUnpackLimit
// bytes fails when the bound is reached ("- Error: core exceeds %llu bytes
// when unpacked\n"), having written no more than the bound. A failure leaves
// the name as it was and no temporary behind. Returns 0 or -1 (after its
// message). Not for two threads unpacking to the same core at once.
int UnzipCore(const char* bundleFile, const char* coreFile);
