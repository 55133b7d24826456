// Terminal input for prompts (see terminal.h).
//
// Input is read from descriptor 0 one byte at a time: that is what
// "unbuffered" means here, and it guarantees that a line read from a pipe
// never swallows the lines after it.
#include "v3/terminal.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// The settings to put back if the process ends while a prompt has the
// terminal changed (a Ctrl-C during password entry ends the client through
// exit), so that the user's shell is not left without echo.
struct PendingRestore {
  std::atomic<bool> active;
  termios saved;
};
PendingRestore pending{};
std::once_flag exitHookOnce;

void RestoreAtExit() {
  if (pending.active.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &pending.saved);
}

// Switches the terminal for one prompt and puts it back on every path out of
// the scope. When standard input is not a terminal nothing is changed and
// reading simply proceeds.
class TerminalMode {
 public:
  // canonical < 0 keeps line editing as it is; 0 turns it off.
  TerminalMode(bool echo, int canonical) {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
      ok_ = true;
      return;
    }
    termios wanted = saved_;
    if (echo) {
      wanted.c_lflag |= ECHO;
    } else {
      wanted.c_lflag &= ~tcflag_t(ECHO);
    }
    wanted.c_lflag |= ECHONL;
    if (canonical == 0) {
      wanted.c_lflag &= ~tcflag_t(ICANON);
      wanted.c_cc[VMIN] = 1;
      wanted.c_cc[VTIME] = 0;
    }
    std::call_once(exitHookOnce, [] { std::atexit(RestoreAtExit); });
    pending.saved = saved_;
    pending.active.store(true);
    changed_ = true;
    termios now{};
    if (tcsetattr(STDIN_FILENO, TCSANOW, &wanted) != 0 || tcgetattr(STDIN_FILENO, &now) != 0) {
      ok_ = false;
      return;
    }
    // tcsetattr succeeds when any of the changes took; the echo one is the
    // one that matters (a password must not show).
    ok_ = ((now.c_lflag & ECHO) != 0) == echo;
  }

  ~TerminalMode() {
    if (!changed_) return;
    // Put the settings back and discard what was typed but not read.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    pending.active.store(false);
  }

  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  bool ok() const { return ok_; }

 private:
  termios saved_{};
  bool changed_ = false;
  bool ok_ = false;
};

// Reads one byte: 1 a byte, 0 the end of input (or an error that ends it).
int ReadByte(char* c) {
  for (;;) {
    const ssize_t r = read(STDIN_FILENO, c, 1);
    if (r == 1) return 1;
    if (r < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

int64_t v3ReadKeys(char* buffer, uint64_t count, int echoMode) {
  if (!buffer || count == 0 || echoMode < 0 || echoMode >= 2) return 0;
  TerminalMode mode(echoMode == V3_KEYS_ECHO, 0);
  if (!mode.ok()) return 0;
  uint64_t got = 0;
  while (got < count && ReadByte(buffer + got) == 1) ++got;
  if (got == 0) return -1;
  return int64_t(got);
}

int64_t v3ReadLine(char* buffer, uint64_t size, int echoMode) {
  if (!buffer || size == 0) return 0;
  TerminalMode mode(echoMode != V3_LINE_NOECHO, -1);
  if (!mode.ok()) return 0;
  uint64_t kept = 0;
  bool anyRead = false;
  char c = 0;
  while (ReadByte(&c) == 1) {
    anyRead = true;
    if (c == '\n') break;
    if (kept < size - 1) buffer[kept++] = c;
  }
  buffer[kept] = '\0';
  if (!anyRead) return -1;
  return int64_t(kept);
}
