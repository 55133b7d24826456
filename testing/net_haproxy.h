// A private HAProxy load balancer for tests: its own configuration, pid file
// and log in a temporary directory, started in the foreground and stopped by
// its process id when the object goes (SIGTERM, then SIGKILL after a bounded
// wait).
//
// The caller gives the sections (defaults, frontends, backends or listen
// sections); the helper puts its own global section in front (no daemon,
// no chroot, no user switch, log to the instance's log file, maxconn 4000)
// so that any configuration of the kit can be started privately as it
// stands. A global section of the caller's, first in `sections`, is merged
// into the helper's without its chroot, user, group, daemon and pidfile
// lines (its maxconn then stands in place of the helper's).
//
//   vnxtest::HaproxyServer lb(sections, {{"127.0.0.10", 8501}});
//   if (!lb.ok()) GTEST_SKIP() << lb.why();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/support.h"

namespace vnxtest {

// An address HAProxy is to listen on; the helper waits until it accepts.
struct HaproxyBind {
  std::string address;  // numeric IPv4
  uint16_t port = 0;
};

class HaproxyServer {
 public:
  // Starts haproxy with the global section of the helper and `sections`,
  // and waits (up to 10 s) until every address of `binds` accepts.
  HaproxyServer(const std::string& sections, const std::vector<HaproxyBind>& binds);
  ~HaproxyServer();
  HaproxyServer(const HaproxyServer&) = delete;
  HaproxyServer& operator=(const HaproxyServer&) = delete;

  // True once it listens on every address asked for.
  bool ok() const { return pid_ > 0; }
  // Why it is not running (not installed, bad configuration, ...).
  const std::string& why() const { return why_; }
  pid_t pid() const { return pid_; }
  // The whole configuration it was started with.
  std::string config() const;
  // What haproxy printed (its own messages and the traffic log).
  std::string log() const;
  // Stops it now (also done by the destructor). 0 when it ended after
  // SIGTERM, -1 when it had to be killed.
  int Stop();

  static constexpr const char* PROGRAM = "/usr/sbin/haproxy";

 private:
  TempDir dir_;
  std::string why_;
  pid_t pid_ = -1;
};

// True when something accepts TCP connections on address:port (numeric
// IPv4) within timeoutMs.
bool WaitForAddress(const std::string& address, uint16_t port, int timeoutMs);

}  // namespace vnxtest
