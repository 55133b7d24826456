// The FIFO byte buffer: growth in whole steps, order of bytes, refusals, and
// puts that follow gets staying inside the storage.
#include "v3/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

TEST(ByteBuffer, GrowsInWholeStepsAndKeepsOrder) {
  ByteBuffer b{};
  ASSERT_EQ(v3BufferInit(&b, 1024, BUFFER_FIFO, 1024, nullptr, 0), 0);
  const auto data = Pattern(3000, 1);
  ASSERT_EQ(v3BufferPut(&b, data.data(), 1000), 0);
  EXPECT_EQ(b.capacity, 1024u);
  ASSERT_EQ(v3BufferPut(&b, data.data() + 1000, 2000), 0);
  EXPECT_EQ(b.capacity, 3072u);
  EXPECT_EQ(v3BufferCount(&b), 3000u);

  std::vector<uint8_t> out(5000);
  EXPECT_EQ(v3BufferGet(out.data(), 5000, &b), 3000u);
  out.resize(3000);
  EXPECT_EQ(out, data);
  EXPECT_EQ(v3BufferCount(&b), 0u);
  EXPECT_EQ(v3BufferGet(out.data(), 10, &b), 0u);
  v3BufferFree(&b);
  EXPECT_EQ(b.mode, 0u);
  EXPECT_EQ(b.storage, nullptr);

  // Missing 5000 bytes with a step of 4096: two steps.
  ASSERT_EQ(v3BufferInit(&b, 16, BUFFER_FIFO, 4096, nullptr, 0), 0);
  const auto big = Pattern(5016, 3);
  ASSERT_EQ(v3BufferPut(&b, big.data(), big.size()), 0);
  EXPECT_EQ(b.capacity, 16u + 8192u);
  v3BufferFree(&b);
}

TEST(ByteBuffer, InitAndPutRefusals) {
  ByteBuffer b{};
  EXPECT_EQ(v3BufferInit(nullptr, 16, BUFFER_FIFO, 16, nullptr, 0), -4);
  EXPECT_EQ(v3BufferInit(&b, 16, 3, 16, nullptr, 0), -3);
  EXPECT_EQ(v3BufferInit(&b, 0, BUFFER_FIFO, 16, nullptr, 0), -1);
  EXPECT_EQ(b.mode, 0u);

  // Initial bytes that do not fit with no growth: the put's code, and the
  // record is left free for another attempt.
  EXPECT_EQ(v3BufferInit(&b, 4, BUFFER_FIFO, 0, "abcdefgh", 8), -2);
  EXPECT_EQ(b.mode, 0u);
  ASSERT_EQ(v3BufferInit(&b, 8, BUFFER_MODE2, 0, "abcdefgh", 8), 0);
  EXPECT_EQ(v3BufferInit(&b, 8, BUFFER_FIFO, 0, nullptr, 0), -2);  // already set up
  EXPECT_EQ(v3BufferPut(&b, "x", 1), -2);                           // full, no growth
  EXPECT_EQ(v3BufferCount(&b), 8u);
  EXPECT_EQ(v3BufferPut(&b, nullptr, 1), -1);
  EXPECT_EQ(v3BufferPut(&b, nullptr, 0), 0);

  char out[9] = {};
  EXPECT_EQ(v3BufferGet(out, 8, &b), 8u);
  EXPECT_STREQ(out, "abcdefgh");
  EXPECT_EQ(v3BufferReset(&b), 0);
  EXPECT_EQ(v3BufferReset(nullptr), -4);
  EXPECT_EQ(v3BufferGet(out, 8, nullptr), 0u);
  EXPECT_EQ(v3BufferCount(nullptr), 0u);
  v3BufferFree(&b);
  v3BufferFree(nullptr);

  ByteBuffer unset{};
  EXPECT_EQ(v3BufferPut(&unset, "x", 1), -1);
}

// Interleaved puts and gets: every byte comes out once, in order, and no
// put writes beyond the storage (the sanitizer build checks the bounds).
TEST(ByteBuffer, PutsAfterGetsStayInsideStorage) {
  for (uint64_t step : {uint64_t(0), uint64_t(7), uint64_t(64)}) {
    SCOPED_TRACE(step);
    ByteBuffer b{};
    ASSERT_EQ(v3BufferInit(&b, 64, BUFFER_FIFO, step, nullptr, 0), 0);
    std::string in, out;
    uint8_t next = 0;
    for (int round = 0; round < 200; ++round) {
      const uint64_t putSize = (round * 13) % 40 + 1;
      std::string chunk;
      for (uint64_t i = 0; i < putSize; ++i) chunk.push_back(char(next++));
      const bool fits = v3BufferCount(&b) + putSize <= 64;
      const int rc = v3BufferPut(&b, chunk.data(), chunk.size());
      if (step == 0 && !fits) {
        ASSERT_EQ(rc, -2);
        next = uint8_t(next - putSize);
      } else {
        ASSERT_EQ(rc, 0);
        in += chunk;
      }
      ASSERT_LE(b.writePosition, b.capacity);
      ASSERT_EQ(b.count, uint64_t(in.size() - out.size()));
      if (b.count > 0) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(v3BufferData(&b)), b.count),
                  in.substr(out.size()));
      }
      char got[64];
      const uint64_t took = v3BufferGet(got, (round * 11) % 37 + 1, &b);
      out.append(got, took);
    }
    char rest[4096];
    const uint64_t took = v3BufferGet(rest, sizeof(rest), &b);
    out.append(rest, took);
    EXPECT_EQ(out, in);
    if (step == 0) {
      EXPECT_EQ(b.capacity, 64u);  // never grew, yet never overflowed
    }
    v3BufferFree(&b);
  }
}

TEST(ByteBuffer, DataShowsHeldBytesOldestFirst) {
  ByteBuffer b{};
  ASSERT_EQ(v3BufferInit(&b, 8, BUFFER_FIFO, 8, "head\r\n\r\nbody", 12), 0);
  char skip[4];
  ASSERT_EQ(v3BufferGet(skip, 4, &b), 4u);
  ASSERT_EQ(v3BufferCount(&b), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v3BufferData(&b)), 8), "\r\n\r\nbody");
  v3BufferGet(nullptr, 8, &b);  // discards
  EXPECT_EQ(v3BufferData(&b), nullptr);
  v3BufferFree(&b);
}

}  // namespace
