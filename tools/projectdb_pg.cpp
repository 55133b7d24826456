// The project database on PostgreSQL (see projectdb.h): the same tables and
// calls as on SQLite, for a project that several servers share. A unit is
// granted under FOR UPDATE SKIP LOCKED and a result taken with its unit row
// locked, so that whichever server a client reaches, every unit is issued
// once and every result recorded once.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/projectdb.h"
#include "tools/projectdb_store.h"

namespace kit {

// Carries out the project database's calls as SQL over the one libpq connection that PgStore
// holds. The calls listed in POSTGRES_OPS reach the server through Run, which binds the values and
// hands back a result or null. A call that changes data opens a PgTxn, returns early on failure so
// that its destructor rolls back, and commits only once its row in replies is in, so the change
// and its log entry stand or fall together. Connect must have filled in the ProjectDb first.
struct PgStore {
  PGconn* conn = nullptr;
};

namespace {

// The calls below take state 0 as ready for a first grant, 1 as handed out and 2 as done;
// reissue_at is set on a grant and cleared with the result. Since unit is the primary key of
// results, a second result for one unit fails in the database itself.
const char SCHEMA[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE users(id BIGINT PRIMARY KEY, name TEXT NOT NULL, team TEXT NOT NULL, created BIGINT NOT NULL);"
    "CREATE TABLE cores(number BIGINT PRIMARY KEY, file TEXT NOT NULL, size BIGINT NOT NULL,"
    " added BIGINT NOT NULL, data BYTEA NOT NULL);"
    "CREATE TABLE units(id BIGINT PRIMARY KEY, name TEXT NOT NULL UNIQUE, core BIGINT NOT NULL,"
    " deadline_seconds BIGINT NOT NULL, payload BYTEA NOT NULL, state INTEGER NOT NULL DEFAULT 0,"
    " handouts INTEGER NOT NULL DEFAULT 0, reissue_at BIGINT, created BIGINT NOT NULL);"
    "CREATE INDEX units_state ON units(state, id);"
    "CREATE TABLE assignments(id BIGSERIAL PRIMARY KEY, unit BIGINT NOT NULL REFERENCES units(id),"
    " client_key BIGINT NOT NULL, machine BIGINT NOT NULL, user_name TEXT NOT NULL,"
    " assigned_at BIGINT NOT NULL, deadline_at BIGINT);"
    "CREATE INDEX assignments_unit ON assignments(unit, client_key);"
    "CREATE TABLE results(unit BIGINT PRIMARY KEY REFERENCES units(id), assignment BIGINT NOT NULL,"
    " received BIGINT NOT NULL, size BIGINT NOT NULL, energy_initial DOUBLE PRECISION,"
    " energy_final DOUBLE PRECISION, energy_drift DOUBLE PRECISION, momentum_drift DOUBLE PRECISION,"
    " data BYTEA NOT NULL);"
    "CREATE TABLE replies(id BIGSERIAL PRIMARY KEY, time BIGINT NOT NULL, port INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, code INTEGER NOT NULL, unit BIGINT, user_id BIGINT);"
    "INSERT INTO meta VALUES('format', '1');";

// "?" placeholders become $1, $2, ... (no statement here has a "?" in a
// literal).
std::string Numbered(const std::string& sql) {
  // "a = ? AND b = ?" becomes "a = $1 AND b = $2": marks are counted in text order, so params must
  // be listed in that order.
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Runs a statement; blobs go as binary parameters, everything else as
// text. The result, or null after printing the error.
Result Run(ProjectDb* p, const std::string& sql, const std::vector<Value>& params) {
  // texts owns the strings that values points into, so it must outlive PQexecParams. An entry left
  // 0 in types lets the server infer the type.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  std::vector<Oid> types(params.size());
  for (size_t i = 0; i < params.size(); i++) {
    const Value& v = params[i];
    switch (v.kind) {
      case Value::Null: values[i] = nullptr; break;
      case Value::Int: texts[i] = std::to_string(v.i); break;
      case Value::Real: {
        char b[64];
        // 17 significant digits bring back the very same double; 0.1 goes out as
        // 0.10000000000000001.
        snprintf(b, sizeof b, "%.17g", v.d);
        texts[i] = b;
        break;
      }
      case Value::Text: texts[i] = v.s; break;
      case Value::Blob:
        formats[i] = 1;
        types[i] = 17;  // bytea
        break;
    }
    if (v.kind == Value::Blob) {
      values[i] = v.s.data();
      lengths[i] = int(v.s.size());
    } else if (v.kind != Value::Null) {
      values[i] = texts[i].c_str();
      lengths[i] = int(texts[i].size());
    }
  }
  // The last 0 asks for results as text, which is what Text, Int and Bytes expect. PQexecParams
  // takes a single statement, so SCHEMA cannot go through here.
  Result r(PQexecParams(p->pg->conn, Numbered(sql).c_str(), int(params.size()), types.data(), values.data(),
                        lengths.data(), formats.data(), 0),
           PQclear);
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    fprintf(stderr, "vnxserver: %s: %s", sql.c_str(), PQerrorMessage(p->pg->conn));
    return Result(nullptr, PQclear);
  }
  return r;
}

bool Exec(ProjectDb* p, const std::string& sql, const std::vector<Value>& params = {}) {
  return Run(p, sql, params) != nullptr;
}

std::string Text(PGresult* r, int row, int col) { return std::string(PQgetvalue(r, row, col)); }

// PQgetvalue gives an empty string for SQL NULL, so NULL reads as 0 here; where the difference
// matters, ask PQgetisnull first, as PgTakeResult does for the deadline.
int64_t Int(PGresult* r, int row, int col) { return strtoll(PQgetvalue(r, row, col), nullptr, 10); }

std::string Bytes(PGresult* r, int row, int col) {
  size_t n = 0;
  unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)), &n);
  std::string out(reinterpret_cast<char*>(b), n);
  PQfreemem(b);
  return out;
}

