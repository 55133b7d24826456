// Confinement of a child process (see v3/confine.h).
//
// Debian 12's kernel headers describe Landlock only up to its first file
// rights, so the module defines the records and constants of later
// versions itself and asks the running kernel which version it has (or,
// for the named-socket right, whether it takes it) before it uses any of
// them.
#include "v3/confine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Landlock's system calls (the same numbers on every architecture).
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

constexpr uint32_t LL_CREATE_RULESET_VERSION = 1u << 0;
constexpr int LL_RULE_PATH_BENEATH = 1;

// File rights, by the version that brought them.
constexpr uint64_t FS_EXECUTE = 1ull << 0;
constexpr uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr uint64_t FS_READ_FILE = 1ull << 2;
constexpr uint64_t FS_READ_DIR = 1ull << 3;
constexpr uint64_t FS_REMOVE_DIR = 1ull << 4;
constexpr uint64_t FS_REMOVE_FILE = 1ull << 5;
constexpr uint64_t FS_MAKE_CHAR = 1ull << 6;
constexpr uint64_t FS_MAKE_DIR = 1ull << 7;
constexpr uint64_t FS_MAKE_REG = 1ull << 8;
constexpr uint64_t FS_MAKE_SOCK = 1ull << 9;
constexpr uint64_t FS_MAKE_FIFO = 1ull << 10;
constexpr uint64_t FS_MAKE_BLOCK = 1ull << 11;
constexpr uint64_t FS_MAKE_SYM = 1ull << 12;
constexpr uint64_t FS_REFER = 1ull << 13;      // version 2
constexpr uint64_t FS_TRUNCATE = 1ull << 14;   // version 3
constexpr uint64_t FS_IOCTL_DEV = 1ull << 15;  // version 5
// Looking up a named UNIX socket to connect or send to it (the kernel's
// unix_find hook). Newer than the system's headers; the module asks the
// kernel to handle it and uses it only where the kernel takes it.
constexpr uint64_t FS_RESOLVE_UNIX = 1ull << 16;
constexpr uint64_t FS_VERSION1 = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_READ_DIR | FS_REMOVE_DIR |
                                 FS_REMOVE_FILE | FS_MAKE_CHAR | FS_MAKE_DIR | FS_MAKE_REG | FS_MAKE_SOCK |
                                 FS_MAKE_FIFO | FS_MAKE_BLOCK | FS_MAKE_SYM;
// The rights that apply to a file (a rule on a file may hold only these).
constexpr uint64_t FS_FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

// TCP rights (version 4) and scopes (version 6).
constexpr uint64_t NET_BIND_TCP = 1ull << 0;
constexpr uint64_t NET_CONNECT_TCP = 1ull << 1;
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ull << 0;
constexpr uint64_t SCOPE_SIGNAL = 1ull << 1;

// The ruleset record as version 6 has it; older kernels are handed only the
// leading fields they know (8 bytes up to version 3, 16 up to version 5).
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
static_assert(sizeof(RulesetAttr) == 24);

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};
static_assert(sizeof(PathBeneathAttr) == 12);

// Read, write, create and remove beneath the writable directory: no
// execution, and no symbolic links, FIFOs, sockets or device nodes (a link
// or FIFO planted where the caller reads the child's files would make it
// read elsewhere or hang).
constexpr uint64_t RIGHTS_WRITABLE = FS_READ_FILE | FS_WRITE_FILE | FS_READ_DIR | FS_REMOVE_DIR | FS_REMOVE_FILE |
                                     FS_MAKE_DIR | FS_MAKE_REG | FS_REFER | FS_TRUNCATE;
constexpr uint64_t RIGHTS_PROGRAM = FS_READ_FILE | FS_EXECUTE;
constexpr uint64_t RIGHTS_SYSTEM = FS_READ_FILE | FS_READ_DIR | FS_EXECUTE;
constexpr uint64_t RIGHTS_READ = FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t RIGHTS_SINK = FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE;

// The system's places a program needs to start and run; those missing on a
// system are skipped.
struct SystemPath {
  const char* path;
  uint64_t rights;
};
constexpr SystemPath SYSTEM_PATHS[] = {
    {"/usr", RIGHTS_SYSTEM},      {"/bin", RIGHTS_SYSTEM},         {"/sbin", RIGHTS_SYSTEM},
    {"/lib", RIGHTS_SYSTEM},      {"/lib32", RIGHTS_SYSTEM},       {"/lib64", RIGHTS_SYSTEM},
    {"/libx32", RIGHTS_SYSTEM},   {"/etc", RIGHTS_READ},           {"/dev/null", RIGHTS_SINK},
    {"/dev/zero", FS_READ_FILE},  {"/dev/urandom", FS_READ_FILE},  {"/dev/random", FS_READ_FILE},
    {"/sys/devices/system/cpu", RIGHTS_READ},
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's programs (the kit's sample core among them) read
    // their own memory map and threads there as they start and end; only a
    // test build lets its children see /proc.
    {"/proc", RIGHTS_READ},
