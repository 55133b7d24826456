// The digest interface and its four algorithms: CRC-32, MD5, SHA-1 and the
// MD5SHA1 pair used for core bundles. MD5 and SHA-1 process whole 64-byte
// blocks straight from the caller's bytes with fully unrolled rounds; only
// a partial block is copied. SHA-1 uses the CPU's SHA instructions when the
// processor has them, else a vector message schedule (SSSE3, AVX2), else
// the portable rounds; the choice is made once, at start-up, and only for
// code that reproduces the portable rounds. The pair runs MD5 and SHA-1
// rounds of each block woven into one loop.
#include "v3/security/hash.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#include "v3/memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VNX_HAVE_SHA_NI 1
#endif

namespace {

// ---- helpers -------------------------------------------------------------

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint32_t LoadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Running state memory: the secure kind when the memory layer has it,
// ordinary memory otherwise. Writes 45 into the context when both fail.
void* AllocState(HashContext* context, uint64_t size) {
  void* state = v3MemAlloc(size, MEM_SECURE);
  if (state == nullptr) state = v3MemAlloc(size, MEM_NORMAL);
  if (state == nullptr) context->state = HASH_STATE_FAILED;
  return state;
}

// ---- CRC-32 --------------------------------------------------------------

constexpr struct CrcTable {
  uint32_t entry[256];
  constexpr CrcTable() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[i] = c;
    }
  }
} CRC_TABLE;

struct CrcState {
  uint32_t reg;
};

int CrcBegin(HashContext* context) {
  auto* state = static_cast<CrcState*>(AllocState(context, sizeof(CrcState)));
  if (state == nullptr) return HASH_NO_MEMORY;
  state->reg = 0xFFFFFFFFu;
  context->algorithmState = state;
  return HASH_OK;
}

int CrcUpdate(HashContext* context, const void* bytes, uint64_t length) {
  auto* state = static_cast<CrcState*>(context->algorithmState);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t reg = state->reg;
  for (uint64_t i = 0; i < length; ++i) reg = (reg >> 8) ^ CRC_TABLE.entry[(reg ^ p[i]) & 0xFF];
  state->reg = reg;
  return HASH_OK;
}

int CrcEnd(uint8_t* digest, HashContext* context) {
  auto* state = static_cast<CrcState*>(context->algorithmState);
  std::memset(digest, 0, HASH_DIGEST_SIZE);
  StoreBE32(digest, ~state->reg);
  state->reg = 0;
  return HASH_OK;
}

// ---- MD5 and SHA-1 common block handling ---------------------------------

// MD5, SHA-1 and the pair keep a 64-byte block buffer, their chaining words
// (4, 5, or 4 + 5 for the pair) and a byte count.
struct BlockState {
  uint8_t block[64];
  uint32_t h[9];
  uint64_t count;
};

using BlocksFn = void (*)(uint32_t* h, const uint8_t* data, size_t blocks);

void BlockUpdate(BlockState* state, const uint8_t* data, uint64_t length, BlocksFn blocks) {
  size_t used = size_t(state->count % 64);
  state->count += length;
  if (used > 0) {
    size_t fill = 64 - used;
    if (length < fill) {
      std::memcpy(state->block + used, data, size_t(length));
      return;
    }
    std::memcpy(state->block + used, data, fill);
    blocks(state->h, state->block, 1);
    data += fill;
    length -= fill;
  }
  size_t whole = size_t(length / 64);
  if (whole > 0) blocks(state->h, data, whole);
  data += whole * 64;
  length %= 64;
  if (length > 0) std::memcpy(state->block, data, size_t(length));
}

// Appends 0x80, zeros to 56 bytes and the bit count, completing the last
// block(s).
void BlockFinish(BlockState* state, BlocksFn blocks, bool bigEndianCount) {
  uint64_t bits = state->count * 8;
  size_t used = size_t(state->count % 64);
  state->block[used++] = 0x80;
  if (used > 56) {
    std::memset(state->block + used, 0, 64 - used);
    blocks(state->h, state->block, 1);
    used = 0;
  }
  std::memset(state->block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) {
    state->block[56 + i] = uint8_t(bigEndianCount ? bits >> (56 - 8 * i) : bits >> (8 * i));
  }
  blocks(state->h, state->block, 1);
}

// ---- MD5 (RFC 1321) ------------------------------------------------------

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, k, t, s)     \
  a += f(b, c, d) + x[k] + uint32_t(t);      \
  a = std::rotl(a, s) + b;

