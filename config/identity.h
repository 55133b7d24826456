// Machine identity and local statistics: the user ID kept on its own in
// machinedependent.dat (8 bytes, little-endian, nothing else), the machine
// ID from client.cfg, the start-up benchmark value, and the local count of
// completed units (kept in client.cfg under [settings] local by
// config/unitcount.h).
#pragma once

#include <atomic>
#include <cstdint>

// The user-ID file, in the client's directory.
inline constexpr const char* USER_ID_FILE = "machinedependent.dat";
inline constexpr uint32_t USER_ID_FILE_SIZE = 8;

// Machine IDs run from 1 to MAX_MACHINE_ID.
inline constexpr uint32_t MAX_MACHINE_ID = 4;

// Who this client is: the one process record, filled at start-up.
struct Identity {
  // This installation's user ID: read from machinedependent.dat or obtained
  // from an assignment server by LoadSettings (start-up, main thread).
  uint64_t userId = 0;
  // [settings] machineid, 1..MAX_MACHINE_ID, checked by LoadSettings.
  uint32_t machineId = 1;
  // Result of the start-up benchmark; memory only.
  uint64_t benchmarkValue = 0;
  // Units completed in this run plus the count read from [settings] local at
  // the first completed unit; 0 until then.
  std::atomic<uint32_t> completedUnits{0};
};

// The process's identity.
extern Identity identity;

// Puts every field of id back to its value before start-up (tests). Not
// thread-safe.
void ResetIdentity(Identity* id);

// Reads machinedependent.dat into identity.userId. Returns 0 when the file could be
// opened and all 8 bytes were read; -1 otherwise (missing, unreadable or
// shorter file), userId then unchanged.
int LoadUserId();

// Writes identity.userId to machinedependent.dat, replacing the file atomically (the
// file holds either the old or the new ID after a crash at any moment).
// Returns 0 when the new file is in place, -1 otherwise (old file kept).
int StoreUserId();
