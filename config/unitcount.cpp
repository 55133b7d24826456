// The local count of completed units (see config/unitcount.h).
#include "config/unitcount.h"

#include <cstdint>

#include "client/log.h"
#include "config/identity.h"
#include "config/settings.h"
#include "v3/format.h"

int CountCompletedUnit() {
  uint32_t count = identity.completedUnits.load();
  if (count == 0) {
    const char* local = SettingGet(KEY_LOCAL);
    if (local == nullptr) {
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Starting local stats count at 1\n");
      SettingSet(KEY_LOCAL, "1");
      return SaveSettings();
    }
    count = static_cast<uint32_t>(SettingsDecimal(local, 0));
  }
  ++count;
  identity.completedUnits = count;
  if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Number of Units Completed: %u\n", count);
  char text[16];
  v3PrintBuf(text, sizeof text, "%i", static_cast<int32_t>(count));
  SettingSet(KEY_LOCAL, text);
  return SaveSettings();
}
