// Base64 (standard alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/", padding
// "=") as a stream transform kind, both directions, and the builder of the
// HTTP Basic authorization lines.
//
// The encoder never inserts line breaks. The decoder skips every byte that
// is not in the alphabet (line breaks, blanks, ...); "=" counts as padding
// of the group it ends.
//
// Kind codes: -2 no memory for the decoder's state, -3 no memory (state or
// output buffer), -4 decode end with an unfinished group pending.
#pragma once

#include <cstdint>

#include "v3/transform.h"

constexpr int BASE64_NO_STATE = -2;
constexpr int BASE64_NO_MEMORY = -3;
constexpr int BASE64_INCOMPLETE = -4;

// The six callbacks of the Base64 kind (encode: to Base64 text).
extern const TransformKind BASE64_KIND;

// Builds "Authorization: Basic <base64 of name:password>\r\n", or with
// proxy set "Proxy-Authorization: Basic ...\r\n", into a new NUL-terminated
// text allocated with v3MemAlloc (MEM_NORMAL); the caller frees it with
// v3MemFree. Returns 0 with *line set; -3 on any failure (missing argument,
// no memory), *line then null. Thread-safe.
int v3BasicAuthLine(char** line, const char* name, const char* password, bool proxy);
