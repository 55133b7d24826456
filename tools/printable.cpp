// Printable forms of texts that clients chose.
#include "tools/printable.h"

#include <cstdint>

namespace kit {

std::string Printable(const std::string& text, Shown where) {
  const bool field = where == Shown::AsField;
  std::string out = field && text.empty() ? "-" : text;
  for (char& c : out)
    if (uint8_t(c) < 0x20 || c == 0x7F || (field && c == ' ')) c = '?';
  return out;
}

}  // namespace kit
