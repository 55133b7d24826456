// The server's request log: one line per request (UTC time, client address,
// kind, unit, code, user ID, machine ID), on standard output or in a file
// (--log), unless the server runs quiet. The user ID is in hexadecimal, as
// the client's own log prints it, so that an admin can match the two; "-"
// where a request has none.
//
// Every line reaches the log whole or not at all: lines are written with
// write(2), whole lines only, and a line the file system took only part of
// is finished before anything else is written. While the log cannot be
// written (a full disk), lines are dropped and counted, and once it can be
// written again one line on standard error says how many were lost. The
// file is opened again on Reopen (SIGHUP), after a rotation.
//
// This module also time-stamps the process's standard error
// (StampStandardError).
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
  // path "": standard output. quiet: no lines at all.
  explicit RequestLog(bool quiet, std::string path = "");
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Opens the file (nothing to do for standard output). 0, or -1 with a
  // message on standard error.
  int Open();

  // Opens the file again by its name (after logrotate moved it), and
  // writes on to the new one; the old one is closed once what was buffered
  // is in it. 0, or -1 with a message on standard error (the old file is
  // then kept). Thread-safe.
  int Reopen();

  // Writes one line: time, peer, the kind's log name, the unit (printable
  // field form), the code, who sent it. Buffered until Flush. Thread-safe.
  void Line(const std::string& peer, int kind, const std::string& unit, int64_t code, const Who& who = Who());

  // Writes one line for a connection closed without an answer: time, peer,
  // "cut", the reason (one word, such as "slow_head"), and what it had
  // delivered. Written at once. Thread-safe.
  void Cut(const std::string& peer, const char* reason, size_t bytes, int64_t ms);

  // Writes the buffered lines out. Thread-safe.
  void Flush();

  // Lines dropped since the log last could be written (tests).
  uint64_t dropped();

 private:
  void Append(const std::string& line);  // lock_ held
  void WriteOut();                       // lock_ held

  const bool quiet_;
  const std::string path_;
  std::mutex lock_;
  int fd_ = 1;
  std::string buffer_;  // whole lines not yet written
  std::string tail_;    // the rest of a line the log took only part of
  uint64_t dropped_ = 0;
  int dropError_ = 0;   // why lines are being dropped (errno); 0 while none are
};

// Standard error as the running server writes it: every line begins with
// the UTC time ("2026-12-19T02:53:37Z "), from the server and from the
// libraries it uses alike, each line written whole. Call once, before
// threads start.
void StampStandardError();

}  // namespace kitserver