void Md5Blocks(uint32_t* h, const uint8_t* data, size_t blocks) {
  uint32_t a0 = h[0], b0 = h[1], c0 = h[2], d0 = h[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
    MD5_STEP(MD5_F, a, b, c, d, 0, 0xd76aa478, 7)
    MD5_STEP(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12)
    MD5_STEP(MD5_F, c, d, a, b, 2, 0x242070db, 17)
    MD5_STEP(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22)
    MD5_STEP(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7)
    MD5_STEP(MD5_F, d, a, b, c, 5, 0x4787c62a, 12)
    MD5_STEP(MD5_F, c, d, a, b, 6, 0xa8304613, 17)
    MD5_STEP(MD5_F, b, c, d, a, 7, 0xfd469501, 22)
    MD5_STEP(MD5_F, a, b, c, d, 8, 0x698098d8, 7)
    MD5_STEP(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12)
    MD5_STEP(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17)
    MD5_STEP(MD5_F, b, c, d, a, 11, 0x895cd7be, 22)
    MD5_STEP(MD5_F, a, b, c, d, 12, 0x6b901122, 7)
    MD5_STEP(MD5_F, d, a, b, c, 13, 0xfd987193, 12)
    MD5_STEP(MD5_F, c, d, a, b, 14, 0xa679438e, 17)
    MD5_STEP(MD5_F, b, c, d, a, 15, 0x49b40821, 22)

    MD5_STEP(MD5_G, a, b, c, d, 1, 0xf61e2562, 5)
    MD5_STEP(MD5_G, d, a, b, c, 6, 0xc040b340, 9)
    MD5_STEP(MD5_G, c, d, a, b, 11, 0x265e5a51, 14)
    MD5_STEP(MD5_G, b, c, d, a, 0, 0xe9b6c7aa, 20)
    MD5_STEP(MD5_G, a, b, c, d, 5, 0xd62f105d, 5)
    MD5_STEP(MD5_G, d, a, b, c, 10, 0x02441453, 9)
    MD5_STEP(MD5_G, c, d, a, b, 15, 0xd8a1e681, 14)
    MD5_STEP(MD5_G, b, c, d, a, 4, 0xe7d3fbc8, 20)
    MD5_STEP(MD5_G, a, b, c, d, 9, 0x21e1cde6, 5)
    MD5_STEP(MD5_G, d, a, b, c, 14, 0xc33707d6, 9)
    MD5_STEP(MD5_G, c, d, a, b, 3, 0xf4d50d87, 14)
    MD5_STEP(MD5_G, b, c, d, a, 8, 0x455a14ed, 20)
    MD5_STEP(MD5_G, a, b, c, d, 13, 0xa9e3e905, 5)
    MD5_STEP(MD5_G, d, a, b, c, 2, 0xfcefa3f8, 9)
    MD5_STEP(MD5_G, c, d, a, b, 7, 0x676f02d9, 14)
    MD5_STEP(MD5_G, b, c, d, a, 12, 0x8d2a4c8a, 20)

    MD5_STEP(MD5_H, a, b, c, d, 5, 0xfffa3942, 4)
    MD5_STEP(MD5_H, d, a, b, c, 8, 0x8771f681, 11)
    MD5_STEP(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16)
    MD5_STEP(MD5_H, b, c, d, a, 14, 0xfde5380c, 23)
    MD5_STEP(MD5_H, a, b, c, d, 1, 0xa4beea44, 4)
    MD5_STEP(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11)
    MD5_STEP(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16)
    MD5_STEP(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23)
    MD5_STEP(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4)
    MD5_STEP(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11)
    MD5_STEP(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16)
    MD5_STEP(MD5_H, b, c, d, a, 6, 0x04881d05, 23)
    MD5_STEP(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4)
    MD5_STEP(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11)
    MD5_STEP(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16)
    MD5_STEP(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23)

    MD5_STEP(MD5_I, a, b, c, d, 0, 0xf4292244, 6)
    MD5_STEP(MD5_I, d, a, b, c, 7, 0x432aff97, 10)
    MD5_STEP(MD5_I, c, d, a, b, 14, 0xab9423a7, 15)
    MD5_STEP(MD5_I, b, c, d, a, 5, 0xfc93a039, 21)
    MD5_STEP(MD5_I, a, b, c, d, 12, 0x655b59c3, 6)
    MD5_STEP(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10)
    MD5_STEP(MD5_I, c, d, a, b, 10, 0xffeff47d, 15)
    MD5_STEP(MD5_I, b, c, d, a, 1, 0x85845dd1, 21)
    MD5_STEP(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6)
    MD5_STEP(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10)
    MD5_STEP(MD5_I, c, d, a, b, 6, 0xa3014314, 15)
    MD5_STEP(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21)
    MD5_STEP(MD5_I, a, b, c, d, 4, 0xf7537e82, 6)
    MD5_STEP(MD5_I, d, a, b, c, 11, 0xbd3af235, 10)
    MD5_STEP(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15)
    MD5_STEP(MD5_I, b, c, d, a, 9, 0xeb86d391, 21)
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  h[0] = a0;
  h[1] = b0;
  h[2] = c0;
  h[3] = d0;
}

// ---- SHA-1 (FIPS 180-1), portable rounds ---------------------------------

// W[i] for i >= 16, kept in a ring of 16 words.
#define SHA1_W(i)                                                                      \
  (w[(i) & 15] = std::rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ \
                               w[(i) & 15],                                            \
                           1))
#define SHA1_R0(a, b, c, d, e, i)                                      \
  e += ((b & (c ^ d)) ^ d) + w[i] + 0x5A827999u + std::rotl(a, 5);     \
  b = std::rotl(b, 30);
#define SHA1_R1(a, b, c, d, e, i)                                      \
  e += ((b & (c ^ d)) ^ d) + SHA1_W(i) + 0x5A827999u + std::rotl(a, 5); \
  b = std::rotl(b, 30);
#define SHA1_R2(a, b, c, d, e, i)                                      \
  e += (b ^ c ^ d) + SHA1_W(i) + 0x6ED9EBA1u + std::rotl(a, 5);        \
  b = std::rotl(b, 30);
#define SHA1_R3(a, b, c, d, e, i)                                         \
  e += (((b | c) & d) | (b & c)) + SHA1_W(i) + 0x8F1BBCDCu + std::rotl(a, 5); \
  b = std::rotl(b, 30);
#define SHA1_R4(a, b, c, d, e, i)                                      \
  e += (b ^ c ^ d) + SHA1_W(i) + 0xCA62C1D6u + std::rotl(a, 5);        \
  b = std::rotl(b, 30);
// Five rounds with the registers rotated, so that no value is moved.
#define SHA1_FIVE(R, i)        \
  R(a, b, c, d, e, (i))        \
  R(e, a, b, c, d, (i) + 1)    \
  R(d, e, a, b, c, (i) + 2)    \
  R(c, d, e, a, b, (i) + 3)    \
  R(b, c, d, e, a, (i) + 4)

void Sha1BlocksPortable(uint32_t* h, const uint8_t* data, size_t blocks) {
  uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(data + 4 * i);
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
    SHA1_FIVE(SHA1_R0, 0)
    SHA1_FIVE(SHA1_R0, 5)
    SHA1_FIVE(SHA1_R0, 10)
    SHA1_R0(a, b, c, d, e, 15)
    SHA1_R1(e, a, b, c, d, 16)
    SHA1_R1(d, e, a, b, c, 17)
    SHA1_R1(c, d, e, a, b, 18)
    SHA1_R1(b, c, d, e, a, 19)
    SHA1_FIVE(SHA1_R2, 20)
    SHA1_FIVE(SHA1_R2, 25)
    SHA1_FIVE(SHA1_R2, 30)
    SHA1_FIVE(SHA1_R2, 35)
    SHA1_FIVE(SHA1_R3, 40)
    SHA1_FIVE(SHA1_R3, 45)
    SHA1_FIVE(SHA1_R3, 50)
    SHA1_FIVE(SHA1_R3, 55)
    SHA1_FIVE(SHA1_R4, 60)
    SHA1_FIVE(SHA1_R4, 65)
    SHA1_FIVE(SHA1_R4, 70)
    SHA1_FIVE(SHA1_R4, 75)
    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
    h4 += e;
  }
  h[0] = h0;
  h[1] = h1;
  h[2] = h2;
  h[3] = h3;
  h[4] = h4;
}

#undef SHA1_W
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4
#undef SHA1_FIVE

// ---- SHA-1 with a vector message schedule -------------------------------

#ifdef VNX_HAVE_SHA_NI

