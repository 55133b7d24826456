// The project database on SQLite (see projectdb.h): one file,
// <project>/project.db, in WAL mode, the embedded default. The server writes
// through one connection in batches, all in one transaction; outside a
// batch every call is its own transaction under a process-wide lock.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tools/store/projectdb_store.h"
#include "tools/workunit.h"

namespace kit {

namespace {

// Every write transaction outside a batch runs under this lock.
std::mutex writeLock;

const char SCHEMA[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL, team TEXT NOT NULL, created INTEGER NOT NULL,"
    " address TEXT);"
    "CREATE TABLE cores(number INTEGER PRIMARY KEY, file TEXT NOT NULL, size INTEGER NOT NULL,"
    " added INTEGER NOT NULL);"
    "CREATE TABLE units(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, core INTEGER NOT NULL,"
    " deadline_seconds INTEGER NOT NULL, payload BLOB NOT NULL, state INTEGER NOT NULL DEFAULT 0,"
    " handouts INTEGER NOT NULL DEFAULT 0, reissue_at INTEGER, created INTEGER NOT NULL, holder INTEGER,"
    " holder_user INTEGER, holder_address TEXT);"
    "CREATE INDEX units_state ON units(state, id);"
    "CREATE TABLE assignments(id INTEGER PRIMARY KEY, unit INTEGER NOT NULL REFERENCES units(id),"
    " client_key INTEGER NOT NULL, machine INTEGER NOT NULL, user_name TEXT NOT NULL,"
    " assigned_at INTEGER NOT NULL, deadline_at INTEGER);"
    "CREATE INDEX assignments_unit ON assignments(unit, client_key);"
    "CREATE TABLE results(unit INTEGER PRIMARY KEY REFERENCES units(id), assignment INTEGER NOT NULL,"
    " received INTEGER NOT NULL, size INTEGER NOT NULL, energy_initial REAL, energy_final REAL,"
    " energy_drift REAL, momentum_drift REAL, data BLOB NOT NULL);"
    "CREATE TABLE replies(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, port INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, code INTEGER NOT NULL, unit INTEGER, user_id INTEGER);"
    "INSERT INTO meta VALUES('format', '1');";

// What projects made by older servers lack; each step fails harmlessly
// where it is done already.
const char* const UPGRADES[] = {
    "ALTER TABLE replies ADD COLUMN user_id INTEGER",
    "ALTER TABLE units ADD COLUMN holder INTEGER",
    "CREATE INDEX IF NOT EXISTS units_reissue ON units(state, reissue_at)",
    "CREATE INDEX IF NOT EXISTS units_holder ON units(holder, state)",
    // The shares of a user ID and of an address, and the new user IDs of
    // an address.
    "ALTER TABLE units ADD COLUMN holder_user INTEGER",
    "ALTER TABLE units ADD COLUMN holder_address TEXT",
    "ALTER TABLE users ADD COLUMN address TEXT",
    "CREATE INDEX IF NOT EXISTS units_holder_user ON units(holder_user, state, reissue_at)",
    "CREATE INDEX IF NOT EXISTS units_holder_address ON units(holder_address, state, reissue_at)",
    "CREATE INDEX IF NOT EXISTS users_address ON users(address, created)",
};

struct SqliteStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insertUser = nullptr;
  sqlite3_stmt* userKnown = nullptr;
  sqlite3_stmt* unitsHeld = nullptr;
  sqlite3_stmt* userUnitsHeld = nullptr;
  sqlite3_stmt* addressUnitsHeld = nullptr;
  sqlite3_stmt* addressNewUsers = nullptr;
  sqlite3_stmt* availableUnits = nullptr;
  sqlite3_stmt* nextNewUnit = nullptr;
  sqlite3_stmt* nextExpiredUnit = nullptr;
  sqlite3_stmt* markAssigned = nullptr;
  sqlite3_stmt* insertAssignment = nullptr;
  sqlite3_stmt* findUnit = nullptr;
  sqlite3_stmt* findAssignment = nullptr;
  sqlite3_stmt* insertResult = nullptr;
  sqlite3_stmt* markDone = nullptr;
  sqlite3_stmt* insertReply = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  bool inBatch = false;      // between BeginBatch and CommitBatch/RollbackBatch
  bool batchFailed = false;  // a statement of the open batch failed
  int failAfter = 0;         // the test seam: the n-th statement from now fails
};

SqliteStore* S(ProjectDb* p) { return static_cast<SqliteStore*>(p->store); }

// Runs one step of a statement. A failure inside a batch fails the whole
// batch: SQLite may already have rolled its transaction back (a full disk
// does), and the calls after it must not run outside any transaction.
int StepOf(SqliteStore* st, sqlite3_stmt* s) {
  if (st->failAfter > 0 && --st->failAfter == 0) {
    // As a full disk does: the statement fails and the transaction is gone.
    if (!sqlite3_get_autocommit(st->db)) sqlite3_exec(st->db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (st->inBatch) st->batchFailed = true;
    return SQLITE_FULL;
  }
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && st->inBatch) st->batchFailed = true;
  return rc;
}

// Resets a statement when the scope ends, whatever path leaves it.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

bool Done(SqliteStore* st, sqlite3_stmt* s) {
  Reset r{s};
  return StepOf(st, s) == SQLITE_DONE;
}

// One call's write work: its own transaction under the process-wide lock,
// undone unless committed; inside a batch, the batch's transaction (which
// the call may only join while nothing in it has failed).
class WriteTxn {
 public:
  explicit WriteTxn(SqliteStore* st) : st_(st) {
    if (st->inBatch) {
      ok_ = !st->batchFailed && !sqlite3_get_autocommit(st->db);
      if (!ok_) st->batchFailed = true;
      open_ = false;
      return;
    }
    guard_ = std::unique_lock<std::mutex>(writeLock);
    ok_ = Done(st, st->begin);
  }
  ~WriteTxn() {
    if (open_ && ok_) Done(st_, st_->rollback);
  }
  bool ok() const { return ok_; }
  // 0, or -1 (the transaction then is rolled back).
  int Commit() {
    if (st_->inBatch) return st_->batchFailed ? -1 : 0;
    if (!Done(st_, st_->commit)) return -1;
    open_ = false;
    return 0;
  }

