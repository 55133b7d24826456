// vnxserver: the reference project server. One program is the project's
// assignment server (user IDs, assignments), work server (work units,
// results) and web server for core bundles, with its state in a SQLite
// project database (projectdb.h).
//
// Every listening port answers every request: the client posts its work
// request to the port on which the assignment server answered, and its
// results to the port named in the unit's header (the work port); core
// bundles are served on GET /cores/Core_<hex>.vnx.
//
// Connections: one poller thread accepts and watches idle keep-alive
// connections; a pool of worker threads, each with its own database
// connection, serves one request at a time and hands the connection back,
// so a slow upload holds one worker and nothing else.
#include <arpa/inet.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/projectdb.h"
#include "tools/records.h"
#include "tools/workunit.h"

namespace {

using kit::GetBE;
using kit::PutBE;

const char USAGE[] =
    "Usage:\n"
    "  vnxserver init <dir>\n"
    "      Creates a project: <dir>/project.db and <dir>/cores/.\n"
    "  vnxserver add-core <dir> <core number> <bundle>\n"
    "      Publishes a signed core bundle (made by vnxsign bundle) for a core\n"
    "      number (decimal, or hexadecimal with 0x).\n"
    "  vnxserver add-units <dir> <count> [--core N] [--bodies B] [--steps S]\n"
    "                      [--frames F] [--deadline SECONDS]\n"
    "      Adds N-body work units (defaults: the only published core, 64 bodies,\n"
    "      4000 steps, 20 progress frames or one per step when fewer, deadline\n"
    "      259200 s; 0 means no deadline).\n"
    "  vnxserver run <dir> --listen <IPv4> --assign-port P --assign2-port P2\n"
    "                --work-port P3 [--threads N]\n"
    "      Serves until SIGTERM or SIGINT. Clients point their primary and\n"
    "      secondary assignment servers at P and P2; results and core bundles\n"
    "      go to P3. Prints \"vnxserver: ready\" once it listens.\n"
    "  vnxserver report <dir>\n"
    "      Prints the units, the results that came back and the replies sent.\n";

constexpr size_t AS_REQUEST_SIZE = 432;
constexpr size_t ASSIGN_REPLY_SIZE = 260;
constexpr size_t HEADER_SIZE = 512;
constexpr size_t MAX_PAYLOAD = 2097152;
constexpr size_t MAX_BODY = HEADER_SIZE + MAX_PAYLOAD + 4096;
constexpr size_t MAX_HEAD = 16384;
constexpr int REQUEST_TIMEOUT_MS = 60000;  // one whole request, head and body
constexpr int IDLE_TIMEOUT_MS = 30000;     // a kept-alive connection between requests
constexpr char CORE_NAME[] = "Vornex N-body sample core";

// ---------------------------------------------------------------------------
// Shared server state.

struct Conn {
  int fd;
  uint16_t port;         // the local port it came in on
  std::string pending;   // bytes read past the last request
  int64_t idleSince;     // ms, steady clock
};

struct Server {
  std::string dir;
  std::string listenText;
  uint32_t listenAddress = 0;  // host order
  uint16_t ports[3] = {0, 0, 0};
  uint16_t workPort = 0;
  int threads = 32;
  std::atomic<bool> stop{false};
  int wake[2] = {-1, -1};
  std::vector<int> listeners;