// One call's write work: its own transaction, or a savepoint in a batch.
class PgTxn {
 public:
  // In PostgreSQL one failed statement blocks the rest of its transaction until a rollback. The
  // savepoint confines that to this request, so the batch's earlier work survives.
  explicit PgTxn(ProjectDb* p) : p_(p) { ok_ = Exec(p, p->inBatch ? "SAVEPOINT request" : "BEGIN"); }
  ~PgTxn() {
    // open_ stays true until Commit succeeds, so a failed commit is rolled back as well.
    if (!open_ || !ok_) return;
    if (p_->inBatch) {
      Exec(p_, "ROLLBACK TO SAVEPOINT request");
      // Rolling back to a savepoint keeps it defined; without the release they would pile up over
      // a batch.
      Exec(p_, "RELEASE SAVEPOINT request");
    } else {
      Exec(p_, "ROLLBACK");
    }
  }
  bool ok() const { return ok_; }
  // Call this only when every statement has succeeded: PostgreSQL answers COMMIT in a failed
  // transaction by rolling back without an error. In a batch the work becomes permanent only with
  // PgCommitBatch.
  int Commit() {
    if (!Exec(p_, p_->inBatch ? "RELEASE SAVEPOINT request" : "COMMIT")) return -1;
    open_ = false;
    return 0;
  }

 private:
  ProjectDb* p_;
  bool ok_ = false;
  bool open_ = true;
};

int InsertReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  return Exec(p, "INSERT INTO replies(time, port, kind, code, unit, user_id) VALUES(?, ?, ?, ?, ?, ?)",
              {Value::Of(UnixNow()), Value::Of(port), Value::Of(kind), Value::Of(code),
               unit > 0 ? Value::Of(unit) : Value(), user > 0 ? Value::Of(int64_t(user)) : Value()})
             ? 0
             : -1;
}

void PgClose(ProjectDb* p) {
  if (p->pg != nullptr) {
    if (p->pg->conn != nullptr) PQfinish(p->pg->conn);
    delete p->pg;
  }
  p->pg = nullptr;
}