// The 80 schedule words of a block, with the round constant already added,
// are computed four at a time in vector registers; the rounds then run on
// plain registers. For t >= 32 the equivalent recurrence
// W[t] = rotl(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32], 2) has no dependency
// inside a group of four; for 16 <= t < 32 the last lane of each group is
// patched with the first.

// The constants the vector schedule needs, declared once per function.
#define SHA1V_CONSTANTS                                                                    \
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);      \
    const __m128i k1 = _mm_set1_epi32(0x5A827999), k2 = _mm_set1_epi32(0x6ED9EBA1);       \
    const __m128i k3 = _mm_set1_epi32(int(0x8F1BBCDCu)), k4 = _mm_set1_epi32(int(0xCA62C1D6u));

// Fills wk with W[t] + K for the 64-byte block at DATA: words 4g..4g+3 at
// wk[STRIDE * g..], STRIDE 4 (contiguous) or 8 (the pair's two-block form).
#define SHA1V_SCHEDULE(DATA, wk, STRIDE)                                                         \
  do {                                                                                     \
      __m128i w[20];                                                                       \
      _Pragma("GCC unroll 20")                                                             \
      for (int g = 0; g < 4; ++g) {                                                        \
        w[g] = _mm_shuffle_epi8(                                                           \
            _mm_loadu_si128(reinterpret_cast<const __m128i*>((DATA) + 16 * g)), swap);       \
      }                                                                                    \
      _Pragma("GCC unroll 20")                                                             \
      for (int g = 4; g < 8; ++g) {                                                        \
        __m128i t = _mm_xor_si128(_mm_srli_si128(w[g - 1], 4), w[g - 2]);                  \
        t = _mm_xor_si128(t, _mm_alignr_epi8(w[g - 3], w[g - 4], 8));                      \
        t = _mm_xor_si128(t, w[g - 4]);                                                    \
        __m128i r = _mm_or_si128(_mm_slli_epi32(t, 1), _mm_srli_epi32(t, 31));             \
        __m128i first = _mm_slli_si128(t, 12);                                             \
        first = _mm_or_si128(_mm_slli_epi32(first, 2), _mm_srli_epi32(first, 30));         \
        w[g] = _mm_xor_si128(r, first);                                                    \
      }                                                                                    \
      _Pragma("GCC unroll 20")                                                             \
      for (int g = 8; g < 20; ++g) {                                                       \
        __m128i t = _mm_xor_si128(_mm_alignr_epi8(w[g - 1], w[g - 2], 8), w[g - 4]);       \
        t = _mm_xor_si128(t, w[g - 7]);                                                    \
        t = _mm_xor_si128(t, w[g - 8]);                                                    \
        w[g] = _mm_or_si128(_mm_slli_epi32(t, 2), _mm_srli_epi32(t, 30));                  \
      }                                                                                    \
      _Pragma("GCC unroll 20")                                                             \
      for (int g = 0; g < 20; ++g) {                                                       \
        __m128i k = g < 5 ? k1 : g < 10 ? k2 : g < 15 ? k3 : k4;                           \
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + (STRIDE) * g), _mm_add_epi32(w[g], k)); \
      }                                                                                    \
      /* Left alone, the compiler keeps wk in vector registers and pulls out  */           \
      /* each word with an extract (two operations on the shuffle unit that   */           \
      /* the schedule needs); through memory each round adds its word with a  */           \
      /* plain load folded into the addition.                                 */           \
      __asm__("" : "+m"(*reinterpret_cast<uint32_t(*)[20 * (STRIDE)]>(wk)));               \
  } while (0)

#define SHA1V_ROUNDS(NAME, TARGET)                                                         \
  __attribute__((target(TARGET))) void NAME(uint32_t* h, const uint8_t* data,             \
                                            size_t blocks) {                              \
    SHA1V_CONSTANTS;                                                                       \
    alignas(16) uint32_t wk[80];                                                           \
    uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];                        \
    for (; blocks > 0; --blocks, data += 64) {                                             \
      SHA1V_SCHEDULE(data, wk, 4);                                                         \
      uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;                                     \
      SHA1V_FIVE(SHA1V_F1, 0) SHA1V_FIVE(SHA1V_F1, 5)                                      \
      SHA1V_FIVE(SHA1V_F1, 10) SHA1V_FIVE(SHA1V_F1, 15)                                    \
      SHA1V_FIVE(SHA1V_F2, 20) SHA1V_FIVE(SHA1V_F2, 25)                                    \
      SHA1V_FIVE(SHA1V_F2, 30) SHA1V_FIVE(SHA1V_F2, 35)                                    \
      SHA1V_FIVE(SHA1V_F3, 40) SHA1V_FIVE(SHA1V_F3, 45)                                    \
      SHA1V_FIVE(SHA1V_F3, 50) SHA1V_FIVE(SHA1V_F3, 55)                                    \
      SHA1V_FIVE(SHA1V_F2, 60) SHA1V_FIVE(SHA1V_F2, 65)                                    \
      SHA1V_FIVE(SHA1V_F2, 70) SHA1V_FIVE(SHA1V_F2, 75)                                    \
      h0 += a;                                                                             \
      h1 += b;                                                                             \
      h2 += c;                                                                             \
      h3 += d;                                                                             \
      h4 += e;                                                                             \
    }                                                                                      \
    h[0] = h0;                                                                             \
    h[1] = h1;                                                                             \
    h[2] = h2;                                                                             \
    h[3] = h3;                                                                             \
    h[4] = h4;                                                                             \
  }

#define SHA1V_F1(b, c, d) ((b & (c ^ d)) ^ d)
#define SHA1V_F2(b, c, d) (b ^ c ^ d)
#define SHA1V_F3(b, c, d) (((b | c) & d) | (b & c))
#define SHA1V_R(F, a, b, c, d, e, i)             \
  e += F(b, c, d) + wk[i] + std::rotl(a, 5);     \
  b = std::rotl(b, 30);
#define SHA1V_FIVE(F, i)                \
  SHA1V_R(F, a, b, c, d, e, (i))        \
  SHA1V_R(F, e, a, b, c, d, (i) + 1)    \
  SHA1V_R(F, d, e, a, b, c, (i) + 2)    \
  SHA1V_R(F, c, d, e, a, b, (i) + 3)    \
  SHA1V_R(F, b, c, d, e, a, (i) + 4)

SHA1V_ROUNDS(Sha1BlocksSsse3, "ssse3")
// The same code where the processor has AVX2 and BMI2 (three-operand
// vector forms, rotations that leave the flags alone).
SHA1V_ROUNDS(Sha1BlocksAvx2, "avx2,bmi2")

