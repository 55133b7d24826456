// The client's hold on one core run (see client/corewatch.h).
#include "client/corewatch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "client/log.h"
#include "config/settings.h"
#include "v3/cgroup.h"
#include "v3/event.h"
#include "v3/thread.h"

namespace {

// How often the watch looks at the whole tree (new processes, bounds), and
// how often it sums the work directory.
constexpr int64_t SCAN_NS = 250'000'000;
constexpr uint32_t SCANS_PER_WORK_SUM = 4;
constexpr int64_t FIRST_SCAN_NS = 50'000'000;
// The duty cycle's period: a core never runs more than one period's share
// ahead of its budget, nor banks more than that while it waits.
constexpr int64_t DUTY_PERIOD_NS = 100'000'000;
constexpr int64_t DUTY_MIN_SLEEP_NS = 1'000'000;
// The end of a run: a second to end on SIGTERM, then SIGKILL until none is
// left, giving up after this long in all.
constexpr int64_t END_GRACE_NS = 1'000'000'000;
constexpr int64_t END_LIMIT_NS = 4'500'000'000;
// The kernel's process count backstop in a group with the pids controller,
// as a multiple of the process bound: it counts threads too, and stops a
// fork burst between two looks of the watch.
constexpr uint32_t PIDS_MAX_FACTOR = 8;
// The nice value of the low priority.
constexpr int LOW_NICE = 10;
constexpr size_t PATH_SIZE = 512;
constexpr size_t MAX_RUNS = 16;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One process as /proc/<pid>/stat shows it.
struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t sid;
  char state;
  uint64_t start;     // clock ticks after boot: with pid, names the process
  uint64_t rssPages;
};

bool ReadStat(pid_t pid, ProcInfo* info) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command name in parentheses may hold anything: read after the last ')'.
  const char* close = strrchr(text, ')');
  if (!close) return false;
  char state = 0;
  int ppid = 0, pgrp = 0, sid = 0;
  unsigned long long start = 0, rss = 0;
  // Fields 3..24: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime vsize rss.
  if (sscanf(close + 1,
             " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu %*u %llu",
             &state, &ppid, &pgrp, &sid, &start, &rss) != 6)
    return false;
  *info = ProcInfo{pid, pid_t(ppid), pid_t(sid), state, uint64_t(start), uint64_t(rss)};
  return true;
}

void ListProcesses(std::vector<ProcInfo>* out) {
  out->clear();
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (*end != '\0') continue;
    ProcInfo info{};
    if (ReadStat(pid_t(pid), &info)) out->push_back(info);
  }
  closedir(proc);
}

// The CPU time of every thread of pid so far, in nanoseconds (the first
// field of each /proc/<pid>/task/<tid>/schedstat), or -1 when it is gone.
int64_t ProcessCpuNs(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", int(pid));
  DIR* tasks = opendir(path);
  if (!tasks) return -1;
  int64_t sum = 0;
  bool any = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char file[96];
    snprintf(file, sizeof file, "/proc/%d/task/%d/schedstat", int(pid), atoi(entry->d_name));
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    sum += strtoll(text, nullptr, 10);
    any = true;
  }
  closedir(tasks);
  return any ? sum : -1;
}

// Open descriptors of pid, or 0 when they cannot be listed.
uint32_t OpenFileCount(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
  DIR* fds = opendir(path);
  if (!fds) return 0;
  uint32_t count = 0;
  while (dirent* entry = readdir(fds))
    if (entry->d_name[0] != '.') ++count;
  closedir(fds);
  return count;
}

// Space taken by everything beneath the directory open as fd (closed
// here), symbolic links not followed; depth bounds the recursion.
uint64_t SpaceBeneath(int fd, int depth) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return 0;
  }
  uint64_t sum = 0;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    sum += uint64_t(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode) && depth > 0) {
      int sub = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) sum += SpaceBeneath(sub, depth - 1);
    }
  }
  closedir(dir);
  return sum;
}

uint64_t DirectorySpace(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : SpaceBeneath(fd, 64);
}

// The I/O priority calls have no C library wrapper.
constexpr int IOPRIO_WHO_PROCESS_ = 1;
constexpr int IOPRIO_CLASS_IDLE_ = 3;
constexpr int IOPRIO_CLASS_SHIFT_ = 13;

