// The orderly end of the process (see client/shutdown.h).
#include "client/shutdown.h"

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "client/log.h"
#include "v3/spawn.h"
#include "v3/thread.h"

namespace {

std::atomic<uint32_t> signalThreadRunning{0};
std::atomic<int> exitStatus{EXIT_SUCCESS_STATUS};

void* SignalThreadBody(void*) {
  for (;;) {
    int signal = 0;
    if (v3SignalWait(&signal, -1) == 0) SignalHandler(signal);
  }
  return nullptr;
}

// Set first thing in SignalHandler, so that the client thread can tell a
// core that ended because the client is being stopped (ShutdownStarted).
std::atomic<uint32_t> shutdownStarted{0};

// The shell child of the client thread's normal run (0 when none), for
// SignalMainCore.
std::atomic<v3ProcessHandle> mainCoreChild{0};

}  // namespace

bool ShutdownStarted() { return shutdownStarted.load() != 0 || v3SignalPending(); }

void SignalHandler(int signalNumber) {
  shutdownStarted.store(1);
  if (signalNumber == SIGTERM || signalNumber == SIGHUP || signalNumber == SIGQUIT) {
    // A deadline interrupt signals only the core, so every SIGTERM here is a
    // shutdown; the core of the running unit is told as well. A hang-up or
    // a quit is taken as the same stop.
    const char* name = signalNumber == SIGHUP ? "SIGHUP" : signalNumber == SIGQUIT ? "SIGQUIT" : "SIGTERM";
    if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("***** Got a %s signal (%u) from OS\n", name, unsigned(signalNumber));
    SignalMainCore(SIGTERM);
  } else if (signalNumber == SIGINT) {
    if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("***** Got an Activate signal (%u) from OS\n", 2u);
  }
  // One shutdown only: a second caller (the signal thread and a direct call
  // at once) waits for the first to end the process.
  static std::atomic<uint32_t> ending{0};
  if (ending.exchange(1))
    for (;;) v3Sleep(0x0FFFFFFF);
  LogPrintRaw("\nVornex Client Shutdown.\n");
  v3Exit(exitStatus.load());
}

void SetExitStatus(int status) { exitStatus.store(status); }

void RequestShutdown() {
  // Without a thread waiting for the signal a blocked SIGTERM would stay
  // pending for ever; end directly in that case.
  if (!signalThreadRunning || v3ProcessSignal(v3ProcessId(), SIGTERM) != 0)
    SignalHandler(SIGTERM);
}

int BlockShutdownSignals() { return v3SignalBlock(); }

int StartSignalThread() {
  if (signalThreadRunning.exchange(1)) return 0;
  if (v3ThreadCreate(nullptr, SignalThreadBody, nullptr, 0) != 0) {
    signalThreadRunning = 0;
    return -1;
  }
  return 0;
}

void SetMainCore(v3ProcessHandle child) { mainCoreChild = child; }

int SignalMainCore(int signal) {
  v3ProcessHandle child = mainCoreChild;
  if (!child) return -1;
  return v3SpawnSignal(child, signal) == 0 ? 0 : -1;
}
