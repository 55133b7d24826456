// The project database's calls on both stores, in this process: batches
// are all or nothing (a statement failing in the middle, a disk filling up),
// units go only to users the project issued and at most a share to each
// client, overdue units go out before fresh ones, a PostgreSQL restart is
// survived, and no message shows a connection string's password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/db_postgres.h"
#include "testing/kit_store.h"
#include "testing/support.h"
#include "tools/store/projectdb.h"
#include "tools/workunit.h"
#include "v3/time.h"

namespace {

using kit::ProjectDb;

// The private PostgreSQL server of this suite, started at its first use
// and stopped when the test program ends (a static object, not a leaked
// one: a server of every test program would otherwise outlive it).
vnxtest::PostgresServer* Pg() {
  static vnxtest::PostgresServer db;
  return &db;
}

// A database of its own in the suite's server; its connection string, or ""
// with a failure added.
std::string FreshDatabase() {
  static std::atomic<int> serial{0};
  const std::string name = "store" + std::to_string(serial++);
  if (Pg()->CreateDatabase(name) != 0) return ADD_FAILURE() << Pg()->why(), "";
  return Pg()->url(name);
}

using kittest::AddUnits;
using kittest::Count;
using kittest::ResultFor;

// Opens a new project (a directory or a connection string) with `units`
// units and one issued user.
void OpenWithUser(const std::string& project, int units, ProjectDb* db, uint64_t* user) {
  ASSERT_EQ(kit::CreateProject(project), 0);
  ASSERT_EQ(kit::OpenProject(project, db), 0);
  AddUnits(db, units);
  ASSERT_EQ(kit::AddUser(db, "u", "t", 8080, user), 0);
}

// A fresh project on the store named by the test's parameter.
class Store : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "postgres") {
      if (!Pg()->ok()) GTEST_SKIP() << Pg()->why();
      project_ = FreshDatabase();
      ASSERT_NE(project_, "");
    } else {
      project_ = dir_ / "project";
    }
    ASSERT_EQ(kit::CreateProject(project_), 0);
    ASSERT_EQ(kit::OpenProject(project_, &db_), 0);
  }
  void TearDown() override { kit::CloseProject(&db_); }

  uint64_t NewUser() {
    uint64_t id = 0;
    EXPECT_EQ(kit::AddUser(&db_, "tester", "team", 8080, &id), 0);
    return id;
  }

  vnxtest::TempDir dir_;
  std::string project_;
  ProjectDb db_;
};

TEST_P(Store, UnitsGoOnlyToIssuedUsersAndAtMostTheirShareToEachClient) {
  AddUnits(&db_, 12);
  kit::UnitGrant g;
  // A user ID the project never issued gets nothing, and it is recorded.
  EXPECT_EQ(kit::GrantUnit(&db_, 12345 + 1, 1, "stranger", 8080, 10, &g), kit::GRANT_UNKNOWN_USER);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 403 AND user_id = 12345"), 1);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM assignments"), 0);

  const uint64_t user = NewUser();
  std::vector<std::string> held;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 3, &g), 0) << i;
    held.push_back(g.name);
  }
  // The fourth is over the client's share; the same user's other machine
  // is another client with a share of its own.
  EXPECT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 3, &g), kit::GRANT_CLIENT_FULL);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 429"), 1);
  EXPECT_EQ(kit::GrantUnit(&db_, user + 2, 2, "tester", 8080, 3, &g), 0);
  // A returned result frees a place.
  ASSERT_EQ(kit::TakeResult(&db_, ResultFor(held[0], user, 1)), int(kit::REPLY_ACK));
  EXPECT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 3, &g), 0);
  EXPECT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 3, &g), kit::GRANT_CLIENT_FULL);
  // So does a unit whose deadline passed: it is no longer the client's.
  ASSERT_EQ(kit::Query(&db_, "UPDATE units SET reissue_at = ? WHERE name = ?",
                       {kit::Value::Of(kit::UnixNow() - 60), kit::Value::OfText(held[1])}),
            0);
  EXPECT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 3, &g), 0);
  // No bound at all with 0.
  for (int i = 0; i < 4; i++) EXPECT_EQ(kit::GrantUnit(&db_, user + 3, 3, "tester", 8080, 0, &g), 0) << i;
}

