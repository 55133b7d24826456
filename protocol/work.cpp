// Work unit download: asks the assignment server for a work server, sends it
// a WorkRequest and receives the WorkAssignment header and the unit's payload
// in the same response, then stores the payload and fills the queue entry.
#include "protocol/work.h"

#include <cerrno>
#include <cstring>

#include "client/wholefile.h"
#include "client/log.h"
#include "config/settings.h"
#include "protocol/assign.h"
#include "protocol/packet.h"
#include "protocol/transport.h"
#include "queue/queue.h"
#include "v3/format.h"
#include "v3/memory.h"
#include "v3/str.h"
#include "v3/time.h"

namespace {

void DottedAddress(char* out, uint64_t size, uint32_t a) {
  v3PrintBuf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// What one attempt holds until it ends, given back on every way out: the
// work server's connection while it is kept open, and the payload buffer.
struct AttemptHold {
  ConnHandle connection{};
  uint8_t* payload = nullptr;
  AttemptHold() = default;
  AttemptHold(const AttemptHold&) = delete;
  AttemptHold& operator=(const AttemptHold&) = delete;
  ~AttemptHold() {
    if (connection.client != nullptr) doReadBytes(&connection, nullptr, 0, 0);
    v3MemFree(payload);
  }
};

// Logs line at level (when the verbosity reaches it) and returns code.
int Fail(uint32_t level, const char* line, int code) {
  if (clientLog.verbosity >= level) LogPrint("%s", line);
  return code;
}

// GetWork's result for a refusal (type PKT_UNIT_PROBLEM) of the work
// request, by the reason word the server put after the type.
int Refusal(const WorkHeader& header) {
  switch (WorkHeaderGet32(header, WH_CORE_NUMBER)) {
    case WORK_REFUSED_SHARE_IN_USE:
      return GETWORK_SHARE_IN_USE;
    case WORK_REFUSED_UNKNOWN_USER:
      return Fail(LOG_PROGRESS, "- The work server refused work: it does not know this client's user ID\n", -1);
    default:
      return GETWORK_NO_WORK;
  }
}

}  // namespace

int GetWork(QueueEntry* entry, const char* dataFile, WorkQueue* queue) {
  if (entry == nullptr || dataFile == nullptr || queue == nullptr) return -1;
  WorkHeader header{};
  AssignmentReply assignment{};
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Attempting to get work packet\n");
  MarkNetActive();

  float perfFraction = 0.0f;
  {
    QueueGuard guard;
    perfFraction = queue->perfFraction;
  }
  if (int rc = GetAssignment(&assignment, perfFraction); rc != 0)
    return rc == PACKET_SERVER_BUSY ? GETWORK_SERVER_BUSY
                                    : Fail(LOG_PROGRESS, "+ Couldn't get work instructions.\n", -1);
  // No work server named: the project has no unit for this client now.
  uint32_t server = assignment.workServer;
  if (server == 0) return GETWORK_NO_WORK;

  WorkHeaderSet32(header, WH_CORE_NUMBER, settings.clientType == 2 ? 201 : 101);
  WorkHeaderSet32(header, WH_FINISHED_UNITS, CountFinishedFor(server));
  BuildWorkHeader(PKT_WORK_REQUEST, 0, server, &header);

  char host[20];
  DottedAddress(host, sizeof host, server);
  uint32_t port = assignedPort.load();
  AttemptHold hold;
  // The reply header lands in the same buffer as the request.
  if (int rc = SendPacket(host, port, header.bytes, WORK_HEADER_SIZE, header.bytes, WORK_HEADER_SIZE, 1,
                          &hold.connection);
      rc != 0)
    return rc == PACKET_SERVER_BUSY ? GETWORK_SERVER_BUSY
                                    : Fail(LOG_PROGRESS, "+ Could not connect to Work Server\n", -1);
  ParseWorkHeader(&header);
  const uint32_t type = WorkHeaderGet32(header, WH_TYPE);
  if (type == PKT_UNIT_PROBLEM) return Refusal(header);
  if (type != PKT_WORK_ASSIGNMENT)
    return Fail(LOG_DETAIL, "- Error: Bad packet type from server, expected work assignment\n", -1);
  // The size is checked before anything is allocated for it.
  uint32_t payloadSize = WorkHeaderGet32(header, WH_PAYLOAD_SIZE);
  if (payloadSize > MAX_PAYLOAD_SIZE) return Fail(LOG_DETAIL, "- Error: Work packet too large\n", -1);
  // A unit without data is nothing a core can run; the fetch is tried again.
  if (payloadSize == 0) return Fail(LOG_PROGRESS, "- Error: Work unit from server is empty\n", -1);
  int32_t deadline = int32_t(WorkHeaderGet32(header, WH_DEADLINE));
  if (deadline <= 0 && clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Deadline time not received.\n");
  if (clientLog.verbosity >= LOG_INNER) LogPrint("- Receiving payload (expected size: %u)\n", payloadSize);

  hold.payload = static_cast<uint8_t*>(v3MemAlloc(payloadSize, MEM_NORMAL));
  // The read closes the connection whatever it brings.
  if (hold.payload == nullptr || doReadBytes(&hold.connection, hold.payload, payloadSize, 0) != 0)
    return Fail(LOG_PROGRESS, "+ Could not get Work unit data from Work Server\n", -1);
  if (clientLog.verbosity >= LOG_DETAIL) LogPrint("+ Received work.\n");
  if (settings.asknet != 0) {
    if (clientLog.verbosity >= LOG_FATAL) LogPrint("+ Connections closed: You may now disconnect\n");
    settings.netActive.store(0);
  } else if (clientLog.verbosity >= LOG_PROGRESS) {
    LogPrint("+ Closed connections\n");
  }

  v3Time now{};
  v3TimeNow(&now);
  {
    QueueGuard guard;
    v3MemSet(entry->coreLocation, sizeof entry->coreLocation, 0);
    v3StrCopy(entry->coreLocation, assignment.coreLocation, sizeof entry->coreLocation);
    entry->coreFlags = assignment.coreFlags;
    entry->downloadTime = now;
    entry->unitHeader = header;
    if (deadline > 0) {
      entry->deadlineTime = v3TimeFromSeconds(now.seconds + deadline);
      entry->hasDeadline = 1;
    } else {
      entry->hasDeadline = 0;
    }
  }
  if (WorkHeaderGet32(header, WH_SERVER_ADDRESS) == 0)
    return Fail(LOG_DETAIL, "+ Work Unit has an invalid address\n", -1);
  {
    QueueGuard guard;
    if (WorkHeaderGet32(entry->unitHeader, WH_SERVER_PORT) == 0) WorkHeaderSet32(entry->unitHeader, WH_SERVER_PORT, port);
    WorkHeaderSet32(entry->unitHeader, WH_TYPE, PKT_STORED_UNIT);
  }
  int error = 0;
  int result = WriteWholeFile(hold.payload, payloadSize, dataFile, &error);
  // The unit becomes READY in queue.dat only after this: its data must be
  // on the disk first.
  if (result == 0 && FlushFileToDisk(dataFile, &error) != 0) result = -2;
  if (result != 0 && clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("- Error: Could not write %s: %s\n", dataFile, strerror(error ? error : EIO));
  return result;
}
