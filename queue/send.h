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

// 1 (the start value) when a result that could not be sent now is sent
// again by this process (the work loop after each unit, the autosend thread
// every six hours); 0 in a run that sends once and ends (-send). Only the
// words of the log depend on it. Set by the client thread before it sends.
extern std::atomic<uint32_t> sendsRetried;

// Uploads the results of DONE entry index (work/wuresults_NN.dat). Returns 0
// when they were accepted: the slot is EMPTY, the queue saved and the file
// deleted. Returns -1 when another send is in progress, the index is above 9,
// the entry is not DONE, or the upload failed; a refusal for good or
// unreadable results frees the slot too (file kept), a retryable failure
// keeps the entry DONE (a busy server, HTTP 503, is said in one line with
// when the unit is sent again). A failed save of the queue is logged. Any
// thread; call without holding the queue lock.
int SendUnit(WorkQueue* queue, uint32_t index);

// Sends every DONE entry once, in ascending order. Returns 0 when none
// failed (also when there was none), else -1.
int SendAllUnits(WorkQueue* queue);
