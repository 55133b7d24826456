// The client thread: the one-shot run modes and the work loop that picks a
// unit, makes sure its core is present, runs the core and acts on the
// core's exit status (return the result, restart, refetch the core, delete
// the unit, purge the queue).
#pragma once

#include <cstdint>

#include "client/startup.h"
#include "protocol/backoff.h"

struct WorkQueue;

// The work loop's counters and current unit, private to the client thread.
struct LoopState {
  uint32_t currentIndex;
  char suffix[4];
  char coreFile[64];
  uint32_t coreFailures;        // failures charged since the core was fetched
  uint32_t newCoreRounds;       // refetch rounds since the last FINISHED_UNIT
  uint32_t errorDeletions;      // error deletions since a result or a purge
  uint32_t deleteUnit;          // delete the current unit at the end of the pass
  uint32_t coreFetchedForUnit;  // a new core was fetched for this unit
  int lastStatus;               // status of the pass just made
  uint32_t resultsMissing;      // the pass's finished unit left no readable results
  uint32_t passes;              // passes made
  // The waits between core downloads: started with the first refetch round
  // after a finished unit, continued through later rounds.
  RetryBackoff coreBackoff;
  // Runs of the current unit in a row that failed while the disk was short
  // of room (the unit is kept and run again), and the waits between them.
  uint32_t spaceFailures;
  RetryBackoff spaceWait;
};

// Hooks through which the loop leaves; the client uses RequestShutdown and
// no pass hook. Tests stop the loop after a number of passes.
struct LoopHooks {
  void (*shutdown)();                               // orderly end of the process
  int (*afterPass)(const LoopState* state, void* context);  // non-zero: stop
  void* context;
  // Called after a purge, before the next unit is taken; may be null.
  void (*afterPurge)(const LoopState* state, void* context);
};

// Results of RunWorkLoop.
constexpr int LOOP_QUEUE_FULL = -1;  // no unit could be had
constexpr int LOOP_SHUTDOWN = 0;     // hooks->shutdown was called
constexpr int LOOP_STOPPED = 1;      // afterPass asked to stop

// Runs the work loop on queue from state->currentIndex (whose entry must be
// READY or ACTIVE, or NextUnit is asked first). Returns one of the LOOP_*
// codes. Client thread only.
int RunWorkLoop(WorkQueue* queue, LoopState* state, const LoopHooks* hooks);

// Thread body of the client thread: signal handling, one-shot modes, then
// the work loop. Ends the process through RequestShutdown when done; after
// "Fatal: Work queue full" too.
void ClientThread(RunRequest* request);

// Starts ClientThread(request) on a new thread. 0, or -1 when it could not
// be created.
int StartClientThread(RunRequest* request);
