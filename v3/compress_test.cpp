// Compression kind tests against the bzip2 command-line tool: its streams
// (small, empty, multi-block, truncated, followed by other bytes) decode as
// documented whole or in random slices, data that is not bzip2 fails
// cleanly, and the encoder's output is accepted by the tool.
#include "v3/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "testing/support.h"
#include "v3/buffer.h"

namespace {

std::string Drain(ByteBuffer* b) {
  std::string s(v3BufferCount(b), '\0');
  v3BufferGet(s.data(), s.size(), b);
  return s;
}

// Compressible data with some randomness: words from a small vocabulary.
std::string Text(size_t n, uint32_t seed) {
  static const char* words[] = {"core ", "unit ", "queue ", "work ", "vornex ", "\n", "42 "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += rng() % 9 == 0 ? std::string(1, char(rng())) : words[rng() % 7];
  s.resize(n);
  return s;
}

// bzip2 -c with the given block size, through files in dir.
std::string Bzip2(const vnxtest::TempDir& dir, const std::string& data, int blockSize) {
  vnxtest::WriteFile(dir / "plain", data);
  std::string out;
  EXPECT_EQ(vnxtest::Shell("bzip2 -c -" + std::to_string(blockSize) + " " + dir / "plain", &out),
            0);
  return out;
}

struct Decoded {
  int dataResult = 0;
  int endResult = 0;
  std::string output;
};

// Decodes stream in slices of the given sizes (cycled; empty: one call).
Decoded Decode(const std::string& stream, const std::vector<size_t>& slices = {}) {
  Decoded d;
  ByteBuffer out{};
  TransformContext context{};
  EXPECT_EQ(v3DecompressInit(&out, &context), 0);
  size_t pos = 0, k = 0;
  while (pos < stream.size() && d.dataResult == 0) {
    size_t n = slices.empty() ? stream.size() : slices[k++ % slices.size()];
    if (n > stream.size() - pos) n = stream.size() - pos;
    d.dataResult = v3Decompress(&out, &context, stream.data() + pos, n);
    pos += n;
  }
  d.endResult = v3DecompressEnd(&out, &context);
  EXPECT_EQ(context.algorithmState, nullptr);
  d.output = Drain(&out);
  v3BufferFree(&out);
  return d;
}

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vnxtest::FindProgram("bzip2").empty()) GTEST_SKIP() << "bzip2 missing";
  }
  vnxtest::TempDir dir;
};

TEST_F(CompressTest, DecodesStreamsOfTheTool) {
  struct Case {
    const char* what;
    std::string data;
    int blockSize;
  };
  const Case cases[] = {
      {"small", "Vornex core bundle payload\n", 9},
      {"empty", "", 9},
      {"multi-block", Text(3500000, 1), 1},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stream = Bzip2(dir, c.data, c.blockSize);
    Decoded whole = Decode(stream);
    EXPECT_EQ(whole.dataResult, 0);
    EXPECT_EQ(whole.endResult, 0);
    EXPECT_EQ(whole.output, c.data);
    // Slices of the sizes the bundle unpacker uses, and random ones.
    EXPECT_EQ(Decode(stream, {131072}).output, c.data);
    std::vector<size_t> random;
    for (int i = 0; i < 20; ++i) random.push_back(rng() % (i % 2 ? 7 : 70000));
    Decoded sliced = Decode(stream, random);
    EXPECT_EQ(sliced.dataResult, 0);
    EXPECT_EQ(sliced.output, c.data);
  }
}

TEST_F(CompressTest, TruncatedStreamGivesTheCompletedBlocks) {
  std::string data = Text(1500000, 2);
  std::string stream = Bzip2(dir, data, 1);
  for (size_t cut : {stream.size() / 2, stream.size() - 20, size_t(100)}) {
    SCOPED_TRACE(cut);
    Decoded d = Decode(stream.substr(0, cut));
    EXPECT_EQ(d.dataResult, 0);
    EXPECT_EQ(d.endResult, 0);  // no check for the end-of-stream mark
    EXPECT_LT(d.output.size(), data.size());
    EXPECT_EQ(d.output, data.substr(0, d.output.size()));
  }
  // Cut in the second half: at least the first blocks are there.
  EXPECT_GT(Decode(stream.substr(0, stream.size() / 2)).output.size(), data.size() / 4);
}

