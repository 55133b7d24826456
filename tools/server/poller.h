// The pollers: all socket work of the server on epoll. Each poller shares
// the listening sockets with the others, accepts connections, reads their
// request heads and bodies, decodes small packets itself, hands requests
// on to the workers or the writer, and writes the replies that come back
// on its lane. An idle or slow connection costs a descriptor, never a
// thread. A request head must come whole within a short time, and a body
// or reply keep a minimum rate, so that a slow connection holds nothing
// for long while a slow volunteer's big upload that keeps moving is never
// cut. When descriptors or the connection bound run short, the connection
// that has delivered least for longest is closed first, whatever it has
// sent. On a listener marked for it, a connection opens with a PROXY
// protocol header, and the client it names is the one every bound, rate
// and log line counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/server/httphead.h"
#include "tools/server/limits.h"
#include "tools/server/options.h"
#include "tools/server/workers.h"

namespace kitserver {

constexpr size_t SMALL_BODY = 65536;  // packets decoded by the poller itself
// When the connection bound is reached, a connection is judged by the
// bytes it delivered (received, or taken of its reply) per millisecond
// since its current request began; this credit keeps a connection that has
// just opened from looking like a slow one.
constexpr size_t EVICTION_CREDIT_BYTES = 1024;
// Nor is a connection younger than this ever evicted: it has not had the
// time to show what it delivers, and an attacker who reconnects at once
// could otherwise churn the connections faster than a request is read.
constexpr int64_t EVICTION_MIN_AGE_MS = 1000;
// Connections a poller accepts from one listener between two reads of its
// connections.
constexpr int ACCEPTS_PER_ROUND = 16;

// A listening socket, and whether its connections open with a PROXY header,
// or are an operator's that may ask for GET /metrics alone.
struct Listener {
  int fd = -1;
  bool proxy = false;
  bool metrics = false;
};

// Opens a non-blocking listening socket on address and port (an IPv6 one
// takes IPv4 clients too). Returns the descriptor, or -1 with errno set.
int Listen(const sockaddr_storage& address, uint16_t port);

class Poller {
 public:
  // lane: this poller's index in p->lanes. Every argument outlives it.
  Poller(const RunOptions& o, const std::vector<Listener>& listeners, Pipeline* p, AddressLimits* limits,
         size_t lane);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Serves until p->stop, then closes its connections. Run on a thread
  // of its own.
  void Loop();

  // Asks the poller to drain (SIGTERM): it stops watching the listeners,
  // closes every connection that has no request under way, and closes each
  // other one once its reply is sent. Thread-safe.
  void Drain();
  // Once it has stopped watching the listeners after Drain (they can be
  // closed then). Thread-safe.
  bool StoppedAccepting() const { return stoppedAccepting_.load(); }
  // Once it has no connection left after Drain. Thread-safe.
  bool Drained() const { return drained_.load(); }

 private:
  enum class Phase { Head, Body, Busy, Write };
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    uint16_t port = 0;
    std::string addrKey;  // the client address, 16 bytes (IPv4 as mapped IPv6)
    std::string peer;     // the same as text
    uint32_t advertise = 0;
    std::string advertiseText;
    Phase phase = Phase::Head;
    std::string in;       // bytes read and not yet taken
    std::string interim;  // the part of a "100 Continue" not yet sent
    std::string out;      // reply being written
    size_t outDone = 0;
    bool keepAfterWrite = false;
    int64_t since = 0;    // ms: start of the request (or of waiting for one)
    bool started = false; // a byte of the current request has come
    bool proxyPending = false;  // a PROXY header must come first
    bool metrics = false;       // from the metrics listener: GET /metrics only
    // Delivered since `deliveredSince` (the current request's start, or
    // the connection's): what eviction judges.
    size_t delivered = 0;
    int64_t deliveredSince = 0;
    // The minimum rate of a body or reply: bytes moved in the window that
    // began at windowStart, and the bytes that window must see.
    int64_t windowStart = 0;
    size_t windowBytes = 0, windowNeed = 0;
    // The request being read.
    std::string method, target;
    size_t length = 0;
    bool keep = false;
    uint32_t events = 0;  // what epoll watches for it
    bool watched = false; // added to epoll
  };

  void Watch(Conn& c);
  void WatchListeners(bool on);
  void Accept(size_t listener);
  bool MakeRoom();
  void ReadFrom(Conn& c);
  void ParseAll(Conn& c);
  bool Parse(Conn& c);  // false: the connection was answered or closed
  bool Allowed(const Conn& c, const RequestKind& kind, const std::string& body);
  void Dispatch(Conn& c, std::string body, bool cut);
  void Reply(Conn& c, std::string bytes, bool keep);
  void Flush(Conn& c);
  void FlushInterim(Conn& c);
  void Close(uint64_t id);
  void Expire(int64_t now);
  void TakeDone();
  void Hand();
  void Refuse(Conn& c, int status);
  void StartWindow(Conn& c, size_t left, int64_t now);
  void Cut(Conn& c, int reason);
  bool TakeProxyHeader(Conn& c);
  void StartDraining();

  // What a connection of each listener reached, when the listener is bound
  // to one address (known); else it is asked of each connection.
  struct LocalEnd {
    bool known = false;
    uint32_t advertise = 0;
    std::string advertiseText;
    uint16_t port = 0;
  };

  const RunOptions& o_;
  const std::vector<Listener>& listeners_;
  std::vector<LocalEnd> ends_;  // by listener
  Pipeline* p_;
  AddressLimits* limits_;
  size_t lane_;
  std::unordered_map<uint64_t, Conn> conns_;
  std::vector<uint64_t> closing_;
  std::vector<std::unique_ptr<Job>> toWrite_, toPrepare_;
  uint64_t nextId_;
  int64_t nextSweep_ = 0;
  int64_t pausedUntil_ = 0;  // accepting paused while no descriptor can be freed
  bool listening_ = true;
  bool draining_ = false;  // the poller's own view of drainAsked_
  std::atomic<bool> drainAsked_{false}, stoppedAccepting_{false}, drained_{false};
  int epoll_;
};

}  // namespace kitserver
