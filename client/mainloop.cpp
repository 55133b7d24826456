// The client thread and its work loop (see client/mainloop.h).
#include "client/mainloop.h"

#include <cstdio>
#include <cstring>

#include "client/corerun.h"
#include "client/log.h"
#include "client/shutdown.h"
#include "client/startup.h"
#include "client/status.h"
#include "client/wholefile.h"
#include "cores/contract.h"
#include "cores/coredownload.h"
#include "protocol/backoff.h"
#include "queue/queue.h"
#include "queue/report.h"
#include "queue/schedule.h"
#include "queue/autosend.h"
#include "queue/diskroom.h"
#include "queue/send.h"
#include "v3/process.h"
#include "v3/str.h"
#include "v3/terminal.h"
#include "v3/thread.h"
#include "v3/time.h"

namespace {

constexpr uint32_t CORE_DOWNLOAD_ATTEMPTS = 21;
constexpr uint32_t REFETCH_ROUNDS_BEFORE_SLEEP = 5;
constexpr uint32_t ONE_DAY_MS = 86400000;
constexpr uint32_t PASS_PAUSE_MS = 5000;
constexpr uint32_t MAX_ERROR_DELETIONS = 10;

// Waits ms milliseconds measured on the monotonic clock, so that neither a
// step of the calendar clock nor a sleep that ends early (a signal, a
// failing system call) shortens the loop's pauses.
// The first sleep is the whole time asked (not that less the moment spent
// since the deadline was taken), so a pause is one sleep of its own length.
void WaitMs(uint32_t ms) {
  const v3Deadline until = v3DeadlineIn(ms);
  for (int64_t left = ms; left > 0; left = v3DeadlineLeftMs(until))
    v3Sleep(uint32_t(left > ONE_DAY_MS ? ONE_DAY_MS : left));
}

// What the loop needs of the current entry, copied under the queue lock.
struct UnitFacts {
  uint32_t coreNumber;
  char coreName[WH_CORE_NAME_SIZE + 1];
  char coreLocation[QE_CORE_LOCATION_SIZE + 1];
  uint8_t coreFlags;
};

UnitFacts MarkActive(WorkQueue* queue, uint32_t index) {
  UnitFacts facts{};
  QueueGuard guard;
  QueueEntry& entry = queue->entries[index];
  entry.status = QUEUE_ACTIVE;
  facts.coreNumber = EntryCoreNumber(entry);
  EntryCoreName(entry, facts.coreName);
  memcpy(facts.coreLocation, entry.coreLocation, QE_CORE_LOCATION_SIZE);
  facts.coreLocation[QE_CORE_LOCATION_SIZE] = '\0';
  facts.coreFlags = entry.coreFlags;
  return facts;
}

void SetSuffix(LoopState* state) {
  snprintf(state->suffix, sizeof state->suffix, "%02u", unsigned(state->currentIndex % 100));
}

// Takes the next unit. False when the queue is full.
bool TakeNextUnit(WorkQueue* queue, LoopState* state) {
  uint32_t index = state->currentIndex;
  if (NextUnit(queue, &index) != 0) return false;
  state->currentIndex = index;
  // A core fetched for the previous unit says nothing about this one.
  state->coreFetchedForUnit = 0;
  state->spaceFailures = 0;
  SetSuffix(state);
  return true;
}

// A unit is run again at most this many times in a row after runs that
// failed while the disk was short of room; then the failure is taken as
// the unit's own (a unit whose own files fill the disk would otherwise
// wait for ever for room only its deletion can give).
constexpr uint32_t MAX_SPACE_RERUNS = 10;
// The longest wait for room before such a rerun.
constexpr int64_t SPACE_WAIT_LIMIT_MS = 3600000;

// True when a core run that ended with status failed while the disk was
// short of room: its failure then says nothing about the unit or the core,
// which are kept. *free receives the free bytes.
bool FailedForWantOfRoom(const LoopState* state, int status, uint64_t* free) {
  switch (status) {
    case CORE_SETTINGS_CHANGED:
    case CORE_FINISHED_UNIT:
    case CORE_RESULT_READY:
    case CORE_INTERRUPTED:
      return false;
    default:
      break;
  }
  if (DiskHasRoomForUnit(free)) return false;
  if (state->spaceFailures < MAX_SPACE_RERUNS) return true;
  if (clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("- Unit %s failed %u times in a row while the disk was full; taken as a failed run\n", state->suffix,
             unsigned(state->spaceFailures));
  return false;
}

// Keeps the current unit after a run that failed for want of room: said
// once (the first such run of the unit), then a wait until the disk has
// room again (at most SPACE_WAIT_LIMIT_MS), and the unit is run again.
void KeepUnitForRoom(LoopState* state, uint64_t free) {
  if (state->spaceFailures == 0) {
    if (clientLog.verbosity >= LOG_PROGRESS)
      LogPrint("+ The disk is full (%u MiB free, %u MiB needed): unit %s is kept and run again once there is "
               "room\n",
               unsigned(free >> 20), unsigned(unitDiskRoom.load() >> 20), state->suffix);
    RetryBackoffStartOn(&state->spaceWait, DISK_WAIT_INITIAL, DISK_WAIT_MAXIMUM, DISK_WAIT_JITTER);
  }
  ++state->spaceFailures;
  const v3Deadline limit = v3DeadlineIn(SPACE_WAIT_LIMIT_MS);
  bool room = false;
  do {
    RetryBackoffWaitOn(&state->spaceWait);
    room = DiskHasRoomForUnit(&free);
  } while (!room && !v3DeadlinePassed(limit));
  if (room && clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("+ Disk space is free again (%u MiB); running unit %s again\n", unsigned(free >> 20), state->suffix);
}

// True when the results the core wrote for the current unit are readable
// and on the disk. Otherwise the unit is not DONE: it counts against the
// core as a failed run and is deleted at the end of the pass, which then
// waits like any failed one.
bool ResultsOnDisk(LoopState* state) {
  char resultsFile[64];
  snprintf(resultsFile, sizeof resultsFile, "%swuresults_%02u.dat", CORE_WORK_DIR,
           unsigned(state->currentIndex));
  // queue.dat must never name results that are not on the disk: the file
  // the core wrote is flushed before the DONE save (the other thread's
  // saves included, hence before the change in memory).
  int error = 0;
  if (FileIsNonEmpty(resultsFile)) {
    // A disk that cannot flush still holds the results in memory, and the
    // send follows at once: better sent than thrown away.
    if (FlushFileToDisk(resultsFile, &error) != 0 && clientLog.verbosity >= LOG_PROGRESS)
      LogPrint("- Warning: Could not flush %s to disk: %s\n", resultsFile, strerror(error));
    return true;
  }
  if (clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("- Error: Core left no results in %s. Removing from queue.\n", resultsFile);
  state->coreFailures += 1;
  state->deleteUnit = 1;
  state->resultsMissing = 1;
  return false;
}

// Marks the unit DONE, records its performance, saves, sends it and the
// other finished results; then the pause after a unit. False when no next
// unit could be had.
bool ReturnResult(WorkQueue* queue, LoopState* state) {
  uint32_t index = state->currentIndex;
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Sending work to server\n");
  {
    QueueGuard guard;
    QueueEntry& entry = queue->entries[index];
    entry.status = QUEUE_DONE;
    v3TimeNow(&entry.completionTime);
  }
  // It prints: never under the queue lock, or a blocked console would stall
  // the autosend thread.
  UpdatePerformance(queue, index);
  // A failed save is said; the unit stays DONE in memory, and the next save
  // (the send's, at the latest) writes it.
  if (int error = 0; SaveQueueError(queue, &error) != 0) LogQueueSaveError(error);
  if (SendUnit(queue, index) == 0) CleanupUnit(queue, index);
  SendAllUnits(queue);
  state->coreFailures = 0;
  state->errorDeletions = 0;
  if (runOptions.pauseAfterUnit) {
    if (clientLog.verbosity >= LOG_PROGRESS) {
      LogPrint("+ Paused after finishing unit\n");
      LogPrint("Press Enter to continue, Ctrl-C to exit...\n");
    }
    char discard[1];
    v3ReadLine(discard, sizeof discard, 0);
    runOptions.pauseAfterUnit = 0;
  }
  return TakeNextUnit(queue, state);
}

// Fetches the core again after repeated failures.
void RefetchCore(LoopState* state, const UnitFacts& facts) {
  ++state->newCoreRounds;
  if (state->newCoreRounds > REFETCH_ROUNDS_BEFORE_SLEEP) {
    if (clientLog.verbosity >= LOG_PROGRESS) {
      LogPrint("\nVornex will go to sleep for 1 day as there have been %i consecutive Cores executed which failed to complete a work unit.\n",
               int(REFETCH_ROUNDS_BEFORE_SLEEP));
      LogPrint("(To wake it up early, quit the application and restart it.)\n");
      LogPrint("If this keeps happening, please visit %s/ for help.\n", PROJECT_WEB_BASE);
      LogPrint("+ Sleeping...\n\n");
    }
    WaitMs(ONE_DAY_MS);
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Waking.\n");
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Attempting to download new core...\n");
  // One series of waits from the first refetch round after a finished unit
  // on: a core that keeps failing (or a bundle that never unpacks) is
  // fetched again only after ever longer waits, never every few seconds.
  if (state->newCoreRounds <= 1) {
    RetryBackoffStartOn(&state->coreBackoff, BACKOFF_INITIAL, BACKOFF_MAXIMUM, BACKOFF_JITTER);
  } else {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ The last core fetched failed too; waiting before fetching it again...\n");
    RetryBackoffWaitOn(&state->coreBackoff);
  }
  for (uint32_t failures = 0;;) {
    if (DownloadCore(facts.coreNumber, state->coreFile, facts.coreLocation, facts.coreFlags) == 0)
      break;
    ++failures;
    if (failures >= CORE_DOWNLOAD_ATTEMPTS) {
      state->deleteUnit = 1;
      if (clientLog.verbosity >= LOG_PROGRESS)
        LogPrint("- Giving up on downloading core, trying new work unit instead\n");
      break;
    }
    if (clientLog.verbosity >= LOG_PROGRESS)
      LogPrint("+ Core download error (#%d), waiting before retry...\n\n", int(failures + 1));
    RetryBackoffWaitOn(&state->coreBackoff);
  }
  state->coreFailures = 0;
  state->coreFetchedForUnit = 1;
}

// How long the loop waits for the client's own stop signal after a core
// ended in a way a stop explains.
constexpr int64_t STOP_GRACE_MS = 1000;

// true when the client is being stopped, or is within graceMs.
bool StopIsUnderWay(int64_t graceMs) {
  const v3Deadline grace = v3DeadlineIn(graceMs);
  while (!ShutdownStarted()) {
    if (v3DeadlinePassed(grace)) return false;
    v3Sleep(10);
  }
  return true;
}

// Core exits whose whole effect is a message, a charge against the core
// and perhaps dropping the unit.
struct SimpleOutcome {
  int status;
  const char* lines[2];  // logged one by one at verbosity 3; null: none
  uint32_t failures;     // added to the core failure count
  bool deleteUnit;
};

constexpr SimpleOutcome SIMPLE_OUTCOMES[] = {
    {CORE_SPECIAL_EXIT, {"Core internal error: SPECIAL_EXIT\n", nullptr}, 1, false},
    {CORE_BAD_WORK_FORMAT, {"+ The core could not recognize the format of the provided work file.\n", nullptr}, 0, true},
    {CORE_WORK_UNIT_INVALID, {"+ The core could not validate the current work unit for processing.\n", nullptr}, 0, true},
    {CORE_FILES_CORRUPT, {"+ Work unit files corrupt\n", "Possibly received incorrectly.\n"}, 0, true},
    {CORE_BAD_ARGUMENTS, {"Client internal error: Core did not recognize client arguments.\n", nullptr}, 1, false},
    {CORE_MISSING_WORK_FILES, {"The core could not find the work files specified. Removing from queue\n", nullptr}, 0, true},
    {CORE_FILE_IO_ERROR, {"Error opening or reading from a file.\n", nullptr}, 0, true},
    {CORE_ABSENT, {"- Core is not present or corrupted.\n", nullptr}, 3, false},
};

// Charges the status of one core run to the loop state. Returns LOOP_* when
// the loop must end, or 2 to go on.
constexpr int LOOP_GO_ON = 2;

int ActOnStatus(WorkQueue* queue, LoopState* state, const UnitFacts& facts, int status,
                const CoreRunReport& report, const LoopHooks* hooks) {
  switch (status) {
    case CORE_SETTINGS_CHANGED:
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Restarting core (settings changed) \n");
      coreLaunch.settingsRestart = 1;
      return LOOP_GO_ON;
    case CORE_START_FAILED:
      if (clientLog.verbosity >= LOG_PROGRESS) {
        // The core name comes from the work server: shown with its
        // control characters escaped, like every server text.
        char shown[WH_CORE_NAME_SIZE * V3_ESCAPE_GROWTH + 1];
        v3StrEscapeControls(shown, sizeof shown, facts.coreName);
        LogPrint("+ Error starting %s core.\n", shown[0] ? shown : "Vornex");
      }
      state->coreFailures += 1;
      return LOOP_GO_ON;
    case CORE_FINISHED_UNIT:
    case CORE_RESULT_READY:
      if (!ResultsOnDisk(state)) return LOOP_GO_ON;
      if (status == CORE_FINISHED_UNIT) {
        {
          QueueGuard guard;
          queue->entries[state->currentIndex].finishedMark = 1;
        }
        state->newCoreRounds = 0;
      }
      return ReturnResult(queue, state) ? LOOP_GO_ON : LOOP_QUEUE_FULL;
    case CORE_INTERRUPTED:
      if (report.deadlineInterrupt) {
        CleanupUnit(queue, state->currentIndex);
        return TakeNextUnit(queue, state) ? LOOP_GO_ON : LOOP_QUEUE_FULL;
      }
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Shutdown requested by user. Exiting.");
      hooks->shutdown();
      return LOOP_SHUTDOWN;
    case CORE_OUTDATED:
      if (clientLog.verbosity >= LOG_PROGRESS) {
        LogPrint("+ Core out of date. Auto updating...\n");
        if (state->coreFetchedForUnit)
          LogPrint("New core downloaded for this work unit, but still out of date.\n");
      }
      state->coreFailures += 3;
      if (state->coreFetchedForUnit) state->deleteUnit = 1;
      return LOOP_GO_ON;
    default:
      for (const SimpleOutcome& o : SIMPLE_OUTCOMES) {
        if (o.status != status) continue;
        for (const char* line : o.lines)
          if (line != nullptr && clientLog.verbosity >= LOG_PROGRESS) LogPrint("%s", line);
        state->coreFailures += o.failures;
        if (o.deleteUnit) state->deleteUnit = 1;
        return LOOP_GO_ON;
      }
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Client-core communications error: ERROR 0x%x\n", unsigned(status));
      state->coreFailures += 1;
      state->deleteUnit = 1;
      return LOOP_GO_ON;
  }
}

void* ClientThreadEntry(void* request);

}  // namespace

int RunWorkLoop(WorkQueue* queue, LoopState* state, const LoopHooks* hooks) {
  if (state->currentIndex >= QUEUE_SLOTS) state->currentIndex = 0;
  uint32_t currentStatus;
  {
    QueueGuard guard;
    currentStatus = queue->entries[state->currentIndex].status;
  }
  if (currentStatus != QUEUE_READY && currentStatus != QUEUE_ACTIVE) {
    if (!TakeNextUnit(queue, state)) return LOOP_QUEUE_FULL;
  }
  SetSuffix(state);

  for (;;) {
    // Run step.
    UnitFacts facts = MarkActive(queue, state->currentIndex);
    if (clientLog.verbosity >= LOG_PROGRESS) {
      LogPrint("\n");
      LogPrint("+ Processing work unit\n");
    }
    CoreFileName(state->coreFile, sizeof state->coreFile, facts.coreNumber);
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Core required: %s\n", state->coreFile);
    int status;
    CoreRunReport report{};
    state->resultsMissing = 0;
    if (CorePresent(state->coreFile)) {
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Core found.\n");
      status = RunCore(queue, state->coreFile, CORE_WORK_DIR, state->suffix, 0, &report);
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("CoreStatus = %X (%d)\n", unsigned(status), status);
    } else {
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Core not found.\n");
      status = CORE_ABSENT;
    }
    state->lastStatus = status;

    // A service stop signals every process of the client at once: the core,
    // or the shell it runs under, can end (interrupted, or killed with no
    // status of its own) before the client has taken its own signal. Such
    // an end is the stop's, not the unit's: the unit stays as it is for the
    // next start, never deleted as a failed run.
    if ((status == 0 || status == CORE_INTERRUPTED) && !report.deadlineInterrupt &&
        StopIsUnderWay(STOP_GRACE_MS)) {
      hooks->shutdown();
      return LOOP_SHUTDOWN;
    }
    uint64_t free = 0;
    if (FailedForWantOfRoom(state, status, &free)) {
      // Neither charged to the core nor the unit's end; the wait for room
      // is the pass's pause.
      KeepUnitForRoom(state, free);
      state->passes += 1;
      if (hooks->afterPass && hooks->afterPass(state, hooks->context)) return LOOP_STOPPED;
      continue;
    }
    state->spaceFailures = 0;
    int outcome = ActOnStatus(queue, state, facts, status, report, hooks);
    if (outcome != LOOP_GO_ON) return outcome;

    // End of pass: refetch, deletion or purge, pacing.
    if (state->coreFailures > 2) RefetchCore(state, facts);
    bool purged = false;
    if (state->deleteUnit) {
      state->deleteUnit = 0;
      if (state->errorDeletions >= MAX_ERROR_DELETIONS) {
        if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Too many errors during run. Purging queue.\n");
        PurgeQueue(queue, CleanupUnit);
        state->errorDeletions = 0;
        purged = true;
        if (hooks->afterPurge) hooks->afterPurge(state, hooks->context);
      } else {
        state->errorDeletions += 1;
        LogPrint("Deleting current work unit & continuing...\n");
        CleanupUnit(queue, state->currentIndex);
        SendAllUnits(queue);
      }
      if (!TakeNextUnit(queue, state)) return LOOP_QUEUE_FULL;
    }

    state->passes += 1;
    if (hooks->afterPass && hooks->afterPass(state, hooks->context)) return LOOP_STOPPED;
    bool atOnce = status == CORE_SETTINGS_CHANGED || (status == CORE_FINISHED_UNIT && !state->resultsMissing);
    if (!purged && !atOnce) WaitMs(PASS_PAUSE_MS);
  }
}

void ClientThread(RunRequest* request) {
  if (StartSignalThread() != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Signal registration failed\n");
    RequestShutdown();
    return;
  }
  WorkQueue* queue = request->queue;
  LoopState state{};
  {
    QueueGuard guard;
    state.currentIndex = queue->currentIndex;
  }
  if (state.currentIndex >= QUEUE_SLOTS) {
    if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("- Bad Index stored in Work Queue. Has been reset to zero.\n");
    state.currentIndex = 0;
  }

  switch (request->mode) {
    case RUN_QUEUE_INFO:
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Queue Status:\n");
      PrintQueue(queue);
      RequestShutdown();
      return;
    case RUN_DELETE_UNIT:
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Deleting work unit #%u from work queue...\n", unsigned(request->index));
      if (CleanupUnit(queue, request->index) != 0) {
        if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Failed to delete the requested work unit\n");
        SetExitStatus(EXIT_FAILED_STATUS);
      }
      RequestShutdown();
      return;
    case RUN_SEND_RESULTS:
      sendsRetried.store(0);
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Attempting to return result(s) to server...\n");
      if (request->index == 1) {
        if (SendAllUnits(queue) != 0) {
          if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Failed to send all units to server\n");
          SetExitStatus(EXIT_FAILED_STATUS);
        }
      } else if (SendUnit(queue, request->sendIndex) != 0) {
        if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Failed to send unit %02d to server\n", int(request->sendIndex));
        SetExitStatus(EXIT_FAILED_STATUS);
      }
      RequestShutdown();
      return;
    default:
      break;
  }

  DeadlinePass(queue, CleanupUnit);
  // The autosend thread runs for the life of the process, and so does its
  // task: never released.
  auto* autosend = new AutosendTask{queue, CleanupUnit};
  if (v3ThreadCreate(nullptr, AutosendThread, autosend, 0) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Warning: Could not start work queue send thread\n");
    SendAllUnits(queue);
  }

  LoopHooks hooks{RequestShutdown, nullptr, nullptr, nullptr};
  if (RunWorkLoop(queue, &state, &hooks) == LOOP_QUEUE_FULL) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Fatal: Work queue full\n");
    // An idle client helps nobody; a failure status lets a service manager
    // start it again.
    SetExitStatus(EXIT_FAILED_STATUS);
    RequestShutdown();
  }
}

int StartClientThread(RunRequest* request) {
  return v3ThreadCreate(nullptr, ClientThreadEntry, request, 0);
}

namespace {
void* ClientThreadEntry(void* request) {
  ClientThread(static_cast<RunRequest*>(request));
  return nullptr;
}
}  // namespace
