// The PROXY protocol header (versions 1 and 2) that a load balancer such as
// HAProxy (`send-proxy` / `send-proxy-v2`) puts in front of a connection
// it passes on, naming the client it came from. A pure function of the
// bytes received so far (no socket, no clock), so that it can be tested
// and fuzzed alone; the server reads it only on listeners marked for it,
// since anyone could send one.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string_view>

namespace kitserver {

// Bytes of the longest header accepted: a version 1 line is at most 107;
// a version 2 header is 16 bytes and its address block, whose type-length
// values beyond the addresses are skipped.
constexpr size_t PROXY_V1_MAX = 107;
constexpr size_t PROXY_V2_MAX = 16 + 1024;

struct ProxyHeader {
  size_t size = 0;     // bytes of the header; the request follows
  bool local = false;  // no client named (a balancer's own check, or UNKNOWN): keep the connection's address
  sockaddr_storage source{};  // the client's address and port, when !local
  int version = 0;     // 1 or 2
};

constexpr int PROXY_COMPLETE = 0;
constexpr int PROXY_INCOMPLETE = -1;  // more bytes are needed
constexpr int PROXY_REFUSED = -2;     // not a header this server takes: the connection closes

// Parses the header at the start of `in`. Returns PROXY_COMPLETE with *out
// filled; PROXY_INCOMPLETE while what has come is the start of a header
// that may still be valid; PROXY_REFUSED for anything else: no header, a
// malformed one, a version 1 line over 107 bytes or not ending in CR LF,
// addresses that do not parse, a version 2 header of another version or
// command, of a family other than unspecified, TCP over IPv4 or TCP over
// IPv6, or longer than PROXY_V2_MAX. Thread-safe.
int ParseProxyHeader(std::string_view in, ProxyHeader* out);

}  // namespace kitserver
