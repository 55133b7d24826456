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

std::string WhoText(const Who& who) {
  char text[48], user[24] = "-", machine[16] = "-";
  if (who.hasUser) snprintf(user, sizeof user, "%llX", static_cast<unsigned long long>(who.userId));
  if (who.hasMachine) snprintf(machine, sizeof machine, "%u", who.machineId);
  snprintf(text, sizeof text, "%s %s", user, machine);
  return text;
}

void RequestLog::Line(const std::string& peer, int kind, const std::string& unit, int64_t code, const Who& who) {
  if (quiet_) return;
  std::lock_guard<std::mutex> guard(lock_);
  printf("%s %s %s %s %lld %s\n", UtcStamp().c_str(), peer.c_str(), KindLogName(kind),
         kit::Printable(unit, kit::Shown::AsField).c_str(), static_cast<long long>(code), WhoText(who).c_str());
}

void RequestLog::Cut(const std::string& peer, const char* reason, size_t bytes, int64_t ms) {
  if (quiet_) return;
  std::lock_guard<std::mutex> guard(lock_);
  printf("%s %s cut %s %zu bytes in %lld ms\n", UtcStamp().c_str(), peer.c_str(), reason, bytes,
         static_cast<long long>(ms));
  fflush(stdout);
}

void RequestLog::Flush() {
  if (quiet_) return;
  std::lock_guard<std::mutex> guard(lock_);
  fflush(stdout);
}

}  // namespace kitserver