// A stream cut just after the end of block k yields exactly blocks 1..k,
// also when the cut leaves bzip2 no input to go on with while it still
// holds the block's output.
// Block boundaries and sizes come from bzip2recover and the tool itself.
TEST_F(CompressTest, CutAfterABlockGivesExactlyTheBlocksBeforeIt) {
  if (vnxtest::FindProgram("bzip2recover").empty()) GTEST_SKIP() << "bzip2recover missing";
  std::string data = Text(450000, 7);
  std::string stream = Bzip2(dir, data, 1);
  vnxtest::WriteFile(dir / "whole.bz2", stream);
  std::string report;
  ASSERT_EQ(vnxtest::Shell("cd " + dir.path() + " && bzip2recover whole.bz2 2>&1", &report), 0);
  std::vector<uint64_t> blockEnds;  // last bit of each block
  for (size_t at = report.find("runs from"); at != std::string::npos;
       at = report.find("runs from", at + 1)) {
    unsigned long long from = 0, to = 0;
    ASSERT_EQ(std::sscanf(report.c_str() + at, "runs from %llu to %llu", &from, &to), 2);
    blockEnds.push_back(to);
  }
  ASSERT_GE(blockEnds.size(), 3u) << report;
  size_t expected = 0;
  for (size_t k = 0; k + 1 < blockEnds.size(); ++k) {
    char name[48];
    std::snprintf(name, sizeof name, "rec%05zuwhole.bz2", k + 1);
    std::string block;
    ASSERT_EQ(vnxtest::Shell("bzip2 -dc " + dir / name, &block), 0);
    expected += block.size();
    // Right at the byte holding the block's last bit, and one byte later.
    size_t end = size_t((blockEnds[k] + 1 + 7) / 8);
    for (size_t cut : {end, end + 1}) {
      Decoded d = Decode(stream.substr(0, cut));
      EXPECT_EQ(d.dataResult, 0);
      EXPECT_EQ(d.output.size(), expected) << "cut at " << cut << " after block " << k + 1;
      EXPECT_EQ(d.output, data.substr(0, d.output.size()));
    }
  }
}

TEST_F(CompressTest, BytesAfterTheStream) {
  std::string data = Text(200000, 3);
  std::string stream = Bzip2(dir, data, 9);
  // In the same call: ignored.
  Decoded d = Decode(stream + "signature bytes follow");
  EXPECT_EQ(d.dataResult, 0);
  EXPECT_EQ(d.output, data);
  // In a later call: a sequence error; the end call then cleans up.
  ByteBuffer out{};
  TransformContext context{};
  ASSERT_EQ(v3DecompressInit(&out, &context), 0);
  ASSERT_EQ(v3Decompress(&out, &context, stream.data(), stream.size()), 0);
  EXPECT_EQ(v3Decompress(&out, &context, "x", 0), 0);  // an empty call does nothing
  EXPECT_EQ(v3Decompress(&out, &context, "more", 4), COMPRESS_STREAM_ERROR);
  EXPECT_EQ(context.state, TRANSFORM_STATE_FAILED);
  EXPECT_EQ(v3DecompressEnd(&out, &context), 0);
  EXPECT_EQ(Drain(&out), data);
  v3BufferFree(&out);
}

TEST_F(CompressTest, DataThatIsNotBzip2) {
  for (const std::string& junk :
       {std::string("hello, this is not compressed"), std::string("BZh9") + std::string(60, 'x'),
        std::string("BZh0")}) {
    ByteBuffer out{};
    TransformContext context{};
    ASSERT_EQ(v3DecompressInit(&out, &context), 0);
    EXPECT_EQ(v3Decompress(&out, &context, junk.data(), junk.size()), COMPRESS_STREAM_ERROR)
        << junk;
    EXPECT_EQ(context.state, TRANSFORM_STATE_FAILED);
    EXPECT_EQ(v3DecompressEnd(&out, &context), 0);
    EXPECT_EQ(context.state, TRANSFORM_STATE_FINISHED);
    EXPECT_EQ(context.algorithmState, nullptr);
    v3BufferFree(&out);
  }
}

TEST_F(CompressTest, RandomGarbageNeverCrashes) {
  std::mt19937 rng(9);
  std::string valid = Bzip2(dir, Text(50000, 4), 1);
  for (int i = 0; i < 200; ++i) {
    std::string s = valid;
    if (i % 2 == 0) {
      for (int k = 0; k < 4; ++k) s[4 + rng() % (s.size() - 4)] = char(rng());
    } else {
      s.resize(rng() % 200);
      for (char& c : s) c = char(rng());
    }
    Decoded d = Decode(s, {1 + rng() % 5000});
    EXPECT_TRUE(d.dataResult == 0 || d.dataResult == COMPRESS_STREAM_ERROR);
  }
}

