// The HTTP client against real servers started privately on loopback: nginx
// serving files (Content-Length and chunked), nginx relaying a chunked
// upstream, and tinyproxy demanding Basic credentials.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/net_nginx.h"
#include "testing/net_script.h"
#include "testing/support.h"
#include "v3/net/http.h"

namespace {

using vnxtest::NetChunked;
using vnxtest::NetResponse;
using vnxtest::ScriptConnection;
using vnxtest::ScriptServer;

constexpr uint32_t LOOPBACK = 0x7F000001;
// Milliseconds for one client call. ReadBody passes it anew to each v3HTTPRead, so a whole body
// may take longer.
constexpr uint32_t LIMIT = 10000;

// The fixed seed gives the same bytes on every run. Each generator output is cut to one byte, so
// NUL, CR and LF can occur and the result must be handled by size, not as a C string.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

// rc starts at -100, which is none of the client's result codes.
struct Fetched {
  int rc = -100;
  uint32_t status = 0;
  BodyMode mode = BodyMode::NoStatusLine;
  std::string body;
};

// Stops at an error or at a call that stores nothing. Since v3HTTPRead also returns 0 bytes with
// HTTP_OK when the connection fails, a short body shows up only when the caller compares it or
// looks at the state.
std::string ReadBody(HTTPClient* c, uint32_t piece) {
  std::string body;
  std::vector<char> buffer(piece);
  // The bound keeps a client that never reports the end from looping forever. The largest file
  // here, 1500000 bytes in pieces of 1003, needs 1496 full-as-possible reads plus the one that
  // returns 0.
  for (int i = 0; i < 1000000; ++i) {
    uint32_t count = 0;
    if (v3HTTPRead(buffer.data(), &count, c, piece, LIMIT) != HTTP_OK || count == 0) break;
    body.append(buffer.data(), count);
  }
  return body;
}

// One request on an open record, body read to its end.
Fetched Request(HTTPClient* c, const std::string& path, const std::string* postBody = nullptr,
                uint32_t piece = 4096) {
  // A null postBody selects GET; a pointer to an empty string would still send a POST, with length
  // 0.
  Fetched f;
  f.rc = postBody ? v3HTTPPost(c, &f.status, path.c_str(), postBody->data(),
                               static_cast<uint32_t>(postBody->size()), LIMIT)
                  : v3HTTPGet(c, &f.status, path.c_str(), LIMIT);
  f.mode = c->bodyMode;
  if (f.rc == HTTP_OK) f.body = ReadBody(c, piece);
  return f;
}

// GTEST_SKIP in SetUp also keeps the test body from running, so a machine without nginx reports a
// skip and not a failure.
class NginxPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vnxtest::FileExists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx not installed";
  }
};