#endif
};

// ---- the seccomp filter ----
//
// The filter is a list of refusals on top of allowing everything else (a
// core is any program, so the calls it needs are not known in advance):
// - naming and reaching sockets: socket() for every family (EACCES; a
//   connected socketpair() of stream or sequenced packets stays possible),
//   bind, listen, connect and accept of any socket, datagram pairs, sendto()
//   with an address, and io_uring (ENOSYS), whose operations would pass the
//   filter; on 32-bit x86 the same through socketcall(), where a pair is
//   refused whatever its type (the type is in memory the filter cannot read);
// - other processes: prlimit64 on any pid but 0, setpriority/getpriority
//   and ioprio_set/ioprio_get on anything but the calling thread (pid 0),
//   sched_setscheduler/param/attr and their reading on any pid but 0,
//   move_pages and migrate_pages on another pid, process_madvise,
//   process_mrelease, pidfd_getfd, process_vm_readv/writev and kcmp (all
//   EPERM); sched_setaffinity on the caller's own threads of the moment of
//   preparation. A thread tunes itself with pid 0; placement by thread id
//   (pthread_setaffinity_np) stays allowed, since the filter cannot tell the
//   child's own thread ids from others';
// - file metadata, by path and by descriptor, anywhere (EPERM): the chmod,
//   chown, utime and setxattr/removexattr families and file_setattr;
//   Landlock does not cover them, and the filter cannot tell a file beneath
//   the writable directory from one outside;
// - keyrings (keyctl, add_key, request_key) and the calls that reach
//   privileged or shared kernel state even without capabilities (bpf,
//   perf_event_open, fanotify_init, userfaultfd, syslog, the mount family,
//   setns, namespaces by clone and unshare, clone3 (ENOSYS: the C library
//   then uses clone, whose flags the filter reads), reboot, kexec, the
//   clock setters and adjtimex, sethostname/setdomainname, acct, swap,
//   modules, I/O ports, quotas, chroot, vhangup, file handles, LSM
//   attributes, and personality() other than reading it or PER_LINUX);
// - the terminal's input injection ioctls (TIOCSTI, TIOCLINUX), and
//   truncate() by path where Landlock cannot refuse it (before version 3).
// The number check comes first: a negative number (no call at all) is
// refused with ENOSYS, and an x32 call (bit 30 set) ends the process, before
// any rule compares the number, so that no rule is passed by a number that
// only looks like another (the kernel takes the low 32 bits, which is what
// the filter sees). An architecture the filter does not know ends the
// process too.

// System call numbers of one architecture; -1 (or 0 at the end of a list)
// where there is no such call.
struct ArchCalls {
  uint32_t audit;
  bool x32Bit;  // numbers with bit 30 are another ABI (x32): not allowed
  int socket, socketcall, socketpair, sendto, ioctl, truncate, truncate64;
  int prlimit64, setpriority, getpriority, ioprioSet, ioprioGet, clone, clone3, unshare, personality;
  int schedSetaffinity;
  int pidCalls[9];  // refused for any pid argument (argument 0) but 0
  int naming[6];    // bind, listen, connect, accept, accept4: EACCES
  int kernel[64];   // refused outright, EPERM
  int metadata[28];  // refused outright, EPERM
};
constexpr int IO_URING_SETUP = 425;  // 425..427 on every architecture
constexpr uint32_t X32_SYSCALL_BIT = 0x40000000;
constexpr uint32_t SIGN_BIT = 0x80000000;
constexpr uint32_t TIOCSTI_REQUEST = 0x5412;
constexpr uint32_t TIOCLINUX_REQUEST = 0x541C;
constexpr uint32_t SOCK_TYPE_MASK = 0xf;  // the type, without SOCK_NONBLOCK and SOCK_CLOEXEC
constexpr uint32_t SOCK_STREAM_TYPE = 1, SOCK_SEQPACKET_TYPE = 5;
constexpr uint32_t IOPRIO_WHO_PROCESS_VALUE = 1;
constexpr int IOPRIO_CLASS_IDLE_VALUE = 3 << 13;  // the idle class, priority 0
constexpr uint32_t PERSONALITY_QUERY = 0xffffffff;
// Every namespace flag of clone() and unshare() (CLONE_NEWTIME only means
// that in unshare(); in clone() its bit is part of the exit signal).
constexpr uint32_t CLONE_NAMESPACES = 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 |
                                      0x20000000 | 0x40000000;
constexpr uint32_t CLONE_NEWTIME_FLAG = 0x00000080;
// socketcall()'s call numbers that name, reach or pair sockets.
constexpr uint32_t SOCKETCALL_REFUSED[] = {1 /*socket*/,  2 /*bind*/,    3 /*connect*/, 4 /*listen*/,
                                           5 /*accept*/,  8 /*pair*/,    11 /*sendto*/, 18 /*accept4*/};

