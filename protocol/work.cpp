// Work unit download (in progress).
#include "protocol/work.h"

int GetWork(QueueEntry*, const char*, WorkQueue*) { return -1; }