 private:
  SqliteStore* st_;
  std::unique_lock<std::mutex> guard_;
  bool ok_ = false;
  bool open_ = true;
};

std::string Column(sqlite3_stmt* s, int i) {
  const void* b = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return b != nullptr ? std::string(static_cast<const char*>(b), size_t(n)) : std::string();
}

int InsertReply(SqliteStore* st, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  sqlite3_stmt* s = st->insertReply;
  Reset r{s};
  sqlite3_bind_int64(s, 1, UnixNow());
  sqlite3_bind_int(s, 2, port);
  sqlite3_bind_int64(s, 3, kind);
  sqlite3_bind_int64(s, 4, code);
  if (unit > 0) sqlite3_bind_int64(s, 5, unit);
  if (user > 0) sqlite3_bind_int64(s, 6, int64_t(user));
  return StepOf(st, s) == SQLITE_DONE ? 0 : -1;
}

void Close(ProjectDb* p) {
  SqliteStore* st = S(p);
  if (st == nullptr) return;
  sqlite3_stmt** all[] = {&st->insertUser,     &st->userKnown,      &st->unitsHeld,      &st->availableUnits,
                          &st->userUnitsHeld,  &st->addressUnitsHeld, &st->addressNewUsers,
                          &st->nextNewUnit,    &st->nextExpiredUnit, &st->markAssigned,  &st->insertAssignment,
                          &st->findUnit,       &st->findAssignment, &st->insertResult,   &st->markDone,
                          &st->insertReply,    &st->begin,          &st->commit,         &st->rollback};
  for (sqlite3_stmt** s : all) sqlite3_finalize(*s);
  if (st->db != nullptr) sqlite3_close(st->db);
  delete st;
  p->store = nullptr;
}

int BeginBatch(ProjectDb* p) {
  SqliteStore* st = S(p);
  if (st->inBatch || !Done(st, st->begin)) return -1;
  st->inBatch = true;
  st->batchFailed = false;
  return 0;
}

int CommitBatch(ProjectDb* p) {
  SqliteStore* st = S(p);
  if (!st->inBatch) return -1;
  const bool failed = st->batchFailed || sqlite3_get_autocommit(st->db);
  st->inBatch = false;
  st->batchFailed = false;
  if (!failed && Done(st, st->commit)) return 0;
  if (!sqlite3_get_autocommit(st->db)) Done(st, st->rollback);
  return -1;
}

void RollbackBatch(ProjectDb* p) {
  SqliteStore* st = S(p);
  if (!st->inBatch) return;
  st->inBatch = false;
  st->batchFailed = false;
  if (!sqlite3_get_autocommit(st->db)) Done(st, st->rollback);
}

// One integer from a statement with its parameters bound by `bind`: 0 with
// *value, 1 when there is no row, -1 on an error.
template <typename Bind>
int OneInt(SqliteStore* st, sqlite3_stmt* s, Bind bind, int64_t* value) {
  Reset r{s};
  bind(s);
  const int rc = StepOf(st, s);
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) return -1;
  *value = sqlite3_column_int64(s, 0);
  return 0;
}

// Binds text, or NULL for "".
void BindTextOrNull(sqlite3_stmt* s, int at, const std::string& text) {
  if (text.empty()) sqlite3_bind_null(s, at);
  else sqlite3_bind_text(s, at, text.c_str(), -1, SQLITE_TRANSIENT);
}

// The units `s` counts for `key` (a user ID or an address) that are held
// and not overdue at `now`: 0 with *n, -1 on an error.
int HeldBy(SqliteStore* st, sqlite3_stmt* s, const Value& key, int64_t now, int64_t* n) {
  return OneInt(st, s, [&](sqlite3_stmt* q) {
    if (key.kind == Value::Int) sqlite3_bind_int64(q, 1, key.i);
    else sqlite3_bind_text(q, 1, key.s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 2, now);
  }, n) == 0 ? 0 : -1;
}

int AddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, const IdShare& share,
            uint64_t* userId) {
  SqliteStore* st = S(p);
  WriteTxn txn(st);
  if (!txn.ok()) return -1;
  // One writer at a time holds the database: the count and the insert
  // below are one step.
  if (share.perAddress > 0 && !share.address.empty()) {
    int64_t recent = 0;
    if (OneInt(st, st->addressNewUsers, [&](sqlite3_stmt* q) {
          sqlite3_bind_text(q, 1, share.address.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int64(q, 2, UnixNow() - share.windowSeconds);
        }, &recent) != 0)
      return -1;
    if (recent >= share.perAddress) {
      if (InsertReply(st, KIND_USER_ID, WORK_CLIENT_FULL, 0, port, 0) != 0 || txn.Commit() != 0) return -1;
      return USER_ADDRESS_FULL;
    }
  }
  for (int attempt = 0; attempt < 8; attempt++) {
    uint64_t id = 0;
    if (RandomUserId(&id) != 0) return -1;
    sqlite3_stmt* s = st->insertUser;
    Reset r{s};
    sqlite3_bind_int64(s, 1, int64_t(id));
    sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, team.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, UnixNow());
    BindTextOrNull(s, 5, share.address);
    if (StepOf(st, s) != SQLITE_DONE) return -1;
    if (sqlite3_changes(st->db) == 0) continue;  // the rare repeated random ID
    if (InsertReply(st, KIND_USER_ID, 0, 0, port, id) != 0 || txn.Commit() != 0) return -1;
    *userId = id;
    return 0;
  }
  return -1;
}

