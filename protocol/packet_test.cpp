// Packet encoding corner cases and the retry delay series (no network).
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/backoff.h"
#include "testing/v3_seams.h"
#include "v3/time.h"

namespace {

// Folds the bytes in from the most significant end, so {0, 0, 2, 0} with width 4 gives 0x200. A
// width above 8 would push the leading bytes out of the 64-bit result.
uint64_t BE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v = v << 8 | p[i];
  return v;
}

// Cuts a fixed-width field at its first NUL. Without one, find returns npos and substr keeps the
// full width, so a missing terminator shows up as an over-long string instead of a read past the
// field.
std::string Text(const uint8_t* p, size_t width) {
  std::string s(reinterpret_cast<const char*>(p), width);
  return s.substr(0, s.find('\0'));
}

TEST(PacketText, TextsOfSixtyFourCharactersAreNotSent) {
  // 63 characters are the longest text that leaves room for a NUL in a 64-byte field; 64 is the
  // first length that is dropped.
  const std::string fits(63, 'a');
  const std::string tooLong(64, 'b');
  struct Case {
    const char* user;
    const char* team;
    // The two team columns differ because an AsRequest leaves an unusable team empty, while a
    // WorkHeader sends "0" in its place.
    std::string wantUser, wantAsTeam, wantWorkTeam;
  } cases[] = {
      {fits.c_str(), fits.c_str(), fits, fits, fits},
      {tooLong.c_str(), tooLong.c_str(), "", "", "0"},
      {"alice", nullptr, "alice", "", "0"},
      {"alice", "", "alice", "", "0"},
  };
  for (const Case& c : cases) {
    AsRequestFields f{};
    f.userName = c.user;
    f.team = c.team;
    AsRequest r{};
    ASSERT_EQ(BuildAsRequest(&r, PKT_ASSIGN_REQUEST, &f), 0);
    EXPECT_EQ(Text(r.bytes + AR_USER_NAME, 64), c.wantUser);
    EXPECT_EQ(Text(r.bytes + AR_TEAM, 64), c.wantAsTeam);

    WorkIdentity id{};
    id.userName = c.user;
    id.team = c.team;
    WorkHeader h{};
    ASSERT_EQ(BuildWorkHeaderFrom(PKT_WORK_REQUEST, 0, 1, &id, &h), 0);
    EXPECT_EQ(Text(h.bytes + WH_USER_NAME, 64), c.wantUser);
    EXPECT_EQ(Text(h.bytes + WH_TEAM, 64), c.wantWorkTeam);
  }
}

TEST(PacketWorkHeader, UserMachineSumCarriesAndUnknownTypeKeepsOffsetZero) {
  WorkIdentity id{};
  // The low word overflows: 0xFFFFFFF0 + 0x20 = 0x100000010, so the high word must go from 1 to 2.
  // A sum kept to 32 bits would lose that carry.
  id.userId = 0x00000001FFFFFFF0ULL;
  id.machineId = 0x20;
  WorkHeader h{};
  WorkHeaderSet32(h, WH_TYPE, 0xAABBCCDD);
  WorkHeaderSet32(h, WH_CORE_NUMBER, 0x78);
  // Type 250 is neither 100 nor 300, so the call fails, yet the common fields must still be filled
  // in.
  EXPECT_EQ(BuildWorkHeaderFrom(250, 7, 0x01020304, &id, &h), -1);
  EXPECT_EQ(BE(h.bytes + WH_USER_MACHINE, 8), 0x0000000200000010ULL);
  EXPECT_EQ(WorkHeaderGet32(h, WH_TYPE), 0xAABBCCDDu);  // untouched
  EXPECT_EQ(BE(h.bytes + WH_CORE_NUMBER, 4), 0x78u);     // common field converted
  EXPECT_EQ(BE(h.bytes + WH_SERVER_ADDRESS, 4), 0x01020304u);
}