  std::mutex lock;  // ready and returned
  std::condition_variable readyCv;
  std::deque<Conn> ready;     // to be served by a worker
  std::vector<Conn> returned; // back from a worker, to be watched again
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Wake(Server* s) {
  char c = 1;
  while (write(s->wake[1], &c, 1) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// Packets.

std::string FieldText(const std::string& body, size_t offset, size_t size) {
  const char* p = body.data() + offset;
  return std::string(p, strnlen(p, size));
}

void PutText(std::string& out, size_t offset, size_t size, const std::string& text) {
  if (text.size() < size) memcpy(out.data() + offset, text.data(), text.size());
}

std::string IdReply(kit::ProjectDb* db, const std::string& req, uint16_t port) {
  uint64_t id = 0;
  if (kit::AddUser(db, FieldText(req, 48, 64), FieldText(req, 112, 64), port, &id) != 0) return "";
  std::string out(8, '\0');
  PutBE(out, 0, id, 8);
  return out;
}

std::string AssignReply(Server* s, kit::ProjectDb* db, uint16_t port) {
  int available = kit::UnitsAvailable(db);
  if (available < 0) return "";
  std::string out(ASSIGN_REPLY_SIZE, '\0');
  if (available == 1) PutBE(out, 0, s->listenAddress, 4);
  PutText(out, 4, 127, s->listenText + ":" + std::to_string(s->workPort) + "/cores");
  PutText(out, 132, 128, available == 1 ? "Work is waiting for you. Thank you for helping!"
                                        : "No work units right now; please try again later.");
  kit::RecordReply(db, 10, available == 1 ? 200 : 0, 0, port);
  return out;
}

std::string WorkReply(Server* s, kit::ProjectDb* db, const std::string& req, uint16_t port) {
  kit::UnitGrant grant;
  int rc = kit::GrantUnit(db, GetBE(req, 288, 8), uint32_t(GetBE(req, 84, 4)), FieldText(req, 160, 64), port, &grant);
  if (rc < 0) return "";
  std::string out(HEADER_SIZE, '\0');
  if (rc == 1) {  // nothing to hand out: a header the client takes as a refusal
    PutBE(out, 0, kit::REPLY_UNIT_PROBLEM, 4);
    return out;
  }
  PutBE(out, 0, 200, 4);
  PutBE(out, 4, grant.core, 4);
  PutBE(out, 8, 1, 4);
  PutBE(out, 12, grant.payload.size(), 4);
  // The results server's address and port are little-endian.
  for (int i = 0; i < 4; i++) {
    out[88 + i] = char(s->listenAddress >> (8 * i));
    out[92 + i] = char(uint32_t(s->workPort) >> (8 * i));
  }
  PutText(out, 96, 64, CORE_NAME);
  PutBE(out, 320, uint32_t(grant.deadlineSeconds), 4);
  return out + grant.payload;
}

std::string ResultsReply(kit::ProjectDb* db, const std::string& req, uint16_t port) {
  kit::Upload u;
  u.clientKey = GetBE(req, 288, 8);
  u.machine = uint32_t(GetBE(req, 84, 4));
  u.core = uint32_t(GetBE(req, 4, 4));
  u.declaredSize = uint32_t(GetBE(req, 12, 4));
  u.data = req.substr(HEADER_SIZE);
  u.userName = FieldText(req, 160, 64);
  u.port = port;
  int code = kit::TakeResult(db, u);
  if (code < 0) return "";
  std::string out(HEADER_SIZE, '\0');
  PutBE(out, 0, uint32_t(code), 4);
  return out;
}

// The packet reply to a POST body; *status is the HTTP status (200, or 400
// for a body that is no packet, 500 for a database failure).
std::string HandlePacket(Server* s, kit::ProjectDb* db, const std::string& body, uint16_t port, int* status) {
  *status = 400;
  if (body.size() < 4) return "";
  const uint32_t type = uint32_t(GetBE(body, 0, 4));
  std::string reply;
  if (body.size() == AS_REQUEST_SIZE && type == 11) {
    reply = IdReply(db, body, port);
  } else if (body.size() == AS_REQUEST_SIZE && type == 10) {
    reply = AssignReply(s, db, port);
  } else if (body.size() >= HEADER_SIZE && type == 100) {
    reply = WorkReply(s, db, body, port);
  } else if (body.size() >= HEADER_SIZE && type == 300) {
    reply = ResultsReply(db, body, port);
  } else {
    return "";
  }
  *status = reply.empty() ? 500 : 200;
  return reply;
}

// A bundle published under cores/: "/cores/Core_<1..8 hex digits>.vnx"
// and nothing else, so no request can name another file.
bool BundlePath(const std::string& dir, const std::string& target, std::string* path) {
  const std::string prefix = "/cores/Core_", suffix = ".vnx";
  if (target.size() <= prefix.size() + suffix.size() || target.compare(0, prefix.size(), prefix) != 0 ||
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string hex = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  if (hex.size() > 8) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  *path = dir + "/cores/Core_" + hex + ".vnx";
  return true;
}

bool ReadFileBytes(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char piece[65536];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) out->append(piece, n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// ---------------------------------------------------------------------------
// HTTP.

enum class ReadResult { Ok, Closed, Failed };

// Reads more bytes into conn->pending, waiting at most until deadline.
ReadResult ReadMore(Server* s, Conn* c, int64_t deadline) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
      c->pending.append(buf, size_t(n));
      return ReadResult::Ok;
    }
    if (n == 0) return ReadResult::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::Failed;
    int64_t left = deadline - NowMs();
    if (left <= 0 || s->stop.load()) return ReadResult::Failed;
    pollfd p{c->fd, POLLIN, 0};
    poll(&p, 1, int(std::min<int64_t>(left, 250)));
  }
}

bool SendAll(Server* s, int fd, const std::string& data, int64_t deadline) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int64_t left = deadline - NowMs();
    if (left <= 0 || s->stop.load()) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, int(std::min<int64_t>(left, 250)));
  }
  return true;
}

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
    default: return "Error";
  }
}

