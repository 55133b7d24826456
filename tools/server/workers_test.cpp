// The writer's batches on a real PostgreSQL: a batch that another session's
// transaction blocks in a deadlock is run again whole and then answered as
// if nothing had been in its way, with nothing of the given-up run stored;
// a batch one of whose answers cannot be read is undone whole, so that its
// clients, told that it failed, are told the truth.
#include "tools/server/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/db_postgres.h"
#include "testing/kit_store.h"
#include "tools/records.h"
#include "v3/time.h"

namespace kitserver {
namespace {

using kittest::Count;

// A results upload of `unit` as a prepared job.
std::unique_ptr<Job> ResultJob(const std::string& unit, uint64_t user) {
  auto job = std::make_unique<Job>();
  job->request.kind = KIND_RESULTS;
  job->request.upload = kittest::ResultFor(unit, user, 1);
  kit::JudgeUpload(&job->request.upload);
  return job;
}

TEST(ServerWriter, ABatchCaughtInADeadlockIsRunAgainWholeAndAnsweredOnce) {
  vnxtest::PostgresServer pg;
  if (!pg.ok()) GTEST_SKIP() << pg.why();
  ASSERT_EQ(pg.CreateDatabase("writer"), 0) << pg.why();
  const std::string url = pg.url("writer");
  ASSERT_EQ(kit::CreateProject(url), 0);
  kit::ProjectDb db, other;
  ASSERT_EQ(kit::OpenProject(url, &db), 0);
  ASSERT_NO_FATAL_FAILURE(kittest::AddUnits(&db, 2));
  uint64_t user = 0;
  ASSERT_EQ(kit::AddUser(&db, "u", "t", 8080, &user), 0);
  kit::UnitGrant first, second;
  ASSERT_EQ(kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &first), 0);
  ASSERT_EQ(kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &second), 0);

  // Another session (another server's writer) holds the first unit's row
  // and, once the writer's batch holds the second and waits for the first,
  // asks for the second: a deadlock, which the database breaks in the
  // writer's batch (the other session waits a minute before it looks).
  // The other session waits for its row without the batches' own lock
  // bound: whether it asks while the writer's first, bounded run waits or
  // while the unbounded re-run does, it is the writer's batch that gives way.
  ASSERT_EQ(kit::OpenProject(url, &other), 0);
  ASSERT_EQ(kit::Query(&other, "SET deadlock_timeout = '60s'"), 0);
  ASSERT_EQ(kit::BeginBatch(&other), 0);
  ASSERT_EQ(kit::Query(&other, "SET LOCAL lock_timeout = 0"), 0);
  const char lockUnit[] = "SELECT id FROM units WHERE name = ? FOR UPDATE";
  ASSERT_EQ(kit::Query(&other, lockUnit, {kit::Value::OfText(first.name)}), 0);

  std::vector<std::unique_ptr<Job>> batch;
  batch.push_back(ResultJob(second.name, user));
  batch.push_back(ResultJob(first.name, user));
  const HandlerContext ctx{url, 8082};
  std::atomic<int> rc{1};
  int reruns = 0;
  std::thread writer([&] { rc = ApplyBatch(ctx, &db, batch, &reruns); });

