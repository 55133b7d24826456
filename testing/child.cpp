// The children of a test (see testing/child.h).
#include "testing/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vnxtest {

int ChildEndStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

namespace {

// Waits up to timeoutMs (below 0: without limit) for pid; its end status, or
// -1 when it still runs then (*running is set; it is left running) or
// cannot be waited for.
int WaitUpTo(pid_t pid, int timeoutMs, bool* running = nullptr) {
  if (running != nullptr) *running = false;
  if (pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (got == pid) return ChildEndStatus(status);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) {
      if (running != nullptr) *running = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int WaitChild(pid_t pid, int timeoutMs) {
  bool running = false;
  const int status = WaitUpTo(pid, timeoutMs, &running);
  // Only a child known to be ours and unreaped is killed: its pid cannot
  // have gone to another process yet.
  if (running && kill(pid, SIGKILL) == 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

void Child::Signal(int signal) {
  if (pid_ > 0 && !ended_) kill(group_ ? -pid_ : pid_, signal);
}

int Child::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    const int status = WaitUpTo(pid_, timeoutMs);
    if (status == -1) return -1;
    ended_ = true;
    status_ = status;
  }
  return status_;
}

int Child::Stop(int signal, int graceMs) {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    Signal(SIGCONT);
    Signal(signal);
    if (Wait(graceMs) == -1) {
      Signal(SIGKILL);
      Wait(-1);
    }
  }
  // What the child left of its group goes with it.
  if (group_) kill(-pid_, SIGKILL);
  return status_;
}

}  // namespace vnxtest
