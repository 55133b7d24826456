// The pollers' event loop and connections.
#include "tools/server/poller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "tools/metrics.h"
#include "tools/records.h"
#include "tools/server/proxyheader.h"
#include "v3/time.h"

namespace kitserver {
namespace {

using kit::GetBE;

// Connection ids start above the ids of the wake pipe (0) and listeners.
constexpr uint64_t FIRST_CONN_ID = uint64_t(1) << 32;

int64_t NowMs() { return v3MonotonicMs(); }

// The address as a bounds key (16 bytes, IPv4 as mapped IPv6; an IPv6
// address by its /64, the block one subscriber is given, so that the
// addresses of one network count as one), as text, and as IPv4 (host
// order; 0 for IPv6).
bool AddressOf(const sockaddr_storage& a, std::string* key, std::string* text, uint32_t* v4) {
  char buf[INET6_ADDRSTRLEN] = "";
  unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  *v4 = 0;
  if (a.ss_family == AF_INET) {
    const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(a);
    memcpy(bytes + 12, &in.sin_addr, 4);
    *v4 = ntohl(in.sin_addr.s_addr);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    const sockaddr_in6& in = reinterpret_cast<const sockaddr_in6&>(a);
    memcpy(bytes, &in.sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&in.sin6_addr)) {
      memcpy(v4, bytes + 12, 4);
      *v4 = ntohl(*v4);
      inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in.sin6_addr, buf, sizeof buf);
      memset(bytes + 8, 0, 8);
    }
  } else {
    return false;
  }
  key->assign(reinterpret_cast<char*>(bytes), 16);
  *text = buf;
  return true;
}

// The local end of a socket: its address as IPv4 (host order; 0 for
// IPv6) and as text, and its port.
void LocalEndOf(int fd, uint32_t* v4, std::string* text, uint16_t* port) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::string key;
  AddressOf(local, &key, text, v4);
  *port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
}

// True when a connection waits on the listening socket.
bool Waiting(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// True for a socket bound to every address (0.0.0.0 or ::).
bool Wildcard(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return true;
  if (local.ss_family == AF_INET) return reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(local).sin6_addr);
}

}  // namespace

int Listen(const sockaddr_storage& address, uint16_t port) {
  sockaddr_storage a = address;
  socklen_t len = 0;
  if (a.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" serves IPv4 clients too.
  if (a.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // A long queue of connections not yet taken (the system caps it at its
  // own bound): a crowd connecting at once is taken in turn, not refused.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4096) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

Poller::Poller(const RunOptions& o, const std::vector<Listener>& listeners, Pipeline* p, AddressLimits* limits,
               size_t lane)
    : o_(o),
      listeners_(listeners),
      p_(p),
      limits_(limits),
      lane_(lane),
      nextId_(FIRST_CONN_ID),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  for (const Listener& l : listeners_) {
    LocalEnd end;
    end.known = !Wildcard(l.fd);
    if (end.known) LocalEndOf(l.fd, &end.advertise, &end.advertiseText, &end.port);
    ends_.push_back(end);
  }
}

Poller::~Poller() { close(epoll_); }

// A connection with a worker or the writer keeps what it was watched for
// until an event comes (then it is silenced), and a reply is first written
// at once: most requests need no change of their watch at all. A
// connection whose request was read whole when it was accepted is watched
// only once it waits for something: one that is answered and closed at
// once never is.
void Poller::Watch(Conn& c) {
  const uint32_t want = c.phase == Phase::Busy    ? 0u
                        : c.phase == Phase::Write ? uint32_t(EPOLLOUT)
                                                  : uint32_t(EPOLLIN) | (c.interim.empty() ? 0u : uint32_t(EPOLLOUT));
  if (want == c.events && c.watched) return;
  if (c.phase == Phase::Busy) return;
  epoll_event e{};
  e.events = want;
  e.data.u64 = c.id;
  if (epoll_ctl(epoll_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e) != 0) {
    closing_.push_back(c.id);
    return;
  }
  c.watched = true;
  c.events = want;
}

// The listeners are shared: each poller is woken for a new connection
// alone (EPOLLEXCLUSIVE), and stops watching them while it cannot accept.
void Poller::WatchListeners(bool on) {
  if (on == listening_) return;
  listening_ = on;
  for (size_t i = 0; i < listeners_.size(); i++) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.u64 = 1 + i;
    epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listeners_[i].fd, &e);
  }
}

