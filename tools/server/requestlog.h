// The server's request log: one line per request on standard output (UTC
// time, client address, kind, unit, code), unless the server runs quiet.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace kitserver {

class RequestLog {
 public:
  explicit RequestLog(bool quiet) : quiet_(quiet) {}

  // Writes one line: time, peer, the kind's log name, the unit (printable
  // field form), the code. Buffered until Flush. Thread-safe.
  void Line(const std::string& peer, int kind, const std::string& unit, int64_t code);

  // Pushes the buffered lines out. Thread-safe.
  void Flush();

 private:
  const bool quiet_;
  std::mutex lock_;
};

}  // namespace kitserver