TEST_F(NginxPeer, FilesArriveByteIdenticalWithLengthAndChunked) {
  vnxtest::NginxServer web;
  ASSERT_TRUE(web.ok()) << web.errorLog();
  struct File {
    std::string name;
    size_t size;
  } files[] = {{"empty.bin", 0}, {"one.bin", 1}, {"Core_a7.vnx", 4096}, {"big.bin", 1500000}};
  // With one seed for all sizes, each shorter file is a prefix of the longer ones; a mix-up or a
  // truncated body still shows in the length.
  for (const File& f : files) vnxtest::WriteFile(web.root() + "/" + f.name, RandomBytes(f.size, 7));

  for (const char* prefix : {"/", vnxtest::NginxServer::CHUNKED_PREFIX}) {
    bool chunked = std::string(prefix) != "/";
    for (const File& f : files) {
      SCOPED_TRACE(std::string(prefix) + f.name);
      // A fresh zeroed record for each file, because v3HTTPOpen accepts only state Closed, which
      // is 0.
      HTTPClient c{};
      ASSERT_EQ(v3HTTPOpen(&c, web.url("/").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
                HTTP_OK);
      // Odd piece sizes put chunk and buffer boundaries in awkward places.
      Fetched got = Request(&c, prefix + f.name, nullptr, 1000 + 3);
      EXPECT_EQ(got.rc, HTTP_OK);
      EXPECT_EQ(got.status, 200u);
      // nginx states a length for an empty file even through the filter.
      if (f.size > 0) {
        EXPECT_EQ(got.mode, chunked ? BodyMode::Chunked : BodyMode::ContentLength);
      }
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to 1.5 MB of
      // binary data.
      EXPECT_TRUE(got.body == vnxtest::ReadFile(web.root() + "/" + f.name))
          << "body of " << got.body.size() << " bytes differs";
      // Connected means the body ended by its framing; a failed connection would have left Idle.
      // This must be checked before v3HTTPClose, which clears the record.
      EXPECT_EQ(c.state, ConnState::Connected);
      EXPECT_EQ(c.keepAlive, 1);
      v3HTTPClose(&c);
    }
  }
}

TEST_F(NginxPeer, KeepAliveReusesOneConnectionAndMissingFileIs404) {
  vnxtest::NginxServer web;
  ASSERT_TRUE(web.ok()) << web.errorLog();
  vnxtest::WriteFile(web.root() + "/a.txt", "alpha");
  vnxtest::WriteFile(web.root() + "/b.txt", "beta");
  HTTPClient c{};
  ASSERT_EQ(v3HTTPOpen(&c, web.url("/").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  // Request reads each body to its end, the 404 page included. Without that the next request on
  // this kept connection would be refused with HTTP_ERR_STATE.
  Fetched a = Request(&c, "/a.txt");
  Fetched b = Request(&c, "/chunked/b.txt");
  Fetched missing = Request(&c, "/nothing-here");
  Fetched again = Request(&c, "/a.txt");
  v3HTTPClose(&c);
  EXPECT_EQ(a.body, "alpha");
  EXPECT_EQ(b.body, "beta");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(again.body, "alpha");
  // Every line of the access log ends in the connection's serial number:
  // all four requests came over one connection, in absolute form.
  std::string log = web.accessLog(4);
  std::string port = std::to_string(web.port());
  // After the status 200 comes the body size, 5 for "alpha".
  EXPECT_NE(log.find("\"GET http://127.0.0.1:" + port + "/a.txt HTTP/1.1\" 200 5"),
            std::string::npos)
      << log;
  std::vector<std::string> serials;
  size_t at = 0;
  // For each line end, the search runs back to the last space and takes what lies between: a line
  // ending in " 17" gives "17". The increment steps over the line feed, or find would return the
  // same position forever.
  while ((at = log.find('\n', at)) != std::string::npos) {
    size_t start = log.rfind(' ', at) + 1;
    serials.push_back(log.substr(start, at - start));
    ++at;
  }
  ASSERT_EQ(serials.size(), 4u) << log;
  for (const auto& s : serials) EXPECT_EQ(s, serials[0]) << log;
}

TEST_F(NginxPeer, ChunkedUpstreamRelayedByNginx) {
  const std::string body = RandomBytes(100000, 11);
  // The handler captures body by reference, so body is declared first and outlives the server.
  ScriptServer upstream([&](ScriptConnection& c) {
    if (c.ReadRequest(5000).empty()) return;
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send(NetChunked(body, 7777), 5000, 2);
  });
  ASSERT_TRUE(upstream.ok());
  vnxtest::NginxOptions options;
  // The upstream has to be running before nginx is constructed, since its port goes in through the
  // options.
  options.upstreamPort = upstream.port();
  vnxtest::NginxServer web(options);
  ASSERT_TRUE(web.ok()) << web.errorLog();
  HTTPClient c{};
  ASSERT_EQ(v3HTTPOpen(&c, web.url("/").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  Fetched got = Request(&c, "/upstream/stream", nullptr, 4096);
  v3HTTPClose(&c);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.mode, BodyMode::Chunked);
  EXPECT_TRUE(got.body == body) << got.body.size() << " bytes";
}

class TinyproxyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vnxtest::FileExists("/usr/bin/tinyproxy") || !vnxtest::FileExists("/usr/sbin/nginx"))
      GTEST_SKIP() << "tinyproxy or nginx not installed";
  }
};

TEST_F(TinyproxyPeer, BasicAuthGetAndPostThroughTheProxy) {
  vnxtest::NginxServer web;
  ASSERT_TRUE(web.ok()) << web.errorLog();
  const std::string file = RandomBytes(200000, 3);
  vnxtest::WriteFile(web.root() + "/Core_b2.vnx", file);
  // A scripted origin for POST: it answers with the body it received.
  ScriptServer origin([](ScriptConnection& c) {
    // The echoed body starts 4 bytes past the place found, just after the blank line that ends the
    // request head.
    std::string request = c.ReadRequest(5000);
    if (request.empty()) return;
    size_t head = request.find("\r\n\r\n");
    c.Send(NetResponse(200, head == std::string::npos ? "" : request.substr(head + 4)));
  });
  ASSERT_TRUE(origin.ok());
  vnxtest::TinyproxyServer proxy("vnxuser", "vnxpass");
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  const std::string packet = RandomBytes(512, 5);

  struct Case {
    const char* name;
    const char* user;
    const char* password;
    uint32_t status;
  } cases[] = {
      {"right credentials", "vnxuser", "vnxpass", 200},
      // tinyproxy refuses bad credentials with 401, missing ones with 407.
      {"wrong password", "vnxuser", "nope", 401},
      {"no credentials", nullptr, nullptr, 407},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HTTPClient get{};
    // A non-zero proxy address and port select the proxy. Null user and password mean no
    // Proxy-Authorization line; the last two nulls are the server's own credentials.
    ASSERT_EQ(v3HTTPOpen(&get, web.url("/").c_str(), LOOPBACK, proxy.port(), k.user, k.password,
                         nullptr, nullptr),
              HTTP_OK);
    Fetched g = Request(&get, "/Core_b2.vnx");
    v3HTTPClose(&get);
    // A refusal by the proxy is still a complete response, so rc is HTTP_OK for 401 and 407 too
    // and only the status differs.
    EXPECT_EQ(g.rc, HTTP_OK);
    EXPECT_EQ(g.status, k.status);
    if (k.status == 200) {
      EXPECT_TRUE(g.body == file) << g.body.size() << " bytes";
    }

    HTTPClient post{};
    ASSERT_EQ(v3HTTPOpen(&post, origin.url("/").c_str(), LOOPBACK, proxy.port(), k.user,
                         k.password, nullptr, nullptr),
              HTTP_OK);
    Fetched p = Request(&post, "/", &packet);
    v3HTTPClose(&post);
    EXPECT_EQ(p.rc, HTTP_OK);
    EXPECT_EQ(p.status, k.status);
    // For 401 and 407 the body is not the origin's echo, so it is compared only on 200.
    if (k.status == 200) {
      EXPECT_TRUE(p.body == packet) << p.body.size() << " bytes";
    }
  }
  // The proxy saw absolute-form request lines naming the origin servers.
  std::string log = proxy.log();
  EXPECT_NE(log.find("GET http://127.0.0.1:" + std::to_string(web.port()) + "/Core_b2.vnx HTTP/1.1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1"),
            std::string::npos)
      << log;
  // Only the authorised requests reached the origins.
  EXPECT_EQ(origin.requests().size(), 1u);
}

}  // namespace
