// The server's request log: one line per request on standard output (UTC
// time, client address, kind, unit, code, user ID, machine ID), unless the
// server runs quiet. The user ID is in hexadecimal, as the client's own log
// prints it, so that an admin can match the two; "-" where a request has
// none.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace kitserver {

// Who sent a request, as far as it says.
struct Who {
  bool hasUser = false;
  uint64_t userId = 0;
  bool hasMachine = false;
  uint32_t machineId = 0;
};

// "<user ID in hex> <machine ID>", each "-" when unknown. Thread-safe.
std::string WhoText(const Who& who);

class RequestLog {
 public:
  explicit RequestLog(bool quiet) : quiet_(quiet) {}

  // Writes one line: time, peer, the kind's log name, the unit (printable
  // field form), the code, who sent it. Buffered until Flush. Thread-safe.
  void Line(const std::string& peer, int kind, const std::string& unit, int64_t code, const Who& who = Who());

  // Writes one line for a connection closed without an answer: time, peer,
  // "cut", the reason (one word, such as "slow_head"), and what it had
  // delivered. Thread-safe.
  void Cut(const std::string& peer, const char* reason, size_t bytes, int64_t ms);

  // Pushes the buffered lines out. Thread-safe.
  void Flush();

 private:
  const bool quiet_;
  std::mutex lock_;
};

}  // namespace kitserver
