// The work queue record, its byte layout in queue.dat, loading (with the
// conversion of the older layouts), saving, the circular search and the
// single-slot release, and the queue lock.
#include "queue/queue.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "client/log.h"
#include "v3/byteorder.h"
#include "v3/file.h"
#include "v3/mutex.h"
#include "v3/process.h"


namespace {

// ---- little-endian field access ----

uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  v3LoadLE32(&v, p);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  v3LoadLE64(&v, p);
  return v;
}
void Put32(uint8_t* p, uint32_t v) { v3StoreLE32(p, v); }
void Put64(uint8_t* p, uint64_t v) { v3StoreLE64(p, v); }
v3Time GetTime(const uint8_t* p) { return v3Time{int64_t(Get64(p)), Get64(p + 8)}; }
void PutTime(uint8_t* p, const v3Time& t) {
  Put64(p, uint64_t(t.seconds));
  Put64(p + 8, t.fraction);
}

// ---- the queue lock: one v3Mutex made re-entrant for its holder ----

v3Mutex queueMutex;
std::atomic<std::thread::id> queueOwner;
static_assert(std::atomic<std::thread::id>::is_always_lock_free);
uint32_t queueDepth = 0;  // touched only by the holder

// Layout sizes of the older queue files.
constexpr size_t UNVERSIONED_SIZE = 7012;     // current index, then entries
constexpr size_t OLD_HEAD_SIZE = 8;           // version, current index
constexpr size_t OLD_ENTRY_SIZE = 684;        // entries without deadlineTime
constexpr uint32_t DEFAULT_RESULTS_PORT = 8080;

// Reads up to size bytes of queue.dat into out (the rest zero). Returns 0,
// or -1 when the file cannot be opened.
int ReadQueueFile(uint8_t* out, size_t size) {
  std::memset(out, 0, size);
  FILE* f = v3FileStreamOpen(QUEUE_FILE_NAME, "rb");
  if (f == nullptr) return -1;
  size_t got = std::fread(out, 1, size, f);
  (void)got;  // a short file reads as if the missing bytes were zero
  std::fclose(f);
  return 0;
}

void ZeroAllButVersion(WorkQueue* queue) {
  uint32_t version = queue->version;
  *queue = WorkQueue{};
  queue->version = version;
}

}  // namespace

void QueueLock() {
  std::thread::id self = std::this_thread::get_id();
  if (queueOwner.load(std::memory_order_acquire) == self) {
    ++queueDepth;
    return;
  }
  v3MutexLock(&queueMutex, V3_MUTEX_WAIT);
  queueOwner.store(self, std::memory_order_release);
  queueDepth = 1;
}

void QueueUnlock() {
  if (queueOwner.load(std::memory_order_acquire) != std::this_thread::get_id()) return;
  if (--queueDepth > 0) return;
  queueOwner.store(std::thread::id(), std::memory_order_release);
  v3MutexUnlock(&queueMutex);
}

void EntryCoreName(const QueueEntry& e, char out[WH_CORE_NAME_SIZE + 1]) {
  std::memcpy(out, e.unitHeader.bytes + WH_CORE_NAME, WH_CORE_NAME_SIZE);
  out[WH_CORE_NAME_SIZE] = '\0';
}

void EncodeEntry(const QueueEntry& e, uint8_t out[QUEUE_ENTRY_SIZE]) {
  Put32(out + QE_STATUS, e.status);
  PutTime(out + QE_DOWNLOAD_TIME, e.downloadTime);
  PutTime(out + QE_COMPLETION_TIME, e.completionTime);
  Put32(out + QE_HAS_DEADLINE, e.hasDeadline);
  Put32(out + QE_FINISHED_MARK, e.finishedMark);
  std::memcpy(out + QE_CORE_LOCATION, e.coreLocation, QE_CORE_LOCATION_SIZE);
  out[QE_CORE_FLAGS] = e.coreFlags;
  std::memcpy(out + QE_UNIT_HEADER, e.unitHeader.bytes, WORK_HEADER_SIZE);
  PutTime(out + QE_DEADLINE_TIME, e.deadlineTime);
}

