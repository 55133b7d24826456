// Machine identity: the identity record and the user-ID file.
#include "config/identity.h"

#include <cstdio>

#include "v3/byteorder.h"
#include "v3/file.h"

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
  v3LoadLE64(&id, bytes);
  identity.userId = id;
  return 0;
}

int StoreUserId() {
  unsigned char bytes[USER_ID_FILE_SIZE];
  v3StoreLE64(bytes, identity.userId);
  return v3FileReplace(USER_ID_FILE, bytes, sizeof bytes, USER_ID_FILE_MODE) == 0 ? 0 : -1;
}
