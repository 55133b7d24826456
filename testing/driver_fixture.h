// Test fixture for the driver's tests: a private client directory with a
// work/ directory, the test core installed as a core executable, a fresh
// queue, the log going to VNXlog.txt only, and helpers to plan the
// core's runs and read what it was called with.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/corerun.h"
#include "client/log.h"
#include "client/startup.h"
#include "config/settings.h"
#include "queue/queue.h"
#include "testing/support.h"
#include "v3/file.h"
#include "v3/process.h"
#include "v3/time.h"

namespace drivertest {

inline std::string TestCorePath() { return std::string(VNX_SOURCE_DIR) + "/client/testdata/testcore.sh"; }

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    chdir_ = std::make_unique<vnxtest::ScopedChdir>(dir_.path());
    v3Dir work{};
    ASSERT_EQ(v3DirOpen(&work, "work/", V3_DIR_CREATE), 0);
    v3DirClose(&work);
    // The records the driver reads, as a client has them before start-up.
    ResetSettingsValues(&settings);
    ResetRunOptions(&runOptions);
    coreLaunch.settingsRestart = 0;
    coreLaunch.forceAsmSent = 0;
    clientLog.consoleOutput = 0;
    clientLog.verbosity = 3;
    FILE* log = fopen("VNXlog.txt", "w+");
    ASSERT_NE(log, nullptr);
    oldLog_ = SwapLogFile(log);
    queue_ = NewQueue();
    ASSERT_NE(queue_, nullptr);
  }

  void TearDown() override {
    FreeQueue(queue_);
    if (FILE* log = SwapLogFile(oldLog_)) fclose(log);
    chdir_.reset();
  }

  // Installs the test core as the executable of core number `core`.
  void InstallCore(uint32_t core = 1) {
    char name[64];
    snprintf(name, sizeof name, "VnxCore_%x.exe", core);
    ASSERT_EQ(vnxtest::Shell("cp '" + TestCorePath() + "' " + name + " && chmod 755 " + name), 0);
  }

  // Makes entry index READY for core `core`, with its data file present.
  void MakeReady(uint32_t index, uint32_t core = 1) {
    QueueEntry& e = queue_->entries[index];
    e = QueueEntry{};
    e.status = QUEUE_READY;
    WorkHeaderSet32(e.unitHeader, WH_TYPE, STORED_UNIT_TYPE);
    WorkHeaderSet32(e.unitHeader, WH_CORE_NUMBER, core);
    v3TimeNow(&e.downloadTime);
    char path[64];
    snprintf(path, sizeof path, "work/wudata_%02u.dat", index);
    vnxtest::WriteFile(path, "unit data");
  }

  void Plan(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    vnxtest::WriteFile("work/testcore.plan", text);
    vnxtest::Shell("rm -f work/testcore.count");
  }

  // The argument lines of every core launch so far.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(vnxtest::FileExists("work/testcore.calls") ? vnxtest::ReadFile("work/testcore.calls") : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string Log() {
    fflush(clientLog.logFile);
    return vnxtest::ReadFile("VNXlog.txt");
  }

  static std::string Pid() { return std::to_string(uint32_t(v3ProcessId())); }

  vnxtest::TempDir dir_;
  std::unique_ptr<vnxtest::ScopedChdir> chdir_;
  WorkQueue* queue_ = nullptr;
  FILE* oldLog_ = nullptr;
};

// A progress record of `size` bytes naming the unit and its step counts.
inline std::string ProgressRecord(const std::string& name, uint32_t total, uint32_t done,
                                  size_t size = 512) {
  std::string r(size, '\0');
  for (size_t i = 0; i < name.size() && 4 + i < size; ++i) r[4 + i] = name[i];
  auto put = [&r](size_t at, uint32_t v) {
    for (int b = 0; b < 4 && at + b < r.size(); ++b) r[at + b] = char((v >> (8 * b)) & 0xff);
  };
  put(84, total);
  put(88, done);
  return r;
}

}  // namespace drivertest