#if defined(__x86_64__) || defined(__i386__)
// A 64-bit kernel runs 32-bit programs too (and a 64-bit program may make
// 32-bit calls): both are filtered.
constexpr ArchCalls ARCHES[] = {
    {AUDIT_ARCH_X86_64, true, 41, -1, 53, 44, 16, 76, -1,
     302, 141, 140, 251, 252, 56, 435, 272, 135, 203,
     {144, 142, 314, 145, 143, 315, 279, 256},
     {49, 50, 42, 43, 288},
     {440, 438, 310, 311, 312, 448, 250, 248, 249, 321, 298, 300, 323, 103, 165, 166, 155, 429,
      430, 431, 432, 433, 428, 467, 442, 308, 169, 246, 320, 164, 227, 305, 159, 170, 171, 163,
      167, 168, 175, 313, 176, 173, 172, 179, 443, 161, 153, 212, 180, 134, 460, 303, 304},
     {90, 91, 268, 452, 92, 93, 94, 260, 132, 235, 261, 280, 188, 189, 190, 463, 197, 198, 199, 466, 469}},
    {AUDIT_ARCH_I386, false, 359, 102, 360, 369, 54, 92, 193,
     340, 97, 96, 289, 290, 120, 435, 310, 136, 241,
     {156, 154, 351, 157, 155, 352, 317, 294},
     {361, 363, 362, 364},
     {440, 438, 347, 348, 349, 448, 288, 286, 287, 357, 336, 338, 374, 103, 21, 22, 52, 217, 429,
      430, 431, 432, 433, 428, 467, 442, 346, 88, 283, 79, 25, 264, 404, 343, 405, 124, 74, 121,
      51, 87, 115, 128, 350, 129, 101, 110, 131, 443, 61, 111, 253, 169, 86, 166, 113, 460, 341, 342},
     {15, 94, 306, 452, 182, 95, 16, 212, 207, 198, 298, 30, 271, 299, 320, 412, 226, 227, 228, 463,
      235, 236, 237, 466, 469}},
};
constexpr bool FILTER_FOR_THIS_PROCESSOR = true;
#elif defined(__aarch64__)
// 32-bit ARM programs on a 64-bit kernel are not filtered call by call:
// their calls end the process.
constexpr ArchCalls ARCHES[] = {
    {AUDIT_ARCH_AARCH64, false, 198, -1, 199, 206, 29, 45, -1,
     261, 140, 141, 30, 31, 220, 435, 97, 92, 122,
     {119, 118, 274, 120, 121, 275, 239, 238},
     {200, 201, 203, 202, 242},
     {440, 438, 270, 271, 272, 448, 219, 217, 218, 280, 241, 262, 282, 116, 40, 39, 41, 429, 430,
      431, 432, 433, 428, 467, 442, 268, 142, 104, 294, 170, 112, 266, 171, 161, 162, 89, 224,
      225, 105, 273, 106, 60, 443, 51, 58, 18, 42, 460, 264, 265},
     {52, 53, 452, 55, 54, 88, 5, 6, 7, 463, 14, 15, 16, 466, 469}},
};
constexpr bool FILTER_FOR_THIS_PROCESSOR = true;
#else
// No table of call numbers for this processor: no filter (reported as a
// kernel without seccomp).
constexpr ArchCalls ARCHES[1] = {};
constexpr bool FILTER_FOR_THIS_PROCESSOR = false;
#endif

static_assert(sizeof(sock_filter) == 8);

constexpr uint32_t OFFSET_NR = 0;
constexpr uint32_t OFFSET_ARCH = 4;
// The low and high 32 bits of argument i (the filter runs on little-endian
// machines).
constexpr uint32_t ArgLow(int i) { return 16 + 8 * uint32_t(i); }
constexpr uint32_t ArgHigh(int i) { return 20 + 8 * uint32_t(i); }

// A small assembler. Jumps name a label: one of the return blocks of the
// current section, or NEXT (the following instruction). Return blocks are
// laid down as stations along a section (a conditional jump reaches at most
// 255 instructions ahead); each jump goes to the first station after it.
enum Label : uint8_t { ALLOW, REFUSE_EACCES, REFUSE_EPERM, REFUSE_ENOSYS, KILL, LABELS, NEXT = LABELS };

constexpr size_t STATIONS_MAX = 32;
constexpr size_t STATION_SPACING = 160;  // instructions between stations, at most

struct FilterBuilder {
  sock_filter code[V3_CONFINE_FILTER_MAX];
  uint8_t onTrue[V3_CONFINE_FILTER_MAX], onFalse[V3_CONFINE_FILTER_MAX];
  size_t length = 0;
  size_t sectionStart = 0;
  size_t stations[STATIONS_MAX];
  size_t stationCount = 0;
  bool overflow = false;
  bool tooFar = false;
  uint32_t killAction = 0;

