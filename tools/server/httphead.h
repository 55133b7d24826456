// HTTP/1.x as the project server speaks it: the parser of a request head,
// a pure function of the bytes received so far (no socket, no clock), and
// the heads of the responses it sends.
//
// The parser is strict, since the server faces anyone and may sit behind a
// proxy that must read every request the same way: every line ends in CR
// LF (a bare CR or LF is refused as soon as it arrives, not once the head
// is whole), a header name is a token directly followed by its colon, a
// value holds no control character but HTAB, lines are never folded, and
// the body's framing has one reading only: one Content-Length of digits,
// no Transfer-Encoding (this server takes none), never both, no body on
// GET or HEAD.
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
  size_t headSize = 0;  // bytes of the head, its blank line included (and empty lines before it)
  bool expectContinue = false;  // an HTTP/1.1 POST that waits for "100 Continue" before its body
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
// set: 400 malformed (above; decided at the first byte that makes the head
// wrong, whatever follows), 405 a method other than GET, HEAD and POST,
// 411 a POST without Content-Length, 413 a body over maxBody, 417 an
// expectation other than 100-continue, 431 a head over MAX_HEAD, 501 a
// transfer coding. Empty lines before the request line are skipped.
// Thread-safe.
int ParseRequestHead(std::string_view in, size_t maxBody, RequestHead* head);

// The interim response that tells a client waiting with "Expect:
// 100-continue" to send its body.
constexpr char CONTINUE_RESPONSE[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A whole response: status line, Content-Type, Content-Length, Retry-After
// for 503, Connection, then the body. headOnly: the head alone, announcing
// `length` bytes (the answer to HEAD). Thread-safe.
std::string Response(int status, const std::string& body, bool keep, bool headOnly = false, size_t length = 0);

}  // namespace kitserver
