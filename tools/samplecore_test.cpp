// The sample core run for real in a temporary directory: its arguments,
// log lines, progress record, results and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "cores/contract.h"
#include "testing/bytes.h"
#include "testing/child.h"
#include "testing/kit_tools.h"
#include "testing/support.h"
#include "tools/workunit.h"

namespace {

using vnxtest::ReadFile;
using vnxtest::TempDir;
using vnxtest::WriteFile;

const std::string kCore = SAMPLECORE_PATH;

std::vector<std::string> Args(const std::string& suffix, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"-dir", "work/", "-suffix", suffix};
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back("-lifeline");
  a.push_back(std::to_string(getpid()));
  return a;
}

class SampleCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vnxtest::Shell("mkdir -p '" + (dir / "work") + "'"), 0); }
  std::string Work(const std::string& name) { return dir / ("work/" + name); }
  int RunCore(const std::vector<std::string>& args) { return kittest::Run(kCore, args, nullptr, dir.path()); }
  TempDir dir;
};

TEST_F(SampleCore, ComputesTheUnitAndLeavesProgressLogAndResults) {
  kit::WorkUnit unit = kit::MakeWorkUnit("unit-seven", 48, 2000, 8, 7);
  WriteFile(Work("wudata_07.dat"), kit::EncodeWorkUnit(unit));
  ASSERT_EQ(RunCore(Args("07", {"-priority", "96", "-cpu", "90", "-noassembly", "-forceasm"})), CORE_FINISHED_UNIT);

  // One "Finished" line per frame, after its progress record was written.
  std::string log = ReadFile(Work("logfile_07.txt"));
  size_t finished = 0;
  for (size_t at = 0; (at = log.find("\nFinished ", at)) != std::string::npos; at++) finished++;
  EXPECT_EQ(finished, 8u + 1u) << log;  // 8 frames and the closing line
  EXPECT_NE(log.find("Writing local files\n"), std::string::npos);
  EXPECT_NE(log.find("Flags: -noassembly -forceasm"), std::string::npos);

  std::string info = ReadFile(Work("wuinfo_07.dat"));
  ASSERT_EQ(info.size(), PROGRESS_RECORD_SIZE);
  EXPECT_STREQ(info.c_str() + PROGRESS_NAME, "unit-seven");
  EXPECT_EQ(vnxtest::GetLE32(info, PROGRESS_TOTAL), 8u);
  EXPECT_EQ(vnxtest::GetLE32(info, PROGRESS_COMPLETED), 8u);

  // The result is intact, names the unit and reports a drift that a
  // symplectic integrator with this step keeps small; the computation is
  // reproducible, so an independent integration gives the same energy.
  kit::ResultSummary r;
  ASSERT_EQ(kit::ParseResult(ReadFile(Work("wuresults_07.dat")), &r), 0);
  EXPECT_EQ(r.unitName, "unit-seven");
  EXPECT_EQ(r.bodies, 48u);
  EXPECT_EQ(r.steps, 2000u);
  EXPECT_LT(r.energyDrift, 1e-3);
  EXPECT_LT(r.momentumDrift, 1e-9);
  std::vector<double> acc;
  kit::ComputeAccelerations(unit.bodies, unit.softening, &acc);
  for (uint32_t i = 0; i < unit.steps; i++) kit::VerletStep(&unit.bodies, unit.dt, unit.softening, &acc);
  EXPECT_DOUBLE_EQ(r.energyFinal, kit::TotalEnergy(unit.bodies, unit.softening));
  EXPECT_TRUE(vnxtest::FileExists(Work("current.xyz")));
}

