// The reference server's project database: users, cores, work units, their
// assignments, the results that came back and every reply code sent. One
// SQLite file, <project>/project.db, in WAL mode, or a PostgreSQL database
// that several servers share. The server writes in batches (BeginBatch ..
// CommitBatch, all or nothing), so that many requests share one commit;
// within a batch the queued calls (QueueGrant, ...) let a store send every
// statement before it reads any answer. Outside a batch every call is its
// own transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "tools/workunit.h"

namespace kit {

struct ProjectDb;

// Unit states in the units table.
constexpr int UNIT_NEW = 0;       // never handed out
constexpr int UNIT_ASSIGNED = 1;  // handed out, no result yet
constexpr int UNIT_DONE = 2;      // result recorded

// Kinds of request in the replies table: the client's packet types, and 0
// for a core bundle fetched over HTTP. The one definition of them: the
// server's table of kinds (tools/server/kinds.h) holds the rest of what a
// kind is.
constexpr int KIND_BUNDLE = 0;
constexpr int KIND_ASSIGN = int(PKT_ASSIGN_REQUEST);
constexpr int KIND_USER_ID = int(PKT_ID_REQUEST);
constexpr int KIND_WORK = int(PKT_WORK_REQUEST);
constexpr int KIND_RESULTS = int(PKT_RESULTS_UPLOAD);

// Codes recorded for a work request besides the handed-out unit (200).
constexpr uint32_t WORK_GRANTED = 200;
constexpr uint32_t WORK_NONE_LEFT = 0;       // no unit to hand out now
constexpr uint32_t WORK_UNKNOWN_USER = 403;  // a user ID this project never issued
constexpr uint32_t WORK_CLIENT_FULL = 429;   // the client, its user ID or its address already holds its share of units
constexpr uint32_t WORK_BUSY = 503;          // another server was checking the same share: try again

// GrantUnit's outcomes when nothing is handed out.
constexpr int GRANT_NONE_LEFT = 1;
constexpr int GRANT_UNKNOWN_USER = 2;
constexpr int GRANT_CLIENT_FULL = 3;
constexpr int GRANT_BUSY = 4;

// The units one client (user ID with machine ID) may hold at once when the
// server is given no other bound: the size of a client's queue.
constexpr int DEFAULT_PER_CLIENT = 10;
// The units one user ID may hold at once over all its machine IDs: ten
// machines' queues.
constexpr int DEFAULT_PER_USER = 100;
// The units the clients at one address (an IPv4 address, an IPv6 /64) may
// hold at once together: four clients' queues. Twenty addresses then hold
// at most 800 units, a fifth of a 4,000-unit project.
constexpr int DEFAULT_PER_ADDRESS_UNITS = 40;
// New user IDs one address may be given within the window.
constexpr int DEFAULT_IDS_PER_ADDRESS = 20;
constexpr int64_t DEFAULT_ID_WINDOW_SECONDS = 86400;

// AddUser's outcomes when the address has had its share of new user IDs
// (recorded as WORK_CLIENT_FULL's code, 429, for a user ID request), and
// when another server was checking the same share at that moment
// (recorded as WORK_BUSY's, 503).
constexpr int USER_ADDRESS_FULL = 1;
constexpr int USER_BUSY = 2;

// Results reply codes the work server sends: the client's packet codes.
constexpr uint32_t REPLY_ACK = PKT_RESULTS_ACK;
constexpr uint32_t REPLY_UNIT_PROBLEM = PKT_UNIT_PROBLEM;
constexpr uint32_t REPLY_CORE_VERSION = PKT_CORE_VERSION_LOW;
constexpr uint32_t REPLY_CORE_TYPE = PKT_CORE_TYPE_WRONG;
constexpr uint32_t REPLY_ALREADY_RECEIVED = PKT_ALREADY_RECEIVED;
constexpr uint32_t REPLY_DEADLINE_PASSED = PKT_DEADLINE_PASSED;
constexpr uint32_t REPLY_BAD_DIGEST = PKT_SIGNATURE_MISMATCH;
constexpr uint32_t REPLY_SIZE_ZERO = PKT_ZERO_SIZE;
constexpr uint32_t REPLY_INCOMPLETE = PKT_INCOMPLETE_PAYLOAD;

// The deadline of a unit when add-units names none (3 days).
constexpr int64_t DEFAULT_DEADLINE_SECONDS = 259200;

// Seconds since 1970 (the database's time unit).
int64_t UnixNow();

// Creates a project directory (and its cores/ folder) with a fresh
// database, or the tables in a PostgreSQL database. Returns 0; -1 with a
// message on stderr when it already holds a project or cannot be created.
int CreateProject(const std::string& dir);

// A value bound to a statement or read from a row.
struct Value {
  enum Kind { Null, Int, Real, Text, Blob } kind = Null;
  int64_t i = 0;
  double d = 0;
  std::string s;  // Text and Blob
  static Value Of(int64_t v) { Value x; x.kind = Int; x.i = v; return x; }
  static Value OfReal(double v) { Value x; x.kind = Real; x.d = v; return x; }
  static Value OfText(std::string v) { Value x; x.kind = Text; x.s = std::move(v); return x; }
  static Value OfBlob(std::string v) { Value x; x.kind = Blob; x.s = std::move(v); return x; }
};
// A result row: each column as text (numbers in decimal), nullopt for NULL;
// a blob column as its bytes.
using Row = std::vector<std::optional<std::string>>;

// Runs one statement written with "?" placeholders, in SQL both stores
// speak, and calls row() for each row. Returns 0, or -1 with a message on
// stderr. For the administration commands, not the serving path.
int Query(ProjectDb* p, const std::string& sql, const std::vector<Value>& params = {},
          const std::function<void(const Row&)>& row = nullptr);

// A published core bundle's bytes by its file name (Core_<hex>.vnx): from
// <dir>/cores/ or from the PostgreSQL store. Returns 0, 1 when there is no
// such bundle, -1 on a failure.
int ReadBundle(ProjectDb* p, const std::string& dir, const std::string& file, std::string* bytes);

// Publishes a bundle: into <dir>/cores/ and the cores table, or into the
// PostgreSQL store. Returns 0 or -1 with a message on stderr.
int PublishBundle(ProjectDb* p, const std::string& dir, uint32_t core, const std::string& file,
                  const std::string& bytes);

struct StoreOps;

// A project is a directory (SQLite, the embedded default) or a PostgreSQL
// connection string ("postgresql://..." or "postgres://..."), which several
// servers can share.
bool IsPostgres(const std::string& project);

// The password for PostgreSQL connection strings that name none (from
// --db-password-file or the service's credential); "" for none, when libpq
// looks in PGPASSWORD and the password file (PGPASSFILE, ~/.pgpass). A
// string that names a password as well is refused. Set before a project is
// opened.
void SetDatabasePassword(const std::string& password);

// A PostgreSQL project as messages name it: the database and its hosts,
// never the user or the password ("PostgreSQL database "project" at
// db.lab:5432"); "a PostgreSQL database" for a string that cannot be used.
// Thread-safe.
std::string PostgresShown(const std::string& url);

// One connection of a project's store; used by one thread. The calls below
// go through `ops`, the table of callbacks of the project's store, and the
// store keeps its own state behind `store`.
struct ProjectDb {
  const StoreOps* ops = nullptr;
  void* store = nullptr;
  bool bundlesInStore = false;  // core bundles live in the database, not in <dir>/cores/
};

// What a call returns, besides 0 and its own positive outcomes, when the
// database cannot be reached (a lost connection not yet made again): the
// caller answers "try again later" (HTTP 503). A database error is -1.
constexpr int STORE_AWAY = -2;
// What a call or CommitBatch returns when its batch failed only because a
// concurrent transaction got in its way (a deadlock another server's or
// writer's batch took part in): nothing of it is applied, and the same
// batch may be run again.
constexpr int STORE_CONFLICT = -3;

// Opens <dir>/project.db and prepares the statements. Returns 0; -1 (with
// a message on stderr) when it is not a project. Close with CloseProject.
int OpenProject(const std::string& dir, ProjectDb* p);
void CloseProject(ProjectDb* p);

// Group commit: opens one write transaction in which the calls below run.
// A batch is all or nothing: after any call in it failed (-1 or
// STORE_AWAY), every later call of the batch fails too and CommitBatch
// rolls everything back and fails, so that no request of a failed batch may
// be answered as done. Nothing is durable, and no reply may be sent for it,
// before CommitBatch returned 0. BeginBatch and CommitBatch return 0, -1 or
// STORE_AWAY. On PostgreSQL, BeginBatch after a lost connection tries to
// connect again, at most once per back-off step (0.1 s doubling to 5 s),
// and returns STORE_AWAY until it succeeds. Every call below returns
// STORE_AWAY in place of -1 when the database is out of reach. One thread
// per ProjectDb.
int BeginBatch(ProjectDb* p);
int CommitBatch(ProjectDb* p);
void RollbackBatch(ProjectDb* p);

// A unit as handed out.
struct UnitGrant {
  int64_t id;
  std::string name;
  uint32_t core;
  int32_t deadlineSeconds;  // 0: none
  std::string payload;
};

// Registers a new user and returns its ID in *userId (a random non-zero
// 63-bit number). Records the reply. Returns 0 or -1. Thread-safe.
int AddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, uint64_t* userId);

