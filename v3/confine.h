// Confinement of a child process with the kernel's own mechanisms, put in
// force in the child between fork and exec so that the caller itself is
// never confined. A plan holds four parts; what each refuses in detail is
// in v3/confine.cpp, next to the rules themselves:
// - privilege: every capability set emptied, securebits locked where the
//   caller may lock them, no new privileges, and optionally the switch to
//   an unprivileged account (groups, group, user) when the caller is root;
// - Landlock: file rules (read and write beneath one directory, read and
//   execute one program and the system's program directories, read a few
//   system places), TCP rules, named UNIX socket lookups, and the scoping
//   of signals and abstract sockets to the child's own processes, as far
//   as the running kernel has them;
// - a seccomp filter: socket creation and naming, other processes' limits,
//   priorities and memory, file metadata (mode, owner, times, extended
//   attributes), keyrings, and the calls that reach privileged or shared
//   kernel state;
// - optionally a limit of the size of each file the child writes.
//
// The parent prepares everything that needs memory or path look-ups
// (v3ConfinePrepare: the Landlock ruleset with its rules, the filter, the
// account); the child only makes system calls (v3ConfineApply), which keeps
// it async-signal-safe in a child of a multi-threaded process.
//
// The kernel's answers come through a table of callbacks, so that tests can
// stand in for an older kernel (v3ConfineUseKernel).
#pragma once

#include <cstddef>
#include <cstdint>

// What the running kernel offers: its Landlock version (0 without Landlock;
// 1 files from Linux 5.13, 2 links and renames across directories, 3
// truncation, 4 TCP bind and connect from 6.7, 5 device ioctls, 6 signal
// and abstract UNIX socket scoping from 6.12, 7 audit logging; this
// machine's 7.3 answers 11), whether Landlock refuses the look-up of named
// UNIX sockets (a right of its own, asked for by trying it, since its
// version number is not in the system's headers), and whether it takes
// seccomp filters.
struct v3ConfineSupport {
  int landlockAbi;
  int seccomp;       // 1 when seccomp filters with an error return are available
  int namedSockets;  // 1 when Landlock can refuse connecting and sending to named UNIX sockets
};

// The kernel as the module sees it. Each callback answers for the running
// process; the module calls them at every probe and preparation. A null
// callback answers 0 (an older kernel without that part).
struct v3ConfineKernel {
  int (*landlockAbi)();   // the Landlock version, 0 when there is none
  int (*seccomp)();       // 1 when seccomp filters can be installed
  int (*namedSockets)();  // 1 when Landlock handles named UNIX socket look-ups
};

// The real kernel's table.
extern const v3ConfineKernel V3_CONFINE_KERNEL;

// Makes the module use kernel (null: the real one again). For tests, which
// hand a table that answers an older version than the running kernel has:
// the module then uses only what that version has, on the real kernel.
// Not thread-safe against a concurrent probe or preparation.
void v3ConfineUseKernel(const v3ConfineKernel* kernel);

// What the kernel offers now, through the table in use. Thread-safe.
void v3ConfineProbe(v3ConfineSupport* support);

// The parts a prepared plan puts in force (bits of v3ConfinePlan::parts).
enum : uint32_t {
  V3_CONFINE_FILES = 1u << 0,          // Landlock file rules
  V3_CONFINE_TRUNCATE = 1u << 1,       // truncation outside is refused (Landlock 3, or the filter)
  V3_CONFINE_TCP = 1u << 2,            // Landlock refuses TCP bind and connect
  V3_CONFINE_SOCKETS = 1u << 3,        // the filter refuses socket(), naming, datagram pairs, addressed sends
  V3_CONFINE_SIGNALS = 1u << 4,        // signals and abstract sockets scoped to the child's processes
  V3_CONFINE_NO_NEW_PRIVS = 1u << 5,   // always set in a plan
  V3_CONFINE_NAMED_SOCKETS = 1u << 6,  // Landlock refuses reaching named UNIX sockets
  V3_CONFINE_SYSCALLS = 1u << 7,       // the filter's process, metadata, keyring and kernel-state rules
  V3_CONFINE_NO_CAPS = 1u << 8,        // every capability set but the bounding one emptied (always)
  V3_CONFINE_BOUNDING = 1u << 9,       // bounding set emptied and securebits locked (the caller may)
  V3_CONFINE_ACCOUNT = 1u << 10,       // the child switches to the request's account
};

