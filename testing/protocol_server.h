// A scripted HTTP server on 127.0.0.1 for protocol tests: it accepts one
// request per connection, records the request's raw bytes (head and body),
// answers with the next scripted response and closes the connection. With
// no scripted response left it closes without answering (a failed exchange).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "testing/net_script.h"

namespace vnxtest {

// One request as it arrived.
struct RecordedRequest {
  std::string head;  // request line and headers, up to and including CR LF CR LF
  std::string body;  // exactly Content-Length bytes (fewer if the peer closed)
};

// A complete HTTP/1.1 response with a Content-Length body.
std::string HttpResponse(int status, const std::string& body);

// The 512-byte wire header of a work-server reply (big-endian fields; the
// results address and port little-endian), for scripting replies.
struct WireHeaderFields {
  uint32_t type = 0;
  uint32_t coreNumber = 0;
  uint32_t payloadSize = 0;
  uint32_t resultsAddress = 0;  // written little-endian at 88
  uint32_t resultsPort = 0;     // written little-endian at 92
  std::string coreName;
  int32_t deadline = 0;
};
std::string WireWorkHeader(const WireHeaderFields& fields);

// The 260-byte assignment reply.
std::string WireAssignmentReply(uint32_t workServer, const std::string& location, uint8_t flags,
                                const std::string& news);

// Big-endian field readers for checking recorded bodies.
uint64_t BodyBE(const std::string& body, size_t offset, size_t width);
std::string BodyText(const std::string& body, size_t offset, size_t width);

class PacketServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port).
  explicit PacketServer(uint16_t port = 0);
  ~PacketServer();
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;

  uint16_t port() const { return server_.port(); }
  bool ok() const { return server_.ok(); }

  // Appends raw response bytes for the next unanswered request.
  void Script(const std::string& response);
  // Responses left unused.
  size_t Pending();

  // Copies of the requests received so far, in order.
  std::vector<RecordedRequest> Requests();
  // Waits (at most timeoutMs) until `count` requests have arrived.
  bool WaitForRequests(size_t count, int timeoutMs);

 private:
  void Serve(ScriptConnection& connection);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> script_;
  std::vector<RecordedRequest> requests_;
  // Last, so that it stops (and joins its handlers) before the state above goes.
  ScriptServer server_;
};

}  // namespace vnxtest