  void Emit(sock_filter f, uint8_t t = NEXT, uint8_t e = NEXT) {
    if (length >= V3_CONFINE_FILTER_MAX) {
      overflow = true;
      return;
    }
    onTrue[length] = t;
    onFalse[length] = e;
    code[length++] = f;
  }
  void Load(uint32_t offset) { Emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void And(uint32_t mask) { Emit(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask)); }
  // if A == value goto t else goto e
  void IfEqual(uint32_t value, uint8_t t, uint8_t e = NEXT) { Emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), t, e); }
  void IfAnyBit(uint32_t bits, uint8_t t, uint8_t e = NEXT) { Emit(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 0), t, e); }
  void IfAtLeast(uint32_t value, uint8_t t, uint8_t e = NEXT) { Emit(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 0), t, e); }
  void Goto(Label label) { Emit(BPF_STMT(BPF_JMP | BPF_JA, 0), label); }
  void Return(uint32_t action) { Emit(BPF_STMT(BPF_RET | BPF_K, action)); }

  // Opens a block that runs only when A equals value: a conditional jump
  // whose false branch skips the block, patched by Close. The block must end
  // in a jump.
  size_t OpenIf(uint32_t jumpCode, uint32_t value) {
    Emit(BPF_JUMP(jumpCode, value, 0, 0));
    return length - 1;
  }
  void Close(size_t at) {
    if (overflow) return;
    size_t skip = length - (at + 1);
    if (skip > 255) tooFar = true;
    code[at].jf = uint8_t(skip);
  }

  // Lays down the return blocks here; only where nothing falls through.
  void Station() {
    if (stationCount == STATIONS_MAX) {
      overflow = true;
      return;
    }
    stations[stationCount++] = length;
    const uint32_t actions[LABELS] = {SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | EACCES, SECCOMP_RET_ERRNO | EPERM,
                                      SECCOMP_RET_ERRNO | ENOSYS, killAction};
    for (uint32_t action : actions) Return(action);
  }
  // A station when the last one is far behind.
  void StationIfFar() {
    const size_t last = stationCount ? stations[stationCount - 1] + LABELS : sectionStart;
    if (length - last > STATION_SPACING) Station();
  }

  // Ends the current section with a last station and points the section's
  // labelled jumps at the first station after each.
  void EndSection() {
    Station();
    if (overflow) return;
    for (size_t i = sectionStart; i < length; ++i) {
      const uint16_t op = code[i].code;
      if (BPF_CLASS(op) != BPF_JMP) continue;
      size_t s = 0;
      while (s < stationCount && stations[s] <= i) ++s;
      for (int branch = 0; branch < 2; ++branch) {
        const uint8_t label = branch == 0 ? onTrue[i] : onFalse[i];
        if (label == NEXT) continue;
        const size_t distance = stations[s] + label - (i + 1);
        if (op == (BPF_JMP | BPF_JA)) {
          code[i].k = uint32_t(distance);
          break;
        }
        if (distance > 255) tooFar = true;
        (branch == 0 ? code[i].jt : code[i].jf) = uint8_t(distance);
      }
    }
    sectionStart = length;
    stationCount = 0;
  }
};

// What a filter refuses beyond the fixed rules.
struct FilterOptions {
  bool refuseTruncate;           // truncate() by path (Landlock older than version 3)
  const uint32_t* guardedTids;   // the caller's threads, protected from sched_setaffinity
  size_t guardedCount;
};

// The check of one call: refused outright with a label, or by a block that
// looks at its arguments (A holds the number when it starts; it ends in a
// jump).
enum class Check : uint8_t {
  REFUSE, PID_ZERO, PRIORITY, IOPRIO, AFFINITY, CLONE, UNSHARE, PERSONALITY, SOCKETPAIR, SENDTO, SOCKETCALL, IOCTL
};
struct Rule {
  uint32_t nr;
  Check check;
  Label label;  // for REFUSE
};
constexpr size_t RULES_MAX = 160;