TEST_P(Store, OverdueUnitsGoOutBeforeFreshOnes) {
  AddUnits(&db_, 6);
  const uint64_t user = NewUser();
  kit::UnitGrant g;
  std::vector<std::string> first;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 10, &g), 0);
    first.push_back(g.name);
  }
  // Two of them are overdue, the older deadline first; three units were
  // never handed out.
  ASSERT_EQ(kit::Query(&db_, "UPDATE units SET reissue_at = ? WHERE name = ?",
                       {kit::Value::Of(kit::UnixNow() - 100), kit::Value::OfText(first[2])}),
            0);
  ASSERT_EQ(kit::Query(&db_, "UPDATE units SET reissue_at = ? WHERE name = ?",
                       {kit::Value::Of(kit::UnixNow() - 50), kit::Value::OfText(first[0])}),
            0);
  std::vector<std::string> next;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(kit::GrantUnit(&db_, user + 2, 2, "other", 8080, 10, &g), 0);
    next.push_back(g.name);
  }
  EXPECT_EQ(next[0], first[2]);
  EXPECT_EQ(next[1], first[0]);
  EXPECT_EQ(next[2], "unit-4");
  EXPECT_EQ(next[3], "unit-5");
}

// The shares beyond one client's: a user ID over all its machine IDs, and
// every client at one address together. Only units held and not overdue
// count, and a share already full refuses whatever else has room.
TEST_P(Store, AUserIdAndAnAddressHoldAtMostTheirShareOverAllTheirClients) {
  AddUnits(&db_, 30);
  kit::UnitGrant g;
  const uint64_t user = NewUser(), other = NewUser(), third = NewUser();
  auto share = [](int perUser, int perAddress, const std::string& address) {
    kit::Share s;
    s.perClient = 10;
    s.perUser = perUser;
    s.perAddress = perAddress;
    s.address = address;
    return s;
  };
  // A user ID's share, whichever machine and address asks.
  const char* addresses[] = {"192.0.2.1", "192.0.2.2", "2001:db8:0:5::/64", ""};
  std::vector<std::string> held;
  for (uint32_t machine = 1; machine <= 4; machine++) {
    ASSERT_EQ(kit::GrantUnit(&db_, user + machine, machine, "m", 8080, share(4, 0, addresses[machine - 1]), &g), 0)
        << machine;
    held.push_back(g.name);
  }
  EXPECT_EQ(kit::GrantUnit(&db_, user + 9, 9, "m", 8080, share(4, 0, "192.0.2.9"), &g), kit::GRANT_CLIENT_FULL);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM replies WHERE kind = 100 AND code = 429"), 1);
  // A result frees a place, and so does a unit whose deadline passed.
  ASSERT_EQ(kit::TakeResult(&db_, ResultFor(held[0], user, 1)), int(kit::REPLY_ACK));
  EXPECT_EQ(kit::GrantUnit(&db_, user + 9, 9, "m", 8080, share(4, 0, "192.0.2.9"), &g), 0);
  EXPECT_EQ(kit::GrantUnit(&db_, user + 9, 9, "m", 8080, share(4, 0, "192.0.2.9"), &g), kit::GRANT_CLIENT_FULL);
  ASSERT_EQ(kit::Query(&db_, "UPDATE units SET reissue_at = ? WHERE name = ?",
                       {kit::Value::Of(kit::UnixNow() - 60), kit::Value::OfText(held[1])}),
            0);
  EXPECT_EQ(kit::GrantUnit(&db_, user + 9, 9, "m", 8080, share(4, 0, "192.0.2.9"), &g), 0);

  // An address's share, whichever user IDs and machines ask from it.
  const std::string lab = "198.51.100.7";
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(kit::GrantUnit(&db_, other + 1 + i, uint32_t(1 + i), "a", 8080, share(0, 5, lab), &g), 0) << i;
  ASSERT_EQ(kit::GrantUnit(&db_, third + 1, 1, "b", 8080, share(0, 5, lab), &g), 0);
  ASSERT_EQ(kit::GrantUnit(&db_, third + 2, 2, "b", 8080, share(0, 5, lab), &g), 0);
  const std::string last = g.name;
  EXPECT_EQ(kit::GrantUnit(&db_, third + 3, 3, "b", 8080, share(0, 5, lab), &g), kit::GRANT_CLIENT_FULL);
  EXPECT_EQ(kit::GrantUnit(&db_, other + 7, 7, "a", 8080, share(0, 5, lab), &g), kit::GRANT_CLIENT_FULL);
  // Another address, and the same address with a larger share (a lab), are
  // served; a client's own bound still holds within them.
  EXPECT_EQ(kit::GrantUnit(&db_, third + 3, 3, "b", 8080, share(0, 5, "198.51.100.8"), &g), 0);
  EXPECT_EQ(kit::GrantUnit(&db_, third + 3, 3, "b", 8080, share(0, 7, lab), &g), 0);
  kit::Share tight = share(0, 100, lab);
  tight.perClient = 1;
  EXPECT_EQ(kit::GrantUnit(&db_, third + 3, 3, "b", 8080, tight, &g), kit::GRANT_CLIENT_FULL);
  ASSERT_EQ(kit::TakeResult(&db_, ResultFor(last, third, 2)), int(kit::REPLY_ACK));
  EXPECT_EQ(kit::GrantUnit(&db_, third + 4, 4, "b", 8080, share(0, 7, lab), &g), 0);
  EXPECT_EQ(kit::GrantUnit(&db_, third + 5, 5, "b", 8080, share(0, 7, lab), &g), 0);
  EXPECT_EQ(kit::GrantUnit(&db_, third + 6, 6, "b", 8080, share(0, 7, lab), &g), kit::GRANT_CLIENT_FULL);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM units WHERE holder_address = '198.51.100.7' AND state = 1"), 7);
  // A unit handed out again after its deadline counts for its new holder
  // only.
  ASSERT_EQ(kit::Query(&db_, "UPDATE units SET reissue_at = ? WHERE holder_address = ?",
                       {kit::Value::Of(kit::UnixNow() - 60), kit::Value::OfText(lab)}),
            0);
  for (int i = 0; i < 7; i++)
    ASSERT_EQ(kit::GrantUnit(&db_, third + 20 + i, uint32_t(20 + i), "b", 8080, share(0, 7, "203.0.113.1"), &g), 0);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM units WHERE holder_address = '203.0.113.1' AND state = 1"), 7);
  EXPECT_EQ(kit::GrantUnit(&db_, other + 8, 8, "a", 8080, share(0, 7, lab), &g), 0);
}

