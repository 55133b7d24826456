// The administration commands' reads and writes (see projectdb_admin.h).
#include "tools/store/projectdb_admin.h"

#include <cstdlib>
#include <map>

namespace kit {
namespace {

// Fetches and stores through Query alone, turning each row into plain values with the short
// helpers below, which read a NULL column as zero or an empty string. Adding units runs inside one
// batch, so a failure at any step rolls back the whole set. The report is a chain of separate
// statements sharing one result code, and its per-user counts are gathered in a map before the
// users themselves are read. It opens no batch of its own, so figures from different statements
// can differ slightly while other writers commit.
int64_t I(const Row& r, size_t i) { return r[i] ? strtoll(r[i]->c_str(), nullptr, 10) : 0; }
double D(const Row& r, size_t i) { return r[i] ? strtod(r[i]->c_str(), nullptr) : 0.0; }
std::string T(const Row& r, size_t i) { return r[i] ? *r[i] : std::string(); }
std::string N(int64_t v) { return std::to_string(v); }

}  // namespace

int PublishedCores(ProjectDb* p, std::vector<uint32_t>* cores) {
  cores->clear();
  return Query(p, "SELECT number FROM cores ORDER BY number", {},
               [&](const Row& r) { cores->push_back(uint32_t(I(r, 0))); });
}

int AddUnits(ProjectDb* p, long count, const std::function<int(int64_t id, NewUnit* unit)>& make) {
  if (BeginBatch(p) != 0) return -1;
  int64_t first = 1;
  // COALESCE covers an empty table, where MAX is NULL and numbering starts at 1. With 41 as the
  // highest ID and a count of 3, the new units get 42, 43 and 44.
  bool ok = Query(p, "SELECT COALESCE(MAX(id), 0) + 1 FROM units", {}, [&](const Row& r) { first = I(r, 0); }) == 0;
  for (long i = 0; i < count && ok; i++) {
    NewUnit u;
    // A non-zero return from make skips the insert and, through ok, ends the loop.
    ok = make(first + i, &u) == 0 &&
         Query(p, "INSERT INTO units(id, name, core, deadline_seconds, payload, created) VALUES(?, ?, ?, ?, ?, ?)",
               {Value::Of(first + i), Value::OfText(u.name), Value::Of(u.core), Value::Of(u.deadlineSeconds),
                Value::OfBlob(u.payload), Value::Of(UnixNow())}) == 0;
  }
  if (ok && CommitBatch(p) == 0) return 0;
  RollbackBatch(p);
  return -1;
}

int ReadReport(ProjectDb* p, size_t maxUsers, size_t maxResults, ReportData* out) {
  *out = ReportData{};
  int rc = 0;
  auto each = [&](const std::string& sql, const std::function<void(const Row&)>& row) {
    // After the first failure the remaining statements are skipped, so rc keeps that failure's
    // code.
    if (rc == 0) rc = Query(p, sql, {}, row);
  };
  each("SELECT COUNT(*), SUM(CASE WHEN state = " + N(UNIT_NEW) + " THEN 1 ELSE 0 END), SUM(CASE WHEN state = " +
           N(UNIT_ASSIGNED) + " THEN 1 ELSE 0 END), SUM(CASE WHEN state = " + N(UNIT_DONE) +
           " THEN 1 ELSE 0 END), SUM(handouts) FROM units",
       [&](const Row& r) {
         out->units = I(r, 0);
         out->waiting = I(r, 1);
         out->out = I(r, 2);
         out->returned = I(r, 3);
         out->handouts = I(r, 4);
       });
  each("SELECT deadline_seconds, COUNT(*) FROM units GROUP BY deadline_seconds ORDER BY deadline_seconds",
       [&](const Row& r) { out->deadlines.push_back({I(r, 0), I(r, 1)}); });
  // The aggregate yields a row even when no unit is out; MIN is then NULL, and anyOut tells that
  // apart from a real time.
  each("SELECT MIN(reissue_at), COUNT(*) FROM units WHERE state = " + N(UNIT_ASSIGNED), [&](const Row& r) {
    out->anyOut = I(r, 1) > 0 && r[0].has_value();
    out->nextReissue = I(r, 0);
  });

  // Per user: units issued, results returned (whatever the reply) and
  // accepted.
  std::map<int64_t, ReportData::User> per;
  // A client key is the user ID plus the machine number, so key 5003 from machine 3 counts for
  // user 5000, and all of a user's machines fall into one group.
  each("SELECT client_key - machine, COUNT(*) FROM assignments GROUP BY client_key - machine",
       [&](const Row& r) { per[I(r, 0)].issued = I(r, 1); });
  each("SELECT user_id, COUNT(*) FROM replies WHERE kind = " + N(KIND_RESULTS) +
           " AND user_id IS NOT NULL GROUP BY user_id",
       [&](const Row& r) { per[I(r, 0)].returned = I(r, 1); });
  each("SELECT a.client_key - a.machine, COUNT(*) FROM results r JOIN assignments a ON a.id = r.assignment "
       "GROUP BY a.client_key - a.machine",
       [&](const Row& r) { per[I(r, 0)].accepted = I(r, 1); });
  each("SELECT id, name, team, created FROM users ORDER BY created, id", [&](const Row& r) {
    // Rows past the limit are still counted: with maxUsers 2 and five users, two are stored and
    // userCount ends at 5.
    if (size_t(out->userCount++) >= maxUsers) return;
    // Needs the three counts above to be complete; a user in none of them gets a fresh entry of
    // zeros.
    ReportData::User u = per[I(r, 0)];
    u.id = uint64_t(I(r, 0));
    u.name = T(r, 1);
    u.team = T(r, 2);
    u.created = I(r, 3);
    out->users.push_back(u);
  });
  each("SELECT u.name, a.user_name, r.size, r.energy_initial, r.energy_final, r.energy_drift, r.received, "
       "r.received - a.assigned_at FROM results r JOIN units u ON u.id = r.unit "
       "JOIN assignments a ON a.id = r.assignment ORDER BY r.received, u.id",
       [&](const Row& r) {
         if (size_t(out->resultCount++) >= maxResults) return;
         ReportData::Result x;
         x.unit = T(r, 0);
         x.user = T(r, 1);
         x.size = I(r, 2);
         x.energyInitial = D(r, 3);
         x.energyFinal = D(r, 4);
         x.drift = D(r, 5);
         x.received = I(r, 6);
         x.afterHandout = I(r, 7);
         out->results.push_back(x);
       });
  each("SELECT AVG(energy_drift), MAX(energy_drift) FROM results", [&](const Row& r) {
    out->meanDrift = D(r, 0);
    out->largestDrift = D(r, 1);
  });
  each("SELECT kind, code, COUNT(*) FROM replies GROUP BY kind, code ORDER BY kind, code", [&](const Row& r) {
    out->replies.push_back({uint32_t(I(r, 0)), uint32_t(I(r, 1)), I(r, 2)});
  });
  return rc == 0 ? 0 : -1;
}

}  // namespace kit
