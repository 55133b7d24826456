// Program entry of vnx3-status: what the clients of this machine are doing.
//
//   vnx3-status [--json | --prometheus] [DIR...]
//                                   one head line per directory and one line
//                                   per unit (or one JSON document, or the
//                                   Prometheus text format)
//   vnx3-status --check-idle DIR... exit 0 when no directory has a running
//                                   client or results waiting to be sent
//
// Without DIR: the state directory when a single client lives there, and
// every instance directory of the service (the numbered directories in the
// state directory); when there is neither, the current directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "client/statusview.h"

#ifndef VNX_STATE_DIR
#define VNX_STATE_DIR "/var/lib/vornex"
#endif

namespace {

constexpr uint32_t MAX_DIRS = 1024;

void Usage(FILE* out) {
  fputs("Usage: vnx3-status [--json | --prometheus] [DIR...]\n"
        "       vnx3-status --check-idle DIR...\n"
        "Shows each client directory: whether a client runs there, its user and\n"
        "machine ID, and every unit in its queue. Reads only; writes nothing.\n"
        "  --json        one JSON document\n"
        "  --prometheus  the Prometheus text format (for node_exporter's textfile collector)\n"
        "Without DIR: " VNX_STATE_DIR " when a single client lives there, and\n"
        "its numbered instance directories.\n",
        out);
}

bool Numbered(const char* name) {
  if (name[0] < '1' || name[0] > '9') return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return strlen(name) < 10;
}

// The numbered directories of the state directory, in numeric order.
uint32_t InstanceDirs(char (*dirs)[256], uint32_t max) {
  uint32_t numbers[MAX_DIRS];
  uint32_t count = 0;
  DIR* d = opendir(VNX_STATE_DIR);
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (!Numbered(e->d_name) || count >= max) continue;
    char path[300];
    snprintf(path, sizeof path, "%s/%s", VNX_STATE_DIR, e->d_name);
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    numbers[count++] = uint32_t(strtoul(e->d_name, nullptr, 10));
  }
  closedir(d);
  for (uint32_t i = 1; i < count; ++i)
    for (uint32_t j = i; j > 0 && numbers[j - 1] > numbers[j]; --j) {
      uint32_t t = numbers[j];
      numbers[j] = numbers[j - 1];
      numbers[j - 1] = t;
    }
  for (uint32_t i = 0; i < count; ++i) snprintf(dirs[i], 256, "%s/%u", VNX_STATE_DIR, numbers[i]);
  return count;
}

}  // namespace

// True when the state directory itself is a client's (vornex.service):
// its settings, queue or lock are there.
bool SingleClientDir() {
  for (const char* name : {"/client.cfg", "/queue.dat", "/client.lock"}) {
    char path[300];
    snprintf(path, sizeof path, "%s%s", VNX_STATE_DIR, name);
    struct stat st {};
    if (lstat(path, &st) == 0) return true;
  }
  return false;
}

int main(int argc, char** argv) {
  bool json = false, prometheus = false, checkIdle = false;
  static char names[MAX_DIRS][256];
  uint32_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--json") == 0) {
      json = true;
    } else if (strcmp(a, "--prometheus") == 0) {
      prometheus = true;
    } else if (strcmp(a, "--check-idle") == 0) {
      checkIdle = true;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      Usage(stdout);
      return 0;
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "vnx3-status: unknown option '%s'\n", a);
      Usage(stderr);
      return 2;
    } else {
      if (count >= MAX_DIRS || strlen(a) >= sizeof names[0]) {
        fprintf(stderr, "vnx3-status: too many directories or a path too long: '%s'\n", a);
        return 2;
      }
      snprintf(names[count++], sizeof names[0], "%s", a);
    }
  }
  if (json && prometheus) {
    fputs("vnx3-status: --json and --prometheus exclude each other\n", stderr);
    return 2;
  }
  if (checkIdle && count == 0) {
    fputs("vnx3-status: --check-idle needs the directories to check\n", stderr);
    return 2;
  }
  if (count == 0) {
    // A single client beside instances is shown too: an admin who added
    // instances must still see the client that was there before.
    if (SingleClientDir()) snprintf(names[count++], sizeof names[0], "%s", VNX_STATE_DIR);
    count += InstanceDirs(names + count, MAX_DIRS - count);
  }
  if (count == 0 && !getcwd(names[count++], sizeof names[0])) snprintf(names[0], sizeof names[0], ".");

  DirStatus* dirs = new (std::nothrow) DirStatus[count];
  if (!dirs) {
    fputs("vnx3-status: out of memory\n", stderr);
    return 1;
  }
  int idle = 1;
  for (uint32_t i = 0; i < count; ++i) {
    ReadDirStatus(names[i], &dirs[i]);
    if (!DirIsIdle(dirs[i])) idle = 0;
  }
  v3Time now{};
  v3TimeNow(&now);
  int status = 0;
  if (checkIdle) {
    status = idle ? 0 : 1;
  } else if (json) {
    PrintStatusJson(stdout, dirs, count, now);
  } else if (prometheus) {
    PrintStatusPrometheus(stdout, dirs, count, now);
  } else {
    for (uint32_t i = 0; i < count; ++i) PrintDirStatus(stdout, dirs[i], now);
  }
  delete[] dirs;
  if (fflush(stdout) != 0) status = 1;
  return status;
}
