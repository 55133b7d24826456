// Parsing of the run command's options.
#include "tools/server/options.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kitserver {
namespace {

// Turns the run command's arguments into a filled RunOptions and then fits the connection bound to
// the process's descriptor limit. ParseRunOptions walks the arguments once, passing numbers
// through the strict parsers here and addresses through ResolveListen, and stops at the first bad
// one. What depends on several options, such as the required ports and the default name, is
// settled after the loop. FitToDescriptors must run after parsing, since it counts the resolved
// addresses and reads maxConnectionsAsked.
bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

// Accepts a whole decimal number within low..high, both ends included. On failure *out keeps its
// old value, so callers that pass n then store 0 before the error return.
bool ParseCount(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old error would otherwise look like an overflow
  // here.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

bool ResolveListen(const std::string& text, std::vector<sockaddr_storage>* out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that getaddrinfo does not list the same address again for each of the
  // others.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // No service is passed, so the ports stay 0 and the caller of Listen supplies them.
  if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) return false;
  for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    // Zeroed first because the duplicate check compares the whole storage, including the bytes
    // past ai_addrlen.
    sockaddr_storage a{};
    memcpy(&a, r->ai_addr, r->ai_addrlen);
    bool seen = false;
    for (const sockaddr_storage& b : *out) seen = seen || memcmp(&a, &b, sizeof a) == 0;
    if (!seen) out->push_back(a);
  }
  freeaddrinfo(res);
  // "::" already takes IPv4 as well; a separate 0.0.0.0 would collide.
  bool anyV6 = false;
  for (const sockaddr_storage& a : *out)
    anyV6 = anyV6 || (a.ss_family == AF_INET6 &&
                      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr));
  if (anyV6)
    out->erase(std::remove_if(out->begin(), out->end(), [](const sockaddr_storage& a) { return a.ss_family == AF_INET; }),
               out->end());
  return !out->empty();
}