#undef SHA1V_ROUNDS
#undef SHA1V_R
#undef SHA1V_FIVE

#endif

// ---- SHA-1 with the CPU's SHA instructions -------------------------------

#ifdef VNX_HAVE_SHA_NI

bool CpuHasSha() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && ((b >> 29) & 1);
}

// Four rounds (group K of 20); the message schedule for group K + 1, K + 2
// and K + 3 advances in the same step. MK is the message of group K, M1..M3
// those of the next three groups (they share four registers).
#define SHA1NI_GROUP(K, CUR, OTHER, MK, M1, M2, M3)              \
  CUR = _mm_sha1nexte_epu32(CUR, MK);                           \
  OTHER = abcd;                                                 \
  if ((K) >= 3 && (K) <= 18) M1 = _mm_sha1msg2_epu32(M1, MK);   \
  abcd = _mm_sha1rnds4_epu32(abcd, CUR, (K) / 5);               \
  if ((K) >= 1 && (K) <= 16) M3 = _mm_sha1msg1_epu32(M3, MK);   \
  if ((K) >= 2 && (K) <= 17) M2 = _mm_xor_si128(M2, MK);

__attribute__((target("sha,ssse3,sse4.1"))) void Sha1BlocksHardware(uint32_t* h,
                                                                    const uint8_t* data,
                                                                    size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  for (; blocks > 0; --blocks, data += 64) {
    __m128i abcdSave = abcd, e0Save = e0, e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), mask);
    __m128i m1 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), mask);
    __m128i m2 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), mask);
    __m128i m3 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), mask);
    // Group 0 adds the first message to E instead of deriving E.
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    SHA1NI_GROUP(1, e1, e0, m1, m2, m3, m0)
    SHA1NI_GROUP(2, e0, e1, m2, m3, m0, m1)
    SHA1NI_GROUP(3, e1, e0, m3, m0, m1, m2)
    SHA1NI_GROUP(4, e0, e1, m0, m1, m2, m3)
    SHA1NI_GROUP(5, e1, e0, m1, m2, m3, m0)
    SHA1NI_GROUP(6, e0, e1, m2, m3, m0, m1)
    SHA1NI_GROUP(7, e1, e0, m3, m0, m1, m2)
    SHA1NI_GROUP(8, e0, e1, m0, m1, m2, m3)
    SHA1NI_GROUP(9, e1, e0, m1, m2, m3, m0)
    SHA1NI_GROUP(10, e0, e1, m2, m3, m0, m1)
    SHA1NI_GROUP(11, e1, e0, m3, m0, m1, m2)
    SHA1NI_GROUP(12, e0, e1, m0, m1, m2, m3)
    SHA1NI_GROUP(13, e1, e0, m1, m2, m3, m0)
    SHA1NI_GROUP(14, e0, e1, m2, m3, m0, m1)
    SHA1NI_GROUP(15, e1, e0, m3, m0, m1, m2)
    SHA1NI_GROUP(16, e0, e1, m0, m1, m2, m3)
    SHA1NI_GROUP(17, e1, e0, m1, m2, m3, m0)
    SHA1NI_GROUP(18, e0, e1, m2, m3, m0, m1)
    SHA1NI_GROUP(19, e1, e0, m3, m0, m1, m2)
    e0 = _mm_sha1nexte_epu32(e0, e0Save);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

// Processor-specific code is used only when it reproduces the portable
// rounds on a fixed sample, so that a processor or compiler fault shows up
// as the slower path rather than as wrong digests.
bool AgreesWithPortable(BlocksFn candidate) {
  uint8_t sample[128];
  for (int i = 0; i < 128; ++i) sample[i] = uint8_t(i * 37 + 11);
  uint32_t mine[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint32_t reference[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  candidate(mine, sample, 2);
  Sha1BlocksPortable(reference, sample, 2);
  return std::memcmp(mine, reference, sizeof mine) == 0;
}

const bool CPU_HAS_SHA = CpuHasSha() && AgreesWithPortable(Sha1BlocksHardware);
#else
const bool CPU_HAS_SHA = false;
#endif

// Which vector schedule this processor runs: 2 with AVX2 and BMI2 (and a
// system that saves the vector registers), 1 with SSSE3, else 0.
int VectorLevel() {
#ifdef VNX_HAVE_SHA_NI
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !((c >> 9) & 1)) return 0;
  bool avx = (c >> 28) & 1, osxsave = (c >> 27) & 1;
  bool ymm = false;
  if (avx && osxsave) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm = (lo & 6) == 6;
  }
  // AVX2 (bit 5), BMI1 (bit 3) and BMI2 (bit 8).
  if (ymm && __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 5) & 1) && ((b >> 3) & 1) && ((b >> 8) & 1))
    return 2;
  return 1;
#else
  return 0;
#endif
}

const int VECTOR_LEVEL = VectorLevel();

// The fastest SHA-1 block function this processor runs, chosen once.
BlocksFn ChooseSha1() {
#ifdef VNX_HAVE_SHA_NI
  if (CPU_HAS_SHA) return Sha1BlocksHardware;
  if (VECTOR_LEVEL >= 2 && AgreesWithPortable(Sha1BlocksAvx2)) return Sha1BlocksAvx2;
  if (VECTOR_LEVEL >= 1 && AgreesWithPortable(Sha1BlocksSsse3)) return Sha1BlocksSsse3;
#endif
  return Sha1BlocksPortable;
}

const BlocksFn SHA1_FAST = ChooseSha1();

std::atomic<bool> allowHardware{true};

void Sha1Blocks(uint32_t* h, const uint8_t* data, size_t blocks) {
  if (allowHardware.load(std::memory_order_relaxed)) {
    SHA1_FAST(h, data, blocks);
  } else {
    Sha1BlocksPortable(h, data, blocks);
  }
}

// ---- MD5SHA1 rounds -------------------------------------------------------

// MD5 and SHA-1 of one block run in one loop: each step of either is a
// serial chain of dependent operations, and interleaving four MD5 steps
// with five SHA-1 rounds lets the processor run the two chains side by side
// instead of one after the other. The SHA-1 schedule (W[t] + K) is
// computed ahead in vector registers into wk, words 4g..4g+3 at wk[8g..]
// (see PairBlocksAvx2). h[0..3] hold the MD5 words, h[4..8] the SHA-1
// words.

