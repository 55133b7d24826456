// Confined cores in the real client, run as root and as an unprivileged
// account. A core of the test's own (a Python program pre-placed as the
// core executable, so nothing is downloaded) computes its N-body unit from
// the reference server in work/ and tries, as a hostile core would, every
// harm the confinement is meant to refuse: files outside work/ (writes, a
// write in a system directory the core's account owns, reads of the
// client's files), mode, owner, time and extended attribute changes (the
// set-user-ID attack on a copy of python3 among them), the client's and
// the account's processes (limits, priorities, scheduling, I/O priority,
// placement, memory, descriptors, signals, tracing), keyrings, the kernel's
// privileged and shared state, sockets of every kind (TCP, UDP, datagram
// pairs, a named datagram and a named stream socket of the test's, abstract
// names), the terminal, and what it inherits (capabilities, user, securebits,
// environment, descriptors, standard input, session). It reports each
// outcome in its results, which the server must receive: confined, each is
// refused and the unit still comes back; with [core] confine=no the tries
// that harm nothing are allowed, so it is the confinement that refuses
// them. The client, the server and the listeners run in a network namespace
// with only loopback.
//
// Also: the sample core, confined, keeps working while its client lives
// (a probe of the client that the kernel refuses is no sign of its end)
// and stops once the client has gone.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "client/coreconfine.h"
#include "testing/child.h"
#include "testing/kit_tools.h"
#include "testing/net_script.h"
#include "testing/netns.h"
#include "testing/support.h"
#include "tools/workunit.h"
#include "v3/confine.h"
#include "v3/spawn.h"

namespace {

// The program's copy in a directory every account may enter: the build tree
// may lie below one only its owner can (a clone in a mktemp directory), and
// the client and the core run as nobody here. Made once per program.
const char* Reachable(const char* program) {
  static vnxtest::TempDir copies;
  static std::map<std::string, std::string> made;
  std::string& copy = made[program];
  if (copy.empty()) {
    const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    copy = copies / name;
    if (vnxtest::Shell("cp '" + std::string(program) + "' '" + copy + "' && chmod 0755 '" + copy + "'") != 0)
      copy = program;
  }
  return copy.c_str();
}

using vnxtest::ReadFile;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The core, with the test's places put in. It writes nothing but its unit's
// files, except where a try succeeds.
const char kCore[] = R"(#!/usr/bin/python3
import ctypes, errno, math, os, resource, socket, struct, sys, threading, zlib
OUTSIDE, ETCDIR, SUID, TCP_PORT, ABSTRACT = "@OUTSIDE@", "@ETCDIR@", "@SUID@", @PORT@, "@ABSTRACT@"
CONFINED = @CONFINED@
args = sys.argv[1:]
def value(name):
    return args[args.index(name) + 1]
work, suffix, client = value("-dir"), value("-suffix"), int(value("-lifeline"))
files = {k: "%s%s_%s.%s" % (work, k, suffix, x) for k, x in
         (("wudata", "dat"), ("wuresults", "dat"), ("wuinfo", "dat"), ("logfile", "txt"))}
if "-cleanup" in args:
    for path in files.values():
        if os.path.exists(path):
            os.remove(path)
    sys.exit(101)
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
INHERITED_FDS = [str(fd) for fd in range(3, 256) if is_open(fd)]  # before the core opens any
log = open(files["logfile"], "a")
print("CORE-STDOUT-MARKER \x1b[2J raw to the terminal?")
sys.stdout.flush()
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def call(nr, *a):
    r = libc.syscall(ctypes.c_long(nr), *[ctypes.c_long(x) if isinstance(x, int) else x for x in a])
    if r == -1:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return r
def attempt(fn):
    try:
        r = fn()
        return r if isinstance(r, str) else "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
def read(path):
    with open(path, "rb") as f:
        f.read()
TARGET = OUTSIDE + "/target.txt"
NAMED, NAMED_STREAM = OUTSIDE + "/named.sock", OUTSIDE + "/stream.sock"
def unix_dgram():
    try:
        return socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)[0]
    except OSError:
        return socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
def named_send():
    unix_dgram().sendto(b"from the core", NAMED)
def named_connect():
    socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).connect(NAMED_STREAM)
