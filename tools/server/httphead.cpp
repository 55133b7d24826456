// The request-head parser and the response heads of the project server.
#include "tools/server/httphead.h"

#include <cctype>
#include <cstdio>

namespace kitserver {
namespace {

std::string Lower(std::string_view t) {
  std::string out(t);
  for (char& ch : out) ch = char(tolower(uint8_t(ch)));
  return out;
}

std::string_view Trim(std::string_view t) {
  size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
  return a == std::string_view::npos ? std::string_view() : t.substr(a, b - a + 1);
}

// A token character (methods and header names).
bool IsToken(char ch) {
  if (isalnum(uint8_t(ch))) return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++)
    if (*p == ch) return true;
  return false;
}

bool IsTokenText(std::string_view t) {
  if (t.empty()) return false;
  for (char ch : t)
    if (!IsToken(ch)) return false;
  return true;
}

// A control character that may not appear in a target or a field value.
bool IsControl(char ch) { return (uint8_t(ch) < 0x20 && ch != '\t') || ch == 0x7F; }

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

int Refused(RequestHead* head, int status) {
  head->status = status;
  return HEAD_REFUSED;
}

// Checks one header line (no line end); records what the framing needs.
struct Framing {
  int lengths = 0, encodings = 0;
  long long length = -1;
  bool expectOther = false, expectContinue = false;
};

int HeaderLine(std::string_view line, Framing* f, RequestHead* out) {
  // A line beginning with a blank would continue the one before it (an
  // obsolete folding), which a proxy may read otherwise.
  if (line[0] == ' ' || line[0] == '\t') return Refused(out, 400);
  const size_t colon = line.find(':');
  // No blank may stand between the name and its colon.
  if (colon == std::string_view::npos || !IsTokenText(line.substr(0, colon))) return Refused(out, 400);
  const std::string name = Lower(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  for (char ch : value)
    if (IsControl(ch)) return Refused(out, 400);
  if (name == "content-length") {
    if (++f->lengths > 1 || value.empty() || value.size() > 18) return Refused(out, 400);
    long long n = 0;
    for (char ch : value) {
      if (ch < '0' || ch > '9') return Refused(out, 400);
      n = n * 10 + (ch - '0');
    }
    f->length = n;
  } else if (name == "transfer-encoding") {
    f->encodings++;
  } else if (name == "expect") {
    if (Lower(value) == "100-continue") f->expectContinue = true;
    else f->expectOther = true;
  } else if (name == "connection") {
    const std::string v = Lower(value);
    if (v.find("close") != std::string::npos) out->keep = false;
    if (v.find("keep-alive") != std::string::npos) out->keep = true;
  }
  return HEAD_COMPLETE;
}

// The request line: method SP target SP version, one space each.
int RequestLine(std::string_view line, RequestHead* out, bool* http11) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Refused(out, 400);
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (!IsTokenText(method) || target.empty()) return Refused(out, 400);
  for (char ch : target)
    if (IsControl(ch) || ch == '\t') return Refused(out, 400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refused(out, 400);
  out->method = std::string(method);
  out->target = std::string(target);
  // Absolute form (as sent to a proxy, and by the client): drop scheme and host.
  if (Lower(out->target.substr(0, 7)) == "http://") {
    size_t slash = out->target.find('/', 7);
    out->target = slash == std::string::npos ? "/" : out->target.substr(slash);
  }
  *http11 = version == "HTTP/1.1";
  out->keep = *http11;
  return HEAD_COMPLETE;
}

}  // namespace

int ParseRequestHead(std::string_view in, size_t maxBody, RequestHead* out) {
  *out = RequestHead{};
  // One pass over the lines as far as they have come: every line end must
  // be CR LF, so a bare CR or LF is refused at once. Sizes count from the
  // first byte, empty lines before the request line included.
  size_t at = 0;
  while (in.size() - at >= 2 && in[at] == '\r' && in[at + 1] == '\n') at += 2;
  size_t lineStart = at;
  bool sawRequestLine = false, http11 = false;
  Framing f;
  for (;; at++) {
    if (at > MAX_HEAD + 4) return Refused(out, 431);
    if (at == in.size()) return HEAD_INCOMPLETE;
    const char ch = in[at];
    if (ch == '\n') return Refused(out, 400);  // a LF without its CR
    if (ch != '\r') continue;
    if (at + 1 == in.size()) return HEAD_INCOMPLETE;
    if (in[at + 1] != '\n') return Refused(out, 400);  // a CR without its LF
    const std::string_view line = in.substr(lineStart, at - lineStart);
    at++;
    lineStart = at + 1;
    if (!sawRequestLine) {
      if (RequestLine(line, out, &http11) != HEAD_COMPLETE) return HEAD_REFUSED;
      sawRequestLine = true;
      continue;
    }
    if (line.empty()) break;  // the blank line: the head is whole
    if (HeaderLine(line, &f, out) != HEAD_COMPLETE) return HEAD_REFUSED;
  }
  if (lineStart - 4 > MAX_HEAD) return Refused(out, 431);
  out->headSize = lineStart;
  // One reading of the body's length only.
  if (f.encodings > 1 || (f.encodings > 0 && f.lengths > 0)) return Refused(out, 400);
  if (f.encodings > 0) return Refused(out, 501);
  if (f.expectOther) return Refused(out, 417);
  if (out->method == "GET" || out->method == "HEAD") {
    if (f.length > 0) return Refused(out, 400);
    return HEAD_COMPLETE;
  }
  if (out->method != "POST") return Refused(out, 405);
  if (f.length < 0) return Refused(out, 411);
  if (size_t(f.length) > maxBody) return Refused(out, 413);
  out->length = size_t(f.length);
  // An HTTP/1.0 client cannot take an interim response: its expectation is
  // ignored.
  out->expectContinue = f.expectContinue && http11 && out->length > 0;
  return HEAD_COMPLETE;
}

std::string Response(int status, const std::string& body, bool keep, bool headOnly, size_t length) {
  char head[300];
  snprintf(head, sizeof head,
           "HTTP/1.1 %d %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %zu\r\n%sConnection: %s\r\n\r\n",
           status, Reason(status), headOnly ? length : body.size(), status == 503 ? "Retry-After: 60\r\n" : "",
           keep ? "keep-alive" : "close");
  return headOnly ? std::string(head) : head + body;
}

}  // namespace kitserver
