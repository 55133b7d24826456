// Work unit download: one attempt to obtain a new unit for a queue entry.
#pragma once

struct QueueEntry;
struct WorkQueue;

// GetWork's results for an attempt that brought no unit for a reason the
// caller tells the user itself (with when it asks again); GetWork logs
// nothing for them.
constexpr int GETWORK_NO_WORK = -3;       // the project has no unit for this client now
constexpr int GETWORK_SHARE_IN_USE = -4;  // the work server refused: this client holds its share of units
constexpr int GETWORK_SERVER_BUSY = -5;   // an assignment or work server answered HTTP 503

// Asks the assignment server for a work server, requests a unit from it,
// stores the payload in `dataFile` and fills the entry's download time,
// deadline, core location and flags and kept header (type 500; a zero results
// port replaced by the port in use). The entry's status is the caller's.
// Returns 0 when stored; one of the GETWORK_* codes above; -1 on any other
// protocol or network failure; or the code of WriteWholeFile (-1 file not created, -2 short write or not flushed to
// the disk; the path and the system's reason are logged). An empty payload
// is refused (-1) and nothing is written. The data file is written only on
// the last step and is on the disk when 0 is returned. `queue` supplies perfFraction; it is read,
// not changed. Client thread only (not reentrant: one fetch at a time).
int GetWork(QueueEntry* entry, const char* dataFile, WorkQueue* queue);
