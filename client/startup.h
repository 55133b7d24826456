// Program start-up: the command line and its run modes, the banner, usage
// and licence texts, the start-up sequence that prepares log, settings,
// status page, work directory and work queue, and the orderly end of the
// process (SignalHandler / RequestShutdown).
#pragma once

#include <atomic>
#include <cstdint>

#include "client/options.h"

struct WorkQueue;

constexpr const char CLIENT_VERSION[] = "3.24";

// Run modes; only start-up sets them, the last mode option wins.
enum RunMode : uint32_t {
  RUN_NORMAL = 100,
  RUN_CONFIGURE = 101,
  RUN_DELETE_UNIT = 102,
  RUN_SEND_RESULTS = 103,
  RUN_QUEUE_INFO = 104,
};

// What start-up hands the client thread. One instance for the whole process.
struct RunRequest {
  uint32_t mode;       // a RunMode value
  uint32_t index;      // DeleteUnit: the index; SendResults: 1 = all, 0 = sendIndex
  uint32_t sendIndex;  // SendResults with index 0: the unit to send
  uint32_t ready;      // 1 once ClientStartup has finished
  WorkQueue* queue;    // the process's queue, loaded by ClientStartup, never released
};

// Runs the start-up sequence (flavour, arguments, log, banner, settings,
// MyVornex.html, work directory, queue into request->queue). Returns 0; a bad argument or a
// fatal error ends the process itself. Main thread only, before any other
// thread exists.
int ClientStartup(int argc, char** argv, RunRequest* request);

// Parses argv[1..argc-1] into request and the option flags. Returns 0 when
// every argument was accepted, -1 after printing (console only) why the
// first bad one was refused. -license prints the licence and exits 0.
int ParseArguments(int argc, char** argv, RunRequest* request);

// Fixed texts. PrintUsage and PrintLicense print to the console only;
// PrintBanner goes to console and log.
void PrintUsage();
void PrintBanner();
void PrintLicense();

// Exit statuses of the process. A script or service manager reads them:
// success and an orderly stop by SIGTERM/SIGINT give 0, a one-shot mode
// that did not do what was asked (or a full work queue) 1, a refused
// command line 2, a fatal start-up error -1 (255 to the parent).
inline constexpr int EXIT_SUCCESS_STATUS = 0;
inline constexpr int EXIT_FAILED_STATUS = 1;
inline constexpr int EXIT_BAD_COMMAND_LINE = 2;
inline constexpr int EXIT_FATAL_STATUS = -1;

// Records the status the next orderly end (SignalHandler) exits with; 0
// until set. A failed one-shot mode sets EXIT_FAILED_STATUS and then calls
// RequestShutdown. Callable from any thread.
void SetExitStatus(int status);

// The orderly end: prints the signal notice (level 6) and the shutdown line,
// then exits with the status recorded by SetExitStatus (0 when none was); a
// SIGTERM is passed on to the core of the unit being run (SignalMainCore).
// Safe to call from any ordinary thread; never call it from an asynchronous
// signal handler (use the signal thread).
void SignalHandler(int signalNumber);

// true once the orderly end has begun or a SIGTERM or SIGINT waits for the
// signal thread: the client is being stopped. Callable from any thread.
bool ShutdownStarted();

// Ends the process in order by sending SIGTERM to the client's own process;
// the signal thread then runs SignalHandler. Callable from any thread.
void RequestShutdown();

// Blocks SIGINT and SIGTERM for the calling thread and every thread created
// after it. Called by main before any other thread starts, so that only the
// signal thread ever takes these signals. Returns 0 or -1.
int BlockShutdownSignals();

// Starts the thread that waits for SIGINT/SIGTERM and runs SignalHandler
// for each. Returns 0, or -1 when the thread could not be started.
int StartSignalThread();