// Who asks for a new user ID, and how many one address may be given.
struct IdShare {
  std::string address;  // as the shares count it (see Share); "" when not known: no bound
  int perAddress = DEFAULT_IDS_PER_ADDRESS;  // new user IDs within the window; 0: no bound
  int64_t windowSeconds = DEFAULT_ID_WINDOW_SECONDS;
};

// AddUser for a client at an address: refused (USER_ADDRESS_FULL, recorded
// as code 429) when that address was given share.perAddress user IDs or
// more within the last share.windowSeconds. The count and the new user are
// one step for every server of the project: two servers never both give
// an address its last one; while another server's open transaction holds
// the address's count, the request is refused for now (USER_BUSY; never
// on SQLite, which has one writer). Returns 0, USER_ADDRESS_FULL,
// USER_BUSY or -1.
int AddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, const IdShare& share,
            uint64_t* userId);

// 1 when a unit can be handed out now, 0 when not, -1 on a database error.
int UnitsAvailable(ProjectDb* p);

// Hands out, to the client identified by clientKey (user ID + machine ID),
// the unit whose deadline passed longest ago without a result, or else the
// oldest never-issued unit (on PostgreSQL, when other batches hold the
// eight oldest, the oldest of a stripe picked at random). Refused when the user ID (clientKey - machine)
// was never issued by this project, or when the client already holds
// perClient units whose deadline has not passed (perClient 0: no bound).
// Returns 0 with *grant filled; GRANT_NONE_LEFT, GRANT_UNKNOWN_USER or
// GRANT_CLIENT_FULL when nothing is handed out; -1 on a database error.
// Every outcome is recorded as a reply (WORK_* codes). Each unit goes to one
// client at a time.
int GrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
              int perClient, UnitGrant* grant);

