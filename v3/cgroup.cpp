// Control groups of the unified hierarchy (see v3/cgroup.h).
#include "v3/cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct ControllerName {
  uint32_t bit;
  const char* name;
};

constexpr ControllerName CONTROLLERS[] = {
    {V3_CGROUP_CPU, "cpu"},
    {V3_CGROUP_MEMORY, "memory"},
    {V3_CGROUP_PIDS, "pids"},
    {V3_CGROUP_IO, "io"},
};

bool JoinPath(char* out, size_t size, const char* dir, const char* file) {
  int n = snprintf(out, size, "%s/%s", dir, file);
  return n > 0 && size_t(n) < size;
}

// Reads the whole (small) file into out, terminated; the byte count or -1.
ssize_t ReadSmall(const char* path, char* out, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t n = read(fd, out + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += size_t(n);
  }
  close(fd);
  out[used] = '\0';
  return ssize_t(used);
}

ssize_t ReadGroupFile(const char* dir, const char* file, char* out, size_t size) {
  char path[V3_CGROUP_PATH_MAX + 64];
  if (!JoinPath(path, sizeof path, dir, file)) return -1;
  return ReadSmall(path, out, size);
}

// Writes text with one write(): the kernel takes an interface file's value
// whole or refuses it.
int WriteGroupFile(const char* dir, const char* file, const char* text) {
  char path[V3_CGROUP_PATH_MAX + 64];
  if (!JoinPath(path, sizeof path, dir, file)) return -1;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const size_t n = strlen(text);
  ssize_t w;
  do {
    w = write(fd, text, n);
  } while (w < 0 && errno == EINTR);
  close(fd);
  return w == ssize_t(n) ? 0 : -1;
}

uint32_t ParseControllers(const char* text) {
  uint32_t bits = 0;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\n') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\n') ++p;
    const size_t n = size_t(p - start);
    for (const ControllerName& c : CONTROLLERS)
      if (strlen(c.name) == n && strncmp(c.name, start, n) == 0) bits |= c.bit;
  }
  return bits;
}

void PauseMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

int v3CgroupSelf(char* dir, size_t size) {
  if (!dir || size == 0) return -1;
  // The group path: the "0::/path" line of the unified hierarchy.
  char text[4096];
  if (ReadSmall("/proc/self/cgroup", text, sizeof text) <= 0) return -1;
  const char* group = nullptr;
  for (char* line = text; line && *line;) {
    char* next = strchr(line, '\n');
    if (next) *next++ = '\0';
    if (strncmp(line, "0::", 3) == 0) group = line + 3;
    line = next;
  }
  if (!group) return -1;
  // The mount point: the fifth field of the mountinfo line whose file
  // system type (after the " - " separator) is cgroup2.
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return -1;
  char line[1024];
  char mount[V3_CGROUP_PATH_MAX] = "";
  while (fgets(line, sizeof line, f)) {
    const char* sep = strstr(line, " - ");
    if (!sep || strncmp(sep + 3, "cgroup2 ", 8) != 0) continue;
    char root[256], point[V3_CGROUP_PATH_MAX];
    if (sscanf(line, "%*s %*s %*s %255s %511s", root, point) != 2) continue;
    // A hierarchy mounted from a group other than its root ("/") would
    // shift every path; only the whole hierarchy is used.
    if (strcmp(root, "/") != 0) continue;
    snprintf(mount, sizeof mount, "%s", point);
    break;
  }
  fclose(f);
  if (!mount[0]) return -1;
  int n = strcmp(group, "/") == 0 ? snprintf(dir, size, "%s", mount)
                                  : snprintf(dir, size, "%s%s", mount, group);
  return n > 0 && size_t(n) < size ? 0 : -1;
}

uint32_t v3CgroupControllers(const char* dir, bool subtree) {
  char text[512];
  if (!dir || ReadGroupFile(dir, subtree ? "cgroup.subtree_control" : "cgroup.controllers", text, sizeof text) < 0)
    return 0;
  return ParseControllers(text);
}

int v3CgroupEnable(const char* dir, uint32_t controllers) {
  if (!dir) return -1;
  int result = 0;
  for (const ControllerName& c : CONTROLLERS) {
    if (!(controllers & c.bit)) continue;
    char text[32];
    snprintf(text, sizeof text, "+%s", c.name);
    if (WriteGroupFile(dir, "cgroup.subtree_control", text) != 0) result = -1;
  }
  return result;
}

int v3CgroupCreate(const char* dir) {
  if (!dir) return -1;
  if (mkdir(dir, 0755) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st {};
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int v3CgroupRemove(const char* dir) {
  if (!dir) return -1;
  if (rmdir(dir) == 0 || errno == ENOENT) return 0;
  return -1;
}

int v3CgroupMove(const char* dir, pid_t pid) {
  if (!dir || pid <= 0) return -1;
  char text[24];
  snprintf(text, sizeof text, "%d", int(pid));
  return WriteGroupFile(dir, "cgroup.procs", text);
}

int v3CgroupProcs(const char* dir, pid_t* pids, size_t max, size_t* count) {
  if (count) *count = 0;
  if (!dir) return -1;
  char path[V3_CGROUP_PATH_MAX + 64];
  if (!JoinPath(path, sizeof path, dir, "cgroup.procs")) return -1;
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  size_t n = 0;
  long pid;
  while (n < max && fscanf(f, "%ld", &pid) == 1)
    if (pids) pids[n++] = pid_t(pid);
  fclose(f);
  if (count) *count = n;
  return 0;
}

int v3CgroupPopulated(const char* dir) {
  int64_t v = v3CgroupKeyed(dir, "cgroup.events", "populated");
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

int v3CgroupKill(const char* dir) {
  if (!dir) return -1;
  if (WriteGroupFile(dir, "cgroup.kill", "1") == 0) return 0;
  // Older kernels: kill what is listed until the group is empty; a process
  // forked meanwhile is listed at the next look. Groups beneath are not
  // reached this way (the client makes none).
  pid_t pids[256];
  for (int round = 0; round < 100; ++round) {
    size_t n = 0;
    if (v3CgroupProcs(dir, pids, 256, &n) != 0) return -1;
    if (n == 0) return 0;
    for (size_t i = 0; i < n; ++i) kill(pids[i], SIGKILL);
    PauseMs(10);
  }
  return 0;
}

int v3CgroupFreeze(const char* dir, int frozen) {
  return WriteGroupFile(dir, "cgroup.freeze", frozen ? "1" : "0");
}

int64_t v3CgroupCpuMicros(const char* dir) { return v3CgroupKeyed(dir, "cpu.stat", "usage_usec"); }

int64_t v3CgroupKeyed(const char* dir, const char* file, const char* key) {
  if (!dir || !file || !key) return -1;
  char text[2048];
  if (ReadGroupFile(dir, file, text, sizeof text) < 0) return -1;
  const size_t keyLength = strlen(key);
  for (const char* line = text; *line;) {
    if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ' ')
      return strtoll(line + keyLength + 1, nullptr, 10);
    const char* next = strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  return -1;
}

int v3CgroupWrite(const char* dir, const char* file, const char* text) {
  if (!dir || !file || !text) return -1;
  return WriteGroupFile(dir, file, text);
}
