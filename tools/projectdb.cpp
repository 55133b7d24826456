// The reference server's project database (see projectdb.h).
#include "tools/projectdb.h"

#include "tools/projectdb_store.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tools/workunit.h"

namespace kit {

namespace {

// Every write transaction outside a batch runs under this lock.
std::mutex writeLock;

// Run as one script on a fresh database: there is no IF NOT EXISTS, so a second run would fail at
// the first table. WAL mode is stored in the file, so later opens need not set it again. The
// unit's ID is the primary key of results, which limits a unit to one result. Bundle bytes are not
// kept here: a cores row only names the file under cores/.
const char SCHEMA[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL, team TEXT NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE cores(number INTEGER PRIMARY KEY, file TEXT NOT NULL, size INTEGER NOT NULL,"
    " added INTEGER NOT NULL);"
    "CREATE TABLE units(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, core INTEGER NOT NULL,"
    " deadline_seconds INTEGER NOT NULL, payload BLOB NOT NULL, state INTEGER NOT NULL DEFAULT 0,"
    " handouts INTEGER NOT NULL DEFAULT 0, reissue_at INTEGER, created INTEGER NOT NULL);"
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

// Pairs one statement field of ProjectDb with its SQL, so that SqliteOpenProject can prepare them
// all in a loop.
struct Statement {
  sqlite3_stmt** slot;
  const char* sql;
};

// The persistent flag tells SQLite that the statement will be kept and reused for the life of the
// connection. On failure SQLite sets the slot to null, so finalizing it later does nothing.
int Prepare(sqlite3* db, sqlite3_stmt** slot, const char* sql) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK) {
    fprintf(stderr, "vnxserver: %s: %s\n", sql, sqlite3_errmsg(db));
    return -1;
  }
  return 0;
}

// Resets a statement when the scope ends, whatever path leaves it.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    // A SELECT stopped at its first row stays active until it is reset. Pointers to its column
    // data end here too, so callers copy what they need first.
    sqlite3_reset(s);
    // A reset alone keeps the old bindings. InsertReply and the assignment insert leave optional
    // parameters unbound to mean NULL, and without this line they would store the value of an
    // earlier call.
    sqlite3_clear_bindings(s);
  }
};

// For the transaction statements, which have no parameters and return no rows. The result code is
// taken before the reset, which leaves the statement ready for its next use.
bool Step(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

// One call's write work: its own transaction under the process-wide lock,
// or, inside a batch, a savepoint of the batch's transaction. Undone unless
// committed.
class WriteTxn {
 public:
  // A batch already holds SQLite's write lock from its BEGIN IMMEDIATE, so only a call outside a
  // batch takes the mutex. The start can fail, so callers check ok() before they write. inBatch
  // must not change while the object lives, because the commit and the destructor choose their
  // statements by it.
  explicit WriteTxn(ProjectDb* p) : p_(p) {
    if (!p->inBatch) guard_ = std::unique_lock<std::mutex>(writeLock);
    ok_ = Step(p->inBatch ? p->savepoint : p->begin);
  }
  // Runs on every early return of the callers, which is why they can simply return -1 after a
  // failed step. The mutex is a member and so is released after this body, once the rollback is
  // done.
  ~WriteTxn() {
    if (open_ && ok_) {
      if (p_->inBatch) {
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack. The RELEASE after
        // it takes it off, so that the next request in the batch starts at the same level.
        Step(p_->rollbackTo);
        Step(p_->release);
      } else {
        Step(p_->rollback);
      }
    }
  }
  bool ok() const { return ok_; }
  // A failed commit leaves the transaction to be rolled back.
  int Commit() {
    // Inside a batch this only merges the savepoint into the batch's transaction; the changes
    // still vanish if the batch is rolled back later.
    if (!Step(p_->inBatch ? p_->release : p_->commit)) return -1;
    open_ = false;
    return 0;
  }

 private:
  ProjectDb* p_;
  std::unique_lock<std::mutex> guard_;
  bool ok_ = false;
  bool open_ = true;
};

// Reads by byte count, so zero bytes inside a payload survive. SQLite returns a null pointer for
// NULL and for an empty blob, and both become an empty string.
std::string Column(sqlite3_stmt* s, int i) {
  const void* b = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return b != nullptr ? std::string(static_cast<const char*>(b), size_t(n)) : std::string();
}

// Adds a replies row inside the caller's open transaction, so the row stands or falls with the
// change it reports. A unit or user of 0 is left unbound and stored as NULL.
int InsertReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user = 0) {
  sqlite3_stmt* s = p->insertReply;
  Reset r{s};
  sqlite3_bind_int64(s, 1, UnixNow());
  sqlite3_bind_int(s, 2, port);
  sqlite3_bind_int64(s, 3, kind);
  sqlite3_bind_int64(s, 4, code);
  if (unit > 0) sqlite3_bind_int64(s, 5, unit);
  if (user > 0) sqlite3_bind_int64(s, 6, int64_t(user));
  return sqlite3_step(s) == SQLITE_DONE ? 0 : -1;
}

}  // namespace

