// Message digests behind one small interface. An algorithm is a triple of
// callbacks (begin, update, end); the caller picks one by handing its triple
// to v3HashBegin. Every algorithm delivers a 32-byte digest value, shorter
// digests padded with zero bytes, so that all digests are stored, compared
// and embedded in signatures the same way.
//
// Algorithms: CRC-32 (IEEE 802.3, reflected 0xEDB88320; bytes 0..3 hold the
// CRC big-endian), MD5 (bytes 0..15), SHA-1 (bytes 0..19) and MD5SHA1 (MD5
// in bytes 0..15, the first 16 bytes of SHA-1 in bytes 16..31).
#pragma once

#include <cstdint>

constexpr uint32_t HASH_DIGEST_SIZE = 32;

// Results of the digest layer.
constexpr int HASH_OK = 0;
constexpr int HASH_NOT_BEGUN = -1;    // context not begun (or begun without state)
constexpr int HASH_NO_MEMORY = -3;    // begin could not allocate the running state
constexpr int HASH_BAD_ARGUMENT = -4; // an argument is missing

// Context states.
constexpr uint32_t HASH_STATE_BEGUN = 42;
constexpr uint32_t HASH_STATE_DATA = 43;
constexpr uint32_t HASH_STATE_FAILED = 45;

struct HashContext;

// begin(context): creates the running state in context->algorithmState;
// 0 or a negative code (-3 no memory, after writing 45 into context->state).
using HashBeginFn = int (*)(HashContext* context);
// update(context, bytes, length): digests the bytes; 0 or a negative code.
using HashUpdateFn = int (*)(HashContext* context, const void* bytes, uint64_t length);
// end(digest, context): writes the 32-byte digest value and clears what the
// running state refers to (the interface frees the state block itself).
using HashEndFn = int (*)(uint8_t* digest, HashContext* context);

// Owned by the caller; all zero before v3HashBegin, cleared by v3HashEnd.
struct HashContext {
  void* algorithmState;
  HashBeginFn begin;
  HashUpdateFn update;
  HashEndFn end;
  uint32_t state;  // 0, or 42 begun, 43 data seen, 45 begin ran out of memory
};

// One algorithm's callback triple.
struct DigestCallbacks {
  HashBeginFn begin;
  HashUpdateFn update;
  HashEndFn end;
};

extern const DigestCallbacks HASH_CRC32;
extern const DigestCallbacks HASH_MD5;
extern const DigestCallbacks HASH_SHA1;
extern const DigestCallbacks MD5SHA1;

// Begins a digest with the given algorithm. Returns 0 (state 42); -4 when
// an argument is missing; otherwise begin's code (-3 when it ran out of
// memory; the context then holds state 45 and no running state).
int v3HashBegin(HashContext* context, HashBeginFn begin, HashUpdateFn update, HashEndFn end);

// Same as above with the triple taken from a table.
inline int v3HashBegin(HashContext* context, const DigestCallbacks& algorithm) {
  return v3HashBegin(context, algorithm.begin, algorithm.update, algorithm.end);
}

// Digests length bytes. Returns 0 (state 43); -4 when the context or the
// bytes are missing; -1 when the context is not begun; otherwise update's
// code. A length of 0 changes nothing.
int v3HashUpdate(HashContext* context, const void* bytes, uint64_t length);

// Finishes the digest into digest[0..31], frees the running state and
// clears the whole context (whatever end returns). Returns end's result;
// -4 when an argument is missing; -1 when the context is not begun.
int v3HashEnd(uint8_t* digest, HashContext* context);

// 1 when the two 32-byte digest values are equal in every byte, else 0.
// Takes the same time whatever the contents.
int v3HashCompare(const uint8_t* a, const uint8_t* b);

// True when SHA-1 currently runs on processor-specific code (the CPU's SHA
// instructions, or a vector message schedule) rather than the portable
// rounds. Thread-safe.
bool v3HashSha1Accelerated();

// Allows (the default) or forbids the processor-specific SHA-1 code, so
// that both paths can be checked against the same vectors. Digests are
// identical either way. Thread-safe.
void v3HashAllowAcceleration(bool allow);