// Names planted where the core puts its temporaries (beside each file it
// writes, "<name>.<pid>-<serial>.tmp", the serial counting every attempt)
// lead nowhere: the core creates its own exclusively and never through a
// link, so the files they point at keep their content, and the unit's files
// are written all the same. The core is held (its shell waits on a FIFO and
// then becomes the core, keeping its pid) until every name of every even
// serial holds a link: each write of the run meets one and takes the next.
TEST_F(SampleCore, TemporariesAreItsOwnNeverPlantedNames) {
  kit::WorkUnit unit = kit::MakeWorkUnit("unit-four", 16, 200, 4, 4);
  WriteFile(Work("wudata_04.dat"), kit::EncodeWorkUnit(unit));
  const std::string gate = dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  std::vector<std::string> held = {"-c", "read go < \"$1\" && shift && exec \"$@\"", "sh", gate, kCore};
  for (const std::string& a : Args("04")) held.push_back(a);
  vnxtest::Child core(kittest::Start("/bin/sh", held, dir.path(), dir / "out"));
  ASSERT_GT(core.pid(), 0);

  const std::vector<std::string> names = {"wuresults_04.dat", "wuinfo_04.dat", "current.xyz", "checkpoint_04.dat"};
  std::set<std::string> planted;
  for (const std::string& name : names) {
    WriteFile(dir / ("precious-" + name), "keep me");
    for (int serial = 0; serial < 200; serial += 2) {
      const std::string link = name + "." + std::to_string(core.pid()) + "-" + std::to_string(serial) + ".tmp";
      ASSERT_EQ(symlink((dir / ("precious-" + name)).c_str(), Work(link).c_str()), 0) << link;
      planted.insert(link);
    }
  }
  int go = -1;
  for (int i = 0; i < 500 && go < 0; i++) {
    go = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the shell opens it
    if (go < 0) usleep(10000);
  }
  ASSERT_GE(go, 0) << ReadFile(dir / "out");
  ASSERT_EQ(write(go, "go\n", 3), 3);
  close(go);
  ASSERT_EQ(core.Wait(60000), CORE_FINISHED_UNIT) << ReadFile(dir / "out");

  for (const std::string& name : names) EXPECT_EQ(ReadFile(dir / ("precious-" + name)), "keep me") << name;
  kit::ResultSummary r;
  ASSERT_EQ(kit::ParseResult(ReadFile(Work("wuresults_04.dat")), &r), 0);
  EXPECT_EQ(r.unitName, "unit-four");
  EXPECT_EQ(ReadFile(Work("wuinfo_04.dat")).size(), PROGRESS_RECORD_SIZE);
  struct stat st {};
  ASSERT_EQ(lstat(Work("wuresults_04.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a planted link was renamed into place";
  // Every planted link is where it was, and no temporary of the core's own
  // is left behind.
  std::string listing;
  ASSERT_EQ(vnxtest::Shell("cd '" + (dir / "work") + "' && ls -A | grep '\\.tmp$'", &listing), 0);
  std::set<std::string> left;
  for (size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1)
    left.insert(listing.substr(at, nl - at));
  EXPECT_EQ(left, planted);
}

TEST_F(SampleCore, CleanupRemovesTheUnitsFilesOnly) {
  for (const char* f :
       {"wudata_03.dat", "wuinfo_03.dat", "wuresults_03.dat", "logfile_03.txt", "checkpoint_03.dat", "wudata_04.dat"})
    WriteFile(Work(f), "x");
  EXPECT_EQ(RunCore(Args("03", {"-cleanup"})), CORE_SPECIAL_EXIT);
  for (const char* f : {"wudata_03.dat", "wuinfo_03.dat", "wuresults_03.dat", "logfile_03.txt", "checkpoint_03.dat"})
    EXPECT_FALSE(vnxtest::FileExists(Work(f))) << f;
  EXPECT_TRUE(vnxtest::FileExists(Work("wudata_04.dat")));
  // Nothing to remove is no error either.
  EXPECT_EQ(RunCore(Args("03", {"-cleanup"})), CORE_SPECIAL_EXIT);
}

TEST_F(SampleCore, StopsWith102OnSigtermAndWhenTheClientHasGone) {
  WriteFile(Work("wudata_01.dat"), kit::EncodeWorkUnit(kit::MakeWorkUnit("long", 200, 2000000, 2000, 1)));
  vnxtest::Child core(kittest::Start(kCore, Args("01"), dir.path(), dir / "out"));
  // Wait (bounded) for the first progress line, then stop it.
  for (int i = 0; i < 500 && ReadFile(Work("logfile_01.txt")).find("Finished") == std::string::npos; i++)
    usleep(20000);
  ASSERT_NE(ReadFile(Work("logfile_01.txt")).find("Finished"), std::string::npos);
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(10000), CORE_INTERRUPTED);
  EXPECT_FALSE(vnxtest::FileExists(Work("wuresults_01.dat")));
  EXPECT_NE(ReadFile(Work("logfile_01.txt")).find("Interrupted by signal 15"), std::string::npos);

  // The lifeline names a process that has ended.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  WriteFile(Work("wudata_02.dat"), kit::EncodeWorkUnit(kit::MakeWorkUnit("orphan", 8, 100, 2, 1)));
  EXPECT_EQ(RunCore({"-dir", "work/", "-suffix", "02", "-lifeline", std::to_string(gone)}), CORE_INTERRUPTED);
  EXPECT_FALSE(vnxtest::FileExists(Work("wuresults_02.dat")));
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
  return n;
}

TEST_F(SampleCore, StoppedMidUnitItResumesFromItsCheckpointToTheSameResult) {
  const std::string unit = kit::EncodeWorkUnit(kit::MakeWorkUnit("resumed", 128, 12000, 12, 5));
  // The result of a run never stopped.
  WriteFile(Work("wudata_05.dat"), unit);
  ASSERT_EQ(RunCore(Args("05")), CORE_FINISHED_UNIT);
  const std::string whole = ReadFile(Work("wuresults_05.dat"));
  ASSERT_FALSE(whole.empty());
  EXPECT_FALSE(vnxtest::FileExists(Work("checkpoint_05.dat")));

  // The same unit, stopped after some frames (slowed down so that it is
  // stopped well before its end), then started again.
  WriteFile(Work("wudata_06.dat"), unit);
  vnxtest::Child stopped(kittest::Start(kCore, Args("06", {"-cpu", "20"}), dir.path(), dir / "out"));
  // Up to a minute: a sanitizer build on a busy machine computes slowly.
  const auto reachedThird = [&] {
    return ReadFile(Work("logfile_06.txt")).find("Finished 3 of 12") != std::string::npos;
  };
  bool reached = false;
  for (int i = 0; i < 6000 && !(reached = reachedThird()); i++) usleep(10000);
  stopped.Signal(SIGTERM);
  ASSERT_EQ(stopped.Wait(20000), CORE_INTERRUPTED) << ReadFile(Work("logfile_06.txt"));
  ASSERT_TRUE(reached) << ReadFile(Work("logfile_06.txt"));
  ASSERT_TRUE(vnxtest::FileExists(Work("checkpoint_06.dat")));
  EXPECT_FALSE(vnxtest::FileExists(Work("wuresults_06.dat")));
  ASSERT_EQ(RunCore(Args("06")), CORE_FINISHED_UNIT);
  const std::string log = ReadFile(Work("logfile_06.txt"));
  const size_t resumed = log.find("Resuming from the checkpoint: frame ");
  ASSERT_NE(resumed, std::string::npos) << log;
  EXPECT_GE(atoi(log.c_str() + resumed + 36), 3) << log;
  // No frame was computed twice, and the result is the very same.
  for (int frame = 1; frame <= 12; frame++)
    EXPECT_EQ(Count(log, "Finished " + std::to_string(frame) + " of 12 frames"), 1) << frame << "\n" << log;
  EXPECT_EQ(ReadFile(Work("wuresults_06.dat")), whole);
  EXPECT_FALSE(vnxtest::FileExists(Work("checkpoint_06.dat")));

  // A checkpoint left in a slot by another unit, and a damaged one, are
  // never taken up: the unit is computed from its start.
  const std::string other = kit::EncodeWorkUnit(kit::MakeWorkUnit("other", 16, 400, 4, 9));
  WriteFile(Work("wudata_07.dat"), other);
  vnxtest::Child foreignRun(kittest::Start(kCore, Args("07", {"-cpu", "5"}), dir.path(), dir / "out"));
  for (int i = 0; i < 1000 && !vnxtest::FileExists(Work("checkpoint_07.dat")); i++) usleep(5000);
  foreignRun.Signal(SIGTERM);
  ASSERT_EQ(foreignRun.Wait(20000), CORE_INTERRUPTED);
  const std::string foreign = ReadFile(Work("checkpoint_07.dat"));
  ASSERT_FALSE(foreign.empty());
  for (const std::string& left : {foreign, foreign.substr(0, 60), std::string("VNXCKPT1")}) {
    WriteFile(Work("wudata_08.dat"), unit);
    WriteFile(Work("checkpoint_08.dat"), left);
    ASSERT_EQ(RunCore(Args("08")), CORE_FINISHED_UNIT);
    EXPECT_NE(ReadFile(Work("logfile_08.txt")).find("not one of this unit; starting from step 0"), std::string::npos);
    EXPECT_EQ(ReadFile(Work("wuresults_08.dat")), whole);
    remove(Work("logfile_08.txt").c_str());
  }
}

TEST_F(SampleCore, ReportsBadArgumentsAndBadUnitsWithTheirStatus) {
  kit::WorkUnit bad = kit::MakeWorkUnit("bad", 4, 10, 2, 1);
  bad.dt = -1;
  WriteFile(Work("wudata_11.dat"), "not a unit at all");
  WriteFile(Work("wudata_12.dat"), kit::EncodeWorkUnit(bad));
  std::string cut = kit::EncodeWorkUnit(kit::MakeWorkUnit("cut", 4, 10, 2, 1));
  WriteFile(Work("wudata_13.dat"), cut.substr(0, cut.size() - 1));
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {Args("10"), CORE_MISSING_WORK_FILES},
      {Args("11"), CORE_BAD_WORK_FORMAT},
      {Args("12"), CORE_WORK_UNIT_INVALID},
      {Args("13"), CORE_BAD_WORK_FORMAT},
      {{"-dir", "work/", "-lifeline", "1"}, CORE_BAD_ARGUMENTS},         // no suffix
      {Args("1"), CORE_BAD_ARGUMENTS},                                   // one digit
      {Args("../x"), CORE_BAD_ARGUMENTS},                                // names another file
      {Args("11", {"-turbo"}), CORE_BAD_ARGUMENTS},                      // unknown flag
      {Args("11", {"-cpu", "0"}), CORE_BAD_ARGUMENTS},
      {Args("11", {"-cpu"}), CORE_BAD_ARGUMENTS},
  };
  for (const Case& c : cases) EXPECT_EQ(RunCore(c.args), c.status) << c.args[3];
  // The bad unit's files stay for the client's clean-up run.
  EXPECT_TRUE(vnxtest::FileExists(Work("wudata_11.dat")));
}

TEST(WorkUnitFormat, RoundTripAndDamagedResults) {
  kit::WorkUnit u = kit::MakeWorkUnit("rt", 5, 30, 3, 9), back;
  ASSERT_EQ(kit::DecodeWorkUnit(kit::EncodeWorkUnit(u), &back), 0);
  EXPECT_EQ(back.name, "rt");
  ASSERT_EQ(back.bodies.size(), 5u);
  EXPECT_EQ(back.bodies[4].vz, u.bodies[4].vz);

  std::string ok = kit::SealResult(
      "unit a\nbodies 2\nsteps 3\nenergy_initial -1\nenergy_final -1\nenergy_drift 0\nmomentum_drift 0\n");
  kit::ResultSummary s;
  EXPECT_EQ(kit::ParseResult(ok, &s), 0);
  std::string flipped = ok;
  flipped[5] = 'b';
  EXPECT_EQ(kit::ParseResult(flipped, &s), -1);
  EXPECT_EQ(kit::ParseResult(ok.substr(0, ok.size() - 3), &s), -1);
  EXPECT_EQ(kit::ParseResult(kit::SealResult("unit a\n"), &s), -2);
}

}  // namespace
