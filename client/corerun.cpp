// Core launch and supervision (see client/corerun.h).
#include "client/corerun.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client/coreconfine.h"
#include "client/corewatch.h"
#include "client/log.h"
#include "client/options.h"
#include "client/shutdown.h"
#include "client/status.h"
#include "client/wholefile.h"
#include "config/settings.h"
#include "cores/contract.h"
#include "cores/coredownload.h"
#include "queue/queue.h"
#include "queue/schedule.h"
#include "v3/event.h"
#include "v3/file.h"
#include "v3/process.h"
#include "v3/spawn.h"
#include "v3/thread.h"
#include "v3/time.h"

CoreLaunchState coreLaunch;

namespace {

constexpr size_t LOG_LINE_READ = 998;  // longest core log line taken at once

// Raised by RunCore once the core has exited, so that the output thread's
// waits (for the log to appear, for more of it) end at once and the final
// read of the log follows the exit without a polling delay. Low between
// runs: one core, and so one output thread, at a time.
v3Event coreExited{};

// Appends piece to out (holding length characters), cut so that the total
// stays within CORE_COMMAND_MAX.
void AppendPiece(char* out, size_t* length, const char* piece) {
  size_t room = CORE_COMMAND_MAX - *length;
  size_t n = strlen(piece);
  if (n > room) n = room;
  memcpy(out + *length, piece, n);
  *length += n;
  out[*length] = '\0';
}

// Runs the command line through the shell, confined to what core needs in
// dir unless [core] confine=no, isolated from the client's terminal and
// descriptors (client/coreconfine.h), and waits: the exit status, or
// CORE_START_FAILED when the shell could not be started or confined. run's
// child and running flag follow the child; isMain publishes it for
// SignalMainCore.
int RunShell(const char* command, const char* core, const char* dir, const char* suffix, int cleanup, CoreRun* run,
             bool isMain) {
  v3ProcessHandle child = 0;
  run->running = 1;
  CoreLaunch launch{};
  const int spawned = PrepareCoreLaunch(&launch, core, dir, suffix, cleanup) != 0
                          ? -1
                          : v3SpawnShellWith(&child, command, &launch.setup);
  ReleaseCoreLaunch(&launch);
  if (spawned != 0) {
    run->running = 0;
    return CORE_START_FAILED;
  }
  // Held from here to its end by a watch: its CPU share, priority and
  // bounds (a core at a bound ends with CORE_BOUND_STATUS), and nothing it
  // started outlives the run.
  CoreBounds bounds{};
  CoreBoundsFromSettings(&bounds);
  CoreWatch watch{};
  char outputPath[512];
  const bool haveOutput = CoreOutputPath(outputPath, sizeof outputPath, dir, suffix) < sizeof outputPath;
  if (CoreWatchStart(&watch, pid_t(uint32_t(child)), &bounds, dir, haveOutput ? outputPath : nullptr) != 0 &&
      clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("- Warning: Could not start the watch of %s; its bounds and share are not held\n", core);
  run->child = child;
  if (isMain) SetMainCore(child);
  int status = 0;
  if (v3SpawnWait(child, &status, -1) != 0) status = CORE_START_FAILED;
  if (isMain) SetMainCore(0);
  if (CoreWatchFinish(&watch) != CORE_BOUND_NONE) status = CORE_BOUND_STATUS;
  run->child = 0;
  run->running = 0;
  return status;
}

void* OutputThreadEntry(void* state) {
  CoreOutputThread(static_cast<OutputThreadState*>(state));
  return nullptr;
}

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Echoes one complete (or final) core log line and acts on progress lines.
void HandleLogLine(const char* line, CoreRun* run) {
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("%s", line);
  if (StartsWith(line, CORE_PROGRESS_LINE_1) || StartsWith(line, CORE_PROGRESS_LINE_2))
    UpdateProgress(run);
}

// Reads what the core has appended. A piece without its line feed is kept
// in pending until the rest arrives, unless final is set (the core has
// ended). Returns true when anything was read.
bool DrainLog(FILE* log, char* pending, size_t* pendingLength, bool final, CoreRun* run) {
  bool any = false;
  char chunk[LOG_LINE_READ + 1];
  while (fgets(chunk, sizeof chunk, log)) {
    any = true;
    size_t n = strlen(chunk);
    size_t room = LOG_LINE_READ - *pendingLength;
    size_t take = n < room ? n : room;
    memcpy(pending + *pendingLength, chunk, take);
    *pendingLength += take;
    pending[*pendingLength] = '\0';
    bool lineEnded = *pendingLength > 0 && pending[*pendingLength - 1] == '\n';
    if (lineEnded || *pendingLength == LOG_LINE_READ) {
      HandleLogLine(pending, run);
      *pendingLength = 0;
      pending[0] = '\0';
      if (take < n) {  // the rest of an over-long piece starts a new one
        memcpy(pending, chunk + take, n - take);
        *pendingLength = n - take;
        pending[*pendingLength] = '\0';
      }
    }
  }
  // End of what is there for now: a later read must see appended text.
  clearerr(log);
  if (final && *pendingLength > 0) {
    HandleLogLine(pending, run);
    *pendingLength = 0;
  }
  return any;
}

}  // namespace

size_t BuildCoreCommand(char* out, const char* core, const char* dir, const char* suffix,
                        int cleanup) {
  char piece[CORE_COMMAND_MAX + 1];
  size_t length = 0;
  out[0] = '\0';
  snprintf(piece, sizeof piece, "./%s -dir %s -suffix %s", core, dir, suffix);
  AppendPiece(out, &length, piece);
  if (cleanup) AppendPiece(out, &length, " -cleanup");
  if (settings.corePriority != 0) {
    snprintf(piece, sizeof piece, " -priority %d", int(settings.corePriority));
    AppendPiece(out, &length, piece);
  }
  if (settings.cpuUsage != 100) {
    snprintf(piece, sizeof piece, " -cpu %d", int(settings.cpuUsage));
    AppendPiece(out, &length, piece);
  }
  if (!settings.assemblyAllowed) AppendPiece(out, &length, " -noassembly");
  if (coreLaunch.settingsRestart.exchange(0)) AppendPiece(out, &length, " -notermcheck");
  if (runOptions.forceAsm && !coreLaunch.forceAsmSent) {
    AppendPiece(out, &length, " -forceasm");
    coreLaunch.forceAsmSent = 1;
  }
  snprintf(piece, sizeof piece, " -lifeline %u\n", unsigned(uint32_t(v3ProcessId())));
  AppendPiece(out, &length, piece);
  return length;
}

int RunCore(WorkQueue* queue, const char* core, const char* dir, const char* suffix, int cleanup,
            CoreRunReport* report) {
  if (report) *report = CoreRunReport{};
  char command[CORE_COMMAND_MAX + 1];
  BuildCoreCommand(command, core, dir, suffix, cleanup);

  char logPath[256];
  snprintf(logPath, sizeof logPath, CORE_LOG_FORMAT, dir, suffix);
  v3FileDelete(logPath);

  CoreRun run{};
  if (cleanup) return RunShell(command, core, dir, suffix, cleanup, &run, false);

  // The unit is the queue's current one, fixed for the whole run.
  {
    QueueGuard guard;
    run.queue = queue;
    run.unitIndex = queue ? queue->currentIndex : QUEUE_SLOTS;
  }
  OutputThreadState state{};
  snprintf(state.logPath, sizeof state.logPath, "%s", logPath);
  state.run = &run;
  v3EventReset(&coreExited);
  v3ThreadHandle thread = 0;
  bool threadStarted = v3ThreadCreate(&thread, OutputThreadEntry, &state, 0) == 0;
  if (!threadStarted && clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("Warning: Couldn't start output thread for work unit %s\n", suffix);

  MakeTimestamp(1);
  if (clientLog.verbosity >= LOG_PROGRESS) {
    LogPrint("Working on Unit %s %s\n", suffix, clientLog.timestampText);
    LogPrint("+ Working ...\n");
  }
  if (clientLog.verbosity >= LOG_INNER) LogPrint("- Calling '%s'\n\n", command);

  int status = RunShell(command, core, dir, suffix, cleanup, &run, true);

  state.stop = 1;
  v3EventSignal(&coreExited);
  if (threadStarted) {
    // Joining returns as soon as the thread has echoed the rest of the log
    // and ended, and releases the thread; the polling is only a fallback.
    if (v3ThreadJoin(thread) != 0)
      while (!state.done) v3Sleep(250);
  }
  v3EventReset(&coreExited);
  // The interrupt belongs to this run alone: reported, never left behind.
  if (report) report->deadlineInterrupt = run.deadlineInterrupt.load();
  return status;
}

void CoreOutputThread(OutputThreadState* state) {
  FILE* log = nullptr;
  while (!(log = v3FileStreamOpen(state->logPath, "r"))) {
    if (state->stop) {
      // The core may have written its log and ended between two looks.
      log = v3FileStreamOpen(state->logPath, "r");
      break;
    }
    v3EventWait(&coreExited, 100);
  }
  if (log) {
    char pending[LOG_LINE_READ + 1] = "";
    size_t pendingLength = 0;
    while (!state->stop)
      if (!DrainLog(log, pending, &pendingLength, false, state->run)) v3EventWait(&coreExited, 500);
    DrainLog(log, pending, &pendingLength, true, state->run);
    fclose(log);
  }
  state->done = 1;
}

int UpdateProgress(CoreRun* run) {
  if (!run || !run->queue) return -1;
  WorkQueue* queue = run->queue;
  uint32_t index = run->unitIndex, status, hasDeadline;
  v3Time downloadTime, deadline;
  {
    QueueGuard guard;
    if (index >= QUEUE_SLOTS) return -1;
    const QueueEntry& entry = queue->entries[index];
    status = entry.status;
    hasDeadline = entry.hasDeadline;
    downloadTime = entry.downloadTime;
    deadline = entry.deadlineTime;
  }
  if (status != QUEUE_ACTIVE && status != QUEUE_READY) return -1;

  if (settings.honourDeadlines && run->running && status == QUEUE_ACTIVE && hasDeadline &&
      DeadlinePassed(deadline)) {
    // Once per run: the core has been told and is expected to end.
    if (run->deadlineInterrupt.exchange(1)) return -1;
    CalendarTime cal{};
    v3TimeToCalendar(&cal, deadline);
    if (clientLog.verbosity >= LOG_PROGRESS) {
      LogPrint("Unit %i's deadline (%s %u %02u:%02u) has passed.\n", int(index),
               MONTH_NAMES[cal.month % 12], cal.day + 1, cal.hour, cal.minute);
      LogPrint("Going to interrupt core and move on to next unit...\n");
    }
    // Only this run's core is told to stop; other processes of the client's
    // group (a wrapper script that started the client, a clean-up core of
    // the other thread) are left alone.
    v3ProcessHandle core = run->child;
    if (core) v3SpawnSignal(core, SIGTERM);
    return -1;
  }

  char progressPath[256];
  uint8_t progressRecord[PROGRESS_RECORD_SIZE];
  snprintf(progressPath, sizeof progressPath, CORE_PROGRESS_FORMAT, CORE_WORK_DIR,
           unsigned(index));
  size_t count = 0;
  if (ReadWholeFile(progressRecord, sizeof progressRecord, &count, progressPath) != 0 ||
      count != PROGRESS_RECORD_SIZE)
    return -1;
  WriteUnitInfo(progressRecord, &downloadTime, hasDeadline ? &deadline : nullptr);
  return 0;
}

int CleanupUnit(WorkQueue* queue, uint32_t index) {
  if (!queue || index >= QUEUE_SLOTS) return -1;
  char suffix[8], core[96], logPath[64];
  snprintf(suffix, sizeof suffix, "%02u", unsigned(index));
  uint32_t coreNumber;
  {
    QueueGuard guard;
    coreNumber = EntryCoreNumber(queue->entries[index]);
  }
  CoreFileName(core, sizeof core, coreNumber);
  snprintf(logPath, sizeof logPath, "%slogfile_%02u.txt", CORE_WORK_DIR, unsigned(index));

  const char* reason = "Core file absent";
  if (CorePresent(core)) {
    int status = RunCore(queue, core, CORE_WORK_DIR, suffix, 1);
    if (status == CORE_SPECIAL_EXIT) {
      v3FileDelete(logPath);
      return ClearEntry(queue, index) == 0 ? 0 : -1;
    }
    reason = "Core returned invalid code";
  }
  if (clientLog.verbosity >= LOG_DIAGNOSTIC)
    LogPrint("- Warning: Could not delete all work unit files (%u): %s\n", unsigned(index), reason);
  ClearEntry(queue, index);
  return -1;
}
