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
// out of range. Engine codes as in v3/transform.h.
#pragma once

#include <cstdint>

#include "v3/buffer.h"
#include "v3/transform.h"

constexpr int COMPRESS_NO_STATE = -2;
constexpr int COMPRESS_NO_MEMORY = -3;
constexpr int COMPRESS_STREAM_ERROR = -4;
constexpr int COMPRESS_BAD_BLOCK_SIZE = -5;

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

// v3TransformInit in mode 179 with the compression kind and the given block
// size (1..9; -5 otherwise). Data and end go through v3TransformData/End.
int v3CompressInit(ByteBuffer* output, TransformContext* context, uint32_t blockSize);
