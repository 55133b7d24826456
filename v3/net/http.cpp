// The HTTP/1.1 client (see http.h): URL parsing, request formatting, the
// response head reader and the three body framings.
//
// Bytes are taken from the connection in pieces of up to READ_PIECE into
// the head buffer, which holds the unread part of the response: first the
// head, then (once the head is parsed and dropped from it) whatever of the
// body or of a kept connection's next response arrived with it. Every
// reader takes from that buffer before it asks the socket, so no byte is
// lost or read twice; the buffer is emptied only when the connection goes.
#include "v3/net/http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "v3/memory.h"
#include "v3/net/base64.h"
#include "v3/str.h"
#include "v3/time.h"

namespace {

constexpr char PREFIX_UPPER[] = "HTTP/1.1";
constexpr char PREFIX_LOWER[] = "http/1.0";
// Header names, matched without regard to case as HTTP defines them.
constexpr char CONTENT_LENGTH[] = "content-length";
constexpr char TRANSFER_ENCODING[] = "transfer-encoding";
constexpr char CONNECTION[] = "connection";
constexpr uint32_t HEAD_STEP = 1024;
// Most bytes one receive into the head buffer asks for.
constexpr uint32_t READ_PIECE = 4096;
// A POST body up to this size travels in the same write as the request head.
constexpr uint32_t JOIN_BODY_LIMIT = 65536;

// The time left of one call's limit, on the monotonic clock so that a step
// of the calendar clock neither cuts nor stretches it. Every socket read of
// a call draws on the same limit, so a peer that trickles bytes cannot
// stretch the call.
using Deadline = v3Deadline;

Deadline StartDeadline(uint32_t limitMs) { return v3DeadlineIn(static_cast<int64_t>(limitMs)); }

// Milliseconds left, 0 once passed; at most what poll takes.
uint32_t LeftMs(const Deadline& d) {
  const int64_t left = v3DeadlineLeftMs(d);
  return left > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(left);
}

// Receives exactly n bytes within what is left of the deadline. Returns the
// socket layer's code; *got holds what arrived.
int RecvWithin(HTTPClient* c, void* into, uint32_t n, uint32_t* got, const Deadline& d) {
  *got = 0;
  return v3NetRecv(into, got, &c->socket, n, LeftMs(d));
}

// Appends to the head buffer what one receive brings (at least one byte,
// at most `most`), waiting within what is left of the deadline. Same codes
// as v3NetRecv: a closed peer or a socket failure closes the socket, a time
// limit leaves it open.
int Fill(HTTPClient* c, uint32_t most, const Deadline& d) {
  uint8_t piece[READ_PIECE];
  if (most > sizeof piece) most = sizeof piece;
  uint32_t got = 0;
  const int rc = v3NetRecvSome(piece, &got, &c->socket, most, d);
  if (rc != NET_OK) return rc;
  return v3BufferPut(&c->head.buffer, piece, got) == 0 ? NET_OK : NET_ERR_SOCKET;
}

// Takes exactly n bytes: first what the head buffer holds, the rest straight
// from the socket. Returns NET_OK or the socket layer's code; *got holds
// what was stored.
int Take(HTTPClient* c, void* into, uint32_t n, uint32_t* got, const Deadline& d) {
  uint8_t* out = static_cast<uint8_t*>(into);
  uint32_t held = static_cast<uint32_t>(v3BufferGet(out, n, &c->head.buffer));
  *got = held;
  if (held == n) return NET_OK;
  uint32_t more = 0;
  int rc = RecvWithin(c, out + held, n - held, &more, d);
  *got += more;
  return rc;
}

// 1 when one byte arrived into *b.
bool TakeByte(HTTPClient* c, uint8_t* b, const Deadline& d) {
  if (v3BufferCount(&c->head.buffer) == 0 && Fill(c, READ_PIECE, d) != NET_OK) return false;
  return v3BufferGet(b, 1, &c->head.buffer) == 1;
}

// Closes the connection after a failure; the record can make a new request.
// What was read ahead belonged to that connection and goes with it.
void DropConnection(HTTPClient* c) {
  v3NetClose(&c->socket);
  if (c->head.ready) v3BufferReset(&c->head.buffer);
  c->state = ConnState::Idle;
}

// Control characters and blanks cannot stand in a request line or a Host
// header; letting them through would let a URL or path inject headers.
bool CleanText(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch <= 0x20 || ch == 0x7F) return false;
  }
  return true;
}