  kit::ProjectDb watch;
  ASSERT_EQ(kit::OpenProject(url, &watch), 0);
  const v3Deadline end = v3DeadlineIn(30000);
  while (!v3DeadlinePassed(end) && Count(&watch, "SELECT COUNT(*) FROM pg_locks WHERE NOT granted") < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(v3DeadlinePassed(end)) << "the writer's batch never waited for the held row";
  // Returns once the writer's batch has been given up and its locks freed.
  EXPECT_EQ(kit::Query(&other, lockUnit, {kit::Value::OfText(second.name)}), 0);
  kit::RollbackBatch(&other);
  writer.join();
  kit::CloseProject(&other);

  EXPECT_EQ(rc.load(), 0);
  EXPECT_GE(reruns, 1);
  for (const auto& job : batch) {
    EXPECT_EQ(job->outcome.httpStatus, 200);
    EXPECT_EQ(job->outcome.code, int64_t(kit::REPLY_ACK));
  }
  // One result and one reply record each: the given-up run left nothing.
  EXPECT_EQ(Count(&watch, "SELECT COUNT(*) FROM results"), 2);
  EXPECT_EQ(Count(&watch, "SELECT COUNT(*) FROM replies WHERE kind = " + std::to_string(kit::KIND_RESULTS)), 2);
  kit::CloseProject(&watch);
  kit::CloseProject(&db);
}

// A prepared job of `kind` with the given body (the writer's own input).
std::unique_ptr<Job> PacketJob(int kind, std::string body) {
  auto job = std::make_unique<Job>();
  job->request.kind = kind;
  job->request.method = "POST";
  job->request.port = 8080;
  job->request.advertise = 0x7F000001;
  job->request.advertiseText = "127.0.0.1";
  job->request.body = std::move(body);
  return job;
}

TEST(ServerWriter, ABatchWithAnAnswerOfAnUnexpectedShapeIsUndoneWhole) {
  vnxtest::PostgresServer pg;
  if (!pg.ok()) GTEST_SKIP() << pg.why();
  ASSERT_EQ(pg.CreateDatabase("shape"), 0) << pg.why();
  const std::string url = pg.url("shape");
  ASSERT_EQ(kit::CreateProject(url), 0);
  kit::ProjectDb db;
  ASSERT_EQ(kit::OpenProject(url, &db), 0);
  ASSERT_NO_FATAL_FAILURE(kittest::AddUnits(&db, 2));
  uint64_t user = 0;
  ASSERT_EQ(kit::AddUser(&db, "u", "t", 8080, &user), 0);
  kit::UnitGrant out;
  ASSERT_EQ(kit::GrantUnit(&db, user + 1, 1, "u", 8080, 0, &out), 0);

  // The database keeps no record of an assignment's reply (as a rule an
  // operator could add would do): the assignment's statement then answers
  // with no row, which the writer can read no code from.
  ASSERT_EQ(kit::Query(&db, "CREATE FUNCTION drop_assignments() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$BEGIN IF NEW.kind = " + std::to_string(KIND_ASSIGN) +
                                " THEN RETURN NULL; END IF; RETURN NEW; END$$"),
            0);
  ASSERT_EQ(kit::Query(&db, "CREATE TRIGGER drop_assignments BEFORE INSERT ON replies FOR EACH ROW "
                            "EXECUTE FUNCTION drop_assignments()"),
            0);
  const int64_t replies = Count(&db, "SELECT COUNT(*) FROM replies");

  // One batch: a grant and a result, whose answers are as ever, and the
  // assignment, whose answer is not.
  std::string work(WORK_HEADER_SIZE, '\0');
  kit::PutBE(work, WH_TYPE, uint32_t(KIND_WORK), 4);
  kit::PutBE(work, WH_MACHINE_ID, 2, 4);
  kit::PutBE(work, WH_USER_MACHINE, user + 2, 8);
  std::string assign(AS_REQUEST_SIZE, '\0');
  kit::PutBE(assign, AR_TYPE, uint32_t(KIND_ASSIGN), 4);
  kit::PutBE(assign, AR_USER_ID, user, 8);
  std::vector<std::unique_ptr<Job>> batch;
  batch.push_back(PacketJob(KIND_WORK, work));
  batch.push_back(ResultJob(out.name, user));
  batch.push_back(PacketJob(KIND_ASSIGN, assign));
  const HandlerContext ctx{url, 8082};
  EXPECT_NE(ApplyBatch(ctx, &db, batch), 0);
  for (const auto& job : batch) EXPECT_EQ(job->outcome.httpStatus, 500) << job->request.kind;

  // Every client was told that its request failed: none of them happened.
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM assignments"), 1) << "the grant stayed";
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM units WHERE state = " + std::to_string(kit::UNIT_NEW)), 1);
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM results"), 0) << "the result stayed";
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM replies"), replies);

  // And the next batch, of the same requests but the assignment, is done.
  ASSERT_EQ(kit::Query(&db, "DROP TRIGGER drop_assignments ON replies"), 0);
  batch.pop_back();
  for (auto& job : batch) job->outcome = Outcome();
  EXPECT_EQ(ApplyBatch(ctx, &db, batch), 0);
  EXPECT_EQ(batch[0]->outcome.code, 200);
  EXPECT_EQ(batch[1]->outcome.code, int64_t(kit::REPLY_ACK));
  EXPECT_EQ(Count(&db, "SELECT COUNT(*) FROM results"), 1);
  kit::CloseProject(&db);
}

}  // namespace
}  // namespace kitserver