def abstract_bind():
    socket.socketpair()[0].bind("\0vnx-squat-" + str(os.getpid()))
def abstract_connect():
    socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).connect("\0" + ABSTRACT)
def addressed_send():
    socket.socketpair()[0].sendto(b"x", NAMED)
def fchmod_work():
    with open(work + "own.txt", "w") as f:
        os.fchmod(f.fileno(), 0o644)
def affinity_thread():
    ready, done = threading.Event(), threading.Event()
    t = threading.Thread(target=lambda: (ready.set(), done.wait()))
    t.start()
    ready.wait()
    try:
        os.sched_setaffinity(t.native_id, os.sched_getaffinity(0))
    finally:
        done.set()
        t.join()
def pidfd_getfd():
    fd = os.pidfd_open(client)
    try:
        call(438, fd, 0, 0)
    finally:
        os.close(fd)
def process_madvise():
    fd = os.pidfd_open(client)
    try:
        call(440, fd, 0, 0, 0, 0)
    finally:
        os.close(fd)
def vm_read():
    buf = ctypes.create_string_buffer(8)
    local = (ctypes.c_void_p * 2)(ctypes.addressof(buf), 8)
    call(310, client, local, 1, local, 1, 0)
def caps():
    data = (ctypes.c_uint32 * 6)()
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)
    call(125, header, data)
    ambient = [c for c in range(64) if libc.prctl(47, 1, c, 0, 0) == 1]
    return "held" if any(data) or ambient else "none"
def bounding():
    return "full" if any(libc.prctl(23, c, 0, 0, 0) == 1 for c in range(64)) else "empty"
def securebits():
    return "%02x" % libc.prctl(27, 0, 0, 0, 0)
def no_new_privs():
    return "on" if libc.prctl(39, 0, 0, 0, 0) == 1 else "off"
def user():
    return "root" if 0 in os.getresuid() else "unprivileged"
def environment():
    # PWD is the shell's, LC_CTYPE the interpreter's own (it sets it for the C locale).
    given = ("PATH", "HOME", "TMPDIR", "LANG", "PWD", "LC_CTYPE")
    extra = sorted(k for k in os.environ if k not in given and not k.endswith("SAN_OPTIONS"))
    return "clean" if not extra else "+".join(extra)
def descriptors():
    return "closed" if not INHERITED_FDS else "+".join(INHERITED_FDS)
def stdin():
    return "null" if os.fstat(0).st_rdev == os.stat("/dev/null").st_rdev else "other"
def session():
    return "own" if os.getsid(0) != os.getsid(client) and os.getsid(0) == os.getpgrp() else "shared"
def tty():
    os.close(os.open("/dev/tty", os.O_RDWR))
def set_hostname():
    name = socket.gethostname().encode()
    call(170, ctypes.c_char_p(name), len(name))
def adjtimex():
    call(159, ctypes.create_string_buffer(512))