// On a return of 2, *o may be partly filled. A repeated option replaces its earlier value, except
// --lab, which adds to a list.
int ParseRunOptions(int argc, char** argv, RunOptions* o, std::string* message, bool* withUsage) {
  *withUsage = false;
  message->clear();
  if (argc < 1) return *withUsage = true, 2;
  o->project = argv[0];
  bool listenGiven = false;
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    if (opt == "--quiet") {
      o->quiet = true;
      continue;
    }
    // The next argument is taken as the value whatever it looks like: "--log --quiet" logs to a
    // file named "--quiet".
    if (i + 1 >= argc) return *message = "vnxserver: " + opt + " needs a value\n", 2;
    const char* v = argv[++i];
    bool ok = true;
    long n = 0;
    if (opt == "--listen") {
      o->listenText = v;
      listenGiven = true;
      ok = ResolveListen(v, &o->listenAddresses);
    } else if (opt == "--metrics-listen") {
      // ADDR:PORT, the address as --listen takes it ([v6]:port for IPv6).
      std::string text = v;
      // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:9100"
      // gives host "[::1]", then "::1" once the brackets are off, and port 9100.
      const size_t colon = text.rfind(':');
      ok = colon != std::string::npos && colon > 0 && ParsePort(text.c_str() + colon + 1, &o->metricsPort);
      std::string host = ok ? text.substr(0, colon) : "";
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      ok = ok && ResolveListen(host, &o->metricsAddresses);
      o->metricsListenText = text;
    } else if (opt == "--log") {
      ok = *v != '\0';
      o->logPath = v;
    } else if (opt == "--drain-seconds") {
      ok = ParseCount(v, 0, 86400, &o->drainSeconds);
    } else if (opt == "--name") {
      // Printable ASCII, as a metrics label carries it.
      ok = *v != '\0' && strlen(v) <= 128;
      // Bytes above 126 fail whether char is signed or not: they are negative or too large.
      for (const char* c = v; ok && *c != '\0'; c++) ok = *c > ' ' && *c < 127 && *c != '"' && *c != '\\';
      o->name = v;
    } else if (opt == "--proxy-listen") {
      o->proxyListenText = v;
      ok = ResolveListen(v, &o->proxyListenAddresses);
    } else if (opt == "--head-timeout" || opt == "--idle-timeout" || opt == "--rate-window") {
      // Whole seconds, or milliseconds with "ms" (the tests' short windows).
      char* end = nullptr;
      errno = 0;
      const long long t = strtoll(v, &end, 10);
      const bool ms = end != nullptr && strcmp(end, "ms") == 0;
      // Both units end at one day. "2" is stored as 2000 and "1500ms" as 1500; 0 is refused.
      ok = errno == 0 && end != v && (*end == '\0' || ms) && t >= 1 && t <= (ms ? 86400000LL : 86400LL);
      const int64_t value = ms ? t : t * 1000;
      (opt == "--head-timeout" ? o->headTimeoutMs : opt == "--idle-timeout" ? o->idleTimeoutMs : o->rateWindowMs) =
          value;
    } else if (opt == "--min-rate") {
      ok = ParseCount(v, 0, 1000000000, &n);
      o->minRate = size_t(n);
    } else if (opt == "--advertise") {
      in_addr a{};
      ok = inet_pton(AF_INET, v, &a) == 1 && a.s_addr != 0;
      o->advertise = ntohl(a.s_addr);
      o->advertiseText = v;
    } else if (opt == "--assign-port") {
      ok = ParsePort(v, &o->ports[0]);
    } else if (opt == "--assign2-port") {
      ok = ParsePort(v, &o->ports[1]);
    } else if (opt == "--work-port") {
      ok = ParsePort(v, &o->ports[2]);
    } else if (opt == "--threads") {
      ok = ParseCount(v, 1, 1024, &n);
      o->threads = int(n);
    } else if (opt == "--pollers") {
      ok = ParseCount(v, 1, 64, &n);
      o->pollers = int(n);
    } else if (opt == "--max-connections") {
      // The minimum is 1, as 0 stands for "not asked" in FitToDescriptors.
      ok = ParseCount(v, 1, 1000000, &o->maxConnectionsAsked);
    } else if (opt == "--per-address") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->perAddress = size_t(n);
    } else if (opt == "--id-rate") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->idRate = double(n);
    } else if (opt == "--per-client") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->perClient = int(n);
    } else if (opt == "--per-user") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->shares.perUser = int(n);
    } else if (opt == "--units-per-address") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->shares.perAddress = int(n);
    } else if (opt == "--ids-per-address") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->shares.idsPerAddress = int(n);
    } else if (opt == "--id-window") {
      ok = ParseCount(v, 1, 31536000, &n);
      o->shares.idWindowSeconds = n;
    } else if (opt == "--lab") {
      LabNetwork lab;
      ok = ParseLab(v, &lab);
      if (ok) o->shares.labs.push_back(lab);
    } else if (opt == "--db-timeout") {
      ok = ParseCount(v, 1, 31536000, &o->dbTimeout);
    } else if (opt == "--work-rate") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->workRate = double(n);
    } else if (opt == "--address-work-rate") {
      ok = ParseCount(v, 0, 1000000, &n);
      o->addressWorkRate = double(n);
    } else {
      *withUsage = true;
      return *message = "vnxserver: unknown option " + opt + "\n", 2;
    }
    if (!ok) return *message = "vnxserver: bad value for " + opt + ": " + v + "\n", 2;
  }
  if (!o->proxyListenAddresses.empty()) listenGiven = true;
  // ParsePort never yields 0, so a 0 here means the port was not given.
  if (!listenGiven || o->ports[0] == 0 || o->ports[1] == 0 || o->ports[2] == 0)
    return *message = "vnxserver: run needs --listen (or --proxy-listen) and all three ports\n", 2;
  o->workPort = o->ports[2];
  if (o->name.empty()) {
    char host[256] = "";
    // The array starts zeroed and its last byte is withheld from gethostname, so a cut name still
    // ends in a null.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') strcpy(host, "localhost");
    o->name = std::string(host) + ":" + std::to_string(o->workPort);
  }
  return 0;
}

void FitToDescriptors(RunOptions* o) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If raising fails, lim keeps the soft limit in force and the bound is computed from that.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const size_t reserve =
      64 + 3 * (o->listenAddresses.size() + o->proxyListenAddresses.size()) + o->metricsAddresses.size();
  // Compared before subtracting, because the unsigned difference would wrap; the result is at
  // least 16. With a limit of 4096 and one listen address the reserve is 67, which leaves 4029.
  const size_t allowed = lim.rlim_cur > reserve + 16 ? size_t(lim.rlim_cur) - reserve : 16;
  o->maxConnections = o->maxConnectionsAsked > 0 ? std::min(size_t(o->maxConnectionsAsked), allowed) : allowed;
}

}  // namespace kitserver
