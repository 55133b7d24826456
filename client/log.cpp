// Console and log output: LogPrint / LogPrintRaw write every human-readable
// line to standard output and to VNXlog.txt, flushing both, and
// the log is rotated once it has grown to 50000 bytes: when it is opened, and
// at the end of a line while the client runs.
#include "client/log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "v3/file.h"
#include "v3/mutex.h"
#include "v3/time.h"

ClientLog clientLog;

namespace {

constexpr const char LOG_NAME[] = "VNXlog.txt";
constexpr const char LOG_PREVIOUS[] = "VNXlog-Prev.txt";
constexpr const char LOG_FALLBACK[] = "VNXlog2.txt";
constexpr int64_t LOG_ROTATE_SIZE = 50000;
constexpr size_t LOG_LINE_MAX = 255;

// The log's private state.
struct LogState {
  // Serialises the prints of all threads, and the fields below with them.
  // Never held while another lock is taken: the prints call nothing that
  // locks.
  v3Mutex lock{};
  // Whether the last LogPrint ended a line, so that the next one begins
  // with a time stamp.
  bool atLineStart = true;
  // True while clientLog.logFile is VNXlog.txt itself (not the VNXlog2.txt
  // fallback); only that log is rotated.
  bool isMain = false;
  // Whether the last text written to the log ended a line.
  bool endedLine = true;
};
LogState logState;

// Fills out with the short or long stamp for the current UTC time; returns
// the length (0 when the clock cannot be read).
int FormatStamp(char* out, size_t size, int longForm) {
  v3Time now{};
  CalendarTime cal{};
  if (v3TimeNow(&now) != 0 || v3TimeToCalendar(&cal, now) != 0) {
    out[0] = '\0';
    return 0;
  }
  int n;
  if (longForm)
    n = snprintf(out, size, "[%s %u %02u:%02u:%02u]", MONTH_NAMES[cal.month % 12], cal.day + 1,
                 cal.hour, cal.minute, cal.second);
  else
    n = snprintf(out, size, "[%02u:%02u:%02u]", cal.hour, cal.minute, cal.second);
  return n < 0 ? 0 : n;
}

// The log files never follow a link planted at their name (see
// v3FileStreamOpen): such a name is replaced or refused, never written into.
FILE* OpenNew(const char* name) { return v3FileStreamOpen(name, "w+"); }

// Makes file the log; the signal thread may already be printing.
void UseLogFile(FILE* file, bool isMain) {
  v3MutexGuard guard(&logState.lock);
  clientLog.logFile = file;
  logState.isMain = isMain;
}

// A client runs for months without a restart, so the log is also rotated
// while it runs, not only when it opens: before a write that starts a new
// line (or once a line has gone on far beyond the limit), a VNXlog.txt of
// 50000 bytes or more becomes VNXlog-Prev.txt and a new VNXlog.txt starts
// with its opening line. The caller holds logState.lock.
void RotateIfFullLocked() {
  if (!clientLog.logFile || !logState.isMain) return;
  long size = ftell(clientLog.logFile);
  if (size < LOG_ROTATE_SIZE || (!logState.endedLine && size < LOG_ROTATE_SIZE + 4096)) return;
  fclose(clientLog.logFile);
  v3FileDelete(LOG_PREVIOUS);
  v3FileRename(LOG_NAME, LOG_PREVIOUS);
  clientLog.logFile = OpenNew(LOG_NAME);
  if (!clientLog.logFile) return;
  char stamp[64];
  FormatStamp(stamp, sizeof stamp, 1);
  fprintf(clientLog.logFile, "\n\n--- Opening Log file %s \n\n", stamp);
  fflush(clientLog.logFile);
}

// Writes text to the console and the log; the caller holds logState.lock.
void WriteLocked(const char* text, size_t length) {
  if (clientLog.consoleOutput) {
    fwrite(text, 1, length, stdout);
    fflush(nullptr);
  }
  if (clientLog.logFile && length > 0) {
    RotateIfFullLocked();
    if (!clientLog.logFile) return;
    fwrite(text, 1, length, clientLog.logFile);
    fflush(clientLog.logFile);
    logState.endedLine = text[length - 1] == '\n';
  }
}

}  // namespace

FILE* SwapLogFile(FILE* file) {
  v3MutexGuard guard(&logState.lock);
  FILE* old = clientLog.logFile;
  clientLog.logFile = file;
  logState.isMain = false;
  return old;
}

int MakeTimestamp(int longForm) {
  return FormatStamp(clientLog.timestampText, sizeof clientLog.timestampText, longForm);
}

void LogPrintRaw(const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  char* text = small;
  if (size_t(n) >= sizeof small) {
    text = static_cast<char*>(malloc(size_t(n) + 1));
    if (!text) return;
    va_start(args, format);
    vsnprintf(text, size_t(n) + 1, format, args);
    va_end(args);
  }
  {
    v3MutexGuard guard(&logState.lock);
    WriteLocked(text, size_t(n));
  }
  if (text != small) free(text);
}

void LogPrint(const char* format, ...) {
  char text[LOG_LINE_MAX + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = strlen(text);

  v3MutexGuard guard(&logState.lock);
  if (logState.atLineStart) {
    char line[64 + 1 + sizeof text];
    int stamp = FormatStamp(line, 64, 0);
    line[stamp] = ' ';
    memcpy(line + stamp + 1, text, length);
    WriteLocked(line, size_t(stamp) + 1 + length);
  } else {
    WriteLocked(text, length);
  }
  logState.atLineStart = length > 0 && text[length - 1] == '\n';
}

int OpenLogFile() {
  v3FileInfoRecord info{};
  bool rotate = v3FileInfo(&info, LOG_NAME) != 0 || info.size >= LOG_ROTATE_SIZE;
  FILE* file;
  if (rotate) {
    v3FileDelete(LOG_PREVIOUS);
    v3FileRename(LOG_NAME, LOG_PREVIOUS);  // a failed rename is ignored
    file = OpenNew(LOG_NAME);
  } else {
    file = v3FileStreamOpen(LOG_NAME, "a+");
  }
  if (!file) {
    if (v3FileDelete(LOG_NAME) == 0) {
      file = OpenNew(LOG_NAME);
      UseLogFile(file, false);
      if (file && clientLog.verbosity >= LOG_PROGRESS)
        LogPrint("\nVornex was originally unable to open %s, so it was deleted and a new copy started.\n",
                 LOG_NAME);
    }
  }
  FILE* fallback = nullptr;
  if (!file) {
    file = fallback = OpenNew(LOG_FALLBACK);
    UseLogFile(file, false);
    if (file && clientLog.verbosity >= LOG_PROGRESS) {
      LogPrint("\nThe file %s has been locked by the operating system and cannot be\n opened for writing (possibly because it is open in another application).\n",
               LOG_NAME);
      LogPrint("Before you next run Vornex, please ensure %s is not open anywhere,\n or simply delete it. For now, %s will be used.\n",
               LOG_NAME, LOG_FALLBACK);
    }
  }
  UseLogFile(file, file && file != fallback);
  MakeTimestamp(1);
  LogPrintRaw("\n\n--- Opening Log file %s \n\n", clientLog.timestampText);
  return 0;
}