// New user IDs per address: at most the bound within the window, recorded
// as refused (429) beyond it, with room again once the window has moved on.
TEST_P(Store, AnAddressIsGivenAtMostItsShareOfNewUserIdsWithinTheWindow) {
  const kit::IdShare share{"192.0.2.7", 3, 3600};
  uint64_t id = 0;
  for (int i = 0; i < 3; i++) ASSERT_EQ(kit::AddUser(&db_, "u", "t", 8080, share, &id), 0) << i;
  EXPECT_EQ(kit::AddUser(&db_, "u", "t", 8080, share, &id), kit::USER_ADDRESS_FULL);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM users"), 3);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM replies WHERE kind = " + std::to_string(kit::KIND_USER_ID) + " AND code = 429"), 1);
  // Another address; and no address at all (a caller that knows none).
  EXPECT_EQ(kit::AddUser(&db_, "u", "t", 8080, kit::IdShare{"2001:db8::/64", 3, 3600}, &id), 0);
  EXPECT_EQ(kit::AddUser(&db_, "u", "t", 8080, &id), 0);
  // In a batch the same.
  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  EXPECT_EQ(kit::AddUser(&db_, "u", "t", 8080, share, &id), kit::USER_ADDRESS_FULL);
  ASSERT_EQ(kit::CommitBatch(&db_), 0);
  // Two of the three were made more than the window ago.
  ASSERT_EQ(kit::Query(&db_, "UPDATE users SET created = ? WHERE id IN (SELECT id FROM users WHERE address = ? "
                             "ORDER BY id LIMIT 2)",
                       {kit::Value::Of(kit::UnixNow() - 3700), kit::Value::OfText(share.address)}),
            0);
  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  EXPECT_EQ(kit::AddUser(&db_, "u", "t", 8080, share, &id), 0);
  EXPECT_EQ(kit::AddUser(&db_, "u", "t", 8080, share, &id), 0);
  EXPECT_EQ(kit::AddUser(&db_, "u", "t", 8080, share, &id), kit::USER_ADDRESS_FULL);
  ASSERT_EQ(kit::CommitBatch(&db_), 0);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM users WHERE address = '192.0.2.7'"), 5);
}

// A batch with a statement that fails in the middle: nothing of it stays,
// every call after the failure fails too, and the next batch works.
TEST_P(Store, ABatchWithAFailedStatementLeavesNothing) {
  AddUnits(&db_, 4);
  const uint64_t user = NewUser();
  const char* tables[] = {"users", "assignments", "results", "replies"};
  auto counts = [&] {
    std::vector<int64_t> n;
    for (const char* t : tables) n.push_back(Count(&db_, std::string("SELECT COUNT(*) FROM ") + t));
    n.push_back(Count(&db_, "SELECT COUNT(*) FROM units WHERE state = 0"));
    return n;
  };
  const std::vector<int64_t> before = counts();
  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  kit::UnitGrant g;
  ASSERT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 10, &g), 0);
  uint64_t other = 0;
  ASSERT_EQ(kit::AddUser(&db_, "b", "t", 8080, &other), 0);
  // The statement in the middle fails (the same in both stores' SQL).
  EXPECT_NE(kit::Query(&db_, "INSERT INTO no_such_table VALUES(1)"), 0);
  EXPECT_LT(kit::TakeResult(&db_, ResultFor(g.name, user, 1)), 0);
  EXPECT_NE(kit::RecordReply(&db_, kit::KIND_BUNDLE, 200, 0, 8080), 0);
  EXPECT_NE(kit::CommitBatch(&db_), 0);
  EXPECT_EQ(counts(), before);

  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  ASSERT_EQ(kit::GrantUnit(&db_, user + 1, 1, "tester", 8080, 10, &g), 0);
  EXPECT_EQ(kit::TakeResult(&db_, ResultFor(g.name, user, 1)), int(kit::REPLY_ACK));
  ASSERT_EQ(kit::CommitBatch(&db_), 0);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM results"), 1);
}

