// Packets of the project's binary protocol: the assignment-server records
// (AsRequest, AssignmentReply) and the 512-byte WorkHeader exchanged with
// work servers.
//
// A WorkHeader is kept as its 512 bytes. On the wire every field is
// big-endian; once received, the client converts the fields it interprets
// (offsets 0, 4, 8, 12 and 320) to host form in place, and the two results
// server fields (88, 92) arrive little-endian. The in-memory form of a kept
// header is therefore: those seven fields little-endian, everything else as
// received. That is also exactly how the header is stored inside queue.dat,
// so the queue copies the bytes without interpreting them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t WORK_HEADER_SIZE = 512;

struct WorkHeader {
  uint8_t bytes[WORK_HEADER_SIZE];
};
static_assert(sizeof(WorkHeader) == WORK_HEADER_SIZE);

// Offsets of the fields of a received (and kept) WorkHeader.
constexpr size_t WH_TYPE = 0;
constexpr size_t WH_CORE_NUMBER = 4;
constexpr size_t WH_VERSION = 8;
constexpr size_t WH_PAYLOAD_SIZE = 12;
constexpr size_t WH_SERVER_ADDRESS = 88;
constexpr size_t WH_SERVER_PORT = 92;
constexpr size_t WH_CORE_NAME = 96;
constexpr size_t WH_CORE_NAME_SIZE = 64;
constexpr size_t WH_DEADLINE = 320;

// Reads a 32-bit field of a kept header (little-endian host form).
inline uint32_t WorkHeaderGet32(const WorkHeader& h, size_t offset) {
  return uint32_t(h.bytes[offset]) | uint32_t(h.bytes[offset + 1]) << 8 |
         uint32_t(h.bytes[offset + 2]) << 16 | uint32_t(h.bytes[offset + 3]) << 24;
}

// Writes a 32-bit field of a kept header (little-endian host form).
inline void WorkHeaderSet32(WorkHeader& h, size_t offset, uint32_t value) {
  h.bytes[offset] = uint8_t(value);
  h.bytes[offset + 1] = uint8_t(value >> 8);
  h.bytes[offset + 2] = uint8_t(value >> 16);
  h.bytes[offset + 3] = uint8_t(value >> 24);
}

// Packet and reply codes carried in the type field of every packet.
constexpr uint32_t PKT_ASSIGN_REQUEST = 10;    // AsRequest: ask for a work server
constexpr uint32_t PKT_ID_REQUEST = 11;        // AsRequest: ask for a new user ID
constexpr uint32_t PKT_WORK_REQUEST = 100;     // WorkHeader to a work server
constexpr uint32_t PKT_WORK_ASSIGNMENT = 200;  // WorkHeader + unit payload back
constexpr uint32_t PKT_RESULTS_UPLOAD = 300;   // WorkHeader + results file
constexpr uint32_t PKT_RESULTS_ACK = 400;      // results accepted
constexpr uint32_t PKT_STORED_UNIT = 500;      // type of a header kept in a queue entry
// Results refusals (see SendResults for their meaning and effect).
constexpr uint32_t PKT_UNIT_PROBLEM = 404;
// A work server that hands out no unit answers a work request with a
// header of type PKT_UNIT_PROBLEM whose word at WH_CORE_NUMBER (big-endian)
// says why; a server that does not say sends 0.
constexpr uint32_t WORK_REFUSED_NONE_LEFT = 0;       // no unit to hand out now
constexpr uint32_t WORK_REFUSED_UNKNOWN_USER = 403;  // a user ID the project never issued
constexpr uint32_t WORK_REFUSED_SHARE_IN_USE = 429;  // the client holds its share of units
constexpr uint32_t PKT_CORE_VERSION_LOW = 420;
constexpr uint32_t PKT_CORE_TYPE_WRONG = 430;
constexpr uint32_t PKT_ALREADY_RECEIVED = 434;
constexpr uint32_t PKT_DEADLINE_PASSED = 440;
constexpr uint32_t PKT_SIGNATURE_MISMATCH = 444;
constexpr uint32_t PKT_ZERO_SIZE = 450;
constexpr uint32_t PKT_INCOMPLETE_PAYLOAD = 454;

// Client version, as text and as number.
constexpr const char* PROTOCOL_VERSION_TEXT = "3.24";
constexpr uint32_t PROTOCOL_VERSION_NUMBER = 324;

// Largest unit payload and largest results file (bytes).
constexpr uint32_t MAX_PAYLOAD_SIZE = 2097152;

// Further offsets of a WorkHeader as the client builds it (wire form).
constexpr size_t WH_MACHINE_ID = 84;
constexpr size_t WH_USER_NAME = 160;
constexpr size_t WH_TEAM = 224;
constexpr size_t WH_TEXT_SIZE = 64;
constexpr size_t WH_USER_MACHINE = 288;
constexpr size_t WH_BENCHMARK = 296;
constexpr size_t WH_FIXED_1 = 304;
constexpr size_t WH_FIXED_4 = 308;
constexpr size_t WH_RESERVED_312 = 312;
constexpr size_t WH_FINISHED_UNITS = 324;
constexpr size_t WH_TAIL = 328;  // 328..511 are always zero in a built header

