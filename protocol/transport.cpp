// Packet exchanges over HTTP POST (in progress: fails until the HTTP client
// is available).
#include "protocol/transport.h"

#include "config/settings.h"

std::atomic<uint32_t> netWaitLimit{NET_WAIT_LIMIT_DEFAULT};

void MarkNetActive() { netActive.store(1); }

int SendPacket(const char*, uint32_t, const void*, uint32_t, void*, uint32_t, int, ConnHandle*) { return -1; }

int CliHTTPRecv(void*, uint32_t* count, HTTPClient*, uint32_t, uint32_t) {
  if (count != nullptr) *count = 0;
  return -1;
}

int doReadBytes(ConnHandle*, void*, uint32_t, int) { return -1; }