// MD5's I as ~(c ^ (~b & d)): with BMI's and-not that is two operations,
// and adding its complement becomes a subtraction (the -1 folds into the
// step's constant), where the usual c ^ (b | ~d) takes four.
// The and-not is written out: the compiler would otherwise fold the
// expression back into the four-operation form. Only for processors with
// BMI (PairRounds<true>).
__attribute__((always_inline)) inline uint32_t AndNot(uint32_t b, uint32_t d) {
  uint32_t t;
  __asm__("andn %2, %1, %0" : "=r"(t) : "r"(b), "rm"(d));
  return t;
}
#define PAIR_MI(b, c, d) (~((c) ^ AndNot(b, d)))
#define PAIR_SF1(b, c, d) ((b & (c ^ d)) ^ d)
#define PAIR_SF2(b, c, d) (b ^ c ^ d)
#define PAIR_SF3(b, c, d) (((b | c) & d) | (b & c))
// Adds the little-endian message word at p straight from memory: left to
// itself the compiler loads each word into a register first, one more
// instruction in each of the 64 steps. (These paths are x86 only.)
__attribute__((always_inline)) inline void AddWord(uint32_t& a, const uint8_t* p) {
  __asm__("addl %1, %0" : "+r"(a) : "m"(*reinterpret_cast<const uint32_t*>(p)));
}
#define PAIR_M(f, a, b, c, d, k, t, s)        \
  a += f(b, c, d) + uint32_t(t);              \
  AddWord(a, data + 4 * (k));                 \
  a = std::rotl(a, s) + b;
// The same step with the word loaded as usual: beside the SHA instructions
// the compiler's own scheduling of the load runs faster.
#define PAIR_ML(f, a, b, c, d, k, t, s)                      \
  a += f(b, c, d) + LoadLE32(data + 4 * (k)) + uint32_t(t); \
  a = std::rotl(a, s) + b;
#define PAIR_S(f, a, b, c, d, e, i)                                \
  e += f(b, c, d) + wk[((i) >> 2) * 8 + ((i) & 3)] + std::rotl(a, 5); \
  b = std::rotl(b, 30);
// Four MD5 steps (k, t, s each) woven with SHA-1 rounds i..i+4.
#define PAIR_GROUP(FM, FS, i, k0, t0, s0, k1, t1, s1, k2, t2, s2, k3, t3, s3) \
  PAIR_M(FM, ma, mb, mc, md, k0, t0, s0) PAIR_S(FS, sa, sb, sc, sd, se, (i))     \
  PAIR_M(FM, md, ma, mb, mc, k1, t1, s1) PAIR_S(FS, se, sa, sb, sc, sd, (i) + 1) \
  PAIR_M(FM, mc, md, ma, mb, k2, t2, s2) PAIR_S(FS, sd, se, sa, sb, sc, (i) + 2) \
  PAIR_M(FM, mb, mc, md, ma, k3, t3, s3) PAIR_S(FS, sc, sd, se, sa, sb, (i) + 3) \
  PAIR_S(FS, sb, sc, sd, se, sa, (i) + 4)

// Both digests' rounds for one block, given its SHA-1 schedule. Inlined
// into each caller so that it is compiled for the caller's processor;
// kAndNot for processors with BMI's and-not.
template <bool kAndNot>
__attribute__((always_inline)) inline void PairRounds(uint32_t* h, const uint8_t* data,
                                                      const uint32_t* wk) {
  uint32_t ma = h[0], mb = h[1], mc = h[2], md = h[3];
  uint32_t sa = h[4], sb = h[5], sc = h[6], sd = h[7], se = h[8];
  PAIR_GROUP(MD5_F, PAIR_SF1, 0, 0, 0xd76aa478, 7, 1, 0xe8c7b756, 12, 2, 0x242070db, 17, 3, 0xc1bdceee, 22)
  PAIR_GROUP(MD5_F, PAIR_SF1, 5, 4, 0xf57c0faf, 7, 5, 0x4787c62a, 12, 6, 0xa8304613, 17, 7, 0xfd469501, 22)
  PAIR_GROUP(MD5_F, PAIR_SF1, 10, 8, 0x698098d8, 7, 9, 0x8b44f7af, 12, 10, 0xffff5bb1, 17, 11, 0x895cd7be, 22)
  PAIR_GROUP(MD5_F, PAIR_SF1, 15, 12, 0x6b901122, 7, 13, 0xfd987193, 12, 14, 0xa679438e, 17, 15, 0x49b40821, 22)
  PAIR_GROUP(MD5_G, PAIR_SF2, 20, 1, 0xf61e2562, 5, 6, 0xc040b340, 9, 11, 0x265e5a51, 14, 0, 0xe9b6c7aa, 20)
  PAIR_GROUP(MD5_G, PAIR_SF2, 25, 5, 0xd62f105d, 5, 10, 0x02441453, 9, 15, 0xd8a1e681, 14, 4, 0xe7d3fbc8, 20)
  PAIR_GROUP(MD5_G, PAIR_SF2, 30, 9, 0x21e1cde6, 5, 14, 0xc33707d6, 9, 3, 0xf4d50d87, 14, 8, 0x455a14ed, 20)
  PAIR_GROUP(MD5_G, PAIR_SF2, 35, 13, 0xa9e3e905, 5, 2, 0xfcefa3f8, 9, 7, 0x676f02d9, 14, 12, 0x8d2a4c8a, 20)
  PAIR_GROUP(MD5_H, PAIR_SF3, 40, 5, 0xfffa3942, 4, 8, 0x8771f681, 11, 11, 0x6d9d6122, 16, 14, 0xfde5380c, 23)
  PAIR_GROUP(MD5_H, PAIR_SF3, 45, 1, 0xa4beea44, 4, 4, 0x4bdecfa9, 11, 7, 0xf6bb4b60, 16, 10, 0xbebfbc70, 23)
  PAIR_GROUP(MD5_H, PAIR_SF3, 50, 13, 0x289b7ec6, 4, 0, 0xeaa127fa, 11, 3, 0xd4ef3085, 16, 6, 0x04881d05, 23)
  PAIR_GROUP(MD5_H, PAIR_SF3, 55, 9, 0xd9d4d039, 4, 12, 0xe6db99e5, 11, 15, 0x1fa27cf8, 16, 2, 0xc4ac5665, 23)
  if constexpr (kAndNot) {
    PAIR_GROUP(PAIR_MI, PAIR_SF2, 60, 0, 0xf4292244, 6, 7, 0x432aff97, 10, 14, 0xab9423a7, 15, 5, 0xfc93a039, 21)
    PAIR_GROUP(PAIR_MI, PAIR_SF2, 65, 12, 0x655b59c3, 6, 3, 0x8f0ccc92, 10, 10, 0xffeff47d, 15, 1, 0x85845dd1, 21)
    PAIR_GROUP(PAIR_MI, PAIR_SF2, 70, 8, 0x6fa87e4f, 6, 15, 0xfe2ce6e0, 10, 6, 0xa3014314, 15, 13, 0x4e0811a1, 21)
    PAIR_GROUP(PAIR_MI, PAIR_SF2, 75, 4, 0xf7537e82, 6, 11, 0xbd3af235, 10, 2, 0x2ad7d2bb, 15, 9, 0xeb86d391, 21)
  } else {
    PAIR_GROUP(MD5_I, PAIR_SF2, 60, 0, 0xf4292244, 6, 7, 0x432aff97, 10, 14, 0xab9423a7, 15, 5, 0xfc93a039, 21)
    PAIR_GROUP(MD5_I, PAIR_SF2, 65, 12, 0x655b59c3, 6, 3, 0x8f0ccc92, 10, 10, 0xffeff47d, 15, 1, 0x85845dd1, 21)
    PAIR_GROUP(MD5_I, PAIR_SF2, 70, 8, 0x6fa87e4f, 6, 15, 0xfe2ce6e0, 10, 6, 0xa3014314, 15, 13, 0x4e0811a1, 21)
    PAIR_GROUP(MD5_I, PAIR_SF2, 75, 4, 0xf7537e82, 6, 11, 0xbd3af235, 10, 2, 0x2ad7d2bb, 15, 9, 0xeb86d391, 21)
  }
  h[0] += ma;
  h[1] += mb;
  h[2] += mc;
  h[3] += md;
  h[4] += sa;
  h[5] += sb;
  h[6] += sc;
  h[7] += sd;
  h[8] += se;
}

