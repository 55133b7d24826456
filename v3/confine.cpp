// Confinement of a child process (see v3/confine.h).
//
// Debian 12's kernel headers describe Landlock only up to its first file
// rights, so the module defines the records and constants of later
// versions itself and asks the running kernel which version it has before
// it uses any of them.
#include "v3/confine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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
};

// ---- the seccomp filter ----

// System call numbers of one architecture the filter knows; -1 where the
// architecture has no such call.
struct ArchCalls {
  uint32_t audit;
  bool x32Bit;  // numbers with bit 30 are another ABI (x32): not allowed
  int socket, socketcall, ioctl, truncate, truncate64;
};
constexpr int IO_URING_SETUP = 425;  // 425..427 on every architecture
constexpr uint32_t X32_SYSCALL_BIT = 0x40000000;
constexpr uint32_t SYS_SOCKETCALL_SOCKET = 1;  // socketcall's call number of socket()
constexpr uint32_t TIOCSTI_REQUEST = 0x5412;
constexpr uint32_t TIOCLINUX_REQUEST = 0x541C;

#if defined(__x86_64__) || defined(__i386__)
// A 64-bit kernel runs 32-bit programs too (and a 64-bit program may make
// 32-bit calls): both are filtered.
constexpr ArchCalls ARCHES[] = {
    {AUDIT_ARCH_X86_64, true, 41, -1, 16, 76, -1},
    {AUDIT_ARCH_I386, false, 359, 102, 54, 92, 193},
};
constexpr bool FILTER_FOR_THIS_PROCESSOR = true;
#elif defined(__aarch64__)
constexpr ArchCalls ARCHES[] = {
    {AUDIT_ARCH_AARCH64, false, 198, -1, 29, 45, -1},
    {AUDIT_ARCH_ARM, false, 281, -1, 54, 92, 193},
};
constexpr bool FILTER_FOR_THIS_PROCESSOR = true;
#else
// No table of call numbers for this processor: no filter (reported as a
// kernel without seccomp).
constexpr ArchCalls ARCHES[1] = {{0, false, -1, -1, -1, -1, -1}};
constexpr bool FILTER_FOR_THIS_PROCESSOR = false;
#endif

static_assert(sizeof(sock_filter) == 8);

constexpr uint32_t OFFSET_NR = 0;
constexpr uint32_t OFFSET_ARCH = 4;
// The low 32 bits of argument i (the filter runs on little-endian machines).
constexpr uint32_t ArgLow(int i) { return 16 + 8 * uint32_t(i); }

// A small assembler: forward jumps to the shared return blocks by label.
enum Label : uint8_t { ALLOW, REFUSE_EACCES, REFUSE_EPERM, REFUSE_ENOSYS, KILL, LABELS };

struct FilterBuilder {
  sock_filter code[V3_CONFINE_FILTER_MAX];
  // For each conditional jump: the label its true branch goes to.
  uint8_t target[V3_CONFINE_FILTER_MAX];
  size_t length = 0;
  bool overflow = false;

  void Emit(sock_filter f, uint8_t label = LABELS) {
    if (length >= V3_CONFINE_FILTER_MAX) {
      overflow = true;
      return;
    }
    target[length] = label;
    code[length++] = f;
  }
  void Load(uint32_t offset) { Emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  // if A == value goto label
  void JumpIfEqual(uint32_t value, Label label) { Emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), label); }
  void JumpIfAnyBit(uint32_t bits, Label label) { Emit(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 0), label); }
  void JumpAlways(Label label) { Emit(BPF_STMT(BPF_JMP | BPF_JA, 0), label); }
  void Return(uint32_t action) { Emit(BPF_STMT(BPF_RET | BPF_K, action)); }

  // Appends the return blocks and points every conditional jump at its own;
  // false when the program is too long or a jump too far.
  bool Finish(uint32_t killAction) {
    size_t at[LABELS];
    const uint32_t actions[LABELS] = {SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | EACCES, SECCOMP_RET_ERRNO | EPERM,
                                      SECCOMP_RET_ERRNO | ENOSYS, killAction};
    for (int l = 0; l < LABELS; ++l) {
      at[l] = length;
      Return(actions[l]);
    }
    if (overflow) return false;
    for (size_t i = 0; i < length; ++i) {
      if (target[i] == LABELS) continue;
      size_t distance = at[target[i]] - (i + 1);
      if (code[i].code == (BPF_JMP | BPF_JA)) {
        code[i].k = uint32_t(distance);
        continue;
      }
      if (distance > 255) return false;
      code[i].jt = uint8_t(distance);
    }
    return true;
  }
};