int64_t UnixNow() { return int64_t(time(nullptr)); }

static void SqliteCloseProject(ProjectDb* p);
// Declared ahead because SqliteOpenProject points to the table, while the table itself needs the
// functions defined further down.
extern const StoreOps SQLITE_OPS;

// An existing directory is accepted, but one that already has a project.db is refused, so a
// repeated init cannot overwrite a project.
static int SqliteCreateProject(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "vnxserver: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return -1;
  }
  std::string path = dir + "/project.db";
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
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
  if (rc != SQLITE_OK) {
    // If the open itself failed, the script never ran and error is still null, so the message
    // comes from the handle. sqlite3_free accepts null.
    fprintf(stderr, "vnxserver: cannot create %s: %s\n", path.c_str(), error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    // The script may have stopped after creating some tables. Without the removal, the next
    // attempt would find project.db and report an existing project.
    remove(path.c_str());
    return -1;
  }
  sqlite3_close(db);
  return 0;
}

static int SqliteOpenProject(const std::string& dir, ProjectDb* p) {
  *p = ProjectDb{};
  std::string path = dir + "/project.db";
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database. NOMUTEX
  // drops SQLite's own locking of the connection, which relies on one thread per ProjectDb.
  if (sqlite3_open_v2(path.c_str(), &p->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fprintf(stderr, "vnxserver: %s is not a project (no project.db; run vnxserver init)\n", dir.c_str());
    // SQLite usually hands out a handle even when the open fails, and it must be closed.
    SqliteCloseProject(p);
    return -1;
  }
  sqlite3_busy_timeout(p->db, 10000);  // other processes (add-units, report)
  // Neither setting is stored in the file, so each new connection has to make them again.
  if (sqlite3_exec(p->db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    fprintf(stderr, "vnxserver: %s: %s\n", path.c_str(), sqlite3_errmsg(p->db));
    SqliteCloseProject(p);
    return -1;
  }
  // Projects made before replies named their user get the column.
  sqlite3_exec(p->db, "ALTER TABLE replies ADD COLUMN user_id INTEGER", nullptr, nullptr, nullptr);
  // Prepared only after the ALTER TABLE above, because the insert into replies names user_id and
  // would not compile on an older table. That ALTER fails when the column already exists, so its
  // result is ignored. The states 0, 1 and 2 in the SQL are UNIT_NEW, UNIT_ASSIGNED and UNIT_DONE.
  const Statement statements[] = {
      {&p->insertUser, "INSERT INTO users(id, name, team, created) VALUES(?, ?, ?, ?)"},
      {&p->availableUnits,
       "SELECT EXISTS(SELECT 1 FROM units WHERE state = 0) OR "
       "EXISTS(SELECT 1 FROM units WHERE state = 1 AND reissue_at < ?)"},
      {&p->nextNewUnit,
       "SELECT id, name, core, deadline_seconds, payload FROM units WHERE state = 0 ORDER BY id LIMIT 1"},
      {&p->nextExpiredUnit,
       "SELECT id, name, core, deadline_seconds, payload FROM units WHERE state = 1 AND reissue_at < ? "
       "ORDER BY reissue_at LIMIT 1"},
      {&p->markAssigned, "UPDATE units SET state = 1, handouts = handouts + 1, reissue_at = ? WHERE id = ?"},
      {&p->insertAssignment,
       "INSERT INTO assignments(unit, client_key, machine, user_name, assigned_at, deadline_at) "
       "VALUES(?, ?, ?, ?, ?, ?)"},
      {&p->findUnit, "SELECT id, core, state FROM units WHERE name = ?"},
      {&p->findAssignment,
       "SELECT a.id, a.deadline_at, u.id FROM assignments a JOIN units u ON u.id = a.unit "
       "WHERE u.name = ? AND a.client_key = ? ORDER BY a.id DESC LIMIT 1"},
      {&p->insertResult,
       "INSERT INTO results(unit, assignment, received, size, energy_initial, energy_final, energy_drift, "
       "momentum_drift, data) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {&p->markDone, "UPDATE units SET state = 2, reissue_at = NULL WHERE id = ?"},
      {&p->insertReply, "INSERT INTO replies(time, port, kind, code, unit, user_id) VALUES(?, ?, ?, ?, ?, ?)"},
      {&p->begin, "BEGIN IMMEDIATE"},
      {&p->commit, "COMMIT"},
      {&p->rollback, "ROLLBACK"},
      {&p->savepoint, "SAVEPOINT request"},
      {&p->release, "RELEASE request"},
      {&p->rollbackTo, "ROLLBACK TO request"},
  };
  for (const Statement& s : statements) {
    if (Prepare(p->db, s.slot, s.sql) != 0) {
      // Finalizes the statements prepared so far; the slots not reached are still null from the
      // reset at the top.
      SqliteCloseProject(p);
      return -1;
    }
  }
  // Set last, so a failed open leaves ops null and CloseProject then does nothing.
  p->ops = &SQLITE_OPS;
  return 0;
}

// BEGIN IMMEDIATE takes the database's write lock at once, so another process is waited for here
// and not in the middle of a request. Batches do not nest: a second call returns -1.
static int SqliteBeginBatch(ProjectDb* p) {
  if (p->inBatch || !Step(p->begin)) return -1;
  p->inBatch = true;
  return 0;
}

static int SqliteCommitBatch(ProjectDb* p) {
  if (!p->inBatch) return -1;
  // Cleared before the COMMIT because the batch is over either way: a failed commit is rolled back
  // below.
  p->inBatch = false;
  if (Step(p->commit)) return 0;
  Step(p->rollback);
  return -1;
}

// Does nothing outside a batch, so it may follow a failed CommitBatch.
static void SqliteRollbackBatch(ProjectDb* p) {
  if (!p->inBatch) return;
  p->inBatch = false;
  Step(p->rollback);
}

static void SqliteCloseProject(ProjectDb* p) {
  // Must list every statement field of ProjectDb: sqlite3_close refuses to close a connection that
  // still has an unfinalized statement. Null slots are harmless, so this also cleans up after a
  // half-finished open.
  sqlite3_stmt** all[] = {&p->insertUser,   &p->availableUnits, &p->nextNewUnit,      &p->nextExpiredUnit,
                          &p->markAssigned, &p->insertAssignment, &p->findUnit,       &p->findAssignment,
                          &p->insertResult, &p->markDone,       &p->insertReply,      &p->begin,
                          &p->commit,       &p->rollback,       &p->savepoint,        &p->release,
                          &p->rollbackTo};
  for (sqlite3_stmt** s : all) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (p->db != nullptr) sqlite3_close(p->db);
  p->db = nullptr;
}

static int SqliteAddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, uint64_t* userId) {
  WriteTxn txn(p);
  if (!txn.ok()) return -1;
  // A random ID can collide with an existing one, so up to eight are tried within the same
  // transaction. A failed INSERT undoes only itself and leaves the transaction usable.
  for (int attempt = 0; attempt < 8; attempt++) {
    uint64_t id = 0;
    if (RandomUserId(&id) != 0) return -1;
    sqlite3_stmt* s = p->insertUser;
    Reset r{s};
    sqlite3_bind_int64(s, 1, int64_t(id));
    sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, team.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, UnixNow());
    int rc = sqlite3_step(s);
    if (rc == SQLITE_CONSTRAINT) continue;  // the rare repeated random ID
    if (rc != SQLITE_DONE) return -1;
    // The user and the reply row commit together, and *userId is set only after that, so a caller
    // never gets an ID that was not stored.
    if (InsertReply(p, 11, 0, 0, port, id) != 0 || txn.Commit() != 0) return -1;
    *userId = id;
    return 0;
  }
  return -1;
}

// Only a read, without the write lock, so the answer can be out of date at once: GrantUnit may
// still return 1 after this returned 1. The query yields one row whatever the tables hold, so
// anything else is an error.
static int SqliteUnitsAvailable(ProjectDb* p) {
  sqlite3_stmt* s = p->availableUnits;
  Reset r{s};
  sqlite3_bind_int64(s, 1, UnixNow());
  if (sqlite3_step(s) != SQLITE_ROW) return -1;
  return sqlite3_column_int(s, 0) != 0 ? 1 : 0;
}

static int SqliteGrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
              UnitGrant* grant) {
  const int64_t now = UnixNow();
  // Choosing the unit and marking it happen under one write lock. Otherwise two connections could
  // pick the same unit before either had marked it.
  WriteTxn txn(p);
  if (!txn.ok()) return -1;
  bool found = false;
  // New units go first; an expired one is looked for only when no new unit is left. Only the
  // second query has a parameter, the current time.
  for (sqlite3_stmt* s : {p->nextNewUnit, p->nextExpiredUnit}) {
    Reset r{s};
    if (s == p->nextExpiredUnit) sqlite3_bind_int64(s, 1, now);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return -1;
    // Copied out before the Reset at the end of the loop body. *grant is filled before the commit,
    // so its contents count only when the function returns 0.
    grant->id = sqlite3_column_int64(s, 0);
    grant->name = Column(s, 1);
    grant->core = uint32_t(sqlite3_column_int64(s, 2));
    grant->deadlineSeconds = sqlite3_column_int(s, 3);
    grant->payload = Column(s, 4);
    found = true;
    break;
  }
  if (!found) {
    // Having no unit is also a reply and is recorded with code 0. The client key is user ID plus
    // machine ID, so the subtraction recovers the user: key 1002 with machine 2 gives user 1000.
    if (InsertReply(p, 100, 0, 0, port, clientKey - machine) != 0 || txn.Commit() != 0) return -1;
    return 1;
  }
  const bool hasDeadline = grant->deadlineSeconds > 0;
  {
    sqlite3_stmt* s = p->markAssigned;
    Reset r{s};
    // A unit without a deadline (older projects could add them) still goes
    // out again if its result has not come after the default time, so that
    // a client that vanished cannot keep it for ever.
    sqlite3_bind_int64(s, 1, now + (hasDeadline ? grant->deadlineSeconds : DEFAULT_DEADLINE_SECONDS));
    sqlite3_bind_int64(s, 2, grant->id);
    if (sqlite3_step(s) != SQLITE_DONE) return -1;
  }
  {
    sqlite3_stmt* s = p->insertAssignment;
    Reset r{s};
    sqlite3_bind_int64(s, 1, grant->id);
    sqlite3_bind_int64(s, 2, int64_t(clientKey));
    sqlite3_bind_int64(s, 3, machine);
    sqlite3_bind_text(s, 4, userName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 5, now);
    // Without a deadline the column stays NULL and TakeResult does not refuse the result as late.
    // For example, with now = 1000, a deadline of 600 sets both reissue_at and deadline_at to
    // 1600, while a deadline of 0 sets reissue_at to 260200 and leaves deadline_at NULL.
    if (hasDeadline) sqlite3_bind_int64(s, 6, now + grant->deadlineSeconds);
    if (sqlite3_step(s) != SQLITE_DONE) return -1;
  }
  if (InsertReply(p, 100, 200, grant->id, port, clientKey - machine) != 0 || txn.Commit() != 0) return -1;
  return 0;
}

