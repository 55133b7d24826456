// Plain HTTP GET file download (core bundles), through the configured proxy.
#pragma once

#include <atomic>
#include <cstdint>

// Largest file DownloadFile accepts: far above any core bundle, far below
// what would trouble the disk.
constexpr uint32_t DOWNLOAD_MAX_SIZE = 64u << 20;

// The slowest body a download accepts: fewer than rate * window / 1000
// bytes in any window of the body's transfer (once its head has arrived)
// fails it, so a host that trickles a byte now and then cannot hold the
// client for months, while a slow line that keeps the rate always finishes
// (there is no bound on a download's whole time).
constexpr uint32_t DOWNLOAD_FLOOR_WINDOW_MS = 60000;
constexpr uint32_t DOWNLOAD_FLOOR_BYTES_PER_SECOND = 1024;

struct DownloadFloor {
  uint32_t windowMs;
  uint32_t bytesPerSecond;
};
// The floor in force; tests change it with ScopedDownloadFloor.
extern std::atomic<DownloadFloor> downloadFloor;

// Sets downloadFloor for its lifetime and restores the previous one, also
// when a test fails on the way.
class ScopedDownloadFloor {
 public:
  ScopedDownloadFloor(uint32_t windowMs, uint32_t bytesPerSecond)
      : previous_(downloadFloor.exchange(DownloadFloor{windowMs, bytesPerSecond})) {}
  ~ScopedDownloadFloor() { downloadFloor.store(previous_); }
  ScopedDownloadFloor(const ScopedDownloadFloor&) = delete;
  ScopedDownloadFloor& operator=(const ScopedDownloadFloor&) = delete;

 private:
  DownloadFloor previous_;
};

// Fetches `path` (begins with "/") from `host` ("name" or "name:port", at
// most 100 characters used) and writes the response body to `localFile`
// (created or truncated), piece by piece as it arrives. Returns 0 when the
// whole body has been written, -1 otherwise; on failure the file is left in
// place, empty or partly written. Only status 200 counts as success.
// A body that would grow past DOWNLOAD_MAX_SIZE bytes fails the download
// (-1, after "- Error: download exceeds %u bytes\n"), so a server that never
// ends its body cannot fill the disk or keep the client for ever. A body
// slower than the floor fails too (-1, after "- Error: download slower than
// %u bytes in %u s\n"); what arrived stays in the file.
int DownloadFile(const char* host, const char* path, const char* localFile);
