// The workers and the group-committing writer.
#include "tools/server/workers.h"

#include <unistd.h>

#include <cerrno>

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

void Writer(Pipeline* p) {
  kit::ProjectDb db;
  if (kit::OpenProject(p->ctx.project, &db) != 0) {
    p->failed.store(true);
    p->stop.store(true);
    WakeAll(p);
    return;
  }
  std::vector<std::unique_ptr<Job>> batch;
  auto failed = [](Outcome* o) {
    o->httpStatus = 500;
    o->reply.clear();
    o->code = 500;
  };
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> guard(p->lock);
      p->writeCv.wait(guard, [p] { return p->stop.load() || !p->toWrite.empty(); });
      if (p->stop.load()) break;
      while (!p->toWrite.empty() && batch.size() < BATCH_MAX) {
        batch.push_back(std::move(p->toWrite.front()));
        p->toWrite.pop_front();
      }
    }
    kit::Metrics& m = kit::ProcessMetrics();
    bool committed = kit::BeginBatch(&db) == 0;
    if (committed) {
      for (auto& job : batch)
        if (HandleRequest(p->ctx, &db, &job->request, &job->outcome) != 0) failed(&job->outcome), m.dbErrors++;
      committed = kit::CommitBatch(&db) == 0;
    }
    if (committed) kit::CountBatch(&m, batch.size());
    else m.dbErrors++;
    for (auto& job : batch) {
      if (!committed) failed(&job->outcome);  // nothing of the batch happened: no reply may say it did
      if (job->outcome.httpStatus == 200 && job->request.kind == KIND_WORK) {
        if (job->outcome.code == 200) m.unitsIssued++;
        else m.workRefused++;
      } else if (job->outcome.httpStatus == 200 && job->request.kind == KIND_RESULTS) {
        kit::CountResult(&m, uint32_t(job->outcome.code));
      }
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