bool Respond(Server* s, Conn* c, int status, const std::string& body, bool keep, int64_t deadline) {
  char head[256];
  snprintf(head, sizeof head,
           "HTTP/1.1 %d %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n",
           status, Reason(status), body.size(), keep ? "keep-alive" : "close");
  return SendAll(s, c->fd, head + body, deadline);
}

// Serves one request on the connection. Returns true when the connection
// stays open for another one.
bool ServeOne(Server* s, kit::ProjectDb* db, Conn* c) {
  const int64_t deadline = NowMs() + REQUEST_TIMEOUT_MS;
  size_t end;
  while ((end = c->pending.find("\r\n\r\n")) == std::string::npos) {
    if (c->pending.size() > MAX_HEAD) return Respond(s, c, 431, "", false, deadline), false;
    if (ReadMore(s, c, deadline) != ReadResult::Ok) return false;
  }
  std::string head = c->pending.substr(0, end);
  c->pending.erase(0, end + 4);

  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return Respond(s, c, 400, "", false, deadline), false;
  std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
              version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Respond(s, c, 400, "", false, deadline), false;
  // Absolute form (as sent to a proxy, and by the client): drop scheme and host.
  if (Lower(target.substr(0, 7)) == "http://") {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }

  bool keep = version == "HTTP/1.1";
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
      if (errno != 0 || endp == value.c_str() || *endp != '\0' || length < 0)
        return Respond(s, c, 400, "", false, deadline), false;
    } else if (name == "transfer-encoding") {
      chunked = Lower(value) != "identity";
    } else if (name == "connection") {
      std::string v = Lower(value);
      if (v.find("close") != std::string::npos) keep = false;
      if (v.find("keep-alive") != std::string::npos) keep = true;
    }
  }
  if (chunked) return Respond(s, c, 501, "", false, deadline), false;

  if (method == "GET" || method == "HEAD") {
    std::string path, bytes;
    if (!BundlePath(s->dir, target, &path) || !ReadFileBytes(path, &bytes)) {
      kit::RecordReply(db, 0, 404, 0, c->port);
      return Respond(s, c, 404, "", keep, deadline) && keep;
    }
    kit::RecordReply(db, 0, 200, 0, c->port);
    if (method == "HEAD") {
      char h[200];
      snprintf(h, sizeof h, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n", bytes.size(),
               keep ? "keep-alive" : "close");
      return SendAll(s, c->fd, h, deadline) && keep;
    }
    return Respond(s, c, 200, bytes, keep, deadline) && keep;
  }
  if (method != "POST") return Respond(s, c, 405, "", false, deadline), false;
  if (length < 0) return Respond(s, c, 411, "", false, deadline), false;
  if (size_t(length) > MAX_BODY) return Respond(s, c, 413, "", false, deadline), false;
  while (c->pending.size() < size_t(length)) {
    if (ReadMore(s, c, deadline) != ReadResult::Ok) {
      // A body cut short: an upload that still carries its header is
      // answered as incomplete, so the client learns why.
      if (c->pending.size() >= HEADER_SIZE && GetBE(c->pending, 0, 4) == 300) {
        int status = 0;
        std::string reply = HandlePacket(s, db, c->pending, c->port, &status);
        Respond(s, c, status, reply, false, NowMs() + 5000);
      }
      return false;
    }
  }
  std::string body = c->pending.substr(0, size_t(length));
  c->pending.erase(0, size_t(length));
  int status = 0;
  std::string reply = HandlePacket(s, db, body, c->port, &status);
  return Respond(s, c, status, reply, keep && status == 200, deadline) && keep && status == 200;
}

