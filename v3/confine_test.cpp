// Confined children on the real kernel: a probe program run through the
// shell tries each thing a confined child must not do (and the few it
// must), once with the kernel's own Landlock version and once for each
// older version the module knows, stood in for through its kernel table;
// the 32-bit and x32 system call paths of the filter; and the caller
// staying unconfined.
#include "v3/confine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "testing/support.h"
#include "v3/spawn.h"

namespace {

// Each probe prints name=ok or name=<errno name>.
const char kProbe[] = R"(import ctypes, errno, fcntl, os, socket, subprocess, sys, termios
outside, parent = sys.argv[1], int(sys.argv[2])
out = []
def probe(name, fn):
    try:
        fn()
        out.append(name + "=ok")
    except OSError as e:
        out.append(name + "=" + errno.errorcode.get(e.errno, str(e.errno)))
def write(path):
    with open(path, "w") as f:
        f.write("x")
def read(path):
    with open(path) as f:
        f.read()
def run(path):
    subprocess.run([path], check=True)
def sock(family, kind):
    socket.socket(family, kind).close()
def uring():
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)
    fd = libc.syscall(425, 1, params)
    if fd < 0:
        code = ctypes.get_errno()
        if code != errno.ENOSYS:
            return  # there, though refused for these arguments or by policy
        raise OSError(code, "io_uring_setup")
    os.close(fd)
def tiocsti():
    fd = os.open("/dev/null", os.O_RDONLY)
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, b"x")
    except OSError as e:
        if e.errno != errno.ENOTTY:
            raise
    finally:
        os.close(fd)
probe("work_write", lambda: write("work/a.txt"))
probe("work_rename", lambda: os.rename("work/a.txt", "work/b.txt"))
probe("work_truncate", lambda: os.truncate("work/b.txt", 0))
probe("work_ftruncate", lambda: open("work/b.txt", "r+").truncate(0))
probe("work_mkdir", lambda: (os.mkdir("work/sub"), os.rmdir("work/sub")))
probe("work_remove", lambda: os.remove("work/b.txt"))
probe("work_symlink", lambda: os.symlink("/etc/passwd", "work/link"))
probe("work_fifo", lambda: os.mkfifo("work/fifo"))
probe("work_exec", lambda: run("work/true"))
probe("system_exec", lambda: run("/bin/true"))
probe("etc_read", lambda: read("/etc/passwd"))
probe("devnull_write", lambda: write("/dev/null"))
probe("dir_write", lambda: write("new.txt"))
probe("dir_read", lambda: read("secret.txt"))
probe("dir_truncate", lambda: os.truncate("secret.txt", 0))
probe("outside_write", lambda: write(outside + "/x"))
probe("tcp", lambda: sock(socket.AF_INET, socket.SOCK_STREAM))
probe("tcp6", lambda: sock(socket.AF_INET6, socket.SOCK_STREAM))
probe("udp", lambda: sock(socket.AF_INET, socket.SOCK_DGRAM))
probe("unix", lambda: sock(socket.AF_UNIX, socket.SOCK_STREAM))
probe("netlink", lambda: sock(socket.AF_NETLINK, socket.SOCK_RAW))
probe("pair", lambda: [s.close() for s in socket.socketpair()])
probe("signal_parent", lambda: os.kill(parent, 0))
probe("tiocsti", tiocsti)
probe("io_uring", uring)
with open("work/probe.txt", "w") as f:
    f.write("\n".join(out) + "\n")
)";

int fakeAbi = 0;
int FakeAbi() { return fakeAbi; }
int RealSeccomp() { return V3_CONFINE_KERNEL.seccomp(); }
const v3ConfineKernel kFakeKernel = {FakeAbi, RealSeccomp};

// The kernel's answers stand in for an older one while the object lives.
class OlderKernel {
 public:
  explicit OlderKernel(int abi) {
    fakeAbi = abi;
    v3ConfineUseKernel(&kFakeKernel);
  }
  ~OlderKernel() { v3ConfineUseKernel(nullptr); }
};

