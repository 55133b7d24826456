// A scripted TCP server on 127.0.0.1 for the networking tests: each accepted
// connection is handed to a test-supplied handler that reads the request
// bytes and answers byte by byte, pauses or closes, so that tests can play
// peers that real servers rarely are (split heads, silence, cut bodies).
// Every wait is bounded; the destructor stops the server and its threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "v3/time.h"

namespace vnxtest {

// One accepted connection, as the handler sees it.
class ScriptConnection {
 public:
  explicit ScriptConnection(int fd) : fd_(fd) {}
  // Reads one request: the head up to CR LF CR LF and, when it carries
  // "Content-Length: n", n body bytes. Waits at most timeoutMs in all.
  // Returns the raw bytes ("" when the peer closed or nothing came).
  std::string ReadRequest(int timeoutMs = 5000);
  // Reads whatever arrives until the peer closes or timeoutMs pass.
  std::string ReadAll(int timeoutMs);
  // Sends bytes; with pieceSize > 0 in pieces of that size, pausing pauseMs
  // between pieces. False when the peer went away.
  bool Send(const std::string& bytes, size_t pieceSize = 0, int pauseMs = 0);
  // Waits, returning early when the server stops.
  void Pause(int ms);
  // Closes the connection now (later calls do nothing).
  void Close();
  int fd() const { return fd_; }

 private:
  friend class ScriptServer;
  int fd_;
  std::string pending_;  // bytes read past the last request
  class ScriptServer* server_ = nullptr;
};

class ScriptServer {
 public:
  using Handler = std::function<void(ScriptConnection&)>;
  // Serves every connection with handler (each on its own thread); the
  // connection is closed when the handler returns. Listens on 127.0.0.1 at
  // `port` (0: any free port); ok() tells whether listening worked.
  explicit ScriptServer(Handler handler, uint16_t port = 0);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Connections accepted so far.
  int connections();
  // The raw requests read by ReadRequest on every connection, in order.
  std::vector<std::string> requests();
  // Waits at most timeoutMs until at least one connection was accepted and
  // every handler has returned.
  bool WaitIdle(int timeoutMs);

 private:
  friend class ScriptConnection;
  void Accept();
  void Record(const std::string& request);

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  int accepted_ = 0;
  int active_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A complete HTTP/1.1 response with a Content-Length body.
std::string NetResponse(int status, const std::string& body, const std::string& version = "HTTP/1.1");
// The same body in the chunked coding, in chunks of at most chunkSize bytes.
std::string NetChunked(const std::string& body, size_t chunkSize);

// For its lifetime, installs a clock table whose calendar clock runs a
// settable number of seconds off the system's, as after an NTP step or a
// resumed laptop; the monotonic clock and the sleeps stay the system's.
// Step may be called from any thread. One at a time. Defined here, in the
// header, so that the support library itself needs no runtime library.
class SteppedCalendar {
 public:
  SteppedCalendar() {
    Offset() = 0;
    table_ = *v3ClockSystem();
    table_.timeOfDay = TimeOfDay;
    previous_ = v3ClockInstall(&table_);
  }
  ~SteppedCalendar() {
    v3ClockInstall(previous_);
    Offset() = 0;
  }
  SteppedCalendar(const SteppedCalendar&) = delete;
  SteppedCalendar& operator=(const SteppedCalendar&) = delete;
  // Moves the calendar clock by seconds (negative: back).
  void Step(int64_t seconds) { Offset().fetch_add(seconds); }

 private:
  static std::atomic<int64_t>& Offset() {
    static std::atomic<int64_t> offset{0};
    return offset;
  }
  static int TimeOfDay(int64_t* seconds, uint32_t* microseconds) {
    if (v3ClockSystem()->timeOfDay(seconds, microseconds) != 0) return -1;
    *seconds += Offset().load();
    return 0;
  }
  v3ClockTable table_;
  const v3ClockTable* previous_;
};

}  // namespace vnxtest
