// The request-head parser and the response heads of the project server.
#include "tools/server/httphead.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kitserver {
namespace {

std::string Lower(std::string t) {
  for (char& ch : t) ch = char(tolower(uint8_t(ch)));
  return t;
}

std::string Trim(const std::string& t) {
  size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
  return a == std::string::npos ? "" : t.substr(a, b - a + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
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

}  // namespace

int ParseRequestHead(std::string_view in, size_t maxBody, RequestHead* out) {
  *out = RequestHead{};
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return in.size() > MAX_HEAD ? Refused(out, 431) : HEAD_INCOMPLETE;
  if (end > MAX_HEAD) return Refused(out, 431);
  const std::string head(in.substr(0, end));
  out->headSize = end + 4;
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return Refused(out, 400);
  out->method = line.substr(0, sp1);
  out->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refused(out, 400);
  // Absolute form (as sent to a proxy, and by the client): drop scheme and host.
  if (Lower(out->target.substr(0, 7)) == "http://") {
    size_t slash = out->target.find('/', 7);
    out->target = slash == std::string::npos ? "/" : out->target.substr(slash);
  }
  out->keep = version == "HTTP/1.1";
  long long length = -1;
  bool chunked = false;
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(Trim(h.substr(0, colon))), value = Trim(h.substr(colon + 1));
    if (name == "content-length") {
      char* endp = nullptr;
      errno = 0;
      length = strtoll(value.c_str(), &endp, 10);
      if (errno != 0 || endp == value.c_str() || *endp != '\0' || length < 0) return Refused(out, 400);
    } else if (name == "transfer-encoding") {
      chunked = Lower(value) != "identity";
    } else if (name == "connection") {
      std::string v = Lower(value);
      if (v.find("close") != std::string::npos) out->keep = false;
      if (v.find("keep-alive") != std::string::npos) out->keep = true;
    }
  }
  if (chunked) return Refused(out, 501);
  if (out->method == "GET" || out->method == "HEAD") return HEAD_COMPLETE;
  if (out->method != "POST") return Refused(out, 405);
  if (length < 0) return Refused(out, 411);
  if (size_t(length) > maxBody) return Refused(out, 413);
  out->length = size_t(length);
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
