// Console and log output: every human-readable line of the client goes to
// standard output and to VNXlog.txt through LogPrint or LogPrintRaw.
//
// The prints never filter; each call site compares `verbosity` with the
// message's level: if (verbosity >= LOG_PROGRESS) LogPrint("+ Working ...\n");
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// The levels messages are printed at: a message of level n appears when
// `verbosity` is n or more (1..9, default 3). A few messages appear at every
// level and compare nothing.
enum LogLevel : uint32_t {
  LOG_FATAL = 2,       // the two fatal errors that end the client
  LOG_PROGRESS = 3,    // normal progress and most errors, shown by default
  LOG_DETAIL = 4,      // extra details of a step
  LOG_CONNECT = 5,     // each connection made
  LOG_DIAGNOSTIC = 6,  // diagnostics and signal notices
  LOG_INNER = 8,       // the core's command line, payload sizes
  LOG_TRACE = 9,       // protocol traces
};

// The log's shared state: the one process record. The lock that keeps
// prints whole and the line state are private to the log module.
struct ClientLog {
  // Output level 1..9, default 3. Set once at start-up, read everywhere
  // (also by the signal thread, which may already run while the arguments
  // are read).
  std::atomic<uint32_t> verbosity{3};
  // Non-zero while output also goes to standard output.
  uint32_t consoleOutput = 0;
  // The open log stream, or null when no log could be opened. Change it with
  // SwapLogFile while other threads may print.
  FILE* logFile = nullptr;
  // The last time stamp made by MakeTimestamp.
  char timestampText[64] = {};
};

// The process's log.
extern ClientLog clientLog;

// Makes file the log stream (null: none) under the log's lock, so that a
// print of another thread never sees a stream being closed; returns the
// stream used before. The new stream is not rotated. Thread-safe.
FILE* SwapLogFile(FILE* file);

// Opens (and rotates at 50000 bytes) the log; sets clientLog.logFile. Returns 0.
int OpenLogFile();

// printf-formats and writes to the console (when consoleOutput) and the log,
// flushing both. No time stamp, no length limit. Thread-safe.
void LogPrintRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-formats into at most 255 characters, puts the short time stamp and a
// blank in front when the previous LogPrint ended a line, and writes the
// result with LogPrintRaw. Thread-safe.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills clientLog.timestampText with "[hh:mm:ss]" (longForm 0) or "[Month d hh:mm:ss]"
// (longForm 1) for the current UTC time; returns its length.
int MakeTimestamp(int longForm);
