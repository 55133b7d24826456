// Private instances of real HTTP peers for tests: nginx serving a document
// root, and tinyproxy as a forward proxy, each on a free loopback port with
// its own configuration, logs and pid file in a temporary directory. The
// destructor stops the process (SIGTERM, then SIGKILL after a bounded wait).
//
//   vnxtest::NginxServer web;                 // fresh, empty document root
//   vnxtest::WriteFile(web.root() + "/Core_a.vnx", bytes);
//   ASSERT_TRUE(web.ok()) << web.errorLog();
//   ... fetch web.url("/Core_a.vnx") ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "testing/support.h"

namespace vnxtest {

struct NginxOptions {
  // Directory served at "/"; empty: a fresh directory inside the instance's
  // temporary directory (see root()).
  std::string documentRoot;
  // Non-zero: "/upstream/..." is passed to http://127.0.0.1:<port>/... over
  // HTTP/1.1 without buffering, so an upstream's chunked body reaches the
  // client chunked.
  uint16_t upstreamPort = 0;
  // Extra directives placed inside the server block.
  std::string extraServerConfig;
};

class NginxServer {
 public:
  explicit NginxServer(const NginxOptions& options = NginxOptions());
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // True once nginx accepts connections on port().
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The served directory.
  const std::string& root() const { return root_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // Files under root() are also served at "/chunked/<name>" with the
  // Content-Length removed, so nginx sends them in the chunked coding.
  static constexpr const char* CHUNKED_PREFIX = "/chunked/";
  // Log texts. The access log has one line per request:
  // "<request line>" <status> <body bytes> <connection serial number>
  // nginx writes a request's line just after it has sent the response, so
  // accessLog waits (up to two seconds) until at least minLines are there.
  std::string accessLog(size_t minLines = 1) const;
  std::string errorLog() const;

 private:
  TempDir dir_;
  std::string root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

class TinyproxyServer {
 public:
  // A forward proxy for 127.0.0.1 clients. With a non-empty user it demands
  // Basic credentials (refusing others with 407).
  explicit TinyproxyServer(const std::string& user = "", const std::string& password = "");
  ~TinyproxyServer();
  TinyproxyServer(const TinyproxyServer&) = delete;
  TinyproxyServer& operator=(const TinyproxyServer&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The proxy's log (its "Request" lines show the request lines it saw).
  std::string log() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// True when something accepts TCP connections on 127.0.0.1:port within
// timeoutMs.
bool WaitForPort(uint16_t port, int timeoutMs);

}  // namespace vnxtest