void Worker(Server* s) {
  kit::ProjectDb db;
  if (kit::OpenProject(s->dir, &db) != 0) {
    s->stop.store(true);
    Wake(s);
    return;
  }
  for (;;) {
    Conn c;
    {
      std::unique_lock<std::mutex> guard(s->lock);
      s->readyCv.wait(guard, [s] { return s->stop.load() || !s->ready.empty(); });
      if (s->stop.load()) break;
      c = std::move(s->ready.front());
      s->ready.pop_front();
    }
    bool keep = ServeOne(s, &db, &c);
    // Requests sent back to back are served at once.
    while (keep && c.pending.find("\r\n\r\n") != std::string::npos) keep = ServeOne(s, &db, &c);
    if (!keep) {
      close(c.fd);
      continue;
    }
    c.idleSince = NowMs();
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->returned.push_back(std::move(c));
    }
    Wake(s);
  }
  kit::CloseProject(&db);
}

void Poller(Server* s) {
  std::vector<Conn> idle;
  std::vector<pollfd> fds;
  while (!s->stop.load()) {
    {
      std::lock_guard<std::mutex> guard(s->lock);
      for (Conn& c : s->returned) idle.push_back(std::move(c));
      s->returned.clear();
    }
    fds.clear();
    fds.push_back({s->wake[0], POLLIN, 0});
    for (int l : s->listeners) fds.push_back({l, POLLIN, 0});
    for (const Conn& c : idle) fds.push_back({c.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char buf[256];
      while (read(s->wake[0], buf, sizeof buf) > 0) {
      }
    }
    std::vector<Conn> toServe;
    for (size_t i = 0; i < s->listeners.size(); i++) {
      if (!(fds[1 + i].revents & POLLIN)) continue;
      for (;;) {
        sockaddr_in local{};
        int fd = accept4(s->listeners[i], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          // Out of descriptors: the listener stays readable, so pause
          // instead of spinning until connections close.
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          break;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socklen_t len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        toServe.push_back(Conn{fd, ntohs(local.sin_port), "", 0});
      }
    }
    const int64_t now = NowMs();
    std::vector<Conn> still;
    const size_t base = 1 + s->listeners.size();
    for (size_t i = 0; i < idle.size(); i++) {
      short ev = fds[base + i].revents;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        toServe.push_back(std::move(idle[i]));
      } else if (now - idle[i].idleSince > IDLE_TIMEOUT_MS) {
        close(idle[i].fd);
      } else {
        still.push_back(std::move(idle[i]));
      }
    }
    idle.swap(still);
    if (!toServe.empty()) {
      std::lock_guard<std::mutex> guard(s->lock);
      for (Conn& c : toServe) s->ready.push_back(std::move(c));
      s->readyCv.notify_all();
    }
  }
  for (Conn& c : idle) close(c.fd);
}

int Listen(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

int Run(int argc, char** argv) {
  if (argc < 1) return fprintf(stderr, "%s", USAGE), 2;
  Server s;
  s.dir = argv[0];
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return fprintf(stderr, "vnxserver: %s needs a value\n", argv[i]), 2;
    const char* v = argv[++i];
    bool ok = true;
    if (opt == "--listen") {
      in_addr a{};
      ok = inet_pton(AF_INET, v, &a) == 1 && a.s_addr != 0;
      s.listenText = v;
      s.listenAddress = ntohl(a.s_addr);
    } else if (opt == "--assign-port") {
      ok = ParsePort(v, &s.ports[0]);
    } else if (opt == "--assign2-port") {
      ok = ParsePort(v, &s.ports[1]);
    } else if (opt == "--work-port") {
      ok = ParsePort(v, &s.ports[2]);
    } else if (opt == "--threads") {
      s.threads = atoi(v);
      ok = s.threads >= 1 && s.threads <= 1024;
    } else {
      return fprintf(stderr, "vnxserver: unknown option %s\n%s", opt.c_str(), USAGE), 2;
    }
    if (!ok) return fprintf(stderr, "vnxserver: bad value for %s: %s\n", opt.c_str(), v), 2;
  }
  if (s.listenAddress == 0 || s.ports[0] == 0 || s.ports[1] == 0 || s.ports[2] == 0)
    return fprintf(stderr, "vnxserver: run needs --listen (a specific IPv4 address) and all three ports\n"), 2;
  s.workPort = s.ports[2];

  kit::ProjectDb probe;
  if (kit::OpenProject(s.dir, &probe) != 0) return 1;
  kit::CloseProject(&probe);

  // SIGINT and SIGTERM are taken by the main thread with sigwait; every
  // other thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  for (uint16_t port : s.ports) {
    bool seen = false;
    for (size_t i = 0; i < s.listeners.size(); i++) seen = seen || s.ports[i] == port;
    int fd = seen ? -1 : Listen(s.listenAddress, port);
    if (!seen && fd < 0) {
      fprintf(stderr, "vnxserver: cannot listen on %s:%u: %s\n", s.listenText.c_str(), port, strerror(errno));
      for (int l : s.listeners) close(l);
      return 1;
    }
    if (fd >= 0) s.listeners.push_back(fd);
  }
  if (pipe2(s.wake, O_NONBLOCK | O_CLOEXEC) != 0) return fprintf(stderr, "vnxserver: no pipe\n"), 1;

  std::vector<std::thread> workers;
  for (int i = 0; i < s.threads; i++) workers.emplace_back(Worker, &s);
  std::thread poller(Poller, &s);
  printf("vnxserver: project %s on %s, assignment ports %u and %u, work and core port %u, %d workers\n",
         s.dir.c_str(), s.listenText.c_str(), s.ports[0], s.ports[1], s.ports[2], s.threads);
  printf("vnxserver: ready\n");
  fflush(stdout);

  // A signal, or a worker that could not open the database, ends the run.
  int sig = 0;
  timespec tick{0, 200000000};
  siginfo_t info;
  while (!s.stop.load()) {
    sig = sigtimedwait(&stopSignals, &info, &tick);
    if (sig > 0) break;
  }
  s.stop.store(true);
  Wake(&s);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.readyCv.notify_all();
  }
  poller.join();
  for (std::thread& t : workers) t.join();
  for (int l : s.listeners) close(l);
  for (Conn& c : s.ready) close(c.fd);
  for (Conn& c : s.returned) close(c.fd);
  close(s.wake[0]);
  close(s.wake[1]);
  printf("vnxserver: stopped%s\n", sig > 0 ? " (signal)" : "");
  return sig > 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Project administration.

