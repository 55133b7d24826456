// The autosend thread (see queue/autosend.h).
#include "queue/autosend.h"

#include "client/log.h"
#include "config/settings.h"
#include "queue/schedule.h"
#include "queue/send.h"
#include "v3/process.h"

// Expired units are handled before the network check, so a round that may not connect still does
// its deadline pass.
void AutosendRound(WorkQueue* queue, UnitCleaner clean) {
  DeadlinePass(queue, clean);
  if (settings.asknet == 0 || settings.netActive.load() == 1) {
    if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("- Autosending finished units...\n");
    SendAllUnits(queue);
    if (clientLog.verbosity >= LOG_DIAGNOSTIC) LogPrint("- Autosend completed\n");
  }
}

void* AutosendThread(void* task) {
  const AutosendTask* t = static_cast<const AutosendTask*>(task);
  for (;;) {
    AutosendRound(t->queue, t->clean);
    // The pause is counted from the end of a round, so slow sends push the next one later.
    v3Sleep(AUTOSEND_PERIOD_MS);
  }
  return nullptr;
}
