// Results upload: one attempt to return a finished unit's results file.
#pragma once

struct QueueEntry;

// Return codes of SendResults.
constexpr int RESULTS_ACCEPTED = 0;
constexpr int RESULTS_REFUSED = 22;   // refused for good (404, 420, 430, 434, 440)
constexpr int RESULTS_RETRY = -1;     // may succeed later (no connection, 444, 450, 454, unknown)
constexpr int RESULTS_UNSENDABLE = -2;  // file unreadable or empty, or no results server
constexpr int RESULTS_SERVER_BUSY = -3;  // the server answered HTTP 503; may succeed later (nothing logged)

// Reads `resultsFile` (at most 2097152 bytes are sent), posts it as a
// ResultsUpload to the entry's results server and interprets the reply. On
// acceptance it counts a finished unit (when the entry's finishedMark is 1)
// and deletes "current.xyz" in the work directory. The results file itself
// is never changed. Uses one process-wide packet area: callers must not run
// two uploads at once (the queue's sending flag guarantees it).
int SendResults(const QueueEntry* entry, const char* resultsFile);
