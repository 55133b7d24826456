// Plain HTTP GET file download (in progress).
#include "protocol/download.h"

int DownloadFile(const char*, const char*, const char*) { return -1; }
