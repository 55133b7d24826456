// The PROXY protocol header's parser.
#include "tools/server/proxyheader.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace kitserver {
namespace {

constexpr char V2_SIGNATURE[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr std::string_view V1_PREFIX = "PROXY ";

// True when `in` is the start of `whole` (or all of it).
bool StartsAs(std::string_view in, std::string_view whole) {
  const size_t n = in.size() < whole.size() ? in.size() : whole.size();
  return in.substr(0, n) == whole.substr(0, n);
}

// A port as version 1 writes it: 1 to 5 digits, no sign, at most 65535.
bool Port(std::string_view t, uint16_t* port) {
  if (t.empty() || t.size() > 5 || (t.size() > 1 && t[0] == '0')) return false;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

int ParseV1(std::string_view in, ProxyHeader* out) {
  const size_t end = in.find("\r\n");
  if (end == std::string_view::npos) {
    // A bare LF, or no end within the longest line, is no header.
    if (in.find('\n') != std::string_view::npos || in.size() >= PROXY_V1_MAX) return PROXY_REFUSED;
    return PROXY_INCOMPLETE;
  }
  if (end + 2 > PROXY_V1_MAX) return PROXY_REFUSED;
  std::string_view line = in.substr(V1_PREFIX.size(), end - V1_PREFIX.size());
  if (line.find_first_of("\r\n") != std::string_view::npos) return PROXY_REFUSED;
  out->version = 1;
  out->size = end + 2;
  // "UNKNOWN" may be followed by anything: the connection's own address stands.
  if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") {
    out->local = true;
    return PROXY_COMPLETE;
  }
  std::string_view fields[5];
  size_t count = 0;
  while (count < 5) {
    const size_t sp = line.find(' ');
    fields[count++] = line.substr(0, sp);
    if (sp == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(sp + 1);
  }
  if (count != 5 || !line.empty()) return PROXY_REFUSED;
  const bool v4 = fields[0] == "TCP4", v6 = fields[0] == "TCP6";
  if (!v4 && !v6) return PROXY_REFUSED;
  const std::string source(fields[1]), destination(fields[2]);
  uint16_t sourcePort = 0, destinationPort = 0;
  if (!Port(fields[3], &sourcePort) || !Port(fields[4], &destinationPort)) return PROXY_REFUSED;
  out->source = sockaddr_storage{};
  if (v4) {
    sockaddr_in& a = reinterpret_cast<sockaddr_in&>(out->source);
    in_addr ignored{};
    if (inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1 ||
        inet_pton(AF_INET, destination.c_str(), &ignored) != 1)
      return PROXY_REFUSED;
    a.sin_family = AF_INET;
    a.sin_port = htons(sourcePort);
  } else {
    sockaddr_in6& a = reinterpret_cast<sockaddr_in6&>(out->source);
    in6_addr ignored{};
    if (inet_pton(AF_INET6, source.c_str(), &a.sin6_addr) != 1 ||
        inet_pton(AF_INET6, destination.c_str(), &ignored) != 1)
      return PROXY_REFUSED;
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(sourcePort);
  }
  out->local = false;
  return PROXY_COMPLETE;
}

int ParseV2(std::string_view in, ProxyHeader* out) {
  if (in.size() < 16) return PROXY_INCOMPLETE;
  const uint8_t versionCommand = uint8_t(in[12]), family = uint8_t(in[13]);
  const size_t length = size_t(uint8_t(in[14])) << 8 | uint8_t(in[15]);
  if (versionCommand >> 4 != 2) return PROXY_REFUSED;
  const unsigned command = versionCommand & 0x0F;
  if (command > 1) return PROXY_REFUSED;
  if (16 + length > PROXY_V2_MAX) return PROXY_REFUSED;
  // The address block must fit its family before the rest matters.
  const size_t need = family == 0x11 ? 12 : family == 0x21 ? 36 : 0;
  if (family != 0x00 && family != 0x11 && family != 0x21) return PROXY_REFUSED;
  if (length < need) return PROXY_REFUSED;
  if (in.size() < 16 + length) return PROXY_INCOMPLETE;
  out->version = 2;
  out->size = 16 + length;
  // LOCAL (the balancer's own connection, such as a check) or no address
  // family: the connection's own address stands.
  if (command == 0 || family == 0x00) {
    out->local = true;
    return PROXY_COMPLETE;
  }
  const char* block = in.data() + 16;
  out->source = sockaddr_storage{};
  if (family == 0x11) {
    sockaddr_in& a = reinterpret_cast<sockaddr_in&>(out->source);
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr, block, 4);       // source address, then destination
    memcpy(&a.sin_port, block + 8, 2);   // source port, network order
  } else {
    sockaddr_in6& a = reinterpret_cast<sockaddr_in6&>(out->source);
    a.sin6_family = AF_INET6;
    memcpy(&a.sin6_addr, block, 16);
    memcpy(&a.sin6_port, block + 32, 2);
  }
  out->local = false;
  return PROXY_COMPLETE;
}

}  // namespace

int ParseProxyHeader(std::string_view in, ProxyHeader* out) {
  *out = ProxyHeader{};
  const std::string_view signature(V2_SIGNATURE, sizeof V2_SIGNATURE);
  if (in.empty()) return PROXY_INCOMPLETE;
  if (StartsAs(in, signature)) return in.size() < signature.size() ? PROXY_INCOMPLETE : ParseV2(in, out);
  if (StartsAs(in, V1_PREFIX)) return in.size() < V1_PREFIX.size() ? PROXY_INCOMPLETE : ParseV1(in, out);
  return PROXY_REFUSED;
}

}  // namespace kitserver
