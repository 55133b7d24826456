// Console and log output: every human-readable line of the client goes to
// standard output and to VNXlog.txt through LogPrint or LogPrintRaw.
//
// The prints never filter; each call site compares `verbosity` with the
// message's level: if (verbosity >= 3) LogPrint("+ Working ...\n");
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// Output level 1..9, default 3. Set once at start-up, read everywhere (also
// by the signal thread, which may already run while the arguments are read).
extern std::atomic<uint32_t> verbosity;
// Non-zero while output also goes to standard output.
extern uint32_t consoleOutput;
// The open log stream, or null when no log could be opened.
extern FILE* logFile;
// The last time stamp made by MakeTimestamp.
extern char timestampText[64];

// Opens (and rotates at 50000 bytes) the log; sets logFile. Returns 0.
int OpenLogFile();

// printf-formats and writes to the console (when consoleOutput) and the log,
// flushing both. No time stamp, no length limit. Thread-safe.
void LogPrintRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-formats into at most 255 characters, puts the short time stamp and a
// blank in front when the previous LogPrint ended a line, and writes the
// result with LogPrintRaw. Thread-safe.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills timestampText with "[hh:mm:ss]" (longForm 0) or "[Month d hh:mm:ss]"
// (longForm 1) for the current UTC time; returns its length.
int MakeTimestamp(int longForm);
