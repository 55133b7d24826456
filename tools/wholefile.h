// The kit's one whole-file reader: a file's every byte into a string, for
// the signing tool, the sample core, the server's administration and the
// project store's bundles in the project directory.
#pragma once

#include <string>

namespace kit {

// Reads the whole of path into *out (replacing what it held). Returns 0;
// 1 when the file cannot be opened (missing, or no access: *out is left as
// it was); -1 when a read fails (*out then holds what was read, if
// anything). Thread-safe.
int ReadWholeFile(const std::string& path, std::string* out);

}  // namespace kit
