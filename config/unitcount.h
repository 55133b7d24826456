// The local count of completed units, kept in client.cfg under [settings]
// local and in memory in identity.completedUnits. Above both the settings
// (whose store holds the count) and the identity record.
#pragma once

// Counts one completed unit accepted by the server: at the first call of a
// run with no [settings] local, starts the count at 1 in the file; otherwise
// adds one to the count (read from [settings] local at the first call) and
// stores it. Prints its line at level 3. Returns the result of saving
// client.cfg (0 success); the count in memory has advanced either way.
// Called by the sender of results; sends never overlap (sendingFlag), and
// the settings store's lock keeps each set and save whole.
int CountCompletedUnit();