int UnitsAvailable(ProjectDb* p) {
  SqliteStore* st = S(p);
  if (st->inBatch && st->batchFailed) return -1;
  sqlite3_stmt* s = st->availableUnits;
  Reset r{s};
  sqlite3_bind_int64(s, 1, UnixNow());
  if (StepOf(st, s) != SQLITE_ROW) return -1;
  return sqlite3_column_int(s, 0) != 0 ? 1 : 0;
}

int GrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
              const Share& share, UnitGrant* grant) {
  const int perClient = share.perClient;
  SqliteStore* st = S(p);
  const int64_t now = UnixNow();
  const uint64_t user = clientKey - machine;
  WriteTxn txn(st);
  if (!txn.ok()) return -1;
  int64_t n = 0;
  int refusal = 0;
  uint32_t code = WORK_GRANTED;
  const int known = OneInt(st, st->userKnown, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, int64_t(user)); }, &n);
  if (known < 0) return -1;
  if (known == 1) refusal = GRANT_UNKNOWN_USER, code = WORK_UNKNOWN_USER;
  if (refusal == 0 && perClient > 0) {
    if (OneInt(st, st->unitsHeld, [&](sqlite3_stmt* s) {
          sqlite3_bind_int64(s, 1, int64_t(clientKey));
          sqlite3_bind_int64(s, 2, now);
        }, &n) != 0)
      return -1;
    if (n >= perClient) refusal = GRANT_CLIENT_FULL, code = WORK_CLIENT_FULL;
  }
  // The user ID's share over all its machines, and the address's over all
  // its clients; the one writer makes each check and its grant one step.
  if (refusal == 0 && share.perUser > 0) {
    if (HeldBy(st, st->userUnitsHeld, Value::Of(int64_t(user)), now, &n) != 0) return -1;
    if (n >= share.perUser) refusal = GRANT_CLIENT_FULL, code = WORK_CLIENT_FULL;
  }
  if (refusal == 0 && share.perAddress > 0 && !share.address.empty()) {
    if (HeldBy(st, st->addressUnitsHeld, Value::OfText(share.address), now, &n) != 0) return -1;
    if (n >= share.perAddress) refusal = GRANT_CLIENT_FULL, code = WORK_CLIENT_FULL;
  }
  // A unit whose deadline passed goes out before a fresh one: it has waited
  // longest, and the project needs its result to finish.
  bool found = false;
  for (sqlite3_stmt* s : {st->nextExpiredUnit, st->nextNewUnit}) {
    if (refusal != 0) break;
    Reset r{s};
    if (s == st->nextExpiredUnit) sqlite3_bind_int64(s, 1, now);
    int rc = StepOf(st, s);
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return -1;
    grant->id = sqlite3_column_int64(s, 0);
    grant->name = Column(s, 1);
    grant->core = uint32_t(sqlite3_column_int64(s, 2));
    grant->deadlineSeconds = sqlite3_column_int(s, 3);
    grant->payload = Column(s, 4);
    found = true;
    break;
  }
  if (!found) {
    if (refusal == 0) refusal = GRANT_NONE_LEFT, code = WORK_NONE_LEFT;
    if (InsertReply(st, KIND_WORK, code, 0, port, user) != 0 || txn.Commit() != 0) return -1;
    return refusal;
  }
  const bool hasDeadline = grant->deadlineSeconds > 0;
  {
    sqlite3_stmt* s = st->markAssigned;
    Reset r{s};
    // A unit without a deadline (older projects could add them) still goes
    // out again if its result has not come after the default time, so that
    // a client that vanished cannot keep it for ever.
    sqlite3_bind_int64(s, 1, now + (hasDeadline ? grant->deadlineSeconds : DEFAULT_DEADLINE_SECONDS));
    sqlite3_bind_int64(s, 2, int64_t(clientKey));
    sqlite3_bind_int64(s, 3, int64_t(user));
    BindTextOrNull(s, 4, share.address);
    sqlite3_bind_int64(s, 5, grant->id);
    if (StepOf(st, s) != SQLITE_DONE) return -1;
  }
  {
    sqlite3_stmt* s = st->insertAssignment;
    Reset r{s};
    sqlite3_bind_int64(s, 1, grant->id);
    sqlite3_bind_int64(s, 2, int64_t(clientKey));
    sqlite3_bind_int64(s, 3, machine);
    sqlite3_bind_text(s, 4, userName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 5, now);
    if (hasDeadline) sqlite3_bind_int64(s, 6, now + grant->deadlineSeconds);
    if (StepOf(st, s) != SQLITE_DONE) return -1;
  }
  if (InsertReply(st, KIND_WORK, WORK_GRANTED, grant->id, port, user) != 0 || txn.Commit() != 0) return -1;
  return 0;
}

