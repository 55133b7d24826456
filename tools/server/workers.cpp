// The workers and the group-committing writer.
#include "tools/server/workers.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "tools/metrics.h"

namespace kitserver {

void Wake(Lane* lane) {
  char c = 1;
  while (write(lane->wake[1], &c, 1) < 0 && errno == EINTR) {
  }
}

void WakeAll(Pipeline* p) {
  for (auto& lane : p->lanes) Wake(lane.get());
}

void Finish(Pipeline* p, std::unique_ptr<Job> job) {
  Lane* lane = p->lanes[job->lane].get();
  {
    std::lock_guard<std::mutex> guard(lane->lock);
    lane->done.push_back(std::move(job));
  }
  Wake(lane);
}

void Worker(Pipeline* p) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> guard(p->lock);
      p->prepareCv.wait(guard, [p] { return p->stop.load() || !p->toPrepare.empty(); });
      if (p->stop.load()) return;
      job = std::move(p->toPrepare.front());
      p->toPrepare.pop_front();
    }
    if (PrepareRequest(p->ctx, &job->request, &job->outcome) != 0) {
      p->log->Line(job->peer, KIND_OTHER, "-", job->outcome.httpStatus);
      Finish(p, std::move(job));
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(p->lock);
      p->toWrite.push_back(std::move(job));
    }
    p->writeCv.notify_one();
  }
}

namespace {

// The writer's account of the database being out of reach: one line when
// it goes, one when it is back, and the end of the run after the bound.
class Reachability {
 public:
  explicit Reachability(Pipeline* p) : p_(p) {}
  // After a batch (or a try to connect) that ended with rc.
  void Note(kit::ProjectDb* db, int rc) {
    const int64_t away = kit::AwaySeconds(db);
    std::lock_guard<std::mutex> guard(p_->reachLock);
    if (rc == kit::STORE_AWAY && !away_) {
      away_ = true;
      if (p_->writersAway++ == 0)
        fprintf(stderr,
                "vnxserver: the database is out of reach (%s); requests are answered 503 until it is back\n",
                kit::AwayReason(db).c_str());
    } else if (rc == 0 && away_) {
      away_ = false;
      if (--p_->writersAway == 0)
        fprintf(stderr, "vnxserver: the database is back after %lld s\n", static_cast<long long>(lastAway_));
    }
    lastAway_ = away;
    if (away_ && away >= p_->dbTimeoutSeconds && !p_->stop.load()) {
      fprintf(stderr, "vnxserver: the database has been out of reach for %lld s (--db-timeout %lld): stopping\n",
              static_cast<long long>(away), static_cast<long long>(p_->dbTimeoutSeconds));
      p_->failed.store(true);
      p_->stop.store(true);
      WakeAll(p_);
    }
    fflush(stderr);
  }
  bool away() const { return away_; }

 private:
  Pipeline* p_;
  bool away_ = false;
  int64_t lastAway_ = 0;
};

// Runs one batch; 0 when it committed, else the first failure (-1,
// kit::STORE_AWAY or kit::STORE_CONFLICT). The requests after a failed one
// are not tried: the batch is undone whole. The replies whose answers were
// queued are built once it has committed.
int RunBatch(const HandlerContext& ctx, kit::ProjectDb* db, std::vector<std::unique_ptr<Job>>& batch) {
  int rc = kit::BeginBatch(db);
  if (rc != 0) return rc;
  for (auto& job : batch) {
    rc = HandleRequest(ctx, db, &job->request, &job->outcome);
    if (rc != 0) break;
  }
  if (rc != 0) {
    kit::RollbackBatch(db);
    return rc;
  }
  rc = kit::CommitBatch(db);
  if (rc != 0) return rc;
  for (auto& job : batch) {
    // An answer missing after a commit would be a fault of the store; the
    // request is then answered as failed rather than with a made-up reply.
    if (FinishRequest(ctx, job->request, &job->outcome) != 0) {
      job->outcome.httpStatus = 500;
      job->outcome.reply.clear();
      job->outcome.code = 500;
    }
  }
  return 0;
}

}  // namespace

int ApplyBatch(const HandlerContext& ctx, kit::ProjectDb* db, std::vector<std::unique_ptr<Job>>& batch,
               int* reruns) {
  // A batch that met another writer's in a deadlock is run again, from the
  // outcomes the workers left.
  std::vector<Outcome> prepared;
  prepared.reserve(batch.size());
  for (auto& job : batch) prepared.push_back(job->outcome);
  int rc = RunBatch(ctx, db, batch);
  int again = 0;
  for (; rc == kit::STORE_CONFLICT && again < 5; again++) {
    for (size_t i = 0; i < batch.size(); i++) batch[i]->outcome = prepared[i];
    rc = RunBatch(ctx, db, batch);
  }
  if (reruns != nullptr) *reruns = again;
  if (rc != 0) {
    // Nothing of a failed batch happened: no reply may say it did.
    for (auto& job : batch) {
      Outcome& o = job->outcome;
      o.httpStatus = rc == kit::STORE_AWAY ? 503 : 500;
      o.reply.clear();
      o.code = o.httpStatus;
    }
  }
  return rc;
}

int WritersFor(const std::string& project) { return kit::IsPostgres(project) ? 4 : 1; }

void Writer(Pipeline* p) {
  kit::ProjectDb db;
  if (kit::OpenProject(p->ctx.project, &db) != 0) {
    p->failed.store(true);
    p->stop.store(true);
    WakeAll(p);
    return;
  }
  p->writersOpen++;
  Reachability reach(p);
  std::vector<std::unique_ptr<Job>> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> guard(p->lock);
      auto ready = [p] { return p->stop.load() || !p->toWrite.empty(); };
      // While the database is away, the writer wakes now and then to try
      // it again even when no request comes.
      if (reach.away()) p->writeCv.wait_for(guard, std::chrono::seconds(1), ready);
      else p->writeCv.wait(guard, ready);
      if (p->stop.load()) break;
      while (!p->toWrite.empty() && batch.size() < BATCH_MAX) {
        batch.push_back(std::move(p->toWrite.front()));
        p->toWrite.pop_front();
      }
    }
    kit::Metrics& m = kit::ProcessMetrics();
    int reruns = 0;
    const int rc = ApplyBatch(p->ctx, &db, batch, &reruns);
    m.dbErrors += uint64_t(reruns);
    reach.Note(&db, rc);
    if (rc == 0) kit::CountBatch(&m, batch.size());
    else m.dbErrors++;
    for (auto& job : batch) {
      const RequestKind& kind = KindOf(job->request.kind);
      if (job->outcome.httpStatus == 200 && kind.count != nullptr) kind.count(&m, job->outcome);
      p->log->Line(job->peer, job->request.kind, job->outcome.unit, job->outcome.code,
                   WhoOf(job->request, &job->outcome));
    }
    p->log->Flush();
    // Back to the pollers, one wake-up each.
    std::vector<bool> woken(p->lanes.size(), false);
    for (auto& job : batch) {
      Lane* lane = p->lanes[job->lane].get();
      const size_t at = job->lane;
      {
        std::lock_guard<std::mutex> guard(lane->lock);
        lane->done.push_back(std::move(job));
      }
      woken[at] = true;
    }
    for (size_t i = 0; i < woken.size(); i++)
      if (woken[i]) Wake(p->lanes[i].get());
  }
  kit::CloseProject(&db);
}

}  // namespace kitserver
