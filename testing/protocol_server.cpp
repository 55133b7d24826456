// Scripted loopback HTTP server for protocol tests (see protocol_server.h).
#include "testing/protocol_server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vnxtest {

namespace {

constexpr int kIoTimeoutMs = 10000;

void PutBE32(std::string& s, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) s[offset + i] = char(v >> (24 - 8 * i));
}

void PutLE32(std::string& s, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) s[offset + i] = char(v >> (8 * i));
}

}  // namespace

std::string HttpResponse(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string WireWorkHeader(const WireHeaderFields& f) {
  std::string h(512, '\0');
  PutBE32(h, 0, f.type);
  PutBE32(h, 4, f.coreNumber);
  PutBE32(h, 8, 324);
  PutBE32(h, 12, f.payloadSize);
  PutLE32(h, 88, f.resultsAddress);
  PutLE32(h, 92, f.resultsPort);
  std::memcpy(&h[96], f.coreName.data(), std::min<size_t>(f.coreName.size(), 63));
  PutBE32(h, 320, uint32_t(f.deadline));
  return h;
}

std::string WireAssignmentReply(uint32_t workServer, const std::string& location, uint8_t flags,
                                const std::string& news) {
  std::string r(260, '\0');
  PutBE32(r, 0, workServer);
  std::memcpy(&r[4], location.data(), std::min<size_t>(location.size(), 127));
  r[131] = char(flags);
  std::memcpy(&r[132], news.data(), std::min<size_t>(news.size(), 128));
  return r;
}

uint64_t BodyBE(const std::string& body, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && offset + i < body.size(); i++) v = v << 8 | uint8_t(body[offset + i]);
  return v;
}

std::string BodyText(const std::string& body, size_t offset, size_t width) {
  if (offset >= body.size()) return "";
  std::string field = body.substr(offset, width);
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
    requests_.push_back(request);
    if (!script_.empty()) {
      response = script_.front();
      script_.pop_front();
      answer = true;
    }
  }
  arrived_.notify_all();
  if (answer) connection.Send(response);
  shutdown(connection.fd(), SHUT_WR);
  // Let the client read everything before the socket goes away.
  connection.ReadAll(kIoTimeoutMs);
}

}  // namespace vnxtest
