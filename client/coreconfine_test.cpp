// The start-up line about core confinement for each kind of kernel, and the
// launch preparation following the setting.
#include "client/coreconfine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "client/corerun.h"
#include "config/settings.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"

namespace {

const char kNoSignals[] = ", signals (not scoped: the kernel's Landlock has no signal scoping)";

TEST(CoreConfinementLine, SaysWhatIsInForceAndWhyTheRestIsNot) {
  struct Case {
    int abi, seccomp;
    uint32_t enabled;
    std::string line;
  };
  const std::string none = "- Cores run confined: files (work/), network (none)";
  const std::string noTcp = "- Cores run confined: files (work/), network (sockets refused; the kernel has no "
                            "Landlock TCP rules)";
  const std::string noFilter = "network (TCP refused, other sockets allowed: the kernel has no seccomp filters)";
  const Case cases[] = {
      {7, 1, 0, "- Cores run unconfined ([core] confine=no)\n"},
      {0, 1, 0, "- Cores run unconfined ([core] confine=no)\n"},
      {7, 1, 1, none + "\n"},
      {6, 1, 1, none + "\n"},
      {5, 1, 1, none + kNoSignals + "\n"},
      {4, 1, 1, none + kNoSignals + "\n"},
      {3, 1, 1, noTcp + kNoSignals + "\n"},
      {2, 1, 1, noTcp + kNoSignals + "\n"},
      {1, 1, 1, noTcp + kNoSignals + "\n"},
      {0, 1, 1, "- Cores run unconfined: the kernel has no Landlock (network sockets are still refused)\n"},
      {0, 0, 1, "- Cores run unconfined: the kernel has no Landlock nor seccomp filters\n"},
      {6, 0, 1, "- Cores run confined: files (work/), " + noFilter + "\n"},
      {1, 0, 1,
       "- Cores run confined: files (work/; truncation elsewhere not refused: Landlock older than version 3), "
       "network (not confined: no Landlock TCP rules nor seccomp filters)" +
           std::string(kNoSignals) + "\n"},
  };
  for (const Case& c : cases) {
    char line[256];
    CoreConfinementLine(line, sizeof line, c.enabled, v3ConfineSupport{c.abi, c.seccomp});
    EXPECT_EQ(line, c.line) << "version " << c.abi << ", seccomp " << c.seccomp << ", enabled " << c.enabled;
  }
}

int olderAbi = 0;
int OlderAbi() { return olderAbi; }
int NoSeccomp() { return 0; }
const v3ConfineKernel kOlder = {OlderAbi, NoSeccomp};

// The printed line follows the kernel the client runs on and the setting;
// with the setting off no plan is made at all.
TEST(CoreConfinementLine, StartUpPrintsItForTheKernelAndTheSetting) {
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir here(dir.path());
  mkdir("work", 0755);
  vnxtest::WriteFile("VnxCore_5.exe", "#!/bin/sh\n");
  const uint32_t saved = settings.coreConfine;
  olderAbi = 2;
  v3ConfineUseKernel(&kOlder);
  {
    vnxtest::LogCapture log(3);
    settings.coreConfine = 1;
    LogCoreConfinement();
    EXPECT_TRUE(log.Contains("] - Cores run confined: files (work/; truncation elsewhere not refused")) << log.Text();
    v3ConfinePlan plan{};
    EXPECT_EQ(PrepareCoreConfinement(&plan, "VnxCore_5.exe", "work/"), 0);
    EXPECT_EQ(plan.parts, uint32_t(V3_CONFINE_NO_NEW_PRIVS | V3_CONFINE_FILES));
    v3ConfineRelease(&plan);
    EXPECT_EQ(PrepareCoreConfinement(&plan, "VnxCore_6.exe", "work/"), -1);  // no such core

    settings.coreConfine = 0;
    LogCoreConfinement();
    EXPECT_TRUE(log.Contains("] - Cores run unconfined ([core] confine=no)\n")) << log.Text();
    plan = v3ConfinePlan{};
    plan.rulesetFd = -7;
    EXPECT_EQ(PrepareCoreConfinement(&plan, "VnxCore_5.exe", "work/"), 1);
    EXPECT_EQ(plan.rulesetFd, -7);
  }
  v3ConfineUseKernel(nullptr);
  settings.coreConfine = saved;
}

// Clean-up runs go through the same launch: the core that removes a unit's
// files may not write in the client's directory either.
TEST(CoreConfinementLine, CleanUpRunsAreConfinedToo) {
  v3ConfineSupport kernel{};
  v3ConfineProbe(&kernel);
  if (kernel.landlockAbi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir here(dir.path());
  mkdir("work", 0755);
  vnxtest::WriteFile("work/wudata_03.dat", "unit");
  vnxtest::WriteFile("VnxCore_5.exe",
                     "#!/bin/sh\n"
                     "rm -f work/wudata_03.dat\n"
                     "if echo x > intruder.txt; then exit 1; fi\n"
                     "exit 101\n");
  chmod("VnxCore_5.exe", 0755);
  const uint32_t saved = settings.coreConfine;
  vnxtest::LogCapture log(3);
  for (uint32_t confine : {1u, 0u}) {
    settings.coreConfine = confine;
    EXPECT_EQ(RunCore(nullptr, "VnxCore_5.exe", "work/", "03", 1), confine ? 101 : 1);
    EXPECT_FALSE(vnxtest::FileExists("work/wudata_03.dat"));
    EXPECT_EQ(vnxtest::FileExists("intruder.txt"), !confine);
  }
  settings.coreConfine = saved;
}

}  // namespace
