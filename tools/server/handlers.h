// The project server's answers, one function per kind of request (each
// named in the kind's entry, tools/server/kinds.h), with no socket and no
// thread of their own: a request's bytes in, the reply's
// bytes and what to record and log out. Preparing (deciding the kind,
// checking an upload, reading a bundle from the project folder) needs no
// database; handling runs inside the writer's open batch, on the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/packet.h"
#include "tools/store/projectdb.h"
#include "tools/server/kinds.h"
#include "tools/server/limits.h"
#include "tools/server/requestlog.h"

namespace kitserver {

// The largest request body: a results upload of the largest payload.
constexpr size_t MAX_BODY = WORK_HEADER_SIZE + MAX_PAYLOAD_SIZE + 4096;

// What the handlers need of the server.
struct HandlerContext {
  std::string project;    // a directory, or a postgresql:// connection string
  uint16_t workPort = 0;  // named in assignments and units as the results port
  int perClient = kit::DEFAULT_PER_CLIENT;  // units one client may hold at once; 0: no bound
  ShareOptions shares{};  // what a user ID and an address may hold, and new user IDs per address
};

// One request as it came in.
struct Request {
  uint16_t port = 0;           // the local port it came in on
  uint32_t advertise = 0;      // IPv4 (host order) to name as work server; 0: none
  std::string advertiseText;   // the same as text, for the bundles' location
  std::string address;         // the client's address key (16 bytes, see ShareAddress); "" when not known
  std::string method, target, body;
  // Set by PrepareRequest.
  int kind = KIND_OTHER;
  kit::Upload upload;          // a results upload, judged
  std::string bundleFile;      // "" when the target names no bundle
  std::string bundle;          // its bytes, when read from the project folder
  bool bundleFound = false;
};

// How it is answered.
struct Outcome {
  int httpStatus = 500;
  std::string reply;    // packet reply or bundle bytes
  std::string unit = "-";  // unit name for the log
  int64_t code = -1;    // the code recorded (for the log)
  // The store's answer to a work request, a results upload or an
  // assignment, queued in the batch; FinishRequest builds the reply from it.
  kit::Deferred answer;
};

// A published bundle's file name from "/cores/Core_<1..8 hex digits>.vnx"
// and nothing else, so no request can name another file. Returns false for
// any other target.
bool BundleFile(const std::string& target, std::string* file);

// Decides the request's kind by the table's body rules and does what needs
// no database (the kind's prepare): decodes and judges a results upload
// (and frees its body), reads a bundle of a project folder. Returns 0 when
// the request goes on to the writer; -1 when it is answered without the
// database (out->httpStatus set: 400). Thread-safe (reads the project
// folder only).
int PrepareRequest(const HandlerContext& ctx, Request* r, Outcome* out);

// The kinds' prepare steps (see kinds.h). Thread-safe.
int PrepareBundle(const HandlerContext& ctx, Request* r, Outcome* out);
int PrepareResults(const HandlerContext& ctx, Request* r, Outcome* out);

// The handlers, one per kind and all of one signature, each called by the
// writer inside its open batch. Each returns 0 with *out set (HTTP status,
// reply bytes, the code recorded, the unit for the log), or the store's
// failure: -1 when the database failed (the caller answers 500),
// kit::STORE_AWAY when it is out of reach (503). An assignment, a work
// request and a results upload only queue their statement (out->answer):
// their reply is built by their finish step once the batch has committed.
// Not thread-safe: the store is the writer's.
int HandleBundle(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out);
int HandleUserId(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out);
int HandleAssignment(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out);
int HandleWorkRequest(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out);
int HandleResults(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out);

// The finish steps of the kinds whose answer is queued: the reply from
// out->answer. 0; -1 when the answer is not in. Thread-safe (touch only
// *out).
int FinishAssignment(const HandlerContext& ctx, const Request& r, Outcome* out);
int FinishWorkRequest(const HandlerContext& ctx, const Request& r, Outcome* out);
int FinishResults(const HandlerContext& ctx, const Request& r, Outcome* out);

// Who sent a request of each kind, as its packet says: the user ID of an
// assignment request, the user ID and machine ID of a work header, or of an
// upload as decoded, the user ID issued by a user ID request (from the
// reply in *out, when given). Thread-safe.
Who WhoOfAssignment(const Request& r, const Outcome* out);
Who WhoOfUserId(const Request& r, const Outcome* out);
Who WhoOfWorkHeader(const Request& r, const Outcome* out);
Who WhoOfUpload(const Request& r, const Outcome* out);

// Who sent the request, by its kind's entry; nobody for a kind that says
// none. Thread-safe.
Who WhoOf(const Request& r, const Outcome* out);

// The handler of r->kind; -1 also for a kind that has none.
int HandleRequest(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out);

// After the batch that held the request committed: builds the reply of a
// request whose answer was queued, by its kind's finish step (the other
// kinds are left as they are). 0; -1 when the answer is not in (the request
// is answered 500 then). Thread-safe (touches only *out).
int FinishRequest(const HandlerContext& ctx, const Request& r, Outcome* out);

}  // namespace kitserver