void DecodeEntry(QueueEntry& e, const uint8_t in[QUEUE_ENTRY_SIZE]) {
  e.status = Get32(in + QE_STATUS);
  e.downloadTime = GetTime(in + QE_DOWNLOAD_TIME);
  e.completionTime = GetTime(in + QE_COMPLETION_TIME);
  e.hasDeadline = Get32(in + QE_HAS_DEADLINE);
  e.finishedMark = Get32(in + QE_FINISHED_MARK);
  std::memcpy(e.coreLocation, in + QE_CORE_LOCATION, QE_CORE_LOCATION_SIZE);
  e.coreLocation[QE_CORE_LOCATION_SIZE] = '\0';
  e.coreFlags = in[QE_CORE_FLAGS];
  std::memcpy(e.unitHeader.bytes, in + QE_UNIT_HEADER, WORK_HEADER_SIZE);
  e.deadlineTime = GetTime(in + QE_DEADLINE_TIME);
}

void EncodeQueue(const WorkQueue& q, uint8_t out[QUEUE_FILE_SIZE]) {
  Put32(out + QF_VERSION, q.version);
  Put32(out + QF_CURRENT_INDEX, q.currentIndex);
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) EncodeEntry(q.entries[i], out + QF_ENTRIES + i * QUEUE_ENTRY_SIZE);
  Put32(out + QF_PERF_FRACTION, std::bit_cast<uint32_t>(q.perfFraction));
  Put32(out + QF_PERF_SAMPLES, q.perfSamples);
}

void DecodeQueue(WorkQueue& q, const uint8_t in[QUEUE_FILE_SIZE]) {
  q.version = Get32(in + QF_VERSION);
  q.currentIndex = Get32(in + QF_CURRENT_INDEX);
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) DecodeEntry(q.entries[i], in + QF_ENTRIES + i * QUEUE_ENTRY_SIZE);
  q.perfFraction = std::bit_cast<float>(Get32(in + QF_PERF_FRACTION));
  q.perfSamples = Get32(in + QF_PERF_SAMPLES);
}

WorkQueue* NewQueue() {
  WorkQueue* q = new (std::nothrow) WorkQueue{};
  if (q != nullptr) q->version = QUEUE_VERSION;
  return q;
}

void FreeQueue(WorkQueue* queue) { delete queue; }

WorkQueue* LoadQueue() {
  FILE* f = v3FileStreamOpen(QUEUE_FILE_NAME, "rb");
  if (f == nullptr) return nullptr;
  WorkQueue* q = new (std::nothrow) WorkQueue{};
  static_assert(QUEUE_FILE_SIZE < 8192);
  uint8_t image[QUEUE_FILE_SIZE] = {};
  if (q == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  size_t got = std::fread(image, 1, 4, f);
  uint32_t version = Get32(image);
  if (version > 323) {
    if (got == 4) got = std::fread(image + 4, 1, QUEUE_FILE_SIZE - 4, f);
    v3Sleep(150);
    std::fclose(f);
    DecodeQueue(*q, image);
  } else {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Old queue version detected... converting\n");
    std::fclose(f);
    q->version = version;
    if (ConvertQueue(q) != 0) {
      FreeQueue(q);
      return nullptr;
    }
  }
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Loaded queue successfully.\n");
  return q;
}

int ConvertQueue(WorkQueue* queue) {
  uint32_t v = queue->version;
  ZeroAllButVersion(queue);
  uint8_t scratch[QUEUE_FILE_SIZE];
  bool versioned = v >= 10;
  if (versioned && clientLog.verbosity >= LOG_PROGRESS) LogPrint("Queue v%.02f detected... converting\n", double(v) / 100.0);
  if (ReadQueueFile(scratch, versioned ? QUEUE_FILE_SIZE : UNVERSIONED_SIZE) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Couldn't load old queue for conversion\n");
    return -1;
  }
  if (!versioned) {
    // No version word: the current index, then the ten entries; only units
    // that still matter (waiting or finished) are kept.
    queue->currentIndex = Get32(scratch);
    for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
      const uint8_t* src = scratch + 4 + i * QUEUE_ENTRY_SIZE;
      uint32_t status = Get32(src + QE_STATUS);
      if (status == QUEUE_READY || status == QUEUE_DONE) DecodeEntry(queue->entries[i], src);
    }
  } else if (v >= 215 && v <= 299) {
    // The current layout, but the results server may be missing: it was kept
    // in the word that now holds hasDeadline.
    DecodeQueue(*queue, scratch);
    for (QueueEntry& e : queue->entries) {
      uint32_t oldWord = e.hasDeadline;
      if (EntryServerAddress(e) == 0) WorkHeaderSet32(e.unitHeader, WH_SERVER_ADDRESS, oldWord);
      if (EntryServerPort(e) == 0) WorkHeaderSet32(e.unitHeader, WH_SERVER_PORT, DEFAULT_RESULTS_PORT);
      // A word other than 0 or 1 there is an old address, not a deadline
      // flag; left as it is, every such unit would look expired.
      if (oldWord > 1) e.hasDeadline = 0;
    }
  } else {
    // 684-byte entries: no deadlineTime, so no unit carries a deadline.
    queue->currentIndex = Get32(scratch + 4);
    uint8_t entry[QUEUE_ENTRY_SIZE];
    for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
      std::memset(entry, 0, sizeof entry);
      std::memcpy(entry, scratch + OLD_HEAD_SIZE + i * OLD_ENTRY_SIZE, OLD_ENTRY_SIZE);
      DecodeEntry(queue->entries[i], entry);
      queue->entries[i].hasDeadline = 0;
    }
  }
  queue->version = QUEUE_VERSION;
  queue->perfFraction = 0.0f;
  queue->perfSamples = 0;
  return SaveQueue(queue);
}

