// A small HTTP/1.1 client: one server per record, directly or through an
// HTTP proxy, with Basic credentials for the proxy and for the server. It
// parses the response head itself and delivers the body framed by
// Content-Length, chunked transfer coding or the end of the connection (or,
// when a response has no status line at all, everything until close), and
// ends a kept connection after a "Connection: close". Header names (and
// those values' words) are matched without regard to case. It follows no
// redirects and interprets no other header.
//
// Calling order: v3HTTPOpen, then per request v3HTTPGet or v3HTTPPost and
// v3HTTPRead calls until the body is consumed, then v3HTTPClose. A record is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "v3/buffer.h"
#include "v3/net/socket.h"

// Result codes of this module.
constexpr int HTTP_OK = 0;
constexpr int HTTP_ERR_URL = -1;       // bad URL, port or name resolution; bad chunk line
constexpr int HTTP_ERR_IO = -2;        // connect, send or receive failure
constexpr int HTTP_ERR_MEMORY = -3;    // out of memory or buffer failure
constexpr int HTTP_ERR_ARGUMENT = -4;  // missing argument
constexpr int HTTP_ERR_STATE = -6;     // wrong state

// Longest host text (host name or dotted address, optionally ":port").
constexpr uint32_t HTTP_MAX_HOST = 287;
// Longest response head accepted; a longer one fails the request (-2) so a
// peer cannot make the client hold unbounded memory.
constexpr uint32_t HTTP_MAX_HEAD = 65536;
// Longest chunk-size line, CR LF included.
constexpr uint32_t HTTP_MAX_CHUNK_LINE = 15;

enum class ConnState : int32_t {
  Closed = 0,      // record not opened
  Idle = 1,        // opened, no connection
  Connected = 2,   // connected, no response pending
  InResponse = 3,  // head read, body pending
};

enum class BodyMode : int32_t {
  NoStatusLine = 0,   // no status line: the bytes read so far start the body
  ContentLength = 1,  // a Content-Length header gave the length
  Chunked = 2,        // a Transfer-Encoding header whose last coding is chunked
  UntilClose = 3,     // the body ends when the server closes
};

// The bytes of the current response head.
struct ResponseHead {
  ByteBuffer buffer;  // 1024 bytes at first, grows by 1024
  int32_t ready;      // 1 once buffer is set up
};

// One connection record; create it zero-filled. v3HTTPClose clears it.
struct HTTPClient {
  NetSocket socket;
  char host[HTTP_MAX_HOST + 1];  // between "http://" and the next "/"
  ConnState state;
  BodyMode bodyMode;
  int32_t keepAlive;       // the last status line said HTTP 1.1
  uint32_t status;         // status code of the last response
  uint32_t remaining;      // body bytes left (ContentLength) or of this chunk (Chunked)
  uint32_t serverAddress;  // host order; 0 when a proxy is used
  uint32_t proxyAddress;   // host order
  uint16_t serverPort;
  uint16_t proxyPort;
  char* proxyAuthorization;   // owned "Proxy-Authorization: Basic ...\r\n" or null
  char* serverAuthorization;  // owned "Authorization: Basic ...\r\n" or null
  ResponseHead head;
};
static_assert(offsetof(HTTPClient, socket) == 0);
static_assert(offsetof(HTTPClient, host) == sizeof(NetSocket));
static_assert(offsetof(HTTPClient, state) == offsetof(HTTPClient, host) + HTTP_MAX_HOST + 1);
static_assert(offsetof(HTTPClient, bodyMode) == offsetof(HTTPClient, state) + 4);
static_assert(offsetof(HTTPClient, keepAlive) == offsetof(HTTPClient, state) + 8);
static_assert(offsetof(HTTPClient, status) == offsetof(HTTPClient, state) + 12);
static_assert(offsetof(HTTPClient, remaining) == offsetof(HTTPClient, state) + 16);
static_assert(offsetof(HTTPClient, serverAddress) == offsetof(HTTPClient, state) + 20);
static_assert(offsetof(HTTPClient, proxyAddress) == offsetof(HTTPClient, state) + 24);
static_assert(offsetof(HTTPClient, serverPort) == offsetof(HTTPClient, state) + 28);
static_assert(offsetof(HTTPClient, proxyPort) == offsetof(HTTPClient, state) + 30);

