// Test helpers for the work queue tests: capturing the client log and
// building queue entries (the little-endian fields of raw file images are
// testing/bytes.h, included here for the tests that write them).
// Header-only, so that the shared test library stays free of client code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/log.h"
#include "protocol/packet.h"
#include "queue/queue.h"
#include "testing/bytes.h"
#include "testing/support.h"
#include "v3/time.h"

namespace vnxtest {

// Sends everything LogPrint/LogPrintRaw write into a temporary stream for the
// life of the object (console output off) at the given verbosity.
class LogCapture {
 public:
  explicit LogCapture(uint32_t level = 9)
      : oldFile_(nullptr), oldConsole_(clientLog.consoleOutput), oldVerbosity_(clientLog.verbosity) {
    file_ = std::tmpfile();
    oldFile_ = SwapLogFile(file_);
    clientLog.consoleOutput = 0;
    clientLog.verbosity = level;
  }
  ~LogCapture() {
    SwapLogFile(oldFile_);
    clientLog.consoleOutput = oldConsole_;
    clientLog.verbosity = oldVerbosity_;
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() {
    std::string out;
    if (file_ == nullptr) return out;
    std::fflush(file_);
    long end = std::ftell(file_);
    std::rewind(file_);
    out.resize(size_t(end));
    size_t got = std::fread(out.data(), 1, out.size(), file_);
    out.resize(got);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  FILE* file_;
  FILE* oldFile_;
  uint32_t oldConsole_;
  uint32_t oldVerbosity_;
};

// A unit as the download leaves it, with the fields the queue interprets.
struct UnitSpec {
  uint32_t status = QUEUE_READY;
  int64_t downloadSeconds = 0;
  int64_t completionSeconds = 0;
  int32_t deadlineSeconds = 0;  // > 0 gives hasDeadline and deadlineTime
  uint32_t coreNumber = 0x65;
  uint32_t serverAddress = 0x7F000001;
  uint32_t serverPort = 8080;
  const char* coreName = "Kepler";
  uint32_t finishedMark = 0;
};

inline QueueEntry MakeEntry(const UnitSpec& u) {
  QueueEntry e{};
  e.status = u.status;
  e.downloadTime = v3Time{u.downloadSeconds, 0};
  e.completionTime = v3Time{u.completionSeconds, 0};
  e.finishedMark = u.finishedMark;
  std::snprintf(e.coreLocation, sizeof e.coreLocation, "%s", "cores.vornex.example/linux");
  WorkHeaderSet32(e.unitHeader, WH_TYPE, STORED_UNIT_TYPE);
  WorkHeaderSet32(e.unitHeader, WH_CORE_NUMBER, u.coreNumber);
  WorkHeaderSet32(e.unitHeader, WH_SERVER_ADDRESS, u.serverAddress);
  WorkHeaderSet32(e.unitHeader, WH_SERVER_PORT, u.serverPort);
  WorkHeaderSet32(e.unitHeader, WH_DEADLINE, uint32_t(u.deadlineSeconds));
  std::strncpy(reinterpret_cast<char*>(e.unitHeader.bytes + WH_CORE_NAME), u.coreName, WH_CORE_NAME_SIZE);
  if (u.deadlineSeconds > 0) {
    e.hasDeadline = 1;
    e.deadlineTime = v3Time{u.downloadSeconds + u.deadlineSeconds, 0};
  }
  return e;
}

// Seconds since 2000-01-01 of the clock now.
inline int64_t NowSeconds() {
  v3Time t{};
  v3TimeNow(&t);
  return t.seconds;
}

}  // namespace vnxtest