// Collects what a sink receives; refuses the chunk numbered refuseAt.
struct Collected {
  std::string bytes;
  int chunks = 0;
  uint32_t largest = 0;
  int refuseAt = -1;
};
int Collect(void* user, const uint8_t* bytes, uint32_t length) {
  auto* c = static_cast<Collected*>(user);
  if (c->chunks++ == c->refuseAt) return -1;
  c->bytes.append(reinterpret_cast<const char*>(bytes), length);
  c->largest = std::max(c->largest, length);
  return 0;
}

TEST_F(CompressTest, SinkTakesTheOutputInChunksAndTheBufferStaysEmpty) {
  // A multi-block stream decoded in random slices: the sink sees every
  // byte in order, in chunks of at most 64 KiB, and nothing piles up in
  // the output buffer. The end mark is reported only once decoded.
  std::string data = Text(1500000, 8);
  std::string stream = Bzip2(dir, data, 1);
  ByteBuffer out{};
  TransformContext context{};
  ASSERT_EQ(v3DecompressInit(&out, &context), 0);
  Collected c;
  ASSERT_EQ(v3DecompressSetSink(&context, Collect, &c), 0);
  std::mt19937 rng(3);
  for (size_t pos = 0; pos < stream.size();) {
    size_t n = std::min<size_t>(1 + rng() % 20000, stream.size() - pos);
    ASSERT_EQ(v3Decompress(&out, &context, stream.data() + pos, n), 0);
    pos += n;
    EXPECT_EQ(v3BufferCount(&out), 0u);
    EXPECT_EQ(v3DecompressReachedEnd(&context), pos == stream.size());
  }
  ASSERT_EQ(v3DecompressEnd(&out, &context), 0);
  v3BufferFree(&out);
  EXPECT_TRUE(c.bytes == data);
  EXPECT_LE(c.largest, COMPRESS_CHUNK_SIZE);
  EXPECT_GT(c.chunks, 1);
}

TEST_F(CompressTest, RefusingSinkFailsTheDataCallAndMisuseIsRefused) {
  std::string stream = Bzip2(dir, Text(300000, 9), 9);
  ByteBuffer out{};
  TransformContext context{};
  Collected c;
  EXPECT_EQ(v3DecompressSetSink(&context, Collect, &c), -1);  // not initialised
  ASSERT_EQ(v3DecompressInit(&out, &context), 0);
  EXPECT_EQ(v3DecompressSetSink(&context, nullptr, &c), -1);
  c.refuseAt = 2;
  ASSERT_EQ(v3DecompressSetSink(&context, Collect, &c), 0);
  EXPECT_EQ(v3Decompress(&out, &context, stream.data(), stream.size()), COMPRESS_SINK_FAILED);
  EXPECT_EQ(c.chunks, 3);
  EXPECT_FALSE(v3DecompressReachedEnd(&context));
  EXPECT_EQ(v3DecompressEnd(&out, &context), 0);  // the clean-up after a failure
  v3BufferFree(&out);

  // An encoder has no sink.
  ByteBuffer encoded{};
  TransformContext encoder{};
  ASSERT_EQ(v3CompressInit(&encoded, &encoder, 9), 0);
  EXPECT_EQ(v3DecompressSetSink(&encoder, Collect, &c), -1);
  EXPECT_FALSE(v3DecompressReachedEnd(&encoder));
  EXPECT_EQ(v3TransformEnd(&encoded, &encoder), 0);
  v3BufferFree(&encoded);
}

TEST_F(CompressTest, EncoderOutputDecodesWithTheTool) {
  std::string data = Text(700000, 6);
  for (uint32_t blockSize : {1u, 9u}) {
    ByteBuffer out{};
    TransformContext context{};
    ASSERT_EQ(v3CompressInit(&out, &context, blockSize), 0);
    std::mt19937 rng(blockSize);
    for (size_t pos = 0; pos < data.size();) {
      size_t n = std::min<size_t>(rng() % 90000, data.size() - pos);
      ASSERT_EQ(v3TransformData(&out, &context, data.data() + pos, n), 0);
      pos += n;
    }
    ASSERT_EQ(v3TransformEnd(&out, &context), 0);
    vnxtest::WriteFile(dir / "ours.bz2", Drain(&out));
    v3BufferFree(&out);
    std::string plain;
    ASSERT_EQ(vnxtest::Shell("bzip2 -dc " + dir / "ours.bz2", &plain), 0);
    EXPECT_EQ(plain, data) << blockSize;
  }
  for (uint32_t bad : {0u, 10u}) {
    ByteBuffer out{};
    TransformContext context{};
    EXPECT_EQ(v3CompressInit(&out, &context, bad), COMPRESS_BAD_BLOCK_SIZE);
    EXPECT_EQ(out.mode, 0u);
  }
}

}  // namespace
