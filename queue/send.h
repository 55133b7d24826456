// Returning finished results: one unit, and every DONE unit (the background
// thread that retries every six hours is queue/autosend.h).
//
// Sends never overlap: sendingFlag is taken by one atomic exchange and given
// back on every exit. The queue lock is never held across the upload itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "queue/queue.h"

// 1 while a SendUnit is in progress on any thread.
extern std::atomic<uint32_t> sendingFlag;

// Uploads the results of DONE entry index (work/wuresults_NN.dat). Returns 0
// when they were accepted: the slot is EMPTY, the queue saved and the file
// deleted. Returns -1 when another send is in progress, the index is above 9,
// the entry is not DONE, or the upload failed; a refusal for good or
// unreadable results frees the slot too (file kept), a retryable failure
// keeps the entry DONE. Any thread; call without holding the queue lock.
int SendUnit(WorkQueue* queue, uint32_t index);

// Sends every DONE entry once, in ascending order. Returns 0 when none
// failed (also when there was none), else -1.
int SendAllUnits(WorkQueue* queue);
