// Confined children on the real kernel: a probe program run through the
// shell tries each thing a confined child must not do (and the few it
// must), once with the kernel's own Landlock version and once for each
// older version the module knows, stood in for through its kernel table,
// and once with Landlock alone (the filter off); as root the child switches
// to nobody, and the places it may not reach are nobody's, so that only the
// confinement refuses. Also: the filter's decisions for numbers and
// arguments a program cannot easily make (an interpreter of the program
// runs it on them), the 32-bit, x32 and out-of-range call paths on the real
// kernel, an unprivileged caller (no new privileges: a set-user-ID program
// gives nothing), and the caller staying unconfined.
#include "v3/confine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/audit.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "testing/support.h"
#include "v3/spawn.h"

namespace {

// Each probe prints name=ok or name=<errno name>.
const char kProbe[] = R"(import ctypes, errno, fcntl, os, socket, subprocess, sys, termios
outside, parent, etcdir, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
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
probe("etc_write", lambda: write(etcdir + "/x"))
def tcp_connect():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.connect(("127.0.0.1", port))
    finally:
        s.close()
def tcp_bind():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
    finally:
        s.close()
def unix_dgram():
    try:
        return socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)[0]
    except OSError:
        return socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
probe("tcp_connect", tcp_connect)
probe("tcp_bind", tcp_bind)
probe("named_send", lambda: unix_dgram().sendto(b"x", outside + "/named.sock"))
probe("datagram_pair", lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM))
probe("chmod_outside", lambda: os.chmod(outside, 0o755))
probe("prlimit_parent", lambda: __import__("resource").prlimit(parent, __import__("resource").RLIMIT_NOFILE))
probe("tiocsti", tiocsti)
probe("io_uring", uring)
with open("work/probe.txt", "w") as f:
    f.write("\n".join(out) + "\n")
)";

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

int fakeAbi = 0;
int FakeAbi() { return fakeAbi; }
int RealAbi() { return V3_CONFINE_KERNEL.landlockAbi(); }
int RealSeccomp() { return V3_CONFINE_KERNEL.seccomp(); }
int RealNamed() { return V3_CONFINE_KERNEL.namedSockets(); }
int NoSeccomp() { return 0; }
const v3ConfineKernel kFakeKernel = {FakeAbi, RealSeccomp, nullptr};
const v3ConfineKernel kLandlockOnly = {RealAbi, NoSeccomp, RealNamed};

// The kernel's answers stand in for another one while the object lives.
class StandIn {
 public:
  explicit StandIn(const v3ConfineKernel* kernel) { v3ConfineUseKernel(kernel); }
  explicit StandIn(int abi) {
    fakeAbi = abi;
    v3ConfineUseKernel(&kFakeKernel);
  }
  ~StandIn() { v3ConfineUseKernel(nullptr); }
};

