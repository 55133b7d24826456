// The run options: what the command line asked for, beyond the run mode.
// Start-up fills the one process record before any other thread exists;
// the packet builders, the core download and the core launch read it.
#pragma once

#include <atomic>
#include <cstdint>

struct RunOptions {
  // Set by start-up before the client thread exists; read without locks later.
  uint32_t buildFlavour = 0;      // 9 for this console build
  char programName[256] = "vnx3";  // argv[0] after the last '/' or '\\'
  int clientArgc = 0;
  char** clientArgv = nullptr;

  // Option flags, 0 until an option sets them.
  std::atomic<uint32_t> pauseAfterUnit{0};  // -pause; cleared after the pause
  uint32_t forceAsm = 0;                    // -forceasm
  uint16_t advMethods = 0;                  // -advmethods
  uint16_t betaTeam = 0;                    // -betateam
  uint16_t internalTester = 0;              // -internal
  uint32_t brandElf = 0;                    // -freeBSD
};

// The process's run options.
extern RunOptions runOptions;

// Puts every field of options back to its value before start-up (tests
// that run start-up's steps more than once). Not thread-safe.
void ResetRunOptions(RunOptions* options);