// ---------------------------------------------------------------------------
// AsRequest: the 432-byte request to an assignment server (wire form,
// big-endian). Every byte not set below is zero.
constexpr size_t AS_REQUEST_SIZE = 432;
struct AsRequest {
  uint8_t bytes[AS_REQUEST_SIZE];
};
static_assert(sizeof(AsRequest) == AS_REQUEST_SIZE);

constexpr size_t AR_TYPE = 0;
constexpr size_t AR_BENCHMARK = 8;
constexpr size_t AR_USER_ID = 16;
constexpr size_t AR_VERSION = 24;  // char[8]
constexpr size_t AR_VERSION_SIZE = 8;
constexpr size_t AR_FIXED_1 = 32;
constexpr size_t AR_FIXED_4 = 40;
constexpr size_t AR_USER_NAME = 48;  // char[64]
constexpr size_t AR_TEAM = 112;      // char[64]
constexpr size_t AR_TEXT_SIZE = 64;
constexpr size_t AR_MEMORY = 176;
constexpr size_t AR_CLIENT_KIND = 184;  // u16
constexpr size_t AR_FLAVOUR = 186;      // u16
constexpr size_t AR_PERF = 188;         // u32: bits of the float

// The values an AsRequest carries, gathered from the process-wide identity
// and settings by GatherAsRequestFields, or filled by hand in tests.
struct AsRequestFields {
  uint64_t benchmark;
  uint64_t userId;
  const char* userName;  // may be null
  const char* team;      // may be null
  uint64_t memory;       // total RAM as the system counts it
  uint16_t clientKind;
  uint16_t buildFlavour;
  float perfFraction;
};

// Fills `fields` from userId, benchmarkValue, the configured user name and
// team, the total RAM, the start-up flags (betaTeam 4, advMethods 3,
// internalTester 5, else clientType) and buildFlavour. Text pointers stay
// valid until the settings store changes. Not thread-safe against a
// settings reload.
void GatherAsRequestFields(AsRequestFields* fields, float perfFraction);

// Encodes an AsRequest of type 11 (only version, fixed values, user name and
// team are sent) or type 10 (every field). The request is cleared first.
// Texts of 64 characters or more are not sent (field stays empty).
// Returns 0, or -1 for another type or a missing argument.
int BuildAsRequest(AsRequest* request, uint32_t type, const AsRequestFields* fields);

// The reply to an ID request: the new user ID alone, a big-endian u64.
constexpr size_t ID_REPLY_SIZE = 8;

// ---------------------------------------------------------------------------
// AssignmentReply: the 260-byte reply to an AssignRequest.
constexpr size_t ASSIGNMENT_REPLY_SIZE = 260;
constexpr size_t AP_ADDRESS = 0;
constexpr size_t AP_LOCATION = 4;
constexpr size_t AP_LOCATION_SIZE = 127;
constexpr size_t AP_FLAGS = 131;
constexpr size_t AP_NEWS = 132;
constexpr size_t AP_NEWS_SIZE = 128;

// The decoded reply. Texts are always NUL-terminated (a full-width field
// keeps all its characters).
struct AssignmentReply {
  uint32_t workServer;  // IPv4, host order; 0 means no server
  char coreLocation[AP_LOCATION_SIZE + 1];
  uint8_t coreFlags;
  char news[AP_NEWS_SIZE + 1];
};

// Decodes the 260 wire bytes into `reply`. Returns 0, -1 for a missing argument.
int DecodeAssignmentReply(AssignmentReply* reply, const uint8_t* raw);

// ---------------------------------------------------------------------------
// WorkHeader building and parsing.

// Fills the common fields of a cleared header whose offset 4 (and, for type
// 100, offset 324) the caller has already set in host form, converting those
// to wire form; then the type-specific fields. Uses machineId, userId,
// benchmarkValue and the configured user name and team ("0" when no team).
// Returns 0 for type 100 or 300; for any other type the common fields are
// filled, offset 0 is left as it was and -1 is returned.
int BuildWorkHeader(uint32_t type, uint32_t payloadSize, uint32_t serverAddress, WorkHeader* header);

// The identity a WorkHeader carries; BuildWorkHeader gathers it from the
// process-wide values, BuildWorkHeaderFrom takes it explicitly.
struct WorkIdentity {
  uint32_t machineId;
  uint64_t userId;
  uint64_t benchmark;
  const char* userName;  // may be null
  const char* team;      // may be null or empty: "0" is sent
};
int BuildWorkHeaderFrom(uint32_t type, uint32_t payloadSize, uint32_t serverAddress,
                        const WorkIdentity* identity, WorkHeader* header);

// Converts a received header to its kept (host) form in place: offsets 0, 4,
// 8, 12 and 320 from big-endian; the results server address and port (88,
// 92) arrive little-endian and stay as they are.
void ParseWorkHeader(WorkHeader* header);