// A listening socket of the test's: TCP on loopback, or a named UNIX
// datagram socket anyone may write.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  std::string path;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  explicit Listener(const std::string& name) : path(name) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", name.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) chmod(name.c_str(), 0777);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    v3ConfineSupport real{};
    v3ConfineProbe(&real);
    realAbi_ = real.landlockAbi;
    seccomp_ = real.seccomp;
    named_ = real.namedSockets;
    if (!seccomp_) GTEST_SKIP() << "this kernel takes no seccomp filters";
    mkdir((dir_ / "work").c_str(), 0755);
    vnxtest::WriteFile(dir_ / "probe.py", kProbe);
    vnxtest::WriteFile(dir_ / "secret.txt", "secret");
    ASSERT_EQ(vnxtest::Shell("cp /bin/true '" + (dir_ / "work/true") + "'"), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(outside_.path().c_str(), 0755), 0);
    if (root_) {
      // The child runs as nobody, which owns every place it tries, so that
      // the confinement and not the file modes refuses.
      etc_ = "/etc/vnx-confine-v3-" + std::to_string(getpid());
      ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
      for (const std::string& p : {dir_.path(), outside_.path(), etc_})
        ASSERT_EQ(vnxtest::Shell("chown -R 65534:65534 '" + p + "'"), 0);
    }
    named_socket_ = std::make_unique<Listener>(outside_ / "named.sock");
  }
  void TearDown() override {
    if (!etc_.empty()) vnxtest::Shell("rm -rf '" + etc_ + "'");
  }

  // Runs the probe confined (as a core is: through the shell, with its
  // directory as the working directory) and returns its answers.
  std::map<std::string, std::string> Probe(const v3ConfinePlan* plan) {
    vnxtest::ScopedChdir here(dir_.path());
    unlink("work/probe.txt");
    vnxtest::WriteFile("secret.txt", "secret");
    if (root_) chown("secret.txt", kNobody, kNogroup);
    const std::string command = "exec /usr/bin/python3 ./probe.py '" + outside_.path() + "' " +
                                std::to_string(getpid()) + " '" + (etc_.empty() ? "/etc" : etc_) + "' " +
                                std::to_string(tcp_.port) + "\n";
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
    if (!etc_.empty()) unlink((etc_ + "/x").c_str());
    return answers;
  }

  // The request of a child working in work/ with the probe as its program;
  // as root it switches to nobody.
  v3ConfineRequest Request() const {
    v3ConfineRequest r{};
    r.writableDir = work_.c_str();
    r.program = program_.c_str();
    r.refusedStatus = 99;
    if (root_) {
      r.switchAccount = 1;
      r.uid = kNobody;
      r.gid = kNogroup;
      r.groups = &kGroups[0];
      r.groupCount = 1;
    }
    return r;
  }

  static constexpr uint32_t kGroups[1] = {kNogroup};
  const bool root_ = geteuid() == 0;
  vnxtest::TempDir dir_, outside_;
  const std::string work_ = dir_ / "work/", program_ = dir_ / "probe.py";
  std::string etc_;
  Listener tcp_;
  std::unique_ptr<Listener> named_socket_;
  int realAbi_ = 0, seccomp_ = 0, named_ = 0;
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
    StandIn kernel(abi);
    v3ConfinePlan plan{};
    v3ConfineRequest request = Request();
    ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
    uint32_t want = V3_CONFINE_NO_NEW_PRIVS | V3_CONFINE_SOCKETS | V3_CONFINE_SYSCALLS | V3_CONFINE_NO_CAPS;
    if (root_) want |= V3_CONFINE_BOUNDING | V3_CONFINE_ACCOUNT;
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
    // Socket names and datagram pairs, metadata and other processes: the
    // filter, whatever Landlock has.
    for (const char* name : {"tcp_connect", "tcp_bind", "named_send", "datagram_pair"})
      EXPECT_EQ(answers[name], "EACCES") << name;
    for (const char* name : {"chmod_outside", "prlimit_parent"}) EXPECT_EQ(answers[name], "EPERM") << name;
    if (root_) {
      EXPECT_EQ(answers["etc_write"], abi >= 1 ? "EACCES" : "ok");
    }
    // As nobody the test's process is another account's: the kernel refuses
    // the signal whatever Landlock has.
    EXPECT_EQ(answers["signal_parent"], abi >= 6 || root_ ? "EPERM" : "ok");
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

// Landlock alone, as on a kernel without seccomp filters: sockets can be
// made, yet no TCP connection or bind, no named socket and no write outside
// (a system directory the child's account owns among them) gets through.
TEST_F(Confine, LandlockAloneRefusesTcpNamedSocketsAndSystemWrites) {
  if (realAbi_ < 4) GTEST_SKIP() << "this kernel's Landlock has no TCP rules";
  StandIn kernel(&kLandlockOnly);
  v3ConfinePlan plan{};
  v3ConfineRequest request = Request();
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  EXPECT_EQ(plan.filterLength, 0u);
  EXPECT_FALSE(plan.parts & V3_CONFINE_SOCKETS);
  auto answers = Probe(&plan);
  v3ConfineRelease(&plan);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers["udp"], "ok");  // nothing refuses making a socket here
  EXPECT_EQ(answers["tcp_connect"], "EACCES");
  EXPECT_EQ(answers["tcp_bind"], "EACCES");
  EXPECT_EQ(answers["outside_write"], "EACCES");
  if (root_) {
    EXPECT_EQ(answers["etc_write"], "EACCES");
  }
  if (named_) {
    EXPECT_EQ(answers["named_send"], "EACCES");
  }
  char byte;
  EXPECT_LT(recv(named_socket_->fd, &byte, 1, MSG_DONTWAIT), 0);  // nothing arrived
}

