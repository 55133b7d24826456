// The stream transform engine: argument checks, the context state machine
// (0 -> 42 -> 43 -> 44, 45 on failure) and the per-context lock around
// every call. The algorithms live in the transform kinds.
#include "v3/transform.h"

#include "v3/memory.h"

namespace {

// Releases and destroys the context's lock; the lock is recreated by the
// next engine call.
void DropLock(TransformContext* context) {
  // Callers arrive holding the lock and return straight after, since nothing guards the context
  // from here on.
  v3MutexUnlock(&context->lock);
  v3MutexDestroy(&context->lock);
}

// Call with the lock held. The pointer is tested as well as the state because v3TransformInit
// marks a context ready without checking that the init function set algorithmState.
bool Usable(const TransformContext* context) {
  return (context->state == TRANSFORM_STATE_READY || context->state == TRANSFORM_STATE_ACTIVE) &&
         context->algorithmState != nullptr;
}

}  // namespace

int v3TransformInit(ByteBuffer* output, TransformContext* context, TransformInitFn encodeInit,
                    TransformDataFn encodeData, TransformEndFn encodeEnd,
                    TransformInitFn decodeInit, TransformDataFn decodeData,
                    TransformEndFn decodeEnd, uint32_t mode, uint32_t parameter1,
                    void* parameter2) {
  if (output == nullptr || context == nullptr || encodeInit == nullptr ||
      encodeData == nullptr || encodeEnd == nullptr || decodeInit == nullptr ||
      decodeData == nullptr || decodeEnd == nullptr ||
      (mode != TRANSFORM_ENCODE && mode != TRANSFORM_DECODE)) {
    return TRANSFORM_BAD_ARGUMENT;
  }
  if (v3MutexLock(&context->lock, V3_MUTEX_WAIT) != 0) return TRANSFORM_BAD_ARGUMENT;
  // Tested before the buffer is set up, so a second init of a running context leaves output
  // untouched. The lock is only released, as the running transform still needs it.
  if (context->algorithmState != nullptr) {
    v3MutexUnlock(&context->lock);
    return TRANSFORM_BAD_STATE;
  }
  if (v3BufferInit(output, TRANSFORM_BUFFER_STEP, BUFFER_FIFO, TRANSFORM_BUFFER_STEP, nullptr,
                   0) != 0) {
    DropLock(context);
    return TRANSFORM_NO_BUFFER;
  }
  TransformInitFn init = mode == TRANSFORM_ENCODE ? encodeInit : decodeInit;
  // Runs before the context's mode, parameter and function fields are stored, so it must work from
  // its arguments. If it fails it must not leave algorithmState set: just the buffer and lock are
  // undone here, and the next init would return TRANSFORM_BAD_STATE.
  int rc = init(context, parameter1, parameter2);
  if (rc != 0) {
    v3BufferFree(output);
    DropLock(context);
    return rc;
  }
  context->parameter = parameter1;
  context->mode = mode;
  context->encodeInit = encodeInit;
  context->encodeData = encodeData;
  context->encodeEnd = encodeEnd;
  context->decodeInit = decodeInit;
  context->decodeData = decodeData;
  context->decodeEnd = decodeEnd;
  context->state = TRANSFORM_STATE_READY;
  v3MutexUnlock(&context->lock);
  return TRANSFORM_OK;
}

int v3TransformData(ByteBuffer* output, TransformContext* context, const void* bytes,
                    uint64_t length) {
  if (output == nullptr || context == nullptr || bytes == nullptr) return TRANSFORM_BAD_ARGUMENT;
  if (v3MutexLock(&context->lock, V3_MUTEX_WAIT) != 0) return TRANSFORM_BAD_ARGUMENT;
  int rc = TRANSFORM_BAD_STATE;
  if (Usable(context)) {
    TransformDataFn data =
        context->mode == TRANSFORM_ENCODE ? context->encodeData : context->decodeData;
    rc = data(output, context, bytes, length);
    // A failure is final for the stream: later data calls get TRANSFORM_BAD_STATE, and
    // v3TransformEnd is what releases the algorithm state.
    context->state = rc == 0 ? TRANSFORM_STATE_ACTIVE : TRANSFORM_STATE_FAILED;
  }
  v3MutexUnlock(&context->lock);
  return rc;
}

int v3TransformEnd(ByteBuffer* output, TransformContext* context) {
  if (output == nullptr || context == nullptr) return TRANSFORM_BAD_ARGUMENT;
  if (v3MutexLock(&context->lock, V3_MUTEX_WAIT) != 0) return TRANSFORM_BAD_ARGUMENT;
  TransformEndFn end = context->mode == TRANSFORM_ENCODE ? context->encodeEnd : context->decodeEnd;
  if (context->state == TRANSFORM_STATE_FAILED) {
    // Clean-up after a failed data or end call: release, whatever it says.
    if (context->algorithmState != nullptr && end != nullptr) end(output, context);
  } else if (Usable(context)) {
    int rc = end(output, context);
    if (rc != 0) {
      // algorithmState and the lock are kept, so the caller must call again to release them; that
      // call runs the end function a second time and ignores its result.
      context->state = TRANSFORM_STATE_FAILED;
      v3MutexUnlock(&context->lock);
      return rc;
    }
  } else {
    // An end call out of turn, for example on a finished context, fails once; the next one takes
    // the clean-up branch and returns TRANSFORM_OK.
    context->state = TRANSFORM_STATE_FAILED;
    v3MutexUnlock(&context->lock);
    return TRANSFORM_BAD_STATE;
  }
  context->state = TRANSFORM_STATE_FINISHED;
  v3MemFree(context->algorithmState);
  // A null pointer is what lets v3TransformInit accept this context again. The output buffer stays
  // with the caller.
  context->algorithmState = nullptr;
  DropLock(context);
  return TRANSFORM_OK;
}