// The bounds on the units a client may hold at once, whose deadline has
// not passed: the client itself (user ID with machine ID), its user ID over
// all its machine IDs, and every client at its address together. Each 0:
// no bound.
struct Share {
  int perClient = DEFAULT_PER_CLIENT;
  int perUser = DEFAULT_PER_USER;
  int perAddress = DEFAULT_PER_ADDRESS_UNITS;
  // The client's address as the shares count it: an IPv4 address
  // ("192.0.2.7"), or an IPv6 address's /64 ("2001:db8:0:5::/64"); "" when
  // not known (no address bound then).
  std::string address;
};

// GrantUnit with every bound of `share`: refused (GRANT_CLIENT_FULL) when
// the client, its user ID or its address already holds its share. The
// check and the grant are one step for every server of the project: two
// servers never both hand out the last unit of one share. While another
// server's open transaction holds the count of the same user ID or
// address, the request is refused for now (GRANT_BUSY, recorded as
// WORK_BUSY; never on SQLite, which has one writer).
int GrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
              const Share& share, UnitGrant* grant);

// A results upload as received.
struct Upload {
  uint64_t clientKey;
  uint32_t machine;
  uint32_t core;           // offset 4 of the upload header
  uint32_t declaredSize;   // offset 12
  std::string data;        // the bytes after the header
  std::string userName;
  uint16_t port;
  // Filled by JudgeUpload; TakeResult judges an upload not yet judged.
  bool judged = false;
  uint32_t code = 0;       // a refusal found from the bytes alone, else 0
  ResultSummary summary{};
};

