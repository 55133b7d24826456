// Scripted loopback TCP server for the networking tests (see net_script.h).
#include "testing/net_script.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace vnxtest {

namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at zero because poll takes a negative timeout as waiting without limit.
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for readable data at most ms; false on timeout, true otherwise.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A hangup or socket error also counts as readable; the recv that follows then reports it by
  // returning 0 or -1.
  return poll(&p, 1, ms) > 0;
}

}  // namespace

std::string ScriptConnection::ReadRequest(int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Working on pending_ by reference keeps bytes beyond this request for the next call, so
  // pipelined requests come out one by one.
  std::string& data = pending_;
  size_t headEnd = std::string::npos;
  size_t need = std::string::npos;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        headEnd += 4;
        size_t body = 0;
        // The header is matched in exactly this spelling, 16 characters with the space, and only
        // inside the head, so the same text in a body does not count. Without it the body length
        // is 0.
        size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd)
          body = std::strtoul(data.c_str() + at + 16, nullptr, 10);
        // With a head of 40 bytes and "Content-Length: 5", need is 45, and byte 46 onwards stays
        // in pending_.
        need = headEnd + body;
      }
    }
    // This is checked before the socket is touched, so a request that is already buffered returns
    // without waiting.
    if (need != std::string::npos && data.size() >= need) {
      std::string request = data.substr(0, need);
      data.erase(0, need);
      if (server_) server_->Record(request);
      return request;
    }
    if (fd_ < 0 || !Readable(fd_, MsLeft(end))) break;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // On timeout, close or error the incomplete bytes are returned and recorded too, then dropped so
  // that they cannot run into the next request.
  std::string partial = data;
  data.clear();
  if (!partial.empty() && server_) server_->Record(partial);
  return partial;
}

std::string ScriptConnection::ReadAll(int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Bytes left over by ReadRequest come first. Unlike there, nothing read here is added to the
  // server's requests().
  std::string data = pending_;
  pending_.clear();
  while (fd_ >= 0 && Readable(fd_, MsLeft(end))) {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool ScriptConnection::Send(const std::string& bytes, size_t pieceSize, int pauseMs) {
  if (fd_ < 0) return false;
  // Ten bytes with pieceSize 4 go out as 4, 4 and 2, with a pause after the first two pieces.
  // Empty input makes step 0, but then the loop body never runs.
  size_t step = pieceSize ? pieceSize : bytes.size();
  for (size_t at = 0; at < bytes.size(); at += step) {
    size_t n = std::min(step, bytes.size() - at);
    size_t done = 0;
    while (done < n) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test program. send may take fewer bytes than offered, hence the inner loop.
      ssize_t w = send(fd_, bytes.data() + at + done, n - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    if (pauseMs > 0 && at + n < bytes.size()) Pause(pauseMs);
  }
  return true;
}

void ScriptConnection::Pause(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  // Sleeping in slices of at most 20 ms keeps the server's destructor, which joins this thread,
  // from waiting out a long pause.
  while (Clock::now() < end && !(server_ && server_->stopping_)) {
    int left = MsLeft(end);
    usleep(static_cast<useconds_t>(std::min(left, 20)) * 1000);
  }
}

void ScriptConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting the descriptor makes the worker's own Close() after the handler harmless, even if
  // the number has been reused meanwhile.
  fd_ = -1;
}

ScriptServer::ScriptServer(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  // This allows a fixed port to be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // With port 0 the system picks one at bind, and getsockname reads back which.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  // The thread starts last because Accept uses listenFd_ at once. After a failure above there is
  // no thread, and ok() is false.
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptServer::~ScriptServer() {
  stopping_ = true;
  // The acceptor is joined first because it alone adds to workers_, so the loop below can run
  // without the lock. The socket is closed only when no thread polls it any more.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (listenFd_ >= 0) close(listenFd_);
}

std::string ScriptServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptServer::Accept() {
  while (!stopping_) {
    // The short poll bounds how long the loop takes to notice stopping_.
    if (!Readable(listenFd_, 20)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Both counts rise before the worker exists and under one lock, so WaitIdle cannot see a new
    // connection as already finished.
    ++accepted_;
    ++active_;
    workers_.emplace_back([this, fd] {
      ScriptConnection c(fd);
      c.server_ = this;
      handler_(c);
      // The connection is closed before active_ falls, so a true result from WaitIdle means the
      // peers' connections are closed as well.
      c.Close();
      std::lock_guard<std::mutex> done(mutex_);
      --active_;
    });
  }
}

void ScriptServer::Record(const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
}

int ScriptServer::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::vector<std::string> ScriptServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ScriptServer::WaitIdle(int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Requiring an accepted connection prevents a true answer before the client has connected at
      // all.
      if (accepted_ > 0 && active_ == 0) return true;
    }
    if (Clock::now() >= end) return false;
    usleep(5000);
  }
}

std::string NetResponse(int status, const std::string& body, const std::string& version) {
  // The reason phrase is "OK" for any status, so 404 is sent as "404 OK"; clients are expected to
  // go by the number.
  return version + " " + std::to_string(status) + " OK\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string NetChunked(const std::string& body, size_t chunkSize) {
  std::string out;
  char size[32];
  // Sizes are written in hex: 20 bytes with chunkSize 16 give chunks headed "10" and "4", then the
  // closing "0". An empty body gives only the closing chunk. chunkSize must be above 0, or the
  // loop would not advance.
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    size_t n = std::min(chunkSize, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace vnxtest
