// The request handlers of the project server.
#include "tools/server/handlers.h"

#include <cstring>

#include "tools/records.h"
#include "tools/workunit.h"

namespace kitserver {
namespace {

using kit::GetBE;
using kit::PutBE;

// PutText leaves the field empty when a text does not fit, so this name must stay shorter than
// WH_CORE_NAME_SIZE.
constexpr char CORE_NAME[] = "Vornex N-body sample core";

// The text ends at the first NUL, or at the field's end when it fills the field. The body must
// hold at least offset + size bytes, since strnlen knows nothing of where it ends.
std::string FieldText(const std::string& body, size_t offset, size_t size) {
  const char* p = body.data() + offset;
  return std::string(p, strnlen(p, size));
}

// A text is written whole or not at all. It must be shorter than the field, so that a zero byte of
// the cleared reply remains behind it: a field of 4 takes "abc" but stays empty for "abcd".
void PutText(std::string& out, size_t offset, size_t size, const std::string& text) {
  if (text.size() < size) memcpy(out.data() + offset, text.data(), text.size());
}

}  // namespace

// Turns "/cores/Core_a7.vnx" into "Core_a7.vnx" and refuses any other form. The file name is set
// only on success, and HandleBundle relies on an empty one to skip the store.
bool BundleFile(const std::string& target, std::string* file) {
  const std::string prefix = "/cores/Core_", suffix = ".vnx";
  // The size test comes first: it makes sure of at least one digit and keeps the subtraction of
  // the suffix's length from wrapping below zero.
  if (target.size() <= prefix.size() + suffix.size() || target.compare(0, prefix.size(), prefix) != 0 ||
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string hex = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  // Eight digits are enough for any 32-bit core number. Upper-case digits are refused below
  // because AddCoreCommand writes names in lower case.
  if (hex.size() > 8) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  *file = "Core_" + hex + ".vnx";
  return true;
}

namespace {

// The work header carries user ID + machine ID as one key, and the machine
// ID alone.
Who FromKey(uint64_t key, uint32_t machine) {
  // The key is a sum, so taking the machine ID off leaves the user ID: 0x1005 with machine 5 gives
  // 0x1000. Unsigned arithmetic keeps this right even if the sum wrapped.
  Who who;
  who.hasUser = who.hasMachine = true;
  who.machineId = machine;
  who.userId = key - machine;
  return who;
}

}  // namespace

Who WhoOfAssignment(const Request& r, const Outcome*) {
  Who who;
  if (r.body.size() < AS_REQUEST_SIZE) return who;
  who.hasUser = true;
  who.userId = GetBE(r.body, AR_USER_ID, 8);
  return who;
}

// Someone asking for a user ID has none to name yet, so it is read from the finished reply. Before
// there is one, or after a 503 with its empty reply, nobody is named.
Who WhoOfUserId(const Request&, const Outcome* out) {
  Who who;
  if (out != nullptr && out->httpStatus == 200 && out->reply.size() == ID_REPLY_SIZE) {
    who.hasUser = true;
    who.userId = GetBE(out->reply, 0, ID_REPLY_SIZE);
  }
  return who;
}

Who WhoOfWorkHeader(const Request& r, const Outcome*) {
  const std::string& b = r.body;
  if (b.size() < WORK_HEADER_SIZE) return Who();
  return FromKey(GetBE(b, WH_USER_MACHINE, 8), uint32_t(GetBE(b, WH_MACHINE_ID, 4)));
}

// The upload is read, not the body, because PrepareResults empties the body once the fields are
// copied.
Who WhoOfUpload(const Request& r, const Outcome*) { return FromKey(r.upload.clientKey, r.upload.machine); }

Who WhoOf(const Request& r, const Outcome* out) {
  const RequestKind& k = KindOf(r.kind);
  return k.who != nullptr ? k.who(r, out) : Who();
}

// Finds the kind of a request and runs its prepare step; -1 means that no kind fits or that the
// step failed. For a packet the status is set to 400 in advance, so each refusal here carries it.
int PrepareRequest(const HandlerContext& ctx, Request* r, Outcome* out) {
  const bool packet = r->method != "GET" && r->method != "HEAD";
  const std::string& b = r->body;
  if (packet) {
    out->httpStatus = 400;
    if (b.size() < 4) return -1;
  }
  // The type sits at offset 0 of both an AsRequest and a WorkHeader.
  static_assert(AR_TYPE == WH_TYPE);
  const uint32_t type = packet ? uint32_t(GetBE(b, WH_TYPE, 4)) : 0;
  // A packet must match a kind's type and its size limits. A GET or HEAD takes the first kind that
  // expects no packet, whatever its target; the target is judged in that kind's own steps.
  for (const RequestKind& k : Kinds()) {
    if (k.kind == KIND_OTHER || k.packet != packet) continue;
    if (packet && (uint32_t(k.kind) != type || b.size() < k.minBody || b.size() > k.maxBody)) continue;
    r->kind = k.kind;
    return k.prepare != nullptr ? k.prepare(ctx, r, out) : 0;
  }
  return -1;
}

// A bundle that is not found is no failure here: HandleBundle still has to record the reply and
// answer.
int PrepareBundle(const HandlerContext& ctx, Request* r, Outcome* out) {
  out->unit = r->target;
  // A bundle in a PostgreSQL store is read by the writer, which has the
  // connection.
  if (BundleFile(r->target, &r->bundleFile) && !kit::IsPostgres(ctx.project))
    r->bundleFound = kit::ReadBundle(nullptr, ctx.project, r->bundleFile, &r->bundle) == 0;
  return 0;
}

int PrepareResults(const HandlerContext&, Request* r, Outcome*) {
  const std::string& b = r->body;
  kit::Upload& u = r->upload;
  u.clientKey = GetBE(b, WH_USER_MACHINE, 8);
  u.machine = uint32_t(GetBE(b, WH_MACHINE_ID, 4));
  u.core = uint32_t(GetBE(b, WH_CORE_NUMBER, 4));
  u.declaredSize = uint32_t(GetBE(b, WH_PAYLOAD_SIZE, 4));
  // substr throws if the body is shorter than the header, so the minimum size for this kind must
  // cover WORK_HEADER_SIZE.
  u.data = b.substr(WORK_HEADER_SIZE);
  u.userName = FieldText(b, WH_USER_NAME, WH_TEXT_SIZE);
  u.port = r->port;
  kit::JudgeUpload(&u);
  // The body goes last because the fields above are read through b. clear() alone may keep the
  // memory, and the payload already has its own copy in the upload.
  r->body.clear();
  r->body.shrink_to_fit();
  return 0;
}

int HandleBundle(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out) {
  if (db->bundlesInStore && !r->bundleFile.empty()) {
    int rc = kit::ReadBundle(db, ctx.project, r->bundleFile, &r->bundle);
    // A negative value is a failure and ends the request; any other non-zero value means not found
    // and becomes a 404.
    if (rc < 0) return rc;
    r->bundleFound = rc == 0;
  }
  out->code = r->bundleFound ? 200 : 404;
  // The reply is recorded before it is filled in, so when recording fails the bundle has not been
  // put into it.
  if (int rc = kit::RecordReply(db, KIND_BUNDLE, uint32_t(out->code), 0, r->port); rc != 0) return rc;
  out->httpStatus = r->bundleFound ? 200 : 404;
  out->reply.swap(r->bundle);
  return 0;
}

int HandleUserId(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out) {
  const std::string& b = r->body;
  uint64_t id = 0;
  const int rc = kit::AddUser(db, FieldText(b, AR_USER_NAME, AR_TEXT_SIZE), FieldText(b, AR_TEAM, AR_TEXT_SIZE),
                              r->port, IdShareOf(ctx.shares, r->address), &id);
  if (rc < 0) return rc;
  out->unit = "-";
  if (rc == kit::USER_ADDRESS_FULL || rc == kit::USER_BUSY) {
    // The address had its share of new user IDs, or another server was
    // giving it one: answered as a request over its rate is (503, try
    // again later), logged as recorded.
    out->code = rc == kit::USER_BUSY ? kit::WORK_BUSY : kit::WORK_CLIENT_FULL;
    out->httpStatus = 503;
    out->reply.clear();
    return 0;
  }
  // The reply is nothing but the ID, big-endian. WhoOfUserId reads it back and depends on this
  // length and on status 200.
  out->reply.assign(ID_REPLY_SIZE, '\0');
  PutBE(out->reply, 0, id, ID_REPLY_SIZE);
  out->code = 0;
  out->httpStatus = 200;
  return 0;
}

// This handler, HandleWorkRequest and HandleResults only queue their work and build no reply. The
// matching Finish functions read out->answer and return -1 as long as it is not ready.
int HandleAssignment(const HandlerContext&, kit::ProjectDb* db, Request* r, Outcome* out) {
  // With no IPv4 address to name, the client is told to try later.
  return kit::QueueAssignment(db, r->advertise != 0, r->port, GetBE(r->body, AR_USER_ID, 8), &out->answer);
}

int HandleWorkRequest(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out) {
  const std::string& b = r->body;
  return kit::QueueGrant(db, GetBE(b, WH_USER_MACHINE, 8), uint32_t(GetBE(b, WH_MACHINE_ID, 4)),
                         FieldText(b, WH_USER_NAME, WH_TEXT_SIZE), r->port,
                         UnitShareOf(ctx.shares, ctx.perClient, r->address), &out->answer);
}

int HandleResults(const HandlerContext&, kit::ProjectDb* db, Request* r, Outcome* out) {
  return kit::QueueResult(db, r->upload, &out->answer);
}

int FinishAssignment(const HandlerContext& ctx, const Request& r, Outcome* out) {
  const kit::Deferred& a = out->answer;
  if (!a.ready) return -1;
  // Any value other than 200 means no work: the address stays zero and the code is 0, yet the HTTP
  // status is still 200, since the request itself was answered.
  const bool named = a.rc == 200;
  out->reply.assign(ASSIGNMENT_REPLY_SIZE, '\0');
  if (named) PutBE(out->reply, AP_ADDRESS, r.advertise, 4);
  PutText(out->reply, AP_LOCATION, AP_LOCATION_SIZE, r.advertiseText + ":" + std::to_string(ctx.workPort) + "/cores");
  PutText(out->reply, AP_NEWS, AP_NEWS_SIZE,
          named ? "Work is waiting for you. Thank you for helping!"
                : "No work units right now; please try again later.");
  out->code = named ? 200 : 0;
  out->httpStatus = 200;
  return 0;
}

int FinishResults(const HandlerContext&, const Request& r, Outcome* out) {
  const kit::Deferred& a = out->answer;
  if (!a.ready) return -1;
  out->reply.assign(WORK_HEADER_SIZE, '\0');
  // The verdict travels in the header's type word, with the rest of the header zero. A refused
  // result therefore also gets HTTP status 200.
  PutBE(out->reply, WH_TYPE, uint32_t(a.rc), 4);
  out->code = a.rc;
  out->unit = r.upload.summary.unitName.empty() ? "-" : r.upload.summary.unitName;
  out->httpStatus = 200;
  return 0;
}

int FinishWorkRequest(const HandlerContext& ctx, const Request& r, Outcome* out) {
  const kit::Deferred& a = out->answer;
  if (!a.ready) return -1;
  out->reply.assign(WORK_HEADER_SIZE, '\0');
  out->httpStatus = 200;
  if (a.rc == kit::GRANT_BUSY) {
    // Another server was checking the same share: try again, as after a
    // request over its rate.
    out->httpStatus = 503;
    out->reply.clear();
    out->code = kit::WORK_BUSY;
    return 0;
  }
  if (a.rc > 0) {
    // Nothing handed out (none left, a user ID never issued, a share of
    // the client, its user ID or its address taken): a header the client
    // takes as "no work now", with the reason's code in the word after the
    // type, so that it can say which.
    PutBE(out->reply, WH_TYPE, kit::REPLY_UNIT_PROBLEM, 4);
    // A positive value without a case of its own counts as none left.
    out->code = a.rc == kit::GRANT_UNKNOWN_USER  ? kit::WORK_UNKNOWN_USER
                : a.rc == kit::GRANT_CLIENT_FULL ? kit::WORK_CLIENT_FULL
                                                 : kit::WORK_NONE_LEFT;
    // The code goes out in the packet, so the server's numbers must equal the protocol's; the
    // build stops if one of them changes alone.
    static_assert(kit::WORK_NONE_LEFT == WORK_REFUSED_NONE_LEFT && kit::WORK_UNKNOWN_USER == WORK_REFUSED_UNKNOWN_USER &&
                  kit::WORK_CLIENT_FULL == WORK_REFUSED_SHARE_IN_USE);
    PutBE(out->reply, WH_CORE_NUMBER, uint32_t(out->code), 4);
    return 0;
  }
  const kit::UnitGrant& grant = a.grant;
  std::string& reply = out->reply;
  PutBE(reply, WH_TYPE, PKT_WORK_ASSIGNMENT, 4);
  PutBE(reply, WH_CORE_NUMBER, grant.core, 4);
  PutBE(reply, WH_VERSION, 1, 4);
  PutBE(reply, WH_PAYLOAD_SIZE, grant.payload.size(), 4);
  // The results server's address and port are little-endian.
  for (int i = 0; i < 4; i++) {
    // The lowest byte goes first: port 8080 is 0x1F90 and is sent as 90 1F 00 00, where PutBE
    // would give 00 00 1F 90.
    reply[WH_SERVER_ADDRESS + i] = char(r.advertise >> (8 * i));
    reply[WH_SERVER_PORT + i] = char(uint32_t(ctx.workPort) >> (8 * i));
  }
  PutText(reply, WH_CORE_NAME, WH_CORE_NAME_SIZE, CORE_NAME);
  PutBE(reply, WH_DEADLINE, uint32_t(grant.deadlineSeconds), 4);
  // The payload follows the fixed-size header, and its length must agree with the WH_PAYLOAD_SIZE
  // written above.
  reply += grant.payload;
  out->code = 200;
  out->unit = grant.name;
  return 0;
}

int FinishRequest(const HandlerContext& ctx, const Request& r, Outcome* out) {
  const RequestKind& k = KindOf(r.kind);
  return k.finish != nullptr ? k.finish(ctx, r, out) : 0;
}

// A kind without a handler is a failure, as nothing would produce an answer. In FinishRequest a
// missing step is fine, because the handler has then already completed the reply.
int HandleRequest(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out) {
  const RequestKind& k = KindOf(r->kind);
  return k.handle != nullptr ? k.handle(ctx, db, r, out) : -1;
}

}  // namespace kitserver
