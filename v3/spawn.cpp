// Child processes started through the shell (see v3/spawn.h).
#include "v3/spawn.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "v3/confine.h"

namespace {

constexpr const char SHELL_PATH[] = "/bin/sh";  // started with argv[0] "sh"

void PauseMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool IsAllowedSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGKILL; }

// True while process pid is still the shell started by v3SpawnShell (it
// has not replaced itself by the program it was asked to run): its argument
// vector still begins with "sh" "-c".
bool StillTheShell(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char args[6] = {};
  size_t n = fread(args, 1, sizeof args, f);
  fclose(f);
  return n == sizeof args && memcmp(args, "sh\0-c\0", sizeof args) == 0;
}

// The parent process id of pid from /proc/pid/stat, or -1.
pid_t ParentOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char text[512];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  // The command name in parentheses may hold blanks: read after the last ')'.
  const char* close = strrchr(text, ')');
  if (!close) return -1;
  char state = 0;
  int ppid = -1;
  if (sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return pid_t(ppid);
}

// Signals every direct child of parent; returns how many were signalled.
int SignalChildren(pid_t parent, int signal) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int count = 0;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    if (ParentOf(pid_t(pid)) == parent && kill(pid_t(pid), signal) == 0) ++count;
  }
  closedir(proc);
  return count;
}

}  // namespace

namespace {

// In a new child: an empty signal mask and the default handling of the
// signals the client blocks or ignores. Only async-signal-safe calls, as
// between fork and exec.
void ChildSignalDefaults() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
}

// In a new child, isolated: a session of its own, standard input from
// nullFd, output and error to outputFd (when >= 0), every other descriptor
// closed, mask 077. Async-signal-safe. 0 or -1.
int ChildIsolate(int nullFd, int outputFd) {
  if (setsid() < 0) return -1;
  if (dup2(nullFd, 0) != 0) return -1;
  if (outputFd >= 0 && (dup2(outputFd, 1) != 1 || dup2(outputFd, 2) != 2)) return -1;
  umask(077);
  return 0;
}

// Closes every descriptor above 2: close_range where the kernel has it
// (5.9), one by one up to the descriptor limit elsewhere.
void ChildCloseDescriptors() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  const long max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 65536); ++fd) close(int(fd));
}

}  // namespace

int v3SpawnShell(v3ProcessHandle* child, const char* command) {
  return v3SpawnShellConfined(child, command, nullptr);
}

int v3SpawnShellConfined(v3ProcessHandle* child, const char* command, const v3ConfinePlan* plan) {
  v3SpawnSetup setup{};
  setup.plan = plan;
  setup.outputFd = -1;
  return v3SpawnShellWith(child, command, &setup);
}

int v3SpawnShellWith(v3ProcessHandle* child, const char* command, const v3SpawnSetup* setup) {
  if (!child || !command || !setup) return -1;
  *child = 0;
  // Everything that allocates or looks up a path is done here, before the
  // fork; the child only makes system calls.
  int nullFd = -1;
  if (setup->isolate && (nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) return -1;
  const char* const argv[] = {"sh", "-c", command, nullptr};
  char* const* envp = setup->environment ? const_cast<char* const*>(setup->environment) : environ;
  const int refused = setup->plan ? setup->plan->refusedStatus : 127;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ChildSignalDefaults();
    // Orphans of what the shell starts come back to it while it lives.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (setup->isolate && ChildIsolate(nullFd, setup->outputFd) != 0) _exit(refused);
    if (!setup->isolate && setup->outputFd >= 0 && (dup2(setup->outputFd, 1) != 1 || dup2(setup->outputFd, 2) != 2))
      _exit(refused);
    if (setup->plan && v3ConfineApply(setup->plan) != 0) _exit(refused);
    // Killed when the thread that started it ends (the client killed); set
    // after the confinement, whose change of account would clear it.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) _exit(127);
    if (setup->isolate) ChildCloseDescriptors();
    execve(SHELL_PATH, const_cast<char* const*>(argv), envp);
    _exit(127);
  }
  if (nullFd >= 0) close(nullFd);
  if (pid < 0) return -1;
  *child = v3ProcessHandle(uint32_t(pid));
  return 0;
}

int v3SpawnProgram(v3ProcessHandle* child, const char* const* arguments) {
  if (!child || !arguments || !arguments[0]) return -1;
  *child = 0;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ChildSignalDefaults();
    execvp(arguments[0], const_cast<char* const*>(arguments));
    _exit(127);
  }
  *child = v3ProcessHandle(uint32_t(pid));
  return 0;
}

int v3SpawnWait(v3ProcessHandle child, int* exitStatus, int64_t timeoutMs) {
  pid_t pid = pid_t(uint32_t(child));
  if (pid <= 0) return -2;
  int64_t waited = 0;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (r == pid) {
      if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
      return 0;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (waited >= timeoutMs) return -1;
    PauseMs(10);
    waited += 10;
  }
}

int v3SpawnSignal(v3ProcessHandle child, int signal) {
  pid_t pid = pid_t(uint32_t(child));
  if (pid <= 0 || !IsAllowedSignal(signal)) return -1;
  for (int tries = 0; tries < 100; ++tries) {
    if (!StillTheShell(pid)) return kill(pid, signal) == 0 ? 0 : -1;
    if (SignalChildren(pid, signal) > 0) return 0;
    PauseMs(10);
  }
  // The shell never started a program: stop the shell itself.
  return kill(pid, signal) == 0 ? 0 : -1;
}
