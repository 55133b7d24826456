// The orderly end of the process: the exit statuses, the signal thread that
// takes the four stop signals (SIGINT, SIGTERM, SIGHUP and SIGQUIT), the
// shutdown state the client thread polls, and the core of the unit being
// run, which a shutdown stops too. Start-up, the work loop and the core
// runner all use it; it uses none of them.
#pragma once

#include "v3/process.h"

// Exit statuses of the process. A script or service manager reads them:
// success and an orderly stop by a stop signal give 0, a one-shot mode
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

// The orderly end: prints the signal notice (LOG_DIAGNOSTIC) and the
// shutdown line, then exits with the status recorded by SetExitStatus (0
// when none was). SIGTERM, SIGHUP and SIGQUIT are the same stop and pass a
// SIGTERM on to the core of the unit being run (SignalMainCore); SIGINT is
// not passed on (from a terminal it reaches the core's process group
// itself).
// Safe to call from any ordinary thread; never call it from an asynchronous
// signal handler (use the signal thread).
void SignalHandler(int signalNumber);

// true once the orderly end has begun or a stop signal waits for the signal
// thread: the client is being stopped. Callable from any thread.
bool ShutdownStarted();

// Ends the process in order by sending SIGTERM to the client's own process;
// the signal thread then runs SignalHandler. Callable from any thread.
void RequestShutdown();

// Blocks the four stop signals for the calling thread and every thread
// created after it. Called by main before any other thread starts, so that only the
// signal thread ever takes these signals. Returns 0 or -1.
int BlockShutdownSignals();

// Starts the thread that waits for the stop signals and runs SignalHandler
// for each. Returns 0, or -1 when the thread could not be started.
int StartSignalThread();

// Records the shell child of the client thread's unit run (0 once it has
// ended), for SignalMainCore. Written only by that run's RunCore; clean-up
// runs are never recorded. Any thread.
void SetMainCore(v3ProcessHandle child);

// Sends signal to the core of the client thread's run now going on, if any
// (a shutdown of the client stops its core too); clean-up runs are left
// alone. 0 when a core was signalled, -1 when none runs. Any thread.
int SignalMainCore(int signal);