// Puts one thread at the run's priority: idle CPU and I/O scheduling, or a
// nice value of LOW_NICE (never raising a thread that is already lower).
void SetThreadPriority(pid_t tid, int32_t priority) {
  if (priority == 0) {
    sched_param param{};
    param.sched_priority = 0;
    sched_setscheduler(tid, SCHED_IDLE, &param);
    syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS_, int(tid), IOPRIO_CLASS_IDLE_ << IOPRIO_CLASS_SHIFT_);
  } else {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (errno == 0 && nice < LOW_NICE) setpriority(PRIO_PROCESS, id_t(tid), LOW_NICE);
  }
}

// Lowers pid's limit of resource to at most value (soft and hard).
void LowerLimit(pid_t pid, int resource, rlim_t value) {
  rlimit current{};
  if (prlimit(pid, __rlimit_resource(resource), nullptr, &current) != 0) return;
  rlimit lowered = current;
  if (lowered.rlim_cur == RLIM_INFINITY || lowered.rlim_cur > value) lowered.rlim_cur = value;
  if (lowered.rlim_max == RLIM_INFINITY || lowered.rlim_max > value) lowered.rlim_max = value;
  if (lowered.rlim_cur != current.rlim_cur || lowered.rlim_max != current.rlim_max)
    prlimit(pid, __rlimit_resource(resource), &lowered, nullptr);
}

// Where runs' groups are made: the client's own group when it is the
// client's to use. Found once per process.
struct GroupBase {
  std::once_flag once;
  bool usable = false;
  uint32_t controllers = 0;     // V3_CGROUP_* given to the runs' groups
  char dir[V3_CGROUP_PATH_MAX] = "";
  char reason[128] = "";        // why no group is used
};

GroupBase groupBase;
std::atomic<int> useGroups{1};
std::atomic<uint32_t> groupCounter{0};

bool Writable(const char* dir) {
  char path[V3_CGROUP_PATH_MAX + 32];
  if (access(dir, W_OK) != 0) return false;
  snprintf(path, sizeof path, "%s/cgroup.procs", dir);
  if (access(path, W_OK) != 0) return false;
  snprintf(path, sizeof path, "%s/cgroup.subtree_control", dir);
  return access(path, W_OK) == 0;
}

// The service manager marks a group it delegated with an extended
// attribute; without a service manager running, no one else manages the
// hierarchy.
bool Delegated(const char* dir) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8] = "";
    ssize_t n = getxattr(dir, name, value, sizeof value - 1);
    if (n > 0 && value[0] == '1') return true;
  }
  return access("/run/systemd/system", F_OK) != 0;
}

bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Kills and removes the groups of runs of clients that ended without
// removing them (killed): "core.<pid>.<n>" whose client is gone.
void RemoveStaleGroups(const char* base) {
  DIR* dir = opendir(base);
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    unsigned long pid = 0, n = 0;
    if (sscanf(entry->d_name, "core.%lu.%lu", &pid, &n) != 2) continue;
    if (pid_t(pid) == getpid() || ProcessAlive(pid_t(pid))) continue;
    char path[V3_CGROUP_PATH_MAX + 300];
    snprintf(path, sizeof path, "%s/%s", base, entry->d_name);
    v3CgroupKill(path);
    for (int i = 0; i < 50 && v3CgroupPopulated(path) == 1; ++i) usleep(10000);
    v3CgroupRemove(path);
  }
  closedir(dir);
}