uint8_t Lower(uint8_t ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<uint8_t>(ch - 'A' + 'a') : ch; }

bool Blank(uint8_t ch) { return ch == ' ' || ch == '\t'; }

// The value of the first header called `name` (lower case; any case in the
// head) that starts a line of the first length bytes of head (NUL bytes are
// ordinary): the bytes after the colon and any blanks, up to the end of the
// line, trailing blanks dropped. False when no line holds that header.
bool FindHeader(const uint8_t* head, uint32_t length, const char* name, const uint8_t** value,
                uint32_t* valueLength) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(name));
  for (uint32_t line = 0; line < length;) {
    uint32_t end = line;
    while (end < length && head[end] != '\n') ++end;
    uint32_t i = 0;
    while (i < n && line + i < end && Lower(head[line + i]) == static_cast<uint8_t>(name[i])) ++i;
    if (i == n && line + n < end && head[line + n] == ':') {
      uint32_t from = line + n + 1;
      while (from < end && Blank(head[from])) ++from;
      uint32_t to = end;
      while (to > from && (head[to - 1] == '\r' || Blank(head[to - 1]))) --to;
      *value = head + from;
      *valueLength = to - from;
      return true;
    }
    line = end + 1;
  }
  return false;
}

// True when the comma-separated value list holds token (lower case; any
// case in the value). With lastOnly only its last element counts.
bool HasToken(const uint8_t* value, uint32_t length, const char* token, bool lastOnly) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(token));
  bool found = false;
  for (uint32_t at = 0; at <= length;) {
    uint32_t end = at;
    while (end < length && value[end] != ',') ++end;
    uint32_t from = at, to = end;
    while (from < to && Blank(value[from])) ++from;
    while (to > from && Blank(value[to - 1])) --to;
    bool match = to - from == n;
    for (uint32_t i = 0; match && i < n; ++i) match = Lower(value[from + i]) == static_cast<uint8_t>(token[i]);
    found = lastOnly ? match : (found || match);
    at = end + 1;
  }
  return found;
}

// Parses an unsigned 32-bit number of the given base from bytes that need
// not be NUL-terminated: a bounded copy is handed to v3ParseInt.
int ParseBounded(uint32_t* out, const uint8_t* text, size_t length, uint32_t base) {
  char copy[64];
  size_t n = length < sizeof copy - 1 ? length : sizeof copy - 1;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return v3ParseInt(out, 4, 0, nullptr, copy, base);
}

// A growing request text in v3MemAlloc memory.
struct Writer {
  char* text;
  size_t used;
  size_t size;
};

void Put(Writer* w, const void* bytes, size_t n) {
  std::memcpy(w->text + w->used, bytes, n);
  w->used += n;
}
void PutText(Writer* w, const char* s) { Put(w, s, std::strlen(s)); }

// Ensures the head buffer exists. On a kept connection it may already hold
// the start of this response.
int ReadyHead(HTTPClient* c) {
  if (c->head.ready) return HTTP_OK;
  if (v3BufferInit(&c->head.buffer, HEAD_STEP, BUFFER_FIFO, HEAD_STEP, nullptr, 0) != 0)
    return HTTP_ERR_MEMORY;
  c->head.ready = 1;
  return HTTP_OK;
}

