// Terminal input through a real pseudo-terminal, and from pipes and /dev/null.
#include "v3/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "v3/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// A child process whose standard input, output and error are a fresh
// pseudo-terminal. It runs body() and sends back the text body returns.
struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  int result = -1;  // read end of the result pipe
};

bool StartOnPty(PtyChild* c, const std::function<std::string()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const pid_t pid = forkpty(&c->master, nullptr, nullptr, nullptr);
  if (pid < 0) return false;
  if (pid == 0) {
    close(pipeFds[0]);
    signal(SIGHUP, SIG_IGN);  // the test may hang up the terminal on purpose
    alarm(20);                // never outlive a broken test
    const std::string out = body();
    (void)!write(pipeFds[1], out.data(), out.size());
    _exit(0);
  }
  close(pipeFds[1]);
  c->pid = pid;
  c->result = pipeFds[0];
  return true;
}

// Waits until the terminal's local flags under mask equal want.
bool WaitForFlags(int master, tcflag_t mask, tcflag_t want) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    termios t{};
    if (tcgetattr(master, &t) == 0 && (t.c_lflag & mask) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Reads the child's result pipe until it ends, meanwhile draining the
// terminal so that a child writing to it (a sanitizer report, say) never
// blocks; then drains the terminal a little longer. Bounded in time.
void Collect(PtyChild* c, std::string* result, std::string* echo) {
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  bool resultOpen = c->result >= 0;
  auto drainUntil = Clock::now() + std::chrono::hours(1);
  while (Clock::now() < deadline && Clock::now() < drainUntil) {
    pollfd p[2] = {{c->result, POLLIN, 0}, {c->master, POLLIN, 0}};
    if (!resultOpen) p[0].fd = -1;
    if (poll(p, 2, 50) <= 0) continue;
    char buf[256];
    if (resultOpen && (p[0].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = read(c->result, buf, sizeof buf);
      if (n > 0 && result) result->append(buf, size_t(n));
      if (n <= 0) {
        resultOpen = false;
        drainUntil = Clock::now() + std::chrono::milliseconds(300);
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(c->master, buf, sizeof buf);
      if (n > 0 && echo) echo->append(buf, size_t(n));
      if (n <= 0 && !resultOpen) break;
    }
  }
}

// Reaps the child, killing it if it has not ended in time.
void Reap(PtyChild* c) {
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (waitpid(c->pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(c->pid, SIGKILL);
      waitpid(c->pid, &status, 0);
      break;
    }
    // Keep the terminal drained while waiting.
    pollfd p{c->master, POLLIN, 0};
    if (c->master >= 0 && poll(&p, 1, 5) > 0) {
      char buf[256];
      (void)!read(c->master, buf, sizeof buf);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Collects the child's result and everything it echoed; reaps it.
void Finish(PtyChild* c, std::string* result, std::string* echo) {
  Collect(c, result, echo);
  Reap(c);
  close(c->result);
  if (c->master >= 0) close(c->master);
}

// Runs a read and reports its result, what it kept and whether the
// terminal's settings are back as they were.
std::string Report(const std::function<int64_t(char*)>& read) {
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  const int64_t rc = read(buffer);
  termios after{};
  tcgetattr(STDIN_FILENO, &after);
  const bool restored = before.c_lflag == after.c_lflag &&
                        before.c_cc[VMIN] == after.c_cc[VMIN] && before.c_cc[VTIME] == after.c_cc[VTIME];
  const size_t kept = rc > 0 ? size_t(rc) : 0;
  // Lines end with a NUL; keys are raw bytes and get none.
  return "rc=" + std::to_string(rc) + " buf=" + std::string(buffer, kept) +
         (buffer[kept] == '\0' ? " nul" : "") + " restored=" + (restored ? "1" : "0");
}

struct PtyCase {
  const char* what;
  std::function<int64_t(char*)> read;
  tcflag_t waitMask;  // the read has switched the terminal when these flags...
  tcflag_t waitWant;  // ...have these values
  std::string input;
  std::string want;
  const char* echoed;     // must appear in the echo, or null
  const char* notEchoed;  // must not appear in the echo, or null
};

TEST(Terminal, ReadsThroughAPseudoTerminal) {
  const PtyCase cases[] = {
      {"line without echo", [](char* b) { return v3ReadLine(b, 64, V3_LINE_NOECHO); }, ECHO, 0,
       "secret\n", "rc=6 buf=secret nul restored=1", "\n", "secret"},
      {"line with echo, cut to the size", [](char* b) { return v3ReadLine(b, 4, 0); }, ECHONL,
       ECHONL, "abcdefg\n", "rc=3 buf=abc nul restored=1", "abcdefg", nullptr},
      {"line of size 1 keeps nothing", [](char* b) { return v3ReadLine(b, 1, 0); }, ECHONL, ECHONL,
       "anything\n", "rc=0 buf= nul restored=1", nullptr, nullptr},
      {"empty line", [](char* b) { return v3ReadLine(b, 64, 0); }, ECHONL, ECHONL, "\n",
       "rc=0 buf= nul restored=1", nullptr, nullptr},
      {"end of input at once", [](char* b) { return v3ReadLine(b, 64, 0); }, ECHONL, ECHONL,
       "\x04", "rc=-1 buf= nul restored=1", nullptr, nullptr},
      {"keys without echo or Enter", [](char* b) { return v3ReadKeys(b, 3, V3_KEYS_NOECHO); },
       ICANON | ECHO, 0, "xyz", "rc=3 buf=xyz restored=1", nullptr, "xyz"},
      {"one key with echo", [](char* b) { return v3ReadKeys(b, 1, V3_KEYS_ECHO); },
       ICANON | ECHO, ECHO, "q", "rc=1 buf=q restored=1", "q", nullptr},
  };
  for (const PtyCase& c : cases) {
    SCOPED_TRACE(c.what);
    PtyChild child;
    ASSERT_TRUE(StartOnPty(&child, [&c] { return Report(c.read); }));
    ASSERT_TRUE(WaitForFlags(child.master, c.waitMask, c.waitWant));
    ASSERT_EQ(write(child.master, c.input.data(), c.input.size()), ssize_t(c.input.size()));
    std::string result, echo;
    Finish(&child, &result, &echo);
    EXPECT_EQ(result, c.want);
    if (c.echoed) {
      EXPECT_NE(echo.find(c.echoed), std::string::npos) << "echo: " << echo;
    }
    if (c.notEchoed) {
      EXPECT_EQ(echo.find(c.notEchoed), std::string::npos) << "echo: " << echo;
    }
  }
}

TEST(Terminal, HangUpEndsAKeyRead) {
  PtyChild child;
  ASSERT_TRUE(StartOnPty(&child, [] {
    return Report([](char* b) { return v3ReadKeys(b, 5, V3_KEYS_NOECHO); });
  }));
  ASSERT_TRUE(WaitForFlags(child.master, ICANON, 0));
  close(child.master);
  child.master = -1;
  std::string result;
  Finish(&child, &result, nullptr);
  EXPECT_EQ(result.substr(0, 6), "rc=-1 ");
}

TEST(Terminal, ExitDuringPasswordEntryRestoresEcho) {
  // The client ends through exit() from its signal thread when SIGTERM
  // comes, possibly while a password prompt has echo off; the user's
  // terminal must get echo back.
  PtyChild child;
  ASSERT_TRUE(StartOnPty(&child, [] {
    v3SignalBlock();
    std::thread([] {
      int signal = 0;
      if (v3SignalWait(&signal, -1) == 0) v3Exit(0);
    }).detach();
    char buffer[64];
    v3ReadLine(buffer, sizeof buffer, V3_LINE_NOECHO);
    return std::string("returned");
  }));
  ASSERT_TRUE(WaitForFlags(child.master, ECHO, 0));
  kill(child.pid, SIGTERM);
  Reap(&child);
  termios t{};
  ASSERT_EQ(tcgetattr(child.master, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  close(child.master);
  close(child.result);
}

// Puts the given file descriptor in place of standard input for a scope.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

int PipeWith(const std::string& content) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  (void)!write(fds[1], content.data(), content.size());
  close(fds[1]);
  return fds[0];
}

TEST(Terminal, PipeIsReadLineByLine) {
  StdinFrom in(PipeWith("first answer\nsecond\n\nlast without end"));
  char buf[64];
  EXPECT_EQ(v3ReadLine(buf, sizeof buf, 0), 12);
  EXPECT_STREQ(buf, "first answer");
  EXPECT_EQ(v3ReadLine(buf, sizeof buf, V3_LINE_NOECHO), 6) << "the next line was not swallowed";
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(v3ReadLine(buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(v3ReadLine(buf, sizeof buf, 0), 16);
  EXPECT_STREQ(buf, "last without end");
  EXPECT_EQ(v3ReadLine(buf, sizeof buf, 0), -1);
  EXPECT_EQ(v3ReadKeys(buf, 1, V3_KEYS_NOECHO), -1);
}

TEST(Terminal, PipeKeysAndEndOfInput) {
  {
    StdinFrom in(PipeWith("ab"));
    char buf[8] = {};
    EXPECT_EQ(v3ReadKeys(buf, 5, V3_KEYS_NOECHO), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(v3ReadKeys(buf, 5, V3_KEYS_ECHO), -1);
  }
  {
    StdinFrom in(open("/dev/null", O_RDONLY));
    char buf[8];
    EXPECT_EQ(v3ReadKeys(buf, 1, V3_KEYS_NOECHO), -1);
    EXPECT_EQ(v3ReadLine(buf, sizeof buf, V3_LINE_NOECHO), -1);
    EXPECT_EQ(v3ReadLine(buf, 1, 0), -1);
  }
}

TEST(Terminal, NothingToDo) {
  StdinFrom in(PipeWith("unread\n"));
  char buf[8];
  EXPECT_EQ(v3ReadKeys(nullptr, 4, 0), 0);
  EXPECT_EQ(v3ReadKeys(buf, 0, 0), 0);
  EXPECT_EQ(v3ReadKeys(buf, 4, 2), 0);
  EXPECT_EQ(v3ReadKeys(buf, 4, -1), 0);
  EXPECT_EQ(v3ReadLine(nullptr, 8, 0), 0);
  EXPECT_EQ(v3ReadLine(buf, 0, 0), 0);
  // None of them consumed input.
  EXPECT_EQ(v3ReadLine(buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "unread");
}

}  // namespace