void FindGroupBase() {
  GroupBase& b = groupBase;
  char own[V3_CGROUP_PATH_MAX];
  if (v3CgroupSelf(own, sizeof own) != 0) {
    snprintf(b.reason, sizeof b.reason, "no unified control group hierarchy");
    return;
  }
  if (!Writable(own)) {
    snprintf(b.reason, sizeof b.reason, "the client's control group is not writable");
    return;
  }
  if (!Delegated(own)) {
    snprintf(b.reason, sizeof b.reason, "the client's control group is not delegated to it");
    return;
  }
  const uint32_t wanted = V3_CGROUP_CPU | V3_CGROUP_MEMORY | V3_CGROUP_PIDS;
  const uint32_t missing = v3CgroupControllers(own, false) & wanted & ~v3CgroupControllers(own, true);
  if (missing) {
    // A group that gives its children controllers may hold no process of
    // its own (the hierarchy's root excepted): the client moves into a leaf
    // "client" beside its runs' groups first.
    char leaf[V3_CGROUP_PATH_MAX + 16];
    snprintf(leaf, sizeof leaf, "%s/client", own);
    bool root = false;
    {
      FILE* f = fopen("/proc/self/cgroup", "re");
      char line[V3_CGROUP_PATH_MAX];
      while (f && fgets(line, sizeof line, f))
        if (strcmp(line, "0::/\n") == 0) root = true;
      if (f) fclose(f);
    }
    if (!root && v3CgroupCreate(leaf) == 0) v3CgroupMove(leaf, getpid());
    v3CgroupEnable(own, missing);
  }
  snprintf(b.dir, sizeof b.dir, "%s", own);
  b.controllers = v3CgroupControllers(own, true) & wanted;
  b.usable = true;
  RemoveStaleGroups(own);
}

const GroupBase* Base() {
  std::call_once(groupBase.once, FindGroupBase);
  return &groupBase;
}

}  // namespace

// A process of the run the watch knows.
struct Member {
  pid_t pid;
  uint64_t start;
  int64_t cpuNs;  // last measured CPU time
};

struct CoreWatchState {
  CoreWatch* watch;
  pid_t root;
  uint64_t rootStart;
  CoreBounds bounds;
  char workDir[PATH_SIZE];
  char outputPath[PATH_SIZE];
  char group[2 * V3_CGROUP_PATH_MAX];
  bool hasGroup;
  bool freezeWorks;
  bool swept;       // the whole tree was looked for once (strays moved into the group)
  std::mutex lock;  // members, departedNs, held: the watch thread, Finish and the exit
  std::vector<Member> members;
  std::vector<Member> candidates;  // orphans seen once, adopted when seen again
  std::vector<Member> seen;        // every process the run ever had (reaped at its end)
  std::vector<ProcInfo> procs;     // scratch of the scans
  int64_t departedNs;
  bool held;
  std::atomic<uint32_t> stop;
  std::atomic<uint32_t> ending;
  v3Event wake;
  v3ThreadHandle thread;
  bool threadStarted;
  uint32_t scans;
};

namespace {

// The runs held now: the exit kills what is left of them (the lock keeps a
// run's state from going meanwhile), and each run's scan leaves the others'
// first processes alone (read without the lock, which the exit may hold
// while it waits for a run's own lock).
std::mutex registryLock;
CoreWatchState* registry[MAX_RUNS];
std::atomic<pid_t> registeredRoots[MAX_RUNS];
std::once_flag processSetup;

bool IsRegisteredRoot(pid_t pid) {
  for (const std::atomic<pid_t>& root : registeredRoots)
    if (root.load() == pid) return true;
  return false;
}

void EndAllAtExit();

void SetUpProcess() {
  // Orphans of a core's tree come back to the client, not to init, so that
  // a tree that double-forks or leaves its session is still found.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::atexit(EndAllAtExit);
}

bool Register(CoreWatchState* s) {
  std::lock_guard<std::mutex> guard(registryLock);
  for (size_t i = 0; i < MAX_RUNS; ++i)
    if (!registry[i]) {
      registry[i] = s;
      registeredRoots[i] = s->root;
      return true;
    }
  return false;
}

void Unregister(CoreWatchState* s) {
  std::lock_guard<std::mutex> guard(registryLock);
  for (size_t i = 0; i < MAX_RUNS; ++i)
    if (registry[i] == s) {
      registry[i] = nullptr;
      registeredRoots[i] = 0;
    }
}

bool Holds(const std::vector<Member>& list, pid_t pid, uint64_t start) {
  for (const Member& m : list)
    if (m.pid == pid && m.start == start) return true;
  return false;
}

// A process newly found in the run: into the group, at the run's priority,
// with its descriptor limit; stopped when the duty cycle holds the run.
void AdoptProcess(CoreWatchState* s, pid_t pid, uint64_t start) {
  s->seen.push_back(Member{pid, start, 0});
  if (s->hasGroup) v3CgroupMove(s->group, pid);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", int(pid));
  if (DIR* tasks = opendir(path)) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
        SetThreadPriority(pid_t(atoi(entry->d_name)), s->bounds.priority);
    closedir(tasks);
  }
  if (s->bounds.openFiles) LowerLimit(pid, RLIMIT_NOFILE, rlim_t(s->bounds.openFiles));
  // Idle stays idle: no nice headroom to switch back to normal scheduling.
  if (s->bounds.priority == 0) LowerLimit(pid, RLIMIT_NICE, 0);
  if (s->held && !s->freezeWorks) kill(pid, SIGSTOP);
}