// The queued calls of a batch: their answers are in once it has committed
// (whichever store answers them sooner), two grants of one batch are two
// units, and a batch failing after queued calls leaves none of them.
TEST_P(Store, QueuedCallsAreAnsweredByTheCommitAndUndoneWithAFailedBatch) {
  AddUnits(&db_, 3);
  const uint64_t user = NewUser();
  kit::Deferred assign, first, second, full;
  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  ASSERT_EQ(kit::QueueAssignment(&db_, true, 8080, user, &assign), 0);
  ASSERT_EQ(kit::QueueGrant(&db_, user + 1, 1, "tester", 8080, 2, &first), 0);
  ASSERT_EQ(kit::QueueGrant(&db_, user + 1, 1, "tester", 8080, 2, &second), 0);
  ASSERT_EQ(kit::QueueGrant(&db_, user + 1, 1, "tester", 8080, 2, &full), 0);
  ASSERT_EQ(kit::CommitBatch(&db_), 0);
  ASSERT_TRUE(assign.ready && first.ready && second.ready && full.ready);
  EXPECT_EQ(assign.rc, 200);
  ASSERT_EQ(first.rc, 0);
  ASSERT_EQ(second.rc, 0);
  EXPECT_EQ(full.rc, kit::GRANT_CLIENT_FULL);
  EXPECT_NE(first.grant.name, second.grant.name);
  EXPECT_FALSE(first.grant.payload.empty());

  kit::Deferred taken, again;
  const int64_t replies = Count(&db_, "SELECT COUNT(*) FROM replies");
  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  ASSERT_EQ(kit::QueueResult(&db_, ResultFor(first.grant.name, user, 1), &taken), 0);
  EXPECT_NE(kit::Query(&db_, "INSERT INTO no_such_table VALUES(1)"), 0);
  EXPECT_LT(kit::QueueResult(&db_, ResultFor(second.grant.name, user, 1), &again), 0);
  EXPECT_NE(kit::CommitBatch(&db_), 0);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM results"), 0);
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM replies"), replies);

  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  ASSERT_EQ(kit::QueueResult(&db_, ResultFor(first.grant.name, user, 1), &taken), 0);
  ASSERT_EQ(kit::QueueResult(&db_, ResultFor(first.grant.name, user, 1), &again), 0);
  ASSERT_EQ(kit::CommitBatch(&db_), 0);
  ASSERT_TRUE(taken.ready && again.ready);
  EXPECT_EQ(taken.rc, int(kit::REPLY_ACK));
  EXPECT_EQ(again.rc, int(kit::REPLY_ALREADY_RECEIVED));
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM results"), 1);
}