int Init(int argc, char** argv) {
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  if (kit::CreateProject(argv[0]) != 0) return 1;
  printf("Project created in %s\n", argv[0]);
  return 0;
}

bool ParseCore(const char* text, uint32_t* core) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFUL) return false;
  *core = uint32_t(v);
  return true;
}

int Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "vnxserver: %s\n", error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return -1;
  }
  return 0;
}

int AddCore(int argc, char** argv) {
  uint32_t core = 0;
  if (argc != 3 || !ParseCore(argv[1], &core)) return fprintf(stderr, "%s", USAGE), 2;
  std::string dir = argv[0], bytes;
  if (!ReadFileBytes(argv[2], &bytes)) return fprintf(stderr, "vnxserver: cannot read %s\n", argv[2]), 1;
  // The server has no key; it checks the layout so that an obvious mistake
  // (an unsigned executable, a cut file) is not published.
  if (bytes.size() < kit::BUNDLE_HEADER_BYTES || GetBE(bytes, 0, 4) != kit::BUNDLE_MAGIC_VALUE ||
      GetBE(bytes, kit::BUNDLE_PAYLOAD_LENGTH_AT, 8) + GetBE(bytes, kit::BUNDLE_SIGNATURE_LENGTH_AT, 8) >
          bytes.size() - kit::BUNDLE_HEADER_BYTES)
    return fprintf(stderr, "vnxserver: %s is not a core bundle\n", argv[2]), 1;
  kit::ProjectDb p;
  if (kit::OpenProject(dir, &p) != 0) return 1;
  char name[32];
  snprintf(name, sizeof name, "Core_%x.vnx", core);
  std::string path = dir + "/cores/" + name, tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f != nullptr) ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    kit::CloseProject(&p);
    return fprintf(stderr, "vnxserver: cannot write %s\n", path.c_str()), 1;
  }
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(p.db, "INSERT OR REPLACE INTO cores(number, file, size, added) VALUES(?, ?, ?, ?)", -1, &s,
                     nullptr);
  sqlite3_bind_int64(s, 1, core);
  sqlite3_bind_text(s, 2, name, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 3, int64_t(bytes.size()));
  sqlite3_bind_int64(s, 4, kit::UnixNow());
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  kit::CloseProject(&p);
  if (rc != SQLITE_DONE) return fprintf(stderr, "vnxserver: cannot record the core\n"), 1;
  printf("Core 0x%x published as %s/cores/%s (%zu bytes)\n", core, dir.c_str(), name, bytes.size());
  return 0;
}