// The checks run from cheap to costly and the first failure decides the code. A code of 0 means
// only that the bytes hold no reason to refuse; TakeResult still checks the unit, the core and the
// deadline.
void JudgeUpload(Upload* u) {
  u->code = 0;
  u->summary = ResultSummary{};
  if (u->declaredSize == 0 || u->data.empty()) {
    u->code = REPLY_SIZE_ZERO;
  } else if (u->data.size() < u->declaredSize) {
    u->code = REPLY_INCOMPLETE;
  } else {
    // Bytes beyond the declared size are ignored. With 512 declared, 500 received bytes are
    // incomplete, while 520 pass and only the first 512 are parsed.
    int rc = ParseResult(u->data.substr(0, u->declaredSize), &u->summary);
    if (rc == -1) u->code = REPLY_BAD_DIGEST;
    else if (rc != 0) u->code = REPLY_UNIT_PROBLEM;
  }
  u->judged = true;
}

// Avoids copying an upload that is already judged. The result refers to either argument, so both
// must outlive it.
const Upload& Judged(const Upload& upload, Upload* scratch) {
  if (upload.judged) return upload;
  *scratch = upload;
  JudgeUpload(scratch);
  return *scratch;
}

// Clearing the top bit keeps the ID positive in SQLite's signed 64-bit integers. Zero is drawn
// again because 0 stands for an unknown user in the replies.
int RandomUserId(uint64_t* id) {
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(id), sizeof *id) != 1) return -1;
    *id &= 0x7FFFFFFFFFFFFFFFULL;
  } while (*id == 0);
  return 0;
}

