// User ID and work assignment: one exchange with the primary assignment
// server, falling back to the secondary, per attempt.
#include "protocol/assign.h"

#include "client/log.h"
#include "config/identity.h"
#include "config/settings.h"
#include "protocol/backoff.h"
#include "protocol/transport.h"
#include "v3/byteorder.h"
#include "v3/format.h"
#include "v3/str.h"

std::atomic<uint32_t> assignedPort{DEFAULT_ASSIGN1_PORT};

namespace {

constexpr uint32_t kPrimary = 0;
constexpr uint32_t kSecondary = 1;
constexpr uint32_t kIdReplySize = ID_REPLY_SIZE;
constexpr int kMaxUserIdWaits = 10;

// One exchange with assignment server `index`; sets assignedPort on success.
// 0, PACKET_SERVER_BUSY (the server answered 503) or -1.
int AskServer(uint32_t index, const AsRequest& request, void* reply, uint32_t replyLength) {
  const char* host = AssignServerHost(index);
  uint32_t port = AssignServerPort(index);
  if (host == nullptr || host[0] == '\0' || port == 0) return -1;
  if (int rc = SendPacket(host, port, request.bytes, AS_REQUEST_SIZE, reply, replyLength, 0, nullptr); rc != 0)
    return rc == PACKET_SERVER_BUSY ? rc : -1;
  assignedPort.store(port);
  return 0;
}

// The line after a failed exchange with an assignment server: a busy one is
// named as such, any other failure with `unreached`.
void LogFailed(int rc, const char* unreached, const char* role) {
  if (clientLog.verbosity < LOG_PROGRESS) return;
  if (rc == PACKET_SERVER_BUSY)
    LogPrint("+ %s is busy (HTTP 503)\n", role);
  else
    LogPrint("%s", unreached);
}

// The detail line after a failed exchange: which host and port was tried.
void LogTried(uint32_t index) {
  if (clientLog.verbosity < LOG_PROGRESS) return;
  const char* host = AssignServerHost(index);
  if (host == nullptr || host[0] == '\0')
    LogPrint("- No %s assignment server is configured\n", index == kPrimary ? "primary" : "secondary");
  else
    LogPrint("- Tried %s port %u\n", host, unsigned(AssignServerPort(index)));
}

}  // namespace

int RequestUserId() {
  if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("- Getting ID from AS: \n");
  AsRequestFields fields{};
  GatherAsRequestFields(&fields, 0.0f);
  AsRequest request{};
  BuildAsRequest(&request, PKT_ID_REQUEST, &fields);
  MarkNetActive();
  uint8_t reply[kIdReplySize] = {};
  if (int rc = AskServer(kPrimary, request, reply, kIdReplySize); rc != 0) {
    LogFailed(rc, "+ Could not connect to Primary Assignment Server for ID\n", "Primary Assignment Server");
    LogTried(kPrimary);
    if (rc = AskServer(kSecondary, request, reply, kIdReplySize); rc != 0) {
      LogFailed(rc, "+ Could not connect to Secondary Assignment Server for ID\n",
                "Secondary Assignment Server");
      LogTried(kSecondary);
      return -1;
    }
  }
  uint64_t id = 0;
  v3LoadBE64(&id, reply);
  // 0 means "no user ID" everywhere in the client; storing it would make the
  // client ask again at every start while it seemed to have succeeded.
  if (id == 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ The assignment server sent a user ID of 0; it is not stored\n");
    return -1;
  }
  identity.userId = id;
  return 0;
}

int GetUserId(char* text) {
  RetryBackoffStart(BACKOFF_INITIAL, BACKOFF_MAXIMUM, BACKOFF_JITTER);
  while (RequestUserId() != 0) {
    if (retryBackoff.waits >= uint32_t(kMaxUserIdWaits)) return -1;
    if (clientLog.verbosity >= LOG_PROGRESS) {
      char when[BACKOFF_TEXT_SIZE];
      RetryBackoffText(&retryBackoff, when, sizeof when);
      LogPrint("\n+ Could not get ID from server. Retrying in %s...\n", when);
    }
    RetryBackoffWait();
  }
  if (text != nullptr) v3PrintBuf(text, 100, "%Y", identity.userId);
  return 0;
}

int GetAssignment(AssignmentReply* reply, float perfFraction) {
  if (reply == nullptr) return -1;
  AsRequestFields fields{};
  GatherAsRequestFields(&fields, perfFraction);
  AsRequest request{};
  BuildAsRequest(&request, PKT_ASSIGN_REQUEST, &fields);
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Connecting to assignment server\n");
  MarkNetActive();
  uint8_t raw[ASSIGNMENT_REPLY_SIZE] = {};
  if (int first = AskServer(kPrimary, request, raw, ASSIGNMENT_REPLY_SIZE); first != 0) {
    LogFailed(first, "+ Could not connect to Assignment Server\n", "Assignment Server");
    LogTried(kPrimary);
    if (int second = AskServer(kSecondary, request, raw, ASSIGNMENT_REPLY_SIZE); second != 0) {
      LogFailed(second, "+ Could not connect to Assignment Server 2\n", "Assignment Server 2");
      LogTried(kSecondary);
      return first == PACKET_SERVER_BUSY || second == PACKET_SERVER_BUSY ? PACKET_SERVER_BUSY : -1;
    }
  }
  DecodeAssignmentReply(reply, raw);
  uint32_t a = reply->workServer;
  if (clientLog.verbosity >= LOG_PROGRESS) {
    // No work server named is the project's "no work right now"; the caller
    // says so (with when it asks again), so no address is shown for it.
    if (a != 0)
      LogPrint("- Successful: assigned to (%u.%u.%u.%u).\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    // The news is one line of the log: whatever the server put in it is
    // shown, but it can neither start a forged line nor drive the terminal.
    char news[V3_ESCAPE_GROWTH * AP_NEWS_SIZE + 1];
    v3StrEscapeControls(news, sizeof news, reply->news);
    LogPrint("+ News From Vornex: %s\n", news);
  }
  return 0;
}
