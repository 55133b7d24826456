// Confinement of the cores the client starts (see client/coreconfine.h).
#include "client/coreconfine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/log.h"
#include "config/settings.h"
#include "cores/contract.h"

#ifndef VNX_SERVICE_USER
#define VNX_SERVICE_USER "vornex"
#endif

namespace {

constexpr const char FALLBACK_USER[] = "nobody";
constexpr int HAND_DEPTH_MAX = 16;  // directories beneath work/ handed over

// The user name the settings give for cores ("" for the default).
const char* ConfiguredCoreUser() { return settings.coreUser; }

// Looks up name; 0 with *pw filled (strings in buffer), -1 when there is no
// such account.
int LookUp(const char* name, passwd* pw, char* buffer, size_t size) {
  passwd* found = nullptr;
  return getpwnam_r(name, pw, buffer, size, &found) == 0 && found ? 0 : -1;
}

// account from pw, with its groups; -1 with why when it is no account a
// core may run as.
int FillAccount(const passwd& pw, CoreAccount* account, char* why, size_t whySize) {
  if (pw.pw_uid == 0 || pw.pw_gid == 0) {
    snprintf(why, whySize, "the account %s has root's user or group id", pw.pw_name);
    return -1;
  }
  gid_t groups[V3_CONFINE_GROUPS_MAX];
  int count = int(V3_CONFINE_GROUPS_MAX);
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups, &count) < 0) {
    snprintf(why, whySize, "the account %s is in more than %zu groups", pw.pw_name, V3_CONFINE_GROUPS_MAX);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[i] == 0) {
      snprintf(why, whySize, "the account %s is in root's group", pw.pw_name);
      return -1;
    }
    account->groups[i] = uint32_t(groups[i]);
  }
  account->groupCount = size_t(count);
  account->uid = uint32_t(pw.pw_uid);
  account->gid = uint32_t(pw.pw_gid);
  snprintf(account->name, sizeof account->name, "%s", pw.pw_name);
  return 0;
}

// True when the account may do what mask asks (4 read, 2 write, 1 search or
// execute) on a file with st's owner, group and mode.
bool AccountMay(const CoreAccount& account, const struct stat& st, unsigned mask) {
  unsigned bits = st.st_mode & 7u;
  if (st.st_uid == account.uid) {
    bits = (st.st_mode >> 6) & 7u;
  } else {
    bool inGroup = st.st_gid == account.gid;
    for (size_t i = 0; i < account.groupCount && !inGroup; ++i) inGroup = st.st_gid == account.groups[i];
    if (inGroup) bits = (st.st_mode >> 3) & 7u;
  }
  return (bits & mask) == mask;
}