// Per-architecture section: one block of checks on the call number and the
// arguments that matter, ending in ALLOW.
void EmitArch(FilterBuilder* b, const ArchCalls& a, bool refuseTruncate) {
  b->Load(OFFSET_NR);
  if (a.x32Bit) {
    // A negative number is no call at all (the kernel answers ENOSYS);
    // the x32 numbers lie above bit 30.
    b->JumpIfAnyBit(0x80000000u, ALLOW);
    b->JumpIfAnyBit(X32_SYSCALL_BIT, KILL);
  }
  if (a.socket >= 0) b->JumpIfEqual(uint32_t(a.socket), REFUSE_EACCES);
  for (int i = 0; i < 3; ++i) b->JumpIfEqual(uint32_t(IO_URING_SETUP + i), REFUSE_ENOSYS);
  if (refuseTruncate) {
    if (a.truncate >= 0) b->JumpIfEqual(uint32_t(a.truncate), REFUSE_EACCES);
    if (a.truncate64 >= 0) b->JumpIfEqual(uint32_t(a.truncate64), REFUSE_EACCES);
  }
  // The two calls whose arguments decide: keep the number in A and test
  // them one after the other, each test falling through to the next.
  if (a.socketcall >= 0) {
    // if nr != socketcall skip the argument test (3 instructions)
    b->Emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(a.socketcall), 0, 3));
    b->Load(ArgLow(0));
    b->JumpIfEqual(SYS_SOCKETCALL_SOCKET, REFUSE_EACCES);
    b->Load(OFFSET_NR);
  }
  if (a.ioctl >= 0) {
    b->Emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(a.ioctl), 0, 3));
    b->Load(ArgLow(1));
    b->JumpIfEqual(TIOCSTI_REQUEST, REFUSE_EPERM);
    b->JumpIfEqual(TIOCLINUX_REQUEST, REFUSE_EPERM);
  }
  b->Return(SECCOMP_RET_ALLOW);
}

// Builds the whole filter into plan; false when it does not fit.
bool BuildFilter(v3ConfinePlan* plan, bool refuseTruncate, uint32_t killAction) {
  FilterBuilder b;
  constexpr size_t archCount = sizeof ARCHES / sizeof ARCHES[0];
  // Dispatch on the architecture: each "if arch == X" jumps to X's
  // section, patched in once the sections are laid out.
  b.Load(OFFSET_ARCH);
  size_t dispatch[archCount];
  for (size_t i = 0; i < archCount; ++i) {
    dispatch[i] = b.length;
    b.Emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCHES[i].audit, 0, 0));
  }
  b.JumpAlways(KILL);  // an architecture the filter does not know
  size_t sectionStart[archCount];
  for (size_t i = 0; i < archCount; ++i) {
    sectionStart[i] = b.length;
    EmitArch(&b, ARCHES[i], refuseTruncate);
  }
  if (!b.Finish(killAction)) return false;
  for (size_t i = 0; i < archCount; ++i) {
    size_t distance = sectionStart[i] - (dispatch[i] + 1);
    if (distance > 255) return false;
    b.code[dispatch[i]].jt = uint8_t(distance);
  }
  static_assert(sizeof plan->filter == sizeof b.code);
  memcpy(plan->filter, b.code, sizeof(sock_filter) * b.length);
  plan->filterLength = uint16_t(b.length);
  return true;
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

const v3ConfineKernel V3_CONFINE_KERNEL = {RealLandlockAbi, RealSeccomp};

void v3ConfineUseKernel(const v3ConfineKernel* kernel) {
  kernelInUse.store(kernel ? kernel : &V3_CONFINE_KERNEL);
}

void v3ConfineProbe(v3ConfineSupport* support) {
  const v3ConfineKernel* k = kernelInUse.load();
  support->landlockAbi = k->landlockAbi ? k->landlockAbi() : 0;
  if (support->landlockAbi < 0) support->landlockAbi = 0;
  support->seccomp = k->seccomp && k->seccomp() ? 1 : 0;
}

uint32_t v3ConfineParts(const v3ConfineSupport* s) {
  uint32_t parts = V3_CONFINE_NO_NEW_PRIVS;
  const int abi = s->landlockAbi;
  if (abi >= 1) parts |= V3_CONFINE_FILES;
  if (abi >= 3) parts |= V3_CONFINE_TRUNCATE;
  if (abi >= 4) parts |= V3_CONFINE_TCP;
  if (abi >= 6) parts |= V3_CONFINE_SIGNALS;
  if (s->seccomp) {
    parts |= V3_CONFINE_SOCKETS;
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

  v3ConfineSupport kernel{};
  v3ConfineProbe(&kernel);
  const int abi = kernel.landlockAbi;

  if (abi >= 1) {
    RulesetAttr attr{};
    attr.handledAccessFs = FS_VERSION1 | (abi >= 2 ? FS_REFER : 0) | (abi >= 3 ? FS_TRUNCATE : 0) |
                           (abi >= 5 ? FS_IOCTL_DEV : 0);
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
    const bool refuseTruncate = abi >= 1 && abi < 3;
#ifdef SECCOMP_RET_KILL_PROCESS
    uint32_t kill = SECCOMP_RET_KILL_PROCESS;
#else
    uint32_t kill = SECCOMP_RET_KILL;
#endif
    if (!BuildFilter(plan, refuseTruncate, kill)) kernel.seccomp = 0;
  }
  plan->parts = v3ConfineParts(&kernel);
  return 0;
}

void v3ConfineRelease(v3ConfinePlan* plan) {
  if (!plan) return;
  if (plan->rulesetFd >= 0) close(plan->rulesetFd);
  plan->rulesetFd = -1;
}

int v3ConfineApply(const v3ConfinePlan* plan) {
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
  return 0;
}
