// The start-up lines about core confinement for each kind of kernel and
// client account, the choice of the cores' account, the hand-over of work/
// to it, and the launch preparation following the settings.
#include "client/coreconfine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "client/corerun.h"
#include "config/settings.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"

namespace {

// The numeric ids are compared with what ChooseCoreAccount resolves for "nobody", so the root
// tests need a system whose nobody account has user and group id 65534.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Renders a hand-made view, so the expected text depends on the values in the view and not on the
// machine running the test.
std::string Lines(const CoreConfinementView& view) {
  char text[2048];
  CoreConfinementLines(text, sizeof text, view);
  return text;
}

TEST(CoreConfinementLines, SayWhatIsInForceAndWhyTheRestIsNot) {
  // The values are the Landlock version, whether seccomp filters exist, and whether Landlock can
  // refuse named UNIX sockets. The last is read on its own, not derived from the version: {6, 1,
  // 0} must not mention named sockets, while {6, 0, 1} must.
  const v3ConfineSupport full{11, 1, 1}, noNamed{6, 1, 0}, old{2, 1, 0}, noLandlock{0, 1, 0}, nothing{0, 0, 0},
      noFilter{6, 0, 1};
  CoreConfinementView root{1, full, 1, 1, "nobody", 65534, 1, nullptr, 0};
  std::string text = Lines(root);
  // The whole text is compared once, which pins the order and wording of the lines; the table
  // below looks for pieces only.
  EXPECT_EQ(text,
            "- Cores run confined as nobody (uid 65534, switched from root)\n"
            "-   privilege: no capabilities, no new privileges, bounding set emptied and securebits locked\n"
            "-   files: work/ only (Landlock 11); no mode, owner, time or extended attribute change anywhere\n"
            "-   network: none (sockets, names, datagram pairs and addressed sends refused by the filter; TCP by "
            "Landlock; named UNIX sockets by Landlock)\n"
            "-   processes: signals and tracing kept within the core; others' limits, priorities, scheduling and "
            "memory, keyrings and privileged kernel calls refused\n"
            "-   terminal: a session of its own, output to work/output_NN.txt; environment PATH, HOME, TMPDIR and "
            "LANG only\n");
  // Measures each line without its line feed. Text after the last line feed would go unmeasured,
  // but the exact comparison above already rules that out.
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 250u) << text.substr(start, end - start);

  struct Case {
    CoreConfinementView view;
    const char* present;  // a piece the lines must hold
  };
  // Views repeat because each row looks for a different piece of the same output. Rows 11 and 13
  // are used by index below, so a new row belongs at the end. Version 2 predates Landlock's TCP
  // rules (4) and signal scoping (6), hence the shorter network line and the note on signals.
  const Case cases[] = {
      {{1, full, 0, 1, "volunteer", 1000, 0, nullptr, 0}, "as volunteer (uid 1000, the client's own account)"},
      {{1, full, 0, 1, "volunteer", 1000, 0, nullptr, 0},
       "bounding set kept (the client lacks CAP_SETPCAP; no new privileges leaves it unused)"},
      {{1, noNamed, 1, 1, "nobody", 65534, 1, nullptr, 0},
       "refused by the filter; TCP by Landlock)\n"},
      {{1, old, 1, 1, "nobody", 65534, 1, nullptr, 0}, "files: work/ only (Landlock 2); no mode"},
      {{1, old, 1, 1, "nobody", 65534, 1, nullptr, 0},
       "tracing kept within the core, signals not scoped: Landlock older than version 6"},
      {{1, old, 1, 1, "nobody", 65534, 1, nullptr, 0}, "addressed sends refused by the filter)\n"},
      {{1, noLandlock, 1, 1, "nobody", 65534, 1, nullptr, 0},
       "files: not confined: the kernel has no Landlock (mode, owner, time and attribute changes are refused)"},
      {{1, nothing, 0, 1, "volunteer", 1000, 0, nullptr, 0},
       "network: not confined: the kernel has no seccomp filters nor Landlock TCP rules"},
      {{1, nothing, 0, 1, "volunteer", 1000, 0, nullptr, 0},
       "process, keyring and kernel calls not filtered: the kernel has no seccomp filters"},
      {{1, noFilter, 0, 1, "volunteer", 1000, 0, nullptr, 0},
       "network: TCP refused by Landlock, named UNIX sockets too; other sockets allowed: the kernel has no seccomp"},
      {{1, noFilter, 0, 1, "volunteer", 1000, 0, nullptr, 0},
       "mode, owner, times and attributes not refused: the kernel has no seccomp filters"},
      {{0, full, 1, 1, "nobody", 65534, 1, nullptr, 0}, "- Cores run unconfined ([core] confine=no), as root\n"},
      {{0, full, 0, 1, "volunteer", 1000, 0, nullptr, 0}, "- Cores run unconfined ([core] confine=no)\n"},
      {{1, full, 1, 0, "", 0, 1, "there is no account named vnxcore", 0},
       "- Cores are not started: the client runs as root and there is no account named vnxcore; set [core] user"},
  };
  for (const Case& c : cases) EXPECT_NE(Lines(c.view).find(c.present), std::string::npos) << Lines(c.view);
  // Unconfined, and a root client without an account, say that one line only.
  EXPECT_EQ(Lines(cases[11].view), "- Cores run unconfined ([core] confine=no), as root\n");
  // A single line feed shows that a client refusing to start cores doesn't go on to describe a
  // confinement that will not happen.
  const std::string refused = Lines(cases[13].view);
  EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
}

