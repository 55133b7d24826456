// The FIFO byte buffer. Held bytes always lie contiguously between the read
// and the write position; a put that would run past the storage first moves
// them to the front, so no put ever writes beyond the storage.
#include "v3/buffer.h"

#include <cstring>

#include "v3/memory.h"

// The record must arrive zero-filled, because a non-zero mode is taken to mean it already owns
// storage.
int v3BufferInit(ByteBuffer* buffer, uint64_t capacity, uint32_t mode, uint64_t growthStep,
                 const void* initial, uint64_t length) {
  if (!buffer) return -4;
  if (buffer->mode != 0) return -2;
  if (mode != BUFFER_FIFO && mode != BUFFER_MODE2) return -3;
  auto* storage = static_cast<uint8_t*>(v3MemAlloc(capacity, MEM_NORMAL));
  if (!storage) return -1;
  *buffer = ByteBuffer{0, capacity, growthStep, 0, 0, storage, mode};
  if (length > 0) {
    const int rc = v3BufferPut(buffer, initial, length);
    if (rc != 0) {
      // Freeing puts mode back to 0, so the caller may try again with the same record; rc was
      // saved beforehand.
      v3BufferFree(buffer);
      return rc;
    }
  }
  return 0;
}

int v3BufferPut(ByteBuffer* buffer, const void* bytes, uint64_t n) {
  if (!buffer || buffer->mode == 0) return -1;
  // Tested before the null check, so a null pointer with zero bytes succeeds.
  if (n == 0) return 0;
  if (!bytes) return -1;
  const uint64_t needed = buffer->count + n;
  if (needed < n) return -1;  // wrapped
  if (needed > buffer->capacity) {
    if (buffer->growthStep == 0) return -2;
    const uint64_t missing = needed - buffer->capacity;
    // Rounds up without adding to missing, which could wrap. With capacity 16, step 4096 and 5016
    // bytes needed, 5000 are missing: 1 step plus 1 for the remainder, giving capacity 8208.
    const uint64_t steps = missing / buffer->growthStep + (missing % buffer->growthStep ? 1 : 0);
    // Divides rather than multiplies, so the test itself cannot overflow; passing it means the new
    // capacity fits in 64 bits.
    if (steps > (~uint64_t(0) - buffer->capacity) / buffer->growthStep) return -1;
    const uint64_t newCapacity = buffer->capacity + steps * buffer->growthStep;
    // The result goes to a local first, so a failed growth does not overwrite the storage pointer
    // with null.
    auto* grown = static_cast<uint8_t*>(v3MemRealloc(buffer->storage, newCapacity, MEM_NORMAL));
    if (!grown) return -1;
    buffer->storage = grown;
    buffer->capacity = newCapacity;
  }
  // The held bytes and the new ones fit by now, but perhaps not behind writePosition. With
  // capacity 64, positions 40 and 60 and n = 20, the end would be 80; after the move the put fills
  // 20 to 40.
  if (buffer->writePosition + n > buffer->capacity) {
    // Gets have left room at the front: move the held bytes there.
    std::memmove(buffer->storage, buffer->storage + buffer->readPosition, size_t(buffer->count));
    buffer->readPosition = 0;
    buffer->writePosition = buffer->count;
  }
  std::memcpy(buffer->storage + buffer->writePosition, bytes, size_t(n));
  buffer->writePosition += n;
  buffer->count += n;
  return 0;
}

uint64_t v3BufferGet(void* destination, uint64_t n, ByteBuffer* buffer) {
  if (!buffer || buffer->mode == 0) return 0;
  const uint64_t take = n < buffer->count ? n : buffer->count;
  if (take == 0) return 0;
  if (destination) std::memcpy(destination, buffer->storage + buffer->readPosition, size_t(take));
  buffer->readPosition += take;
  buffer->count -= take;
  // Rewinding an empty buffer costs nothing and spares a later put the move.
  if (buffer->count == 0) {
    buffer->readPosition = 0;
    buffer->writePosition = 0;
  }
  return take;
}

uint64_t v3BufferCount(const ByteBuffer* buffer) { return buffer ? buffer->count : 0; }

const uint8_t* v3BufferData(const ByteBuffer* buffer) {
  if (!buffer || buffer->count == 0 || !buffer->storage) return nullptr;
  return buffer->storage + buffer->readPosition;
}

// Mode, capacity and growth step stay as they are, so puts can continue without another init.
int v3BufferReset(ByteBuffer* buffer) {
  if (!buffer) return -4;
  buffer->count = 0;
  buffer->readPosition = 0;
  buffer->writePosition = 0;
  return 0;
}

void v3BufferFree(ByteBuffer* buffer) {
  if (!buffer) return;
  v3MemFree(buffer->storage);
  *buffer = ByteBuffer{};
}
