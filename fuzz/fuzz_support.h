// Shared pieces of the fuzz targets: a private working directory for the
// targets that read files from the current directory, and the quiet log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "client/log.h"

namespace vnxfuzz {

// Creates a fresh directory under $TMPDIR (or /tmp), makes it the working
// directory and silences the console; every message is still formatted (at
// the highest verbosity) so its arguments are exercised. Call once from
// LLVMFuzzerInitialize. The directory is left for inspection after a crash.
inline std::string EnterWorkDir(const char* name) {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/vnxfuzz-" + name + "-XXXXXX";
  if (mkdtemp(path.data()) == nullptr || chdir(path.c_str()) != 0) {
    perror("fuzz work directory");
    abort();
  }
  clientLog.consoleOutput = 0;
  clientLog.logFile = nullptr;
  clientLog.verbosity = 9;
  return path;
}

// Writes bytes to a file in the working directory (replacing it).
inline void PutFile(const char* name, const uint8_t* data, size_t size) {
  FILE* f = fopen(name, "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

inline std::string GetFile(const char* name) {
  std::string out;
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return out;
  char piece[4096];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, n);
  fclose(f);
  return out;
}

// Stops the run with a message when an invariant of the code under test
// does not hold (libFuzzer then saves the input as a crash).
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                       \
    }                                                                                \
  } while (0)

}  // namespace vnxfuzz
