// Queue scheduling: the next unit, the oldest entry, the deadline pass, the
// performance fraction and the count of finished units per work server.
#include "queue/schedule.h"

#include <cstdio>

#include "client/log.h"
#include "v3/file.h"
#include "v3/process.h"
#include "v3/str.h"
#include "config/settings.h"
#include "cores/contract.h"
#include "protocol/backoff.h"
#include "protocol/work.h"
#include "queue/diskroom.h"
#include "queue/send.h"

namespace {

bool SameTime(const v3Time& a, const v3Time& b) { return a.seconds == b.seconds && a.fraction == b.fraction; }

// Longest wait of NextUnit for a send of the other thread to end.
constexpr int64_t SEND_WAIT_MS = 120000;

CalendarTime Calendar(const v3Time& t) {
  CalendarTime c{};
  if (v3TimeToCalendar(&c, t) != 0 || c.month > 11) c = CalendarTime{};
  return c;
}

// Removes what an earlier unit of slot index may have left in work/ (a
// unit given up with ClearEntry alone keeps its files): its results, its
// progress record and its log. The next unit's core starts without them,
// so a core that writes no results has none, and no earlier unit's results
// are ever returned as the new unit's.
void RemoveLeftovers(uint32_t index) {
  char path[64];
  std::snprintf(path, sizeof path, CORE_RESULTS_FORMAT, CORE_WORK_DIR, unsigned(index));
  v3FileDelete(path);
  std::snprintf(path, sizeof path, CORE_PROGRESS_FORMAT, CORE_WORK_DIR, unsigned(index));
  v3FileDelete(path);
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%02u", unsigned(index));
  std::snprintf(path, sizeof path, CORE_LOG_FORMAT, CORE_WORK_DIR, suffix);
  v3FileDelete(path);
}

// Whole MiB of bytes, rounded down, for the log.
unsigned Mib(uint64_t bytes) { return unsigned(bytes >> 20); }

// Returns once the disk can hold a unit. While it cannot, no work is asked
// for (a unit the project hands out would be lost at the core's first
// failed write): said once when the wait begins and once when it ends.
void WaitForRoomForUnit() {
  uint64_t free = 0;
  if (DiskHasRoomForUnit(&free)) return;
  if (clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("+ Not enough free disk space for a new unit (%u MiB free, %u MiB needed); no work is fetched "
             "until there is room\n",
             Mib(free), Mib(unitDiskRoom.load()));
  RetryBackoff wait{};
  RetryBackoffStartOn(&wait, DISK_WAIT_INITIAL, DISK_WAIT_MAXIMUM, DISK_WAIT_JITTER);
  do {
    RetryBackoffWaitOn(&wait);
  } while (!DiskHasRoomForUnit(&free));
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Disk space is free again (%u MiB); asking for work\n", Mib(free));
}

// The line after a fetch that brought no unit: what the server said, when
// one said why, and when the client asks again (the next wait of the
// shared series).
void LogFetchRetry(int rc, int attempt) {
  if (clientLog.verbosity < LOG_PROGRESS) return;
  char when[BACKOFF_TEXT_SIZE];
  RetryBackoffText(&retryBackoff, when, sizeof when);
  switch (rc) {
    case GETWORK_NO_WORK:
      LogPrint("+ No work for this client right now; asking again in %s\n", when);
      break;
    case GETWORK_SHARE_IN_USE:
      LogPrint("+ The server refused more work: this client's share of units is in use; asking again in %s\n", when);
      break;
    case GETWORK_SERVER_BUSY:
      LogPrint("+ The server is busy (HTTP 503); asking for work again in %s\n", when);
      break;
    default:
      LogPrint("- Error: Getwork #%d failed, and no other work to do. Waiting %s before retry\n", attempt, when);
      break;
  }
}

}  // namespace

int DeadlinePassed(v3Time t) {
  v3Time now{};
  if (v3TimeNow(&now) != 0) return 0;
  return v3TimeCompare(now, t) > 0 ? 1 : 0;
}

int OldestEntry(WorkQueue* queue, uint32_t* index) {
  if (queue == nullptr || index == nullptr) return -1;
  v3Time now{};
  v3TimeNow(&now);
  v3Time best = now;
  uint32_t bestIndex = 0;
  QueueGuard guard;
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
    const QueueEntry& e = queue->entries[i];
    if (e.status == QUEUE_EMPTY) continue;
    if (v3TimeCompare(e.downloadTime, best) < 0) {
      best = e.downloadTime;
      bestIndex = i;
    }
  }
  if (SameTime(best, now)) return -1;
  *index = bestIndex;
  return 0;
}