int TakeResult(ProjectDb* p, const Upload& upload) {
  SqliteStore* st = S(p);
  // What can be judged from the bytes alone is judged before the lock.
  Upload scratch;
  const Upload& u = Judged(upload, &scratch);
  uint32_t code = u.code;
  const ResultSummary& summary = u.summary;

  WriteTxn txn(st);
  if (!txn.ok()) return -1;
  int64_t unitId = 0;
  if (code == 0) {
    sqlite3_stmt* s = st->findUnit;
    Reset r{s};
    sqlite3_bind_text(s, 1, summary.unitName.c_str(), -1, SQLITE_TRANSIENT);
    int rc = StepOf(st, s);
    if (rc == SQLITE_DONE) code = REPLY_UNIT_PROBLEM;  // no such unit
    else if (rc != SQLITE_ROW) return -1;
    else {
      unitId = sqlite3_column_int64(s, 0);
      if (uint32_t(sqlite3_column_int64(s, 1)) != u.core) code = REPLY_CORE_TYPE;
      else if (sqlite3_column_int(s, 2) == UNIT_DONE) code = REPLY_ALREADY_RECEIVED;
    }
  }
  int64_t assignment = 0;
  if (code == 0) {
    sqlite3_stmt* s = st->findAssignment;
    Reset r{s};
    sqlite3_bind_int64(s, 1, unitId);
    sqlite3_bind_int64(s, 2, int64_t(u.clientKey));
    int rc = StepOf(st, s);
    if (rc == SQLITE_DONE) {
      code = REPLY_UNIT_PROBLEM;  // never handed to this client
    } else if (rc != SQLITE_ROW) {
      return -1;
    } else {
      assignment = sqlite3_column_int64(s, 0);
      if (sqlite3_column_type(s, 1) != SQLITE_NULL && UnixNow() > sqlite3_column_int64(s, 1))
        code = REPLY_DEADLINE_PASSED;
    }
  }
  if (code == 0) {
    sqlite3_stmt* s = st->insertResult;
    Reset r{s};
    sqlite3_bind_int64(s, 1, unitId);
    sqlite3_bind_int64(s, 2, assignment);
    sqlite3_bind_int64(s, 3, UnixNow());
    sqlite3_bind_int64(s, 4, u.declaredSize);
    sqlite3_bind_double(s, 5, summary.energyInitial);
    sqlite3_bind_double(s, 6, summary.energyFinal);
    sqlite3_bind_double(s, 7, summary.energyDrift);
    sqlite3_bind_double(s, 8, summary.momentumDrift);
    sqlite3_bind_blob(s, 9, u.data.data(), int(u.declaredSize), SQLITE_STATIC);
    if (StepOf(st, s) != SQLITE_DONE) return -1;
    sqlite3_stmt* d = st->markDone;
    Reset rd{d};
    sqlite3_bind_int64(d, 1, unitId);
    if (StepOf(st, d) != SQLITE_DONE) return -1;
    code = REPLY_ACK;
  }
  if (InsertReply(st, KIND_RESULTS, code, unitId, u.port, u.clientKey - u.machine) != 0 || txn.Commit() != 0)
    return -1;
  return int(code);
}

int RecordReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  SqliteStore* st = S(p);
  WriteTxn txn(st);
  if (!txn.ok() || InsertReply(st, kind, code, unit, port, user) != 0) return -1;
  return txn.Commit();
}

int Query(ProjectDb* p, const std::string& sql, const std::vector<Value>& params,
          const std::function<void(const Row&)>& row) {
  SqliteStore* st = S(p);
  if (st->inBatch && st->batchFailed) return -1;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(st->db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
    if (st->inBatch) st->batchFailed = true;
    fprintf(stderr, "vnxserver: %s: %s\n", sql.c_str(), sqlite3_errmsg(st->db));
    return -1;
  }
  for (size_t i = 0; i < params.size(); i++) {
    const Value& v = params[i];
    const int at = int(i + 1);
    switch (v.kind) {
      case Value::Null: sqlite3_bind_null(q, at); break;
      case Value::Int: sqlite3_bind_int64(q, at, v.i); break;
      case Value::Real: sqlite3_bind_double(q, at, v.d); break;
      case Value::Text: sqlite3_bind_text(q, at, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
      case Value::Blob: sqlite3_bind_blob(q, at, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT); break;
    }
  }
  int rc;
  Row r;
  while ((rc = StepOf(st, q)) == SQLITE_ROW) {
    r.assign(size_t(sqlite3_column_count(q)), std::nullopt);
    for (int i = 0; i < sqlite3_column_count(q); i++) {
      const int type = sqlite3_column_type(q, i);
      if (type == SQLITE_NULL) continue;
      if (type == SQLITE_BLOB) r[size_t(i)] = Column(q, i);
      else r[size_t(i)] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, i)));
    }
    if (row) row(r);
  }
  if (rc != SQLITE_DONE) fprintf(stderr, "vnxserver: %s: %s\n", sql.c_str(), sqlite3_errmsg(st->db));
  sqlite3_finalize(q);
  return rc == SQLITE_DONE ? 0 : -1;
}

