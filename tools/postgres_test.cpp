// The private PostgreSQL server the project's store tests will run on: a
// fresh cluster on a free loopback port, reachable with the role and the
// databases it names, and gone, process and port, once stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "testing/db_postgres.h"
#include "testing/net_nginx.h"
#include "testing/support.h"

namespace {

TEST(PrivatePostgres, StartsAFreshClusterOnLoopbackAndStopsItByPid) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  const std::string psql = db.bin() + "/psql";
  std::string out;
  ASSERT_EQ(vnxtest::Shell("'" + psql + "' -X -A -t -d '" + db.url("project") +
                               "' -c 'CREATE TABLE t(n BIGINT); INSERT INTO t VALUES (41), (1); SELECT SUM(n) FROM t'",
                           &out),
            0)
      << out;
  EXPECT_NE(out.find("42"), std::string::npos) << out;
  // A second cluster is a world of its own.
  {
    vnxtest::PostgresServer other;
    ASSERT_TRUE(other.ok()) << other.why();
    EXPECT_NE(other.port(), db.port());
    EXPECT_NE(vnxtest::Shell("'" + psql + "' -X -A -t -d '" + other.url("project") + "' -c 'SELECT 1' 2>&1", &out),
              0);
  }
  const uint16_t port = db.port();
  EXPECT_EQ(db.Stop(), 0) << db.log();
  EXPECT_FALSE(vnxtest::WaitForPort(port, 200));
}

}  // namespace