// The parts of the kernel's mechanisms (files, sockets, signals, filter) a
// plan prepared now would put in force with what support says the kernel
// offers (V3_CONFINE_* bits; the privilege bits depend on the caller and
// the request, and v3ConfinePrepare adds them). Pure.
uint32_t v3ConfineParts(const v3ConfineSupport* support);

// Most supplementary groups a request may hand the child.
inline constexpr size_t V3_CONFINE_GROUPS_MAX = 32;

// What the caller wants confined.
struct v3ConfineRequest {
  const char* writableDir;   // read, write, create and remove beneath it
  const char* program;       // the one program file that may be executed besides the system's
  uint64_t fileSizeLimit;    // bytes; 0 for no limit
  int refusedStatus;         // the child's exit status when it cannot be confined
  // The account the child runs as when switchAccount is 1 (the caller must
  // then be root; neither id may be 0): its supplementary groups (groupCount
  // of them, at most V3_CONFINE_GROUPS_MAX; none is 0), group and user.
  int switchAccount;
  uint32_t uid, gid;
  const uint32_t* groups;
  size_t groupCount;
  // The child's share of the machine, put in force before it runs anything
  // (a lowering only, which needs no privilege): niceValue 1 to 19 raises
  // its nice value by that much; idleScheduling 1 runs it under SCHED_IDLE
  // with the idle I/O class. 0 leaves each as the caller's. Its threads and
  // children inherit both.
  int niceValue;
  int idleScheduling;
};

// Longest seccomp program the module builds.
inline constexpr size_t V3_CONFINE_FILTER_MAX = 1024;

// Most of the caller's own threads whose placement the filter protects.
inline constexpr size_t V3_CONFINE_GUARDED_MAX = 24;

// A prepared confinement. Zero-filled by the caller; filled by
// v3ConfinePrepare, released by v3ConfineRelease.
struct v3ConfinePlan {
  int rulesetFd;             // the Landlock ruleset (close-on-exec), -1 when none
  uint32_t parts;            // V3_CONFINE_* bits in force
  uint64_t fileSizeLimit;    // 0 for none
  int refusedStatus;
  int capLast;               // the highest capability number the kernel knows
  uint32_t uid, gid;         // with V3_CONFINE_ACCOUNT
  uint32_t groups[V3_CONFINE_GROUPS_MAX];
  uint32_t groupCount;
  int niceValue, idleScheduling;
  uint16_t filterLength;     // seccomp instructions; 0 for no filter
  uint64_t filter[V3_CONFINE_FILTER_MAX];  // struct sock_filter, 8 bytes each
};

// Prepares the confinement of request with what the kernel offers. 0 with
// plan filled (parts says what will be in force; a kernel without some part
// gives a plan without it, never a failure); -1 when the writable directory
// or the program cannot be opened, the kernel refused the ruleset, or the
// account is not one the child could switch to (root's ids, too many
// groups, a caller that is not root). plan then holds nothing to release.
// Thread-safe; the descriptors it opens are close-on-exec.
int v3ConfinePrepare(v3ConfinePlan* plan, const v3ConfineRequest* request);

// Closes the plan's ruleset. Safe on a zero-filled or released plan.
void v3ConfineRelease(v3ConfinePlan* plan);

// In the child, between fork and exec: puts the plan in force on the
// calling process for good (capabilities and securebits, the account, its
// nice value and scheduling, no new privileges, the file size limit, the
// Landlock domain, the seccomp filter), then checks that no user id of the
// process is 0. 0, or -1 when
// a part could not be put in force (the caller must then not exec).
// Async-signal-safe: system calls only.
int v3ConfineApply(const v3ConfinePlan* plan);