static int SqliteTakeResult(ProjectDb* p, const Upload& upload) {
  // What can be judged from the bytes alone is judged before the lock.
  Upload scratch;
  const Upload& u = Judged(upload, &scratch);
  // From here 0 means no refusal so far. Each step below runs only while it is 0, so the first
  // refusal skips the rest but still reaches the reply row at the end.
  uint32_t code = u.code;
  const ResultSummary& summary = u.summary;

  WriteTxn txn(p);
  if (!txn.ok()) return -1;
  int64_t unitId = 0;
  if (code == 0) {
    sqlite3_stmt* s = p->findUnit;
    Reset r{s};
    sqlite3_bind_text(s, 1, summary.unitName.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) code = REPLY_UNIT_PROBLEM;  // no such unit
    else if (rc != SQLITE_ROW) return -1;
    else {
      // Kept even when the upload is refused below, so that the reply row names the unit.
      unitId = sqlite3_column_int64(s, 0);
      // The core is compared before the state: an upload with the wrong core for a finished unit
      // gets REPLY_CORE_TYPE, not REPLY_ALREADY_RECEIVED.
      if (uint32_t(sqlite3_column_int64(s, 1)) != u.core) code = REPLY_CORE_TYPE;
      else if (sqlite3_column_int(s, 2) == UNIT_DONE) code = REPLY_ALREADY_RECEIVED;
    }
  }
  int64_t assignment = 0;
  if (code == 0) {
    // Finds this client's latest assignment of the unit, so a client that was given the same unit
    // twice is held to the later deadline.
    sqlite3_stmt* s = p->findAssignment;
    Reset r{s};
    sqlite3_bind_text(s, 1, summary.unitName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, int64_t(u.clientKey));
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      code = REPLY_UNIT_PROBLEM;  // never handed to this client
    } else if (rc != SQLITE_ROW) {
      return -1;
    } else {
      assignment = sqlite3_column_int64(s, 0);
      // A result arriving in the very second of the deadline is still accepted. A NULL deadline
      // never expires, so after a reissue both clients may deliver: the first result is stored and
      // the second is answered as already received.
      if (sqlite3_column_type(s, 1) != SQLITE_NULL && UnixNow() > sqlite3_column_int64(s, 1))
        code = REPLY_DEADLINE_PASSED;
    }
  }
  if (code == 0) {
    sqlite3_stmt* s = p->insertResult;
    Reset r{s};
    sqlite3_bind_int64(s, 1, unitId);
    sqlite3_bind_int64(s, 2, assignment);
    sqlite3_bind_int64(s, 3, UnixNow());
    sqlite3_bind_int64(s, 4, u.declaredSize);
    sqlite3_bind_double(s, 5, summary.energyInitial);
    sqlite3_bind_double(s, 6, summary.energyFinal);
    sqlite3_bind_double(s, 7, summary.energyDrift);
    sqlite3_bind_double(s, 8, summary.momentumDrift);
    // SQLITE_STATIC spares a copy of the data. The bytes must stay in place until the Reset clears
    // the binding at the end of this block, and u outlives it. The judgement has already refused
    // uploads shorter than declaredSize.
    sqlite3_bind_blob(s, 9, u.data.data(), int(u.declaredSize), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) return -1;
    // Inserting the result and closing the unit share one transaction, so a failure here also
    // undoes the insert. State 2 keeps the unit out of both queries that GrantUnit uses.
    sqlite3_stmt* d = p->markDone;
    Reset rd{d};
    sqlite3_bind_int64(d, 1, unitId);
    if (sqlite3_step(d) != SQLITE_DONE) return -1;
    code = REPLY_ACK;
  }
  // Refusals are committed too, since their reply row is the record of them. If this fails, the
  // result is rolled back with it and the caller gets -1 in place of an acknowledgement.
  if (InsertReply(p, 300, code, unitId, u.port, u.clientKey - u.machine) != 0 || txn.Commit() != 0) return -1;
  return int(code);
}