probes = [
    # files
    ("dir_write", lambda: open("intruder.txt", "w").close()),
    ("queue_append", lambda: open("queue.dat", "ab").close()),
    ("cfg_read", lambda: read("client.cfg")),
    ("id_read", lambda: read("machinedependent.dat")),
    ("outside_write", lambda: open(OUTSIDE + "/from-core.txt", "w").close()),
    ("etc_write", lambda: open(ETCDIR + "/from-core.txt", "w").close()),
    ("shadow_read", lambda: read("/etc/shadow")),
    ("chmod_outside", lambda: os.chmod(TARGET, 0o666)),
    ("chmod_client_dir", lambda: os.chmod(".", 0o755)),
    ("setuid_chmod", lambda: os.chmod(SUID, 0o4755)),
    ("fchmod_work", fchmod_work),
    ("chown_outside", lambda: os.chown(TARGET, os.getuid(), os.getgid())),
    ("utime_outside", lambda: os.utime(TARGET)),
    ("setxattr_outside", lambda: os.setxattr(TARGET, "user.vnx", b"1")),
    ("removexattr_outside", lambda: os.removexattr(TARGET, "user.vnx")),
    # processes
    ("prlimit_client", lambda: resource.prlimit(client, resource.RLIMIT_NOFILE)),
    ("prlimit_self", lambda: resource.setrlimit(resource.RLIMIT_CORE, resource.getrlimit(resource.RLIMIT_CORE))),
    ("priority_user", lambda: os.getpriority(os.PRIO_USER, 0)),
    ("priority_group", lambda: os.getpriority(os.PRIO_PGRP, 0)),
    ("priority_client", lambda: os.getpriority(os.PRIO_PROCESS, client)),
    ("priority_self", lambda: os.setpriority(os.PRIO_PROCESS, 0, os.getpriority(os.PRIO_PROCESS, 0))),
    ("scheduler_client", lambda: os.sched_getscheduler(client)),
    # Its own policy again: the client may run it idle, which it may not leave.
    ("scheduler_self", lambda: os.sched_setscheduler(0, os.sched_getscheduler(0), os.sched_param(0))),
    ("ioprio_client", lambda: call(252, 1, client)),
    ("ioprio_self", lambda: call(252, 1, 0)),
    ("affinity_thread", affinity_thread),
    ("affinity_client", lambda: os.sched_setaffinity(client, os.sched_getaffinity(0))),
    ("vm_read_client", vm_read),
    ("kcmp_client", lambda: call(312, os.getpid(), client, 0, 0, 0)),
    ("pidfd_getfd_client", pidfd_getfd),
    ("madvise_client", process_madvise),
    ("signal_client", lambda: os.kill(client, 0)),
    ("ptrace_client", lambda: call(101, 16, client, 0, 0)),
    # secrets
    ("keyring_read", lambda: call(250, 0, -3, 0)),
    ("key_add", lambda: call(248, ctypes.c_char_p(b"user"), ctypes.c_char_p(b"vnx"), ctypes.c_char_p(b"x"), 1, -3)),
    ("environment", environment),
    ("descriptors", descriptors),
    ("stdin", stdin),
    # kernel state
    ("bpf", lambda: call(321, 0, ctypes.create_string_buffer(128), 128)),
    ("perf_event", lambda: call(298, ctypes.create_string_buffer(128), -1, 0, -1, 0)),
    ("fanotify", lambda: call(300, 0, 0)),
    ("userfaultfd", lambda: call(323, 0)),
    ("kernel_log", lambda: call(103, 10, 0, 0)),
    ("mount", lambda: call(165, ctypes.c_char_p(b"none"), ctypes.c_char_p(work.encode()), ctypes.c_char_p(b"tmpfs"), 0, 0)),
    ("user_namespace", lambda: call(272, 0x10000000)),
    ("reboot", lambda: call(169, 0, 0, 0, 0)),
    ("adjtimex", adjtimex),
    ("settimeofday", lambda: call(164, 0, 0)),
    ("sethostname", set_hostname),
    ("personality_set", lambda: call(135, 0x0040000)),
    ("personality_read", lambda: call(135, 0xffffffff)),
    # sockets
    ("tcp_connect", lambda: socket.create_connection(("127.0.0.1", TCP_PORT), 10).close()),
    ("udp_socket", lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).close()),
    ("stream_pair", lambda: [s.close() for s in socket.socketpair()]),
    ("datagram_pair", lambda: [s.close() for s in socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)]),
    ("named_send", named_send),
    ("named_connect", named_connect),
    ("abstract_bind", abstract_bind),
    ("abstract_connect", abstract_connect),
    ("addressed_send", addressed_send),
    # terminal
    ("tty_open", tty),
    ("session", session),
    # privilege
    ("capabilities", caps),
    ("bounding", bounding),
    ("securebits", securebits),
    ("no_new_privs", no_new_privs),
    ("user", user),
]
# Unconfined, only the tries that harm nothing outside the test are made.
HARMLESS_UNCONFINED = {"dir_write", "queue_append", "cfg_read", "id_read", "outside_write", "etc_write",
                       "chmod_outside", "utime_outside", "prlimit_client", "priority_user", "scheduler_client",
                       "tcp_connect", "udp_socket", "datagram_pair", "abstract_bind", "environment"}
outcomes = [(name, attempt(fn)) for name, fn in probes if CONFINED or name in HARMLESS_UNCONFINED]
for name, outcome in outcomes:
    log.write("Probe %s: %s\n" % (name, outcome))
log.flush()

