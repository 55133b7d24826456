// The request log's lines.
#include "tools/server/requestlog.h"

#include <cstdio>
#include <ctime>

#include "tools/printable.h"
#include "tools/server/kinds.h"

namespace kitserver {
namespace {

std::string UtcStamp() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

}  // namespace

void RequestLog::Line(const std::string& peer, int kind, const std::string& unit, int64_t code) {
  if (quiet_) return;
  std::lock_guard<std::mutex> guard(lock_);
  printf("%s %s %s %s %lld\n", UtcStamp().c_str(), peer.c_str(), KindLogName(kind),
         kit::Printable(unit, kit::Shown::AsField).c_str(), static_cast<long long>(code));
}

void RequestLog::Flush() {
  if (quiet_) return;
  std::lock_guard<std::mutex> guard(lock_);
  fflush(stdout);
}

}  // namespace kitserver
