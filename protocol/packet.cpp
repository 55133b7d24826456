// Encoding and decoding of the project's packets: the AsRequest sent to an
// assignment server, its AssignmentReply, and the WorkHeader exchanged with
// work servers. Every byte is placed explicitly; no record's memory goes on
// the wire.
#include "protocol/packet.h"

#include "client/options.h"
#include "config/identity.h"
#include "config/settings.h"
#include "v3/byteorder.h"
#include "v3/config.h"
#include "v3/memory.h"
#include "v3/str.h"

namespace {

// Copies a text into a fixed field only when it fits with its NUL; otherwise
// the field keeps what it held.
void PutText(uint8_t* field, size_t size, const char* text) {
  // A null text changes nothing either. Callers therefore clear the field first, and a text that
  // is too long goes out as the earlier content, not cut short.
  if (text != nullptr) v3StrCopy(reinterpret_cast<char*>(field), text, size);
}

// Converts a 32-bit field from host (kept) form to wire form in place.
void FieldToWire32(WorkHeader* header, size_t offset) {
  // Not repeatable: a second call would read the wire bytes as a host value and, on a
  // little-endian machine, turn 0x78 into 0x78000000.
  v3StoreBE32(header->bytes + offset, WorkHeaderGet32(*header, offset));
}

// Converts a 32-bit field from wire form to host (kept) form in place.
void FieldToHost32(WorkHeader* header, size_t offset) {
  uint32_t value = 0;
  v3LoadBE32(&value, header->bytes + offset);
  WorkHeaderSet32(*header, offset, value);
}

const char* ConfiguredText(SettingKey key) {
  return SettingGet(key);
}

}  // namespace

void GatherAsRequestFields(AsRequestFields* fields, float perfFraction) {
  if (fields == nullptr) return;
  *fields = AsRequestFields{};
  fields->benchmark = identity.benchmarkValue;
  fields->userId = identity.userId;
  fields->userName = ConfiguredText(KEY_USERNAME);
  fields->team = ConfiguredText(KEY_TEAM);
  uint64_t memory = 0;
  if (v3MemTotal(&memory) == 0) fields->memory = memory;
  if (runOptions.betaTeam != 0) {
    fields->clientKind = 4;
  } else if (runOptions.advMethods != 0) {
    fields->clientKind = 3;
  } else if (runOptions.internalTester != 0) {
    fields->clientKind = 5;
  } else {
    fields->clientKind = settings.clientType;
  }
  fields->buildFlavour = uint16_t(runOptions.buildFlavour);
  fields->perfFraction = perfFraction;
}

int BuildAsRequest(AsRequest* request, uint32_t type, const AsRequestFields* fields) {
  if (request == nullptr || fields == nullptr) return -1;
  // An unknown type is refused before the buffer is touched.
  if (type != PKT_ASSIGN_REQUEST && type != PKT_ID_REQUEST) return -1;
  // Zeroing first means that gaps, unused text bytes and the fields an ID request skips all go out
  // as zeros.
  v3MemSet(request->bytes, AS_REQUEST_SIZE, 0);
  uint8_t* b = request->bytes;
  v3StoreBE32(b + AR_TYPE, type);
  PutText(b + AR_VERSION, AR_VERSION_SIZE, PROTOCOL_VERSION_TEXT);
  v3StoreBE32(b + AR_FIXED_1, 1);
  v3StoreBE32(b + AR_FIXED_4, 4);
  PutText(b + AR_USER_NAME, AR_TEXT_SIZE, fields->userName);
  PutText(b + AR_TEAM, AR_TEXT_SIZE, fields->team);
  // An ID request stops at the shared fields above: benchmark, user ID, memory, kind, flavour and
  // performance stay zero.
  if (type == PKT_ASSIGN_REQUEST) {
    v3StoreBE64(b + AR_BENCHMARK, fields->benchmark);
    v3StoreBE64(b + AR_USER_ID, fields->userId);
    v3StoreBE64(b + AR_MEMORY, fields->memory);
    v3StoreBE16(b + AR_CLIENT_KIND, fields->clientKind);
    v3StoreBE16(b + AR_FLAVOUR, fields->buildFlavour);
    // The float's bits are copied into an integer so they can be stored big-endian like the other
    // fields: 0.75f becomes 3F 40 00 00.
    uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(fields->perfFraction));
    v3MemCopy(&bits, &fields->perfFraction, sizeof(bits));
    v3StoreBE32(b + AR_PERF, bits);
  }
  return 0;
}

