// The queue report and the purge of the whole queue.
#include "queue/report.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "client/log.h"
#include "v3/str.h"

namespace {

// Status words of the report, indexed by status value.
constexpr const char* kStatusWords[] = {"EMPTY", "READY", "DONE", "ACTIVE", "FETCHING"};
// AppendLine indexes the table with any status up to QUEUE_FETCHING, so it needs exactly one word
// for each value from 0 to 4.
static_assert(sizeof kStatusWords / sizeof kStatusWords[0] == QUEUE_FETCHING + 1);

// Appends to a bounded text; remembers when something did not fit.
struct Text {
  char* data;
  size_t size;
  // Characters of the pieces that fitted whole, without the terminating zero; the next piece
  // starts here.
  size_t length;
  bool overflow;
};

void Append(Text& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(Text& t, const char* format, ...) {
  // After one piece was cut nothing more is added, so the text never continues behind a gap.
  if (t.overflow) return;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(t.data + t.length, t.size - t.length, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted without the zero: with 10 bytes left, 9 characters fit
  // and 10 do not. A cut piece stays in the text but is not counted in length.
  if (n < 0 || size_t(n) >= t.size - t.length) {
    t.overflow = true;
    t.data[t.size - 1] = '\0';
    return;
  }
  t.length += size_t(n);
}

CalendarTime Calendar(const v3Time& t) {
  CalendarTime c{};
  // The month indexes MONTH_NAMES, so a time that cannot be converted becomes all zeros and prints
  // as day 1 of the first month.
  if (v3TimeToCalendar(&c, t) != 0 || c.month > 11) c = CalendarTime{};
  return c;
}

void AppendLine(Text& t, const QueueEntry& e, uint32_t index, bool current) {
  char word[24];
  if (e.status <= QUEUE_FETCHING)
    std::snprintf(word, sizeof word, "%s", kStatusWords[e.status]);
  else
    std::snprintf(word, sizeof word, "UNKNOWN:%02u", e.status);
  Append(t, "%02d %c%-9s", int(index), current ? '*' : ' ', word);
  // An empty or reserved slot has no unit to describe, so its line ends here.
  if (e.status == QUEUE_EMPTY || e.status == QUEUE_FETCHING) {
    Append(t, "\n");
    return;
  }
  char name[WH_CORE_NAME_SIZE + 1];
  EntryCoreName(e, name);
  // The name comes from the work server: shown with its control
  // characters escaped, so it can neither forge a line nor drive the
  // terminal.
  char shown[WH_CORE_NAME_SIZE * V3_ESCAPE_GROWTH + 1];
  v3StrEscapeControls(shown, sizeof shown, name);
  uint32_t a = EntryServerAddress(e);
  Append(t, " \"%10s\" (%x) %u.%u.%u.%u:%u  ", shown, EntryCoreNumber(e), a >> 24, (a >> 16) & 0xff,
         (a >> 8) & 0xff, a & 0xff, EntryServerPort(e));
  CalendarTime d = Calendar(e.downloadTime);
  Append(t, "%s %u %02u:%02u:%02u", MONTH_NAMES[d.month], d.day + 1, d.hour, d.minute, d.second);
  if (e.status == QUEUE_DONE) {
    CalendarTime c = Calendar(e.completionTime);
    Append(t, "->%s %u %02u:%02u:%02u\n", MONTH_NAMES[c.month], c.day + 1, c.hour, c.minute, c.second);
  } else if ((e.status == QUEUE_READY || e.status == QUEUE_ACTIVE) && e.hasDeadline != 0) {
    CalendarTime dl = Calendar(e.deadlineTime);
    Append(t, " | %s %u %02u:%02u\n", MONTH_NAMES[dl.month], dl.day + 1, dl.hour, dl.minute);
  } else {
    Append(t, "\n");
  }
}

}  // namespace

int BuildQueueReport(WorkQueue* queue, char* text, size_t size) {
  if (text == nullptr || size == 0) return -1;
  // Emptied before the queue is checked, because PrintQueue ignores the result and prints the text
  // in any case.
  text[0] = '\0';
  if (queue == nullptr) return -1;
  // Copied under the lock, formatted without it.
  WorkQueue* copy = new (std::nothrow) WorkQueue;
  if (copy == nullptr) return -1;
  {
    QueueGuard guard;
    *copy = *queue;
  }
  Text t{text, size, 0, false};
  Append(t, "CURRENT QUEUE: \n");
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) AppendLine(t, copy->entries[i], i, i == copy->currentIndex);
  delete copy;
  return t.overflow ? -1 : int(t.length);
}

int PrintQueue(WorkQueue* queue) {
  char report[QUEUE_REPORT_SIZE];
  BuildQueueReport(queue, report, sizeof report);
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Printing Queue Information\n");
  // The report passes as an argument, so a percent sign in a core name is not read as a format.
  LogPrintRaw("%s", report);
  return 0;
}

int PurgeQueue(WorkQueue* queue, UnitCleaner clean) {
  if (queue == nullptr || clean == nullptr) return -1;
  int result = 0;
  // Goes on after a failure, so one slot that cannot be cleaned does not keep the others.
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i)
    if (clean(queue, i) != 0) result = -1;
  return result;
}
