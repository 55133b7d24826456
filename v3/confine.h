// Confinement of a child process with the kernel's own unprivileged
// mechanisms, applied in the child between fork and exec so that the caller
// itself is never confined:
// - Landlock file rules: read and write beneath one directory, read and
//   execute one program file and the system's program directories, read
//   /etc and a few devices; nothing else of the file system;
// - Landlock TCP rules (no port allowed) and its scoping of signals and
//   abstract UNIX sockets to the child's own processes, where the kernel
//   has them;
// - no new privileges (set-user-ID and file capabilities give nothing);
// - a seccomp filter that refuses socket() for every address family (a
//   connected pair from socketpair() stays possible), io_uring (which would
//   open sockets past the filter), the terminal's input injection ioctls,
//   and truncate() by path where Landlock cannot refuse it;
// - optionally a limit of the size of each file the child writes.
//
// The parent prepares everything that needs memory or path look-ups
// (v3ConfinePrepare: the Landlock ruleset with its rules, the filter); the
// child only makes system calls (v3ConfineApply), which keeps it
// async-signal-safe in a child of a multi-threaded process.
//
// The kernel's answers come through a table of callbacks, so that tests can
// stand in for an older kernel (v3ConfineUseKernel).
#pragma once

#include <cstddef>
#include <cstdint>

// What the running kernel offers: its Landlock version (0 without Landlock;
// 1 files from Linux 5.13, 2 links and renames across directories, 3
// truncation, 4 TCP bind and connect from 6.7, 5 device ioctls, 6 signal
// and abstract UNIX socket scoping from 6.12) and whether it takes seccomp
// filters.
struct v3ConfineSupport {
  int landlockAbi;
  int seccomp;  // 1 when seccomp filters with an error return are available
};

// The kernel as the module sees it. Each callback answers for the running
// process; the module calls them at every probe and preparation.
struct v3ConfineKernel {
  int (*landlockAbi)();  // the Landlock version, 0 when there is none
  int (*seccomp)();      // 1 when seccomp filters can be installed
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
  V3_CONFINE_SOCKETS = 1u << 3,        // the seccomp filter refuses socket()
  V3_CONFINE_SIGNALS = 1u << 4,        // signals and abstract sockets scoped to the child's processes
  V3_CONFINE_NO_NEW_PRIVS = 1u << 5,   // always set in a plan
};

// The parts a plan prepared now would put in force with what support
// says the kernel offers (V3_CONFINE_* bits). Pure.
uint32_t v3ConfineParts(const v3ConfineSupport* support);

// What the caller wants confined.
struct v3ConfineRequest {
  const char* writableDir;   // read, write, create and remove beneath it
  const char* program;       // the one program file that may be executed besides the system's
  uint64_t fileSizeLimit;    // bytes; 0 for no limit
  int refusedStatus;         // the child's exit status when it cannot be confined
};

// Longest seccomp program the module builds.
inline constexpr size_t V3_CONFINE_FILTER_MAX = 64;

// A prepared confinement. Zero-filled by the caller; filled by
// v3ConfinePrepare, released by v3ConfineRelease.
struct v3ConfinePlan {
  int rulesetFd;             // the Landlock ruleset (close-on-exec), -1 when none
  uint32_t parts;            // V3_CONFINE_* bits in force
  uint64_t fileSizeLimit;    // 0 for none
  int refusedStatus;
  uint16_t filterLength;     // seccomp instructions; 0 for no filter
  uint64_t filter[V3_CONFINE_FILTER_MAX];  // struct sock_filter, 8 bytes each
};

// Prepares the confinement of request with what the kernel offers. 0 with
// plan filled (parts says what will be in force; a kernel without some part
// gives a plan without it, never a failure); -1 when the writable directory
// or the program cannot be opened, or the kernel refused the ruleset (plan
// then holds nothing to release). Thread-safe; the descriptors it opens are
// close-on-exec.
int v3ConfinePrepare(v3ConfinePlan* plan, const v3ConfineRequest* request);

// Closes the plan's ruleset. Safe on a zero-filled or released plan.
void v3ConfineRelease(v3ConfinePlan* plan);

// In the child, between fork and exec: puts the plan in force on the
// calling process for good (no new privileges, the file size limit, the
// Landlock domain, the seccomp filter). 0, or -1 when a part could not be
// put in force (the caller must then not exec). Async-signal-safe: system
// calls only.
int v3ConfineApply(const v3ConfinePlan* plan);
