// Base64 as a stream transform kind, and the HTTP Basic authorization line
// builder. Encoding works in groups of 57 input bytes (76 characters, no
// line breaks); decoding collects four alphabet characters at a time and
// skips everything else.
#include "v3/net/base64.h"

#include <cstring>

#include "v3/buffer.h"
#include "v3/memory.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t GROUP_BYTES = 57;
constexpr int8_t INVALID = -1;

// Character code -> 6-bit value; "=" maps to 0; everything else invalid.
constexpr struct DecodeTable {
  int8_t value[128];
  constexpr DecodeTable() : value() {
    for (int8_t& v : value) v = INVALID;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(ALPHABET[i])] = int8_t(i);
    value['='] = 0;
  }
} DECODE_TABLE;

struct EncoderState {
  uint32_t held;
  uint8_t group[GROUP_BYTES];
};

// The padding count belongs to the group being collected, so that a text
// decodes the same however it is sliced and a padded group in the middle
// of a text does not shorten the groups after it.
struct DecoderState {
  uint32_t count;
  uint32_t accumulator;
  uint32_t padding;
};

// Turns whole three-byte units into four characters each.
void EncodeUnits(const uint8_t* in, uint32_t units, char* out) {
  for (uint32_t i = 0; i < units; ++i, in += 3, out += 4) {
    uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    out[0] = ALPHABET[v >> 18];
    out[1] = ALPHABET[(v >> 12) & 63];
    out[2] = ALPHABET[(v >> 6) & 63];
    out[3] = ALPHABET[v & 63];
  }
}

int EncodeInit(TransformContext* context, uint32_t, void*) {
  void* state = v3MemAlloc(sizeof(EncoderState), MEM_NORMAL);
  if (state == nullptr) return BASE64_NO_MEMORY;
  context->algorithmState = state;
  return 0;
}

int EncodeData(ByteBuffer* output, TransformContext* context, const void* bytes,
               uint64_t length) {
  auto* state = static_cast<EncoderState*>(context->algorithmState);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    if (state->held + length < GROUP_BYTES) {
      std::memcpy(state->group + state->held, in, length);
      state->held += static_cast<uint32_t>(length);
      return 0;
    }
    uint32_t take = GROUP_BYTES - state->held;
    std::memcpy(state->group + state->held, in, take);
    in += take;
    length -= take;
    state->held = 0;
    char line[GROUP_BYTES / 3 * 4];
    EncodeUnits(state->group, GROUP_BYTES / 3, line);
    if (v3BufferPut(output, line, sizeof line) != 0) return BASE64_NO_MEMORY;
  }
  return 0;
}

int EncodeEnd(ByteBuffer* output, TransformContext* context) {
  auto* state = static_cast<EncoderState*>(context->algorithmState);
  int rc = 0;
  if (context->state != TRANSFORM_STATE_FAILED) {
    char text[GROUP_BYTES / 3 * 4];
    uint32_t units = state->held / 3;
    uint32_t rest = state->held % 3;
    EncodeUnits(state->group, units, text);
    uint32_t n = units * 4;
    if (rest > 0) {
      const uint8_t* in = state->group + units * 3;
      uint32_t v = uint32_t(in[0]) << 16 | (rest == 2 ? uint32_t(in[1]) << 8 : 0);
      text[n++] = ALPHABET[v >> 18];
      text[n++] = ALPHABET[(v >> 12) & 63];
      text[n++] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
      text[n++] = '=';
    }
    if (n > 0 && v3BufferPut(output, text, n) != 0) rc = BASE64_NO_MEMORY;
  }
  // The held bytes may be credentials: do not leave them in freed memory.
  std::memset(state, 0, sizeof *state);
  return rc;
}

int DecodeInit(TransformContext* context, uint32_t, void*) {
  void* state = v3MemAlloc(sizeof(DecoderState), MEM_NORMAL);
  if (state == nullptr) return BASE64_NO_STATE;
  context->algorithmState = state;
  return 0;
}

int DecodeData(ByteBuffer* output, TransformContext* context, const void* bytes,
               uint64_t length) {
  auto* state = static_cast<DecoderState*>(context->algorithmState);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint8_t out[3072];
  uint32_t n = 0;
  for (uint64_t i = 0; i < length; ++i) {
    uint8_t c = in[i];
    if (c >= 128 || DECODE_TABLE.value[c] == INVALID) continue;
    state->accumulator = state->accumulator << 6 | uint32_t(DECODE_TABLE.value[c]);
    if (c == '=') ++state->padding;
    if (++state->count < 4) continue;
    // More than two "=" in a group leaves no byte rather than a negative
    // count.
    uint32_t keep = state->padding < 3 ? 3 - state->padding : 0;
    uint32_t v = state->accumulator & 0xFFFFFF;
    uint8_t unit[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    for (uint32_t k = 0; k < keep; ++k) out[n++] = unit[k];
    state->count = state->accumulator = state->padding = 0;
    if (n > sizeof out - 3) {
      if (v3BufferPut(output, out, n) != 0) return BASE64_NO_MEMORY;
      n = 0;
    }
  }
  if (n > 0 && v3BufferPut(output, out, n) != 0) return BASE64_NO_MEMORY;
  return 0;
}

int DecodeEnd(ByteBuffer*, TransformContext* context) {
  auto* state = static_cast<DecoderState*>(context->algorithmState);
  int rc = state->count != 0 && context->state != TRANSFORM_STATE_FAILED ? BASE64_INCOMPLETE : 0;
  std::memset(state, 0, sizeof *state);
  return rc;
}

// Wipes and frees a transform's output buffer (it held encoded credentials).
void WipeAndFree(ByteBuffer* buffer) {
  if (buffer->storage != nullptr) std::memset(buffer->storage, 0, buffer->capacity);
  v3BufferFree(buffer);
}

}  // namespace

const TransformKind BASE64_KIND = {EncodeInit, EncodeData, EncodeEnd,
                                   DecodeInit, DecodeData, DecodeEnd};

int v3BasicAuthLine(char** line, const char* name, const char* password, bool proxy) {
  if (line == nullptr) return BASE64_NO_MEMORY;
  *line = nullptr;
  if (name == nullptr || password == nullptr) return BASE64_NO_MEMORY;
  ByteBuffer encoded{};
  TransformContext context{};
  if (v3TransformInit(&encoded, &context, BASE64_KIND, TRANSFORM_ENCODE, 0, nullptr) != 0) {
    return BASE64_NO_MEMORY;
  }
  bool ok = v3TransformData(&encoded, &context, name, std::strlen(name)) == 0 &&
            v3TransformData(&encoded, &context, ":", 1) == 0 &&
            v3TransformData(&encoded, &context, password, std::strlen(password)) == 0;
  if (!ok) {
    v3TransformEnd(&encoded, &context);
  } else if (v3TransformEnd(&encoded, &context) != 0) {
    ok = false;
    v3TransformEnd(&encoded, &context);
  }
  const char* prefix = proxy ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
  uint64_t count = v3BufferCount(&encoded);
  char* text = ok ? static_cast<char*>(v3MemAlloc(count + 32, MEM_NORMAL)) : nullptr;
  if (text == nullptr) {
    WipeAndFree(&encoded);
    return BASE64_NO_MEMORY;
  }
  size_t prefixLength = std::strlen(prefix);
  std::memcpy(text, prefix, prefixLength);
  if (count > 0) std::memcpy(text + prefixLength, v3BufferData(&encoded), count);
  std::memcpy(text + prefixLength + count, "\r\n", 3);
  WipeAndFree(&encoded);
  *line = text;
  return 0;
}
