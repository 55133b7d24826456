// The private PostgreSQL server the project's store tests run on (a fresh
// cluster on a free loopback port, reachable with the role and the
// databases it names, and gone, process and port, once stopped), and the
// project server's dealings with a database as an operator meets them:
// connection strings that hold a password, written wrong; the password
// given by a file, the service's credential or the environment; a role
// without rights; a connection pooler that has no connection to give.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/db_pgbouncer.h"
#include "testing/db_postgres.h"
#include "testing/kit_tools.h"
#include "testing/net_nginx.h"
#include "testing/support.h"
#include "v3/time.h"

namespace {

const std::string kServer = VNXSERVER_PATH;

// Runs vnxserver with args and env ("NAME=value" entries set for it
// alone); its status, *out what it printed on standard output and error.
int Server(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env = {},
           int limitMs = 60000) {
  std::vector<std::string> all = {"-i"};
  all.insert(all.end(), env.begin(), env.end());
  all.push_back(kServer);
  all.insert(all.end(), args.begin(), args.end());
  return kittest::Run("/usr/bin/env", all, out, "", limitMs);
}

// Every piece of three or more characters of secret that text holds.
std::vector<std::string> Fragments(const std::string& text, const std::string& secret) {
  std::vector<std::string> found;
  for (size_t at = 0; at + 3 <= secret.size(); at++)
    for (size_t n = secret.size() - at; n >= 3; n--)
      if (text.find(secret.substr(at, n)) != std::string::npos) {
        found.push_back(secret.substr(at, n));
        break;
      }
  return found;
}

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

// Connection strings an operator could write wrong, each with a password
// in it (every one distinct from the rest of the string): whatever command
// is given one, nothing it prints holds three characters in a row of the
// password, and each is refused in the server's own words.
TEST(PostgresProject, NoPieceOfAPasswordIsPrintedForAnyMalformedConnectionString) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  const std::string at = "127.0.0.1:" + std::to_string(db.port());
  struct Case {
    std::string what, connection, password;
  } cases[] = {
      {"a raw / in the password", "postgresql://vnx:Qx7Zr/Hj8Kw@" + at + "/project", "Qx7Zr/Hj8Kw"},
      {"a raw @ in the password", "postgresql://vnx:Pw4@Tz9Lm@" + at + "/project", "Pw4@Tz9Lm"},
      {"a raw ? in the password", "postgresql://vnx:Gh5?Ud2Ey@" + at + "/project", "Gh5?Ud2Ey"},
      {"a raw : in the password", "postgresql://vnx:Sd4:Oa1Ri@" + at + "/project", "Sd4:Oa1Ri"},
      {"a raw # in the password", "postgresql://vnx:Ne2#Xk7Pf@" + at + "/project", "Ne2#Xk7Pf"},
      {"a bad %-escape in the password", "postgresql://vnx:Tb6%Zq3Wm@" + at + "/project", "Tb6%Zq3Wm"},
      {"a digit password with a raw /", "postgresql://vnx:48213/Jc5Vb@" + at + "/project", "48213/Jc5Vb"},
      {"?password=a&b", "postgresql://vnx@" + at + "/project?password=Yq3Gs&Vb6Nx", "Yq3Gs&Vb6Nx"},
      {"password%3D", "postgresql://vnx@" + at + "/project?password%3DMk5Rd8Jf", "Mk5Rd8Jf"},
      {"a raw & into a checked value", "postgresql://vnx@" + at + "/project?password=Fv8Tk&sslmode=Lp3Bq9",
       "Fv8Tk&sslmode=Lp3Bq9"},
      {"a raw & into an unknown key", "postgresql://vnx@" + at + "/project?password=Dw3Ha&Rm7Uc=1", "Dw3Ha&Rm7Uc=1"},
      {"a raw = in the value", "postgresql://vnx@" + at + "/project?password=Kt4=Ej9Ao", "Kt4=Ej9Ao"},
      {"a blank in the password", "postgresql://vnx:Hs3 Yf6Pi@" + at + "/project", "Hs3 Yf6Pi"},
      {"keyword=value with quotes",
       "host=127.0.0.1 port=" + std::to_string(db.port()) + " dbname=project user=vnx password='Zc2 Wn7Hq'",
       "Zc2 Wn7Hq"},
      {"keyword=value, an escaped quote",
       "password='Ab\\'c9Xy' host=127.0.0.1 port=" + std::to_string(db.port()) + " dbname=project", "Ab\\'c9Xy"},
      {"a URI with a keyword string after it",
       "postgresql://" + at + "/project password='Lq8 Cv2Nj'", "Lq8 Cv2Nj"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"report", "--db", c.connection}, std::vector<std::string>{"init", "--db", c.connection},
          std::vector<std::string>{"run", "--db", c.connection, "--listen", "127.0.0.1", "--assign-port",
                                   std::to_string(vnxtest::FreePort()), "--assign2-port",
                                   std::to_string(vnxtest::FreePort()), "--work-port",
                                   std::to_string(vnxtest::FreePort())}}) {
      std::string out;
      const int status = Server(command, &out);
      EXPECT_NE(status, 0) << c.what << ", " << command[0] << ":\n" << out;
      EXPECT_EQ(Fragments(out, c.password), std::vector<std::string>{}) << c.what << ", " << command[0] << ":\n"
                                                                           << out;
    }
  }
  // The database itself was never touched by any of them.
  std::string out;
  ASSERT_EQ(Server({"report", "--db", db.url("project")}, &out), 1) << out;
  EXPECT_NE(out.find("not a project"), std::string::npos) << out;
}