// Judges what can be judged from an upload's bytes alone (size, check
// line, layout), without the database; fills u->judged, code, summary.
// Thread-safe.
void JudgeUpload(Upload* u);

// Judges an upload and, when it is accepted, records its result. Returns
// the reply code to send (400 or a refusal); -1 on a database error (the
// caller answers with an HTTP error). Every code is recorded in the
// replies table. A result is recorded at most once. Thread-safe.
int TakeResult(ProjectDb* p, const Upload& upload);

// Seconds the database has been out of reach (STORE_AWAY since then), 0 when
// it is reachable. Thread: the connection's own.
int64_t AwaySeconds(ProjectDb* p);
// Why it is out of reach (libpq's message, without any password), "" when
// it is not.
std::string AwayReason(ProjectDb* p);

// For tests of batches: makes the n-th statement from now fail as a full
// disk would (0: none). SQLite store only; others ignore it.
void FailStatementAfter(ProjectDb* p, int n);

// A text from the database client library with the password of any
// connection string in it masked: "user:password@" becomes "user:***@" and
// "password=secret" becomes "password=***"; and, when `connection` (the
// string the text is about) is given, its password wherever it appears,
// as written or percent-decoded (libpq echoes a bad token alone).
std::string RedactSecrets(const std::string& text, const std::string& connection = "");

// The answer of a call queued in a batch (QueueAssignment, QueueGrant,
// QueueResult): what the call returns, and the unit of a grant.
struct Deferred {
  bool ready = false;  // the answer is in
  int rc = -1;
  UnitGrant grant{};
};

// Calls for a batch whose statements go to the database without waiting
// for each answer. Each returns 0 when the call is queued, or the failure
// (-1, STORE_AWAY). The answer is in *answer (ready) once CommitBatch has
// returned 0, on some stores at once; an answer of a batch that failed
// means nothing. *answer must stay where it is until the batch ends.
// Outside a batch they answer at once. One thread per ProjectDb.
//
// QueueAssignment records the reply to an assignment request from `user`:
// code 200 (work is waiting here) when canName and a unit can be handed
// out now, else 0; the answer's rc is that code. QueueGrant is GrantUnit
// and QueueResult TakeResult, the answer's rc what those return.
int QueueAssignment(ProjectDb* p, bool canName, uint16_t port, uint64_t user, Deferred* answer);
int QueueGrant(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
               int perClient, Deferred* answer);
int QueueGrant(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
               const Share& share, Deferred* answer);
int QueueResult(ProjectDb* p, const Upload& upload, Deferred* answer);

// Records a reply sent outside the calls above (kind: the request's packet
// type; user: the user ID it came from, 0 when unknown). Returns 0 or -1.
// Thread-safe.
int RecordReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user = 0);

}  // namespace kit
