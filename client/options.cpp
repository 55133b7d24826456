// The run options record (see client/options.h).
#include "client/options.h"

#include <cstring>

// Defines the process-wide options record and restores its defaults in place.
RunOptions runOptions;

void ResetRunOptions(RunOptions* options) {
  if (options == nullptr) return;
  // The atomic pauseAfterUnit rules out assigning a fresh RunOptions, so a new field needs its own
  // line here.
  options->buildFlavour = 0;
  std::strcpy(options->programName, "vnx3");
  options->clientArgc = 0;
  options->clientArgv = nullptr;
  options->pauseAfterUnit = 0;
  options->forceAsm = 0;
  options->advMethods = 0;
  options->betaTeam = 0;
  options->internalTester = 0;
  options->brandElf = 0;
}