// Parses the URL ("http://host[:port]/...", scheme letters in any case) and
// remembers proxy, credentials and server; opens no connection.
// proxyAddress/proxyPort: the already resolved proxy (both non-zero to use
// it; the server's name is then never resolved). proxyUser/proxyPassword and
// user/password may be null; a Basic authorization line is built only when
// both of a pair are given, and the proxy's only when a proxy is used.
// 0: state Idle. -4 missing client or URL; -6 record not in state Closed;
// -1 bad URL (shorter than 9, wrong scheme, empty host, host text over 287
// characters, control characters or blanks in it), bad port (unreadable,
// over 65535, proxy port over 65535) or the name does not resolve;
// -3 an authorization line could not be built. On failure nothing is held.
int v3HTTPOpen(HTTPClient* client, const char* url, uint32_t proxyAddress, uint32_t proxyPort,
               const char* proxyUser, const char* proxyPassword, const char* user,
               const char* password);

// Sends "GET http://<host><path> HTTP/1.1" (connecting first when needed)
// and reads the response head, all within timeLimitMs for the whole call.
// *status (when given) receives the status code (200 for a response without
// a status line), 0 on failure or when the status is not a number.
// 0: head read, state InResponse (body readable with v3HTTPRead).
// -4 missing client or path; -1 path with control characters or blanks;
// -6 record not opened, or a keep-alive response still being read;
// -2 connect, send or receive failure, or a head over HTTP_MAX_HEAD bytes
// (the socket is then closed, state Idle); -3 out of memory.
int v3HTTPGet(HTTPClient* client, uint32_t* status, const char* path, uint32_t timeLimitMs);

// As v3HTTPGet with "POST" and a Content-Length line, the body sent right
// after the request head (in the same write when it fits). body may be null
// only when bodyLength is 0.
int v3HTTPPost(HTTPClient* client, uint32_t* status, const char* path, const void* body,
               uint32_t bodyLength, uint32_t timeLimitMs);

// Delivers up to `wanted` body bytes into buffer within timeLimitMs for the
// whole call. *count (when given) says how many were stored; fewer than
// wanted (or none) is not an error: 0 bytes with result 0 means the body has
// ended (state Connected when it ended by its framing) or the connection
// failed (socket closed, state Idle). Returns 0; -6 no response in progress;
// -4 missing client, or missing buffer with wanted > 0.
int v3HTTPRead(void* buffer, uint32_t* count, HTTPClient* client, uint32_t wanted,
               uint32_t timeLimitMs);

// 1 when the response being read has no more body to deliver: no response
// is in progress, its framing has ended (a Content-Length body read whole,
// the last chunk seen) or its connection is gone with nothing read ahead;
// 0 while more may come. For a reader that gathers a piece in several
// v3HTTPRead calls and must tell the body's end from a time limit. 1 for a
// missing record.
int v3HTTPBodyEnded(const HTTPClient* client);

// Closes the socket, releases the head buffer and the authorization lines
// and clears the record (state Closed). 0; -4 missing record.
int v3HTTPClose(HTTPClient* client);

// Why v3HTTPOpen refuses url as a URL (shape, host text, port; no name is
// looked up), as a short static text for messages, or null when the URL is
// acceptable. Thread-safe.
const char* v3HTTPURLProblem(const char* url);

// Why v3HTTPGet and v3HTTPPost refuse path, as a short static text, or null
// when it is acceptable. Thread-safe.
const char* v3HTTPPathProblem(const char* path);

// ---- Parsing pieces (pure functions over memory; usable without a socket,
// e.g. by a fuzzer). ----

// 1 when byte may stand at position index (0..7) of a status line: it equals
// the byte at that place in "HTTP/1.1" or in "http/1.0". 0 otherwise.
int v3HTTPStatusPrefixByte(uint32_t index, uint8_t byte);

// One step of the end-of-head counter: at an even count a CR, at an odd count
// a LF raises it by one; any other byte sets it back to 0. The head ends when
// it reaches 4.
uint32_t v3HTTPHeadEndStep(uint32_t counter, uint8_t byte);

// Decides the body framing from a whole response head of `length` bytes
// (NUL bytes inside are allowed; no terminator needed). Headers count only
// at the start of a line, their names in any case, blanks around the value
// ignored; of a repeated header the first counts. A Content-Length value
// starting with a decimal number gives ContentLength with *remaining set;
// otherwise a Transfer-Encoding whose last coding is "chunked" (any case)
// gives Chunked with *remaining 0; otherwise UntilClose, and *keepAlive is
// cleared. A Connection header naming "close" also clears *keepAlive. Null
// outputs are skipped.
BodyMode v3HTTPHeadFraming(const uint8_t* head, uint32_t length, uint32_t* remaining,
                           int32_t* keepAlive);

// Reads a chunk-size line of `length` bytes (at most HTTP_MAX_CHUNK_LINE):
// more than 2 bytes, ending in CR LF, starting with a hexadecimal size
// (extensions after it are ignored). 0 with *size set; -1 otherwise.
int v3HTTPChunkLine(const uint8_t* line, uint32_t length, uint32_t* size);
