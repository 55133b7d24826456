// Machine identity and local statistics: the user-ID file and the local
// count of completed units.
#include "config/identity.h"

#include <cstdio>

#include "client/log.h"
#include "config/settings.h"
#include "v3/file.h"
#include "v3/format.h"

// Keeps the user ID in a file of its own and counts completed units in the settings store.
// LoadUserId and StoreUserId carry the same eight bytes between the file and the shared identity
// record. CountCompletedUnit takes its first value from the store, so the settings must be loaded
// before it is called.
Identity identity;

void ResetIdentity(Identity* id) {
  if (id == nullptr) return;
  id->userId = 0;
  id->machineId = 1;
  id->benchmarkValue = 0;
  id->completedUnits = 0;
}

namespace {

// An ordinary data file: everybody may read it, only the owner write it.
constexpr uint32_t USER_ID_FILE_MODE = 0644;

}  // namespace

int LoadUserId() {
  FILE* file = v3FileStreamOpen(USER_ID_FILE, "rb");
  if (file == nullptr) return -1;
  unsigned char bytes[USER_ID_FILE_SIZE];
  size_t got = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  if (got != sizeof bytes) return -1;
  uint64_t id = 0;
  // The lowest byte comes first, so 01 followed by seven zeros is ID 1. The cast must come before
  // the shift, since an int cannot be shifted by 32 or more.
  for (uint32_t i = 0; i < USER_ID_FILE_SIZE; ++i) id |= uint64_t(bytes[i]) << (8 * i);
  identity.userId = id;
  return 0;
}

int StoreUserId() {
  unsigned char bytes[USER_ID_FILE_SIZE];
  for (uint32_t i = 0; i < USER_ID_FILE_SIZE; ++i) bytes[i] = static_cast<unsigned char>(identity.userId >> (8 * i));
  return v3FileReplace(USER_ID_FILE, bytes, sizeof bytes, USER_ID_FILE_MODE) == 0 ? 0 : -1;
}

int CountCompletedUnit() {
  uint32_t count = identity.completedUnits.load();
  // Zero means that the stored count has not been read in this run. When the key is missing, the
  // count in memory stays 0, and the next call reads the stored 1 and goes on to 2.
  if (count == 0) {
    const char* local = v3ConfigGet(&settings.settingsStore, "settings", "local");
    if (local == nullptr) {
      if (clientLog.verbosity >= 3) LogPrint("+ Starting local stats count at 1\n");
      v3ConfigSet(&settings.settingsStore, "settings", "local", "1");
      return SaveSettings();
    }
    count = static_cast<uint32_t>(SettingsDecimal(local, 0));
  }
  ++count;
  identity.completedUnits = count;
  if (clientLog.verbosity >= 3) LogPrint("+ Number of Units Completed: %u\n", count);
  char text[16];
  v3PrintBuf(text, sizeof text, "%i", static_cast<int32_t>(count));
  v3ConfigSet(&settings.settingsStore, "settings", "local", text);
  return SaveSettings();
}