// What one look at the tree found.
struct ScanResult {
  size_t count;
  uint64_t rssBytes;
  pid_t mostFiles;
  uint32_t files;
};

// Finds the run's processes now: its first process, those known from
// earlier looks, the group's, orphans that came back to the client, and all
// their descendants. Reaps the orphans that ended. Caller holds s->lock.
ScanResult Scan(CoreWatchState* s, bool countFiles) {
  ScanResult result{};
  const pid_t self = getpid();
  const pid_t selfSid = getsid(0);
  std::vector<ProcInfo>& procs = s->procs;
  std::vector<pid_t> groupPids;
  if (s->hasGroup) {
    groupPids.resize(4096);
    size_t n = 0;
    if (v3CgroupProcs(s->group, groupPids.data(), groupPids.size(), &n) != 0) n = 0;
    groupPids.resize(n);
  }
  // Once the whole tree was looked for, a group's own list is the run: its
  // processes only, no look at every process of the machine.
  const bool groupOnly = s->hasGroup && s->swept;
  if (groupOnly) {
    procs.clear();
    for (pid_t pid : groupPids) {
      ProcInfo info{};
      if (ReadStat(pid, &info)) procs.push_back(info);
    }
  } else {
    ListProcesses(&procs);
  }
  std::vector<uint8_t> in(procs.size(), groupOnly ? 1 : 0);
  std::vector<Member> candidates;
  for (size_t i = 0; i < procs.size() && !groupOnly; ++i) {
    const ProcInfo& p = procs[i];
    if (p.pid == self) continue;
    if ((p.pid == s->root && p.start == s->rootStart) || Holds(s->members, p.pid, p.start)) {
      in[i] = 1;
      continue;
    }
    for (pid_t g : groupPids)
      if (g == p.pid) in[i] = 1;
    if (in[i]) continue;
    // An orphan of a core: a child of the client (it came back to the
    // subreaper) started after the run began, in a session other than the
    // client's, and not another run's first process. Taken when seen twice,
    // so that a run just started elsewhere is registered before it could
    // be mistaken for one.
    if (p.ppid == self && p.start >= s->rootStart && p.sid != selfSid && !IsRegisteredRoot(p.pid)) {
      if (Holds(s->candidates, p.pid, p.start))
        in[i] = 1;
      else
        candidates.push_back(Member{p.pid, p.start, 0});
    }
  }
  s->candidates.swap(candidates);
  // Descendants: repeat until no process joins.
  for (bool grew = !groupOnly; grew;) {
    grew = false;
    for (size_t i = 0; i < procs.size(); ++i) {
      if (in[i] || procs[i].pid == self) continue;
      for (size_t j = 0; j < procs.size(); ++j)
        if (in[j] && procs[j].pid == procs[i].ppid) {
          in[i] = 1;
          grew = true;
          break;
        }
    }
  }
  std::vector<Member> next;
  for (size_t i = 0; i < procs.size(); ++i) {
    if (!in[i]) continue;
    const ProcInfo& p = procs[i];
    if (p.state == 'Z' || p.state == 'X') {
      // An ended orphan is the client's to reap; the first process is
      // reaped by whoever waits for the run.
      if (p.ppid == self && !IsRegisteredRoot(p.pid)) waitpid(p.pid, nullptr, WNOHANG);
      continue;
    }
    int64_t cpu = 0;
    bool known = false;
    for (const Member& m : s->members)
      if (m.pid == p.pid && m.start == p.start) {
        cpu = m.cpuNs;
        known = true;
      }
    if (!known) AdoptProcess(s, p.pid, p.start);
    next.push_back(Member{p.pid, p.start, cpu});
    result.rssBytes += p.rssPages * uint64_t(sysconf(_SC_PAGESIZE));
    if (countFiles) {
      uint32_t files = OpenFileCount(p.pid);
      if (files > result.files) {
        result.files = files;
        result.mostFiles = p.pid;
      }
    }
  }
  // The last CPU time of processes that ended stays in the run's total.
  // An ended process leaves its group at once: one that came back to the
  // client is reaped here (waiting for another's process only fails).
  for (const Member& m : s->members)
    if (!Holds(next, m.pid, m.start)) {
      s->departedNs += m.cpuNs;
      if (groupOnly && !IsRegisteredRoot(m.pid)) waitpid(m.pid, nullptr, WNOHANG);
    }
  s->members.swap(next);
  result.count = s->members.size();
  return result;
}

