// The ten-slot work queue and its file queue.dat.
//
// WorkQueue is a plain record with typed fields. queue.dat holds exactly
// QUEUE_FILE_SIZE bytes in a fixed little-endian layout (offsets below); the
// record is encoded and decoded field by field, never written as memory.
//
// THE QUEUE LOCK
// The client thread, the autosend thread and the core output thread share
// the one process queue. One lock serialises every read or change of a
// shared WorkQueue and every save of it:
//  - Every queue operation declared in queue/*.h takes the lock itself for
//    exactly as long as it reads or changes the queue; none holds it across a
//    network call, a core run, a sleep or a console/log print.
//  - Code outside queue/ that touches entry fields directly (the main loop
//    setting ACTIVE, DONE, completionTime, finishedMark; the progress update
//    reading the current entry) holds a QueueGuard around that access and
//    copies what it needs out before it lets go.
//  - The lock is re-entrant on the thread that holds it, so a holder may call
//    SaveQueue or ClearEntry to make a change and its save one atomic step.
//  - While holding it, never print (LogPrint takes the log lock), never call
//    SendResults/GetWork/RunCore, a UnitCleaner or anything that sleeps. Take a
//    snapshot of the entry, release, do the slow work, lock again to apply.
// A WorkQueue that only one thread can see (a copy loaded for a look, a test
// fixture) may be used without the lock; taking it is harmless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/packet.h"
#include "v3/time.h"

constexpr uint32_t QUEUE_VERSION = 324;
constexpr uint32_t QUEUE_SLOTS = 10;
constexpr const char* QUEUE_FILE_NAME = "queue.dat";

// Entry statuses; any value above QUEUE_FETCHING is unknown.
constexpr uint32_t QUEUE_EMPTY = 0;     // free slot
constexpr uint32_t QUEUE_READY = 1;     // unit received, waiting for a core run
constexpr uint32_t QUEUE_DONE = 2;      // finished; results wait to be sent
constexpr uint32_t QUEUE_ACTIVE = 3;    // core running on it; stored as READY
constexpr uint32_t QUEUE_FETCHING = 4;  // slot reserved while downloading

// Byte layout of queue.dat.
constexpr size_t QUEUE_FILE_SIZE = 7016;
constexpr size_t QUEUE_ENTRY_SIZE = 700;
constexpr size_t QF_VERSION = 0;
constexpr size_t QF_CURRENT_INDEX = 4;
constexpr size_t QF_ENTRIES = 8;
constexpr size_t QF_PERF_FRACTION = 7008;
constexpr size_t QF_PERF_SAMPLES = 7012;

// Byte layout of one entry (offsets within its 700 bytes).
constexpr size_t QE_STATUS = 0;
constexpr size_t QE_DOWNLOAD_TIME = 4;
constexpr size_t QE_COMPLETION_TIME = 20;
constexpr size_t QE_HAS_DEADLINE = 36;
constexpr size_t QE_FINISHED_MARK = 40;
constexpr size_t QE_CORE_LOCATION = 44;
constexpr size_t QE_CORE_LOCATION_SIZE = 127;
constexpr size_t QE_CORE_FLAGS = 171;
constexpr size_t QE_UNIT_HEADER = 172;
constexpr size_t QE_DEADLINE_TIME = 684;
constexpr size_t QE_TIME_SIZE = 16;

static_assert(QF_ENTRIES + QUEUE_SLOTS * QUEUE_ENTRY_SIZE == QF_PERF_FRACTION);
static_assert(QF_PERF_SAMPLES + 4 == QUEUE_FILE_SIZE);
static_assert(QE_DOWNLOAD_TIME + QE_TIME_SIZE == QE_COMPLETION_TIME);
static_assert(QE_COMPLETION_TIME + QE_TIME_SIZE == QE_HAS_DEADLINE);
static_assert(QE_CORE_LOCATION + QE_CORE_LOCATION_SIZE == QE_CORE_FLAGS);
static_assert(QE_UNIT_HEADER + WORK_HEADER_SIZE == QE_DEADLINE_TIME);
static_assert(QE_DEADLINE_TIME + QE_TIME_SIZE == QUEUE_ENTRY_SIZE);

// Unit header fields as entry offsets (QE_UNIT_HEADER + header offset).
static_assert(QE_UNIT_HEADER + WH_CORE_NUMBER == 176);
static_assert(QE_UNIT_HEADER + WH_SERVER_ADDRESS == 260);
static_assert(QE_UNIT_HEADER + WH_SERVER_PORT == 264);
static_assert(QE_UNIT_HEADER + WH_CORE_NAME == 268);
static_assert(QE_UNIT_HEADER + WH_DEADLINE == 492);

// The stored type of a kept unit header.
constexpr uint32_t STORED_UNIT_TYPE = PKT_STORED_UNIT;

struct QueueEntry {
  uint32_t status;
  v3Time downloadTime;
  v3Time completionTime;
  uint32_t hasDeadline;
  uint32_t finishedMark;
  // At most QE_CORE_LOCATION_SIZE characters; the extra byte keeps a zero
  // after a text that fills the stored field, so it can be used as a string.
  char coreLocation[QE_CORE_LOCATION_SIZE + 1];
  uint8_t coreFlags;
  WorkHeader unitHeader;  // kept bytes; fields through WorkHeaderGet32
  v3Time deadlineTime;    // meaningful only when hasDeadline is 1
};

