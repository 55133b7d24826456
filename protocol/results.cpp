// Results upload (in progress).
#include "protocol/results.h"

int SendResults(const QueueEntry*, const char*) { return RESULTS_RETRY; }