// Sends signal to every process of the run the last scan found.
void SignalMembers(CoreWatchState* s, int signal) {
  for (const Member& m : s->members) kill(m.pid, signal);
}

// Stops (hold) or continues the whole run. Caller holds s->lock.
void Hold(CoreWatchState* s, bool hold) {
  if (s->held == hold) return;
  s->held = hold;
  if (s->freezeWorks)
    v3CgroupFreeze(s->group, hold ? 1 : 0);
  else
    SignalMembers(s, hold ? SIGSTOP : SIGCONT);
  if (hold)
    s->watch->holds.fetch_add(1);
  else
    s->watch->releases.fetch_add(1);
}

// The run's CPU time so far. Caller holds s->lock.
int64_t MeasureCpu(CoreWatchState* s) {
  if (s->hasGroup) {
    int64_t micros = v3CgroupCpuMicros(s->group);
    if (micros >= 0) return micros * 1000;
  }
  int64_t sum = s->departedNs;
  for (Member& m : s->members) {
    int64_t cpu = ProcessCpuNs(m.pid);
    if (cpu > m.cpuNs) m.cpuNs = cpu;
    sum += m.cpuNs;
  }
  return sum;
}

// Kills every process of the run until none is left or limitNs has passed.
// Caller holds s->lock.
void KillAll(CoreWatchState* s, int64_t limitNs) {
  const int64_t until = NowNs() + limitNs;
  // Stop first, until a look finds no process it had not stopped: a
  // stopped process forks no more, and a child it forked just before is
  // still its child, found by the next look. Killed at once, a parent's
  // last child would come back to the client unseen.
  if (s->hasGroup) v3CgroupFreeze(s->group, 1);
  for (int round = 0; round < 20 && NowNs() < until; ++round) {
    const size_t before = s->members.size();
    SignalMembers(s, SIGSTOP);
    Scan(s, false);
    if (s->members.size() <= before && round > 0) break;
  }
  for (;;) {
    Scan(s, false);
    bool empty = s->members.empty();
    if (s->hasGroup && v3CgroupPopulated(s->group) == 1) empty = false;
    if (empty || NowNs() >= until) return;
    if (s->hasGroup) v3CgroupKill(s->group);
    SignalMembers(s, SIGKILL);
    usleep(10000);
  }
}

// Ends the run's processes: SIGTERM and up to graceNs for them to go, then
// SIGKILL. Caller holds s->lock.
void EndTree(CoreWatchState* s, int64_t graceNs) {
  s->ending = 1;
  if (s->held) {
    // A stopped process acts on no signal but SIGKILL.
    s->held = false;
    if (s->freezeWorks)
      v3CgroupFreeze(s->group, 0);
    else
      SignalMembers(s, SIGCONT);
  }
  Scan(s, false);
  if (s->members.empty() && s->candidates.empty() && !(s->hasGroup && v3CgroupPopulated(s->group) == 1))
    return;  // nothing left: the usual end of a run
  if (graceNs > 0 && !s->members.empty()) {
    SignalMembers(s, SIGTERM);
    const int64_t until = NowNs() + graceNs;
    while (NowNs() < until) {
      usleep(20000);
      Scan(s, false);
      if (s->members.empty() && !(s->hasGroup && v3CgroupPopulated(s->group) == 1)) break;
    }
  }
  KillAll(s, END_LIMIT_NS - graceNs);
}