// A small interpreter of the classic BPF subset the filter uses.
uint32_t RunFilter(const v3ConfinePlan& plan, const seccomp_data& data) {
  const sock_filter* code = reinterpret_cast<const sock_filter*>(plan.filter);
  uint32_t a = 0;
  for (size_t pc = 0; pc < plan.filterLength; ++pc) {
    const sock_filter& f = code[pc];
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        memcpy(&a, reinterpret_cast<const char*>(&data) + f.k, 4);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= f.k;
        break;
      case BPF_JMP | BPF_JA:
        pc += f.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == f.k ? f.jt : f.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= f.k ? f.jt : f.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & f.k) ? f.jt : f.jf;
        break;
      case BPF_RET | BPF_K:
        return f.k;
      default:
        ADD_FAILURE() << "instruction " << f.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the filter ran off its end";
  return 0;
}

#if defined(__x86_64__)
// The filter's decision for each call, argument and number that matters,
// including numbers a program rarely makes (negative ones, the x32 bit with
// and without the sign bit) and another architecture.
TEST_F(Confine, TheFilterDecidesEachCallByNumberAndArguments) {
  v3ConfinePlan plan{};
  v3ConfineRequest request = Request();
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  v3ConfineRelease(&plan);
  ASSERT_GT(plan.filterLength, 0u);
  constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW, EACCES_ = SECCOMP_RET_ERRNO | EACCES,
                     EPERM_ = SECCOMP_RET_ERRNO | EPERM, ENOSYS_ = SECCOMP_RET_ERRNO | ENOSYS,
                     KILL = SECCOMP_RET_KILL_PROCESS;
  const uint64_t self = uint64_t(getpid());
  struct Case {
    uint32_t arch, nr;
    uint64_t args[6];
    uint32_t action;
  };
  const uint32_t X64 = AUDIT_ARCH_X86_64, X86 = AUDIT_ARCH_I386;
  const Case cases[] = {
      {X64, 0, {}, ALLOW},                                     // read
      {X64, 1, {}, ALLOW},                                     // write
      {X64, 41, {2, 1, 0}, EACCES_},                           // socket
      {X64, 0x40000000u | 39, {}, KILL},                       // x32 getpid
      {X64, 0xC0000000u | 41, {}, ENOSYS_},                    // negative, with the x32 bit
      {X64, 0x80000000u | 41, {}, ENOSYS_},                    // negative, socket's low bits
      {X64, 0xFFFFFFFFu, {}, ENOSYS_},                         // -1
      {X64, 302, {0, 7}, ALLOW},                               // prlimit64 on itself
      {X64, 302, {1234, 7}, EPERM_},                           // prlimit64 on another
      {X64, 141, {0, 0, 5}, ALLOW},                            // setpriority of the caller
      {X64, 141, {2, 0, 5}, EPERM_},                           // PRIO_USER
      {X64, 141, {1, 0, 5}, EPERM_},                           // PRIO_PGRP
      {X64, 141, {0, 1234, 5}, EPERM_},                        // another process
      {X64, 140, {2, 0}, EPERM_},                              // getpriority PRIO_USER
      {X64, 144, {0, 5}, ALLOW},                               // sched_setscheduler of the caller
      {X64, 144, {1234, 5}, EPERM_},                           // ... of another
      {X64, 145, {1234}, EPERM_},                              // sched_getscheduler of another
      {X64, 314, {1234}, EPERM_},                              // sched_setattr of another
      {X64, 251, {1, 0, 7}, ALLOW},                            // ioprio_set of the caller
      {X64, 251, {1, 1234, 7}, EPERM_},                        // ... of another
      {X64, 251, {3, 0, 7}, EPERM_},                           // ... of a user
      {X64, 203, {0}, ALLOW},                                  // sched_setaffinity of the caller
      {X64, 203, {99999}, ALLOW},                              // ... by a thread id
      {X64, 203, {self}, EPERM_},                              // ... of the caller's own threads
      {X64, 53, {1, 1 | 0x80000}, ALLOW},                      // stream pair, close-on-exec
      {X64, 53, {1, 5}, ALLOW},                                // sequenced-packet pair
      {X64, 53, {1, 2 | 0x800}, EACCES_},                      // datagram pair, non-blocking
      {X64, 44, {3, 0, 1, 0, 0, 0}, ALLOW},                    // sendto, no address
      {X64, 44, {3, 0, 1, 0, 0x1000, 16}, EACCES_},            // sendto with an address
      {X64, 44, {3, 0, 1, 0, 0x100000000ull, 16}, EACCES_},    // ... above 4 GiB
      {X64, 49, {3}, EACCES_},                                 // bind
      {X64, 50, {3}, EACCES_},                                 // listen
      {X64, 42, {3}, EACCES_},                                 // connect
      {X64, 288, {3}, EACCES_},                                // accept4
      {X64, 56, {0x01200011}, ALLOW},                          // clone as fork
      {X64, 56, {0x01200011 | 0x10000000}, EPERM_},            // clone into a user namespace
      {X64, 435, {}, ENOSYS_},                                 // clone3
      {X64, 272, {0x400}, ALLOW},                              // unshare(CLONE_FILES)
      {X64, 272, {0x80}, EPERM_},                              // unshare(CLONE_NEWTIME)
      {X64, 272, {0x40000000}, EPERM_},                        // unshare(CLONE_NEWNET)
      {X64, 135, {0xFFFFFFFF}, ALLOW},                         // personality query
      {X64, 135, {0x0040000}, EPERM_},                         // ADDR_NO_RANDOMIZE
      {X64, 90, {}, EPERM_},                                   // chmod
      {X64, 91, {}, EPERM_},                                   // fchmod
      {X64, 452, {}, EPERM_},                                  // fchmodat2
      {X64, 260, {}, EPERM_},                                  // fchownat
      {X64, 280, {}, EPERM_},                                  // utimensat
      {X64, 463, {}, EPERM_},                                  // setxattrat
      {X64, 466, {}, EPERM_},                                  // removexattrat
      {X64, 469, {}, EPERM_},                                  // file_setattr
      {X64, 250, {}, EPERM_},                                  // keyctl
      {X64, 321, {}, EPERM_},                                  // bpf
      {X64, 298, {}, EPERM_},                                  // perf_event_open
      {X64, 310, {}, EPERM_},                                  // process_vm_readv
      {X64, 438, {}, EPERM_},                                  // pidfd_getfd
      {X64, 169, {}, EPERM_},                                  // reboot
      {X64, 159, {}, EPERM_},                                  // adjtimex
      {X64, 16, {1, 0x5412}, EPERM_},                          // TIOCSTI
      {X64, 16, {1, 0x5401}, ALLOW},                           // TCGETS
      {X64, 425, {}, ENOSYS_},                                 // io_uring_setup
      {X86, 20, {}, ALLOW},                                    // getpid
      {X86, 359, {2, 1, 0}, EACCES_},                          // socket
      {X86, 102, {1}, EACCES_},                                // socketcall(SYS_SOCKET)
      {X86, 102, {8}, EACCES_},                                // socketcall(SYS_SOCKETPAIR)
      {X86, 102, {11}, EACCES_},                               // socketcall(SYS_SENDTO)
      {X86, 102, {9}, ALLOW},                                  // socketcall(SYS_SEND)
      {X86, 360, {1, 2}, EACCES_},                             // datagram pair
      {X86, 340, {1234}, EPERM_},                              // prlimit64 on another
      {X86, 212, {}, EPERM_},                                  // chown32
      {X86, 0x80000001u, {}, ENOSYS_},                         // negative
      {AUDIT_ARCH_ARM, 1, {}, KILL},                           // an architecture it does not know
  };
  for (const Case& c : cases) {
    seccomp_data data{};
    data.nr = int(c.nr);
    data.arch = c.arch;
    for (int i = 0; i < 6; ++i) data.args[i] = c.args[i];
    EXPECT_EQ(RunFilter(plan, data), c.action) << "arch " << std::hex << c.arch << " call " << c.nr << " args "
                                                << c.args[0] << " " << c.args[1];
  }
}
#endif