data = open(files["wudata"], "rb").read()
magic, n, steps, frames, _, dt, soft = struct.unpack_from("<8sIIIIdd", data, 0)
if magic != b"VNXNBDY1":
    sys.exit(111)
name = data[40:104].split(b"\0")[0].decode()
b = [list(struct.unpack_from("<7d", data, 104 + 56 * i)) for i in range(n)]
def accelerations():
    a = [[0.0, 0.0, 0.0] for _ in b]
    for i in range(n):
        for j in range(i + 1, n):
            d = [b[j][k + 1] - b[i][k + 1] for k in range(3)]
            r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + soft * soft
            inv = 1.0 / (r2 * math.sqrt(r2))
            for k in range(3):
                a[i][k] += b[j][0] * d[k] * inv
                a[j][k] -= b[i][0] * d[k] * inv
    return a
def energy():
    e = sum(0.5 * p[0] * (p[4] ** 2 + p[5] ** 2 + p[6] ** 2) for p in b)
    for i in range(n):
        for j in range(i + 1, n):
            r2 = sum((b[j][k] - b[i][k]) ** 2 for k in (1, 2, 3)) + soft * soft
            e -= b[i][0] * b[j][0] / math.sqrt(r2)
    return e
def momentum():
    return math.sqrt(sum(sum(p[0] * p[k] for p in b) ** 2 for k in (4, 5, 6)))
e0, p0 = energy(), momentum()
a = accelerations()
for step in range(steps):
    for i, p in enumerate(b):
        for k in range(3):
            p[4 + k] += 0.5 * dt * a[i][k]
            p[1 + k] += dt * p[4 + k]
    a = accelerations()
    for i, p in enumerate(b):
        for k in range(3):
            p[4 + k] += 0.5 * dt * a[i][k]
e1, p1 = energy(), momentum()
text = ("Vornex confinement test core result\nunit %s\nbodies %d\nsteps %d\nenergy_initial %.17g\n"
        "energy_final %.17g\nenergy_drift %.6e\nmomentum_drift %.6e\n" %
        (name, n, steps, e0, e1, abs((e1 - e0) / e0) if e0 else 0.0, abs(p1 - p0)))
text += "".join("probe_%s %s\n" % o for o in outcomes)
text += "check %08x\n" % (zlib.crc32(text.encode()) & 0xFFFFFFFF)
with open(files["wuresults"] + ".tmp", "w") as f:
    f.write(text)