int PgBeginBatch(ProjectDb* p) {
  // inBatch is set only after BEGIN has succeeded, because PgTxn relies on it to know that a
  // savepoint is possible.
  if (p->inBatch || !Exec(p, "BEGIN")) return -1;
  p->inBatch = true;
  return 0;
}

int PgCommitBatch(ProjectDb* p) {
  if (!p->inBatch) return -1;
  p->inBatch = false;
  if (Exec(p, "COMMIT")) return 0;
  Exec(p, "ROLLBACK");
  return -1;
}

void PgRollbackBatch(ProjectDb* p) {
  if (!p->inBatch) return;
  p->inBatch = false;
  Exec(p, "ROLLBACK");
}

int PgAddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, uint64_t* userId) {
  PgTxn txn(p);
  if (!txn.ok()) return -1;
  for (int attempt = 0; attempt < 8; attempt++) {
    uint64_t id = 0;
    if (RandomUserId(&id) != 0) return -1;
    // ON CONFLICT turns a repeated ID into zero affected rows. A plain key violation would be an
    // error, and the transaction could not go on to the next attempt.
    Result r = Run(p, "INSERT INTO users(id, name, team, created) VALUES(?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                   {Value::Of(int64_t(id)), Value::OfText(name), Value::OfText(team), Value::Of(UnixNow())});
    if (r == nullptr) return -1;
    if (strcmp(PQcmdTuples(r.get()), "1") != 0) continue;  // the rare repeated random ID
    if (InsertReply(p, 11, 0, 0, port, id) != 0 || txn.Commit() != 0) return -1;
    *userId = id;
    return 0;
  }
  return -1;
}

// Returns 1, 0, or -1 on failure. The cast to int matters: a boolean comes back as "t" or "f",
// which Int would read as 0. No row is locked, so another server may still take the unit before
// PgGrantUnit runs.
int PgUnitsAvailable(ProjectDb* p) {
  Result r = Run(p,
                 "SELECT (EXISTS(SELECT 1 FROM units WHERE state = 0) OR "
                 "EXISTS(SELECT 1 FROM units WHERE state = 1 AND reissue_at < ?))::int",
                 {Value::Of(UnixNow())});
  if (r == nullptr || PQntuples(r.get()) != 1) return -1;
  return Int(r.get(), 0, 0) != 0 ? 1 : 0;
}

int PgGrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
                UnitGrant* grant) {
  const int64_t now = UnixNow();
  PgTxn txn(p);
  if (!txn.ok()) return -1;
  // A unit another server is granting at this moment is skipped, not
  // waited for, and never granted twice.
  Result r = Run(p,
                 "SELECT id, name, core, deadline_seconds, payload FROM units WHERE state = 0 ORDER BY id LIMIT 1 "
                 "FOR UPDATE SKIP LOCKED",
                 {});
  if (r == nullptr) return -1;
  if (PQntuples(r.get()) == 0) {
    // Only when no fresh unit can be locked does an overdue one go out again, the longest overdue
    // first.
    r = Run(p,
            "SELECT id, name, core, deadline_seconds, payload FROM units WHERE state = 1 AND reissue_at < ? "
            "ORDER BY reissue_at LIMIT 1 FOR UPDATE SKIP LOCKED",
            {Value::Of(now)});
    if (r == nullptr) return -1;
  }
  if (PQntuples(r.get()) == 0) {
    // The client key is taken as user ID plus machine: key 5003 with machine 3 logs user 5000. An
    // empty-handed request is logged and committed too.
    if (InsertReply(p, 100, 0, 0, port, clientKey - machine) != 0 || txn.Commit() != 0) return -1;
    return 1;
  }
  grant->id = Int(r.get(), 0, 0);
  grant->name = Text(r.get(), 0, 1);
  grant->core = uint32_t(Int(r.get(), 0, 2));
  grant->deadlineSeconds = int32_t(Int(r.get(), 0, 3));
  grant->payload = Bytes(r.get(), 0, 4);
  // With now 1000 and a deadline of 600 seconds, reissue_at and deadline_at are both 1600. With 0
  // or less, deadline_at is NULL and no result counts as late, but the unit still becomes
  // grantable again after DEFAULT_DEADLINE_SECONDS.
  const bool hasDeadline = grant->deadlineSeconds > 0;
  if (!Exec(p, "UPDATE units SET state = 1, handouts = handouts + 1, reissue_at = ? WHERE id = ?",
            {Value::Of(now + (hasDeadline ? grant->deadlineSeconds : DEFAULT_DEADLINE_SECONDS)),
             Value::Of(grant->id)}) ||
      !Exec(p,
            "INSERT INTO assignments(unit, client_key, machine, user_name, assigned_at, deadline_at) "
            "VALUES(?, ?, ?, ?, ?, ?)",
            {Value::Of(grant->id), Value::Of(int64_t(clientKey)), Value::Of(machine), Value::OfText(userName),
             Value::Of(now), hasDeadline ? Value::Of(now + grant->deadlineSeconds) : Value()}))
    return -1;
  if (InsertReply(p, 100, 200, grant->id, port, clientKey - machine) != 0 || txn.Commit() != 0) return -1;
  return 0;
}

