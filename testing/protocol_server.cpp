// Scripted loopback HTTP server for protocol tests (see protocol_server.h).
#include "testing/protocol_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Reads at most n bytes with a bounded wait; returns bytes read, 0 on close
// or timeout.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kIoTimeoutMs) <= 0) return 0;
  ssize_t r = recv(fd, buf, n, 0);
  return r < 0 ? 0 : r;
}

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += size_t(w);
  }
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

PacketServer::PacketServer(uint16_t port) {
  if (pipe(stopPipe_) != 0) return;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

PacketServer::~PacketServer() {
  if (stopPipe_[1] >= 0) {
    char c = 0;
    (void)!write(stopPipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : stopPipe_)
    if (fd >= 0) close(fd);
}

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

void PacketServer::Run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return;
    if (p[1].revents != 0) return;
    if (p[0].revents & POLLIN) {
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) {
        Serve(fd);
        close(fd);
      }
    }
  }
}

void PacketServer::Serve(int fd) {
  RecordedRequest request;
  std::string data;
  char buf[65536];
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ReadSome(fd, buf, sizeof buf);
    if (r <= 0) return;  // no complete request: nothing recorded
    data.append(buf, size_t(r));
  }
  request.head = data.substr(0, headEnd + 4);
  size_t length = 0;
  size_t at = request.head.find("Content-Length: ");
  if (at != std::string::npos) length = std::strtoul(request.head.c_str() + at + 16, nullptr, 10);
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < length) {
    ssize_t r = ReadSome(fd, buf, std::min(sizeof buf, length - request.body.size()));
    if (r <= 0) break;
    request.body.append(buf, size_t(r));
  }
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
  if (answer) WriteAll(fd, response);
  shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  while (ReadSome(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace vnxtest