// Hands the directory open at fd and its entries to account; depth counts
// the levels below work/.
void HandEntries(int fd, const CoreAccount& account, int depth) {
  int listFd = dup(fd);
  if (listFd < 0) return;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat before {};
    if (fstatat(fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool isDir = S_ISDIR(before.st_mode);
    if (!isDir && !(S_ISREG(before.st_mode) && before.st_nlink == 1)) continue;
    if (isDir && depth >= HAND_DEPTH_MAX) continue;
    // Opened without following a link, and checked to be what was looked
    // at, so that nothing put there meanwhile is handed over instead.
    int child = openat(fd, name, (isDir ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (child < 0) continue;
    struct stat now {};
    if (fstat(child, &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev &&
        (isDir ? S_ISDIR(now.st_mode) : S_ISREG(now.st_mode) && now.st_nlink == 1)) {
      if (fchown(child, uid_t(account.uid), gid_t(account.gid)) == 0 && isDir) HandEntries(child, account, depth + 1);
    }
    close(child);
  }
  closedir(dir);
}

// True when the directory open at fd has an access ACL that lets account
// search it (its own entry and the mask both allow it).
bool AclLetsSearch(int fd, const CoreAccount& account) {
  uint8_t acl[4 + 64 * 8];
  const ssize_t n = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (n < 4) return false;
  bool user = false, mask = true;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    const uint32_t tag = acl[at] | uint32_t(acl[at + 1]) << 8, perm = acl[at + 2] | uint32_t(acl[at + 3]) << 8;
    const uint32_t id = acl[at + 4] | uint32_t(acl[at + 5]) << 8 | uint32_t(acl[at + 6]) << 16 |
                        uint32_t(acl[at + 7]) << 24;
    if (tag == 0x02 && id == account.uid) user = (perm & 1u) != 0;
    if (tag == 0x10) mask = (perm & 1u) != 0;
  }
  return user && mask;
}

// Gives account search permission (and nothing else) on the directory
// open at fd through an access ACL entry, keeping what the mode grants to
// everyone else. Only where the directory has no ACL of its own yet. 0 or -1.
int GrantSearch(int fd, const struct stat& st, const CoreAccount& account) {
  constexpr const char name[] = "system.posix_acl_access";
  if (fgetxattr(fd, name, nullptr, 0) >= 0 || errno != ENODATA) return -1;
  // The kernel's ACL record: a version, then (tag, permissions, id)
  // entries in tag order, little-endian.
  uint8_t acl[4 + 5 * 8] = {};
  size_t at = 0;
  auto put16 = [&](uint32_t v) {
    acl[at++] = uint8_t(v);
    acl[at++] = uint8_t(v >> 8);
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  auto entry = [&](uint32_t tag, uint32_t perm, uint32_t id) {
    put16(tag);
    put16(perm);
    put32(id);
  };
  constexpr uint32_t UNDEFINED_ID = 0xffffffff;
  const uint32_t owner = (st.st_mode >> 6) & 7u, group = (st.st_mode >> 3) & 7u, other = st.st_mode & 7u;
  put32(2);                                   // version
  entry(0x01, owner, UNDEFINED_ID);           // the owner
  entry(0x02, 1, account.uid);                // the account: search only
  entry(0x04, group, UNDEFINED_ID);           // the owning group
  entry(0x10, group | 1u, UNDEFINED_ID);      // the mask
  entry(0x20, other, UNDEFINED_ID);           // everyone else
  return fsetxattr(fd, name, acl, at, 0) == 0 ? 0 : -1;
}

// A core the client unpacked is root's with mode 0750: its group becomes
// the account's, so that the account may read and run it but not change
// it. A core the account may run already, one its group could write, or no
// plain file, is left alone.
void LendCoreToAccount(const char* core, const CoreAccount& account) {
  int fd = open(core, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0 &&
      !(st.st_mode & (S_IWGRP | S_IWOTH)) && !AccountMay(account, st, 5))
    (void)!fchown(fd, uid_t(-1), gid_t(account.gid));
  close(fd);
}

// Opens the unit's output file for a core: afresh (a new file) for a normal
// run; a clean-up run appends to a plain file that is there. -1 when none
// could be made.
int OpenOutput(const char* path, int cleanup) {
  constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  if (cleanup) {
    int fd = open(path, flags);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
    if (fd >= 0) close(fd);
  }
  unlink(path);
  return open(path, flags | O_CREAT | O_EXCL, 0600);
}

void AppendText(char* out, size_t size, size_t* used, const char* text) {
  if (*used >= size) return;
  const int n = snprintf(out + *used, size - *used, "%s", text);
  if (n > 0) *used += size_t(n) < size - *used ? size_t(n) : size - *used - 1;
}

}  // namespace

size_t CoreOutputPath(char* out, size_t size, const char* dir, const char* suffix) {
  const int n = snprintf(out, size, CORE_OUTPUT_FORMAT, dir, suffix);
  return n > 0 ? size_t(n) : 0;
}

const char* CoreDefaultUser() {
  // Looked up once (thread-safe initialisation): the service user exists or
  // not for the life of the process as far as the client is concerned.
  static const char* const name = [] {
    passwd pw{};
    char buffer[1024];
    return LookUp(VNX_SERVICE_USER, &pw, buffer, sizeof buffer) == 0 ? VNX_SERVICE_USER : FALLBACK_USER;
  }();
  return name;
}

int ChooseCoreAccount(const char* configured, CoreAccount* account, char* why, size_t whySize) {
  *account = CoreAccount{};
  if (why && whySize) why[0] = '\0';
  char whyBuffer[8];
  if (!why || !whySize) {
    why = whyBuffer;
    whySize = sizeof whyBuffer;
  }
  passwd pw{};
  char buffer[2048];
  if (geteuid() != 0) {
    // Not root: cores run as the client's own account, which the
    // confinement keeps from its other files and processes.
    account->uid = uint32_t(getuid());
    account->gid = uint32_t(getgid());
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found)
      snprintf(account->name, sizeof account->name, "%s", pw.pw_name);
    else
      snprintf(account->name, sizeof account->name, "uid %u", unsigned(getuid()));
    return 0;
  }
  const char* name = configured && configured[0] ? configured : CoreDefaultUser();
  if (LookUp(name, &pw, buffer, sizeof buffer) != 0) {
    snprintf(why, whySize, "there is no account named %s", name);
    return -1;
  }
  if (FillAccount(pw, account, why, whySize) != 0) return -1;
  account->switchTo = 1;
  return 0;
}

int HandCoreDirectory(const char* dir, const CoreAccount& account) {
  int fd = open(dir, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = fchown(fd, uid_t(account.uid), gid_t(account.gid)) == 0 ? 0 : -1;
  if (result == 0) HandEntries(fd, account, 0);
  close(fd);
  return result;
}

int PrepareCoreConfinement(v3ConfinePlan* plan, const char* core, const char* dir, const CoreAccount* account) {
  if (!settings.coreConfine) return 1;
  v3ConfineRequest request{};
  request.writableDir = dir;
  request.program = core;
  request.fileSizeLimit = uint64_t(settings.coreFileLimitMiB) << 20;
  // A core that could not be confined did not start, which the main loop
  // already knows how to handle.
  request.refusedStatus = CORE_START_FAILED;
  CoreAccount chosen{};
  if (!account) {
    if (ChooseCoreAccount(ConfiguredCoreUser(), &chosen, nullptr, 0) != 0) return -1;
    account = &chosen;
  }
  if (account->switchTo) {
    request.switchAccount = 1;
    request.uid = account->uid;
    request.gid = account->gid;
    request.groups = account->groups;
    request.groupCount = account->groupCount;
  }
  return v3ConfinePrepare(plan, &request) == 0 ? 0 : -1;
}

int PrepareCoreLaunch(CoreLaunch* launch, const char* core, const char* dir, const char* suffix, int cleanup) {
  *launch = CoreLaunch{};
  launch->outputFd = -1;
  launch->plan.rulesetFd = -1;
  const bool confined = settings.coreConfine != 0;
  CoreAccount& account = launch->account;
  if (confined) {
    char why[160];
    if (ChooseCoreAccount(ConfiguredCoreUser(), &account, why, sizeof why) != 0) {
      if (clientLog.verbosity >= LOG_PROGRESS)
        LogPrint("- Error: %s is not started: the client runs as root and %s\n", core, why);
      return -1;
    }
    if (account.switchTo) {
      // The account must enter the client's directory to reach its program
      // (a program it may not run is the shell's to report, as unconfined).
      // A directory made for root (mode 0750, as the set-up makes it) gets
      // an ACL entry that lets the account search it, nothing more.
      struct stat here {};
      int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      bool reached = fd >= 0 && fstat(fd, &here) == 0 && (AccountMay(account, here, 1) || AclLetsSearch(fd, account));
      if (fd >= 0 && !reached && here.st_uid == 0 && GrantSearch(fd, here, account) == 0) {
        reached = true;
        if (clientLog.verbosity >= LOG_PROGRESS)
          LogPrint("- Gave the account %s search permission on the client's directory (an ACL entry), to run its "
                   "cores\n",
                   account.name);
      }
      if (fd >= 0) close(fd);
      if (!reached) {
        if (clientLog.verbosity >= LOG_PROGRESS)
          LogPrint("- Error: %s is not started: the account %s may not enter the client's directory\n", core,
                   account.name);
        return -1;
      }
      LendCoreToAccount(core, account);
    }
  }

  CoreOutputPath(launch->output, sizeof launch->output, dir, suffix);
  launch->outputFd = OpenOutput(launch->output, cleanup);
  if (launch->outputFd < 0) launch->outputFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (launch->outputFd < 0) return -1;
  if (confined && account.switchTo) {
    if (fchown(launch->outputFd, uid_t(account.uid), gid_t(account.gid)) != 0 ||
        HandCoreDirectory(dir, account) != 0) {
      if (clientLog.verbosity >= LOG_PROGRESS)
        LogPrint("- Error: %s is not started: %s could not be handed to the account %s\n", core, dir, account.name);
      ReleaseCoreLaunch(launch);
      return -1;
    }
  }

  // The environment: nothing of the client's (no proxy settings, no
  // credentials), a home and a temporary directory where the core may write.
  char where[PATH_MAX];
  if (!realpath(dir, where)) snprintf(where, sizeof where, "%s", dir);
  size_t n = 0;
  snprintf(launch->text[0], sizeof launch->text[0], "HOME=%s", where);
  snprintf(launch->text[1], sizeof launch->text[1], "TMPDIR=%s", where);
  launch->environment[n++] = "PATH=/usr/bin:/bin";
  launch->environment[n++] = launch->text[0];
  launch->environment[n++] = launch->text[1];
  launch->environment[n++] = "LANG=C";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A test build's sanitized cores keep the options the tests run them with.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = getenv(name);
    if (!value) continue;
    std::string entry = std::string(name) + "=" + value;
    for (char* slot : {launch->text[2], launch->text[3]}) {
      if (slot[0] != '\0' || entry.size() >= sizeof launch->text[2]) continue;
      snprintf(slot, sizeof launch->text[2], "%s", entry.c_str());
      launch->environment[n++] = slot;
      break;
    }
  }
#endif
  launch->environment[n] = nullptr;

  if (confined) {
    const int prepared = PrepareCoreConfinement(&launch->plan, core, dir, &account);
    if (prepared != 0) {
      if (clientLog.verbosity >= LOG_PROGRESS)
        LogPrint("- Error: Could not prepare the confinement of %s; it is not started\n", core);
      ReleaseCoreLaunch(launch);
      return -1;
    }
  }
  launch->setup.plan = confined ? &launch->plan : nullptr;
  launch->setup.isolate = 1;
  launch->setup.outputFd = launch->outputFd;
  launch->setup.environment = launch->environment;
  return 0;
}

void ReleaseCoreLaunch(CoreLaunch* launch) {
  if (!launch) return;
  v3ConfineRelease(&launch->plan);
  if (launch->outputFd >= 0) close(launch->outputFd);
  launch->outputFd = -1;
  launch->setup = v3SpawnSetup{};
  launch->setup.outputFd = -1;
}

void CoreConfinementLines(char* out, size_t size, const CoreConfinementView& view) {
  if (size == 0) return;
  out[0] = '\0';
  size_t used = 0;
  char line[256];
  if (!view.enabled) {
    snprintf(line, sizeof line, "- Cores run unconfined ([core] confine=no)%s\n",
             view.root ? ", as root" : "");
    AppendText(out, size, &used, line);
    return;
  }
  if (view.root && !view.accountOk) {
    snprintf(line, sizeof line,
             "- Cores are not started: the client runs as root and %s; set [core] user to an unprivileged "
             "account\n",
             view.why ? view.why : "no account for cores can be used");
    AppendText(out, size, &used, line);
    return;
  }
  const uint32_t parts = view.parts ? view.parts : v3ConfineParts(&view.support);
  snprintf(line, sizeof line, "- Cores run confined as %s (uid %u, %s)\n", view.accountName ? view.accountName : "?",
           unsigned(view.uid), view.root ? "switched from root" : "the client's own account");
  AppendText(out, size, &used, line);

  snprintf(line, sizeof line, "-   privilege: no capabilities, no new privileges, %s\n",
           view.mayLock ? "bounding set emptied and securebits locked"
                        : "bounding set kept (the client lacks CAP_SETPCAP; no new privileges leaves it unused)");
  AppendText(out, size, &used, line);

  const char* metadata = parts & V3_CONFINE_SYSCALLS
                             ? "; no mode, owner, time or extended attribute change anywhere"
                             : "; mode, owner, times and attributes not refused: the kernel has no seccomp filters";
  if (parts & V3_CONFINE_FILES)
    snprintf(line, sizeof line, "-   files: work/ only (Landlock %d)%s%s\n", view.support.landlockAbi,
             parts & V3_CONFINE_TRUNCATE ? "" : "; truncation elsewhere not refused: Landlock older than version 3",
             metadata);
  else
    snprintf(line, sizeof line, "-   files: not confined: the kernel has no Landlock%s\n",
             parts & V3_CONFINE_SYSCALLS ? " (mode, owner, time and attribute changes are refused)" : "");
  AppendText(out, size, &used, line);

  if (parts & V3_CONFINE_SOCKETS)
    snprintf(line, sizeof line,
             "-   network: none (sockets, names, datagram pairs and addressed sends refused by the filter%s%s)\n",
             parts & V3_CONFINE_TCP ? "; TCP by Landlock" : "",
             parts & V3_CONFINE_NAMED_SOCKETS ? "; named UNIX sockets by Landlock" : "");
  else if (parts & V3_CONFINE_TCP)
    snprintf(line, sizeof line, "-   network: TCP refused by Landlock%s; other sockets allowed: the kernel has no "
             "seccomp filters\n",
             parts & V3_CONFINE_NAMED_SOCKETS ? ", named UNIX sockets too" : "");
  else
    snprintf(line, sizeof line, "-   network: not confined: the kernel has no seccomp filters nor Landlock TCP rules\n");
  AppendText(out, size, &used, line);

  snprintf(line, sizeof line, "-   processes: %s; %s\n",
           parts & V3_CONFINE_SIGNALS ? "signals and tracing kept within the core"
           : parts & V3_CONFINE_FILES ? "tracing kept within the core, signals not scoped: Landlock older than version 6"
                                      : "signals and tracing not scoped: the kernel has no Landlock",
           parts & V3_CONFINE_SYSCALLS
               ? "others' limits, priorities, scheduling and memory, keyrings and privileged kernel calls refused"
               : "process, keyring and kernel calls not filtered: the kernel has no seccomp filters");
  AppendText(out, size, &used, line);

  snprintf(line, sizeof line, "-   terminal: a session of its own, output to work/output_NN.txt; environment PATH, "
           "HOME, TMPDIR and LANG only\n");
  AppendText(out, size, &used, line);
}

void LogCoreConfinement() {
  CoreConfinementView view{};
  view.enabled = settings.coreConfine;
  v3ConfineProbe(&view.support);
  view.root = geteuid() == 0;
  CoreAccount account{};
  char why[160] = "";
  view.accountOk = ChooseCoreAccount(ConfiguredCoreUser(), &account, why, sizeof why) == 0;
  view.accountName = account.name;
  view.uid = account.uid;
  view.why = why;
  // What a plan would hold: ask the module for a throwaway one.
  v3ConfinePlan plan{};
  v3ConfineRequest request{};
  request.writableDir = "/";
  request.program = "/";
  view.mayLock = 0;
  if (v3ConfinePrepare(&plan, &request) == 0) {
    view.mayLock = (plan.parts & V3_CONFINE_BOUNDING) ? 1 : 0;
    view.parts = plan.parts;
    v3ConfineRelease(&plan);
  }
  char lines[1536];
  CoreConfinementLines(lines, sizeof lines, view);
  // One LogPrint per line: each stays within its 255 characters.
  for (char* line = lines; *line;) {
    char* end = strchr(line, '\n');
    if (!end) {
      LogPrint("%s\n", line);
      break;
    }
    const char saved = end[1];
    end[1] = '\0';
    LogPrint("%s", line);
    end[1] = saved;
    line = end + 1;
  }
}
