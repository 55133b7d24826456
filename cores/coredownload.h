// Core naming and download: a missing core is fetched as a signed bundle by
// HTTP GET, verified, unpacked into the core file and optionally branded.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* CORE_FILE_PREFIX = "VnxCore_";
constexpr const char* CORE_FILE_PREFIX_FLAVOUR5 = "LumoraVnxCore_";
constexpr const char* CORE_FILE_FORMAT = "%s%x.exe";
constexpr const char* BUNDLE_FILE_FORMAT = "Core_%x.vnx";
// Bit of coreFlags: the location already ends in a bundle file name.
constexpr uint8_t CORE_FLAG_NAMED_BUNDLE = 0x10;
constexpr size_t CORE_HOST_MAX = 128;
constexpr size_t CORE_NAME_MAX = 64;
constexpr size_t CORE_PATH_MAX = 320;

// Writes the core file name for `coreNumber` ("VnxCore_78.exe" for 0x78; the
// flavour-5 prefix for buildFlavour 5). Returns 0, or -1 if it does not fit.
int CoreFileName(char* out, size_t size, uint32_t coreNumber);

// Writes the bundle file name ("Core_78.vnx"). Returns 0, or -1.
int BundleFileName(char* out, size_t size, uint32_t coreNumber);

// Splits a core download location into host (before the first '/', the
// search starting at the second character, at most 128 characters) and the
// request path for the bundle of `coreNumber`. host needs CORE_HOST_MAX + 1
// bytes, path CORE_PATH_MAX. Returns 0, or -1 for a missing argument.
int CoreRequestPath(const char* location, uint8_t flags, uint32_t coreNumber, char* host, char* path);

// true when coreFile is a non-empty regular file of its own: only a core
// the client unpacked from a verified bundle counts as present, never a
// symbolic link planted at its name (it is downloaded again instead, and
// unpacking replaces the link). Thread-safe.
bool CorePresent(const char* coreFile);

// Downloads, verifies and unpacks the core into `coreFile`; runs
// "brandelf -t Linux <coreFile>" when brandElf is set; deletes the bundle.
// Returns 0 when the core file has been written from a verified bundle, -1
// on any failure (after its message); the bundle file is removed either way.
// Client thread only.
int DownloadCore(uint32_t coreNumber, const char* coreFile, const char* coreLocation, uint8_t coreFlags);
