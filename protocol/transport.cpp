// Packet exchanges over HTTP POST. Every exchange opens a fresh HTTPClient
// (through the configured proxy when there is one), posts the request packet
// to "/" and reads a reply of known length from the response body.
#include "protocol/transport.h"

#include "client/log.h"
#include "config/settings.h"
#include "v3/format.h"
#include "v3/memory.h"
#include "v3/net/http.h"
#include "v3/time.h"

std::atomic<uint32_t> netWaitLimit{NET_WAIT_LIMIT_DEFAULT};

namespace {

constexpr uint32_t kConnHttp = 0;
constexpr uint32_t HTTP_STATUS_BUSY = 503;

// Proxy credentials are passed only when set and only with a proxy in use:
// an empty user, or no proxy (switched off or not resolved at start-up),
// sends no Proxy-Authorization line to anyone.
const char* ProxyText(const char* text) {
  const bool viaProxy = settings.proxyAddress != 0 && settings.proxyPort != 0;
  return viaProxy && text != nullptr && text[0] != '\0' ? text : nullptr;
}

// Releases a heap HTTPClient after closing it.
void ReleaseClient(HTTPClient* client) {
  if (client == nullptr) return;
  v3HTTPClose(client);
  v3MemFree(client);
}

}  // namespace

void LogRefusalStatus(uint32_t status) {
  if (status == 0 || status == 200 || status == 100 || clientLog.verbosity < LOG_PROGRESS) return;
  const bool viaProxy = settings.proxyAddress != 0 && settings.proxyPort != 0;
  // 407 is the proxy's own refusal; a proxy that was sent credentials may
  // refuse wrong ones with 401 instead (no project server asks for any).
  if (status == 407 || (status == 401 && viaProxy))
    LogPrint("- Proxy refused the request: HTTP %u (check the proxy user name and password)\n", unsigned(status));
  else
    LogPrint("- Server answered HTTP %u\n", unsigned(status));
}

int OpenPacketClient(HTTPClient* client, const char* url) {
  return v3HTTPOpen(client, url, settings.proxyAddress, settings.proxyPort, ProxyText(settings.proxyUser),
                    ProxyText(settings.proxyPassword), nullptr, nullptr);
}

void MarkNetActive() { settings.netActive.store(1); }

int SendPacket(const char* host, uint32_t port, const void* request, uint32_t requestLength, void* reply,
               uint32_t replyLength, int keep, ConnHandle* handle) {
  if (host == nullptr || request == nullptr || reply == nullptr || replyLength < 2) return -1;
  if (keep != 0 && handle == nullptr) return -1;
  char url[160];
  v3PrintBuf(url, sizeof url, "http://%.128s:%u/", host, port);
  if (clientLog.verbosity >= LOG_CONNECT) LogPrint("Connecting to %s\n", url);

  auto* client = static_cast<HTTPClient*>(v3MemAlloc(sizeof(HTTPClient), MEM_NORMAL));
  if (client == nullptr) return -1;
  if (OpenPacketClient(client, url) != 0) {
    if (clientLog.verbosity >= LOG_CONNECT) LogPrint("- Could not v3HTTPOpen\n");
    ReleaseClient(client);
    return -1;
  }
  uint32_t limit = netWaitLimit.load();
  uint32_t status = 0;
  if (v3HTTPPost(client, &status, "/", request, requestLength, limit) != 0 || (status != 200 && status != 100)) {
    if (status == HTTP_STATUS_BUSY) {
      ReleaseClient(client);
      return PACKET_SERVER_BUSY;
    }
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Couldn't send HTTP request to server\n");
    LogRefusalStatus(status);
    ReleaseClient(client);
    return -1;
  }
  uint32_t count = 0;
  if (CliHTTPRecv(reply, &count, client, replyLength, limit) != 0 || count != replyLength) {
    ReleaseClient(client);
    return -1;
  }
  if (keep != 0) {
    handle->kind = kConnHttp;
    handle->client = client;
    return 0;
  }
  ReleaseClient(client);
  return 0;
}

int CliHTTPRecv(void* buffer, uint32_t* count, HTTPClient* client, uint32_t wanted, uint32_t timeLimit) {
  if (count != nullptr) *count = 0;
  if (buffer == nullptr || count == nullptr || client == nullptr || wanted < 2) return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  bytes[0] = 0;
  bytes[1] = 0;
  uint32_t first = 0;
  if (v3HTTPRead(bytes, &first, client, 2, timeLimit) != 0) return -1;
  // The two bytes as a 16-bit number in host order, as the trace shows them.
  uint32_t seq = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8;
  if (clientLog.verbosity >= LOG_TRACE) LogPrint("Initial: %04X ", seq);
  if (first == 2 && bytes[0] == '\r' && bytes[1] == '\n') {
    if (clientLog.verbosity >= LOG_TRACE) LogPrint("CliHTTPRecv: Got seq (%04X), ignoring\n", seq);
    uint32_t got = 0;
    int rc = v3HTTPRead(bytes, &got, client, wanted, timeLimit);
    *count = got;
    return rc == 0 ? 0 : -1;
  }
  uint32_t got = 0;
  int rc = 0;
  // A short first read means the body already ended; do not read past it.
  if (first == 2) rc = v3HTTPRead(bytes + 2, &got, client, wanted - 2, timeLimit);
  *count = first + got;
  return rc == 0 ? 0 : -1;
}

int doReadBytes(ConnHandle* handle, void* buffer, uint32_t length, int keep) {
  if (handle == nullptr) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Empty connection\n");
    return -1;
  }
  if (handle->kind != kConnHttp) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Bad connection type received by doReadBytes\n");
    return -1;
  }
  if (handle->client == nullptr) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Connection not vaild for doReadBytes\n");
    return -1;
  }
  int result = 0;
  if (length > 0) {
    result = -1;
    if (buffer != nullptr) {
      // v3HTTPRead may deliver the body in several pieces; gather them all,
      // but within one time limit for the whole payload, so that a server
      // trickling a byte now and then cannot hold the client for ever.
      // The limit is on the monotonic clock, so that a step of the
      // calendar clock neither cuts nor stretches it.
      auto* bytes = static_cast<uint8_t*>(buffer);
      uint32_t done = 0;
      const v3Deadline deadline = v3DeadlineIn(int64_t(netWaitLimit.load()));
      for (int64_t left = v3DeadlineLeftMs(deadline); done < length && left > 0;
           left = v3DeadlineLeftMs(deadline)) {
        uint32_t got = 0;
        if (v3HTTPRead(bytes + done, &got, handle->client, length - done, uint32_t(left)) != 0 || got == 0) break;
        done += got;
      }
      if (done == length) result = 0;
    }
  }
  if (keep == 0) {
    ReleaseClient(handle->client);
    handle->client = nullptr;
  }
  return result;
}