void Poller::Close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  close(it->second.fd);
  limits_->Release(it->second.addrKey);
  kit::ProcessMetrics().openConnections--;
  conns_.erase(it);
}

// Closes a connection for a reason of the bounds: counted, and logged when
// a request had begun on it.
void Poller::Cut(Conn& c, int reason) {
  kit::ProcessMetrics().refused[reason]++;
  if (c.started || c.phase != Phase::Head)
    p_->log->Cut(c.peer, kit::RefusedReasonName(reason), c.delivered, NowMs() - c.deliveredSince);
  closing_.push_back(c.id);
}

// A body or reply begins, or its window has passed: the next window must
// see minRate bytes a second, or what is left when that is less.
void Poller::StartWindow(Conn& c, size_t left, int64_t now) {
  const size_t full = size_t(double(o_.minRate) * double(o_.rateWindowMs) / 1000.0);
  c.windowStart = now;
  c.windowBytes = 0;
  c.windowNeed = left < full ? left : full;
}

// Closes the connection that has delivered least for longest (received
// bytes, or bytes of its reply taken, per millisecond since its current
// request or wait began, with a small credit for a fresh one), whatever it
// has sent. A connection whose request is with a worker or the writer is
// never closed (it has delivered it all), nor one younger than
// EVICTION_MIN_AGE_MS. Returns false when there is none to close.
bool Poller::MakeRoom() {
  const int64_t now = NowMs();
  Conn* victim = nullptr;
  double worst = 0;
  for (auto& [id, c] : conns_) {
    if (c.phase == Phase::Busy || now - c.deliveredSince < EVICTION_MIN_AGE_MS) continue;
    const double rate = double(c.delivered + EVICTION_CREDIT_BYTES) / double(now - c.deliveredSince + 1);
    if (victim == nullptr || rate < worst || (rate == worst && c.deliveredSince < victim->deliveredSince))
      victim = &c, worst = rate;
  }
  if (victim == nullptr) return false;
  const uint64_t id = victim->id;
  Cut(*victim, kit::REFUSED_EVICTED);
  closing_.pop_back();
  Close(id);
  return true;
}

void Poller::Accept(size_t index) {
  const Listener& listener = listeners_[index];
  // A bounded number per round: a flood of new connections must not keep
  // the poller from reading the ones it has (a request whose bytes are not
  // read cannot show that it is no slow one).
  for (int round = 0; round < ACCEPTS_PER_ROUND; round++) {
    // Room is made only for a connection that is waiting to be taken: a
    // round that found none would otherwise close one for nobody.
    if (limits_->Full()) {
      if (!Waiting(listener.fd)) return;
      if (!MakeRoom()) {
        pausedUntil_ = NowMs() + 50;
        return;
      }
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: free one from an idle connection, or pause
      // (the listener stays readable) until connections close.
      if ((errno == EMFILE || errno == ENFILE) && MakeRoom()) continue;
      if (errno == EMFILE || errno == ENFILE) pausedUntil_ = NowMs() + 50;
      return;
    }
    Conn c;
    c.fd = fd;
    uint32_t peerV4 = 0;
    if (!AddressOf(from, &c.addrKey, &c.peer, &peerV4)) {
      close(fd);
      continue;
    }
    // Behind a balancer, the client is known only once its PROXY header
    // has come: till then the connection counts in the total alone.
    c.proxyPending = listener.proxy;
    c.metrics = listener.metrics;
    if (c.proxyPending) c.addrKey.clear();
    if (!limits_->Admit(c.addrKey)) {
      // Over the bound for its address: closed before a byte is read.
      close(fd);
      kit::ProcessMetrics().refused[kit::REFUSED_PER_ADDRESS]++;
      continue;
    }
    kit::ProcessMetrics().openConnections++;
    // Every reply is one send, so small replies need no TCP_NODELAY. The
    // address the client reached is the listener's, unless that listens on
    // every address.
    const LocalEnd& end = ends_[index];
    if (end.known) {
      c.advertise = end.advertise;
      c.advertiseText = end.advertiseText;
      c.port = end.port;
    } else {
      LocalEndOf(fd, &c.advertise, &c.advertiseText, &c.port);
    }
    if (o_.advertise != 0) {
      c.advertise = o_.advertise;
      c.advertiseText = o_.advertiseText;
    }
    c.since = c.deliveredSince = NowMs();
    c.id = nextId_++;
    const uint64_t id = c.id;
    Conn& added = conns_.emplace(id, std::move(c)).first->second;
    // A client sends its request as soon as it has connected, so it has
    // often come already: read now rather than after another wait.
    ReadFrom(added);
    if (added.phase == Phase::Write && added.out.empty()) closing_.push_back(id);
    else if (added.phase == Phase::Head || added.phase == Phase::Body) Watch(added);
  }
}