void EmitCheck(FilterBuilder* b, const Rule& r, const FilterOptions& o) {
  switch (r.check) {
    case Check::REFUSE:
      break;
    case Check::PID_ZERO:  // refused unless the pid in argument 0 is the caller's (0)
      b->Load(ArgLow(0));
      b->IfEqual(0, ALLOW, REFUSE_EPERM);
      break;
    case Check::PRIORITY:  // setpriority/getpriority(which, who): PRIO_PROCESS (0) of the caller (0)
      b->Load(ArgLow(0));
      b->IfEqual(0, NEXT, REFUSE_EPERM);
      b->Load(ArgLow(1));
      b->IfEqual(0, ALLOW, REFUSE_EPERM);
      break;
    case Check::IOPRIO:  // ioprio_set/ioprio_get(which, who): IOPRIO_WHO_PROCESS of the caller
      b->Load(ArgLow(0));
      b->IfEqual(IOPRIO_WHO_PROCESS_VALUE, NEXT, REFUSE_EPERM);
      b->Load(ArgLow(1));
      b->IfEqual(0, ALLOW, REFUSE_EPERM);
      break;
    case Check::AFFINITY:  // sched_setaffinity: not on the caller's threads
      b->Load(ArgLow(0));
      for (size_t i = 0; i < o.guardedCount; ++i) b->IfEqual(o.guardedTids[i], REFUSE_EPERM);
      b->Goto(ALLOW);
      break;
    case Check::CLONE:
      b->Load(ArgLow(0));
      b->IfAnyBit(CLONE_NAMESPACES, REFUSE_EPERM, ALLOW);
      break;
    case Check::UNSHARE:
      b->Load(ArgLow(0));
      b->IfAnyBit(CLONE_NAMESPACES | CLONE_NEWTIME_FLAG, REFUSE_EPERM, ALLOW);
      break;
    case Check::PERSONALITY:
      b->Load(ArgLow(0));
      b->IfEqual(PERSONALITY_QUERY, ALLOW);
      b->IfEqual(0, ALLOW, REFUSE_EPERM);
      break;
    case Check::SOCKETPAIR:  // socketpair(domain, type): only connected kinds, which reach no name
      b->Load(ArgLow(1));
      b->And(SOCK_TYPE_MASK);
      b->IfEqual(SOCK_STREAM_TYPE, ALLOW);
      b->IfEqual(SOCK_SEQPACKET_TYPE, ALLOW, REFUSE_EACCES);
      break;
    case Check::SENDTO:  // sendto(fd, buffer, length, flags, address, size): no address
      b->Load(ArgLow(4));
      b->IfEqual(0, NEXT, REFUSE_EACCES);
      b->Load(ArgHigh(4));
      b->IfEqual(0, ALLOW, REFUSE_EACCES);
      break;
    case Check::SOCKETCALL:
      b->Load(ArgLow(0));
      for (uint32_t call : SOCKETCALL_REFUSED) b->IfEqual(call, REFUSE_EACCES);
      b->Goto(ALLOW);
      break;
    case Check::IOCTL:
      b->Load(ArgLow(1));
      b->IfEqual(TIOCSTI_REQUEST, REFUSE_EPERM);
      b->IfEqual(TIOCLINUX_REQUEST, REFUSE_EPERM, ALLOW);
      break;
  }
}

// A search tree over rules[lo, hi) (sorted by number; A holds the number):
// a comparison per level, short lists at the leaves, ALLOW when no rule has
// the number. Keeps both the kernel's per-call work and its look at every
// number when it takes the filter in small.
void EmitTree(FilterBuilder* b, const Rule* rules, size_t lo, size_t hi, const FilterOptions& o) {
  if (hi - lo <= 4) {
    for (size_t i = lo; i < hi; ++i) {
      if (rules[i].check == Check::REFUSE) {
        b->IfEqual(rules[i].nr, rules[i].label);
        continue;
      }
      size_t at = b->OpenIf(BPF_JMP | BPF_JEQ | BPF_K, rules[i].nr);
      EmitCheck(b, rules[i], o);
      b->Close(at);
    }
    b->Goto(ALLOW);
    return;
  }
  const size_t mid = lo + (hi - lo) / 2;
  // if nr >= rules[mid].nr: the upper half (next), else skip to the lower.
  size_t at = b->OpenIf(BPF_JMP | BPF_JGE | BPF_K, rules[mid].nr);
  EmitTree(b, rules, mid, hi, o);
  b->StationIfFar();
  b->Close(at);
  EmitTree(b, rules, lo, mid, o);
}

// Per-architecture section: the number check, then the tree of rules.
void EmitArch(FilterBuilder* b, const ArchCalls& a, const FilterOptions& o) {
  Rule rules[RULES_MAX];
  size_t n = 0;
  bool full = false;
  auto add = [&](int nr, Check check, Label label = ALLOW) {
    if (nr <= 0) return;
    for (size_t i = 0; i < n; ++i)
      if (rules[i].nr == uint32_t(nr)) return;  // the first rule for a number holds
    if (n == RULES_MAX) {
      full = true;
      return;
    }
    rules[n++] = Rule{uint32_t(nr), check, label};
  };
  add(a.socket, Check::REFUSE, REFUSE_EACCES);
  for (int nr : a.naming) add(nr, Check::REFUSE, REFUSE_EACCES);
  for (int i = 0; i < 3; ++i) add(IO_URING_SETUP + i, Check::REFUSE, REFUSE_ENOSYS);
  add(a.clone3, Check::REFUSE, REFUSE_ENOSYS);
  for (int nr : a.kernel) add(nr, Check::REFUSE, REFUSE_EPERM);
  for (int nr : a.metadata) add(nr, Check::REFUSE, REFUSE_EPERM);
  if (o.refuseTruncate) {
    add(a.truncate, Check::REFUSE, REFUSE_EACCES);
    add(a.truncate64, Check::REFUSE, REFUSE_EACCES);
  }
  for (int nr : a.pidCalls) add(nr, Check::PID_ZERO);
  add(a.prlimit64, Check::PID_ZERO);
  add(a.setpriority, Check::PRIORITY);
  add(a.getpriority, Check::PRIORITY);
  add(a.ioprioSet, Check::IOPRIO);
  add(a.ioprioGet, Check::IOPRIO);
  if (o.guardedCount > 0) add(a.schedSetaffinity, Check::AFFINITY);
  add(a.clone, Check::CLONE);
  add(a.unshare, Check::UNSHARE);
  add(a.personality, Check::PERSONALITY);
  add(a.socketpair, Check::SOCKETPAIR);
  add(a.sendto, Check::SENDTO);
  add(a.socketcall, Check::SOCKETCALL);
  add(a.ioctl, Check::IOCTL);
  if (full) {
    b->overflow = true;
    return;
  }
  // Sorted by number (insertion: the lists are short).
  for (size_t i = 1; i < n; ++i)
    for (size_t j = i; j > 0 && rules[j - 1].nr > rules[j].nr; --j) {
      const Rule t = rules[j];
      rules[j] = rules[j - 1];
      rules[j - 1] = t;
    }

  b->Load(OFFSET_NR);
  b->IfAtLeast(SIGN_BIT, REFUSE_ENOSYS);
  if (a.x32Bit) b->IfAnyBit(X32_SYSCALL_BIT, KILL);
  EmitTree(b, rules, 0, n, o);
  b->EndSection();
}