// Without a vector schedule the two run one after the other: the scalar
// schedule and both sets of rounds do not fit the registers together.
void PairBlocksPortable(uint32_t* h, const uint8_t* data, size_t blocks) {
  Md5Blocks(h, data, blocks);
  Sha1BlocksPortable(h + 4, data, blocks);
}

#ifdef VNX_HAVE_SHA_NI
// The schedule words sit in groups of four at a stride of eight, so that
// the AVX2 form can compute two blocks' schedules in the two halves of its
// registers (its per-lane shuffles and shifts are exactly the 128-bit
// ones); block 1's words follow block 0's in each group.
__attribute__((target("ssse3"))) void PairBlocksSsse3(uint32_t* h, const uint8_t* data,
                                                      size_t blocks) {
  SHA1V_CONSTANTS;
  alignas(32) uint32_t wk[160];
  for (; blocks > 0; --blocks, data += 64) {
    SHA1V_SCHEDULE(data, wk, 8);
    PairRounds<false>(h, data, wk);
  }
}

__attribute__((target("avx2,bmi,bmi2"))) void PairBlocksAvx2(uint32_t* h, const uint8_t* data,
                                                         size_t blocks) {
  const __m256i swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL,
                                         0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m256i k1 = _mm256_set1_epi32(0x5A827999), k2 = _mm256_set1_epi32(0x6ED9EBA1);
  const __m256i k3 = _mm256_set1_epi32(int(0x8F1BBCDCu)), k4 = _mm256_set1_epi32(int(0xCA62C1D6u));
  alignas(32) uint32_t wk[160];
  for (; blocks >= 2; blocks -= 2, data += 128) {
    __m256i w[20];
#pragma GCC unroll 20
    for (int g = 0; g < 4; ++g) {
      __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g));
      __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 64 + 16 * g));
      w[g] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
    }
#pragma GCC unroll 20
    for (int g = 4; g < 8; ++g) {
      __m256i t = _mm256_xor_si256(_mm256_srli_si256(w[g - 1], 4), w[g - 2]);
      t = _mm256_xor_si256(t, _mm256_alignr_epi8(w[g - 3], w[g - 4], 8));
      t = _mm256_xor_si256(t, w[g - 4]);
      __m256i r = _mm256_or_si256(_mm256_slli_epi32(t, 1), _mm256_srli_epi32(t, 31));
      __m256i first = _mm256_slli_si256(t, 12);
      first = _mm256_or_si256(_mm256_slli_epi32(first, 2), _mm256_srli_epi32(first, 30));
      w[g] = _mm256_xor_si256(r, first);
    }
#pragma GCC unroll 20
    for (int g = 8; g < 20; ++g) {
      __m256i t = _mm256_xor_si256(_mm256_alignr_epi8(w[g - 1], w[g - 2], 8), w[g - 4]);
      t = _mm256_xor_si256(t, w[g - 7]);
      t = _mm256_xor_si256(t, w[g - 8]);
      w[g] = _mm256_or_si256(_mm256_slli_epi32(t, 2), _mm256_srli_epi32(t, 30));
    }
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      __m256i k = g < 5 ? k1 : g < 10 ? k2 : g < 15 ? k3 : k4;
      _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * g), _mm256_add_epi32(w[g], k));
    }
    // Through memory, not extracted from the registers (see the schedule).
    __asm__("" : "+m"(wk));
    PairRounds<true>(h, data, wk);
    PairRounds<true>(h, data + 64, wk + 4);
  }
  if (blocks > 0) {
    SHA1V_CONSTANTS;
    SHA1V_SCHEDULE(data, wk, 8);
    PairRounds<true>(h, data, wk);
  }
}


// With the CPU's SHA instructions, SHA-1's rounds run on the vector units
// while MD5's chain of dependent steps runs on the integer units: woven
// into one loop, four MD5 steps after each group of four SHA-1 rounds, the
// two proceed side by side, and the pair takes about as long as MD5 alone.
#define PAIR_M4(FM, k0, t0, s0, k1, t1, s1, k2, t2, s2, k3, t3, s3) \
  PAIR_ML(FM, ma, mb, mc, md, k0, t0, s0)                           \
  PAIR_ML(FM, md, ma, mb, mc, k1, t1, s1)                           \
  PAIR_ML(FM, mc, md, ma, mb, k2, t2, s2)                           \
  PAIR_ML(FM, mb, mc, md, ma, k3, t3, s3)