int NextUnit(WorkQueue* queue, uint32_t* index) {
  if (queue == nullptr || index == nullptr) return -1;
  uint32_t j = *index;
  // A failed save keeps the queue in memory; it is said (outside the lock,
  // as it prints) and the next save writes the queue whole.
  int saveError = 0;
  bool saveFailed = false;
  bool taken = false;
  {
    QueueGuard guard;
    if (FindNextEntry(queue, QUEUE_READY, &j) == 0) {
      queue->currentIndex = j;
      saveFailed = SaveQueueError(queue, &saveError) != 0;
      taken = true;
    }
  }
  if (taken) {
    if (saveFailed) LogQueueSaveError(saveError);
    *index = j;
    return 0;
  }
  j = *index;
  if (FindNextEntry(queue, QUEUE_EMPTY, &j) != 0 && FindNextEntry(queue, QUEUE_DONE, &j) == 0) {
    // Finished units make room without a loss once they are returned (at
    // start-up the autosend thread may be sending them right now): try that
    // before giving one up.
    const v3Deadline limit = v3DeadlineIn(SEND_WAIT_MS);
    while (sendingFlag.load() && !v3DeadlinePassed(limit)) v3Sleep(100);
    SendAllUnits(queue);
  }
  j = *index;
  if (FindNextEntry(queue, QUEUE_EMPTY, &j) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Work queue full. Deleting oldest item\n");
    QueueEntry dropped{};
    bool found = OldestEntry(queue, &j) == 0;
    if (found) {
      QueueGuard guard;
      dropped = queue->entries[j];
    }
    if (!found || ClearEntry(queue, j) != 0) {
      if (clientLog.verbosity >= LOG_FATAL) LogPrint("- Fatal Error: Queue full, but delete failed\n");
      return -1;
    }
    // Giving up a unit is a loss for the project: say which one it was.
    if (clientLog.verbosity >= LOG_PROGRESS) {
      char name[WH_CORE_NAME_SIZE + 1];
      EntryCoreName(dropped, name);
      // A server's text: shown with its control characters escaped.
      char shown[WH_CORE_NAME_SIZE * V3_ESCAPE_GROWTH + 1];
      v3StrEscapeControls(shown, sizeof shown, name);
      LogPrint("- Dropped unit %02u (core %x, %s): %s\n", unsigned(j), unsigned(EntryCoreNumber(dropped)),
               shown[0] ? shown : "unnamed",
               dropped.status == QUEUE_DONE ? "its results were never returned" : "it was not finished");
    }
  }
  {
    // Reserved in memory only; a save by the other thread may carry it to
    // the file, where it counts as an occupied slot.
    QueueGuard guard;
    queue->entries[j] = QueueEntry{};
    queue->entries[j].status = QUEUE_FETCHING;
  }
  RemoveLeftovers(j);

  char dataFile[64];
  std::snprintf(dataFile, sizeof dataFile, "%swudata_%02d.dat", "work/", int(j));
  RetryBackoffStart(FETCH_RETRY_INITIAL, FETCH_RETRY_MAXIMUM, FETCH_RETRY_JITTER);
  int attempts = 0;
  // The download fills a private copy: the shared slot never holds a
  // half-written unit, and the network is used without the queue lock.
  QueueEntry fetched{};
  for (;;) {
    WaitForRoomForUnit();
    fetched = QueueEntry{};
    fetched.status = QUEUE_FETCHING;
    const int rc = GetWork(&fetched, dataFile, queue);
    if (rc == 0) break;
    LogFetchRetry(rc, attempts + 1);
    attempts = RetryBackoffWait();
  }

  {
    QueueGuard guard;
    fetched.status = QUEUE_READY;
    queue->entries[j] = fetched;
    queue->currentIndex = j;
    saveFailed = SaveQueueError(queue, &saveError) != 0;
  }
  if (saveFailed) LogQueueSaveError(saveError);
  *index = j;
  return 0;
}

void DeadlinePass(WorkQueue* queue, UnitCleaner clean) {
  if (queue == nullptr || clean == nullptr) return;
  // DONE units first, then READY ones, each in ascending order.
  static constexpr uint32_t kPassStatuses[] = {QUEUE_DONE, QUEUE_READY};
  for (uint32_t status : kPassStatuses) {
    QueueEntry expired[QUEUE_SLOTS];
    bool isExpired[QUEUE_SLOTS] = {};
    {
      QueueGuard guard;
      for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
        const QueueEntry& e = queue->entries[i];
        if (e.status != status || e.hasDeadline == 0 || !DeadlinePassed(e.deadlineTime)) continue;
        expired[i] = e;
        isExpired[i] = true;
      }
    }
    for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
      if (!isExpired[i]) continue;
      CalendarTime c = Calendar(expired[i].deadlineTime);
      if (clientLog.verbosity >= LOG_PROGRESS)
        LogPrint("Unit %i's deadline (%s %u %02u:%02u) has passed.\n", int(i), MONTH_NAMES[c.month], c.day + 1,
                 c.hour, c.minute);
      if (status == QUEUE_DONE && !settings.honourDeadlines) continue;
      {
        // The other thread may have sent, freed or refilled the slot since
        // the look above: only the unit that was found expired goes.
        QueueGuard guard;
        const QueueEntry& now = queue->entries[i];
        if (now.status != status || !SameTime(now.downloadTime, expired[i].downloadTime)) continue;
      }
      clean(queue, i);
    }
  }
}

void UpdatePerformance(WorkQueue* queue, uint32_t index) {
  if (queue == nullptr || index >= QUEUE_SLOTS) return;
  float f = 0.0f;
  float average = 0.0f;
  {
    QueueGuard guard;
    const QueueEntry& e = queue->entries[index];
    int32_t allowed = EntryDeadlineSeconds(e);
    if (e.hasDeadline == 0 || allowed <= 0) return;
    int64_t elapsed = e.completionTime.seconds - e.downloadTime.seconds;
    f = float(1.0L - (long double)elapsed / (long double)allowed);
    uint32_t n = queue->perfSamples;
    if (n > PERF_SAMPLES_MAX) n = PERF_SAMPLES_MAX;  // a damaged file must not freeze the average
    average = float(((long double)n * queue->perfFraction + f) / (long double)(n + 1));
    queue->perfFraction = average;
    queue->perfSamples = n < PERF_SAMPLES_MAX ? n + 1 : PERF_SAMPLES_MAX;
  }
  if (clientLog.verbosity >= LOG_DIAGNOSTIC)
    LogPrint("Unit %i finished with %.0f percent of time to deadline remaining.\n", int(index), double(f) * 100.0);
  if (clientLog.verbosity >= LOG_DETAIL) LogPrint("Updated performance fraction: %f\n", double(average));
}