// Reads and parses the response head; on success state InResponse and the
// head buffer holds only bytes after the head.
int ReadHead(HTTPClient* c, const Deadline& d) {
  c->status = 0;
  if (ReadyHead(c) != HTTP_OK) return HTTP_ERR_MEMORY;
  c->bodyMode = BodyMode::ContentLength;
  c->remaining = 0;
  ByteBuffer* buffer = &c->head.buffer;
  auto held = [&] { return static_cast<uint32_t>(v3BufferCount(buffer)); };
  auto at = [&](uint32_t i) { return v3BufferData(buffer)[i]; };

  // The status-line prefix, byte by byte as the bytes arrive.
  bool statusLine = true;
  for (uint32_t i = 0; i < 8 && statusLine;) {
    if (i >= held()) {
      if (Fill(c, READ_PIECE, d) != NET_OK) {
        if (held() == 0) {
          DropConnection(c);
          return HTTP_ERR_IO;
        }
        statusLine = false;
      }
      continue;
    }
    if (!v3HTTPStatusPrefixByte(i, at(i))) statusLine = false;
    ++i;
  }

  if (!statusLine) {
    // Not HTTP at all: what arrived is the start of a body that runs until
    // the server closes.
    c->bodyMode = BodyMode::NoStatusLine;
    c->keepAlive = 0;
    c->status = 200;
    c->state = ConnState::InResponse;
    return HTTP_OK;
  }
  c->keepAlive = at(7) == '1';

  // The four bytes after the prefix hold the status code.
  while (held() < 12) {
    if (Fill(c, READ_PIECE, d) != NET_OK) {
      DropConnection(c);
      return HTTP_ERR_IO;
    }
  }
  uint32_t status = 0;
  if (ParseBounded(&status, v3BufferData(buffer) + 8, 4, 10) != 0) {
    // A status line without a number: nothing here can be trusted as a
    // body, and the connection is not reused.
    c->bodyMode = BodyMode::NoStatusLine;
    c->keepAlive = 0;
    c->status = 0;
    return HTTP_OK;
  }
  c->status = status;

  // The end of the head: CR LF CR LF counted from the byte after the code.
  uint32_t counter = 0;
  uint32_t length = 12;
  while (counter < 4) {
    if (length >= HTTP_MAX_HEAD) {
      DropConnection(c);
      return HTTP_ERR_IO;
    }
    if (length >= held()) {
      // Never more than the head may hold, so the bound also bounds memory.
      if (Fill(c, HTTP_MAX_HEAD - held(), d) != NET_OK) {
        DropConnection(c);
        return HTTP_ERR_IO;
      }
      continue;
    }
    counter = v3HTTPHeadEndStep(counter, at(length));
    ++length;
  }

  c->bodyMode = v3HTTPHeadFraming(v3BufferData(buffer), length, &c->remaining, &c->keepAlive);
  v3BufferGet(nullptr, length, buffer);
  c->state = ConnState::InResponse;
  return HTTP_OK;
}

// Reads the next chunk-size line into remaining; on the last chunk also its
// closing CR LF. 0, or -1 for a malformed or missing line.
int ReadChunkSize(HTTPClient* c, const Deadline& d) {
  bool droppedBlank = false;
  for (;;) {
    uint8_t line[HTTP_MAX_CHUNK_LINE];
    uint32_t n = 0;
    while (n < HTTP_MAX_CHUNK_LINE) {
      uint8_t b;
      if (!TakeByte(c, &b, d)) break;
      line[n++] = b;
      if (b == '\n') break;
    }
    // The CR LF that closes the previous chunk's data comes as a line of its
    // own. Only one is expected; a stream of blank lines is malformed.
    if (n == 2 && line[0] == '\r' && line[1] == '\n' && !droppedBlank) {
      droppedBlank = true;
      continue;
    }
    uint32_t size = 0;
    if (v3HTTPChunkLine(line, n, &size) != 0) return HTTP_ERR_URL;
    c->remaining = size;
    if (size > 0) return HTTP_OK;
    uint8_t end[2];
    uint32_t got = 0;
    if (Take(c, end, sizeof end, &got, d) != NET_OK) return HTTP_ERR_URL;
    // Trailer headers are not read; after them the connection is out of step.
    if (end[0] != '\r' || end[1] != '\n') c->keepAlive = 0;
    return HTTP_OK;
  }
}