void LogReached(CoreWatchState* s, uint32_t kind) {
  if (clientLog.verbosity < LOG_PROGRESS) return;
  const CoreBounds& b = s->bounds;
  switch (kind) {
    case CORE_BOUND_MEMORY:
      LogPrint("- Core exceeded its memory bound (%llu MiB); stopped\n", (unsigned long long)(b.memoryBytes >> 20));
      break;
    case CORE_BOUND_PROCESSES:
      LogPrint("- Core exceeded its process bound (%u processes); stopped\n", unsigned(b.processes));
      break;
    case CORE_BOUND_OPEN_FILES:
      LogPrint("- Core reached its open file bound (%u per process); stopped\n", unsigned(b.openFiles));
      break;
    case CORE_BOUND_WORK_SIZE:
      LogPrint("- Core exceeded its work directory bound (%llu MiB); stopped\n",
               (unsigned long long)(b.workBytes >> 20));
      break;
    case CORE_BOUND_OUTPUT_SIZE:
      LogPrint("- Core exceeded its output bound (%llu MiB); stopped\n", (unsigned long long)(b.outputBytes >> 20));
      break;
    default:
      break;
  }
}

// The bound the scan shows reached, or CORE_BOUND_NONE. Caller holds s->lock.
uint32_t BoundReached(CoreWatchState* s, const ScanResult& r) {
  const CoreBounds& b = s->bounds;
  if (b.processes && r.count > b.processes) return CORE_BOUND_PROCESSES;
  if (s->hasGroup && (s->watch->how & CORE_HELD_PIDS_MAX) && v3CgroupKeyed(s->group, "pids.events", "max") > 0)
    return CORE_BOUND_PROCESSES;
  if (b.memoryBytes && r.rssBytes > b.memoryBytes) return CORE_BOUND_MEMORY;
  if (s->hasGroup && (s->watch->how & CORE_HELD_MEMORY_MAX) &&
      v3CgroupKeyed(s->group, "memory.events", "oom_kill") > 0)
    return CORE_BOUND_MEMORY;
  if (b.openFiles && r.files >= b.openFiles) return CORE_BOUND_OPEN_FILES;
  if (b.outputBytes && s->outputPath[0]) {
    struct stat st {};
    if (stat(s->outputPath, &st) == 0 && uint64_t(st.st_size) > b.outputBytes) return CORE_BOUND_OUTPUT_SIZE;
  }
  if (b.workBytes && s->workDir[0] && s->scans % SCANS_PER_WORK_SUM == 0 &&
      DirectorySpace(s->workDir) > b.workBytes)
    return CORE_BOUND_WORK_SIZE;
  return CORE_BOUND_NONE;
}

// One duty-cycle step: charges the CPU used since the last step against the
// share of the time passed, stops or continues the run, and returns how
// long to wait before the next step. Caller holds s->lock.
int64_t DutyStep(CoreWatchState* s, int64_t* credit, int64_t* lastNs, int64_t* lastCpu) {
  const double share = double(s->bounds.cpuPercent) / 100.0;
  const int64_t now = NowNs();
  const int64_t cpu = MeasureCpu(s);
  const int64_t elapsed = now - *lastNs;
  const int64_t used = cpu - *lastCpu;
  *lastNs = now;
  *lastCpu = cpu;
  *credit += int64_t(share * double(elapsed)) - used;
  const int64_t bank = int64_t(share * double(DUTY_PERIOD_NS));
  if (*credit > bank) *credit = bank;
  int64_t sleep;
  if (*credit < 0) {
    // Stopped again at every step while over: a SIGCONT from elsewhere (a
    // process of the core started between two looks, or the kernel's to an
    // orphaned process group) must not let the core run on unheld.
    if (s->held && !s->freezeWorks) SignalMembers(s, SIGSTOP);
    Hold(s, true);
    sleep = int64_t(double(-*credit) / share);
  } else {
    // Running: wake when the credit would be spent at the rate just seen
    // (one CPU at least).
    const bool wasHeld = s->held;
    Hold(s, false);
    double rate = wasHeld || elapsed <= 0 ? 1.0 : double(used) / double(elapsed);
    if (rate < 1.0) rate = 1.0;
    sleep = int64_t(double(*credit) / rate);
  }
  if (sleep < DUTY_MIN_SLEEP_NS) sleep = DUTY_MIN_SLEEP_NS;
  if (sleep > DUTY_PERIOD_NS) sleep = DUTY_PERIOD_NS;
  return sleep;
}

