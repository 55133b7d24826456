// Processes, signals, exit and sleeping over the POSIX calls.
#include "v3/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

std::atomic<void (*)()> exitHook{nullptr};

}  // namespace

v3ProcessHandle v3ProcessId() { return v3ProcessHandle(uint32_t(getpid())); }

int v3ProcessSignal(v3ProcessHandle process, int signal) {
  const pid_t pid = pid_t(uint32_t(process));
  if (signal == 0) {
    // Probe: only "no such process" counts as absent.
    return (kill(pid, 0) == 0 || errno != ESRCH) ? 0 : -1;
  }
  if (signal != SIGINT && signal != SIGTERM && signal != SIGKILL) return -1;
  return kill(pid, signal) == 0 ? 0 : -1;
}

void v3ExitSetHook(void (*hook)()) { exitHook.store(hook); }

void v3Exit(int status) {
  if (auto hook = exitHook.exchange(nullptr)) hook();
  std::exit(status);
}

int v3SignalSet(int signal, void (*handler)(int)) {
  if (signal != SIGINT && signal != SIGTERM) return -1;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // persistent: no SA_RESETHAND
  return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

static void StopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  // A hang-up (the terminal or a service manager's reload) and a quit ask
  // for an end as a stop does, never for a core dump mid-write.
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGQUIT);
}

int v3SignalBlock() {
  sigset_t set;
  StopSignals(&set);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

bool v3SignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  sigset_t stops;
  StopSignals(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (sigismember(&stops, signal) == 1 && sigismember(&pending, signal) == 1) return true;
  return false;
}

int v3SignalWait(int* signal, int64_t timeoutMs) {
  if (!signal) return -1;
  sigset_t set;
  StopSignals(&set);
  for (;;) {
    int got;
    if (timeoutMs < 0) {
      got = sigwaitinfo(&set, nullptr);
    } else {
      struct timespec limit;
      limit.tv_sec = time_t(timeoutMs / 1000);
      limit.tv_nsec = long(timeoutMs % 1000) * 1000000L;
      got = sigtimedwait(&set, nullptr, &limit);
    }
    if (got > 0) {
      *signal = got;
      return 0;
    }
    // An unrelated handled signal interrupts the wait; an unbounded wait
    // simply resumes. A bounded one reports the interruption as a timeout
    // rather than silently extending its limit.
    if (errno == EINTR && timeoutMs < 0) continue;
    return -1;
  }
}

int v3Sleep(uint32_t ms) {
  const v3ClockTable* clock = v3ClockCurrent();
  if (ms >= 1000) {
    clock->sleepSeconds(ms / 1000);
    clock->sleepMicroseconds((ms % 1000) * 1000);
  } else {
    clock->sleepMicroseconds(ms * 1000);
  }
  return 0;
}