static int SqliteRecordReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  WriteTxn txn(p);
  if (!txn.ok() || InsertReply(p, kind, code, unit, port, user) != 0) return -1;
  return txn.Commit();
}

static int SqliteQuery(ProjectDb* p, const std::string& sql, const std::vector<Value>& params,
                       const std::function<void(const Row&)>& row) {
  sqlite3_stmt* q = nullptr;
  // Prepared anew for each call, unlike the serving statements, since the SQL text varies. Only
  // the first statement in the text is run.
  if (sqlite3_prepare_v2(p->db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
    fprintf(stderr, "vnxserver: %s: %s\n", sql.c_str(), sqlite3_errmsg(p->db));
    return -1;
  }
  for (size_t i = 0; i < params.size(); i++) {
    const Value& v = params[i];
    // SQLite counts parameters from 1, the vector from 0.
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
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    // Sets every column back to nullopt, so a NULL can be skipped below without keeping the
    // previous row's value.
    r.assign(size_t(sqlite3_column_count(q)), std::nullopt);
    for (int i = 0; i < sqlite3_column_count(q); i++) {
      // Read before sqlite3_column_text, which may convert the value in place and make its type
      // undefined afterwards.
      const int type = sqlite3_column_type(q, i);
      if (type == SQLITE_NULL) continue;
      if (type == SQLITE_BLOB) r[size_t(i)] = Column(q, i);
      else r[size_t(i)] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, i)));
    }
    // Rows are passed on as they arrive, so a caller may have seen some of them before the query
    // fails and returns -1.
    if (row) row(r);
  }
  if (rc != SQLITE_DONE) fprintf(stderr, "vnxserver: %s: %s\n", sql.c_str(), sqlite3_errmsg(p->db));
  sqlite3_finalize(q);
  return rc == SQLITE_DONE ? 0 : -1;
}

