// Confinement of the cores the client starts: the account a core runs as
// (when the client runs as root), the work directory handed to it, the
// core's output file, its small environment, the confinement plan of each
// launch (what it refuses is v3/confine's business, described there), and
// the start-up lines that say what is in force on this kernel.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "v3/confine.h"
#include "v3/spawn.h"

// The file in the work directory that takes a core's standard output and
// error, one per unit: "work/output_NN.txt" (dir, suffix). A normal run
// starts it afresh; a clean-up run appends to it.
constexpr const char CORE_OUTPUT_FORMAT[] = "%soutput_%s.txt";

// The output file of the unit with suffix in dir into out (cut to size).
// Returns the length the whole name has. Pure.
size_t CoreOutputPath(char* out, size_t size, const char* dir, const char* suffix);

// The account cores run as.
struct CoreAccount {
  int switchTo;     // 1: the client is root and each core switches to this account
  uint32_t uid, gid;
  uint32_t groups[V3_CONFINE_GROUPS_MAX];
  size_t groupCount;
  char name[64];
};

// The account used when [core] user is empty and the client runs as root:
// the package's service user where it exists, else nobody.
const char* CoreDefaultUser();

// Chooses the account for cores. The client not root: its own account
// (switchTo 0). Root: configured (a user name; empty for CoreDefaultUser),
// which must exist and have no root user or group id among its ids and
// groups. 0 with account filled; -1 when root has no usable account, with
// the reason in why. Thread-safe.
int ChooseCoreAccount(const char* configured, CoreAccount* account, char* why, size_t whySize);

// Hands dir and what is beneath it to account (owner and group): every
// directory and every regular file with one link; symbolic links, other
// kinds and files linked elsewhere too are left alone. 0, or -1 when dir
// itself could not be handed over. Thread-safe.
int HandCoreDirectory(const char* dir, const CoreAccount& account);

// Prepares the confinement of one launch of core (a file name in the
// client's directory) working in dir for account. 0 with plan filled
// (release it with v3ConfineRelease after the launch); 1 when [core]
// confine=no, plan then untouched and the core runs unconfined; -1 when
// the core or its directory cannot be opened to build the rules (the core
// must not be started). Thread-safe.
int PrepareCoreConfinement(v3ConfinePlan* plan, const char* core, const char* dir,
                           const CoreAccount* account = nullptr);

// Everything one core launch is started with, prepared by PrepareCoreLaunch
// and released by ReleaseCoreLaunch; setup is handed to v3SpawnShellWith.
struct CoreLaunch {
  v3SpawnSetup setup;
  v3ConfinePlan plan;
  CoreAccount account;
  int outputFd;
  char output[256];        // the output file
  char text[4][PATH_MAX + 16];  // the environment's entries
  const char* environment[12];
};

// Prepares the launch of core on the unit with suffix in dir: the account
// (root: the configured one, work/ handed to it), the output file (afresh
// for a normal run, appended to by a clean-up run), the environment (PATH,
// HOME and TMPDIR in the work directory, LANG=C, nothing of the client's;
// a sanitizer build also passes the sanitizers' option variables), a new
// session with standard input /dev/null and no other descriptor, and the
// confinement unless [core] confine=no. 0, or -1 when the core must not be
// started (the reason is logged). Thread-safe.
int PrepareCoreLaunch(CoreLaunch* launch, const char* core, const char* dir, const char* suffix, int cleanup);

// Releases what PrepareCoreLaunch made. Safe on a zero-filled or released
// launch.
void ReleaseCoreLaunch(CoreLaunch* launch);

// What the start-up lines are made from.
struct CoreConfinementView {
  uint32_t enabled;           // [core] confine
  v3ConfineSupport support;   // what the kernel offers
  int root;                   // the client runs as root
  int accountOk;              // an account for cores could be chosen
  const char* accountName;
  uint32_t uid;
  int mayLock;                // the client may empty the bounding set and lock securebits
  const char* why;            // why no account, when accountOk is 0
  uint32_t parts;             // V3_CONFINE_* bits of a plan prepared now; 0: those support gives
};

// The start-up lines (each with its line feed, none longer than 250
// characters) for view, into out (cut to size). Pure.
void CoreConfinementLines(char* out, size_t size, const CoreConfinementView& view);

// Prints the start-up lines for the loaded settings, the client's account
// and the running kernel through LogPrint (the caller checks the
// verbosity). Main thread.
void LogCoreConfinement();
