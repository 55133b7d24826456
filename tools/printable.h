// The kit's one rule for showing text that a client chose (user and team
// names, unit names, request targets): its control characters are never
// printed as they are, so a name cannot forge a line of a log or a report.
#pragma once

#include <string>

namespace kit {

// How the text is placed: inside a line of prose (a report), or as one
// space-separated field of a log line.
enum class Shown { InText, AsField };

// The text with every control character (below 0x20, and 0x7F) replaced by
// '?'. AsField also replaces spaces, and shows an empty text as "-", so
// that the field count of a log line never changes. Thread-safe.
std::string Printable(const std::string& text, Shown where);

}  // namespace kit
