// A private pgbouncer connection pooler for tests, in front of a private
// PostgreSQL server (testing/db_postgres.h): its own configuration, user
// list and log in a temporary directory, listening on a free loopback
// port, started in the foreground and stopped by its process id when the
// object goes (SIGTERM, then SIGKILL after a bounded wait). It lets in the
// users it is given: without a password (as the server behind it does),
// or, when any is given as "name:password", each only with its password
// (md5 authentication against the pooler's own user list).
// pgbouncer refuses to run as root: as root it runs as the user "nobody".
//
//   vnxtest::PgbouncerServer pool(db.port(), "transaction", 2, {"vnx"});
//   if (!pool.ok()) GTEST_SKIP() << pool.why();
//   ... connect to pool.url("project") ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/support.h"

namespace vnxtest {

class PgbouncerServer {
 public:
  // poolMode: "session", "transaction" or "statement"; poolSize: server
  // connections per database and user; users: the roles it lets in.
  PgbouncerServer(uint16_t postgresPort, const std::string& poolMode, int poolSize,
                  const std::vector<std::string>& users);
  ~PgbouncerServer();
  PgbouncerServer(const PgbouncerServer&) = delete;
  PgbouncerServer& operator=(const PgbouncerServer&) = delete;

  // True once it accepts connections on port().
  bool ok() const { return pid_ > 0; }
  // Why it is not running (not installed, bad configuration, ...).
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "postgresql://<user>@127.0.0.1:<port>/<database>"
  std::string url(const std::string& database, const std::string& user = "vnx") const;
  std::string log() const;
  // Stops it now (also done by the destructor). 0 when it ended after
  // SIGTERM, -1 when it had to be killed.
  int Stop();

  static constexpr const char* PROGRAM = "/usr/sbin/pgbouncer";

 private:
  TempDir dir_;
  std::string why_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vnxtest