// No length is passed, so raw must hold a complete reply, up to the end of the news field.
int DecodeAssignmentReply(AssignmentReply* reply, const uint8_t* raw) {
  if (reply == nullptr || raw == nullptr) return -1;
  *reply = AssignmentReply{};
  v3LoadBE32(&reply->workServer, raw + AP_ADDRESS);
  v3MemCopy(reply->coreLocation, raw + AP_LOCATION, AP_LOCATION_SIZE);
  // The wire field may be full to its last byte without a NUL; the array in the reply has one byte
  // more for this terminator. The news is handled the same way.
  reply->coreLocation[AP_LOCATION_SIZE] = '\0';
  reply->coreFlags = raw[AP_FLAGS];
  v3MemCopy(reply->news, raw + AP_NEWS, AP_NEWS_SIZE);
  reply->news[AP_NEWS_SIZE] = '\0';
  return 0;
}

int BuildWorkHeaderFrom(uint32_t type, uint32_t payloadSize, uint32_t serverAddress,
                        const WorkIdentity* identity, WorkHeader* header) {
  if (identity == nullptr || header == nullptr) return -1;
  uint8_t* b = header->bytes;
  // The caller must have put the core number into the header in host form beforehand. It is
  // converted in place, so a header that has been built once must not be passed in again.
  FieldToWire32(header, WH_CORE_NUMBER);
  v3StoreBE32(b + WH_VERSION, PROTOCOL_VERSION_NUMBER);
  v3StoreBE32(b + WH_MACHINE_ID, identity->machineId);
  v3StoreBE64(b + WH_USER_MACHINE, identity->userId + identity->machineId);
  v3StoreBE32(b + WH_SERVER_ADDRESS, serverAddress);
  v3MemSet(b + WH_USER_NAME, WH_TEXT_SIZE, 0);
  PutText(b + WH_USER_NAME, WH_TEXT_SIZE, identity->userName);
  v3MemSet(b + WH_TEAM, WH_TEXT_SIZE, 0);
  // "0" goes in first and a configured team replaces it. A team too long for the field is not
  // copied, so "0" remains.
  PutText(b + WH_TEAM, WH_TEXT_SIZE, "0");
  if (identity->team != nullptr && identity->team[0] != '\0') PutText(b + WH_TEAM, WH_TEXT_SIZE, identity->team);
  v3StoreBE64(b + WH_RESERVED_312, 0);
  v3MemSet(b + WH_TAIL, WORK_HEADER_SIZE - WH_TAIL, 0);
  // Fields that a case does not write keep the header's earlier bytes, such as the benchmark in an
  // upload. An unknown type returns -1 after the common fields have been rewritten, so the header
  // is then unusable.
  switch (type) {
    case PKT_WORK_REQUEST:
      v3StoreBE32(b + WH_TYPE, PKT_WORK_REQUEST);
      v3StoreBE32(b + WH_PAYLOAD_SIZE, 0);
      v3StoreBE64(b + WH_BENCHMARK, identity->benchmark);
      // Like the core number, the finished-unit count must already be in the header in host form.
      FieldToWire32(header, WH_FINISHED_UNITS);
      return 0;
    case PKT_RESULTS_UPLOAD:
      v3StoreBE32(b + WH_TYPE, PKT_RESULTS_UPLOAD);
      v3StoreBE32(b + WH_PAYLOAD_SIZE, payloadSize);
      v3StoreBE32(b + WH_FIXED_1, 1);
      v3StoreBE32(b + WH_FIXED_4, 4);
      return 0;
    default:
      return -1;
  }
}

int BuildWorkHeader(uint32_t type, uint32_t payloadSize, uint32_t serverAddress, WorkHeader* header) {
  WorkIdentity who{};
  who.machineId = identity.machineId;
  who.userId = identity.userId;
  who.benchmark = identity.benchmarkValue;
  who.userName = ConfiguredText(KEY_USERNAME);
  who.team = ConfiguredText(KEY_TEAM);
  return BuildWorkHeaderFrom(type, payloadSize, serverAddress, &who, header);
}

// Call once per received header, since a second pass would swap the fields back. The server
// address and port are not in the list and stay as received.
void ParseWorkHeader(WorkHeader* header) {
  if (header == nullptr) return;
  static constexpr size_t kWireFields[] = {WH_TYPE, WH_CORE_NUMBER, WH_VERSION, WH_PAYLOAD_SIZE, WH_DEADLINE};
  for (size_t offset : kWireFields) FieldToHost32(header, offset);
}