// Runs fn in a child that switched to nobody; its exit status.
template <typename Fn>
int AsNobody(Fn fn) {
  // Giving up all three user ids can't be undone in the same process, so the switch happens in a
  // child and the test itself stays root.
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first and the user id last: once setresuid has dropped root, the process may no
    // longer change its groups.
    const gid_t groups[] = {kNogroup};
    if (setgroups(1, groups) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(100);
    // _exit skips the exit handlers and the flushing of buffers copied from the test process. Only
    // the low 8 bits of fn's result survive, and 100 and 200 are taken by a failed switch and an
    // abnormal end, so fn should return other small values.
    _exit(fn());
  }
  // -1 does not read as a normal exit, so a waitpid that fails also yields 200.
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(CoreAccount, RootChoosesAnUnprivilegedAccountOrNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  CoreAccount account{};
  char why[160];
  ASSERT_EQ(ChooseCoreAccount("", &account, why, sizeof why), 0) << why;
  EXPECT_EQ(account.switchTo, 1);
  // Asks for the default name instead of spelling it out, so the test holds if the default
  // changes.
  EXPECT_STREQ(account.name, CoreDefaultUser());
  EXPECT_NE(account.uid, 0u);

  // The same struct is filled again, so what the previous choice left in it must be replaced.
  ASSERT_EQ(ChooseCoreAccount("nobody", &account, why, sizeof why), 0) << why;
  EXPECT_EQ(account.uid, kNobody);
  EXPECT_EQ(account.gid, kNogroup);
  // Asserted, not expected, because groups[0] is read next.
  ASSERT_GE(account.groupCount, 1u);
  EXPECT_EQ(account.groups[0], kNogroup);

  // An account sharing root's ids is refused even when configured by name, as switching to it
  // would drop nothing.
  EXPECT_EQ(ChooseCoreAccount("root", &account, why, sizeof why), -1);
  EXPECT_STREQ(why, "the account root has root's user or group id");
  EXPECT_EQ(ChooseCoreAccount("vnx-no-such-account", &account, why, sizeof why), -1);
  EXPECT_STREQ(why, "there is no account named vnx-no-such-account");

  // Not root: the client's own account, whatever is configured.
  EXPECT_EQ(AsNobody([] {
              // A failed expectation in the child would not reach the parent's test result, so the
              // outcome travels as an exit status: 1 for a failed choice, 2 for a wrong account.
              CoreAccount own{};
              char reason[160];
              if (ChooseCoreAccount("root", &own, reason, sizeof reason) != 0) return 1;
              return own.switchTo == 0 && own.uid == kNobody && strcmp(own.name, "nobody") == 0 ? 0 : 2;
            }),
            0);
}

// work/ and its plain files and directories go to the account; a symbolic
// link, and a file linked from elsewhere, keep their owners (the client
// would otherwise hand a file outside to the core).
TEST(CoreAccount, HandingOverWorkLeavesLinksAndWhatTheyReachAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  vnxtest::TempDir dir;
  const std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work + "/sub").c_str(), 0755), 0);
  vnxtest::WriteFile(work + "/wudata_01.dat", "unit");
  vnxtest::WriteFile(work + "/sub/deep.txt", "deep");
  vnxtest::WriteFile(dir / "outside.txt", "outside");
  vnxtest::WriteFile(dir / "linked.txt", "linked");
  ASSERT_EQ(symlink((dir / "outside.txt").c_str(), (work + "/link").c_str()), 0);
  // A hard link is the same inode as linked.txt, so changing the owner through work/hard.txt would
  // change the file outside too.
  ASSERT_EQ(link((dir / "linked.txt").c_str(), (work + "/hard.txt").c_str()), 0);
  CoreAccount account{};
  // The reason buffer is optional: null with size 0 is accepted.
  ASSERT_EQ(ChooseCoreAccount("nobody", &account, nullptr, 0), 0);
  ASSERT_EQ(HandCoreDirectory(work.c_str(), account), 0);
  // lstat reports a link's own owner, not its target's. A missing path gives uid_t(-1), which
  // matches neither nobody nor root and so fails the checks.
  auto owner = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  };
  EXPECT_EQ(owner(work), kNobody);
  EXPECT_EQ(owner(work + "/sub"), kNobody);
  EXPECT_EQ(owner(work + "/sub/deep.txt"), kNobody);
  EXPECT_EQ(owner(work + "/wudata_01.dat"), kNobody);
  EXPECT_EQ(owner(work + "/link"), 0u);
  EXPECT_EQ(owner(dir / "outside.txt"), 0u);
  // This covers work/hard.txt as well, since both names share one owner.
  EXPECT_EQ(owner(dir / "linked.txt"), 0u);
  EXPECT_EQ(HandCoreDirectory((dir / "no-such").c_str(), account), -1);
}