// A client's names are bytes in no particular encoding: none of them fails
// the batch it comes in (on PostgreSQL, which takes only UTF-8 text).
TEST_P(Store, NamesThatAreNotUtf8FailNothing) {
  AddUnits(&db_, 1);
  const std::string names[] = {"caf\xe9", "\xff\xfe", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"};
  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  uint64_t user = 0;
  ASSERT_EQ(kit::AddUser(&db_, names[0], names[1], 8080, &user), 0);
  kit::Deferred grant, taken;
  ASSERT_EQ(kit::QueueGrant(&db_, user + 1, 1, names[2], 8080, 0, &grant), 0);
  ASSERT_EQ(kit::CommitBatch(&db_), 0);
  ASSERT_EQ(grant.rc, 0);
  ASSERT_EQ(kit::BeginBatch(&db_), 0);
  // A queued call's answer is filled in by the commit: each lives until then.
  kit::Deferred none[std::size(names)];
  for (size_t i = 3; i < std::size(names); i++)
    ASSERT_EQ(kit::QueueGrant(&db_, user + 1, 1, names[i], 8080, 0, &none[i]), 0);
  ASSERT_EQ(kit::QueueResult(&db_, ResultFor(grant.grant.name, user, 1), &taken), 0);
  ASSERT_EQ(kit::CommitBatch(&db_), 0);
  EXPECT_EQ(taken.rc, int(kit::REPLY_ACK));
  EXPECT_EQ(Count(&db_, "SELECT COUNT(*) FROM assignments"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothStores, Store, ::testing::Values("sqlite", "postgres"));

// The statements of one SQLite batch, each in turn made to fail as a full
// disk fails them (the transaction is gone afterwards): nothing of the
// batch is stored, whichever statement it was.
TEST(SqliteStore, WhicheverStatementOfABatchFailsNothingOfItIsStored) {
  vnxtest::TempDir dir;
  ProjectDb db;
  uint64_t user = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithUser(dir / "p", 40, &db, &user));
  auto state = [&] {
    return std::to_string(Count(&db, "SELECT COUNT(*) FROM replies")) + "/" +
           std::to_string(Count(&db, "SELECT COUNT(*) FROM assignments")) + "/" +
           std::to_string(Count(&db, "SELECT COUNT(*) FROM results")) + "/" +
           std::to_string(Count(&db, "SELECT COUNT(*) FROM users")) + "/" +
           std::to_string(Count(&db, "SELECT SUM(handouts) FROM units"));
  };
  int committedAt = 0;
  for (int n = 1; n < 60 && committedAt == 0; n++) {
    const std::string before = state();
    kit::FailStatementAfter(&db, n);
    int failures = 0;
    if (kit::BeginBatch(&db) == 0) {
      // The writer's mix: a grant and its result, a new user, two replies.
      kit::UnitGrant g;
      const int granted = kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &g);
      failures += granted != 0;
      failures += kit::TakeResult(&db, ResultFor(granted == 0 ? g.name : "none", user, 1)) < 0;
      uint64_t id = 0;
      failures += kit::AddUser(&db, "v", "t", 8080, &id) != 0;
      failures += kit::RecordReply(&db, kit::KIND_ASSIGN, 200, 0, 8080, user) != 0;
      failures += kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &g) != 0;
      if (kit::CommitBatch(&db) == 0) {
        EXPECT_EQ(failures, 0) << n;
        committedAt = n;
        break;
      }
    }
    kit::FailStatementAfter(&db, 0);
    EXPECT_EQ(state(), before) << "statement " << n << " failed";
  }
  // Every statement of the batch had its turn before one ran through.
  EXPECT_GT(committedAt, 10);
  kit::CloseProject(&db);
}

