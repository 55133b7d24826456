// Deletion benchmark: how many disk flushes the file layer's zero-overwrite
// deletion makes, counted with strace on a child that deletes one file, and
// how long a deletion takes against a plain unlink of the same file, both
// measured in the same run. Prints figures only; nothing is asserted.
//
//   bench_delete [runs]        (default 7 runs per timing; at least 5)
//
// Files are made in a directory under the working directory (or under
// VNX_BENCH_DIR), so that flushes reach a real disk rather than a tmpfs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "v3/file.h"
#include "v3/time.h"

namespace {

// Writes size bytes of non-zero data and flushes them, as a finished
// results file or a core bundle would be on the disk.
bool MakeFile(const std::string& path, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(65536, 'r');
  size_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    const size_t n = std::min(block.size(), size - done);
    ok = write(fd, block.data(), n) == ssize_t(n);
    done += n;
  }
  ok = ok && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The children of a process, from /proc (strace's tracee among them).
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child;
  while (in >> child) out.push_back(child);
  return out;
}

struct FlushCount {
  int flushCalls = -1;      // fsync, fdatasync, sync_file_range, syncfs, sync, msync
  int synchronousOpens = 0;  // opens with O_SYNC or O_DSYNC: a flush per write
  int writes = 0;
};

// Runs "self --delete path" under strace and counts the flush calls of
// that one deletion. The child and strace are stopped by pid if they
// outlast a minute.
FlushCount CountFlushes(const std::string& self, const std::string& path, const std::string& log) {
  FlushCount count;
  const pid_t tracer = fork();
  if (tracer < 0) return count;
  if (tracer == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1), dup2(null, 2);
    execlp("strace", "strace", "-f", "-qq", "-o", log.c_str(), "-e",
           "trace=fsync,fdatasync,sync_file_range,syncfs,sync,msync,open,openat,write", self.c_str(),
           "--delete", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const v3Deadline deadline = v3DeadlineIn(60000);
  int status = 0;
  bool ended = false;
  while (!(ended = waitpid(tracer, &status, WNOHANG) == tracer) && !v3DeadlinePassed(deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    for (const pid_t child : ChildrenOf(tracer)) kill(child, SIGKILL);
    kill(tracer, SIGKILL);
    waitpid(tracer, &status, 0);
    std::fprintf(stderr, "strace did not finish within a minute\n");
    return count;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return count;

  std::ifstream in(log);
  std::string line;
  count.flushCalls = 0;
  const std::string name = path.substr(path.rfind('/') + 1);
  while (std::getline(in, line)) {
    // "PID call(args) = result"
    std::istringstream words(line);
    std::string pid, call;
    words >> pid >> call;
    const std::string function = call.substr(0, call.find('('));
    if (function == "fsync" || function == "fdatasync" || function == "sync_file_range" ||
        function == "syncfs" || function == "sync" || function == "msync") {
      ++count.flushCalls;
    } else if ((function == "open" || function == "openat") && line.find(name) != std::string::npos &&
               (line.find("O_SYNC") != std::string::npos || line.find("O_DSYNC") != std::string::npos)) {
      ++count.synchronousOpens;
    } else if (function == "write") {
      ++count.writes;
    }
  }
  return count;
}

struct Spread {
  double median, low, high;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Milliseconds that remove() takes, for each of runs fresh files.
template <typename Remove>
std::vector<double> TimeRemovals(const std::string& path, size_t size, int runs, Remove remove) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    if (!MakeFile(path, size)) return {};
    const auto start = std::chrono::steady_clock::now();
    remove(path);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--delete") == 0) return v3FileDelete(argv[2]) == 0 ? 0 : 1;
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 7);

  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  const char* base = std::getenv("VNX_BENCH_DIR");
  std::string dir = std::string(base && *base ? base : ".") + "/delete-bench-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0700) != 0) {
    std::perror(dir.c_str());
    return 1;
  }
  const std::string path = dir + "/wuresults_00.dat", log = dir + "/strace.log";
  const bool haveStrace = std::system("command -v strace >/dev/null 2>&1") == 0;

  std::printf("load average before: %s\n", LoadAverage().c_str());
  // A 4 KiB file, a 2 MiB results file and a 6.2 MiB core bundle.
  for (const size_t size : {size_t(4096), size_t(2) << 20, size_t(1592) * 4096}) {
    if (haveStrace) {
      if (!MakeFile(path, size)) return 1;
      const FlushCount c = CountFlushes(self, path, log);
      unlink(path.c_str());
      std::printf("deletion of %zu bytes: %d flush calls, %d synchronous opens, %d writes (target: at most 2 flushes)\n",
                  size, c.flushCalls, c.synchronousOpens, c.writes);
    } else {
      std::printf("deletion of %zu bytes: flushes not counted (strace not installed)\n", size);
    }
    const auto deletions = TimeRemovals(path, size, runs, [](const std::string& p) { v3FileDelete(p.c_str()); });
    const auto unlinks = TimeRemovals(path, size, runs, [](const std::string& p) { unlink(p.c_str()); });
    if (deletions.empty() || unlinks.empty()) return 1;
    const Spread d = SpreadOf(deletions), u = SpreadOf(unlinks);
    std::printf("deletion of %zu bytes: median %.3f ms (range %.3f-%.3f) over %d runs; "
                "unlink median %.3f ms (range %.3f-%.3f); ratio %.1fx\n",
                size, d.median, d.low, d.high, runs, u.median, u.low, u.high, d.median / u.median);
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  unlink(log.c_str());
  unlink(path.c_str());
  rmdir(dir.c_str());
  return 0;
}
