// Results upload: the results file that the core left behind is posted to
// the unit's results server as a ResultsUpload packet, and the one-word
// reply decides whether the unit is done, refused for good or worth another
// try.
#include "protocol/results.h"

#include "client/wholefile.h"
#include "client/log.h"
#include "config/unitcount.h"
#include "protocol/packet.h"
#include "protocol/transport.h"
#include "queue/queue.h"
#include "v3/byteorder.h"
#include "v3/file.h"
#include "v3/format.h"

namespace {

// The one packet area: a header followed by room for the largest results
// file. Only one upload runs at a time (the queue's sending flag).
uint8_t packetArea[WORK_HEADER_SIZE + MAX_PAYLOAD_SIZE];

// Ties a reply code to its log lines and to the value SendResults returns for it. The texts are
// printed as they stand, so each carries its own newline.
struct ReplyAction {
  uint32_t code;
  const char* first;
  const char* second;  // null when the reply has one line
  int result;
};

constexpr const char* kCorruption = "  (May be due to corruption during network transmission or a corrupted file.)\n";

// Codes that concern the unit itself end in RESULTS_REFUSED, while those that damage on the way
// could explain end in RESULTS_RETRY. A code without a row is also retried.
constexpr ReplyAction kReplies[] = {
    {PKT_RESULTS_ACK, "+ Results successfully sent\n", "Thank you for your contribution to Vornex.\n", RESULTS_ACCEPTED},
    {PKT_UNIT_PROBLEM, "- Server reports problem with unit.\n", nullptr, RESULTS_REFUSED},
    {PKT_CORE_VERSION_LOW, "- Core version used on unit below what server demands.\n", nullptr, RESULTS_REFUSED},
    {PKT_CORE_TYPE_WRONG, "- Core type used on unit not what server demands.\n", nullptr, RESULTS_REFUSED},
    {PKT_ALREADY_RECEIVED, "- Server has already received unit.\n", nullptr, RESULTS_REFUSED},
    {PKT_DEADLINE_PASSED, "- Server reports deadline for unit has passed.\n", nullptr, RESULTS_REFUSED},
    {PKT_SIGNATURE_MISMATCH, "- Server reports digital signature does not match.\n", kCorruption, RESULTS_RETRY},
    {PKT_ZERO_SIZE, "- Server reports packet it received specified a data size of 0.\n", kCorruption, RESULTS_RETRY},
    {PKT_INCOMPLETE_PAYLOAD, "- Server reports packet it received an incomplete payload.\n",
     "  (May be due to packet loss during network transmission or a corrupted file.)\n", RESULTS_RETRY},
};

// Deletes "current.xyz" in the directory that holds the results file.
void DeleteCurrentXyz(const char* resultsFile) {
  // Length up to and including the last slash: "work/results.dat" gives 5 and so
  // "work/current.xyz". Without a slash it stays 0 and the name is relative to the current
  // directory.
  size_t dirLength = 0;
  for (size_t i = 0; resultsFile[i] != '\0'; i++)
    if (resultsFile[i] == '/') dirLength = i + 1;
  char path[V3_PATH_MAX + 1];
  // A path that reaches the end of the buffer may have been cut and could name another file, so
  // nothing is deleted then.
  if (v3PrintBuf(path, sizeof path, "%.*scurrent.xyz", uint32_t(dirLength), resultsFile) < sizeof path - 1)
    v3FileDelete(path);
}

}  // namespace

int SendResults(const QueueEntry* entry, const char* resultsFile) {
  if (entry == nullptr || resultsFile == nullptr) return RESULTS_UNSENDABLE;
  LogPrintRaw("\n\n");
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Attempting to send results\n");
  if (clientLog.verbosity >= LOG_TRACE) LogPrint("- Reading file %s from core\n", resultsFile);
  size_t size = 0;
  if (ReadWholeFile(packetArea + WORK_HEADER_SIZE, MAX_PAYLOAD_SIZE, &size, resultsFile) != 0 || size == 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Error: Could not read results file %s from disk\n", resultsFile);
    return RESULTS_UNSENDABLE;
  }
  if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("  (Read %u bytes from disk)\n", uint32_t(size));
  uint32_t server = EntryServerAddress(*entry);
  if (server == 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Error: Results file corrupt\n");
    return RESULTS_UNSENDABLE;
  }
  MarkNetActive();

  WorkHeader header{};
  WorkHeaderSet32(header, WH_CORE_NUMBER, EntryCoreNumber(*entry));
  BuildWorkHeader(PKT_RESULTS_UPLOAD, uint32_t(size), server, &header);
  for (size_t i = 0; i < WORK_HEADER_SIZE; i++) packetArea[i] = header.bytes[i];

  char host[20];
  v3PrintBuf(host, sizeof host, "%u.%u.%u.%u", server >> 24, (server >> 16) & 255, (server >> 8) & 255, server & 255);
  uint32_t port = EntryServerPort(*entry) & 0xFFFF;
  if (int rc = SendPacket(host, port, packetArea, uint32_t(WORK_HEADER_SIZE + size), packetArea, WORK_HEADER_SIZE,
                          0, nullptr);
      rc != 0) {
    // A busy server is up: the caller says so, with when it sends again.
    if (rc == PACKET_SERVER_BUSY) return RESULTS_SERVER_BUSY;
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Could not connect to Work Server (results)\n");
    return RESULTS_RETRY;
  }
  uint32_t reply = 0;
  v3LoadBE32(&reply, packetArea);
  for (const ReplyAction& action : kReplies) {
    if (action.code != reply) continue;
    if (clientLog.verbosity >= LOG_PROGRESS) {
      LogPrint("%s", action.first);
      if (action.second != nullptr) LogPrint("%s", action.second);
    }
    if (action.result == RESULTS_ACCEPTED) {
      if (entry->finishedMark == 1) CountCompletedUnit();
      DeleteCurrentXyz(resultsFile);
    }
    return action.result;
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Unknown packet returned from server, expected ACK for results\n");
  return RESULTS_RETRY;
}