__attribute__((target("sha,ssse3,sse4.1"))) void PairBlocksHardware(uint32_t* h, const uint8_t* data,
                                                                    size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  __m128i e0 = _mm_set_epi32(int(h[8]), 0, 0, 0);
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  uint32_t a0 = h[0], b0 = h[1], c0 = h[2], d0 = h[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t ma = a0, mb = b0, mc = c0, md = d0;
    __m128i abcdSave = abcd, e0Save = e0, e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), mask);
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    PAIR_M4(MD5_F, 0, 0xd76aa478, 7, 1, 0xe8c7b756, 12, 2, 0x242070db, 17, 3, 0xc1bdceee, 22)
    SHA1NI_GROUP(1, e1, e0, m1, m2, m3, m0)
    PAIR_M4(MD5_F, 4, 0xf57c0faf, 7, 5, 0x4787c62a, 12, 6, 0xa8304613, 17, 7, 0xfd469501, 22)
    SHA1NI_GROUP(2, e0, e1, m2, m3, m0, m1)
    PAIR_M4(MD5_F, 8, 0x698098d8, 7, 9, 0x8b44f7af, 12, 10, 0xffff5bb1, 17, 11, 0x895cd7be, 22)
    SHA1NI_GROUP(3, e1, e0, m3, m0, m1, m2)
    PAIR_M4(MD5_F, 12, 0x6b901122, 7, 13, 0xfd987193, 12, 14, 0xa679438e, 17, 15, 0x49b40821, 22)
    SHA1NI_GROUP(4, e0, e1, m0, m1, m2, m3)
    PAIR_M4(MD5_G, 1, 0xf61e2562, 5, 6, 0xc040b340, 9, 11, 0x265e5a51, 14, 0, 0xe9b6c7aa, 20)
    SHA1NI_GROUP(5, e1, e0, m1, m2, m3, m0)
    PAIR_M4(MD5_G, 5, 0xd62f105d, 5, 10, 0x02441453, 9, 15, 0xd8a1e681, 14, 4, 0xe7d3fbc8, 20)
    SHA1NI_GROUP(6, e0, e1, m2, m3, m0, m1)
    PAIR_M4(MD5_G, 9, 0x21e1cde6, 5, 14, 0xc33707d6, 9, 3, 0xf4d50d87, 14, 8, 0x455a14ed, 20)
    SHA1NI_GROUP(7, e1, e0, m3, m0, m1, m2)
    PAIR_M4(MD5_G, 13, 0xa9e3e905, 5, 2, 0xfcefa3f8, 9, 7, 0x676f02d9, 14, 12, 0x8d2a4c8a, 20)
    SHA1NI_GROUP(8, e0, e1, m0, m1, m2, m3)
    PAIR_M4(MD5_H, 5, 0xfffa3942, 4, 8, 0x8771f681, 11, 11, 0x6d9d6122, 16, 14, 0xfde5380c, 23)
    SHA1NI_GROUP(9, e1, e0, m1, m2, m3, m0)
    PAIR_M4(MD5_H, 1, 0xa4beea44, 4, 4, 0x4bdecfa9, 11, 7, 0xf6bb4b60, 16, 10, 0xbebfbc70, 23)
    SHA1NI_GROUP(10, e0, e1, m2, m3, m0, m1)
    PAIR_M4(MD5_H, 13, 0x289b7ec6, 4, 0, 0xeaa127fa, 11, 3, 0xd4ef3085, 16, 6, 0x04881d05, 23)
    SHA1NI_GROUP(11, e1, e0, m3, m0, m1, m2)
    PAIR_M4(MD5_H, 9, 0xd9d4d039, 4, 12, 0xe6db99e5, 11, 15, 0x1fa27cf8, 16, 2, 0xc4ac5665, 23)
    SHA1NI_GROUP(12, e0, e1, m0, m1, m2, m3)
    PAIR_M4(MD5_I, 0, 0xf4292244, 6, 7, 0x432aff97, 10, 14, 0xab9423a7, 15, 5, 0xfc93a039, 21)
    SHA1NI_GROUP(13, e1, e0, m1, m2, m3, m0)
    PAIR_M4(MD5_I, 12, 0x655b59c3, 6, 3, 0x8f0ccc92, 10, 10, 0xffeff47d, 15, 1, 0x85845dd1, 21)
    SHA1NI_GROUP(14, e0, e1, m2, m3, m0, m1)
    PAIR_M4(MD5_I, 8, 0x6fa87e4f, 6, 15, 0xfe2ce6e0, 10, 6, 0xa3014314, 15, 13, 0x4e0811a1, 21)
    SHA1NI_GROUP(15, e1, e0, m3, m0, m1, m2)
    PAIR_M4(MD5_I, 4, 0xf7537e82, 6, 11, 0xbd3af235, 10, 2, 0x2ad7d2bb, 15, 9, 0xeb86d391, 21)
    SHA1NI_GROUP(16, e0, e1, m0, m1, m2, m3)
    SHA1NI_GROUP(17, e1, e0, m1, m2, m3, m0)
    SHA1NI_GROUP(18, e0, e1, m2, m3, m0, m1)
    SHA1NI_GROUP(19, e1, e0, m3, m0, m1, m2)
    e0 = _mm_sha1nexte_epu32(e0, e0Save);
    abcd = _mm_add_epi32(abcd, abcdSave);
    a0 += ma;
    b0 += mb;
    c0 += mc;
    d0 += md;
  }
  h[0] = a0;
  h[1] = b0;
  h[2] = c0;
  h[3] = d0;
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), abcd);
  h[8] = uint32_t(_mm_extract_epi32(e0, 3));
}

