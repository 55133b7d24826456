// The server's threads behind the pollers: the workers, which prepare what
// needs no database (large uploads, bundles of a project folder), and the
// one writer, which applies every change in batches, one transaction per
// batch (group commit), and hands each reply back to its poller only once
// the transaction that holds its change, and its record in the replies
// table, has committed. While it commits, the next batch gathers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/server/handlers.h"
#include "tools/server/requestlog.h"

namespace kitserver {

constexpr size_t BATCH_MAX = 512;  // requests in one transaction at most

// A request as read by a poller, prepared by a worker (or the poller),
// applied by the writer; it goes back to its poller with the outcome.
struct Job {
  uint64_t conn = 0;    // the connection's id in its poller
  size_t lane = 0;      // the poller that holds the connection
  std::string peer;     // client address as text
  bool keep = false;    // the connection stays open after the reply
  bool cut = false;     // the body broke off: answered, then closed
  Request request;
  Outcome outcome;
};

// One poller's way back: replies for its connections, and its wake pipe.
struct Lane {
  std::mutex lock;
  std::vector<std::unique_ptr<Job>> done;
  int wake[2] = {-1, -1};
};

// What the pollers, workers and writer share.
struct Pipeline {
  Pipeline(const HandlerContext& c, RequestLog* l) : ctx(c), log(l) {}
  const HandlerContext ctx;
  RequestLog* const log;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};  // the writer could not open the project, or lost it for too long
  int64_t dbTimeoutSeconds = 300;   // the database out of reach for longer ends the run
  std::mutex reachLock;             // the writers' shared account of the database
  int writersAway = 0;              // writers that find the database out of reach
  std::atomic<int> writersOpen{0};  // writers that have opened the project
  std::vector<std::unique_ptr<Lane>> lanes;

  std::mutex lock;  // the queues below
  std::condition_variable prepareCv, writeCv;
  std::deque<std::unique_ptr<Job>> toPrepare;  // pollers -> workers
  std::deque<std::unique_ptr<Job>> toWrite;    // pollers and workers -> writer
};

// Wakes the lane's poller. Thread-safe.
void Wake(Lane* lane);

// Wakes every poller. Thread-safe.
void WakeAll(Pipeline* p);

// Hands a job back to its poller and wakes it. Thread-safe.
void Finish(Pipeline* p, std::unique_ptr<Job> job);

// A worker's loop until p->stop: prepares queued jobs, answers those that
// need no database, passes on the rest to the writer.
void Worker(Pipeline* p);

// The writers a project's store takes: one on SQLite (one file, one
// writer at a time); several on PostgreSQL, each with a connection of its
// own, so that one batch's round trip and commit overlap another's (the
// store's row locks keep every unit issued once and every result recorded
// once).
int WritersFor(const std::string& project);

// Applies one batch of prepared jobs in one transaction of db: each
// request's handler, then the commit, then the replies built from the
// store's answers. A batch that failed only because another transaction
// got in its way (kit::STORE_CONFLICT, a deadlock) is run again from the
// jobs' outcomes as they came, up to five times; *reruns (when given) says
// how often. Returns 0 when it committed, with every job's outcome set;
// else the failure, with every outcome a failure (500; 503 when the
// database is out of reach) and nothing of the batch stored. The writer's
// thread (db is its connection).
int ApplyBatch(const HandlerContext& ctx, kit::ProjectDb* db, std::vector<std::unique_ptr<Job>>& batch,
               int* reruns = nullptr);

// A writer's loop until p->stop. A batch is all or nothing: when any of
// its requests fails in the database, every request of it is answered as
// failed (500; 503 with Retry-After while the database is out of reach).
// The writers together log (standard error) one line when the database goes
// out of reach and one when it is back, and sets p->failed and p->stop once it has been gone
// for longer than p->dbTimeoutSeconds. When the project cannot be opened it
// sets p->failed and p->stop and returns at once.
void Writer(Pipeline* p);

}  // namespace kitserver
