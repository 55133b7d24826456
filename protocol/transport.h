// Packet exchanges over HTTP POST: SendPacket posts one request packet and
// reads a reply of known length, optionally keeping the connection open so
// that a payload following the reply can be read with doReadBytes.
#pragma once

#include <atomic>
#include <cstdint>

struct HTTPClient;

// A kept connection. Kind 0 (an HTTPClient connection) is the only kind.
// The handle owns `client` (heap record) from SendPacket until doReadBytes
// without the keep flag releases it.
struct ConnHandle {
  uint32_t kind;
  HTTPClient* client;
};

// Time limit of every network wait of the packet layer and of file
// downloads, in milliseconds (30 minutes). Tests may lower it.
constexpr uint32_t NET_WAIT_LIMIT_DEFAULT = 1800000;
extern std::atomic<uint32_t> netWaitLimit;

// Opens a zero-filled `client` for `url` with the process-wide proxy
// settings (address and port, and the credentials when the user name is not
// empty), as every exchange and file download does. Returns v3HTTPOpen's
// result (0 success).
int OpenPacketClient(HTTPClient* client, const char* url);

// Names a non-200 answer of a proxy or server after a failed exchange or
// download: "- Proxy refused the request: HTTP 407 (check the proxy user
// name and password)" for a proxy's refusal (407, or 401 when a proxy is in
// use), else "- Server answered HTTP <status>" (level 3). Nothing for 0 (no
// answer), 100 or 200. Thread-safe.
void LogRefusalStatus(uint32_t status);

// Sets netActive (the flag of the settings module) at the start of every
// network operation. Thread-safe.
void MarkNetActive();

// SendPacket's result when the server answered HTTP 503: it is up but busy
// (overloaded, or its database out of reach) and asks to be tried later.
// Nothing is logged for it: the caller says once what it does next.
constexpr int PACKET_SERVER_BUSY = -3;

// Posts `request` to http://host:port/ (host: dotted address or name, at most
// 128 characters used), through the configured proxy if any, and reads
// exactly replyLength bytes of reply into `reply` (one leading CR LF is
// dropped). Returns 0 when the reply was read in full, PACKET_SERVER_BUSY for
// an answer of HTTP 503, -1 for every other failure. With keep set, `handle`
// must be given and receives the open connection with the rest of the body
// unread; without keep the connection is closed.
int SendPacket(const char* host, uint32_t port, const void* request, uint32_t requestLength,
               void* reply, uint32_t replyLength, int keep, ConnHandle* handle);

// Reads one reply of `wanted` bytes from a response in progress, dropping a
// leading CR LF. Returns 0 or a negative code; *count holds the bytes placed.
int CliHTTPRecv(void* buffer, uint32_t* count, HTTPClient* client, uint32_t wanted, uint32_t timeLimit);

// Reads exactly `length` further body bytes from a kept connection, all
// within one netWaitLimit (not one per piece). Returns 0 or -1. Unless keep
// is set it then closes the connection and releases the handle's record
// (whatever the result). Length 0 with keep 0 only closes.
int doReadBytes(ConnHandle* handle, void* buffer, uint32_t length, int keep);