int AddUnits(int argc, char** argv) {
  if (argc < 2) return fprintf(stderr, "%s", USAGE), 2;
  std::string dir = argv[0];
  char* end = nullptr;
  long count = strtol(argv[1], &end, 10);
  if (*end != '\0' || count < 1 || count > 1000000)
    return fprintf(stderr, "vnxserver: the count must be from 1 to 1000000\n"), 2;
  uint32_t core = 0;
  bool haveCore = false;
  long bodies = 64, steps = 4000, frames = 20, deadline = 259200;
  for (int i = 2; i < argc; i++) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return fprintf(stderr, "vnxserver: %s needs a value\n", argv[i]), 2;
    const char* v = argv[++i];
    long* target = opt == "--bodies" ? &bodies : opt == "--steps" ? &steps : opt == "--frames" ? &frames
                   : opt == "--deadline"                                                   ? &deadline
                                                                                           : nullptr;
    if (opt == "--core") {
      if (!ParseCore(v, &core)) return fprintf(stderr, "vnxserver: bad core number %s\n", v), 2;
      haveCore = true;
    } else if (target != nullptr) {
      *target = strtol(v, &end, 10);
      if (*end != '\0') return fprintf(stderr, "vnxserver: bad value for %s: %s\n", opt.c_str(), v), 2;
    } else {
      return fprintf(stderr, "vnxserver: unknown option %s\n", opt.c_str()), 2;
    }
  }
  bool framesGiven = false;
  for (int i = 2; i < argc; i++) framesGiven = framesGiven || strcmp(argv[i], "--frames") == 0;
  if (!framesGiven && frames > steps) frames = steps;
  if (bodies < 2 || bodies > long(kit::WU_MAX_BODIES) || steps < 1 || steps > long(kit::WU_MAX_STEPS) ||
      frames < 1 || frames > steps || deadline < 0 || deadline > 0x7FFFFFFF)
    return fprintf(stderr, "vnxserver: bodies 2..%u, steps 1..%u, frames 1..steps, deadline >= 0\n",
                   kit::WU_MAX_BODIES, kit::WU_MAX_STEPS), 2;

  kit::ProjectDb p;
  if (kit::OpenProject(dir, &p) != 0) return 1;
  sqlite3_stmt* q = nullptr;
  if (!haveCore) {
    sqlite3_prepare_v2(p.db, "SELECT number FROM cores", -1, &q, nullptr);
    int n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) core = uint32_t(sqlite3_column_int64(q, 0)), n++;
    sqlite3_finalize(q);
    if (n != 1) {
      kit::CloseProject(&p);
      return fprintf(stderr, "vnxserver: %s; name one with --core\n",
                     n == 0 ? "no core is published (add-core first)" : "several cores are published"), 2;
    }
  }
  if (Exec(p.db, "BEGIN IMMEDIATE") != 0) return kit::CloseProject(&p), 1;
  int64_t first = 1;
  sqlite3_prepare_v2(p.db, "SELECT COALESCE(MAX(id), 0) + 1 FROM units", -1, &q, nullptr);
  if (sqlite3_step(q) == SQLITE_ROW) first = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_prepare_v2(p.db,
                     "INSERT INTO units(id, name, core, deadline_seconds, payload, created) VALUES(?, ?, ?, ?, ?, ?)",
                     -1, &q, nullptr);
  int rc = SQLITE_DONE;
  for (long i = 0; i < count && rc == SQLITE_DONE; i++) {
    const int64_t id = first + i;
    uint32_t token = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&token), sizeof token) != 1) {
      rc = SQLITE_ERROR;
      break;
    }
    // The token in the name makes a unit's result hard to forge without
    // having been handed the unit.
    char name[64];
    snprintf(name, sizeof name, "vnx-%06lld-%08x", static_cast<long long>(id), token);
    std::string payload =
        kit::EncodeWorkUnit(kit::MakeWorkUnit(name, uint32_t(bodies), uint32_t(steps), uint32_t(frames),
                                              uint64_t(id) * 0x9E3779B97F4A7C15ULL ^ token));
    sqlite3_bind_int64(q, 1, id);
    sqlite3_bind_text(q, 2, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 3, core);
    sqlite3_bind_int64(q, 4, deadline);
    sqlite3_bind_blob(q, 5, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 6, kit::UnixNow());
    rc = sqlite3_step(q);
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE || Exec(p.db, "COMMIT") != 0) {
    Exec(p.db, "ROLLBACK");
    kit::CloseProject(&p);
    return fprintf(stderr, "vnxserver: cannot add the units\n"), 1;
  }
  kit::CloseProject(&p);
  printf("Added %ld work units for core 0x%x (%ld bodies, %ld steps, deadline %ld s)\n", count, core, bodies, steps,
         deadline);
  return 0;
}