// A real full disk: the project on a 1 MiB tmpfs of a mount namespace of
// its own (a child process, so the test's own mounts are untouched), and a
// batch of results of 400 KB each that fills it in the middle (SQLite
// writes a transaction's pages out once they outgrow its cache).
TEST(SqliteStore, ADiskFillingUpInTheMiddleOfABatchLeavesNothingOfIt) {
  vnxtest::TempDir dir;
  const std::string mnt = dir / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    auto say = [&](const std::string& text, int code) {
      (void)!write(report[1], text.data(), text.size());
      _exit(code);
    };
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) say("unshare failed", 77);
    if (uid != 0) {
      vnxtest::WriteFile("/proc/self/setgroups", "deny");
      vnxtest::WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      vnxtest::WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      say("cannot mount a tmpfs", 77);
    const std::string project = mnt + "/p";
    ProjectDb db;
    if (kit::CreateProject(project) != 0 || kit::OpenProject(project, &db) != 0) say("no project", 1);
    AddUnits(&db, 8);
    uint64_t user = 0;
    if (kit::AddUser(&db, "u", "t", 8080, &user) != 0) say("no user", 1);
    std::vector<std::string> names;
    if (kit::BeginBatch(&db) != 0) say("no batch", 1);
    for (int i = 0; i < 8; i++) {
      kit::UnitGrant g;
      if (kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &g) != 0) say("no grant", 1);
      names.push_back(g.name);
    }
    if (kit::CommitBatch(&db) != 0) say("grants not committed", 1);
    const int64_t replies = Count(&db, "SELECT COUNT(*) FROM replies");
    if (kit::BeginBatch(&db) != 0) say("no batch", 1);
    int accepted = 0, failed = 0;
    for (const std::string& name : names) {
      const int rc = kit::TakeResult(&db, ResultFor(name, user, 1, 400000));
      accepted += rc == int(kit::REPLY_ACK);
      failed += rc < 0;
    }
    const bool committed = kit::CommitBatch(&db) == 0;
    const int64_t results = Count(&db, "SELECT COUNT(*) FROM results");
    const int64_t after = Count(&db, "SELECT COUNT(*) FROM replies");
    const int64_t done = Count(&db, "SELECT COUNT(*) FROM units WHERE state = 2");
    kit::CloseProject(&db);
    char text[200];
    snprintf(text, sizeof text, "accepted %d failed %d committed %d results %lld replies %lld done %lld", accepted,
             failed, int(committed), (long long)results, (long long)(after - replies), (long long)done);
    say(text, 0);
  }
  close(report[1]);
  std::string text;
  char piece[256];
  ssize_t n;
  while ((n = read(report[0], piece, sizeof piece)) > 0) text.append(piece, size_t(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << text;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // The disk filled before the eighth result: some were taken, then one
  // failed, and everything after it too; nothing of the batch is stored.
  EXPECT_NE(text.find(" committed 0 results 0 replies 0 done 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed 0 "), std::string::npos) << text;
  EXPECT_EQ(text.find("accepted 0 "), std::string::npos) << text;
}

// Runs f with stderr going to a file; returns what it printed.
template <typename F>
std::string Stderr(F f) {
  vnxtest::TempDir dir;
  fflush(stderr);
  const int saved = dup(2);
  const int file = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return vnxtest::ReadFile(dir / "err");
}

TEST(Secrets, NoPasswordOfAConnectionStringIsPrintedWhateverLibpqSays) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"postgresql://vnx:s3cret@127.0.0.1:5432/p", "postgresql://vnx:***@127.0.0.1:5432/p"},
      {"invalid URI \"postgresql://vnx:s3cret@[127.0.0.1:5432/p\"", "invalid URI \"postgresql://vnx:***@[127.0.0.1:5432/p\""},
      {"user=vnx password=s3cret host=h", "user=vnx password=*** host=h"},
      {"password = 's3 cret' host=h", "password = '***' host=h"},
      {"postgresql://h/p?user=vnx&password=s3cret&sslmode=x", "postgresql://h/p?user=vnx&password=***&sslmode=x"},
      {"vnx:s3:cr@t@host", "vnx:***@host"},
      {"nothing secret here: a@b", "nothing secret here: a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::RedactSecrets(c.text), c.shown) << c.text;

  // libpq's own messages for malformed strings, as the server prints them.
  const char* urls[] = {
      "postgresql://vnx:s3cret@[127.0.0.1:5432/project",
      "postgresql://vnx:s3cret@127.0.0.1:5432/project?sslmode=%zz",
      "postgresql://vnx:s3cret%zz@127.0.0.1:1/project",
      "postgresql://vnx:s3cret@127.0.0.1:1/project?password=s3cret&connect_timeout=1",
      "postgresql://vnx:s3cret@127.0.0.1:1/project?bogus=1",
  };
  for (const char* url : urls) {
    const std::string printed = Stderr([&] {
      ProjectDb db;
      EXPECT_NE(kit::OpenProject(url, &db), 0) << url;
    });
    EXPECT_NE(printed, "") << url;
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
  }
}

