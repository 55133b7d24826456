// Plain HTTP GET file download (core bundles), through the configured proxy.
#pragma once

#include <cstdint>

// Largest file DownloadFile accepts: far above any core bundle, far below
// what would trouble the disk.
constexpr uint32_t DOWNLOAD_MAX_SIZE = 64u << 20;

// Fetches `path` (begins with "/") from `host` ("name" or "name:port", at
// most 100 characters used) and writes the response body to `localFile`
// (created or truncated), piece by piece as it arrives. Returns 0 when the
// whole body has been written, -1 otherwise; on failure the file is left in
// place, empty or partly written. Only status 200 counts as success.
// A body that would grow past DOWNLOAD_MAX_SIZE bytes fails the download
// (-1, after "- Error: download exceeds %u bytes\n"), so a server that never
// ends its body cannot fill the disk or keep the client for ever.
int DownloadFile(const char* host, const char* path, const char* localFile);