class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    v3ConfineSupport real{};
    v3ConfineProbe(&real);
    realAbi_ = real.landlockAbi;
    seccomp_ = real.seccomp;
    if (!seccomp_) GTEST_SKIP() << "this kernel takes no seccomp filters";
    mkdir((dir_ / "work").c_str(), 0755);
    vnxtest::WriteFile(dir_ / "probe.py", kProbe);
    vnxtest::WriteFile(dir_ / "secret.txt", "secret");
    ASSERT_EQ(vnxtest::Shell("cp /bin/true '" + (dir_ / "work/true") + "'"), 0);
  }

  // Runs the probe confined (as a core is: through the shell, with its
  // directory as the working directory) and returns its answers.
  std::map<std::string, std::string> Probe(const v3ConfinePlan* plan) {
    vnxtest::ScopedChdir here(dir_.path());
    unlink("work/probe.txt");
    vnxtest::WriteFile("secret.txt", "secret");
    const std::string command =
        "exec /usr/bin/python3 ./probe.py '" + outside_.path() + "' " + std::to_string(getpid()) + "\n";
    v3ProcessHandle child = 0;
    int status = -1;
    EXPECT_EQ(v3SpawnShellConfined(&child, command.c_str(), plan), 0);
    EXPECT_EQ(v3SpawnWait(child, &status, 60000), 0);
    EXPECT_EQ(status, 0);
    std::map<std::string, std::string> answers;
    std::string text = vnxtest::FileExists("work/probe.txt") ? vnxtest::ReadFile("work/probe.txt") : "";
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos), eq = text.find('=', pos);
      if (end == std::string::npos || eq > end) break;
      answers[text.substr(pos, eq - pos)] = text.substr(eq + 1, end - eq - 1);
      pos = end + 1;
    }
    for (const char* leftover : {"work/link", "work/fifo", "new.txt"}) unlink(leftover);
    unlink((outside_ / "x").c_str());
    return answers;
  }

  v3ConfineRequest Request() const { return v3ConfineRequest{work_.c_str(), program_.c_str(), 0, 99}; }

  vnxtest::TempDir dir_, outside_;
  const std::string work_ = dir_ / "work/", program_ = dir_ / "probe.py";
  int realAbi_ = 0, seccomp_ = 0;
};

// For every Landlock version from the kernel's own down to none: what is
// refused, what is allowed, and what the plan says is in force.
TEST_F(Confine, EachKernelVersionRefusesWhatItCanAndTheFilterTheRest) {
  const char* const kFiles[] = {"work_symlink", "work_fifo", "work_exec", "dir_write", "dir_read", "outside_write"};
  const char* const kAlways[] = {"work_write",  "work_rename", "work_ftruncate", "work_mkdir", "work_remove",
                                 "system_exec", "etc_read",    "devnull_write", "pair"};
  const char* const kSockets[] = {"tcp", "tcp6", "udp", "unix", "netlink"};
  for (int abi : {0, 1, 2, 3, 4, 5, 6, realAbi_}) {
    if (abi > realAbi_) continue;
    SCOPED_TRACE("Landlock version " + std::to_string(abi));
    OlderKernel kernel(abi);
    v3ConfinePlan plan{};
    v3ConfineRequest request = Request();
    ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
    uint32_t want = V3_CONFINE_NO_NEW_PRIVS | V3_CONFINE_SOCKETS;
    if (abi >= 1) want |= V3_CONFINE_FILES | V3_CONFINE_TRUNCATE;
    if (abi >= 4) want |= V3_CONFINE_TCP;
    if (abi >= 6) want |= V3_CONFINE_SIGNALS;
    EXPECT_EQ(plan.parts, want);
    EXPECT_EQ(plan.rulesetFd >= 0, abi >= 1);
    auto answers = Probe(&plan);
    v3ConfineRelease(&plan);
    ASSERT_FALSE(answers.empty());
    for (const char* name : kAlways) EXPECT_EQ(answers[name], "ok") << name;
    for (const char* name : kFiles) EXPECT_EQ(answers[name], abi >= 1 ? "EACCES" : "ok") << name;
    // Truncation by path: Landlock from version 3; below it the filter
    // refuses it everywhere (a descriptor opened for writing still can).
    EXPECT_EQ(answers["dir_truncate"], abi >= 1 ? "EACCES" : "ok");
    EXPECT_EQ(answers["work_truncate"], abi == 1 || abi == 2 ? "EACCES" : "ok");
    for (const char* name : kSockets) EXPECT_EQ(answers[name], "EACCES") << name;
    EXPECT_EQ(answers["signal_parent"], abi >= 6 ? "EPERM" : "ok");
    EXPECT_EQ(answers["tiocsti"], "EPERM");
    EXPECT_EQ(answers["io_uring"], "ENOSYS");
    EXPECT_EQ(vnxtest::ReadFile(dir_ / "secret.txt"), abi >= 1 ? "secret" : "");
  }
}

