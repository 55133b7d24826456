// The compression transform kind on libbz2, and the decompression face used
// to unpack core bundles. Output is collected through a 64 KiB chunk that
// lives for one data or end call; input reaches bzip2 in slices of at most
// 2^30 bytes (its counters are 32-bit).
#include "v3/compress.h"

#include <bzlib.h>

#include "v3/memory.h"

namespace {

// The algorithm state block. The stream record is zero-filled, so bzip2
// uses its default allocator.
struct Bzip2State {
  bz_stream stream;
  bool live;   // the bzip2 stream is initialised and not yet ended
  bool ended;  // decode: the end-of-stream mark has been seen
  DecompressSink sink;  // decode: takes the output in place of the buffer
  void* sinkUser;
};

Bzip2State* StateOf(TransformContext* context) {
  return static_cast<Bzip2State*>(context->algorithmState);
}

// A 64 KiB output chunk for the length of one callback.
struct Chunk {
  char* bytes = static_cast<char*>(v3MemAlloc(COMPRESS_CHUNK_SIZE, MEM_NORMAL));
  ~Chunk() { v3MemFree(bytes); }
  Chunk() = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
};

// Points the stream's output at the empty chunk.
void ResetOutput(bz_stream* stream, const Chunk& chunk) {
  stream->next_out = chunk.bytes;
  stream->avail_out = COMPRESS_CHUNK_SIZE;
}

// Appends what bzip2 wrote into the chunk; false when the buffer is full.
bool Flush(ByteBuffer* output, const bz_stream* stream, const Chunk& chunk) {
  uint32_t produced = COMPRESS_CHUNK_SIZE - stream->avail_out;
  return produced == 0 || v3BufferPut(output, chunk.bytes, produced) == 0;
}

// Delivers the decoded chunk to the sink, or to the buffer without one.
int Deliver(ByteBuffer* output, const Bzip2State* state, const Chunk& chunk) {
  uint32_t produced = COMPRESS_CHUNK_SIZE - state->stream.avail_out;
  if (produced == 0) return 0;
  if (state->sink != nullptr)
    return state->sink(state->sinkUser, reinterpret_cast<const uint8_t*>(chunk.bytes), produced) == 0
               ? 0
               : COMPRESS_SINK_FAILED;
  return v3BufferPut(output, chunk.bytes, produced) == 0 ? 0 : COMPRESS_NO_MEMORY;
}

int EncodeInit(TransformContext* context, uint32_t blockSize, void*) {
  if (blockSize < 1 || blockSize > 9) return COMPRESS_BAD_BLOCK_SIZE;
  auto* state = static_cast<Bzip2State*>(v3MemAlloc(sizeof(Bzip2State), MEM_NORMAL));
  if (state == nullptr) return COMPRESS_NO_MEMORY;
  int rc = BZ2_bzCompressInit(&state->stream, static_cast<int>(blockSize), 0, 0);
  if (rc != BZ_OK) {
    v3MemFree(state);
    return rc == BZ_MEM_ERROR ? COMPRESS_NO_MEMORY : COMPRESS_STREAM_ERROR;
  }
  state->live = true;
  context->algorithmState = state;
  return 0;
}

int EncodeData(ByteBuffer* output, TransformContext* context, const void* bytes,
               uint64_t length) {
  Bzip2State* state = StateOf(context);
  if (!state->live) return COMPRESS_STREAM_ERROR;
  if (length == 0) return 0;
  Chunk chunk;
  if (chunk.bytes == nullptr) return COMPRESS_NO_MEMORY;
  const char* input = static_cast<const char*>(bytes);
  while (length > 0) {
    uint64_t slice = length < COMPRESS_MAX_SLICE ? length : COMPRESS_MAX_SLICE;
    state->stream.next_in = const_cast<char*>(input);
    state->stream.avail_in = static_cast<unsigned>(slice);
    while (state->stream.avail_in > 0) {
      ResetOutput(&state->stream, chunk);
      if (BZ2_bzCompress(&state->stream, BZ_RUN) != BZ_RUN_OK) return COMPRESS_STREAM_ERROR;
      if (!Flush(output, &state->stream, chunk)) return COMPRESS_NO_MEMORY;
    }
    input += slice;
    length -= slice;
  }
  return 0;
}

int EncodeEnd(ByteBuffer* output, TransformContext* context) {
  Bzip2State* state = StateOf(context);
  if (!state->live) return 0;
  int result = 0;
  // A clean-up call after a failure only releases.
  if (context->state != TRANSFORM_STATE_FAILED) {
    Chunk chunk;
    if (chunk.bytes == nullptr) {
      result = COMPRESS_NO_MEMORY;
    } else {
      state->stream.avail_in = 0;
      for (;;) {
        ResetOutput(&state->stream, chunk);
        int rc = BZ2_bzCompress(&state->stream, BZ_FINISH);
        if (rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
          result = COMPRESS_STREAM_ERROR;
          break;
        }
        if (!Flush(output, &state->stream, chunk)) {
          result = COMPRESS_NO_MEMORY;
          break;
        }
        if (rc == BZ_STREAM_END) break;
      }
    }
  }
  // The bzip2 stream is released on every path, so the clean-up call that
  // follows a failure has nothing left to do.
  state->live = false;
  if (BZ2_bzCompressEnd(&state->stream) != BZ_OK && result == 0) result = COMPRESS_STREAM_ERROR;
  return result;
}

int DecodeInit(TransformContext* context, uint32_t, void*) {
  auto* state = static_cast<Bzip2State*>(v3MemAlloc(sizeof(Bzip2State), MEM_NORMAL));
  if (state == nullptr) return COMPRESS_NO_STATE;
  int rc = BZ2_bzDecompressInit(&state->stream, 0, 0);
  if (rc != BZ_OK) {
    v3MemFree(state);
    return rc == BZ_MEM_ERROR ? COMPRESS_NO_MEMORY : COMPRESS_STREAM_ERROR;
  }
  state->live = true;
  context->algorithmState = state;
  return 0;
}

int DecodeData(ByteBuffer* output, TransformContext* context, const void* bytes,
               uint64_t length) {
  Bzip2State* state = StateOf(context);
  if (length == 0) return 0;
  // Data after the end-of-stream mark is a sequence error.
  if (!state->live || state->ended) return COMPRESS_STREAM_ERROR;
  Chunk chunk;
  if (chunk.bytes == nullptr) return COMPRESS_NO_MEMORY;
  const char* input = static_cast<const char*>(bytes);
  while (length > 0) {
    uint64_t slice = length < COMPRESS_MAX_SLICE ? length : COMPRESS_MAX_SLICE;
    state->stream.next_in = const_cast<char*>(input);
    state->stream.avail_in = static_cast<unsigned>(slice);
    // Keep going while input remains or the chunk came back full: output
    // that bzip2 can already produce is delivered now rather than left
    // behind when this is the last slice of the stream.
    for (;;) {
      ResetOutput(&state->stream, chunk);
      unsigned inBefore = state->stream.avail_in;
      int rc = BZ2_bzDecompress(&state->stream);
      if (rc != BZ_OK && rc != BZ_STREAM_END) return COMPRESS_STREAM_ERROR;
      if (int delivered = Deliver(output, state, chunk); delivered != 0) return delivered;
      if (rc == BZ_STREAM_END) {
        state->ended = true;
        return 0;  // the rest of the input is not part of the stream
      }
      bool full = state->stream.avail_out == 0;
      bool progress = full || state->stream.avail_in != inBefore ||
                      state->stream.avail_out != COMPRESS_CHUNK_SIZE;
      if (!progress) break;  // bzip2 wants more input than this slice has
      if (state->stream.avail_in == 0 && !full) break;
    }
    input += slice;
    length -= slice;
  }
  return 0;
}

int DecodeEnd(ByteBuffer*, TransformContext* context) {
  Bzip2State* state = StateOf(context);
  if (!state->live) return 0;
  state->live = false;
  return BZ2_bzDecompressEnd(&state->stream) == BZ_OK ? 0 : COMPRESS_STREAM_ERROR;
}

}  // namespace

