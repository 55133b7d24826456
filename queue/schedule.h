// Queue scheduling: choosing the next unit (fetching one when none waits),
// freeing a slot when the queue is full, dropping units past their deadline,
// the performance fraction reported to the assignment server, and the count
// of results still held for a work server.
//
// Every operation here takes the queue lock (queue/queue.h) only around its
// own reads and changes; call them without holding it.
#pragma once

#include <cstdint>

#include "queue/queue.h"
#include "v3/time.h"

// Retry delays of a failed work fetch, in milliseconds.
constexpr uint32_t FETCH_RETRY_INITIAL = 5000;
constexpr uint32_t FETCH_RETRY_MAXIMUM = 2880000;
constexpr uint32_t FETCH_RETRY_JITTER = 15000;
// Largest number of samples folded into perfFraction.
constexpr uint32_t PERF_SAMPLES_MAX = 4;

// Picks the unit to work on after *index: the next READY entry in circular
// order, else a new unit fetched into a free slot. When the queue is full,
// finished units are sent first (after waiting, up to two minutes, for a
// send of another thread to end); only when that frees no slot is the entry
// with the oldest download time given up, and a detail line names it: slot,
// core, name, and whether its results were returned. The slot's leftover
// work/wuresults_NN.dat, work/wuinfo_NN.dat and work/logfile_NN.txt of an
// earlier unit are removed before the fetch. Fetch failures are retried
// for ever with growing delays. On success the slot is READY, stored as
// currentIndex, the queue is saved (a failed save is logged, see
// LogQueueSaveError, and the queue kept in memory) and 0 is returned with *index set. Returns -1 (index unchanged) only when the
// queue is full and no slot can be freed. Client thread only.
int NextUnit(WorkQueue* queue, uint32_t* index);

// The occupied (non-EMPTY) entry with the earliest download time strictly
// before now; the lowest index on ties. Returns 0 with *index, or -1 when no
// entry is older than now.
int OldestEntry(WorkQueue* queue, uint32_t* index);

// Reports every DONE and READY unit whose deadline has passed; READY ones are
// cleaned up with clean always, DONE ones only when deadlines are honoured.
// Runs on the client thread and the autosend thread.
void DeadlinePass(WorkQueue* queue, UnitCleaner clean);

// 1 when the clock is strictly later than t, else 0. Thread-safe.
int DeadlinePassed(v3Time t);

// Folds the share of deadline time left when entry index finished into the
// running average perfFraction (weights up to 4 to 1). Nothing happens for
// an entry without a deadline. Does not save; the caller does. It prints:
// call it after releasing a QueueGuard, not inside one.
void UpdatePerformance(WorkQueue* queue, uint32_t index);
