// Inside the project database: the table of callbacks each store fills in,
// the stores' entry points, and the helpers both stores share. The front
// (projectdb.cpp) picks a store and calls through the table; the stores
// (projectdb_sqlite.cpp, projectdb_pg.cpp) use only the shared helpers
// (projectdb_shared.cpp), never the front or each other.
#pragma once

#include "tools/store/projectdb.h"

namespace kit {

struct StoreOps {
  void (*close)(ProjectDb* p);
  int (*beginBatch)(ProjectDb* p);
  int (*commitBatch)(ProjectDb* p);
  void (*rollbackBatch)(ProjectDb* p);
  int (*addUser)(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, const IdShare& share,
                 uint64_t* userId);
  int (*unitsAvailable)(ProjectDb* p);
  int (*grantUnit)(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
                   const Share& share, UnitGrant* grant);
  int (*takeResult)(ProjectDb* p, const Upload& upload);
  int (*recordReply)(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user);
  int (*query)(ProjectDb* p, const std::string& sql, const std::vector<Value>& params,
               const std::function<void(const Row&)>& row);
  int64_t (*awaySeconds)(ProjectDb* p);
  std::string (*awayReason)(ProjectDb* p);
  void (*failStatementAfter)(ProjectDb* p, int n);
  // The queued forms; null for a store that answers each call at once (the
  // front then calls the waiting form).
  int (*queueAssignment)(ProjectDb* p, bool canName, uint16_t port, uint64_t user, Deferred* answer);
  int (*queueGrant)(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
                    const Share& share, Deferred* answer);
  int (*queueResult)(ProjectDb* p, const Upload& upload, Deferred* answer);
};

// Shared by both stores (projectdb_shared.cpp).
// A fresh random user ID, never 0, below 2^63 (a signed 64-bit column holds
// it). 0; -1 when the random source fails.
int RandomUserId(uint64_t* id);
// The share of a caller that names only the client's bound: no bound on
// its user ID or address.
Share ClientOnly(int perClient);
// upload itself when it has been judged, else a judged copy in *scratch.
const Upload& Judged(const Upload& upload, Upload* scratch);

// The SQLite store (projectdb_sqlite.cpp).
int SqliteCreateProject(const std::string& dir);
int SqliteOpenProject(const std::string& dir, ProjectDb* p);

// The PostgreSQL store (projectdb_pg.cpp).
int PgCreateProject(const std::string& url);
int PgOpenProject(const std::string& url, ProjectDb* p);

}  // namespace kit
