// Plain HTTP GET file download (core bundles), through the configured proxy.
#pragma once

// Fetches `path` (begins with "/") from `host` ("name" or "name:port", at
// most 100 characters used) and writes the response body to `localFile`
// (created or truncated), piece by piece as it arrives. Returns 0 when the
// whole body has been written, -1 otherwise; on failure the file is left in
// place, empty or partly written. Only status 200 counts as success.
int DownloadFile(const char* host, const char* path, const char* localFile);