// Two servers (two connections, each in a batch) asking for the last place
// of one share at once. A batch's first call with a share waits for the
// share's lock: the second server's batch gives up at the batch's lock bound
// (a conflict, run again), and once the first has committed its check sees
// that grant and refuses. A later call of a batch, which already holds
// another share's lock, only tries (two batches waiting for each other's
// locks would stall): it is told to try again. The same for the last new
// user ID of an address.
TEST(PostgresStore, TwoServersNeverBothPassTheCheckOfOneShare) {
  if (!Pg()->ok()) GTEST_SKIP() << Pg()->why();
  const std::string url = FreshDatabase();
  ASSERT_NE(url, "");
  ProjectDb a, b;
  uint64_t user = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithUser(url, 8, &a, &user));
  ASSERT_EQ(kit::OpenProject(url, &b), 0);
  uint64_t other = 0, third = 0;
  ASSERT_EQ(kit::AddUser(&b, "o", "t", 8080, &other), 0);
  ASSERT_EQ(kit::AddUser(&b, "p", "t", 8080, &third), 0);
  // Two clients of one share, one at each server: two user IDs at one
  // address; two machines of one user ID. `before`: the second server's
  // batch asks for another share first.
  struct Case {
    const char* what;
    kit::Share share;
    uint64_t first, second;
    bool before;
  };
  const Case cases[] = {
      {"address", kit::Share{10, 0, 1, "192.0.2.7"}, other, user, false},
      {"user", kit::Share{10, 1, 0, ""}, user, user, true},
  };
  uint32_t machine = 1;
  for (const Case& c : cases) {
    // The first server's grant has run, not committed.
    kit::Deferred mine, theirs, elsewhere;
    ASSERT_EQ(kit::BeginBatch(&a), 0);
    ASSERT_EQ(kit::QueueGrant(&a, c.first + machine, machine, "u", 8080, c.share, &mine), 0);
    ASSERT_EQ(kit::Query(&a, "SELECT 1"), 0);
    machine++;
    ASSERT_EQ(kit::BeginBatch(&b), 0);
    if (c.before) {
      ASSERT_EQ(kit::QueueGrant(&b, third + 1, 1, "u", 8080, kit::Share{10, 5, 5, "203.0.113.9"}, &elsewhere), 0);
    }
    ASSERT_EQ(kit::QueueGrant(&b, c.second + machine, machine, "u", 8080, c.share, &theirs), 0);
    if (c.before) {
      ASSERT_EQ(kit::CommitBatch(&b), 0);
      EXPECT_EQ(elsewhere.rc, 0);
      EXPECT_EQ(theirs.rc, kit::GRANT_BUSY) << c.what;
    } else {
      EXPECT_EQ(kit::CommitBatch(&b), kit::STORE_CONFLICT) << c.what;
    }
    ASSERT_EQ(kit::CommitBatch(&a), 0);
    ASSERT_EQ(mine.rc, 0) << c.what;
    ASSERT_EQ(kit::BeginBatch(&b), 0);
    ASSERT_EQ(kit::QueueGrant(&b, c.second + machine, machine, "u", 8080, c.share, &theirs), 0);
    ASSERT_EQ(kit::CommitBatch(&b), 0);
    EXPECT_EQ(theirs.rc, kit::GRANT_CLIENT_FULL) << c.what;
    machine++;
  }
  EXPECT_EQ(Count(&a, "SELECT COUNT(*) FROM units WHERE holder_address = '192.0.2.7'"), 1);
  EXPECT_EQ(Count(&a, "SELECT COUNT(*) FROM units WHERE holder_user = " + std::to_string(user)), 1);

  const kit::IdShare ids{"198.51.100.3", 1, 3600};
  uint64_t id = 0;
  ASSERT_EQ(kit::BeginBatch(&a), 0);
  ASSERT_EQ(kit::AddUser(&a, "x", "t", 8080, ids, &id), 0);
  ASSERT_EQ(kit::BeginBatch(&b), 0);
  EXPECT_EQ(kit::AddUser(&b, "y", "t", 8080, ids, &id), kit::STORE_CONFLICT);
  kit::RollbackBatch(&b);
  // A later call of a batch only tries.
  ASSERT_EQ(kit::BeginBatch(&b), 0);
  ASSERT_EQ(kit::AddUser(&b, "y", "t", 8080, kit::IdShare{"198.51.100.4", 1, 3600}, &id), 0);
  EXPECT_EQ(kit::AddUser(&b, "y", "t", 8080, ids, &id), kit::USER_BUSY);
  ASSERT_EQ(kit::CommitBatch(&b), 0);
  ASSERT_EQ(kit::CommitBatch(&a), 0);
  ASSERT_EQ(kit::BeginBatch(&b), 0);
  EXPECT_EQ(kit::AddUser(&b, "y", "t", 8080, ids, &id), kit::USER_ADDRESS_FULL);
  ASSERT_EQ(kit::CommitBatch(&b), 0);
  EXPECT_EQ(Count(&a, "SELECT COUNT(*) FROM users WHERE address = '198.51.100.3'"), 1);
  // Each "try again" is recorded as such.
  EXPECT_EQ(Count(&a, "SELECT COUNT(*) FROM replies WHERE kind = " + std::to_string(kit::KIND_WORK) + " AND code = 503"),
            1);
  EXPECT_EQ(Count(&a, "SELECT COUNT(*) FROM replies WHERE kind = " + std::to_string(kit::KIND_USER_ID) +
                          " AND code = 503"),
            1);
  kit::CloseProject(&a);
  kit::CloseProject(&b);
}