void* WatchThread(void* argument) {
  CoreWatchState* s = static_cast<CoreWatchState*>(argument);
  const bool duty = (s->watch->how & CORE_HELD_DUTY) != 0;
  int64_t credit = 0, lastNs = NowNs(), lastCpu = 0;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    lastCpu = MeasureCpu(s);
  }
  // The first look a little after the start: a core that ends at once
  // costs no look at all.
  int64_t nextScan = NowNs() + FIRST_SCAN_NS;
  while (!s->stop) {
    int64_t sleep = SCAN_NS;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      if (s->ending) break;
      const int64_t now = NowNs();
      if (now >= nextScan) {
        ++s->scans;
        ScanResult r = Scan(s, s->bounds.openFiles != 0);
        s->swept = true;
        nextScan = now + SCAN_NS;
        if (!s->watch->reached) {
          uint32_t kind = BoundReached(s, r);
          if (kind != CORE_BOUND_NONE) {
            s->watch->reached = kind;
            LogReached(s, kind);
            EndTree(s, 0);
            break;
          }
        }
      }
      if (duty) sleep = DutyStep(s, &credit, &lastNs, &lastCpu);
      const int64_t untilScan = nextScan - NowNs();
      if (untilScan < sleep) sleep = untilScan;
    }
    int64_t ms = (sleep + 999'999) / 1'000'000;
    v3EventWait(&s->wake, ms < 1 ? 1 : ms);
  }
  return nullptr;
}

void EndAllAtExit() {
  // The client ends: what is left of every run goes, each with the same
  // second of grace a run's end gives.
  std::lock_guard<std::mutex> guard(registryLock);
  for (CoreWatchState* s : registry) {
    if (!s) continue;
    std::lock_guard<std::mutex> held(s->lock);
    EndTree(s, END_GRACE_NS);
  }
}

}  // namespace

void CoreBoundsFromSettings(CoreBounds* bounds) {
  *bounds = CoreBounds{};
  bounds->cpuPercent = settings.cpuUsage > 0 ? uint32_t(settings.cpuUsage) : 100;
  bounds->priority = settings.corePriority;
  bounds->memoryBytes = uint64_t(settings.coreMemoryMiB) << 20;
  bounds->processes = settings.coreProcesses;
  bounds->openFiles = settings.coreOpenFiles;
  bounds->workBytes = uint64_t(settings.coreWorkSizeMiB) << 20;
  bounds->outputBytes = uint64_t(settings.coreOutputSizeMiB) << 20;
}

void CoreWatchUseGroups(int use) { useGroups = use ? 1 : 0; }

int CoreWatchStart(CoreWatch* watch, pid_t root, const CoreBounds* bounds, const char* workDir,
                   const char* outputPath) {
  std::call_once(processSetup, SetUpProcess);
  CoreWatchState* s = new CoreWatchState();
  watch->state = s;
  watch->how = 0;
  watch->reached = CORE_BOUND_NONE;
  s->watch = watch;
  s->root = root;
  s->bounds = *bounds;
  snprintf(s->workDir, sizeof s->workDir, "%s", workDir ? workDir : "");
  snprintf(s->outputPath, sizeof s->outputPath, "%s", outputPath ? outputPath : "");
  ProcInfo info{};
  // The first process is the caller's child, not yet waited for: its entry
  // is there even when it has already ended.
  s->rootStart = ReadStat(root, &info) ? info.start : 0;
  const bool share = s->bounds.cpuPercent > 0 && s->bounds.cpuPercent < 100;

  const GroupBase* base = useGroups ? Base() : nullptr;
  if (base && base->usable) {
    snprintf(s->group, sizeof s->group, "%s/core.%d.%u", base->dir, int(getpid()), groupCounter.fetch_add(1));
    if (v3CgroupCreate(s->group) == 0 && v3CgroupMove(s->group, root) == 0) {
      s->hasGroup = true;
      watch->how |= CORE_HELD_GROUP;
      char text[64];
      if (share && (base->controllers & V3_CGROUP_CPU)) {
        snprintf(text, sizeof text, "%u 100000", unsigned(s->bounds.cpuPercent * 1000));
        if (v3CgroupWrite(s->group, "cpu.max", text) == 0) watch->how |= CORE_HELD_CPU_MAX;
      }
      if (base->controllers & V3_CGROUP_CPU) {
        // Within the group the processes are idle or niced; the group
        // itself competes with its siblings by its weight.
        if (s->bounds.priority == 0)
          v3CgroupWrite(s->group, "cpu.idle", "1");
        else
          v3CgroupWrite(s->group, "cpu.weight", "10");
      }
      if (s->bounds.memoryBytes && (base->controllers & V3_CGROUP_MEMORY)) {
        snprintf(text, sizeof text, "%llu", (unsigned long long)s->bounds.memoryBytes);
        if (v3CgroupWrite(s->group, "memory.max", text) == 0) watch->how |= CORE_HELD_MEMORY_MAX;
        v3CgroupWrite(s->group, "memory.swap.max", "0");
      }
      if (s->bounds.processes && (base->controllers & V3_CGROUP_PIDS)) {
        snprintf(text, sizeof text, "%u", unsigned(s->bounds.processes * PIDS_MAX_FACTOR));
        if (v3CgroupWrite(s->group, "pids.max", text) == 0) watch->how |= CORE_HELD_PIDS_MAX;
      }
      char freeze[sizeof s->group + 16];
      snprintf(freeze, sizeof freeze, "%s/cgroup.freeze", s->group);
      s->freezeWorks = access(freeze, W_OK) == 0;
    } else {
      v3CgroupRemove(s->group);
      s->group[0] = '\0';
    }
  }
  if (share && !(watch->how & CORE_HELD_CPU_MAX)) watch->how |= CORE_HELD_DUTY;
  Register(s);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    AdoptProcess(s, root, s->rootStart);
    s->members.push_back(Member{root, s->rootStart, 0});
  }
  v3EventReset(&s->wake);
  s->threadStarted = v3ThreadCreate(&s->thread, WatchThread, s, 0) == 0;
  return s->threadStarted ? 0 : -1;
}