// Builds the whole filter into plan; false when it does not fit.
bool BuildFilter(v3ConfinePlan* plan, const FilterOptions& options, uint32_t killAction) {
  FilterBuilder b;
  b.killAction = killAction;
  constexpr size_t archCount = sizeof ARCHES / sizeof ARCHES[0];
  // Dispatch on the architecture: each "if arch == X" falls into a jump to
  // X's section (a long jump: sections are longer than a conditional one
  // reaches), patched in once the sections are laid out; an architecture
  // the filter does not know is killed.
  b.Load(OFFSET_ARCH);
  size_t dispatch[archCount];
  for (size_t i = 0; i < archCount; ++i) {
    b.Emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCHES[i].audit, 0, 1));
    dispatch[i] = b.length;
    b.Emit(BPF_STMT(BPF_JMP | BPF_JA, 0));
  }
  b.Return(killAction);
  b.sectionStart = b.length;
  size_t sectionStart[archCount];
  for (size_t i = 0; i < archCount; ++i) {
    sectionStart[i] = b.length;
    EmitArch(&b, ARCHES[i], options);
  }
  if (b.overflow || b.tooFar) return false;
  for (size_t i = 0; i < archCount; ++i) b.code[dispatch[i]].k = uint32_t(sectionStart[i] - (dispatch[i] + 1));
  static_assert(sizeof plan->filter == sizeof b.code);
  memcpy(plan->filter, b.code, sizeof(sock_filter) * b.length);
  plan->filterLength = uint16_t(b.length);
  return true;
}

// The caller's own threads (at most max of them) into tids; their count.
size_t CallerThreads(uint32_t* tids, size_t max) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  size_t n = 0;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const unsigned long tid = strtoul(entry->d_name, &end, 10);
    if (!end || *end != '\0' || tid == 0 || n == max) continue;
    tids[n++] = uint32_t(tid);
  }
  closedir(dir);
  return n;
}

// ---- privilege ----

struct CapHeader {
  uint32_t version;
  int pid;
};
struct CapData {
  uint32_t effective, permitted, inheritable;
};
constexpr uint32_t CAP_VERSION_3 = 0x20080522;
constexpr int CAP_SETPCAP_BIT = 8;

// True when the caller holds CAP_SETPCAP, which emptying the bounding set
// and locking the securebits take.
bool CallerMayLockCapabilities() {
  CapHeader header{CAP_VERSION_3, 0};
  CapData data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective >> CAP_SETPCAP_BIT) & 1u;
}

// The highest capability number the kernel knows.
int LastCapability() {
  int fd = open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
      const long last = strtol(text, nullptr, 10);
      if (last > 0 && last < 64) return int(last);
    }
  }
  return 63;  // dropping an unknown one fails with EINVAL, which is taken as the end
}

// The securebits a child is locked into: no root privilege for uid 0, no
// capability changes when its ids change, no keeping them over a change, no
// raising of ambient ones; each bit locked.
constexpr unsigned long LOCKED_SECUREBITS = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                            SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                            SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

