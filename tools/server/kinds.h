// The kinds of request the project server answers, in one table. An entry
// holds all that makes a kind: the code it is recorded under in the replies
// table (its packet type; 0 for a core bundle), how a request is told to be
// of it (its body rule), the rate buckets it takes a token of, its handler
// and the reply built once its batch has committed, the counters it bumps,
// its names in the request log and the report, and what each recorded code
// means. The poller, the handlers and the writer loop over the table: a new
// kind is one entry, one handler and its store call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/metrics.h"
#include "tools/server/requestlog.h"
#include "tools/store/projectdb.h"

namespace kitserver {

// The kinds, as the replies table records them (tools/store/projectdb.h).
using kit::KIND_ASSIGN;
using kit::KIND_BUNDLE;
using kit::KIND_RESULTS;
using kit::KIND_USER_ID;
using kit::KIND_WORK;
constexpr int KIND_OTHER = -1;  // not a packet: answered with an HTTP error, not recorded

struct HandlerContext;
struct Request;
struct Outcome;

// What a rate bucket is keyed by: the client's address, or the client (the
// user ID with machine ID a work header carries) at its address.
enum class RateKey { None, Address, Client };

// One bucket a request of a kind takes a token of before it goes on
// (AddressLimits::Allow's kind: KIND_USER_ID, KIND_WORK, KIND_WORK_ADDRESS).
struct RateBucket {
  RateKey key = RateKey::None;
  int bucket = 0;
};

// What a recorded reply code of a kind means, for the report.
struct Meaning {
  int code;
  const char* text;
};

struct RequestKind {
  int kind;                // recorded in the replies table; KIND_OTHER: none
  const char* logName;     // in the request log
  const char* reportName;  // in the report
  // The body rule. A packet is a POST whose body opens with the kind as its
  // type (four bytes, big-endian) and has minBody to maxBody bytes; any
  // other kind is a GET or HEAD.
  bool packet;
  size_t minBody, maxBody;
  // A body broken off after minBody bytes is still handled (an upload is
  // then answered as cut short), and the connection closed after.
  bool takesCutBody;
  // The connection stays open after a refusal that is not 500 (a bundle's
  // 404); other kinds keep it only after a 200.
  bool keepsAfterRefusal;
  // Buckets taken in order; a request finding one empty is answered 503.
  RateBucket rates[2];
  // What needs no database (decoding, judging, reading a file), run by a
  // poller or a worker; null for none. 0, or -1 with out->httpStatus set
  // when the request is refused without the database.
  int (*prepare)(const HandlerContext& ctx, Request* r, Outcome* out);
  // Run by the writer inside its open batch (see handlers.h).
  int (*handle)(const HandlerContext& ctx, kit::ProjectDb* db, Request* r, Outcome* out);
  // Builds the reply from the store's answer once the batch has committed;
  // null when handle builds it. 0; -1 when the answer is not in.
  int (*finish)(const HandlerContext& ctx, const Request& r, Outcome* out);
  // Counts a request answered 200 (after its batch committed); null: none.
  void (*count)(kit::Metrics* m, const Outcome& out);
  // Who sent it, as the request (and, when given, its outcome) says; null:
  // nobody known.
  Who (*who)(const Request& r, const Outcome* out);
  std::span<const Meaning> meanings;
};

// Every kind, KIND_OTHER last. Thread-safe.
std::span<const RequestKind> Kinds();

// The entry of a kind; KIND_OTHER's for any kind not in the table.
// Thread-safe.
const RequestKind& KindOf(int kind);

// The packet kind whose type a POST body opens with; null when none.
// Thread-safe.
const RequestKind* PacketKind(uint32_t type);

// The kind's name in a request log line ("http" for any other). Thread-safe.
const char* KindLogName(int kind);

// The kind's name in the report ("other" for any other). Thread-safe.
const char* KindReportName(int kind);

// What a recorded reply code means for a kind of request ("unknown code"
// when the pair is none the server records). Thread-safe.
const char* CodeMeaning(int kind, int code);

}  // namespace kitserver