// Same check as for SHA-1 alone, against the separate portable rounds.
// Three blocks: a pair of blocks and a single one.
bool PairAgreesWithPortable(BlocksFn candidate) {
  uint8_t sample[192];
  for (int i = 0; i < 192; ++i) sample[i] = uint8_t(i * 37 + 11);
  uint32_t mine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint32_t reference[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  candidate(mine, sample, 3);
  PairBlocksPortable(reference, sample, 3);
  return std::memcmp(mine, reference, sizeof mine) == 0;
}
#endif

BlocksFn ChoosePair() {
#ifdef VNX_HAVE_SHA_NI
  if (CPU_HAS_SHA && PairAgreesWithPortable(PairBlocksHardware)) return PairBlocksHardware;
  if (VECTOR_LEVEL >= 2 && PairAgreesWithPortable(PairBlocksAvx2)) return PairBlocksAvx2;
  if (VECTOR_LEVEL >= 1 && PairAgreesWithPortable(PairBlocksSsse3)) return PairBlocksSsse3;
#endif
  return PairBlocksPortable;
}

const BlocksFn PAIR_FAST = ChoosePair();

void PairBlocks(uint32_t* h, const uint8_t* data, size_t blocks) {
  if (allowHardware.load(std::memory_order_relaxed)) {
    PAIR_FAST(h, data, blocks);
  } else {
    PairBlocksPortable(h, data, blocks);
  }
}

#undef PAIR_MI
#undef PAIR_SF1
#undef PAIR_SF2
#undef PAIR_SF3
#undef PAIR_M
#undef PAIR_ML
#undef PAIR_S
#undef PAIR_GROUP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP
#ifdef VNX_HAVE_SHA_NI
#undef SHA1NI_GROUP
#undef PAIR_M4
#undef SHA1V_CONSTANTS
#undef SHA1V_SCHEDULE
#undef SHA1V_F1
#undef SHA1V_F2
#undef SHA1V_F3
#endif

// ---- MD5 and SHA-1 callbacks ---------------------------------------------

int BlockBegin(HashContext* context, const uint32_t* initial, int words) {
  auto* state = static_cast<BlockState*>(AllocState(context, sizeof(BlockState)));
  if (state == nullptr) return HASH_NO_MEMORY;
  for (int i = 0; i < words; ++i) state->h[i] = initial[i];
  context->algorithmState = state;
  return HASH_OK;
}

constexpr uint32_t MD5_INITIAL[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr uint32_t SHA1_INITIAL[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                      0xC3D2E1F0u};

int Md5Begin(HashContext* context) { return BlockBegin(context, MD5_INITIAL, 4); }

int Md5Update(HashContext* context, const void* bytes, uint64_t length) {
  BlockUpdate(static_cast<BlockState*>(context->algorithmState),
              static_cast<const uint8_t*>(bytes), length, Md5Blocks);
  return HASH_OK;
}

int Md5End(uint8_t* digest, HashContext* context) {
  auto* state = static_cast<BlockState*>(context->algorithmState);
  BlockFinish(state, Md5Blocks, false);
  std::memset(digest, 0, HASH_DIGEST_SIZE);
  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, state->h[i]);
  std::memset(state, 0, sizeof *state);
  return HASH_OK;
}

int Sha1Begin(HashContext* context) { return BlockBegin(context, SHA1_INITIAL, 5); }

int Sha1Update(HashContext* context, const void* bytes, uint64_t length) {
  BlockUpdate(static_cast<BlockState*>(context->algorithmState),
              static_cast<const uint8_t*>(bytes), length, Sha1Blocks);
  return HASH_OK;
}

int Sha1End(uint8_t* digest, HashContext* context) {
  auto* state = static_cast<BlockState*>(context->algorithmState);
  BlockFinish(state, Sha1Blocks, true);
  std::memset(digest, 0, HASH_DIGEST_SIZE);
  for (int i = 0; i < 5; ++i) StoreBE32(digest + 4 * i, state->h[i]);
  std::memset(state, 0, sizeof *state);
  return HASH_OK;
}

// ---- MD5SHA1 -------------------------------------------------------------

// One block buffer and count for both digests, so that each block is read
// once and both sets of rounds run in the same loop.
int PairBegin(HashContext* context) {
  auto* state = static_cast<BlockState*>(AllocState(context, sizeof(BlockState)));
  if (state == nullptr) return HASH_NO_MEMORY;
  for (int i = 0; i < 4; ++i) state->h[i] = MD5_INITIAL[i];
  for (int i = 0; i < 5; ++i) state->h[4 + i] = SHA1_INITIAL[i];
  context->algorithmState = state;
  return HASH_OK;
}

int PairUpdate(HashContext* context, const void* bytes, uint64_t length) {
  BlockUpdate(static_cast<BlockState*>(context->algorithmState),
              static_cast<const uint8_t*>(bytes), length, PairBlocks);
  return HASH_OK;
}

// The two paddings differ (byte order of the bit count), so each digest
// finishes on its own copy of the buffered tail.
int PairEnd(uint8_t* digest, HashContext* context) {
  auto* state = static_cast<BlockState*>(context->algorithmState);
  BlockState md5 = *state, sha1 = *state;
  for (int i = 0; i < 5; ++i) sha1.h[i] = state->h[4 + i];
  BlockFinish(&md5, Md5Blocks, false);
  BlockFinish(&sha1, Sha1Blocks, true);
  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, md5.h[i]);
  for (int i = 0; i < 4; ++i) StoreBE32(digest + 16 + 4 * i, sha1.h[i]);
  std::memset(&md5, 0, sizeof md5);
  std::memset(&sha1, 0, sizeof sha1);
  std::memset(state, 0, sizeof *state);
  return HASH_OK;
}

}  // namespace

const DigestCallbacks HASH_CRC32 = {CrcBegin, CrcUpdate, CrcEnd};
const DigestCallbacks HASH_MD5 = {Md5Begin, Md5Update, Md5End};
const DigestCallbacks HASH_SHA1 = {Sha1Begin, Sha1Update, Sha1End};
const DigestCallbacks MD5SHA1 = {PairBegin, PairUpdate, PairEnd};

int v3HashBegin(HashContext* context, HashBeginFn begin, HashUpdateFn update, HashEndFn end) {
  if (context == nullptr || begin == nullptr || update == nullptr || end == nullptr) {
    return HASH_BAD_ARGUMENT;
  }
  int rc = begin(context);
  if (rc != 0) return rc;
  context->begin = begin;
  context->update = update;
  context->end = end;
  context->state = HASH_STATE_BEGUN;
  return HASH_OK;
}

namespace {
bool Begun(const HashContext* context) {
  return (context->state == HASH_STATE_BEGUN || context->state == HASH_STATE_DATA) &&
         context->algorithmState != nullptr;
}
}  // namespace

int v3HashUpdate(HashContext* context, const void* bytes, uint64_t length) {
  if (context == nullptr || bytes == nullptr) return HASH_BAD_ARGUMENT;
  if (!Begun(context)) return HASH_NOT_BEGUN;
  context->state = HASH_STATE_DATA;
  if (length == 0) return HASH_OK;
  return context->update(context, bytes, length);
}

int v3HashEnd(uint8_t* digest, HashContext* context) {
  if (digest == nullptr || context == nullptr) return HASH_BAD_ARGUMENT;
  if (!Begun(context)) return HASH_NOT_BEGUN;
  int rc = context->end(digest, context);
  v3MemFree(context->algorithmState);
  std::memset(context, 0, sizeof *context);
  return rc;
}

int v3HashCompare(const uint8_t* a, const uint8_t* b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  uint8_t diff = 0;
  for (uint32_t i = 0; i < HASH_DIGEST_SIZE; ++i) diff |= a[i] ^ b[i];
  return diff == 0 ? 1 : 0;
}

bool v3HashSha1Accelerated() {
  return SHA1_FAST != Sha1BlocksPortable && allowHardware.load(std::memory_order_relaxed);
}

void v3HashAllowAcceleration(bool allow) { allowHardware.store(allow); }
