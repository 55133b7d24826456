// The queue report of the -queueinfo run mode, and the purge of the whole
// queue after too many errors.
#pragma once

#include <cstddef>

#include "queue/queue.h"

// Large enough for the heading and ten lines with 64-character core names,
// each byte of them shown as up to four (control characters escaped).
constexpr size_t QUEUE_REPORT_SIZE = 8192;

// Writes the report text (heading and one line per entry) into text, which
// holds size bytes, always zero-terminated. Returns its length, or -1 when
// it did not fit (text then holds what fitted). Takes the queue lock.
int BuildQueueReport(WorkQueue* queue, char* text, size_t size);

// Prints "Printing Queue Information" (level 3) and then the report at every
// level. Returns 0.
int PrintQueue(WorkQueue* queue);

// Cleans up every slot 0 to 9 of queue with clean, whatever its status;
// each slot ends EMPTY. Returns 0 when every clean-up succeeded, else -1 (also
// for a null queue or cleaner). After a purge the caller takes its next unit
// with NextUnit. Call without holding the queue lock.
int PurgeQueue(WorkQueue* queue, UnitCleaner clean);