// A queued statement that fails in the database, after the others were
// sent behind it (here: a result whose unit another session holds locked,
// cancelled by a short statement timeout): the commit fails and nothing of
// the batch is stored, not the grant queued before it nor the result after
// it.
TEST(PostgresStore, AQueuedStatementFailingInTheDatabaseFailsTheWholeBatch) {
  if (!Pg()->ok()) GTEST_SKIP() << Pg()->why();
  const std::string url = FreshDatabase();
  ASSERT_NE(url, "");
  ProjectDb db, holder;
  uint64_t user = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithUser(url, 3, &db, &user));
  kit::UnitGrant a, b;
  ASSERT_EQ(kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &a), 0);
  ASSERT_EQ(kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &b), 0);
  ASSERT_EQ(kit::OpenProject(url, &holder), 0);
  ASSERT_EQ(kit::BeginBatch(&holder), 0);
  ASSERT_EQ(kit::Query(&holder, "SELECT id FROM units WHERE name = ? FOR UPDATE", {kit::Value::OfText(a.name)}), 0);

  const int64_t replies = Count(&db, "SELECT COUNT(*) FROM replies");
  kit::Deferred grant, locked, after;
  ASSERT_EQ(kit::BeginBatch(&db), 0);
  ASSERT_EQ(kit::Query(&db, "SET LOCAL lock_timeout = 0"), 0);  // no bound: a plain failure, not a conflict
  ASSERT_EQ(kit::Query(&db, "SET LOCAL statement_timeout = '300ms'"), 0);
  ASSERT_EQ(kit::QueueGrant(&db, user + 1, 1, "u", 8080, 0, &grant), 0);
  ASSERT_EQ(kit::QueueResult(&db, ResultFor(a.name, user, 1), &locked), 0);
  ASSERT_EQ(kit::QueueResult(&db, ResultFor(b.name, user, 1), &after), 0);
  EXPECT_EQ(kit::CommitBatch(&db), -1);
  EXPECT_FALSE(locked.ready);
  EXPECT_FALSE(after.ready);
  kit::RollbackBatch(&holder);
  kit::CloseProject(&holder);
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM results"), 0);
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM units WHERE state = 0"), 1);
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM replies"), replies);
  // The connection serves the next batch.
  ASSERT_EQ(kit::BeginBatch(&db), 0);
  ASSERT_EQ(kit::QueueResult(&db, ResultFor(a.name, user, 1), &locked), 0);
  ASSERT_EQ(kit::CommitBatch(&db), 0);
  EXPECT_EQ(locked.rc, int(kit::REPLY_ACK));
  kit::CloseProject(&db);
}

// The database restarts (a fast shutdown ends every session) and is away
// for two seconds: batches meanwhile fail as "away" with nothing applied,
// and the store carries on by itself once it is back. The one batch whose
// commit was under way when the database went may have been committed with
// its answer lost on the way: whether that one is stored cannot be known,
// but whatever is stored is whole.
TEST(PostgresStore, ARestartIsSurvivedWithNothingHalfApplied) {
  if (!Pg()->ok()) GTEST_SKIP() << Pg()->why();
  const std::string url = FreshDatabase();
  ASSERT_NE(url, "");
  ProjectDb db;
  uint64_t user = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithUser(url, 200, &db, &user));

  std::atomic<bool> restarted{false};
  std::thread restart([&] {
    usleep(300000);
    EXPECT_EQ(Pg()->Restart(2000), 0) << Pg()->why();
    restarted = true;
  });
  int committed = 0, away = 0, failed = 0;
  int64_t longestAway = 0;
  const v3Deadline end = v3DeadlineIn(60000);
  // Each batch grants one unit and takes its result: all or nothing.
  while (!v3DeadlinePassed(end) && (!restarted.load() || committed < 5 || kit::AwaySeconds(&db) > 0)) {
    int rc = kit::BeginBatch(&db);
    kit::UnitGrant g;
    if (rc == 0) {
      rc = kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &g);
      if (rc == 0) {
        rc = kit::TakeResult(&db, ResultFor(g.name, user, 1));
        if (rc == int(kit::REPLY_ACK)) rc = 0;
        else if (rc > 0) rc = -1;
      }
      if (rc == 0) rc = kit::CommitBatch(&db);
      else kit::RollbackBatch(&db);
    }
    if (rc == 0) committed++;
    else if (rc == kit::STORE_AWAY) away++;
    else failed++;
    longestAway = std::max(longestAway, kit::AwaySeconds(&db));
    if (rc == kit::STORE_AWAY) {
      EXPECT_EQ(kit::AwayReason(&db).find("password"), std::string::npos);
    }
    usleep(20000);
  }
  restart.join();
  EXPECT_TRUE(restarted.load());
  EXPECT_GT(away, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(longestAway, 1);
  EXPECT_EQ(kit::AwaySeconds(&db), 0);
  // Every committed batch is there whole, and nothing else but perhaps the
  // one caught in the shutdown, whole as well: a result, its unit's hand-out
  // and its reply record together.
  const int64_t results = Count(&db, "SELECT COUNT(*) FROM results");
  EXPECT_GE(results, committed);
  EXPECT_LE(results, committed + 1);
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM units WHERE state <> 0"), results);
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM replies WHERE kind = 100"), results);
  kit::CloseProject(&db);
}

}  // namespace
