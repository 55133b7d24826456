// Fuzz target: queue.dat in any layout (the current one and the four older
// ones it converts), read by LoadQueue from the working directory. A queue
// that loads must save; the saved file must load back to the same queue
// (a running unit is stored as waiting) and save to the same bytes; and the
// report must build.
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "queue/queue.h"
#include "queue/report.h"
#include "v3/time.h"

namespace {

void NoSleep(uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vnxfuzz::EnterWorkDir("queue");
  // The load's short pause does nothing for a fuzzer.
  static v3ClockTable quick = *v3ClockSystem();
  quick.sleepSeconds = NoSleep;
  quick.sleepMicroseconds = NoSleep;
  v3ClockInstall(&quick);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vnxfuzz::PutFile(QUEUE_FILE_NAME, data, size);
  WorkQueue* queue = LoadQueue();
  if (queue == nullptr) return 0;

  FUZZ_CHECK(SaveQueue(queue) == 0);
  const std::string saved = vnxfuzz::GetFile(QUEUE_FILE_NAME);
  FUZZ_CHECK(saved.size() == QUEUE_FILE_SIZE);
  WorkQueue* again = LoadQueue();
  FUZZ_CHECK(again != nullptr);
  // Old layouts are converted to the current version; any newer version
  // word is read as the current layout and kept.
  FUZZ_CHECK(again->version == queue->version && again->version >= QUEUE_VERSION);
  for (uint32_t i = 0; i < QUEUE_SLOTS; i++) {
    const uint32_t status = queue->entries[i].status;
    FUZZ_CHECK(again->entries[i].status == (status == QUEUE_ACTIVE ? QUEUE_READY : status));
    FUZZ_CHECK(memcmp(again->entries[i].unitHeader.bytes, queue->entries[i].unitHeader.bytes, WORK_HEADER_SIZE) == 0);
  }
  FUZZ_CHECK(SaveQueue(again) == 0);
  FUZZ_CHECK(vnxfuzz::GetFile(QUEUE_FILE_NAME) == saved);

  static char report[16384];
  BuildQueueReport(queue, report, sizeof report);
  FUZZ_CHECK(memchr(report, 0, sizeof report) != nullptr);
  uint32_t index = 9;
  for (uint32_t status = 0; status <= QUEUE_FETCHING; status++) FindNextEntry(queue, status, &index);
  FUZZ_CHECK(index < QUEUE_SLOTS);

  FreeQueue(again);
  FreeQueue(queue);
  return 0;
}
