// Returning finished results: SendUnit and SendAllUnits.
#include "queue/send.h"

#include <cstdio>

#include "client/log.h"
#include "config/settings.h"
#include "protocol/results.h"
#include "v3/file.h"
#include "v3/process.h"

std::atomic<uint32_t> sendingFlag{0};
std::atomic<uint32_t> sendsRetried{1};

namespace {

// Gives sendingFlag back on every way out of SendUnit once it was taken.
class SendingClaim {
 public:
  // The exchange returns the previous value, so only the caller that saw 0 holds the claim. A
  // loser merely writes 1 over 1, and its destructor leaves the flag to the holder.
  SendingClaim() : held_(sendingFlag.exchange(1, std::memory_order_acq_rel) == 0) {}
  ~SendingClaim() {
    if (held_) sendingFlag.store(0, std::memory_order_release);
  }
  SendingClaim(const SendingClaim&) = delete;
  SendingClaim& operator=(const SendingClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

bool SameTime(const v3Time& a, const v3Time& b) { return a.seconds == b.seconds && a.fraction == b.fraction; }

// True while the slot still holds the DONE unit that was sent (the deadline
// pass of the other thread may have freed it and a fetch refilled it while
// the upload ran). Call with the queue lock held.
bool StillSameUnit(const QueueEntry& now, const QueueEntry& sent) {
  return now.status == QUEUE_DONE && SameTime(now.downloadTime, sent.downloadTime) &&
         SameTime(now.completionTime, sent.completionTime);
}

// Frees the unit's slot and saves the queue, when the slot still holds the
// unit that was sent (another thread may have replaced it meanwhile); a
// failed save is said outside the queue lock. True when the slot was freed.
bool FreeSentSlot(WorkQueue* queue, uint32_t index, const QueueEntry& sent) {
  bool freed = false;
  bool saveFailed = false;
  int saveError = 0;
  {
    QueueGuard guard;
    if (StillSameUnit(queue->entries[index], sent)) {
      queue->entries[index].status = QUEUE_EMPTY;
      saveFailed = SaveQueueError(queue, &saveError) != 0;
      freed = true;
    }
  }
  if (saveFailed) LogQueueSaveError(saveError);
  return freed;
}

}  // namespace

int SendUnit(WorkQueue* queue, uint32_t index) {
  SendingClaim claim;
  if (!claim.held()) {
    if (clientLog.verbosity >= LOG_TRACE) LogPrint("- Already sending work\n");
    return -1;
  }
  if (queue == nullptr || index >= QUEUE_SLOTS) {
    if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("- Error: Bad queue index while trying to send finished unit\n");
    return -1;
  }
  QueueEntry sent{};
  {
    QueueGuard guard;
    sent = queue->entries[index];
  }
  if (sent.status != QUEUE_DONE) {
    if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("- Warning: Asked to send unfinished unit to server\n");
    return -1;
  }

  char resultsFile[64];
  std::snprintf(resultsFile, sizeof resultsFile, "%swuresults_%02d.dat", "work/", int(index));
  int r = SendResults(&sent, resultsFile);

  if (r == RESULTS_ACCEPTED) {
    if (FreeSentSlot(queue, index, sent)) v3FileDelete(resultsFile);
    return 0;
  }
  if (r == RESULTS_UNSENDABLE || r == RESULTS_REFUSED) {
    if (r == RESULTS_UNSENDABLE && clientLog.verbosity >= LOG_PROGRESS)
      LogPrint("- Error: Could not read unit %02d file. Removing from queue.\n", int(index));
    FreeSentSlot(queue, index, sent);
    return -1;
  }
  if (r == RESULTS_SERVER_BUSY) {
    // Said once, with what happens next: the server is up and asked for a
    // later try, which is no failure to transmit.
    if (clientLog.verbosity >= LOG_PROGRESS) {
      if (sendsRetried.load())
        LogPrint("+ The work server is busy (HTTP 503): unit %02d stays in the queue and is sent again after the next "
                 "unit, at the latest in 6 hours\n",
                 int(index));
      else
        LogPrint("+ The work server is busy (HTTP 503): unit %02d stays in the queue; send it again later\n",
                 int(index));
    }
    return -1;
  }
  if (clientLog.verbosity >= LOG_PROGRESS) {
    CalendarTime c{};
    if (v3TimeToCalendar(&c, sent.completionTime) != 0 || c.month > 11) c = CalendarTime{};
    LogPrint("- Error: Could not transmit unit %02d (completed %s %u). Keeping unit in queue.\n", int(index),
             MONTH_NAMES[c.month], c.day + 1);
  }
  return -1;
}

int SendAllUnits(WorkQueue* queue) {
  if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("Trying to send all finished work units\n");
  uint32_t sent = 0;
  uint32_t failed = 0;
  uint32_t index = QUEUE_SLOTS - 1;
  bool first = true;
  uint32_t last = 0;
  while (queue != nullptr && FindNextEntry(queue, QUEUE_DONE, &index) == 0) {
    if (!first && index <= last) break;  // wrapped around
    first = false;
    last = index;
    if (SendUnit(queue, index) == 0)
      ++sent;
    else
      ++failed;
  }
  if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("+ Sent %u completed units to the server\n", sent);
  return failed == 0 ? 0 : -1;
}
