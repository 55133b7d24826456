// The pollers: all socket work of the server on epoll. Each poller shares
// the listening sockets with the others, accepts connections, reads their
// request heads and bodies, decodes small packets itself, hands requests
// on to the workers or the writer, and writes the replies that come back
// on its lane. An idle or slow connection costs a descriptor, never a
// thread. When descriptors or the connection bound run short, the
// connection that has waited longest without a request under way is
// closed first.
#pragma once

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

constexpr int64_t REQUEST_TIMEOUT_MS = 60000;  // one whole request, head and body, and its reply
constexpr int64_t IDLE_TIMEOUT_MS = 30000;     // a connection before its first byte, or kept alive
constexpr size_t SMALL_BODY = 65536;           // packets decoded by the poller itself

// Opens a non-blocking listening socket on address and port (an IPv6 one
// takes IPv4 clients too). Returns the descriptor, or -1 with errno set.
int Listen(const sockaddr_storage& address, uint16_t port);

class Poller {
 public:
  // lane: this poller's index in p->lanes. Every argument outlives it.
  Poller(const RunOptions& o, const std::vector<int>& listeners, Pipeline* p, AddressLimits* limits, size_t lane);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Serves until p->stop, then closes its connections. Run on a thread
  // of its own.
  void Loop();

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
    // The request being read.
    std::string method, target;
    size_t length = 0;
    bool keep = false;
    uint32_t events = 0;  // what epoll watches for it
  };

  void Watch(Conn& c);
  void WatchListeners(bool on);
  void Accept(int listener);
  bool MakeRoom();
  void ReadFrom(Conn& c);
  void ParseAll(Conn& c);
  bool Parse(Conn& c);  // false: the connection was answered or closed
  void Dispatch(Conn& c, std::string body, bool cut);
  void Reply(Conn& c, std::string bytes, bool keep);
  void Flush(Conn& c);
  void FlushInterim(Conn& c);
  void Close(uint64_t id);
  void Expire(int64_t now);
  void TakeDone();
  void Hand();
  void Refuse(Conn& c, int status);

  const RunOptions& o_;
  const std::vector<int>& listeners_;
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
  int epoll_;
};

}  // namespace kitserver
