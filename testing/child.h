// The children of a test: one convention for how a child's end is reported,
// the shell's (its exit status 0..255, or 128 + the number of the signal
// that ended it; -1 for no end: not started, killed at a time-out, or still
// running), a bounded wait that never leaves a child behind, and a runner
// that stops its child by process ID on every way out of a test. Every test
// and benchmark waits for its children through these.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace vnxtest {

// A status from waitpid as the shell reports it: the exit status, or 128 +
// the signal number when a signal ended the child.
int ChildEndStatus(int waitStatus);

// Waits up to timeoutMs (below 0: without limit) for child pid to end and
// reaps it. A child that still runs then is killed (SIGKILL, to the process
// only) and reaped, so that no test leaves one behind. Returns its
// ChildEndStatus; -1 when it overstayed and was killed, or cannot be waited
// for (pid 0 or below, not a child of this process).
int WaitChild(pid_t pid, int timeoutMs);

// A child process, stopped when the object goes away. With group the child
// leads a process group of its own (vnxtest::StartInDir with ownGroup), and
// signals and the stop reach everything it started.
class Child {
 public:
  explicit Child(pid_t pid, bool group = false) : pid_(pid), group_(group) {}
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends signal to the child (its group); nothing once it has ended.
  void Signal(int signal);
  // Waits up to timeoutMs (below 0: without limit) for the end: its end
  // status, or -1 while it still runs.
  int Wait(int timeoutMs);
  // Ends the child: SIGCONT (a stopped child must see the signal) and
  // signal, up to graceMs for it to end, then SIGKILL. Returns its end
  // status (128 + SIGKILL when it had to be killed), or -1 when there was
  // no child. Later calls return the same.
  int Stop(int signal = SIGTERM, int graceMs = 10000);

 private:
  pid_t pid_;
  bool group_;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace vnxtest
