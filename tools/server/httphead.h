// HTTP/1.x as the project server speaks it: the parser of a request head,
// a pure function of the bytes received so far (no socket, no clock), and
// the heads of the responses it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kitserver {

constexpr size_t MAX_HEAD = 16384;  // a request head's bytes, blank line excluded

// What a whole request head says.
struct RequestHead {
  std::string method;   // "GET", "HEAD" or "POST"
  std::string target;   // origin form: an absolute form's scheme and host dropped
  bool keep = false;    // the connection stays open after the reply
  size_t length = 0;    // the body's bytes (0 for GET and HEAD)
  size_t headSize = 0;  // bytes of the head, its blank line included
  int status = 0;       // when refused: the HTTP status to answer with
};

constexpr int HEAD_COMPLETE = 0;
constexpr int HEAD_INCOMPLETE = -1;  // more bytes are needed
constexpr int HEAD_REFUSED = -2;     // head->status says how to answer; the connection closes

// Parses the request head at the start of `in` (the bytes received on a
// connection and not yet taken). maxBody: the largest body accepted.
// Returns HEAD_COMPLETE with *head filled (the body, head->length bytes,
// follows head->headSize bytes in); HEAD_INCOMPLETE when the head has not
// all arrived and may still be acceptable; HEAD_REFUSED with head->status
// set (400 malformed, 405 a method other than GET, HEAD and POST, 411 a
// POST without Content-Length, 413 a body over maxBody, 431 a head over
// MAX_HEAD, 501 a transfer coding). Thread-safe.
int ParseRequestHead(std::string_view in, size_t maxBody, RequestHead* head);

// A whole response: status line, Content-Type, Content-Length, Retry-After
// for 503, Connection, then the body. headOnly: the head alone, announcing
// `length` bytes (the answer to HEAD). Thread-safe.
std::string Response(int status, const std::string& body, bool keep, bool headOnly = false, size_t length = 0);

}  // namespace kitserver