int SendRequest(HTTPClient* c, uint32_t* status, bool post, const char* path, const void* body,
                uint32_t bodyLength, uint32_t timeLimitMs) {
  if (status) *status = 0;
  if (!c || !path) return HTTP_ERR_ARGUMENT;
  if (post && !body && bodyLength != 0) return HTTP_ERR_ARGUMENT;
  if (c->state == ConnState::Closed) return HTTP_ERR_STATE;
  size_t pathLength = std::strlen(path);
  if (!CleanText(path, pathLength)) return HTTP_ERR_URL;
  const Deadline deadline = StartDeadline(timeLimitMs);

  // A connection the peer already closed has nothing left to read or reuse.
  if (c->state == ConnState::InResponse && !c->socket.open) c->state = ConnState::Idle;
  if (c->state == ConnState::InResponse && c->keepAlive) {
    // A fully read Content-Length body leaves the connection in step.
    if (c->bodyMode == BodyMode::ContentLength && c->remaining == 0)
      c->state = ConnState::Connected;
    else
      return HTTP_ERR_STATE;
  }
  if (!c->keepAlive || !c->socket.open) DropConnection(c);
  if (c->state == ConnState::Idle) {
    bool viaProxy = c->proxyAddress != 0 && c->proxyPort != 0;
    int rc = viaProxy ? v3NetConnect(&c->socket, c->proxyAddress, c->proxyPort, SOCK_KIND_TCP)
                      : v3NetConnect(&c->socket, c->serverAddress, c->serverPort, SOCK_KIND_TCP);
    if (rc != NET_OK) return HTTP_ERR_IO;
    if (c->head.ready) v3BufferReset(&c->head.buffer);
    c->state = ConnState::Connected;
  }
  if (c->state != ConnState::Connected) return HTTP_ERR_STATE;

  // The request text, exactly as the templates give it:
  // "<M> http://%.*s%.*s HTTP/1.1\r\nHost: %.*s\r\n%.*s%.*sConnection: Keep-Alive\r\n"
  // [+ "Content-Length: %u\r\n"] + "\r\n"
  size_t hostLength = std::strlen(c->host);
  const char* proxyLine = c->proxyAuthorization ? c->proxyAuthorization : "";
  const char* serverLine = c->serverAuthorization ? c->serverAuthorization : "";
  char lengthLine[40] = "";
  if (post) std::snprintf(lengthLine, sizeof lengthLine, "Content-Length: %u\r\n", bodyLength);
  const char* method = post ? "POST http://" : "GET http://";
  size_t headLength = std::strlen(method) + hostLength + pathLength + std::strlen(" HTTP/1.1\r\nHost: ") +
                      hostLength + 2 + std::strlen(proxyLine) + std::strlen(serverLine) +
                      std::strlen("Connection: Keep-Alive\r\n") + std::strlen(lengthLine) + 2;
  bool join = post && bodyLength > 0 && bodyLength <= JOIN_BODY_LIMIT;
  size_t total = headLength + (join ? bodyLength : 0);
  Writer w{static_cast<char*>(v3MemAlloc(total, MEM_NORMAL)), 0, total};
  if (!w.text) return HTTP_ERR_MEMORY;
  PutText(&w, method);
  Put(&w, c->host, hostLength);
  Put(&w, path, pathLength);
  PutText(&w, " HTTP/1.1\r\nHost: ");
  Put(&w, c->host, hostLength);
  PutText(&w, "\r\n");
  PutText(&w, proxyLine);
  PutText(&w, serverLine);
  PutText(&w, "Connection: Keep-Alive\r\n");
  PutText(&w, lengthLine);
  PutText(&w, "\r\n");
  if (join) Put(&w, body, bodyLength);

  int rc = v3NetSend(&c->socket, nullptr, w.text, static_cast<uint32_t>(w.used));
  v3MemFree(w.text);
  if (rc == NET_OK && post && !join && bodyLength > 0)
    rc = v3NetSend(&c->socket, nullptr, body, bodyLength);
  if (rc != NET_OK) {
    DropConnection(c);
    return HTTP_ERR_IO;
  }

  rc = ReadHead(c, deadline);
  if (rc != HTTP_OK) return rc;
  if (status) *status = c->status;
  return HTTP_OK;
}

// The parts of a URL "http://host[:port]/...".
struct ParsedURL {
  char host[HTTP_MAX_HOST + 1];  // host text, ":port" included
  size_t hostLength;
  uint32_t port;
  char* colon;  // the ':' inside host, or null
};

// Splits url; null when it is acceptable, else why it is not (a short
// text for messages). No name is looked up.
const char* ParseURL(const char* url, ParsedURL* out) {
  size_t urlLength = std::strlen(url);
  if (urlLength < 9) return "the URL is too short";
  static constexpr char scheme[] = "http";
  for (int i = 0; i < 4; ++i) {
    char ch = url[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != scheme[i]) return "the URL does not start with http://";
  }
  if (std::memcmp(url + 4, "://", 3) != 0) return "the URL does not start with http://";
  const char* hostStart = url + 7;
  const char* slash = std::strchr(hostStart, '/');
  size_t hostLength = slash ? static_cast<size_t>(slash - hostStart) : std::strlen(hostStart);
  if (hostLength == 0) return "the host name is empty";
  if (hostLength > HTTP_MAX_HOST) return "the host name is too long";
  if (!CleanText(hostStart, hostLength)) return "the host name holds a control character or a blank";

  std::memcpy(out->host, hostStart, hostLength);
  out->host[hostLength] = '\0';
  out->hostLength = hostLength;
  out->port = 80;
  out->colon = std::strchr(out->host, ':');
  if (out->colon) {
    if (v3ParseInt(&out->port, 4, 0, nullptr, out->colon + 1, 10) != 0 || out->port > 65535)
      return "the port is not a number from 0 to 65535";
  }
  return nullptr;
}