TEST(PacketWorkHeader, ParseConvertsWireFieldsAndKeepsLittleEndianAddress) {
  WorkHeader h{};
  const uint8_t type[] = {0, 0, 0, 200};
  const uint8_t size[] = {0, 0x20, 0, 0};
  // Already little-endian on arrival, so these bytes read as 0x01020304 only if the parser leaves
  // them alone; a swap would give 0x04030201.
  const uint8_t address[] = {4, 3, 2, 1};
  const uint8_t deadline[] = {0xFF, 0xFF, 0xFF, 0xFE};
  std::copy(type, type + 4, h.bytes + WH_TYPE);
  std::copy(size, size + 4, h.bytes + WH_PAYLOAD_SIZE);
  std::copy(address, address + 4, h.bytes + WH_SERVER_ADDRESS);
  std::copy(deadline, deadline + 4, h.bytes + WH_DEADLINE);
  ParseWorkHeader(&h);
  EXPECT_EQ(WorkHeaderGet32(h, WH_TYPE), 200u);
  EXPECT_EQ(WorkHeaderGet32(h, WH_PAYLOAD_SIZE), 0x200000u);
  EXPECT_EQ(WorkHeaderGet32(h, WH_SERVER_ADDRESS), 0x01020304u);  // 1.2.3.4
  // Read as signed, 0xFFFFFFFE is -2, which GetWork treats as no deadline received.
  EXPECT_EQ(int32_t(WorkHeaderGet32(h, WH_DEADLINE)), -2);
}

TEST(PacketAssignmentReply, FullWidthTextsStayTerminated) {
  uint8_t raw[ASSIGNMENT_REPLY_SIZE];
  // With no zero byte in either text, the terminators can only come from the decoder, and the
  // exact lengths checked below show that neither text runs into its neighbour.
  std::fill(raw, raw + sizeof raw, uint8_t('x'));
  raw[0] = 10, raw[1] = 0, raw[2] = 0, raw[3] = 7;
  raw[AP_FLAGS] = 0x10;
  AssignmentReply r{};
  ASSERT_EQ(DecodeAssignmentReply(&r, raw), 0);
  EXPECT_EQ(r.workServer, 0x0A000007u);
  EXPECT_EQ(std::string(r.coreLocation), std::string(127, 'x'));
  EXPECT_EQ(r.coreFlags, 0x10);
  EXPECT_EQ(std::string(r.news), std::string(128, 'x'));
}

// Records the sleeps v3Sleep makes instead of sleeping.
std::vector<uint64_t> sleptMs;
// Opens a new entry, to which FakeSleepMicroseconds adds its part: 5 s followed by 250000 us is
// recorded as one sleep of 5250 ms.
void FakeSleepSeconds(uint32_t s) { sleptMs.push_back(uint64_t(s) * 1000); }
void FakeSleepMicroseconds(uint32_t us) {
  if (!sleptMs.empty() && us > 0) sleptMs.back() += us / 1000;
  else if (us > 0) sleptMs.push_back(us / 1000);
}

TEST(RetryBackoff, WaitsDoubleUpToTheCapWithBoundedJitter) {
  v3ClockTable fake = *v3ClockSystem();
  fake.sleepSeconds = FakeSleepSeconds;
  fake.sleepMicroseconds = FakeSleepMicroseconds;
  vnxtest::ScopedClock clockSeam(&fake);
  sleptMs.clear();
  ASSERT_EQ(RetryBackoffStart(BACKOFF_INITIAL, BACKOFF_MAXIMUM, BACKOFF_JITTER), 0);
  const uint64_t base[] = {5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 1280000, 2560000, 2880000, 2880000};
  for (int i = 0; i < 12; i++) EXPECT_EQ(RetryBackoffWait(), i + 1);
  // A start with unusable arguments is one more wait of the same series.
  EXPECT_EQ(RetryBackoffStart(0, 0, 0), 13);
  clockSeam.Restore();
  ASSERT_EQ(sleptMs.size(), 13u);
  for (int i = 0; i < 12; i++) {
    EXPECT_GE(sleptMs[i], base[i]) << i;
    EXPECT_LT(sleptMs[i], base[i] + BACKOFF_JITTER) << i;
  }
  EXPECT_GE(sleptMs[12], 2880000u);
}

}  // namespace