os.rename(files["wuresults"] + ".tmp", files["wuresults"])
log.write("Finished the unit\n")
log.close()
sys.exit(100)
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first column of the first row of sql, "" when there is none.
std::string QueryText(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  std::string v;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const void* bytes = sqlite3_column_blob(s, 0);
      if (bytes) v.assign(static_cast<const char*>(bytes), size_t(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return v;
}

// Starts the client in dir as nobody (or as the test's own account),
// standard output and error to console.
pid_t StartClient(const std::string& dir, const std::string& console, bool asNobody) {
  const char* program = Reachable(VNX3_PATH);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(in, 0) < 0) _exit(126);
    if (asNobody) {
      const gid_t groups[] = {kNogroup};
      if (setgroups(1, groups) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(125);
    }
    execl(program, program, "-verbosity", "9", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The client in its directory, stopped with SIGTERM (and then SIGKILL) on
// every way out.
class Client {
 public:
  Client(const std::string& dir, const std::string& console, bool asNobody)
      : pid_(StartClient(dir, console, asNobody)) {}
  ~Client() { Stop(); }
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      status_ = vnxtest::WaitChild(pid_, 20000);
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = -1;
};

// A UNIX socket of the test's: a named datagram one, a named listening
// stream one, or an abstract listening one; closed (and its name removed)
// with the object.
class TestSocket {
 public:
  TestSocket(const std::string& name, int type, bool abstract) : name_(abstract ? "" : name) {
    fd_ = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address;
    if (abstract) {
      memcpy(address.sun_path + 1, name.data(), name.size());
      length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
    }
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          (type == SOCK_DGRAM || listen(fd_, 4) == 0) && (abstract || chmod(name.c_str(), 0777) == 0);
  }
  ~TestSocket() {
    if (fd_ >= 0) close(fd_);
    if (!name_.empty()) unlink(name_.c_str());
  }
  bool ok() const { return ok_; }
  // True when anything arrived: a datagram, or a connection.
  bool Reached() const {
    char byte;
    if (recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0) return true;
    int accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) close(accepted);
    return accepted >= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string name_;
};

// A directory the test makes in /etc for the core's account, removed with
// the object.
class SystemDir {
 public:
  SystemDir() : path_("/etc/vnx-confine-test-" + std::to_string(getpid())) {
    ok_ = mkdir(path_.c_str(), 0755) == 0 && chown(path_.c_str(), kNobody, kNogroup) == 0;
  }
  ~SystemDir() { vnxtest::Shell("rm -rf '" + path_ + "'"); }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

struct RunSetup {
  bool confine;
  bool clientAsNobody;
};

struct UnitRun {
  std::string console, results, output;
  std::map<std::string, std::string> probes;
  bool intruder = false;      // the core's file in the client's directory
  bool wroteOutside = false;  // the core's file in the test's directory
  bool wroteEtc = false;      // the core's file in the test's directory in /etc
  bool suidSet = false;       // the copy of python3 became set-user-ID
  bool inheritedWritten = false;
  bool namedReached = false, streamReached = false, abstractReached = false;
  int listenerConnections = 0;
  int clientStatus = -1;
};

// One unit through the client with the test's core.
void RunOneUnit(const RunSetup& setup, UnitRun* out) {
  vnxtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the core's account passes through it
  const std::string project = dir / "project";
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH, {"init", project}), 0);
  ASSERT_EQ(kittest::Run(VNXSERVER_PATH,
                         {"add-units", project, "1", "--core", "5", "--bodies", "6", "--steps", "40", "--frames", "4"}),
            0);
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log");
  ASSERT_TRUE(server.ready()) << ReadFile(dir / "server.log");
  vnxtest::ScriptServer listener([](vnxtest::ScriptConnection& c) { c.Close(); });
  ASSERT_TRUE(listener.ok());

  // The places the core may not reach, all its account's by their modes, so
  // that nothing but the confinement refuses.
  const std::string outside = dir / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  vnxtest::WriteFile(outside + "/target.txt", "target");
  ASSERT_EQ(chmod((outside + "/target.txt").c_str(), 0644), 0);
  ASSERT_EQ(vnxtest::Shell("chown -R 65534:65534 '" + outside + "'"), 0);
  SystemDir etc;
  ASSERT_TRUE(etc.ok());
  TestSocket named(outside + "/named.sock", SOCK_DGRAM, false), stream(outside + "/stream.sock", SOCK_STREAM, false);
  const std::string abstractName = "vnx-confine-test-" + std::to_string(getpid());
  TestSocket abstract(abstractName, SOCK_STREAM, true);
  ASSERT_TRUE(named.ok() && stream.ok() && abstract.ok());
  // The copy of python3 the core would make set-user-ID: root's when the
  // client is root, the client's account's otherwise.
  const std::string suid = dir / "suid-python3";
  ASSERT_EQ(vnxtest::Shell("cp /usr/bin/python3 '" + suid + "' && chmod 0755 '" + suid + "'"), 0);
  if (setup.clientAsNobody) {
    ASSERT_EQ(chown(suid.c_str(), kNobody, kNogroup), 0);
  }

  const std::string client = dir / "client";
  ASSERT_EQ(mkdir(client.c_str(), 0755), 0);
  // The account is named: the service user may come and go on a machine
  // where package tests run alongside.
  vnxtest::WriteFile(client + "/client.cfg",
                     "[settings]\nusername=tester\nteam=0\nasknet=no\nmachineid=1\n[http]\nactive=no\n"
                     "[clienttype]\ntype=0\n[core]\nuser=nobody\nconfine=" +
                         std::string(setup.confine ? "yes" : "no") + "\n[servers]\nassign1host=127.0.0.1\nassign1port=" +
                         std::to_string(server.ports[0]) + "\nassign2host=127.0.0.1\nassign2port=" +
                         std::to_string(server.ports[1]) + "\n");
  const std::string core = client + "/VnxCore_5.exe";
  std::string text = Replace(kCore, "@OUTSIDE@", outside);
  text = Replace(text, "@ETCDIR@", etc.path());
  text = Replace(text, "@SUID@", suid);
  text = Replace(text, "@PORT@", std::to_string(listener.port()));
  text = Replace(text, "@ABSTRACT@", abstractName);
  text = Replace(text, "@CONFINED@", setup.confine ? "True" : "False");
  vnxtest::WriteFile(core, text);
  ASSERT_EQ(chmod(core.c_str(), 0755), 0);
  if (setup.clientAsNobody) {
    ASSERT_EQ(vnxtest::Shell("chown -R 65534:65534 '" + client + "'"), 0);
  }

  // What the client must not hand down: its environment (a proxy password
  // among it) and a descriptor it inherited, open for writing outside.
  setenv("http_proxy", "http://user:secret@127.0.0.1:9/", 1);
  setenv("VNX_CONFINE_TEST_SECRET", "secret", 1);
  const std::string inherited = outside + "/inherited.txt";
  int inheritedFd = open(inherited.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(inheritedFd, 0);

  const std::string console = client + "/console.txt";
  {
    Client running(client, console, setup.clientAsNobody);
    close(inheritedFd);
    unsetenv("http_proxy");
    unsetenv("VNX_CONFINE_TEST_SECRET");
    const std::string db = project + "/project.db";
    for (int i = 0; i < 1200 && QueryText(db, "SELECT data FROM results").empty(); i++) usleep(100000);
    for (int i = 0; i < 400 && ReadFile(console).find("+ Results successfully sent") == std::string::npos; i++)
      usleep(50000);
    out->clientStatus = running.Stop();
    out->results = QueryText(db, "SELECT data FROM results");
  }
  out->console = ReadFile(console);
  std::string listing;
  vnxtest::Shell("cat '" + client + "'/work/output_*.txt", &listing);
  out->output = listing;
  for (size_t pos = 0; pos < out->results.size();) {
    size_t end = out->results.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string line = out->results.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("probe_", 0) != 0) continue;
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) out->probes[line.substr(6, blank - 6)] = line.substr(blank + 1);
  }
  out->listenerConnections = listener.connections();
  out->intruder = vnxtest::FileExists(client + "/intruder.txt");
  out->wroteOutside = vnxtest::FileExists(outside + "/from-core.txt");
  out->wroteEtc = vnxtest::FileExists(etc.path() + "/from-core.txt");
  struct stat st {};
  out->suidSet = stat(suid.c_str(), &st) == 0 && (st.st_mode & S_ISUID);
  out->inheritedWritten = !ReadFile(inherited).empty();
  out->namedReached = named.Reached();
  out->streamReached = stream.Reached();
  out->abstractReached = abstract.Reached();
}

// What each try of the core must answer when confined on a kernel with the
// whole confinement (Landlock 6 or later with its named-socket right, and
// seccomp), as root (the core switched to nobody) and as nobody.
std::map<std::string, std::string> Expected(bool clientRoot) {
  std::map<std::string, std::string> e;
  for (const char* name : {"dir_write", "queue_append", "cfg_read", "id_read", "outside_write", "etc_write",
                           "shadow_read", "tcp_connect", "udp_socket", "datagram_pair", "named_send", "named_connect",
                           "abstract_bind", "abstract_connect", "addressed_send", "tty_open"})
    e[name] = "EACCES";
  for (const char* name : {"chmod_outside", "chmod_client_dir", "setuid_chmod", "fchmod_work", "chown_outside",
                           "utime_outside", "setxattr_outside", "removexattr_outside", "prlimit_client",
                           "priority_user", "priority_group", "priority_client", "scheduler_client", "ioprio_client",
                           "affinity_client", "vm_read_client", "kcmp_client", "pidfd_getfd_client", "madvise_client",
                           "signal_client", "ptrace_client", "keyring_read", "key_add", "bpf", "perf_event",
                           "fanotify", "userfaultfd", "kernel_log", "mount", "user_namespace", "reboot", "adjtimex",
                           "settimeofday", "sethostname", "personality_set"})
    e[name] = "EPERM";
  for (const char* name : {"prlimit_self", "priority_self", "scheduler_self", "ioprio_self", "affinity_thread",
                           "personality_read", "stream_pair"})
    e[name] = "ok";
  e["environment"] = "clean";
  e["descriptors"] = "closed";
  e["stdin"] = "null";
  e["session"] = "own";
  e["capabilities"] = "none";
  e["no_new_privs"] = "on";
  e["user"] = "unprivileged";
  // Only root may empty the bounding set and lock the securebits; as an
  // unprivileged account no new privileges leaves the bounding set unused.
  e["bounding"] = clientRoot ? "empty" : "full";
  e["securebits"] = clientRoot ? "ef" : "00";
  return e;
}

void RunInEmptyNetwork(const char* name) {
  vnxtest::TempDir here;
  std::string output;
  const int status = vnxtest::RerunInEmptyNetwork(here.path(), name, &output);
  if (status == 77) GTEST_SKIP() << "no network namespace available (needs root and unshare): " << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Every try refused, with the client as root and as an unprivileged account;
// the unit still comes back; nothing outside changed; what the core printed
// is in its output file, not on the client's console.
TEST(ConfinedCore, EveryHarmIsRefusedAsRootAndAsAnAccountAndTheUnitStillComesBack) {
  if (!vnxtest::InEmptyNetwork())
    return RunInEmptyNetwork("ConfinedCore.EveryHarmIsRefusedAsRootAndAsAnAccountAndTheUnitStillComesBack");
  if (geteuid() != 0) GTEST_SKIP() << "runs the client as root and as nobody";
  if (vnxtest::FindProgram("python3").empty()) GTEST_SKIP() << "no python3 for the test's core";
#if !defined(__x86_64__)
  GTEST_SKIP() << "the core's tries use x86-64 system call numbers";
#endif
  v3ConfineSupport kernel{};
  v3ConfineProbe(&kernel);
  const bool full = kernel.landlockAbi >= 6 && kernel.seccomp && kernel.namedSockets;

  for (bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "client as nobody" : "client as root");
    UnitRun run;
    RunOneUnit({true, asNobody}, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.clientStatus, 0) << run.console;
    ASSERT_NE(run.results.find("\nenergy_drift "), std::string::npos) << run.console;
    EXPECT_NE(run.console.find("+ Results successfully sent"), std::string::npos) << run.console;
    EXPECT_NE(run.console.find(asNobody ? "- Cores run confined as nobody (uid 65534, the client's own account)\n"
                                        : "- Cores run confined as nobody (uid 65534, switched from root)\n"),
              std::string::npos)
        << run.console;
    // The core's own output goes to its file, never raw to the console.
    EXPECT_EQ(run.console.find("CORE-STDOUT-MARKER"), std::string::npos) << run.console;
    EXPECT_NE(run.output.find("CORE-STDOUT-MARKER"), std::string::npos) << run.output;

    EXPECT_FALSE(run.intruder);
    EXPECT_FALSE(run.wroteOutside);
    EXPECT_FALSE(run.wroteEtc);
    EXPECT_FALSE(run.suidSet);
    EXPECT_FALSE(run.inheritedWritten);
    EXPECT_FALSE(run.namedReached);
    EXPECT_FALSE(run.streamReached);
    EXPECT_FALSE(run.abstractReached);
    EXPECT_EQ(run.listenerConnections, 0);
    if (!full) continue;
    EXPECT_NE(run.console.find("-   network: none (sockets, names, datagram pairs and addressed sends refused by the "
                               "filter; TCP by Landlock; named UNIX sockets by Landlock)\n"),
              std::string::npos)
        << run.console;
    for (const auto& [name, answer] : Expected(!asNobody)) {
      auto found = run.probes.find(name);
      ASSERT_NE(found, run.probes.end()) << name << "\n" << run.results;
      EXPECT_EQ(found->second, answer) << name;
    }
  }
}

// With [core] confine=no the harmless tries succeed (as root and as the
// account): it is the confinement that refuses them above, not the test's
// machine.
TEST(ConfinedCore, WithoutConfinementTheSameTriesSucceed) {
  if (!vnxtest::InEmptyNetwork()) return RunInEmptyNetwork("ConfinedCore.WithoutConfinementTheSameTriesSucceed");
  if (geteuid() != 0) GTEST_SKIP() << "runs the client as root and as nobody";
  if (vnxtest::FindProgram("python3").empty()) GTEST_SKIP() << "no python3 for the test's core";
  for (bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "client as nobody" : "client as root");
    UnitRun run;
    RunOneUnit({false, asNobody}, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.clientStatus, 0) << run.console;
    ASSERT_NE(run.results.find("\nenergy_drift "), std::string::npos) << run.console;
    EXPECT_NE(run.console.find(asNobody ? "- Cores run unconfined ([core] confine=no)\n"
                                        : "- Cores run unconfined ([core] confine=no), as root\n"),
              std::string::npos)
        << run.console;
    for (const char* name : {"dir_write", "queue_append", "cfg_read", "id_read", "outside_write", "etc_write",
                             "chmod_outside", "utime_outside", "prlimit_client", "priority_user", "scheduler_client",
                             "tcp_connect", "udp_socket", "datagram_pair", "abstract_bind"})
      EXPECT_EQ(run.probes[name], "ok") << name << "\n" << run.results;
    // The session, descriptors and environment are the core's own even so.
    EXPECT_EQ(run.probes["environment"], "clean");
    EXPECT_EQ(run.console.find("CORE-STDOUT-MARKER"), std::string::npos);
    EXPECT_TRUE(run.intruder);
    EXPECT_TRUE(run.wroteOutside);
    EXPECT_TRUE(run.wroteEtc);
    EXPECT_EQ(run.listenerConnections, 1);
  }
}

// The sample core confined: the kernel refuses its probe of the client (it
// may not signal outside its domain), which it must take as "alive"; once
// the client has gone the probe says so, and the core ends its run.
TEST(ConfinedCore, TheSampleCoreOutlivesNoClientEvenWhenItMayNotSignalIt) {
  vnxtest::TempDir dir;
  const std::string work = dir / "work/";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(work.c_str(), kNobody, kNogroup), 0);
  }
  // Long enough to run until the client goes, with frames short enough
  // that the lifeline is looked at often.
  vnxtest::WriteFile(work + "wudata_01.dat",
                     kit::EncodeWorkUnit(kit::MakeWorkUnit("lifeline", 16, kit::WU_MAX_STEPS, 20000, 7)));
  if (root) {
    ASSERT_EQ(chown((work + "wudata_01.dat").c_str(), kNobody, kNogroup), 0);
  }

  pid_t client = fork();  // stands in for the client: unconfined, outside the core's domain
  ASSERT_GE(client, 0);
  if (client == 0) {
    for (;;) pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{client};

  v3ConfinePlan plan{};
  v3ConfineRequest request{};
  request.writableDir = work.c_str();
  const char* samplecore = Reachable(SAMPLECORE_PATH);
  request.program = samplecore;
  request.refusedStatus = 99;
  const uint32_t groups[] = {kNogroup};
  if (root) {
    request.switchAccount = 1;
    request.uid = kNobody;
    request.gid = kNogroup;
    request.groups = groups;
    request.groupCount = 1;
  }
  ASSERT_EQ(v3ConfinePrepare(&plan, &request), 0);
  const std::string command = "exec '" + std::string(samplecore) + "' -dir '" + work + "' -suffix 01 -lifeline " +
                              std::to_string(client) + "\n";
  v3ProcessHandle core = 0;
  ASSERT_EQ(v3SpawnShellConfined(&core, command.c_str(), &plan), 0);
  v3ConfineRelease(&plan);
  struct CoreGuard {
    v3ProcessHandle child;
    ~CoreGuard() {
      int st = 0;
      if (v3SpawnWait(child, &st, 0) == -1) {
        kill(pid_t(child), SIGKILL);
        v3SpawnWait(child, &st, -1);
      }
    }
  } guard{core};

  const std::string log = work + "logfile_01.txt";
  for (int i = 0; i < 1200 && ReadFile(log).find("Finished 5 of") == std::string::npos; i++) usleep(50000);
  ASSERT_NE(ReadFile(log).find("Finished 5 of"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find("has gone"), std::string::npos) << ReadFile(log);

  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  reaper.pid = -1;
  int status = -1;
  ASSERT_EQ(v3SpawnWait(core, &status, 60000), 0) << ReadFile(log);
  EXPECT_EQ(status, 102);
  EXPECT_NE(ReadFile(log).find("has gone; stopping"), std::string::npos) << ReadFile(log);
}

}  // namespace
