// Re-running a test in an empty network namespace (see testing/netns.h).
#include "testing/netns.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/support.h"

namespace vnxtest {

namespace {
constexpr char kMarker[] = "VNX_IN_EMPTY_NETWORK";
}

bool InEmptyNetwork() { return getenv(kMarker) != nullptr; }

int RerunInEmptyNetwork(const std::string& dir, const std::string& filter, std::string* output,
                        int limitSeconds) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 77;
  self[n] = '\0';
  setenv(kMarker, "1", 1);
  const int pid = StartInDir(
      dir, "/usr/bin/unshare",
      {"--net", "sh", "-c", "ip link set lo up || exit 77; exec \"$0\" --gtest_filter=\"$1\"", self, filter}, true);
  unsetenv(kMarker);
  if (pid <= 0) return 77;
  int status = -1;
  for (int i = 0; i < limitSeconds * 10; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (status == -1) {
    kill(-pid, SIGKILL);  // the child leads its own group: it and all it started
    waitpid(pid, nullptr, 0);
  }
  *output = ReadFile(dir + "/console.txt");
  if (status != 0 && output->find("unshare failed") != std::string::npos) return 77;
  return status;
}

}  // namespace vnxtest