// In the child: the bounding set and securebits (with V3_CONFINE_BOUNDING),
// the ambient set, the account (with V3_CONFINE_ACCOUNT), then every other
// capability set emptied. 0 or -1.
int ApplyPrivilege(const v3ConfinePlan* plan) {
  if (plan->parts & V3_CONFINE_BOUNDING) {
    for (int cap = 0; cap <= plan->capLast; ++cap)
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        if (errno == EINVAL && cap > 0) break;  // past the kernel's last one
        return -1;
      }
    if (prctl(PR_SET_SECUREBITS, LOCKED_SECUREBITS, 0, 0, 0) != 0) return -1;
  }
  // Kernels before 4.3 have no ambient set (EINVAL): nothing to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return -1;
  if (plan->parts & V3_CONFINE_ACCOUNT) {
    gid_t groups[V3_CONFINE_GROUPS_MAX];
    for (uint32_t i = 0; i < plan->groupCount; ++i) groups[i] = gid_t(plan->groups[i]);
    if (setgroups(plan->groupCount, groups) != 0) return -1;
    if (setresgid(gid_t(plan->gid), gid_t(plan->gid), gid_t(plan->gid)) != 0) return -1;
    if (setresuid(uid_t(plan->uid), uid_t(plan->uid), uid_t(plan->uid)) != 0) return -1;
  }
  CapHeader header{CAP_VERSION_3, 0};
  CapData none[2] = {};
  if (syscall(SYS_capset, &header, none) != 0) return -1;
  return 0;
}

// ---- the kernel ----

int RealLandlockAbi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LL_CREATE_RULESET_VERSION);
  return abi > 0 ? int(abi) : 0;
}

int RealSeccomp() {
  if (!FILTER_FOR_THIS_PROCESSOR) return 0;
#ifdef SECCOMP_GET_ACTION_AVAIL
  uint32_t action = SECCOMP_RET_ERRNO;
  if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0) return 1;
  if (errno != EINVAL && errno != ENOSYS) return 0;
#endif
  // Older kernels: seccomp is there when its mode can be read.
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 ? 1 : 0;
}

// The kernel takes a ruleset that handles the named-socket right: it knows
// the right (an unknown one is EINVAL).
int RealNamedSockets() {
  uint64_t handled = FS_RESOLVE_UNIX;
  int fd = int(syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0));
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

std::atomic<const v3ConfineKernel*> kernelInUse{&V3_CONFINE_KERNEL};

int AddPathRule(int ruleset, int fd, uint64_t rights) {
  PathBeneathAttr attr{rights, fd};
  return syscall(SYS_landlock_add_rule, ruleset, LL_RULE_PATH_BENEATH, &attr, 0) == 0 ? 0 : -1;
}

// Adds a rule for path with rights (kept to the handled ones, and to file
// rights when path is no directory). missingOk: a path that does not exist
// is skipped. 0 or -1.
int AddPath(int ruleset, const char* path, uint64_t rights, uint64_t handled, bool missingOk) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return missingOk && (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  struct stat st {};
  int result = -1;
  if (fstat(fd, &st) == 0) {
    rights &= handled;
    if (!S_ISDIR(st.st_mode)) rights &= FS_FILE_RIGHTS;
    result = rights == 0 ? 0 : AddPathRule(ruleset, fd, rights);
  }
  close(fd);
  return result;
}

}  // namespace

const v3ConfineKernel V3_CONFINE_KERNEL = {RealLandlockAbi, RealSeccomp, RealNamedSockets};

void v3ConfineUseKernel(const v3ConfineKernel* kernel) {
  kernelInUse.store(kernel ? kernel : &V3_CONFINE_KERNEL);
}

void v3ConfineProbe(v3ConfineSupport* support) {
  const v3ConfineKernel* k = kernelInUse.load();
  support->landlockAbi = k->landlockAbi ? k->landlockAbi() : 0;
  if (support->landlockAbi < 0) support->landlockAbi = 0;
  support->seccomp = k->seccomp && k->seccomp() ? 1 : 0;
  support->namedSockets = support->landlockAbi >= 1 && k->namedSockets && k->namedSockets() ? 1 : 0;
}

uint32_t v3ConfineParts(const v3ConfineSupport* s) {
  uint32_t parts = V3_CONFINE_NO_NEW_PRIVS | V3_CONFINE_NO_CAPS;
  const int abi = s->landlockAbi;
  if (abi >= 1) parts |= V3_CONFINE_FILES;
  if (abi >= 3) parts |= V3_CONFINE_TRUNCATE;
  if (abi >= 4) parts |= V3_CONFINE_TCP;
  if (abi >= 6) parts |= V3_CONFINE_SIGNALS;
  if (abi >= 1 && s->namedSockets) parts |= V3_CONFINE_NAMED_SOCKETS;
  if (s->seccomp) {
    parts |= V3_CONFINE_SOCKETS | V3_CONFINE_SYSCALLS;
    if (abi >= 1) parts |= V3_CONFINE_TRUNCATE;  // the filter refuses it below version 3
  }
  return parts;
}