// The kernel table holds plain functions without an argument, so the version to report is passed
// through this variable.
int olderAbi = 0;
int OlderAbi() { return olderAbi; }
int NoSeccomp() { return 0; }
const v3ConfineKernel kOlder = {OlderAbi, NoSeccomp, nullptr};

// The printed lines follow the kernel the client runs on and the setting;
// with the setting off no plan is made at all.
TEST(CoreConfinementLines, StartUpPrintsThemForTheKernelAndTheSetting) {
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir here(dir.path());
  mkdir("work", 0755);
  vnxtest::WriteFile("VnxCore_5.exe", "#!/bin/sh\n");
  // Settings are shared by the whole test process; the value is put back at the end, as is the
  // real kernel.
  const uint32_t saved = settings.coreConfine;
  olderAbi = 2;
  // Must be in place before the lines are logged and the plan is made, as both are expected to
  // show version 2 without seccomp.
  v3ConfineUseKernel(&kOlder);
  {
    vnxtest::LogCapture log(3);
    settings.coreConfine = 1;
    LogCoreConfinement();
    EXPECT_TRUE(log.Contains("] - Cores run confined as ")) << log.Text();
    // Landlock handles truncation from version 3 on, and there is no filter to refuse it instead,
    // so the line has to admit the gap.
    EXPECT_TRUE(log.Contains("] -   files: work/ only (Landlock 2); truncation elsewhere not refused")) << log.Text();
    v3ConfinePlan plan{};
    EXPECT_EQ(PrepareCoreConfinement(&plan, "VnxCore_5.exe", "work/"), 0);
    // The two masked parts depend on the privileges of whoever runs the test. The rest must match
    // exactly, so a filter or network part this kernel can't support would fail here.
    EXPECT_EQ(plan.parts & ~uint32_t(V3_CONFINE_BOUNDING | V3_CONFINE_ACCOUNT),
              uint32_t(V3_CONFINE_NO_NEW_PRIVS | V3_CONFINE_NO_CAPS | V3_CONFINE_FILES));
    EXPECT_EQ((plan.parts & V3_CONFINE_ACCOUNT) != 0, geteuid() == 0);
    v3ConfineRelease(&plan);
    EXPECT_EQ(PrepareCoreConfinement(&plan, "VnxCore_6.exe", "work/"), -1);  // no such core

    settings.coreConfine = 0;
    LogCoreConfinement();
    EXPECT_TRUE(log.Contains(geteuid() == 0 ? "] - Cores run unconfined ([core] confine=no), as root\n"
                                            : "] - Cores run unconfined ([core] confine=no)\n"))
        << log.Text();
    // -7 is a marker: finding it unchanged after the call shows that a result of 1 leaves the plan
    // untouched.
    plan = v3ConfinePlan{};
    plan.rulesetFd = -7;
    EXPECT_EQ(PrepareCoreConfinement(&plan, "VnxCore_5.exe", "work/"), 1);
    EXPECT_EQ(plan.rulesetFd, -7);
  }
  v3ConfineUseKernel(nullptr);
  settings.coreConfine = saved;
}