int SaveQueue(WorkQueue* queue) { return SaveQueueError(queue, nullptr); }

int SaveQueueError(WorkQueue* queue, int* error) {
  if (error) *error = 0;
  if (queue == nullptr) return -1;
  uint8_t image[QUEUE_FILE_SIZE];
  QueueGuard guard;
  EncodeQueue(*queue, image);
  // A unit being worked on is stored as waiting, so that a client stopped
  // during a core run runs it again. Only the file is changed: in memory it
  // stays ACTIVE, or a save by the other thread in the middle of a core run
  // would make the running unit look like a waiting one (to the deadline
  // pass and to the deadline check of the core supervision).
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
    uint8_t* status = image + QF_ENTRIES + i * QUEUE_ENTRY_SIZE + QE_STATUS;
    if (queue->entries[i].status == QUEUE_ACTIVE) Put32(status, QUEUE_READY);
  }
  // Written while still holding the lock, so that two saves cannot overtake
  // each other and leave the older image on disk.
  errno = 0;
  if (v3FileReplace(QUEUE_FILE_NAME, image, QUEUE_FILE_SIZE, 0644) == 0) return 0;
  if (error) *error = errno;
  return -1;
}

void LogQueueSaveError(int error) {
  if (clientLog.verbosity >= LOG_PROGRESS)
    LogPrint("- Error: Could not save %s: %s\n", QUEUE_FILE_NAME, error != 0 ? std::strerror(error) : "unknown error");
}

int FindNextEntry(WorkQueue* queue, uint32_t status, uint32_t* index) {
  if (queue == nullptr || index == nullptr) return -1;
  QueueGuard guard;
  uint32_t start = *index < QUEUE_SLOTS - 1 ? *index + 1 : 0;
  for (uint32_t n = 0; n < QUEUE_SLOTS; ++n) {
    uint32_t i = (start + n) % QUEUE_SLOTS;
    if (queue->entries[i].status == status) {
      *index = i;
      return 0;
    }
  }
  return -1;
}

int ClearEntry(WorkQueue* queue, uint32_t index) {
  if (queue == nullptr || index >= QUEUE_SLOTS) return -1;
  QueueGuard guard;
  queue->entries[index].status = QUEUE_EMPTY;
  return SaveQueue(queue);
}

void CheckQueue(WorkQueue* queue, UnitCleaner clean) {
  if (queue == nullptr || clean == nullptr) return;
  uint32_t unknown[QUEUE_SLOTS];
  {
    QueueGuard guard;
    for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) unknown[i] = queue->entries[i].status;
  }
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
    if (unknown[i] <= QUEUE_FETCHING) continue;
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Deleting unknown item (%u) from queue position #%u\n", unknown[i], i);
    clean(queue, i);
  }
}

uint32_t CountFinishedFor(uint32_t address) {
  WorkQueue* saved = LoadQueue();
  if (saved == nullptr) return 0;
  uint32_t count = 0;
  for (const QueueEntry& e : saved->entries)
    if (e.status == QUEUE_DONE && EntryServerAddress(e) == address) ++count;
  FreeQueue(saved);
  return count;
}
