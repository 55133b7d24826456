// Core bundle verification and unpacking (in progress).
#include "cores/bundle.h"

int VerifyCoreBundle(const char*) { return -1; }
int UnzipCore(const char*, const char*) { return -1; }
