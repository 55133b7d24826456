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
  if (GetAssignment(&assignment, perfFraction) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Couldn't get work instructions.\n");
    return -1;
  }
  uint32_t server = assignment.workServer;
  if (server == 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Work Unit has an invalid address.\n");
    return -1;
  }

  WorkHeaderSet32(header, WH_CORE_NUMBER, settings.clientType == 2 ? 201 : 101);
  WorkHeaderSet32(header, WH_FINISHED_UNITS, CountFinishedFor(server));
  BuildWorkHeader(PKT_WORK_REQUEST, 0, server, &header);

  char host[20];
  DottedAddress(host, sizeof host, server);
  uint32_t port = assignedPort.load();
  ConnHandle connection{};
  // The reply header lands in the same buffer as the request.
  if (SendPacket(host, port, header.bytes, WORK_HEADER_SIZE, header.bytes, WORK_HEADER_SIZE, 1, &connection) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Could not connect to Work Server\n");
    return -1;
  }
  ParseWorkHeader(&header);
  if (WorkHeaderGet32(header, WH_TYPE) != PKT_WORK_ASSIGNMENT) {
    if (clientLog.verbosity >= LOG_DETAIL) LogPrint("- Error: Bad packet type from server, expected work assignment\n");
    doReadBytes(&connection, nullptr, 0, 0);
    return -1;
  }
  // The size is checked before anything is allocated for it.
  uint32_t payloadSize = WorkHeaderGet32(header, WH_PAYLOAD_SIZE);
  if (payloadSize > MAX_PAYLOAD_SIZE) {
    if (clientLog.verbosity >= LOG_DETAIL) LogPrint("- Error: Work packet too large\n");
    doReadBytes(&connection, nullptr, 0, 0);
    return -1;
  }
  // A unit without data is nothing a core can run; the fetch is tried again.
  if (payloadSize == 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Error: Work unit from server is empty\n");
    doReadBytes(&connection, nullptr, 0, 0);
    return -1;
  }
  int32_t deadline = int32_t(WorkHeaderGet32(header, WH_DEADLINE));
  if (deadline <= 0 && clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Deadline time not received.\n");
  if (clientLog.verbosity >= LOG_INNER) LogPrint("- Receiving payload (expected size: %u)\n", payloadSize);

  // One spare byte keeps the allocation valid for an empty payload.
  auto* payload = static_cast<uint8_t*>(v3MemAlloc(uint64_t(payloadSize) + 1, MEM_NORMAL));
  if (payload == nullptr) {
    doReadBytes(&connection, nullptr, 0, 0);
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Could not get Work unit data from Work Server\n");
    return -1;
  }
  if (doReadBytes(&connection, payload, payloadSize, 0) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Could not get Work unit data from Work Server\n");
    v3MemFree(payload);
    return -1;
  }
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
  if (WorkHeaderGet32(header, WH_SERVER_ADDRESS) == 0) {
    if (clientLog.verbosity >= LOG_DETAIL) LogPrint("+ Work Unit has an invalid address\n");
    v3MemFree(payload);
    return -1;
  }
  {
    QueueGuard guard;
    if (WorkHeaderGet32(entry->unitHeader, WH_SERVER_PORT) == 0) WorkHeaderSet32(entry->unitHeader, WH_SERVER_PORT, port);
    WorkHeaderSet32(entry->unitHeader, WH_TYPE, PKT_STORED_UNIT);
  }
  int error = 0;
  int result = WriteWholeFile(payload, payloadSize, dataFile, &error);
  v3MemFree(payload);
  // The unit becomes READY in queue.dat only after this: its data must be
  // on the disk first.
  if (result == 0 && FlushFileToDisk(dataFile, &error) != 0) result = -2;
  if (result != 0 && clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("- Error: Could not write %s: %s\n", dataFile, strerror(error ? error : EIO));
  return result;
}
