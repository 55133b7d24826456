// Processes, signals, process exit and sleeping for the runtime library.
// All functions may be called from any thread; results are 0 for success
// and -1 for failure unless stated otherwise.
#pragma once

#include <cstdint>

#include "v3/time.h"

// A process handle: the process id in the low 32 bits. 0 addresses the
// caller's whole process group.
using v3ProcessHandle = uint64_t;

// The calling process's handle.
v3ProcessHandle v3ProcessId();

// Signal 0 probes (-1 only when no such process exists); SIGINT, SIGTERM and
// SIGKILL are sent (-1 if sending fails); any other number gives -1 and
// nothing is sent.
int v3ProcessSignal(v3ProcessHandle process, int signal);

// Registers the function v3Exit runs before ending the process (the
// networking library releases its resolver lock there). One hook; a later
// call replaces it, null removes it. Thread-safe.
void v3ExitSetHook(void (*hook)());

// Runs the exit hook, then ends the process through the normal exit, so that
// buffered output streams are flushed.
[[noreturn]] void v3Exit(int status);

// Installs a persistent handler for SIGINT or SIGTERM; -1 for any other
// signal or when the system refuses.
int v3SignalSet(int signal, void (*handler)(int));

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT (the stop signals) in the
// calling thread; threads it creates later inherit the mask. Call it in the main thread before starting any other, so
// that the signals stay pending for v3SignalWait instead of interrupting an
// arbitrary thread. 0 or -1.
int v3SignalBlock();

// true when a stop signal is pending for the process or the calling
// thread (blocked and not yet consumed by v3SignalWait). Thread-safe.
bool v3SignalPending();

// Waits until a stop signal is pending (all must be blocked in every
// thread, see v3SignalBlock) and consumes it. timeoutMs < 0 waits without
// limit. 0 with the signal number in *signal; -1 on timeout or failure.
int v3SignalWait(int* signal, int64_t timeoutMs);

// Sleeps ms milliseconds: whole seconds first, then the rest in
// microseconds. Goes through the clock table of v3/time.h; with the
// system's sleeps it never returns before ms have passed on the monotonic
// clock, even when the system's sleep call fails. Returns 0.
int v3Sleep(uint32_t ms);
