// Running a core on one work unit: building its command line, starting it
// through the shell as a child of the client, echoing its log while it runs
// (the output thread), keeping unitinfo.txt current, interrupting the core
// when the unit's deadline passes, and removing a unit's files through a
// -cleanup run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "v3/process.h"

struct WorkQueue;

// What the client thread's core launches carry from one launch to the next.
struct CoreLaunchState {
  std::atomic<uint32_t> settingsRestart{0};  // next launch adds -notermcheck
  std::atomic<uint32_t> forceAsmSent{0};     // -forceasm already passed once
};

// The process's launch state (the client thread's normal runs).
extern CoreLaunchState coreLaunch;

// What RunCore returns for a core the client stopped because it reached
// one of its bounds (memory, processes, open files, work directory,
// output): the shell's status for a process killed by SIGKILL, outside the
// core status table, so that the main loop handles it as a failed core
// run (a communications error: one failure charged to the core, the unit
// deleted).
constexpr int CORE_BOUND_STATUS = 128 + 9;

// Longest core command line, line feed included.
constexpr size_t CORE_COMMAND_MAX = 374;

// The supervision of one core run, owned by its RunCore call: every run
// (the client thread's unit run, a clean-up run of the autosend thread) has
// its own, so that one run never switches off or redirects another's
// deadline check or signal.
struct CoreRun {
  std::atomic<v3ProcessHandle> child;        // the shell child; 0 when none
  std::atomic<uint32_t> running;             // 1 while the core runs
  std::atomic<uint32_t> deadlineInterrupt;   // stopped by the client for its deadline
  WorkQueue* queue;                          // the queue holding the unit (normal runs)
  uint32_t unitIndex;                        // queue slot of the unit (normal runs)
};

// Shared by RunCore and its output thread.
struct OutputThreadState {
  std::atomic<uint32_t> stop;  // set by RunCore once the core has exited
  std::atomic<uint32_t> done;  // set by the output thread as its last act
  char logPath[256];
  CoreRun* run;                // the run being followed
};

// What RunCore tells its caller besides the exit status.
struct CoreRunReport {
  uint32_t deadlineInterrupt;  // 1 when the client stopped the core for its deadline
};

// Builds the core command line into out (at least CORE_COMMAND_MAX + 1
// bytes): "./core -dir dir -suffix suffix", the optional flags and
// " -lifeline <pid>\n", every piece cut so that the total stays within
// CORE_COMMAND_MAX. Consumes coreLaunch.settingsRestart and sets
// coreLaunch.forceAsmSent as the flags are used. Returns the length.
// Client thread only.
size_t BuildCoreCommand(char* out, const char* core, const char* dir,
                        const char* suffix, int cleanup);

// Runs the core on the unit with the given suffix and waits for it; a normal
// run's unit is queue's current entry, whose deadline the run watches. With
// cleanup set it runs "-cleanup" without an output thread. Returns the
// core's exit status (0..255; 0 when it was killed by a signal),
// CORE_START_FAILED (99) when the shell could not be started, or
// CORE_BOUND_STATUS when the client stopped it at a bound; every process
// the core started is gone when it returns. report (may
// be null) receives whether the client interrupted the core for the unit's
// deadline; nothing of that outlives the call. A normal run (cleanup 0) is
// made by the client thread only, one at a time; clean-up runs may be made
// by any thread, also while a normal run goes on.
int RunCore(WorkQueue* queue, const char* core, const char* dir, const char* suffix, int cleanup,
            CoreRunReport* report = nullptr);

// Output thread body: echoes the core log into the client log and updates
// progress; ends after the core has exited and its log was read to the end.
void CoreOutputThread(OutputThreadState* state);

// Rewrites unitinfo.txt from the run's unit's progress record, or
// interrupts the run's core when the unit's deadline has passed. Returns 0
// when unitinfo.txt was rewritten, -1 otherwise. Output thread only.
int UpdateProgress(CoreRun* run);

// Removes the files of queue's unit index by running its core with
// -cleanup, then frees the slot (a UnitCleaner, queue/queue.h). Returns 0
// when the core removed the files (status 101) and the queue was saved, -1
// otherwise; the slot is EMPTY in every case. Must not be called while
// holding the queue lock.
int CleanupUnit(WorkQueue* queue, uint32_t index);
