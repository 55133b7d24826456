// Whole-file reading for the kit's tools.
#include "tools/wholefile.h"

#include <cstdio>

namespace kit {

int ReadWholeFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 1;
  out->clear();
  char piece[65536];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) out->append(piece, n);
  const bool bad = ferror(f) != 0;
  fclose(f);
  return bad ? -1 : 0;
}

}  // namespace kit