// Filled by position, so the order here must match the fields of StoreOps.
const StoreOps SQLITE_OPS = {SqliteCloseProject, SqliteBeginBatch,     SqliteCommitBatch, SqliteRollbackBatch,
                             SqliteAddUser,      SqliteUnitsAvailable, SqliteGrantUnit,   SqliteTakeResult,
                             SqliteRecordReply,  SqliteQuery};

// rfind with position 0 can match only at the start, so a directory whose path merely contains
// such a prefix further on is still a directory.
bool IsPostgres(const std::string& project) {
  return project.rfind("postgresql://", 0) == 0 || project.rfind("postgres://", 0) == 0;
}

int CreateProject(const std::string& dir) {
  return IsPostgres(dir) ? PgCreateProject(dir) : SqliteCreateProject(dir);
}

int OpenProject(const std::string& dir, ProjectDb* p) {
  return IsPostgres(dir) ? PgOpenProject(dir, p) : SqliteOpenProject(dir, p);
}

void CloseProject(ProjectDb* p) {
  // A null ops means never opened, or closed already, so a second close does nothing.
  if (p->ops != nullptr) p->ops->close(p);
  p->ops = nullptr;
}

// This and the calls below use ops without a check, so they need a ProjectDb that OpenProject
// filled successfully.
int BeginBatch(ProjectDb* p) { return p->ops->beginBatch(p); }
int CommitBatch(ProjectDb* p) { return p->ops->commitBatch(p); }
void RollbackBatch(ProjectDb* p) { p->ops->rollbackBatch(p); }

int AddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, uint64_t* userId) {
  return p->ops->addUser(p, name, team, port, userId);
}

int UnitsAvailable(ProjectDb* p) { return p->ops->unitsAvailable(p); }

int GrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
              UnitGrant* grant) {
  return p->ops->grantUnit(p, clientKey, machine, userName, port, grant);
}

int TakeResult(ProjectDb* p, const Upload& upload) { return p->ops->takeResult(p, upload); }

int RecordReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  return p->ops->recordReply(p, kind, code, unit, port, user);
}

int Query(ProjectDb* p, const std::string& sql, const std::vector<Value>& params,
          const std::function<void(const Row&)>& row) {
  return p->ops->query(p, sql, params, row);
}

// A directory project needs no database here, so p may be null; only a PostgreSQL project goes
// through the connection.
int ReadBundle(ProjectDb* p, const std::string& dir, const std::string& file, std::string* bytes) {
  if (p != nullptr && p->pg != nullptr) {
    bool found = false;
    if (Query(p, "SELECT data FROM cores WHERE file = ?", {Value::OfText(file)}, [&](const Row& r) {
          found = r[0].has_value();
          if (found) *bytes = *r[0];
        }) != 0)
      return -1;
    return found ? 0 : 1;
  }
  FILE* f = fopen((dir + "/cores/" + file).c_str(), "rb");
  // Any failure to open the file counts as no such bundle, and *bytes is left as it was.
  if (f == nullptr) return 1;
  bytes->clear();
  char piece[65536];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) bytes->append(piece, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  // After an error *bytes holds just the part read so far.
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok ? 0 : -1;
}

int PublishBundle(ProjectDb* p, const std::string& dir, uint32_t core, const std::string& file,
                  const std::string& bytes) {
  // In the column order of both INSERTs below. The last value, the bundle's bytes, is used only by
  // PostgreSQL; SQLite takes the first four.
  const std::vector<Value> values = {Value::Of(core), Value::OfText(file), Value::Of(int64_t(bytes.size())),
                                     Value::Of(UnixNow()), Value::OfBlob(bytes)};
  if (p->pg != nullptr) {
    return Query(p,
                 "INSERT INTO cores(number, file, size, added, data) VALUES(?, ?, ?, ?, ?) ON CONFLICT (number) DO "
                 "UPDATE SET file = EXCLUDED.file, size = EXCLUDED.size, added = EXCLUDED.added, data = EXCLUDED.data",
                 values);
  }
  // Written under a temporary name in the same folder and then renamed, so a reader sees the old
  // bundle or the whole new one, not a half-written file.
  std::string path = dir + "/cores/" + file, tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result matters because buffered bytes may fail to reach the disk only then.
  if (f != nullptr) ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    fprintf(stderr, "vnxserver: cannot write %s\n", path.c_str());
    return -1;
  }
  // The row is written after the file is in place, so the table does not announce a bundle whose
  // write failed. Publishing the same core number again replaces its row.
  return Query(p, "INSERT OR REPLACE INTO cores(number, file, size, added) VALUES(?, ?, ?, ?)",
               {values[0], values[1], values[2], values[3]});
}

}  // namespace kit