// Sends what is left of an interim response; the rest waits for the
// socket to take it, or goes out before the reply.
void Poller::FlushInterim(Conn& c) {
  while (!c.interim.empty()) {
    ssize_t n = send(c.fd, c.interim.data(), c.interim.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.interim.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c.interim.clear();  // the peer is gone: closed
    c.phase = Phase::Write;
    c.out.clear();
    c.outDone = 0;
    c.keepAfterWrite = false;
    closing_.push_back(c.id);
    return;
  }
  Watch(c);
}

void Poller::Reply(Conn& c, std::string bytes, bool keep) {
  c.phase = Phase::Write;
  // An interim response not yet all sent goes first.
  c.out = c.interim.empty() ? std::move(bytes) : c.interim + bytes;
  c.interim.clear();
  c.outDone = 0;
  c.keepAfterWrite = keep;
  c.since = NowMs();
  StartWindow(c, c.out.size(), c.since);
  Flush(c);
  if (c.phase == Phase::Write && c.outDone < c.out.size()) Watch(c);
}

// Takes a token of each of the kind's rate buckets, keyed by the client's
// address, or by the client a work header names at that address. False
// when one is empty (the buckets after it are left as they are).
bool Poller::Allowed(const Conn& c, const RequestKind& kind, const std::string& body) {
  const int64_t now = NowMs();
  for (const RateBucket& rate : kind.rates) {
    if (rate.key == RateKey::None) continue;
    std::string key = c.addrKey;
    if (rate.key == RateKey::Client && body.size() >= WORK_HEADER_SIZE)
      key.append(body, WH_USER_MACHINE, 8).append(body, WH_MACHINE_ID, 4);
    if (!limits_->Allow(key, rate.bucket, now)) return false;
  }
  return true;
}

// Hands a whole request on; answers a rationed one at once.
void Poller::Dispatch(Conn& c, std::string body, bool cut) {
  if (!cut && c.method == "POST" && body.size() >= 4) {
    // Each kind takes a token of its buckets, in its entry's order: new
    // user IDs are rationed per address; work requests per client (user
    // ID and machine ID) at its address, so that the instances of one
    // volunteer behind one address each have their own share, and per
    // address, all its clients together.
    const RequestKind* kind = PacketKind(uint32_t(GetBE(body, WH_TYPE, 4)));
    if (kind != nullptr && !Allowed(c, *kind, body)) {
      Request probe;
      probe.kind = kind->kind;
      probe.body = std::move(body);
      p_->log->Line(c.peer, kind->kind, "-", 503, WhoOf(probe, nullptr));
      kit::ProcessMetrics().refused[kit::REFUSED_RATE]++;
      kit::ProcessMetrics().unavailable[kit::UNAVAILABLE_RATE]++;
      return Reply(c, Response(503, "", false), false);
    }
  }
  auto job = std::make_unique<Job>();
  job->conn = c.id;
  job->lane = lane_;
  job->peer = c.peer;
  job->keep = c.keep && !cut;
  job->cut = cut;
  Request& r = job->request;
  r.port = c.port;
  r.advertise = c.advertise;
  r.advertiseText = c.advertiseText;
  r.address = c.addrKey;
  r.method = c.method;
  r.target = c.target;
  r.body = std::move(body);
  c.phase = Phase::Busy;
  Watch(c);
  // Small packets are prepared here: handing them to a worker costs more
  // (a thread woken per request) than decoding them. Large uploads and
  // bundles go to the workers.
  if (r.method == "POST" && r.body.size() <= SMALL_BODY) {
    if (PrepareRequest(p_->ctx, &r, &job->outcome) != 0) {
      p_->log->Line(job->peer, KIND_OTHER, "-", job->outcome.httpStatus);
      return Reply(c, Response(job->outcome.httpStatus, "", false), false);
    }
    toWrite_.push_back(std::move(job));
  } else {
    toPrepare_.push_back(std::move(job));
  }
}

// Passes on what this round gathered, one lock and one wake-up each.
void Poller::Hand() {
  if (toWrite_.empty() && toPrepare_.empty()) return;
  {
    std::lock_guard<std::mutex> guard(p_->lock);
    for (auto& job : toWrite_) p_->toWrite.push_back(std::move(job));
    for (auto& job : toPrepare_) p_->toPrepare.push_back(std::move(job));
  }
  if (!toWrite_.empty()) p_->writeCv.notify_one();
  if (toPrepare_.size() == 1) p_->prepareCv.notify_one();
  else if (!toPrepare_.empty()) p_->prepareCv.notify_all();
  toWrite_.clear();
  toPrepare_.clear();
}

// Answers a request that is no request with an HTTP error, and closes.
void Poller::Refuse(Conn& c, int status) {
  p_->log->Line(c.peer, KIND_OTHER, "-", status);
  Reply(c, Response(status, "", false), false);
}

// Parses what has been read: a head, then the body it announces. Returns
// true when the connection waits for more bytes.
bool Poller::Parse(Conn& c) {
  if (c.phase == Phase::Head) {
    RequestHead head;
    const int rc = ParseRequestHead(c.in, MAX_BODY, &head);
    if (rc == HEAD_INCOMPLETE) return true;
    if (rc == HEAD_REFUSED) return Refuse(c, head.status), false;
    c.in.erase(0, head.headSize);
    c.method = std::move(head.method);
    c.target = std::move(head.target);
    c.keep = head.keep;
    // The operator's counters, on the work port, answered here: they need
    // neither a worker nor the database.
    if (c.metrics && !(c.method == "GET" && c.target == "/metrics")) return Refuse(c, 404), false;
    if (c.method == "GET" && c.target == "/metrics" && (c.port == o_.workPort || c.metrics)) {
      const std::string text = kit::RenderMetrics(kit::ProcessMetrics());
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(kit::METRICS_CONTENT_TYPE) +
                          "\r\nContent-Length: " + std::to_string(text.size()) +
                          "\r\nConnection: " + (c.keep ? "keep-alive" : "close") + "\r\n\r\n" + text;
      Reply(c, std::move(reply), c.keep);
      return false;
    }
    if (c.method != "POST") {
      Dispatch(c, "", false);
      return false;
    }
    c.length = head.length;
    c.phase = Phase::Body;
    StartWindow(c, c.length > c.in.size() ? c.length - c.in.size() : 0, NowMs());
    // A client that waits before sending its body is told to go on at
    // once, unless the body is already here.
    if (head.expectContinue && c.in.size() < c.length) {
      c.interim = CONTINUE_RESPONSE;
      FlushInterim(c);
      if (c.phase != Phase::Body) return false;
    }
  }
  if (c.phase == Phase::Body && c.in.size() >= c.length) {
    std::string body = c.in.substr(0, c.length);
    c.in.erase(0, c.length);
    Dispatch(c, std::move(body), false);
    return false;
  }
  return c.phase == Phase::Body;
}

// Parses every whole request that has arrived, as far as the connection
// can take them.
void Poller::ParseAll(Conn& c) {
  while (c.phase == Phase::Head || c.phase == Phase::Body) {
    if (!Parse(c)) break;
    if (c.phase == Phase::Head && c.in.find("\r\n\r\n") == std::string::npos) break;
    if (c.phase == Phase::Body && c.in.size() < c.length) break;
  }
}

void Poller::ReadFrom(Conn& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (!c.started) c.started = true, c.since = NowMs();
      c.in.append(buf, size_t(n));
      c.delivered += size_t(n);
      c.windowBytes += size_t(n);
      if (c.phase == Phase::Head && c.in.size() > MAX_HEAD + 4) break;
      if (size_t(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Closed or failed. A body cut short: an upload that still carries its
    // header is answered as incomplete, so the client learns why.
    const RequestKind* kind = c.in.size() >= 4 ? PacketKind(uint32_t(GetBE(c.in, WH_TYPE, 4))) : nullptr;
    if (c.phase == Phase::Body && kind != nullptr && kind->takesCutBody && c.in.size() >= kind->minBody) {
      std::string body;
      body.swap(c.in);
      Dispatch(c, std::move(body), true);
      return;
    }
    c.phase = Phase::Write;  // marks it for closing
    c.out.clear();
    c.outDone = 0;
    c.keepAfterWrite = false;
    return;
  }
  if (c.proxyPending && !TakeProxyHeader(c)) return;
  ParseAll(c);
}

// Takes the PROXY header at the start of what has come, and makes the
// client it names the connection's. Returns false while the header is
// incomplete, and when the connection is closed for it.
bool Poller::TakeProxyHeader(Conn& c) {
  ProxyHeader h;
  const int rc = ParseProxyHeader(c.in, &h);
  if (rc == PROXY_INCOMPLETE) return false;
  if (rc == PROXY_REFUSED) {
    Cut(c, kit::REFUSED_BAD_PROXY);
    c.phase = Phase::Write;  // nothing more is read from it
    c.out.clear();
    c.outDone = 0;
    c.keepAfterWrite = false;
    return false;
  }
  c.in.erase(0, h.size);
  c.proxyPending = false;
  // A balancer sends the header as soon as it connects: until the client's
  // request begins, the connection is idle, not a head being sent.
  if (c.in.empty()) c.started = false, c.since = NowMs();
  if (h.local) return true;  // the balancer's own connection: its address stands
  std::string key, text;
  uint32_t v4 = 0;
  if (!AddressOf(h.source, &key, &text, &v4)) return true;
  c.peer = text;
  if (!limits_->Claim(key)) {
    kit::ProcessMetrics().refused[kit::REFUSED_PER_ADDRESS]++;
    closing_.push_back(c.id);
    c.phase = Phase::Write;
    c.out.clear();
    c.outDone = 0;
    c.keepAfterWrite = false;
    return false;
  }
  c.addrKey = key;
  return true;
}

void Poller::Flush(Conn& c) {
  while (c.outDone < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL);
    if (n > 0) {
      c.outDone += size_t(n);
      c.delivered += size_t(n);
      c.windowBytes += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.keepAfterWrite = false;
    c.out.clear();
    c.outDone = 0;
    break;
  }
  if (c.phase != Phase::Write) return;
  c.out.clear();
  c.outDone = 0;
  if (!c.keepAfterWrite || draining_) {
    closing_.push_back(c.id);
    return;
  }
  // Kept alive: the next request may already be here.
  c.phase = Phase::Head;
  c.started = !c.in.empty();
  c.since = c.deliveredSince = NowMs();
  c.delivered = c.in.size();
  Watch(c);
  ParseAll(c);
}

void Poller::TakeDone() {
  std::vector<std::unique_ptr<Job>> done;
  Lane* lane = p_->lanes[lane_].get();
  {
    std::lock_guard<std::mutex> guard(lane->lock);
    done.swap(lane->done);
  }
  for (auto& job : done) {
    auto it = conns_.find(job->conn);
    if (it == conns_.end()) continue;
    const Outcome& o = job->outcome;
    if (o.httpStatus == 503) kit::ProcessMetrics().unavailable[kit::UNAVAILABLE_DATABASE]++;
    const bool ok = o.httpStatus == 200;
    const bool keep = job->keep && (ok || KindOf(job->request.kind).keepsAfterRefusal) && o.httpStatus != 500;
    if (job->request.method == "HEAD") {
      Reply(it->second, Response(o.httpStatus, "", keep, true, o.reply.size()), keep);
    } else {
      Reply(it->second, Response(o.httpStatus, o.reply, keep), keep);
    }
  }
}

// Closes what overstayed: a connection silent past the idle limit, a head
// not whole within its limit, a body or reply below the minimum rate over
// its window.
void Poller::Expire(int64_t now) {
  for (auto& [id, c] : conns_) {
    switch (c.phase) {
      case Phase::Busy:
        break;
      case Phase::Head:
        if (!c.started && !c.proxyPending) {
          if (now - c.since > o_.idleTimeoutMs) Cut(c, kit::REFUSED_IDLE);
        } else if (now - c.since > o_.headTimeoutMs) {
          Cut(c, c.proxyPending ? kit::REFUSED_BAD_PROXY : kit::REFUSED_SLOW_HEAD);
        }
        break;
      case Phase::Body:
      case Phase::Write:
        if (o_.minRate == 0 || now - c.windowStart < o_.rateWindowMs) break;
        if (c.windowBytes < c.windowNeed) {
          Cut(c, c.phase == Phase::Body ? kit::REFUSED_SLOW_BODY : kit::REFUSED_SLOW_REPLY);
          break;
        }
        StartWindow(c, c.phase == Phase::Body ? (c.length > c.in.size() ? c.length - c.in.size() : 0)
                                              : c.out.size() - c.outDone,
                    now);
        break;
    }
  }
  // Buckets that are full again are forgotten (by one poller).
  if (lane_ == 0) limits_->Forget(now);
}

void Poller::Drain() {
  drainAsked_.store(true);
  Wake(p_->lanes[lane_].get());
}

// Stops accepting and closes the connections that wait for a request (or
// are still sending its head): a request counts as under way once its
// head is whole.
void Poller::StartDraining() {
  draining_ = true;
  WatchListeners(false);
  for (auto& [id, c] : conns_)
    if (c.phase == Phase::Head) closing_.push_back(id);
  for (uint64_t id : closing_) Close(id);
  closing_.clear();
  stoppedAccepting_.store(true);
}

void Poller::Loop() {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, p_->lanes[lane_]->wake[0], &e);
  listening_ = false;
  WatchListeners(true);
  std::vector<epoll_event> events(256);
  std::vector<size_t> readyListeners;
  while (!p_->stop.load()) {
    TakeDone();
    for (uint64_t id : closing_) Close(id);
    closing_.clear();
    if (drainAsked_.load() && !draining_) StartDraining();
    if (draining_ && conns_.empty()) drained_.store(true);
    WatchListeners(!draining_ && NowMs() >= pausedUntil_);
    int n = epoll_wait(epoll_, events.data(), int(events.size()), listening_ ? 250 : 50);
    if (n < 0 && errno != EINTR) break;
    readyListeners.clear();
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[size_t(i)].data.u64;
      const uint32_t ev = events[size_t(i)].events;
      if (id == 0) {
        char buf[256];
        while (read(p_->lanes[lane_]->wake[0], buf, sizeof buf) > 0) {
        }
        continue;
      }
      if (id < FIRST_CONN_ID) {
        readyListeners.push_back(size_t(id - 1));
        continue;
      }
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      if (c.phase == Phase::Busy) {
        epoll_event quiet{};
        quiet.data.u64 = id;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &quiet);
        c.events = 0;
      } else if (c.phase == Phase::Write) {
        if (ev & (EPOLLERR | EPOLLHUP)) closing_.push_back(id);
        else Flush(c);
      } else {
        if ((ev & EPOLLOUT) && !c.interim.empty()) FlushInterim(c);
        if ((ev & ~uint32_t(EPOLLOUT)) != 0 && (c.phase == Phase::Head || c.phase == Phase::Body)) ReadFrom(c);
        if (c.phase == Phase::Write && c.out.empty()) closing_.push_back(id);
      }
    }
    for (uint64_t id : closing_) Close(id);
    closing_.clear();
    for (size_t i : readyListeners) Accept(i);
    Hand();
    const int64_t now = NowMs();
    if (now >= nextSweep_) {
      Expire(now);
      nextSweep_ = now + 200;
    }
  }
  std::vector<uint64_t> all;
  for (auto& [id, c] : conns_) all.push_back(id);
  for (uint64_t id : all) Close(id);
}

}  // namespace kitserver