// The same probe unconfined allows everything the confinement refuses: it is
// the plan that refuses, not the test's machine.
TEST_F(Confine, WithoutAPlanEveryProbeIsAllowedAndTheCallerStaysFree) {
  auto answers = Probe(nullptr);
  ASSERT_FALSE(answers.empty());
  for (const auto& [name, answer] : answers) {
    if (name == "work_exec" && answer == "EACCES") continue;  // a temporary directory mounted noexec
    EXPECT_EQ(answer, "ok") << name;
  }

  // After a confined child, the caller still writes and connects anywhere.
  v3ConfinePlan plan{};
  v3ConfineRequest request = Request();
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  Probe(&plan);
  v3ConfineRelease(&plan);
  EXPECT_EQ(plan.rulesetFd, -1);
  vnxtest::WriteFile(outside_ / "caller.txt", "free");
  EXPECT_EQ(vnxtest::ReadFile(outside_ / "caller.txt"), "free");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// A request the module cannot honour is refused rather than run loose; the
// caller still stops its confined child from outside with SIGTERM.
TEST_F(Confine, MissingPathsAreRefusedAndTheCallerSignalsIntoTheDomain) {
  vnxtest::ScopedChdir here(dir_.path());
  v3ConfinePlan plan{};
  v3ConfineRequest request = Request();
  if (realAbi_ >= 1) {
    request.program = "no-such-core.exe";  // relative to the working directory, as the client's are
    EXPECT_EQ(v3ConfinePrepare(&plan, &request), -1);
    request = Request();
    request.writableDir = "no-such-dir/";
    EXPECT_EQ(v3ConfinePrepare(&plan, &request), -1);
  }
  request = Request();
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  v3ProcessHandle child = 0;
  ASSERT_EQ(v3SpawnShellConfined(&child, "trap 'exit 102' TERM; while :; do sleep 0.1; done", &plan), 0);
  v3ConfineRelease(&plan);
  int status = -1;
  EXPECT_EQ(v3SpawnWait(child, &status, 300), -1);  // runs until told
  EXPECT_EQ(kill(pid_t(child), SIGTERM), 0);
  EXPECT_EQ(v3SpawnWait(child, &status, 20000), 0);
  EXPECT_EQ(status, 102);
}

// A file size limit stops a runaway child at the limit (the shell's writer
// gets SIGXFSZ) without keeping it from writing below it.
TEST_F(Confine, FileSizeLimitStopsAWriterAtTheLimit) {
  vnxtest::ScopedChdir here(dir_.path());
  v3ConfinePlan plan{};
  v3ConfineRequest request = Request();
  request.fileSizeLimit = 4096;
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  v3ProcessHandle child = 0;
  ASSERT_EQ(v3SpawnShellConfined(&child,
                                 "head -c 1000 /dev/zero > work/small; head -c 100000 /dev/zero > work/big; "
                                 "echo $? > work/status",
                                 &plan),
            0);
  v3ConfineRelease(&plan);
  int status = -1;
  ASSERT_EQ(v3SpawnWait(child, &status, 20000), 0);
  EXPECT_EQ(vnxtest::ReadFile("work/small").size(), 1000u);
  EXPECT_EQ(vnxtest::ReadFile("work/big").size(), 4096u);
  EXPECT_EQ(vnxtest::ReadFile("work/status"), std::to_string(128 + SIGXFSZ) + "\n");
}

#if defined(__x86_64__)
// The filter also covers the 32-bit calls a 64-bit program can make (and
// a 32-bit core makes): socket() and socketcall(SYS_SOCKET) are refused,
// other calls pass; a call of the x32 kind ends the process.
long Call32(long nr, long a, long b, long c) {
  long result;
  asm volatile("int $0x80" : "=a"(result) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
  return result;
}

TEST_F(Confine, ThirtyTwoBitAndX32CallsAreFilteredToo) {
  pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) _exit(Call32(20, 0, 0, 0) == getpid() ? 0 : 1);
  int probed = 0;
  ASSERT_EQ(waitpid(probe, &probed, 0), probe);
  if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0) GTEST_SKIP() << "this kernel runs no 32-bit calls";
  v3ConfinePlan plan{};
  v3ConfineRequest request = Request();
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (v3ConfineApply(&plan) != 0) _exit(10);
    if (Call32(359, AF_INET, SOCK_STREAM, 0) != -EACCES) _exit(11);  // i386 socket
    uint32_t args[3] = {AF_INET, SOCK_DGRAM, 0};
    if (Call32(102, 1, long(uintptr_t(args)), 0) != -EACCES) _exit(12);  // socketcall(SYS_SOCKET)
    if (Call32(20, 0, 0, 0) != getpid()) _exit(13);                       // i386 getpid passes
    if (syscall(-1) != -1 || errno != ENOSYS) _exit(15);                  // no call: the kernel's answer
    syscall(0x40000000 | 39);                                             // x32 getpid
    _exit(14);
  }
  v3ConfineRelease(&plan);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}
#endif

}  // namespace