// The file is on this machine: it is never out of reach.
int64_t AwaySeconds(ProjectDb*) { return 0; }
std::string AwayReason(ProjectDb*) { return std::string(); }

void FailStatementAfter(ProjectDb* p, int n) { S(p)->failAfter = n; }

const StoreOps SQLITE_OPS = {Close,       BeginBatch, CommitBatch,  RollbackBatch, AddUser,
                             UnitsAvailable, GrantUnit, TakeResult, RecordReply,   Query,
                             AwaySeconds, AwayReason, FailStatementAfter, nullptr,
                             nullptr,     nullptr};

struct Statement {
  sqlite3_stmt** slot;
  const char* sql;
};

}  // namespace

int SqliteCreateProject(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "vnxserver: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return -1;
  }
  std::string path = dir + "/project.db";
  struct stat sb;
  if (stat(path.c_str(), &sb) == 0) {
    fprintf(stderr, "vnxserver: %s already holds a project\n", dir.c_str());
    return -1;
  }
  if (mkdir((dir + "/cores").c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "vnxserver: cannot create %s/cores: %s\n", dir.c_str(), strerror(errno));
    return -1;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* error = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, SCHEMA, nullptr, nullptr, &error);
  for (const char* step : UPGRADES)
    if (rc == SQLITE_OK && strncmp(step, "CREATE", 6) == 0) rc = sqlite3_exec(db, step, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    fprintf(stderr, "vnxserver: cannot create %s: %s\n", path.c_str(), error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    remove(path.c_str());
    return -1;
  }
  sqlite3_close(db);
  return 0;
}