int PgTakeResult(ProjectDb* p, const Upload& upload) {
  Upload scratch;
  const Upload& u = Judged(upload, &scratch);
  // Stays 0 while the upload is acceptable: each check below runs only then, and the first refusal
  // is the code that gets logged and returned.
  uint32_t code = u.code;
  PgTxn txn(p);
  if (!txn.ok()) return -1;
  int64_t unitId = 0, assignment = 0;
  if (code == 0) {
    // The unit's row stays locked until the end: two servers taking the
    // same unit's result one after the other see it done.
    Result r = Run(p, "SELECT id, core, state FROM units WHERE name = ? FOR UPDATE",
                   {Value::OfText(u.summary.unitName)});
    if (r == nullptr) return -1;
    if (PQntuples(r.get()) == 0) {
      code = REPLY_UNIT_PROBLEM;
    } else {
      // Set before the checks below, so a refusal still names the unit in replies; for an unknown
      // name it stays 0 and is stored as NULL.
      unitId = Int(r.get(), 0, 0);
      if (uint32_t(Int(r.get(), 0, 1)) != u.core) code = REPLY_CORE_TYPE;
      else if (Int(r.get(), 0, 2) == UNIT_DONE) code = REPLY_ALREADY_RECEIVED;
    }
  }
  if (code == 0) {
    // One client may have been granted the same unit twice; the newest assignment, and so the
    // latest deadline, counts.
    Result r = Run(p,
                   "SELECT a.id, a.deadline_at FROM assignments a WHERE a.unit = ? AND a.client_key = ? "
                   "ORDER BY a.id DESC LIMIT 1",
                   {Value::Of(unitId), Value::Of(int64_t(u.clientKey))});
    if (r == nullptr) return -1;
    if (PQntuples(r.get()) == 0) {
      code = REPLY_UNIT_PROBLEM;
    } else {
      assignment = Int(r.get(), 0, 0);
      // A result that arrives in the very second of the deadline is still accepted.
      if (!PQgetisnull(r.get(), 0, 1) && UnixNow() > Int(r.get(), 0, 1)) code = REPLY_DEADLINE_PASSED;
    }
  }
  if (code == 0) {
    if (!Exec(p,
              "INSERT INTO results(unit, assignment, received, size, energy_initial, energy_final, energy_drift, "
              "momentum_drift, data) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {Value::Of(unitId), Value::Of(assignment), Value::Of(UnixNow()), Value::Of(u.declaredSize),
               Value::OfReal(u.summary.energyInitial), Value::OfReal(u.summary.energyFinal),
               Value::OfReal(u.summary.energyDrift), Value::OfReal(u.summary.momentumDrift),
               Value::OfBlob(u.data.substr(0, u.declaredSize))}) ||
        !Exec(p, "UPDATE units SET state = 2, reissue_at = NULL WHERE id = ?", {Value::Of(unitId)}))
      return -1;
    code = REPLY_ACK;
  }
  // Refusals are committed as well, so the caller gets -1 only when the database failed.
  if (InsertReply(p, 300, code, unitId, u.port, u.clientKey - u.machine) != 0 || txn.Commit() != 0) return -1;
  return int(code);
}

int PgRecordReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  PgTxn txn(p);
  if (!txn.ok() || InsertReply(p, kind, code, unit, port, user) != 0) return -1;
  return txn.Commit();
}

int PgQuery(ProjectDb* p, const std::string& sql, const std::vector<Value>& params,
            const std::function<void(const Row&)>& row) {
  Result r = Run(p, sql, params);
  if (r == nullptr) return -1;
  // One Row is reused for all rows, so the callback must copy what it wants to keep. SQL NULL
  // arrives as nullopt, distinct from an empty string.
  Row out;
  for (int i = 0; i < PQntuples(r.get()); i++) {
    out.assign(size_t(PQnfields(r.get())), std::nullopt);
    for (int c = 0; c < PQnfields(r.get()); c++) {
      if (PQgetisnull(r.get(), i, c)) continue;
      out[size_t(c)] = PQftype(r.get(), c) == 17 ? Bytes(r.get(), i, c) : Text(r.get(), i, c);
    }
    if (row) row(out);
  }
  return 0;
}

// Filled by position, so the order must match the fields of StoreOps.
const StoreOps POSTGRES_OPS = {PgClose,      PgBeginBatch,     PgCommitBatch, PgRollbackBatch, PgAddUser,
                               PgUnitsAvailable, PgGrantUnit, PgTakeResult,  PgRecordReply,   PgQuery};

// Connects; 0, or -1 with a message (never the password) on stderr.
int Connect(const std::string& url, ProjectDb* p) {
  *p = ProjectDb{};
  // pg and ops are set before connecting, so that CloseProject can be called on a failed
  // connection too.
  p->pg = new PgStore;
  p->ops = &POSTGRES_OPS;
  p->pg->conn = PQconnectdb(url.c_str());
  if (PQstatus(p->pg->conn) != CONNECTION_OK) {
    fprintf(stderr, "vnxserver: cannot connect to the PostgreSQL project: %s", PQerrorMessage(p->pg->conn));
    CloseProject(p);
    return -1;
  }
  // Quiet notices; statements use the server's own time zone nowhere.
  Exec(p, "SET client_min_messages = warning");
  return 0;
}

bool HasProject(ProjectDb* p) {
  Result r = Run(p, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'meta'", {});
  return r != nullptr && Int(r.get(), 0, 0) > 0;
}

}  // namespace

int PgCreateProject(const std::string& url) {
  ProjectDb p;
  if (Connect(url, &p) != 0) return -1;
  if (HasProject(&p)) {
    fprintf(stderr, "vnxserver: that PostgreSQL database already holds a project\n");
    CloseProject(&p);
    return -1;
  }
  // PQexec, unlike PQexecParams, accepts many statements. It stops at the first that fails, COMMIT
  // is then not reached, and closing the connection discards the tables made so far.
  Result r(PQexec(p.pg->conn, (std::string("BEGIN;") + SCHEMA + "COMMIT;").c_str()), PQclear);
  const bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  if (!ok) fprintf(stderr, "vnxserver: cannot create the project: %s", PQerrorMessage(p.pg->conn));
  CloseProject(&p);
  return ok ? 0 : -1;
}

// On 0 the caller holds an open connection and must close it; on -1 it is already closed.
int PgOpenProject(const std::string& url, ProjectDb* p) {
  if (Connect(url, p) != 0) return -1;
  if (!HasProject(p)) {
    fprintf(stderr, "vnxserver: that PostgreSQL database is not a project (run vnxserver init)\n");
    CloseProject(p);
    return -1;
  }
  return 0;
}

}  // namespace kit
