// Transform engine tests with a scripted kind: argument checks, the state
// machine and its clean-up paths, and the per-context lock.
#include "v3/transform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "v3/buffer.h"
#include "v3/memory.h"

namespace {

// What the scripted kind does, and what it saw.
struct Script {
  int initResult = 0;
  int dataResult = 0;
  int endResult = 0;
  uint32_t initParameter = 0;
  void* initParameter2 = nullptr;
  int endCalls = 0;
  uint32_t stateAtLastEnd = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
} script;

int FakeInit(TransformContext* context, uint32_t p1, void* p2) {
  script.initParameter = p1;
  script.initParameter2 = p2;
  if (script.initResult != 0) return script.initResult;
  context->algorithmState = v3MemAlloc(16, MEM_NORMAL);
  return 0;
}

// Echoes its input, then fails if told to (after appending).
int FakeData(ByteBuffer* out, TransformContext*, const void* bytes, uint64_t n) {
  if (script.inside.fetch_add(1) != 0) script.overlap = true;
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  int rc = v3BufferPut(out, bytes, n) == 0 ? script.dataResult : -99;
  script.inside.fetch_sub(1);
  return rc;
}

int FakeEnd(ByteBuffer* out, TransformContext* context) {
  ++script.endCalls;
  script.stateAtLastEnd = context->state;
  v3BufferPut(out, "!", 1);
  return script.endResult;
}

// Encoding marks its output so that the mode is visible.
int FakeEncodeData(ByteBuffer* out, TransformContext* c, const void* b, uint64_t n) {
  v3BufferPut(out, "E", 1);
  return FakeData(out, c, b, n);
}

constexpr TransformKind FAKE = {FakeInit, FakeEncodeData, FakeEnd, FakeInit, FakeData, FakeEnd};

std::string Drain(ByteBuffer* b) {
  std::string s(v3BufferCount(b), '\0');
  v3BufferGet(s.data(), s.size(), b);
  return s;
}

class TransformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script.initResult = script.dataResult = script.endResult = 0;
    script.endCalls = 0;
    script.overlap = false;
  }
  void TearDown() override { v3BufferFree(&out); }
  ByteBuffer out{};
  TransformContext context{};
};

TEST_F(TransformTest, BadArgumentsLeaveTheContextUntouched) {
  const TransformContext zero{};
  EXPECT_EQ(v3TransformInit(&out, &context, FAKE, 178, 0, nullptr), TRANSFORM_BAD_ARGUMENT);
  EXPECT_EQ(v3TransformInit(nullptr, &context, FAKE, TRANSFORM_DECODE, 0, nullptr), -1);
  EXPECT_EQ(v3TransformInit(&out, nullptr, FAKE, TRANSFORM_DECODE, 0, nullptr), -1);
  for (int missing = 0; missing < 6; ++missing) {
    TransformKind kind = FAKE;
    if (missing == 0) kind.encodeInit = nullptr;
    if (missing == 1) kind.encodeData = nullptr;
    if (missing == 2) kind.encodeEnd = nullptr;
    if (missing == 3) kind.decodeInit = nullptr;
    if (missing == 4) kind.decodeData = nullptr;
    if (missing == 5) kind.decodeEnd = nullptr;
    EXPECT_EQ(v3TransformInit(&out, &context, kind, TRANSFORM_DECODE, 0, nullptr), -1) << missing;
  }
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
  EXPECT_EQ(out.mode, 0u);
  EXPECT_EQ(v3TransformData(&out, &context, nullptr, 0), -1);
  EXPECT_EQ(v3TransformData(nullptr, &context, "x", 1), -1);
  EXPECT_EQ(v3TransformEnd(nullptr, &context), -1);
  EXPECT_EQ(v3TransformEnd(&out, nullptr), -1);
}