// A launch: the output file made afresh by a normal run and appended to by
// a clean-up run, the environment, the isolation; as root, work/ handed to
// the account, and a configured account that cannot be used stops it.
TEST(CoreLaunch, PreparesOutputEnvironmentAndAccount) {
  vnxtest::TempDir dir;
  // Other accounts can search the directory from the start; the case where permission must first
  // be granted has its own test below.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  vnxtest::ScopedChdir here(dir.path());
  mkdir("work", 0755);
  vnxtest::WriteFile("VnxCore_5.exe", "#!/bin/sh\n");
  chmod("VnxCore_5.exe", 0755);
  // Leftover text, so that the empty file seen after the launch proves it was truncated.
  vnxtest::WriteFile("work/output_03.txt", "an earlier run\n");
  char user[sizeof settings.coreUser];
  memcpy(user, settings.coreUser, sizeof user);
  {
    CoreLaunch launch{};
    ASSERT_EQ(PrepareCoreLaunch(&launch, "VnxCore_5.exe", "work/", "03", 0), 0);
    EXPECT_STREQ(launch.output, "work/output_03.txt");
    EXPECT_EQ(vnxtest::ReadFile("work/output_03.txt"), "");
    EXPECT_EQ(launch.setup.isolate, 1);
    EXPECT_EQ(launch.setup.outputFd, launch.outputFd);
    // The setup points into the launch that holds it, so a prepared CoreLaunch must stay where it
    // is until the core has been spawned.
    EXPECT_EQ(launch.setup.plan, settings.coreConfine ? &launch.plan : nullptr);
    std::string env;
    for (const char* const* e = launch.setup.environment; *e; ++e) env += std::string(*e) + "\n";
    char where[PATH_MAX];
    // HOME and TMPDIR are absolute with links resolved, so the expected path is resolved the same
    // way.
    ASSERT_NE(realpath("work", where), nullptr);
    // Position 0 makes this a prefix check: these four come first in this order, and further
    // variables may follow.
    EXPECT_EQ(env.find("PATH=/usr/bin:/bin\nHOME=" + std::string(where) + "\nTMPDIR=" + where + "\nLANG=C\n"), 0u)
        << env;
    EXPECT_EQ(env.find("http_proxy"), std::string::npos);
    ASSERT_EQ(write(launch.outputFd, "first\n", 6), 6);
    struct stat st {};
    ASSERT_EQ(stat("work", &st), 0);
    // Ownership moves only when the client is root and confinement is on. The account comes from
    // settings.coreUser as it stands, so it has to resolve to uid 65534 here.
    EXPECT_EQ(st.st_uid, geteuid() == 0 && settings.coreConfine ? kNobody : geteuid());
    ReleaseCoreLaunch(&launch);
    if (geteuid() == 0 && settings.coreConfine) {
      // A core unpacked by root (mode 0750) is lent to the account's group:
      // it may run it, not change it.
      ASSERT_EQ(chmod("VnxCore_5.exe", 0750), 0);
      // Prepared as a clean-up run so that "first" stays in the output file; a normal run would
      // empty it and break the check further down.
      ASSERT_EQ(PrepareCoreLaunch(&launch, "VnxCore_5.exe", "work/", "03", 1), 0);
      ReleaseCoreLaunch(&launch);
      ASSERT_EQ(stat("VnxCore_5.exe", &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, kNogroup);
      // With the group changed, 0750 gives the account read and execute but no write, while root
      // stays the owner.
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    // Releasing resets the descriptor, so a released launch holds no stale number that might since
    // belong to another file.
    EXPECT_EQ(launch.outputFd, -1);
  }
  {
    CoreLaunch launch{};
    ASSERT_EQ(PrepareCoreLaunch(&launch, "VnxCore_5.exe", "work/", "03", 1), 0);
    ASSERT_EQ(write(launch.outputFd, "cleanup\n", 8), 8);
    ReleaseCoreLaunch(&launch);
    EXPECT_EQ(vnxtest::ReadFile("work/output_03.txt"), "first\ncleanup\n");
  }
  if (geteuid() == 0) {
    vnxtest::LogCapture log(3);
    snprintf(settings.coreUser, sizeof settings.coreUser, "%s", "vnx-no-such-account");
    CoreLaunch launch{};
    EXPECT_EQ(PrepareCoreLaunch(&launch, "VnxCore_5.exe", "work/", "03", 0), -1);
    EXPECT_TRUE(log.Contains("- Error: VnxCore_5.exe is not started: the client runs as root and there is no account "
                             "named vnx-no-such-account\n"))
        << log.Text();
    // 99 is CORE_START_FAILED: RunShell gives up when the preparation fails, before any shell is
    // spawned. The queue may be null because a clean-up run returns before using it.
    EXPECT_EQ(RunCore(nullptr, "VnxCore_5.exe", "work/", "03", 1), 99);
  }
  memcpy(settings.coreUser, user, sizeof user);
}

// A client's directory made for root alone (mode 0750, as the set-up makes
// it): the account gets search permission through an ACL entry, once, and
// may then reach its core in it, though not list it.
TEST(CoreLaunch, RootsClientDirectoryLetsTheAccountSearchIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!settings.coreConfine) GTEST_SKIP() << "confinement is off";
  vnxtest::TempDir dir;
  const std::string client = dir / "client";
  ASSERT_EQ(mkdir(client.c_str(), 0750), 0);
  // mkdir's mode is cut by the umask; chmod sets exactly 0750.
  ASSERT_EQ(chmod(client.c_str(), 0750), 0);
  vnxtest::ScopedChdir here(client);
  mkdir("work", 0755);
  vnxtest::WriteFile("VnxCore_5.exe", "#!/bin/sh\n");
  chmod("VnxCore_5.exe", 0755);
  char user[sizeof settings.coreUser];
  memcpy(user, settings.coreUser, sizeof user);
  // Fixes the account by name, because the logged sentence checked below contains it.
  snprintf(settings.coreUser, sizeof settings.coreUser, "%s", "nobody");
  auto nobodyReaches = [&] {
    return AsNobody([&] { return access((client + "/VnxCore_5.exe").c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
  };
  // Opening a directory for listing needs read permission, which search permission alone does not
  // give.
  auto nobodyLists = [&] { return AsNobody([&] { return opendir(client.c_str()) ? 0 : 1; }) == 0; };
  // Without this the later success would prove nothing, as the directory might have been open all
  // along.
  EXPECT_FALSE(nobodyReaches());
  vnxtest::LogCapture log(3);
  // The second launch finds the permission already granted and must neither fail nor log it again.
  for (int run = 0; run < 2; ++run) {
    CoreLaunch launch{};
    ASSERT_EQ(PrepareCoreLaunch(&launch, "VnxCore_5.exe", "work/", "03", 0), 0) << log.Text();
    ReleaseCoreLaunch(&launch);
  }
  EXPECT_TRUE(nobodyReaches());
  EXPECT_FALSE(nobodyLists());
  const std::string text = log.Text();
  const std::string gave = "- Gave the account nobody search permission on the client's directory";
  EXPECT_NE(text.find(gave), std::string::npos) << text;
  // Equal first and last positions mean one occurrence. Two misses would be equal too, which is
  // why presence is checked first.
  EXPECT_EQ(text.find(gave), text.rfind(gave)) << text;  // once
  memcpy(settings.coreUser, user, sizeof user);
}

// Clean-up runs go through the same launch: the core that removes a unit's
// files may not write in the client's directory either, and what it prints
// goes to its output file.
TEST(CoreConfinementLines, CleanUpRunsAreConfinedToo) {
  v3ConfineSupport kernel{};
  v3ConfineProbe(&kernel);
  if (kernel.landlockAbi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  vnxtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  vnxtest::ScopedChdir here(dir.path());
  mkdir("work", 0755);
  vnxtest::WriteFile("work/wudata_03.dat", "unit");
  // The script reports through its status: when the write to intruder.txt is refused the condition
  // is false and it ends with 101; when the write succeeds it ends with 1.
  vnxtest::WriteFile("VnxCore_5.exe",
                     "#!/bin/sh\n"
                     "echo cleaning\n"
                     "rm -f work/wudata_03.dat\n"
                     "if echo x > intruder.txt; then exit 1; fi\n"
                     "exit 101\n");
  chmod("VnxCore_5.exe", 0755);
  const uint32_t saved = settings.coreConfine;
  vnxtest::LogCapture log(3);
  // The confined run has to come first: the unconfined one leaves intruder.txt behind, which would
  // fail the check that confinement kept it from appearing. The unit file is already gone in the
  // second run, which rm -f accepts.
  for (uint32_t confine : {1u, 0u}) {
    settings.coreConfine = confine;
    EXPECT_EQ(RunCore(nullptr, "VnxCore_5.exe", "work/", "03", 1), confine ? 101 : 1);
    EXPECT_FALSE(vnxtest::FileExists("work/wudata_03.dat"));
    EXPECT_EQ(vnxtest::FileExists("intruder.txt"), !confine);
  }
  // Read after both runs, since clean-up runs append to the output file.
  EXPECT_NE(vnxtest::ReadFile("work/output_03.txt").find("cleaning\n"), std::string::npos);
  settings.coreConfine = saved;
}

}  // namespace