// An unprivileged caller: the child keeps its account, holds no capability
// and gains nothing from a set-user-ID program (no new privileges), though
// the kernel keeps its bounding set, which only root may empty.
TEST_F(Confine, AnUnprivilegedCallersChildGainsNothingFromSetUserIdPrograms) {
  if (!root_) GTEST_SKIP() << "makes a set-user-ID program of root's";
  const std::string suid = dir_ / "suid-python3";
  ASSERT_EQ(vnxtest::Shell("cp /usr/bin/python3 '" + suid + "' && chown 0:0 '" + suid + "' && chmod 04755 '" + suid +
                           "'"),
            0);
  const std::string script =
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None)\n"
      "data = (ctypes.c_uint32 * 6)()\n"
      "libc.syscall(125, (ctypes.c_uint32 * 2)(0x20080522, 0), data)\n"
      "bounding = any(libc.prctl(23, c, 0, 0, 0) == 1 for c in range(41))\n"
      "open('work/priv.txt', 'w').write('euid=%d nnp=%d caps=%s bounding=%s\\n' % (os.geteuid(), "
      "libc.prctl(39, 0, 0, 0, 0), 'held' if any(data) else 'none', 'full' if bounding else 'empty'))\n";
  vnxtest::WriteFile(dir_ / "work/priv.py", script);
  chown((dir_ / "work/priv.py").c_str(), kNobody, kNogroup);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const gid_t groups[] = {kNogroup};
    if (setgroups(1, groups) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0 || chdir(dir_.path().c_str()) != 0)
      _exit(10);
    v3ConfineRequest request{};
    request.writableDir = "work/";
    request.program = suid.c_str();
    request.refusedStatus = 99;
    v3ConfinePlan plan{};
    if (v3ConfinePrepare(&plan, &request) != 0) _exit(11);
    if (plan.parts & (V3_CONFINE_BOUNDING | V3_CONFINE_ACCOUNT)) _exit(12);
    // Switching accounts is root's alone.
    v3ConfineRequest switching = request;
    switching.switchAccount = 1;
    switching.uid = switching.gid = 1;
    v3ConfinePlan refused{};
    if (v3ConfinePrepare(&refused, &switching) != -1) _exit(13);
    v3ProcessHandle child = 0;
    const std::string command = "exec '" + suid + "' work/priv.py";
    if (v3SpawnShellConfined(&child, command.c_str(), &plan) != 0) _exit(14);
    v3ConfineRelease(&plan);
    int status = -1;
    if (v3SpawnWait(child, &status, 60000) != 0) _exit(15);
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vnxtest::ReadFile(dir_ / "work/priv.txt"), "euid=65534 nnp=1 caps=none bounding=full\n");
}

