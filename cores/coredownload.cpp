// Core naming and download (in progress).
#include "cores/coredownload.h"

int CoreFileName(char*, size_t, uint32_t) { return -1; }
int BundleFileName(char*, size_t, uint32_t) { return -1; }
int CoreRequestPath(const char*, uint8_t, uint32_t, char*, char*) { return -1; }
int DownloadCore(uint32_t, const char*, const char*, uint8_t) { return -1; }
