// A growable byte buffer used as a first-in first-out queue of bytes (HTTP
// response heads, stream transform output). A ByteBuffer is created
// zero-filled and set up with v3BufferInit; it must not be used by two
// threads at once.
#pragma once

#include <cstdint>

constexpr uint32_t BUFFER_FIFO = 1;
// Accepted for compatibility; behaves exactly as BUFFER_FIFO.
constexpr uint32_t BUFFER_MODE2 = 2;

struct ByteBuffer {
  uint64_t count;          // bytes held
  uint64_t capacity;       // bytes of storage
  uint64_t growthStep;     // storage grows in whole multiples of this
  uint64_t writePosition;  // where the next put stores its bytes
  uint64_t readPosition;   // where the next get takes its bytes
  uint8_t* storage;        // MEM_NORMAL memory owned by the buffer
  uint32_t mode;           // 0 not set up, BUFFER_FIFO or BUFFER_MODE2
};

// Sets up buffer with capacity bytes of storage and puts the initial bytes
// (may be null when length is 0). 0; -4 null buffer; -2 already set up; -3
// mode not 1 or 2; -1 storage not allocated (also for capacity 0); a failed
// put of the initial bytes gives that put's code (the buffer is then freed).
int v3BufferInit(ByteBuffer* buffer, uint64_t capacity, uint32_t mode, uint64_t growthStep,
                 const void* initial, uint64_t length);

// Appends n bytes. Storage grows by the smallest whole number of growth
// steps that makes the held bytes fit. 0; -2 when growth is needed and the
// step is 0; -1 when the buffer is not set up, the storage cannot be grown
// or bytes is null with n > 0. On failure the buffer is unchanged.
int v3BufferPut(ByteBuffer* buffer, const void* bytes, uint64_t n);

// Takes up to n of the oldest bytes into destination (which may be null to
// discard them). Returns the number taken; 0 for a null buffer.
uint64_t v3BufferGet(void* destination, uint64_t n, ByteBuffer* buffer);

// Bytes held; 0 for a null buffer.
uint64_t v3BufferCount(const ByteBuffer* buffer);

// The held bytes, oldest first, contiguous, v3BufferCount of them; valid
// until the next put, reset or free. Null for a null or empty buffer.
const uint8_t* v3BufferData(const ByteBuffer* buffer);

// Empties the buffer, keeping its storage. 0; -4 for a null buffer.
int v3BufferReset(ByteBuffer* buffer);

// Releases the storage and clears the record (mode back to 0); null ignored.
void v3BufferFree(ByteBuffer* buffer);