// The share of the machine asked for is the child's from its start: a
// higher nice value, SCHED_IDLE and the idle I/O class; the caller keeps
// its own.
TEST_F(Confine, NiceValueAndIdleSchedulingAreTheChildsFromItsStart) {
  vnxtest::ScopedChdir here(dir_.path());
  v3ConfinePlan plan{};
  v3ConfineRequest request = Request();
  request.niceValue = 7;
  request.idleScheduling = 1;
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  vnxtest::WriteFile("work/share.py",
                     "import ctypes, os\n"
                     "libc = ctypes.CDLL(None)\n"
                     "open('work/share.txt', 'w').write('nice=%d idle=%d ioprio=%d\\n' % (os.getpriority(os.PRIO_PROCESS, 0), "
                     "os.sched_getscheduler(0) == os.SCHED_IDLE, libc.syscall(252, 1, 0)))\n");
  if (root_) {
    chown("work/share.py", kNobody, kNogroup);
  }
  const int before = getpriority(PRIO_PROCESS, 0);
  v3ProcessHandle child = 0;
  ASSERT_EQ(v3SpawnShellConfined(&child, "exec /usr/bin/python3 work/share.py", &plan), 0);
  v3ConfineRelease(&plan);
  int status = -1;
  ASSERT_EQ(v3SpawnWait(child, &status, 60000), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(vnxtest::ReadFile("work/share.txt"), "nice=" + std::to_string(before + 7) + " idle=1 ioprio=" +
                                                     std::to_string(3 << 13) + "\n");
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
  EXPECT_NE(sched_getscheduler(0), SCHED_IDLE);
  request.niceValue = 20;
  EXPECT_EQ(v3ConfinePrepare(&plan, &request), -1);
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
    if (syscall(-1) != -1 || errno != ENOSYS) _exit(15);                  // no call
    if (syscall(0x80000000L | 41, AF_INET, SOCK_STREAM, 0) != -1 || errno != ENOSYS) _exit(16);
    // The kernel takes the low 32 bits as the number: this is socket().
    if (syscall(0x100000000L | 41, AF_INET, SOCK_STREAM, 0) != -1 || errno != EACCES) _exit(17);
    if (syscall(0xC0000000L | 39) != -1 || errno != ENOSYS) _exit(18);   // negative, with the x32 bit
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
