// A private PostgreSQL server for tests: a fresh cluster made by initdb in a
// temporary directory, on a free loopback port, with trust authentication
// for its one role, stopped by its process id when the object goes (fast
// shutdown, then SIGKILL after a bounded wait). It counts as up once it
// accepts a connection (pg_isready), not once its port is open: while it
// starts up it refuses sessions. initdb and postgres refuse
// to run as root: as root, both run as the unprivileged user "nobody" in a
// directory that user owns.
//
//   vnxtest::PostgresServer db;
//   if (!db.ok()) GTEST_SKIP() << db.why();
//   ... connect to db.url("postgres") ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "testing/support.h"

namespace vnxtest {

class PostgresServer {
 public:
  // durable: fsync and full-page writes on, as a production database has
  // them (benchmarks); off by default, which tests do not need.
  explicit PostgresServer(bool durable = false);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // True once the server accepts connections on port().
  bool ok() const { return pid_ > 0; }
  // Why it is not running (PostgreSQL not installed, initdb failed, ...).
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }
  // "postgresql://vnx@127.0.0.1:<port>/<database>"
  std::string url(const std::string& database) const;
  // The server's directory of programs (psql, createdb, ...).
  const std::string& bin() const { return bin_; }
  // Creates a database; 0, or -1 with why() set.
  int CreateDatabase(const std::string& name);
  // What "pg_ctl restart -m fast" does, on the same port, with the same
  // process bookkeeping: a fast shutdown (every session is ended), then a
  // start; returns once it accepts connections again. downMs: how long it
  // stays stopped in between. 0, or -1 with why() set.
  int Restart(int downMs = 0);
  // Stops it now (also done by the destructor). Returns 0 when it ended by
  // itself after the fast-shutdown signal, -1 when it had to be killed.
  int Stop();
  std::string log() const;

 private:
  // Starts postgres on port_ and waits until it accepts connections; 0 or
  // -1 with why_ set.
  int Start();
  // 0 once pg_isready says it accepts connections, -1 after limitMs.
  int WaitAccepting(int64_t limitMs);

  TempDir dir_;
  bool durable_ = false;
  uid_t uid_ = uid_t(-1);
  gid_t gid_ = gid_t(-1);
  std::string bin_, why_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vnxtest
