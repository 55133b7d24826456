// Child processes: start a command text with /bin/sh -c, or a program with
// an argument vector, as a child of the caller (in the caller's process
// group, with default signal handling and no signal blocked, or isolated
// from the caller's session, descriptors and environment), wait for it,
// and signal the program the shell runs.
#pragma once

#include <cstdint>

#include "v3/process.h"

struct v3ConfinePlan;

// Starts "/bin/sh -c command" as a child process. The child stays in the
// caller's process group (a Ctrl-C at the terminal reaches it), gets an
// empty signal mask and the default handling of SIGINT, SIGTERM and SIGPIPE,
// whatever the caller has blocked or ignored. 0 with the child in *child;
// -1 when no process could be started. Thread-safe.
int v3SpawnShell(v3ProcessHandle* child, const char* command);

// As v3SpawnShell, with the child confined by plan (v3/confine.h) before it
// runs the shell; the caller stays unconfined. For both, the child is a
// child subreaper (orphans of its descendants come back to it) and is
// killed when the calling thread ends. A null plan confines
// nothing. A child that cannot be confined runs nothing and ends with the
// plan's refusedStatus. 0 with the child in *child; -1 when no process
// could be started. Thread-safe; plan is only read.
int v3SpawnShellConfined(v3ProcessHandle* child, const char* command, const v3ConfinePlan* plan);

// How v3SpawnShellWith sets up its child. Zero-filled means as
// v3SpawnShell, except outputFd, which must be set (-1 or a descriptor).
struct v3SpawnSetup {
  const v3ConfinePlan* plan;        // confinement (v3/confine.h); null for none
  // isolate 1: the child leads a new session and process group of its own
  // (no controlling terminal; its process group id is its process id, so
  // kill(-child, signal) reaches the group), its standard input is
  // /dev/null, every descriptor above 2 is closed before it runs the shell,
  // and its file mode creation mask is 077.
  int isolate;
  int outputFd;                     // >= 0: its standard output and error; -1: the caller's
  const char* const* environment;   // null-terminated "NAME=value" list; null: the caller's environment
};

// Starts "/bin/sh -c command" set up as setup says (signal handling as
// v3SpawnShell; the plan, when there is one, put in force last, after the
// session and descriptors and before the shell runs). A child that cannot
// be isolated or confined runs nothing and ends with the plan's
// refusedStatus (127 without a plan). 0 with the child in *child; -1 when
// no process could be started. Thread-safe; setup and what it points to
// are only read, and outputFd stays open in the caller.
int v3SpawnShellWith(v3ProcessHandle* child, const char* command, const v3SpawnSetup* setup);

// Starts the program arguments[0] (looked up in PATH when it holds no "/")
// with the null-terminated argument vector arguments, as a child process
// set up as by v3SpawnShell; no shell reads the arguments. 0 with the child
// in *child; -1 when no process could be started. A program that cannot be
// run ends the child with status 127. Thread-safe.
int v3SpawnProgram(v3ProcessHandle* child, const char* const* arguments);

// Waits for the child to end: timeoutMs < 0 waits without limit. 0 with the
// exit status (0..255; 0 when the child was ended by a signal) in
// *exitStatus; -1 when the time ran out (the child still runs); -2 when there
// is no such child. Thread-safe; each child is reaped once.
int v3SpawnWait(v3ProcessHandle child, int* exitStatus, int64_t timeoutMs);

// Sends signal (SIGINT, SIGTERM or SIGKILL) to the program that the child's
// shell runs: to the shell's own children while the child is still the
// shell (waiting up to one second for the shell to start its program), or to
// the child itself once the shell has replaced itself by the program. No
// other process of the process group is touched. 0, or -1 when nothing
// could be signalled.
int v3SpawnSignal(v3ProcessHandle child, int signal);