void ClearRecord(HTTPClient* c) {
  v3NetClose(&c->socket);
  if (c->head.ready) v3BufferFree(&c->head.buffer);
  v3MemFree(c->proxyAuthorization);
  v3MemFree(c->serverAuthorization);
  std::memset(static_cast<void*>(c), 0, sizeof *c);
}

}  // namespace

int v3HTTPStatusPrefixByte(uint32_t index, uint8_t byte) {
  if (index >= 8) return 0;
  return byte == static_cast<uint8_t>(PREFIX_UPPER[index]) ||
         byte == static_cast<uint8_t>(PREFIX_LOWER[index]);
}

uint32_t v3HTTPHeadEndStep(uint32_t counter, uint8_t byte) {
  if ((counter % 2 == 0 && byte == '\r') || (counter % 2 == 1 && byte == '\n')) return counter + 1;
  return 0;
}

BodyMode v3HTTPHeadFraming(const uint8_t* head, uint32_t length, uint32_t* remaining,
                           int32_t* keepAlive) {
  if (head) {
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    // The server ends the connection after this response.
    if (FindHeader(head, length, CONNECTION, &value, &valueLength) &&
        HasToken(value, valueLength, "close", false) && keepAlive)
      *keepAlive = 0;
    if (FindHeader(head, length, CONTENT_LENGTH, &value, &valueLength)) {
      uint32_t parsed = 0;
      if (valueLength > 0 && value[0] >= '0' && value[0] <= '9' &&
          ParseBounded(&parsed, value, valueLength, 10) == 0) {
        if (remaining) *remaining = parsed;
        return BodyMode::ContentLength;
      }
    }
    // Chunked framing applies when chunked is the last transfer coding.
    if (FindHeader(head, length, TRANSFER_ENCODING, &value, &valueLength) &&
        HasToken(value, valueLength, "chunked", true)) {
      if (remaining) *remaining = 0;
      return BodyMode::Chunked;
    }
  }
  if (keepAlive) *keepAlive = 0;
  return BodyMode::UntilClose;
}

int v3HTTPChunkLine(const uint8_t* line, uint32_t length, uint32_t* size) {
  if (!line || !size || length <= 2 || length > HTTP_MAX_CHUNK_LINE) return HTTP_ERR_URL;
  if (line[length - 1] != '\n' || line[length - 2] != '\r') return HTTP_ERR_URL;
  return ParseBounded(size, line, length, 16) == 0 ? HTTP_OK : HTTP_ERR_URL;
}

int v3HTTPOpen(HTTPClient* c, const char* url, uint32_t proxyAddress, uint32_t proxyPort,
               const char* proxyUser, const char* proxyPassword, const char* user,
               const char* password) {
  v3NetStartup();
  if (!c || !url) return HTTP_ERR_ARGUMENT;
  if (c->state != ConnState::Closed) return HTTP_ERR_STATE;

  ParsedURL parsed;
  if (ParseURL(url, &parsed) != nullptr) return HTTP_ERR_URL;
  char* host = parsed.host;
  const size_t hostLength = parsed.hostLength;
  const uint32_t port = parsed.port;
  char* colon = parsed.colon;

  uint32_t serverAddress = 0;
  bool viaProxy = proxyAddress != 0 && proxyPort != 0;
  if (viaProxy) {
    if (proxyPort > 65535) return HTTP_ERR_URL;
  } else {
    // Resolve the name alone, without ":port".
    char name[HTTP_MAX_HOST + 1];
    size_t nameLength = colon ? static_cast<size_t>(colon - host) : hostLength;
    std::memcpy(name, host, nameLength);
    name[nameLength] = '\0';
    if (v3NetResolve(&serverAddress, 1, name) != 1) return HTTP_ERR_URL;
  }

  char* proxyLine = nullptr;
  char* serverLine = nullptr;
  // Proxy credentials are for the proxy alone: without one, no line is
  // built, so they never reach the server itself.
  if (viaProxy && proxyUser && proxyPassword &&
      v3BasicAuthLine(&proxyLine, proxyUser, proxyPassword, true) != 0)
    return HTTP_ERR_MEMORY;
  if (user && password && v3BasicAuthLine(&serverLine, user, password, false) != 0) {
    v3MemFree(proxyLine);
    return HTTP_ERR_MEMORY;
  }

  std::memset(static_cast<void*>(c), 0, sizeof *c);
  std::memcpy(c->host, host, hostLength + 1);
  c->serverAddress = serverAddress;
  c->serverPort = static_cast<uint16_t>(port);
  if (viaProxy) {
    c->proxyAddress = proxyAddress;
    c->proxyPort = static_cast<uint16_t>(proxyPort);
  }
  c->proxyAuthorization = proxyLine;
  c->serverAuthorization = serverLine;
  c->bodyMode = BodyMode::ContentLength;
  c->remaining = 0;
  c->state = ConnState::Idle;
  return HTTP_OK;
}

