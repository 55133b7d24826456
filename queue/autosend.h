// The background thread that returns finished results every six hours,
// after a deadline pass: it runs queue/schedule's pass and queue/send's
// sends, which know nothing of it.
#pragma once

#include <cstdint>

#include "queue/queue.h"

// Period of the autosend thread, in milliseconds.
constexpr uint32_t AUTOSEND_PERIOD_MS = 21600000;

// One round of the autosend thread: the deadline pass (expired units go
// through clean), then SendAllUnits unless asknet is set and no connection
// has been made meanwhile.
void AutosendRound(WorkQueue* queue, UnitCleaner clean);

// What the autosend thread works on; it must outlive the thread (the
// process).
struct AutosendTask {
  WorkQueue* queue;
  UnitCleaner clean;
};

// Thread body (argument: an AutosendTask*): AutosendRound, then sleep
// AUTOSEND_PERIOD_MS, for ever. Never returns.
void* AutosendThread(void* task);
