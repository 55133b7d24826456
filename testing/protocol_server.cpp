// Scripted loopback HTTP server for protocol tests (see protocol_server.h).
// The packet layout is the client's (protocol/packet.h); only its constants
// are used, so the test support links no client library.
#include "testing/protocol_server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "protocol/packet.h"
#include "testing/bytes.h"

namespace vnxtest {

namespace {

// Plays the server side of an exchange: free functions build reply bytes and decode recorded
// bodies, while PacketServer runs the connections. Script queues raw responses; for each
// connection Serve records one request, pops at most one response and sends it. The queue and the
// request list share one mutex, since the test and the serving code both use them, and a condition
// variable wakes WaitForRequests. Responses are paired with requests by arrival order alone, so a
// test must script them in the order the client will ask.
constexpr int kIoTimeoutMs = 10000;

// Overwrites in place, so s must already hold offset + 4 bytes.
void PutBE32(std::string& s, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) s[offset + i] = char(v >> (24 - 8 * i));
}

}  // namespace

std::string HttpResponse(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string WireWorkHeader(const WireHeaderFields& f) {
  std::string h(WORK_HEADER_SIZE, '\0');
  PutBE32(h, WH_TYPE, f.type);
  PutBE32(h, WH_CORE_NUMBER, f.coreNumber);
  PutBE32(h, WH_VERSION, PROTOCOL_VERSION_NUMBER);
  PutBE32(h, WH_PAYLOAD_SIZE, f.payloadSize);
  PutLE32(h, WH_SERVER_ADDRESS, f.resultsAddress);
  PutLE32(h, WH_SERVER_PORT, f.resultsPort);
  // Copying at most one byte less than the field leaves its last byte zero from the fill above, so
  // a long name is cut but still terminated.
  std::memcpy(&h[WH_CORE_NAME], f.coreName.data(), std::min<size_t>(f.coreName.size(), WH_CORE_NAME_SIZE - 1));
  PutBE32(h, WH_DEADLINE, uint32_t(f.deadline));
  return h;
}

std::string WireAssignmentReply(uint32_t workServer, const std::string& location, uint8_t flags,
                                const std::string& news) {
  std::string r(ASSIGNMENT_REPLY_SIZE, '\0');
  PutBE32(r, AP_ADDRESS, workServer);
  // Unlike the core name, this text may fill its whole field, leaving no NUL.
  std::memcpy(&r[AP_LOCATION], location.data(), std::min<size_t>(location.size(), AP_LOCATION_SIZE));
  r[AP_FLAGS] = char(flags);
  std::memcpy(&r[AP_NEWS], news.data(), std::min<size_t>(news.size(), AP_NEWS_SIZE));
  return r;
}

uint64_t BodyBE(const std::string& body, size_t offset, size_t width) {
  uint64_t v = 0;
  // A body that ends early gives the value of the bytes present, not an error: 01 02 read with
  // width 4 yields 0x0102.
  for (size_t i = 0; i < width && offset + i < body.size(); i++) v = v << 8 | uint8_t(body[offset + i]);
  return v;
}

std::string BodyText(const std::string& body, size_t offset, size_t width) {
  if (offset >= body.size()) return "";
  std::string field = body.substr(offset, width);
  // Without a NUL, find returns npos and the whole field is kept.
  return field.substr(0, field.find('\0'));
}

PacketServer::PacketServer(uint16_t port)
    : server_([this](ScriptConnection& connection) { Serve(connection); }, port) {}

PacketServer::~PacketServer() = default;

void PacketServer::Script(const std::string& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(response);
}

size_t PacketServer::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.size();
}

std::vector<RecordedRequest> PacketServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool PacketServer::WaitForRequests(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count covers all requests since construction, so this returns at once if enough have
  // already arrived.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

void PacketServer::Serve(ScriptConnection& connection) {
  std::string data = connection.ReadRequest(kIoTimeoutMs);
  size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return;  // no complete request: nothing recorded
  RecordedRequest request;
  request.head = data.substr(0, headEnd + 4);
  request.body = data.substr(headEnd + 4);
  std::string response;
  bool answer = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recording and popping under one lock keeps request and response order in step. The request
    // is kept even when no response is left.
    requests_.push_back(request);
    if (!script_.empty()) {
      response = script_.front();
      script_.pop_front();
      answer = true;
    }
  }
  // Waiters wake before the response is sent, so a satisfied WaitForRequests does not mean the
  // client has its answer.
  arrived_.notify_all();
  if (answer) connection.Send(response);
  // Closing only the sending half signals the end of the response while the socket can still be
  // read.
  shutdown(connection.fd(), SHUT_WR);
  // Let the client read everything before the socket goes away.
  connection.ReadAll(kIoTimeoutMs);
}

}  // namespace vnxtest
