// The stream transform engine. A transform turns input bytes handed over in
// any number of slices into output bytes collected in a first-in first-out
// byte buffer. A transform kind is six callbacks (init, data and end for
// the encode and the decode direction); the engine owns the calling order,
// the state machine and the per-context lock, the kind owns its algorithm
// state.
//
// Calling order: one init, any number of data calls, one end; then the
// context may be initialised again. After a failed data or end call the
// caller calls v3TransformEnd once more to release the algorithm state.
//
// Each context has its own lock, held for the whole of every engine call
// (callbacks included); different contexts are independent. The output
// buffer is not protected: the caller must not read it from another thread
// while a data or end call on the same context runs.
#pragma once

#include <cstdint>

#include "v3/buffer.h"
#include "v3/mutex.h"

constexpr uint32_t TRANSFORM_ENCODE = 179;
constexpr uint32_t TRANSFORM_DECODE = 199;

constexpr uint32_t TRANSFORM_STATE_READY = 42;     // initialised, no data yet
constexpr uint32_t TRANSFORM_STATE_ACTIVE = 43;    // data accepted
constexpr uint32_t TRANSFORM_STATE_FINISHED = 44;
constexpr uint32_t TRANSFORM_STATE_FAILED = 45;

// Engine results; callbacks return 0 or codes of their own kind.
constexpr int TRANSFORM_OK = 0;
constexpr int TRANSFORM_BAD_ARGUMENT = -1;
constexpr int TRANSFORM_BAD_STATE = -2;
constexpr int TRANSFORM_NO_BUFFER = -3;

// Initial capacity and growth step of the output buffer set up by init.
constexpr uint64_t TRANSFORM_BUFFER_STEP = 4096;

struct TransformContext;

// init(context, parameter1, parameter2): creates the algorithm state and
// stores it in context->algorithmState (allocated with v3MemAlloc, freed
// by the engine); on failure leaves none behind.
using TransformInitFn = int (*)(TransformContext* context, uint32_t parameter1,
                                void* parameter2);
// data(output, context, bytes, length): consumes all bytes and appends every
// output byte produced so far.
using TransformDataFn = int (*)(ByteBuffer* output, TransformContext* context,
                                const void* bytes, uint64_t length);
// end(output, context): appends the remaining output and releases what the
// algorithm state refers to. Also called, with the context in state 45, to
// clean up after a failure; it must then release without failing.
using TransformEndFn = int (*)(ByteBuffer* output, TransformContext* context);

// Owned by the caller (usually on its stack); all zero before the first init.
struct TransformContext {
  uint32_t state;       // 0, 42, 43, 44 or 45
  uint32_t parameter;   // the first init parameter, kept for the kind
  uint32_t mode;        // 179 encode, 199 decode
  void* algorithmState; // the kind's state block; null when not initialised
  TransformInitFn encodeInit;
  TransformDataFn encodeData;
  TransformEndFn encodeEnd;
  TransformInitFn decodeInit;
  TransformDataFn decodeData;
  TransformEndFn decodeEnd;
  v3Mutex lock;         // callbacks must not touch it
};

// A transform kind's six callbacks.
struct TransformKind {
  TransformInitFn encodeInit;
  TransformDataFn encodeData;
  TransformEndFn encodeEnd;
  TransformInitFn decodeInit;
  TransformDataFn decodeData;
  TransformEndFn decodeEnd;
};

// Sets up output (a fresh, zero-filled ByteBuffer: FIFO, capacity and step
// 4096) and initialises the context in mode 179 or 199 through that mode's
// init callback. Returns 0 (state 42); -1 when the buffer, the context or a
// callback is missing or the mode is unknown (the context is untouched);
// -2 when the context already holds an algorithm state; -3 when the output
// buffer cannot be set up; otherwise the init callback's code (the buffer
// is then released). From a successful init on, the caller owns the output
// buffer and frees it with v3BufferFree, also after a failure.
int v3TransformInit(ByteBuffer* output, TransformContext* context,
                    TransformInitFn encodeInit, TransformDataFn encodeData,
                    TransformEndFn encodeEnd, TransformInitFn decodeInit,
                    TransformDataFn decodeData, TransformEndFn decodeEnd,
                    uint32_t mode, uint32_t parameter1, void* parameter2);

// Same as above with the callbacks taken from a kind table.
inline int v3TransformInit(ByteBuffer* output, TransformContext* context,
                           const TransformKind& kind, uint32_t mode, uint32_t parameter1,
                           void* parameter2) {
  return v3TransformInit(output, context, kind.encodeInit, kind.encodeData, kind.encodeEnd,
                         kind.decodeInit, kind.decodeData, kind.decodeEnd, mode, parameter1,
                         parameter2);
}

// Hands length bytes to the transform. Returns 0 (state 43); -1 when the
// buffer, the context or the bytes are missing; -2 when the context is not
// ready or active (nothing changes); otherwise the data callback's code
// (state 45; output appended before the failure stays in the buffer).
int v3TransformData(ByteBuffer* output, TransformContext* context, const void* bytes,
                    uint64_t length);

// Ends the transform: appends the remaining output, frees the algorithm
// state, destroys the lock and sets state 44. Returns 0; -1 when the buffer
// or the context is missing; -2 on a context never initialised or already
// finished (state 45 is then set); otherwise the end callback's code (state
// 45, the algorithm state kept for a clean-up call). On a context in state
// 45 it only cleans up, and returns 0.
int v3TransformEnd(ByteBuffer* output, TransformContext* context);