uint32_t CoreWatchFinish(CoreWatch* watch) {
  CoreWatchState* s = watch->state;
  if (!s) return CORE_BOUND_NONE;
  s->stop = 1;
  v3EventSignal(&s->wake);
  if (s->threadStarted) v3ThreadJoin(s->thread);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    // A group's list is whole from the move on: a run too short for the
    // watch's first look needs no look at every process either.
    if (s->hasGroup) s->swept = true;
    EndTree(s, END_GRACE_NS);
  }
  // Processes of the run that were killed after their parent had gone came
  // back to the client as they ended: reaped here, by pid and start time,
  // so that no zombie of the run is left either.
  const pid_t self = getpid();
  for (const Member& m : s->seen) {
    ProcInfo info{};
    if (m.pid != s->root && ReadStat(m.pid, &info) && info.start == m.start && info.ppid == self &&
        (info.state == 'Z' || info.state == 'X') && !IsRegisteredRoot(m.pid))
      waitpid(m.pid, nullptr, WNOHANG);
  }
  Unregister(s);
  if (s->hasGroup)
    for (int i = 0; i < 1000 && v3CgroupRemove(s->group) != 0; ++i) usleep(1000);
  v3EventDestroy(&s->wake);
  watch->state = nullptr;
  delete s;
  return watch->reached.load();
}

size_t CoreWatchCount(CoreWatch* watch) {
  CoreWatchState* s = watch->state;
  if (!s) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  Scan(s, false);
  return s->members.size();
}

int64_t CoreWatchCpuNs(CoreWatch* watch) {
  CoreWatchState* s = watch->state;
  if (!s) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return MeasureCpu(s);
}

void CoreWatchLine(char* out, size_t size) {
  const GroupBase* base = useGroups ? Base() : nullptr;
  if (!base) {
    snprintf(out, size, "- Cores held by the client's watch (control groups not used)\n");
    return;
  }
  if (!base->usable) {
    snprintf(out, size, "- Cores held by the client's watch (%s)\n", base->reason);
    return;
  }
  const uint32_t c = base->controllers;
  char kernel[64] = "";
  snprintf(kernel, sizeof kernel, "%s%s%s", c & V3_CGROUP_CPU ? " cpu" : "", c & V3_CGROUP_MEMORY ? " memory" : "",
           c & V3_CGROUP_PIDS ? " pids" : "");
  snprintf(out, size, "- Cores held in control groups beneath %s (kernel limits:%s; the rest by the client's watch)\n",
           base->dir, kernel[0] ? kernel : " none");
}
