// The front of the project database (see projectdb.h): picks the store a
// project names and calls through its table; core bundles, which live in
// files beside an SQLite project and in the database of a PostgreSQL one.
#include "tools/store/projectdb.h"

#include <cstdio>

#include "tools/store/projectdb_store.h"
#include "tools/wholefile.h"

namespace kit {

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
  // A ProjectDb that was never opened has no table, and the reset below clears it again, so a
  // second close does nothing.
  if (p->ops != nullptr) p->ops->close(p);
  *p = ProjectDb{};
}

// From here on the calls use the table unchecked: p must have been opened and not yet closed.
int BeginBatch(ProjectDb* p) { return p->ops->beginBatch(p); }
int CommitBatch(ProjectDb* p) { return p->ops->commitBatch(p); }
void RollbackBatch(ProjectDb* p) { p->ops->rollbackBatch(p); }

int AddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, uint64_t* userId) {
  // A perAddress of 0 means no bound, so both overloads can share one table entry.
  return p->ops->addUser(p, name, team, port, IdShare{"", 0, 0}, userId);
}

int AddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, const IdShare& share,
            uint64_t* userId) {
  return p->ops->addUser(p, name, team, port, share, userId);
}

int UnitsAvailable(ProjectDb* p) { return p->ops->unitsAvailable(p); }

int GrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
              int perClient, UnitGrant* grant) {
  return p->ops->grantUnit(p, clientKey, machine, userName, port, ClientOnly(perClient), grant);
}

int GrantUnit(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
              const Share& share, UnitGrant* grant) {
  return p->ops->grantUnit(p, clientKey, machine, userName, port, share, grant);
}

int64_t AwaySeconds(ProjectDb* p) { return p->ops->awaySeconds(p); }
std::string AwayReason(ProjectDb* p) { return p->ops->awayReason(p); }

void FailStatementAfter(ProjectDb* p, int n) { p->ops->failStatementAfter(p, n); }

int TakeResult(ProjectDb* p, const Upload& upload) { return p->ops->takeResult(p, upload); }

namespace {

// A waiting call's return as a queued call's answer.
int Answered(int rc, Deferred* answer) {
  // A negative return is a failure and goes to the caller, with the answer left not ready. Zero
  // and positive returns are outcomes: GRANT_NONE_LEFT (1) becomes rc 1 in a ready answer and the
  // call itself returns 0, so a refusal does not fail the batch.
  if (rc < 0) return rc;
  answer->rc = rc;
  answer->ready = true;
  return 0;
}

}  // namespace

int QueueAssignment(ProjectDb* p, bool canName, uint16_t port, uint64_t user, Deferred* answer) {
  *answer = Deferred{};
  // A null entry means the store has no queued form; the waiting calls below then give the answer
  // at once.
  if (p->ops->queueAssignment != nullptr) return p->ops->queueAssignment(p, canName, port, user, answer);
  const int available = p->ops->unitsAvailable(p);
  if (available < 0) return available;
  // With canName false the code is 0 even when a unit is free.
  const uint32_t code = canName && available == 1 ? 200 : 0;
  // The reply is recorded before the answer is marked ready, so a failed record leaves the answer
  // as it was reset above.
  if (int rc = p->ops->recordReply(p, KIND_ASSIGN, code, 0, port, user); rc != 0) return rc;
  return Answered(int(code), answer);
}

int QueueGrant(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
               int perClient, Deferred* answer) {
  return QueueGrant(p, clientKey, machine, userName, port, ClientOnly(perClient), answer);
}

int QueueGrant(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
               const Share& share, Deferred* answer) {
  *answer = Deferred{};
  if (p->ops->queueGrant != nullptr) return p->ops->queueGrant(p, clientKey, machine, userName, port, share, answer);
  // The unit is written straight into the answer; the grant has run by the time Answered sets rc
  // and ready.
  return Answered(p->ops->grantUnit(p, clientKey, machine, userName, port, share, &answer->grant), answer);
}

int QueueResult(ProjectDb* p, const Upload& upload, Deferred* answer) {
  *answer = Deferred{};
  if (p->ops->queueResult != nullptr) return p->ops->queueResult(p, upload, answer);
  return Answered(p->ops->takeResult(p, upload), answer);
}

int RecordReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  return p->ops->recordReply(p, kind, code, unit, port, user);
}

int Query(ProjectDb* p, const std::string& sql, const std::vector<Value>& params,
          const std::function<void(const Row&)>& row) {
  return p->ops->query(p, sql, params, row);
}

int ReadBundle(ProjectDb* p, const std::string& dir, const std::string& file, std::string* bytes) {
  // p may be null, in which case the bundle is looked for among the files.
  if (p != nullptr && p->bundlesInStore) {
    bool found = false;
    if (Query(p, "SELECT data FROM cores WHERE file = ?", {Value::OfText(file)}, [&](const Row& r) {
          // A row whose data is NULL counts as no bundle: the result is 1 and *bytes is left
          // alone.
          found = r[0].has_value();
          if (found) *bytes = *r[0];
        }) != 0)
      return -1;
    return found ? 0 : 1;
  }
  return ReadWholeFile(dir + "/cores/" + file, bytes);
}

int PublishBundle(ProjectDb* p, const std::string& dir, uint32_t core, const std::string& file,
                  const std::string& bytes) {
  // The order follows the placeholders of both statements below; the file branch uses just the
  // first four, since its bytes go to disk.
  const std::vector<Value> values = {Value::Of(core), Value::OfText(file), Value::Of(int64_t(bytes.size())),
                                     Value::Of(UnixNow()), Value::OfBlob(bytes)};
  if (p->bundlesInStore) {
    // Publishing a core number again replaces its row, file name included, instead of failing on
    // the duplicate.
    return Query(p,
                 "INSERT INTO cores(number, file, size, added, data) VALUES(?, ?, ?, ?, ?) ON CONFLICT (number) DO "
                 "UPDATE SET file = EXCLUDED.file, size = EXCLUDED.size, added = EXCLUDED.added, data = EXCLUDED.data",
                 values);
  }
  // The bytes go to a temporary name in the same folder and are then renamed, so a reader finds
  // the earlier bundle or the complete new one, never a half-written file.
  std::string path = dir + "/cores/" + file, tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only at the close, so its failure counts too. fclose stands
  // first in the condition so that the file is closed even after a short write.
  if (f != nullptr) ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    fprintf(stderr, "vnxserver: cannot write %s\n", path.c_str());
    return -1;
  }
  // The row comes after the rename, so a failed write leaves the table unchanged. If this
  // statement fails, the new file stays in the folder although -1 is returned.
  return Query(p, "INSERT OR REPLACE INTO cores(number, file, size, added) VALUES(?, ?, ?, ?)",
               {values[0], values[1], values[2], values[3]});
}

}  // namespace kit