// The password comes from a file (--db-password-file, its first line),
// the service manager's credential (db-password in $CREDENTIALS_DIRECTORY)
// or libpq's own PGPASSWORD, never from the command line, which every user
// of the machine reads; a wrong one is refused without a piece of it; a
// file every user can read is refused; a password in the string and a file
// at once is refused. The pooler checks the password (md5) against its own
// list, in front of a database that trusts its loopback clients.
TEST(PostgresProject, APasswordComesFromAFileTheCredentialOrTheEnvironmentAndAWrongOneIsNotShown) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  const std::string secret = "Rk9Lm2Qz&x=y/@";
  vnxtest::PgbouncerServer pool(db.port(), "transaction", 2, {"vnx:" + secret});
  if (!pool.ok()) GTEST_SKIP() << pool.why();
  vnxtest::TempDir dir;
  const std::string url = pool.url("project"), file = dir / "db-password", credentials = dir / "credentials";
  vnxtest::WriteFile(file, secret + "\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  std::string out;
  ASSERT_EQ(Server({"init", "--db", url, "--db-password-file", file}, &out), 0) << out << pool.log();
  EXPECT_NE(out.find("Project created in PostgreSQL database \"project\" at 127.0.0.1:" + std::to_string(pool.port())),
            std::string::npos)
      << out;
  out.clear();
  ASSERT_EQ(Server({"--db-password-file", file, "report", "--db", url}, &out), 0) << out;
  // The service's credential, as LoadCredential= hands it over.
  ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
  vnxtest::WriteFile(credentials + "/db-password", secret);
  ASSERT_EQ(chmod((credentials + "/db-password").c_str(), 0400), 0);
  out.clear();
  EXPECT_EQ(Server({"report", "--db", url}, &out, {"CREDENTIALS_DIRECTORY=" + credentials}), 0) << out;
  out.clear();
  EXPECT_EQ(Server({"report", "--db", url}, &out, {"PGPASSWORD=" + secret}), 0) << out;
  // A server run with the file: nothing of the password on its command
  // line, and it serves.
  // (Ready means every writer has opened the project.)
  const pid_t server = kittest::Start(
      kServer,
      {"run", "--db", url, "--listen", "127.0.0.1", "--assign-port", std::to_string(vnxtest::FreePort()),
       "--assign2-port", std::to_string(vnxtest::FreePort()), "--work-port", std::to_string(vnxtest::FreePort()),
       "--db-password-file", file},
      "", dir / "server.log");
  ASSERT_GT(server, 0);
  const v3Deadline ready = v3DeadlineIn(20000);
  while (vnxtest::ReadFile(dir / "server.log").find("vnxserver: ready") == std::string::npos &&
         !v3DeadlinePassed(ready))
    usleep(25000);
  const std::string commandLine = vnxtest::ReadFile("/proc/" + std::to_string(server) + "/cmdline");
  kill(server, SIGTERM);
  EXPECT_EQ(kittest::WaitChild(server, 20000), 0) << vnxtest::ReadFile(dir / "server.log");
  EXPECT_NE(vnxtest::ReadFile(dir / "server.log").find("vnxserver: ready"), std::string::npos)
      << vnxtest::ReadFile(dir / "server.log");
  EXPECT_NE(commandLine.find("--db-password-file"), std::string::npos);
  EXPECT_EQ(Fragments(commandLine + vnxtest::ReadFile(dir / "server.log"), secret), std::vector<std::string>{});
  // Wrong ones: refused, and not shown.
  const std::string wrong = dir / "wrong";
  vnxtest::WriteFile(wrong, "Wq5Ze8Nb\n");
  ASSERT_EQ(chmod(wrong.c_str(), 0600), 0);
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"PGPASSWORD=Wq5Ze8Nb"}}) {
    out.clear();
    const std::vector<std::string> args =
        env.empty() ? std::vector<std::string>{"report", "--db", url, "--db-password-file", wrong}
                    : std::vector<std::string>{"report", "--db", url};
    EXPECT_EQ(Server(args, &out, env), 1) << out;
    EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
    EXPECT_EQ(Fragments(out, "Wq5Ze8Nb"), std::vector<std::string>{}) << out;
  }
  vnxtest::WriteFile(dir / "open", secret + "\n");
  ASSERT_EQ(chmod((dir / "open").c_str(), 0644), 0);
  out.clear();
  EXPECT_EQ(Server({"report", "--db", url, "--db-password-file", dir / "open"}, &out), 1) << out;
  EXPECT_NE(out.find("can be read by every user"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(Server({"report", "--db", "postgresql://vnx:Ug7Yd1Xs@127.0.0.1:" + std::to_string(pool.port()) + "/project",
                    "--db-password-file", file},
                   &out),
            1)
      << out;
  EXPECT_NE(out.find("give the password once"), std::string::npos) << out;
  EXPECT_EQ(Fragments(out, "Ug7Yd1Xs"), std::vector<std::string>{}) << out;
  EXPECT_EQ(Fragments(out, secret), std::vector<std::string>{}) << out;
}

// A role that may log in but has no rights on the project's tables is told
// so, by name, not that the database is no project; a pooler whose one
// server connection another session holds (session pooling) keeps the
// server waiting, which ends after a bounded wait with a message that names
// the pool.
TEST(PostgresProject, ARoleWithoutRightsAndAPoolWithNoConnectionFreeEachGetTheirOwnMessage) {
  vnxtest::PostgresServer db;
  if (!db.ok()) GTEST_SKIP() << db.why();
  ASSERT_EQ(db.CreateDatabase("project"), 0) << db.why();
  std::string out;
  ASSERT_EQ(Server({"init", "--db", db.url("project")}, &out), 0) << out;
  const std::string psql = "'" + db.bin() + "/psql' -X -q -d '" + db.url("project") + "' -c ";
  ASSERT_EQ(vnxtest::Shell(psql + "'CREATE ROLE lab LOGIN'", &out), 0) << out;
  const std::string lab = "postgresql://lab@127.0.0.1:" + std::to_string(db.port()) + "/project";
  for (const char* command : {"report", "add-units"}) {
    out.clear();
    std::vector<std::string> args = {command, "--db", lab};
    if (std::string(command) == "add-units") args.push_back("1");
    EXPECT_EQ(Server(args, &out), 1) << out;
    EXPECT_NE(out.find("the database role \"lab\" may not read and write the project's tables"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("not a project"), std::string::npos) << out;
  }
  // With the rights granted, it works.
  ASSERT_EQ(vnxtest::Shell(psql +
                               "'GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO lab; "
                               "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO lab'",
                           &out),
            0)
      << out;
  out.clear();
  EXPECT_EQ(Server({"report", "--db", lab}, &out), 0) << out;

  vnxtest::PgbouncerServer pool(db.port(), "session", 1, {"vnx"});
  if (!pool.ok()) GTEST_SKIP() << pool.why();
  // Another client holds the pool's one connection for its session.
  vnxtest::TempDir dir;
  const pid_t holder = kittest::Start(db.bin() + "/psql", {"-X", "-q", "-d", pool.url("project"), "-c",
                                                           "SELECT pg_sleep(60)"},
                                      "", dir / "holder.log");
  ASSERT_GT(holder, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      kittest::WaitChild(pid, 10000);
    }
  } stop{holder};
  const v3Deadline started = v3DeadlineIn(10000);
  while (pool.log().find("new connection to server") == std::string::npos && !v3DeadlinePassed(started))
    usleep(50000);
  usleep(300000);
  const int64_t before = v3MonotonicMs();
  out.clear();
  EXPECT_EQ(Server({"report", "--db", pool.url("project")}, &out), 1) << out;
  const int64_t waited = v3MonotonicMs() - before;
  EXPECT_NE(out.find("connection pooler"), std::string::npos) << out;
  EXPECT_EQ(out.find("not a project"), std::string::npos) << out;
  EXPECT_GE(waited, 9000) << out;
  EXPECT_LT(waited, 30000) << out;
}

}  // namespace