const TransformKind COMPRESS_BZIP2 = {EncodeInit, EncodeData, EncodeEnd,
                                      DecodeInit, DecodeData, DecodeEnd};

int v3DecompressInit(ByteBuffer* output, TransformContext* context) {
  return v3TransformInit(output, context, COMPRESS_BZIP2, TRANSFORM_DECODE, 0, nullptr);
}

int v3DecompressSetSink(TransformContext* context, DecompressSink sink, void* user) {
  if (context == nullptr || sink == nullptr || context->mode != TRANSFORM_DECODE ||
      context->decodeData != DecodeData || context->state != TRANSFORM_STATE_READY ||
      context->algorithmState == nullptr)
    return -1;
  Bzip2State* state = StateOf(context);
  state->sink = sink;
  state->sinkUser = user;
  return 0;
}

bool v3DecompressReachedEnd(const TransformContext* context) {
  if (context == nullptr || context->mode != TRANSFORM_DECODE || context->decodeData != DecodeData ||
      context->algorithmState == nullptr)
    return false;
  return static_cast<const Bzip2State*>(context->algorithmState)->ended;
}

int v3Decompress(ByteBuffer* output, TransformContext* context, const void* bytes,
                 uint64_t length) {
  return v3TransformData(output, context, bytes, length);
}

int v3DecompressEnd(ByteBuffer* output, TransformContext* context) {
  return v3TransformEnd(output, context);
}

int v3CompressInit(ByteBuffer* output, TransformContext* context, uint32_t blockSize) {
  return v3TransformInit(output, context, COMPRESS_BZIP2, TRANSFORM_ENCODE, blockSize, nullptr);
}