int Report(int argc, char** argv) {
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  kit::ProjectDb p;
  if (kit::OpenProject(argv[0], &p) != 0) return 1;
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(p.db, sql, -1, &q, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(q) == SQLITE_ROW) row(q);
    sqlite3_finalize(q);
  };
  // Texts that clients sent are shown without their control characters.
  std::string shownText;
  auto text = [&shownText](sqlite3_stmt* q, int i) {
    const unsigned char* t = sqlite3_column_text(q, i);
    shownText = t ? reinterpret_cast<const char*>(t) : "";
    for (char& c : shownText)
      if (uint8_t(c) < 0x20 || c == 0x7F) c = '?';
    return shownText;
  };
  printf("Project %s\n", argv[0]);
  each("SELECT COUNT(*), COALESCE(SUM(state = 0), 0), COALESCE(SUM(state = 1), 0), COALESCE(SUM(state = 2), 0), "
       "COALESCE(SUM(handouts), 0) FROM units",
       [&](sqlite3_stmt* q) {
         printf("Units: %lld in all, %lld waiting, %lld out with clients, %lld returned (%lld hand-outs)\n",
                sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1), sqlite3_column_int64(q, 2),
                sqlite3_column_int64(q, 3), sqlite3_column_int64(q, 4));
       });
  each("SELECT COUNT(*) FROM users", [&](sqlite3_stmt* q) { printf("Users: %lld\n", sqlite3_column_int64(q, 0)); });
  printf("Results:\n");
  int shown = 0;
  each("SELECT u.name, a.user_name, r.size, r.energy_initial, r.energy_final, r.energy_drift, "
       "datetime(r.received, 'unixepoch') FROM results r JOIN units u ON u.id = r.unit "
       "JOIN assignments a ON a.id = r.assignment ORDER BY r.received, u.id",
       [&](sqlite3_stmt* q) {
         if (++shown > 20) return;
         std::string unit = text(q, 0), user = text(q, 1), when = text(q, 6);
         printf("  %s from %s at %s UTC: %lld bytes, energy %.9g -> %.9g, relative drift %.3e\n", unit.c_str(),
                user.c_str(), when.c_str(), sqlite3_column_int64(q, 2), sqlite3_column_double(q, 3),
                sqlite3_column_double(q, 4), sqlite3_column_double(q, 5));
       });
  if (shown == 0) printf("  none yet\n");
  if (shown > 20) printf("  ... and %d more\n", shown - 20);
  if (shown > 0)
    each("SELECT AVG(energy_drift), MAX(energy_drift) FROM results", [&](sqlite3_stmt* q) {
      printf("  Relative energy drift over all results: mean %.3e, largest %.3e\n", sqlite3_column_double(q, 0),
             sqlite3_column_double(q, 1));
    });
  printf("Replies sent:\n");
  each("SELECT kind, code, COUNT(*) FROM replies GROUP BY kind, code ORDER BY kind, code", [&](sqlite3_stmt* q) {
    static const std::map<int, const char*> kinds = {
        {0, "core bundle GET"}, {10, "assignment"}, {11, "user ID"}, {100, "work request"}, {300, "results upload"}};
    auto k = kinds.find(sqlite3_column_int(q, 0));
    printf("  %-16s code %3d: %lld\n", k != kinds.end() ? k->second : "other", sqlite3_column_int(q, 1),
           sqlite3_column_int64(q, 2));
  });
  kit::CloseProject(&p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct Command {
    const char* name;
    int (*run)(int, char**);
  };
  static constexpr Command commands[] = {
      {"init", Init}, {"add-core", AddCore}, {"add-units", AddUnits}, {"run", Run}, {"report", Report}};
  if (argc >= 2) {
    for (const Command& c : commands)
      if (strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    if (strcmp(argv[1], "--help") == 0) return printf("%s", USAGE), 0;
  }
  fprintf(stderr, "%s", USAGE);
  return 2;
}
