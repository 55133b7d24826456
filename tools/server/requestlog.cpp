// The request log's lines, and the time-stamped standard error.
#include "tools/server/requestlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/printable.h"
#include "tools/server/kinds.h"

namespace kitserver {
namespace {

// Lines gathered before they are written even without a Flush.
constexpr size_t BUFFER_MAX = 65536;

std::string UtcStamp() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

size_t Lines(const char* from, size_t n) {
  size_t lines = 0;
  for (size_t i = 0; i < n; i++) lines += from[i] == '\n';
  return lines;
}

// Writes all of text to fd, going on after a short write; the bytes
// written (all of them, or fewer with errno set).
size_t WriteAll(int fd, const char* text, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, text + done, n - done);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = ENOSPC;
    break;
  }
  return done;
}

}  // namespace

std::string WhoText(const Who& who) {
  char text[48], user[24] = "-", machine[16] = "-";
  if (who.hasUser) snprintf(user, sizeof user, "%llX", static_cast<unsigned long long>(who.userId));
  if (who.hasMachine) snprintf(machine, sizeof machine, "%u", who.machineId);
  snprintf(text, sizeof text, "%s %s", user, machine);
  return text;
}

RequestLog::RequestLog(bool quiet, std::string path) : quiet_(quiet), path_(std::move(path)) {}

RequestLog::~RequestLog() {
  Flush();
  if (fd_ > 2) close(fd_);
}

int RequestLog::Open() {
  if (path_.empty() || quiet_) return 0;
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    fprintf(stderr, "vnxserver: cannot open the request log %s: %s\n", path_.c_str(), strerror(errno));
    return -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  fd_ = fd;
  return 0;
}

int RequestLog::Reopen() {
  if (path_.empty() || quiet_) return 0;
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    fprintf(stderr, "vnxserver: cannot open the request log %s again: %s; writing on to the one open\n",
            path_.c_str(), strerror(errno));
    return -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  WriteOut();
  // A line the old file took only part of cannot be finished in the new
  // one (it would begin with a fragment): it counts as dropped.
  if (!tail_.empty()) {
    tail_.clear();
    dropped_++;
    if (dropError_ == 0) dropError_ = ENOSPC;
  }
  if (fd_ > 2) close(fd_);
  fd_ = fd;
  return 0;
}

void RequestLog::Append(const std::string& line) {
  buffer_ += line;
  if (buffer_.size() >= BUFFER_MAX) WriteOut();
}

// Whole lines only: a short write into a file is taken back (the file cut
// to where the line began), and where that cannot be done (a pipe) the rest
// of the line is kept and goes first next time. While the log cannot be
// written, lines are counted and dropped; the first line written again is
// preceded by one message on standard error with their number.
void RequestLog::WriteOut() {
  if (!tail_.empty()) {
    const size_t done = WriteAll(fd_, tail_.data(), tail_.size());
    tail_.erase(0, done);
    if (!tail_.empty()) {
      dropped_ += Lines(buffer_.data(), buffer_.size());
      buffer_.clear();
      return;
    }
  }
  if (buffer_.empty()) return;
  const size_t done = WriteAll(fd_, buffer_.data(), buffer_.size());
  const int error = errno;
  // The lines written in full.
  size_t whole = done;
  while (whole > 0 && buffer_[whole - 1] != '\n') whole--;
  if (whole > 0 && dropError_ != 0) {
    fprintf(stderr,
            "vnxserver: the request log is written again; %llu lines were dropped while it could not be "
            "written (%s)\n",
            static_cast<unsigned long long>(dropped_), strerror(dropError_));
    fflush(stderr);
    dropped_ = 0;
    dropError_ = 0;
  }
  if (done == buffer_.size()) {
    buffer_.clear();
    return;
  }
  if (done > whole) {
    // Part of a line is in: take it back, or finish it later.
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end < off_t(done - whole) || ftruncate(fd_, end - off_t(done - whole)) != 0) {
      const size_t stop = buffer_.find('\n', done);
      tail_ = buffer_.substr(done, stop == std::string::npos ? std::string::npos : stop + 1 - done);
      whole = done + tail_.size();
    }
  }
  dropped_ += Lines(buffer_.data() + whole, buffer_.size() - whole);
  if (dropError_ == 0) {
    dropError_ = error != 0 ? error : ENOSPC;
    fprintf(stderr, "vnxserver: cannot write the request log (%s): lines are dropped and counted until it can\n",
            strerror(dropError_));
    fflush(stderr);
  }
  buffer_.clear();
}

void RequestLog::Line(const std::string& peer, int kind, const std::string& unit, int64_t code, const Who& who) {
  if (quiet_) return;
  std::string line = UtcStamp() + " " + peer + " " + KindLogName(kind) + " " +
                     kit::Printable(unit, kit::Shown::AsField) + " " + std::to_string(code) + " " + WhoText(who) +
                     "\n";
  std::lock_guard<std::mutex> guard(lock_);
  Append(line);
}

void RequestLog::Cut(const std::string& peer, const char* reason, size_t bytes, int64_t ms) {
  if (quiet_) return;
  char text[160];
  snprintf(text, sizeof text, " cut %s %zu bytes in %lld ms\n", reason, bytes, static_cast<long long>(ms));
  std::string line = UtcStamp() + " " + peer + text;
  std::lock_guard<std::mutex> guard(lock_);
  Append(line);
  WriteOut();
}

void RequestLog::Flush() {
  if (quiet_) return;
  std::lock_guard<std::mutex> guard(lock_);
  WriteOut();
}

uint64_t RequestLog::dropped() {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

namespace {

// Standard error's lines, gathered until each is whole and then written
// with its time stamp in one write.
struct Stamped {
  std::mutex lock;
  std::string partial;
};

ssize_t WriteStamped(void* cookie, const char* text, size_t n) {
  Stamped* s = static_cast<Stamped*>(cookie);
  std::lock_guard<std::mutex> guard(s->lock);
  s->partial.append(text, n);
  for (size_t nl; (nl = s->partial.find('\n')) != std::string::npos;) {
    const std::string line = UtcStamp() + " " + s->partial.substr(0, nl + 1);
    WriteAll(2, line.data(), line.size());
    s->partial.erase(0, nl + 1);
  }
  return ssize_t(n);
}

}  // namespace

void StampStandardError() {
  // Never destroyed: the stream is flushed at exit, after the static
  // objects are gone.
  static Stamped* state = new Stamped;
  cookie_io_functions_t io{};
  io.write = WriteStamped;
  FILE* f = fopencookie(state, "w", io);
  if (f == nullptr) return;
  setvbuf(f, nullptr, _IOLBF, 4096);
  fflush(stderr);
  stderr = f;
}

}  // namespace kitserver