int SqliteOpenProject(const std::string& dir, ProjectDb* p) {
  *p = ProjectDb{};
  SqliteStore* st = new SqliteStore;
  p->store = st;
  p->ops = &SQLITE_OPS;
  std::string path = dir + "/project.db";
  if (sqlite3_open_v2(path.c_str(), &st->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fprintf(stderr, "vnxserver: %s is not a project (no project.db; run vnxserver init)\n", dir.c_str());
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  sqlite3_busy_timeout(st->db, 10000);  // other processes (add-units, report)
  if (sqlite3_exec(st->db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    fprintf(stderr, "vnxserver: %s: %s\n", path.c_str(), sqlite3_errmsg(st->db));
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  for (const char* step : UPGRADES) sqlite3_exec(st->db, step, nullptr, nullptr, nullptr);
  const Statement statements[] = {
      {&st->insertUser, "INSERT OR IGNORE INTO users(id, name, team, created, address) VALUES(?, ?, ?, ?, ?)"},
      {&st->userKnown, "SELECT 1 FROM users WHERE id = ?"},
      {&st->unitsHeld, "SELECT COUNT(*) FROM units WHERE holder = ? AND state = 1 AND reissue_at >= ?"},
      {&st->userUnitsHeld, "SELECT COUNT(*) FROM units WHERE holder_user = ? AND state = 1 AND reissue_at >= ?"},
      {&st->addressUnitsHeld,
       "SELECT COUNT(*) FROM units WHERE holder_address = ? AND state = 1 AND reissue_at >= ?"},
      {&st->addressNewUsers, "SELECT COUNT(*) FROM users WHERE address = ? AND created > ?"},
      {&st->availableUnits,
       "SELECT EXISTS(SELECT 1 FROM units WHERE state = 0) OR "
       "EXISTS(SELECT 1 FROM units WHERE state = 1 AND reissue_at < ?)"},
      {&st->nextNewUnit,
       "SELECT id, name, core, deadline_seconds, payload FROM units WHERE state = 0 ORDER BY id LIMIT 1"},
      {&st->nextExpiredUnit,
       "SELECT id, name, core, deadline_seconds, payload FROM units WHERE state = 1 AND reissue_at < ? "
       "ORDER BY reissue_at, id LIMIT 1"},
      {&st->markAssigned,
       "UPDATE units SET state = 1, handouts = handouts + 1, reissue_at = ?, holder = ?, holder_user = ?, "
       "holder_address = ? WHERE id = ?"},
      {&st->insertAssignment,
       "INSERT INTO assignments(unit, client_key, machine, user_name, assigned_at, deadline_at) "
       "VALUES(?, ?, ?, ?, ?, ?)"},
      {&st->findUnit, "SELECT id, core, state FROM units WHERE name = ?"},
      {&st->findAssignment,
       "SELECT id, deadline_at FROM assignments WHERE unit = ? AND client_key = ? ORDER BY id DESC LIMIT 1"},
      {&st->insertResult,
       "INSERT INTO results(unit, assignment, received, size, energy_initial, energy_final, energy_drift, "
       "momentum_drift, data) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {&st->markDone,
       "UPDATE units SET state = 2, reissue_at = NULL, holder = NULL, holder_user = NULL, holder_address = NULL "
       "WHERE id = ?"},
      {&st->insertReply, "INSERT INTO replies(time, port, kind, code, unit, user_id) VALUES(?, ?, ?, ?, ?, ?)"},
      {&st->begin, "BEGIN IMMEDIATE"},
      {&st->commit, "COMMIT"},
      {&st->rollback, "ROLLBACK"},
  };
  for (const Statement& s : statements) {
    if (sqlite3_prepare_v3(st->db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.slot, nullptr) != SQLITE_OK) {
      fprintf(stderr, "vnxserver: %s: %s\n", s.sql, sqlite3_errmsg(st->db));
      Close(p);
      *p = ProjectDb{};
      return -1;
    }
  }
  return 0;
}

}  // namespace kit