int v3HTTPGet(HTTPClient* c, uint32_t* status, const char* path, uint32_t timeLimitMs) {
  v3NetStartup();
  return SendRequest(c, status, false, path, nullptr, 0, timeLimitMs);
}

int v3HTTPPost(HTTPClient* c, uint32_t* status, const char* path, const void* body,
               uint32_t bodyLength, uint32_t timeLimitMs) {
  v3NetStartup();
  return SendRequest(c, status, true, path, body, bodyLength, timeLimitMs);
}

int v3HTTPRead(void* buffer, uint32_t* count, HTTPClient* c, uint32_t wanted,
               uint32_t timeLimitMs) {
  if (count) *count = 0;
  if (!c) return HTTP_ERR_ARGUMENT;
  if (c->state != ConnState::InResponse) return HTTP_ERR_STATE;
  if (wanted == 0) return HTTP_OK;
  if (!buffer) return HTTP_ERR_ARGUMENT;
  const Deadline deadline = StartDeadline(timeLimitMs);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t delivered = 0;
  auto report = [&] {
    if (count) *count = delivered;
    return HTTP_OK;
  };

  switch (c->bodyMode) {
    case BodyMode::NoStatusLine:
    case BodyMode::UntilClose: {
      uint32_t got = 0;
      int rc = Take(c, out, wanted, &got, deadline);
      delivered = got;
      if (rc != NET_OK && got == 0) DropConnection(c);
      return report();
    }
    case BodyMode::ContentLength: {
      if (c->remaining == 0) {
        c->state = ConnState::Connected;
        return report();
      }
      uint32_t ask = wanted < c->remaining ? wanted : c->remaining;
      uint32_t got = 0;
      int rc = Take(c, out, ask, &got, deadline);
      delivered = got;
      c->remaining -= got;
      if (rc != NET_OK && got == 0) DropConnection(c);
      return report();
    }
    case BodyMode::Chunked: {
      if (c->remaining == 0) {
        if (ReadChunkSize(c, deadline) != HTTP_OK) {
          DropConnection(c);
          return report();
        }
        if (c->remaining == 0) {
          c->state = ConnState::Connected;
          return report();
        }
      }
      while (delivered < wanted) {
        uint32_t ask = wanted - delivered;
        if (ask > c->remaining) ask = c->remaining;
        uint32_t got = 0;
        int rc = Take(c, out + delivered, ask, &got, deadline);
        delivered += got;
        c->remaining -= got;
        if (rc != NET_OK) {
          // Nothing more can come in this call; with nothing at all the
          // connection is given up.
          if (got == 0) DropConnection(c);
          return report();
        }
        if (c->remaining == 0) {
          // Read the next size line at once so the end of the body is seen
          // in the same call.
          if (ReadChunkSize(c, deadline) != HTTP_OK) {
            DropConnection(c);
            return report();
          }
          if (c->remaining == 0) {
            c->state = ConnState::Connected;
            return report();
          }
        }
      }
      return report();
    }
  }
  return report();
}

int v3HTTPBodyEnded(const HTTPClient* c) {
  if (!c || c->state != ConnState::InResponse) return 1;
  if (c->bodyMode == BodyMode::ContentLength && c->remaining == 0) return 1;
  const bool readAhead = c->head.ready && v3BufferCount(&c->head.buffer) > 0;
  return !c->socket.open && !readAhead ? 1 : 0;
}

int v3HTTPClose(HTTPClient* c) {
  if (!c) return HTTP_ERR_ARGUMENT;
  ClearRecord(c);
  return HTTP_OK;
}

const char* v3HTTPURLProblem(const char* url) {
  if (!url) return "there is no URL";
  ParsedURL parsed;
  return ParseURL(url, &parsed);
}

const char* v3HTTPPathProblem(const char* path) {
  if (!path) return "there is no path";
  return CleanText(path, std::strlen(path)) ? nullptr : "the path holds a control character or a blank";
}