TEST_F(TransformTest, LifecycleAndCallingOrder) {
  int block = 0;
  // Data before any init.
  EXPECT_EQ(v3TransformData(&out, &context, "x", 1), TRANSFORM_BAD_STATE);
  ASSERT_EQ(v3TransformInit(&out, &context, FAKE, TRANSFORM_DECODE, 7, &block), 0);
  EXPECT_EQ(context.state, TRANSFORM_STATE_READY);
  EXPECT_EQ(context.parameter, 7u);
  EXPECT_EQ(script.initParameter2, &block);
  EXPECT_EQ(out.mode, BUFFER_FIFO);
  EXPECT_EQ(out.capacity, 4096u);
  // A second init on a context in use.
  ByteBuffer other{};
  EXPECT_EQ(v3TransformInit(&other, &context, FAKE, TRANSFORM_DECODE, 0, nullptr),
            TRANSFORM_BAD_STATE);
  EXPECT_EQ(context.state, TRANSFORM_STATE_READY);
  ASSERT_EQ(v3TransformData(&out, &context, "ab", 2), 0);
  ASSERT_EQ(v3TransformData(&out, &context, "cd", 2), 0);
  EXPECT_EQ(context.state, TRANSFORM_STATE_ACTIVE);
  ASSERT_EQ(v3TransformEnd(&out, &context), 0);
  EXPECT_EQ(context.state, TRANSFORM_STATE_FINISHED);
  EXPECT_EQ(context.algorithmState, nullptr);
  EXPECT_EQ(Drain(&out), "abcd!");
  // After the end: no data, no second end (which marks the context failed).
  EXPECT_EQ(v3TransformData(&out, &context, "x", 1), TRANSFORM_BAD_STATE);
  EXPECT_EQ(v3TransformEnd(&out, &context), TRANSFORM_BAD_STATE);
  EXPECT_EQ(context.state, TRANSFORM_STATE_FAILED);
  EXPECT_EQ(script.endCalls, 1);
  // The context can be used again, here in the other mode.
  v3BufferFree(&out);
  ASSERT_EQ(v3TransformInit(&out, &context, FAKE, TRANSFORM_ENCODE, 0, nullptr), 0);
  ASSERT_EQ(v3TransformData(&out, &context, "z", 1), 0);
  ASSERT_EQ(v3TransformEnd(&out, &context), 0);
  EXPECT_EQ(Drain(&out), "Ez!");
  // End on a context that was never initialised.
  TransformContext fresh{};
  EXPECT_EQ(v3TransformEnd(&out, &fresh), TRANSFORM_BAD_STATE);
  EXPECT_EQ(fresh.state, TRANSFORM_STATE_FAILED);
}

TEST_F(TransformTest, FailuresAndCleanUp) {
  // A failing init returns its code and releases the buffer.
  script.initResult = -7;
  EXPECT_EQ(v3TransformInit(&out, &context, FAKE, TRANSFORM_DECODE, 0, nullptr), -7);
  EXPECT_EQ(out.mode, 0u);
  EXPECT_EQ(context.algorithmState, nullptr);
  script.initResult = 0;

  // A failing data call: its code, state 45, the output appended so far
  // kept; one end call cleans up (the end callback sees state 45).
  ASSERT_EQ(v3TransformInit(&out, &context, FAKE, TRANSFORM_DECODE, 0, nullptr), 0);
  script.dataResult = -4;
  EXPECT_EQ(v3TransformData(&out, &context, "xy", 2), -4);
  EXPECT_EQ(context.state, TRANSFORM_STATE_FAILED);
  EXPECT_EQ(v3TransformData(&out, &context, "more", 4), TRANSFORM_BAD_STATE);
  script.dataResult = 0;
  EXPECT_EQ(v3TransformEnd(&out, &context), 0);
  EXPECT_EQ(script.stateAtLastEnd, TRANSFORM_STATE_FAILED);
  EXPECT_EQ(context.state, TRANSFORM_STATE_FINISHED);
  EXPECT_EQ(context.algorithmState, nullptr);
  EXPECT_EQ(Drain(&out), "xy!");
  v3BufferFree(&out);

  // A failing end keeps the algorithm state for a second, cleaning end.
  ASSERT_EQ(v3TransformInit(&out, &context, FAKE, TRANSFORM_DECODE, 0, nullptr), 0);
  script.endResult = -4;
  EXPECT_EQ(v3TransformEnd(&out, &context), -4);
  EXPECT_EQ(context.state, TRANSFORM_STATE_FAILED);
  EXPECT_NE(context.algorithmState, nullptr);
  EXPECT_EQ(v3TransformEnd(&out, &context), 0);  // the callback's result is ignored now
  EXPECT_EQ(context.state, TRANSFORM_STATE_FINISHED);
  EXPECT_EQ(context.algorithmState, nullptr);
}

// Every call holds the context's lock, callback included: two threads
// feeding one context never run its callback at the same time.
TEST_F(TransformTest, CallsOnOneContextAreSerialised) {
  ASSERT_EQ(v3TransformInit(&out, &context, FAKE, TRANSFORM_DECODE, 0, nullptr), 0);
  auto feed = [&](char c) {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(v3TransformData(&out, &context, &c, 1), 0);
  };
  std::thread a(feed, 'a'), b(feed, 'b');
  a.join();
  b.join();
  ASSERT_EQ(v3TransformEnd(&out, &context), 0);
  EXPECT_FALSE(script.overlap);
  EXPECT_EQ(v3BufferCount(&out), 401u);
}

}  // namespace
