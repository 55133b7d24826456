// The compression transform kind (bzip2 through libbz2) and the
// decompression face the client uses to unpack core bundles.
//
// Encode: parameter1 is the block size 1..9. Decode: the stream ends at its
// end-of-stream mark; the rest of the slice holding the mark is ignored and
// any later data call fails with -4. A truncated stream is not an error:
// the output holds the blocks completed so far.
//
// Kind codes: -2 no memory for the decoder's state, -3 out of memory, -4 a
// bzip2 error (including data that is not a bzip2 stream), -5 block size
// out of range, -6 the decode sink refused a chunk. Engine codes as in
// v3/transform.h.
#pragma once

#include <cstdint>

#include "v3/buffer.h"
#include "v3/transform.h"

constexpr int COMPRESS_NO_STATE = -2;
constexpr int COMPRESS_NO_MEMORY = -3;
constexpr int COMPRESS_STREAM_ERROR = -4;
constexpr int COMPRESS_BAD_BLOCK_SIZE = -5;
constexpr int COMPRESS_SINK_FAILED = -6;

// Output is collected through a chunk of this size per data or end call;
// input reaches bzip2 in slices of at most COMPRESS_MAX_SLICE bytes.
constexpr uint32_t COMPRESS_CHUNK_SIZE = 65536;
constexpr uint64_t COMPRESS_MAX_SLICE = uint64_t(1) << 30;

// The six callbacks of the compression kind.
extern const TransformKind COMPRESS_BZIP2;

// v3TransformInit in mode 199 with the compression kind, parameters 0.
// output must be a fresh, zero-filled ByteBuffer. Same results.
int v3DecompressInit(ByteBuffer* output, TransformContext* context);
// v3TransformData: decodes length more bytes of the stream.
int v3Decompress(ByteBuffer* output, TransformContext* context, const void* bytes,
                 uint64_t length);
// v3TransformEnd: finishes the decompression (no check that the stream
// reached its end mark).
int v3DecompressEnd(ByteBuffer* output, TransformContext* context);

// Receives each decoded chunk (1 to COMPRESS_CHUNK_SIZE bytes) as bzip2
// produces it; 0 to go on, anything else fails the data call with -6.
using DecompressSink = int (*)(void* user, const uint8_t* bytes, uint32_t length);

// Makes an initialised decode context hand its output to sink instead of
// appending it to the output buffer, so that memory stays at the decoder's
// own working storage however far the stream expands. Call after
// v3DecompressInit and before the first data call, from the thread that
// uses the context. 0; -1 when the context is not an initialised bzip2
// decode context or sink is null.
int v3DecompressSetSink(TransformContext* context, DecompressSink sink, void* user);

// True when the stream's end-of-stream mark has been decoded; a stream cut
// short is not an error for v3Decompress, and a caller that must have the
// whole stream asks here before v3DecompressEnd.
bool v3DecompressReachedEnd(const TransformContext* context);

// v3TransformInit in mode 179 with the compression kind and the given block
// size (1..9; -5 otherwise). Data and end go through v3TransformData/End.
int v3CompressInit(ByteBuffer* output, TransformContext* context, uint32_t blockSize);
