// Confinement of the cores the client starts (see client/coreconfine.h).
#include "client/coreconfine.h"

#include <cstdio>

#include "client/log.h"
#include "config/settings.h"
#include "cores/contract.h"

int PrepareCoreConfinement(v3ConfinePlan* plan, const char* core, const char* dir) {
  if (!settings.coreConfine) return 1;
  v3ConfineRequest request{};
  request.writableDir = dir;
  request.program = core;
  request.fileSizeLimit = uint64_t(settings.coreFileLimitMiB) << 20;
  // A core that could not be confined did not start, which the main loop
  // already knows how to handle.
  request.refusedStatus = CORE_START_FAILED;
  return v3ConfinePrepare(plan, &request) == 0 ? 0 : -1;
}

void CoreConfinementLine(char* out, size_t size, uint32_t enabled, const v3ConfineSupport& support) {
  if (!enabled) {
    snprintf(out, size, "- Cores run unconfined ([core] confine=no)\n");
    return;
  }
  const uint32_t parts = v3ConfineParts(&support);
  if (!(parts & V3_CONFINE_FILES)) {
    snprintf(out, size, "- Cores run unconfined: the kernel has no Landlock%s\n",
             parts & V3_CONFINE_SOCKETS ? " (network sockets are still refused)" : " nor seccomp filters");
    return;
  }
  const char* files = parts & V3_CONFINE_TRUNCATE
                          ? "work/"
                          : "work/; truncation elsewhere not refused: Landlock older than version 3";
  const char* network;
  if ((parts & V3_CONFINE_TCP) && (parts & V3_CONFINE_SOCKETS))
    network = "none";
  else if (parts & V3_CONFINE_SOCKETS)
    network = "sockets refused; the kernel has no Landlock TCP rules";
  else if (parts & V3_CONFINE_TCP)
    network = "TCP refused, other sockets allowed: the kernel has no seccomp filters";
  else
    network = "not confined: no Landlock TCP rules nor seccomp filters";
  const char* signals =
      parts & V3_CONFINE_SIGNALS ? "" : ", signals (not scoped: the kernel's Landlock has no signal scoping)";
  snprintf(out, size, "- Cores run confined: files (%s), network (%s)%s\n", files, network, signals);
}

void LogCoreConfinement() {
  v3ConfineSupport support{};
  v3ConfineProbe(&support);
  char line[256];
  CoreConfinementLine(line, sizeof line, settings.coreConfine, support);
  LogPrint("%s", line);
}