int v3ConfinePrepare(v3ConfinePlan* plan, const v3ConfineRequest* request) {
  *plan = v3ConfinePlan{};
  plan->rulesetFd = -1;
  if (!request || !request->writableDir || !request->program) return -1;
  plan->fileSizeLimit = request->fileSizeLimit;
  plan->refusedStatus = request->refusedStatus;
  plan->capLast = LastCapability();
  if (request->niceValue < 0 || request->niceValue > 19) return -1;
  plan->niceValue = request->niceValue;
  plan->idleScheduling = request->idleScheduling ? 1 : 0;
  uint32_t privilege = 0;
  if (request->switchAccount) {
    // Only root can switch, and never to root's own ids.
    if (geteuid() != 0 || request->uid == 0 || request->gid == 0 || request->groupCount > V3_CONFINE_GROUPS_MAX ||
        (request->groupCount > 0 && !request->groups))
      return -1;
    for (size_t i = 0; i < request->groupCount; ++i) {
      if (request->groups[i] == 0) return -1;
      plan->groups[i] = request->groups[i];
    }
    plan->groupCount = uint32_t(request->groupCount);
    plan->uid = request->uid;
    plan->gid = request->gid;
    privilege |= V3_CONFINE_ACCOUNT;
  }
  if (CallerMayLockCapabilities()) privilege |= V3_CONFINE_BOUNDING;

  v3ConfineSupport kernel{};
  v3ConfineProbe(&kernel);
  const int abi = kernel.landlockAbi;

  if (abi >= 1) {
    RulesetAttr attr{};
    attr.handledAccessFs = FS_VERSION1 | (abi >= 2 ? FS_REFER : 0) | (abi >= 3 ? FS_TRUNCATE : 0) |
                           (abi >= 5 ? FS_IOCTL_DEV : 0) | (kernel.namedSockets ? FS_RESOLVE_UNIX : 0);
    size_t size = 8;
    if (abi >= 4) {
      attr.handledAccessNet = NET_BIND_TCP | NET_CONNECT_TCP;  // and no port is allowed
      size = 16;
    }
    if (abi >= 6) {
      attr.scoped = SCOPE_SIGNAL | SCOPE_ABSTRACT_UNIX_SOCKET;
      size = 24;
    }
    int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) return -1;
    // No rule grants FS_RESOLVE_UNIX: no named socket anywhere is reached.
    const uint64_t handled = attr.handledAccessFs;
    int bad = AddPath(ruleset, request->writableDir, RIGHTS_WRITABLE, handled, false) |
              AddPath(ruleset, request->program, RIGHTS_PROGRAM, handled, false);
    for (const SystemPath& p : SYSTEM_PATHS) bad |= AddPath(ruleset, p.path, p.rights, handled, true);
    if (bad != 0) {
      close(ruleset);
      return -1;
    }
    plan->rulesetFd = ruleset;
  }

  if (kernel.seccomp) {
    // Truncation by path is refused by the filter where Landlock cannot do
    // it; a descriptor the child can truncate is one it could open for
    // writing, and so one beneath its directory.
    FilterOptions options{};
    options.refuseTruncate = abi >= 1 && abi < 3;
    uint32_t tids[V3_CONFINE_GUARDED_MAX];
    options.guardedTids = tids;
    options.guardedCount = CallerThreads(tids, V3_CONFINE_GUARDED_MAX);
#ifdef SECCOMP_RET_KILL_PROCESS
    uint32_t kill = SECCOMP_RET_KILL_PROCESS;
#else
    uint32_t kill = SECCOMP_RET_KILL;
#endif
    if (!BuildFilter(plan, options, kill)) kernel.seccomp = 0;
  }
  plan->parts = v3ConfineParts(&kernel) | privilege;
  return 0;
}

void v3ConfineRelease(v3ConfinePlan* plan) {
  if (!plan) return;
  if (plan->rulesetFd >= 0) close(plan->rulesetFd);
  plan->rulesetFd = -1;
}

int v3ConfineApply(const v3ConfinePlan* plan) {
  if (ApplyPrivilege(plan) != 0) return -1;
  if (plan->niceValue > 0) {
    errno = 0;
    if (nice(plan->niceValue) == -1 && errno != 0) return -1;
  }
  if (plan->idleScheduling) {
    sched_param none{};
    if (sched_setscheduler(0, SCHED_IDLE, &none) != 0) return -1;
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS_VALUE, 0, IOPRIO_CLASS_IDLE_VALUE) != 0) return -1;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (plan->fileSizeLimit) {
    // Only ever lowered: a limit above the inherited hard one would be refused.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return -1;
    const rlim_t wanted = rlim_t(plan->fileSizeLimit);
    if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_max = wanted;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return -1;
  }
  if (plan->rulesetFd >= 0 && syscall(SYS_landlock_restrict_self, plan->rulesetFd, 0) != 0) return -1;
  if (plan->filterLength > 0) {
    sock_filter code[V3_CONFINE_FILTER_MAX];
    memcpy(code, plan->filter, sizeof(sock_filter) * plan->filterLength);
    sock_fprog program{plan->filterLength, code};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return -1;
  }
  // Never a program as root, whatever the caller asked for.
  uid_t real = 0, effective = 0, saved = 0;
  if (getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0) return -1;
  return 0;
}