struct WorkQueue {
  uint32_t version;
  uint32_t currentIndex;
  QueueEntry entries[QUEUE_SLOTS];
  float perfFraction;
  uint32_t perfSamples;
};

// Fields of the kept unit header.
inline uint32_t EntryCoreNumber(const QueueEntry& e) { return WorkHeaderGet32(e.unitHeader, WH_CORE_NUMBER); }
inline uint32_t EntryServerAddress(const QueueEntry& e) { return WorkHeaderGet32(e.unitHeader, WH_SERVER_ADDRESS); }
inline uint32_t EntryServerPort(const QueueEntry& e) { return WorkHeaderGet32(e.unitHeader, WH_SERVER_PORT); }
inline int32_t EntryDeadlineSeconds(const QueueEntry& e) { return int32_t(WorkHeaderGet32(e.unitHeader, WH_DEADLINE)); }

// Copies the entry's core name (at most 64 characters, zero-terminated) into
// out, which holds WH_CORE_NAME_SIZE + 1 bytes.
void EntryCoreName(const QueueEntry& e, char out[WH_CORE_NAME_SIZE + 1]);

// Encodes the queue into exactly QUEUE_FILE_SIZE bytes / decodes it back.
// An entry encodes into / decodes from QUEUE_ENTRY_SIZE bytes. Pure; the
// caller provides the lock when the queue is shared.
void EncodeQueue(const WorkQueue& queue, uint8_t out[QUEUE_FILE_SIZE]);
void DecodeQueue(WorkQueue& queue, const uint8_t in[QUEUE_FILE_SIZE]);
void EncodeEntry(const QueueEntry& entry, uint8_t out[QUEUE_ENTRY_SIZE]);
void DecodeEntry(QueueEntry& entry, const uint8_t in[QUEUE_ENTRY_SIZE]);

// Removes the files of queue's unit index and frees its slot; 0 when the
// files were removed, -1 otherwise, the slot EMPTY in every case. The queue
// cannot remove a unit's files itself (its core does that, run by the
// client), so the operations that give up units take one from their caller.
// Called without the queue lock held.
using UnitCleaner = int (*)(WorkQueue* queue, uint32_t index);

// The queue lock (see the file comment). Re-entrant on the holding thread.
void QueueLock();
void QueueUnlock();

class QueueGuard {
 public:
  QueueGuard() { QueueLock(); }
  ~QueueGuard() { QueueUnlock(); }
  QueueGuard(const QueueGuard&) = delete;
  QueueGuard& operator=(const QueueGuard&) = delete;
};

// A new empty queue: all zero, version QUEUE_VERSION, every entry EMPTY.
// Null when memory is short. Release with FreeQueue.
WorkQueue* NewQueue();
void FreeQueue(WorkQueue* queue);

// Reads queue.dat in the working directory into a new queue, converting the
// older layouts (and then saving the converted queue). A file shorter than
// its layout reads as if the missing bytes were zero. Returns null when the
// file cannot be opened, memory is short or a conversion fails. Prints
// "Loaded queue successfully." (level 3). Release with FreeQueue.
WorkQueue* LoadQueue();

// Replaces queue.dat atomically with the encoded queue (the file holds
// either the old or the new queue after a crash at any moment). An ACTIVE
// entry is written as READY; in memory it stays ACTIVE. Returns 0 when all
// bytes reached the file, else -1. Takes the queue lock.
int SaveQueue(WorkQueue* queue);
// As SaveQueue; on failure *error (when not null) receives the system's
// error number (0 when there is none).
int SaveQueueError(WorkQueue* queue, int* error);
// Logs "- Error: Could not save queue.dat: <reason>" (level 3) for an error
// of SaveQueueError; the queue in memory stays as it is and the next save
// writes it whole. Call without holding the queue lock (it prints).
void LogQueueSaveError(int error);

// Used by LoadQueue: queue->version holds the version word read from the
// file, which is one of the older layouts; rereads queue.dat in that layout
// into the queue and saves it in the current one. Returns SaveQueue's result,
// or -1 when the file cannot be reread.
int ConvertQueue(WorkQueue* queue);

// Circular search: looks at the entries after *index (after 9 comes 0) and
// ends with *index itself. Returns 0 and sets *index to the first entry with
// the status, or -1 and leaves *index. Takes the queue lock.
//
// To visit every entry of one status once in ascending order, start with
// index 9 and stop when the search fails or returns an index not above the
// one visited last.
int FindNextEntry(WorkQueue* queue, uint32_t status, uint32_t* index);

// Sets entry index to EMPTY (nothing else in it changes) and saves. Returns
// -1 for an index above 9 (nothing changes), else SaveQueue's result. Takes
// the queue lock.
int ClearEntry(WorkQueue* queue, uint32_t index);

// Start-up check: every entry with an unknown status (above 4) is reported
// and cleaned up with clean. Call without holding the lock.
void CheckQueue(WorkQueue* queue, UnitCleaner clean);

// Number of DONE entries in the saved queue.dat (not the queue in memory)
// whose serverAddress equals address; 0 when the file cannot be loaded.
uint32_t CountFinishedFor(uint32_t address);
