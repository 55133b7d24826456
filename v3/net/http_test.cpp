// Tests of the HTTP client against scripted loopback peers: URL parsing,
// exact request bytes, every response framing, malformed responses, time
// limits and connection reuse.
#include "v3/net/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "testing/net_script.h"
#include "testing/support.h"

namespace {

using vnxtest::NetChunked;
using vnxtest::NetResponse;
using vnxtest::ScriptConnection;
using vnxtest::ScriptServer;
using Clock = std::chrono::steady_clock;

constexpr uint32_t LOOPBACK = 0x7F000001;
constexpr uint32_t LIMIT = 5000;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Reads the body to its end (a read delivering nothing), bounded.
std::string ReadBody(HTTPClient* c, uint32_t piece = 4096, uint32_t limit = LIMIT) {
  std::string body;
  std::vector<char> buffer(piece);
  for (int i = 0; i < 100000; ++i) {
    uint32_t count = 0;
    if (v3HTTPRead(buffer.data(), &count, c, piece, limit) != HTTP_OK || count == 0) break;
    body.append(buffer.data(), count);
  }
  return body;
}

// A zero-filled record, closed at the end of the scope.
struct Client {
  HTTPClient c{};
  ~Client() { v3HTTPClose(&c); }
};

// ---- URL parsing ----

TEST(HTTPOpen, UrlRules) {
  const std::string host287(287, 'h');
  struct Case {
    std::string url;
    bool viaProxy;  // with a proxy the host is not resolved
    int expected;
    uint16_t port;
  } cases[] = {
      {"http://127.0.0.1/x", false, HTTP_OK, 80},
      {"HTTP://127.0.0.1:8080/", false, HTTP_OK, 8080},
      {"hTtP://127.0.0.1:65535", false, HTTP_OK, 65535},
      {"http://127.0.0.1:65536/", false, HTTP_ERR_URL, 0},
      {"http://127.0.0.1:/", false, HTTP_ERR_URL, 0},
      {"http://127.0.0.1:port/", false, HTTP_ERR_URL, 0},
      {"http:/127.0.0.1/", false, HTTP_ERR_URL, 0},
      {"http://a", false, HTTP_ERR_URL, 0},     // 8 characters
      {"ftp://127.0.0.1/", false, HTTP_ERR_URL, 0},
      {"http:///abcdef", true, HTTP_ERR_URL, 0}, // empty host
      {"http://" + host287 + "/p", true, HTTP_OK, 80},
      {"http://" + host287 + "h/p", true, HTTP_ERR_URL, 0},
      {"http://a b.example/", true, HTTP_ERR_URL, 0},
      {"http://ab.example\r\nX: y/", true, HTTP_ERR_URL, 0},
      {"http://no-such-host.invalid/", false, HTTP_ERR_URL, 0},
      {"http://no-such-host.invalid:81/", true, HTTP_OK, 81},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    Client cl;
    int rc = v3HTTPOpen(&cl.c, k.url.c_str(), k.viaProxy ? LOOPBACK : 0, k.viaProxy ? 3128 : 0,
                        nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, k.expected);
    if (rc == HTTP_OK) {
      EXPECT_EQ(cl.c.state, ConnState::Idle);
      EXPECT_EQ(cl.c.serverPort, k.port);
      EXPECT_EQ(cl.c.serverAddress, k.viaProxy ? 0u : LOOPBACK);
    } else {
      EXPECT_EQ(cl.c.state, ConnState::Closed);
    }
  }
}

TEST(HTTPOpen, ArgumentsAndState) {
  Client cl;
  EXPECT_EQ(v3HTTPOpen(nullptr, "http://127.0.0.1/", 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_ERR_ARGUMENT);
  EXPECT_EQ(v3HTTPOpen(&cl.c, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), HTTP_ERR_ARGUMENT);
  EXPECT_EQ(v3HTTPOpen(&cl.c, "http://127.0.0.1/", LOOPBACK, 70000, nullptr, nullptr, nullptr,
                       nullptr),
            HTTP_ERR_URL);
  ASSERT_EQ(v3HTTPOpen(&cl.c, "http://127.0.0.1/", 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  EXPECT_EQ(v3HTTPOpen(&cl.c, "http://127.0.0.1/", 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_ERR_STATE);
  // A record that was never opened cannot send, and nothing is read from it.
  HTTPClient fresh{};
  uint32_t status = 7, count = 7;
  char b;
  EXPECT_EQ(v3HTTPGet(&fresh, &status, "/", LIMIT), HTTP_ERR_STATE);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(v3HTTPGet(&cl.c, &status, nullptr, LIMIT), HTTP_ERR_ARGUMENT);
  EXPECT_EQ(v3HTTPPost(&cl.c, &status, "/", nullptr, 5, LIMIT), HTTP_ERR_ARGUMENT);
  EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/a b", LIMIT), HTTP_ERR_URL);
  EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/a\r\nInjected: 1", LIMIT), HTTP_ERR_URL);
  EXPECT_EQ(v3HTTPRead(&b, &count, &cl.c, 1, LIMIT), HTTP_ERR_STATE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(v3HTTPClose(nullptr), HTTP_ERR_ARGUMENT);
}

// ---- Request bytes ----

TEST(HTTPRequest, ExactBytesDirectAndThroughProxy) {
  ScriptServer server([](ScriptConnection& c) {
    while (!c.ReadRequest(3000).empty()) c.Send(NetResponse(200, "ok"));
  });
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const std::string body("pkt\0\r\n\x01\xff", 9);
  struct Case {
    const char* name;
    std::string url;
    bool viaProxy;
    const char *proxyUser, *proxyPassword, *user, *password;
    bool post;
    std::string expected;
  } cases[] = {
      {"GET direct", "http://127.0.0.1:" + port + "/ignored", false, nullptr, nullptr, nullptr,
       nullptr, false,
       "GET http://127.0.0.1:" + port + "/dir/Core_a.vnx HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nConnection: Keep-Alive\r\n\r\n"},
      {"POST direct with server credentials", "http://127.0.0.1:" + port + "/", false, nullptr,
       nullptr, "bob", "pw", true,
       "POST http://127.0.0.1:" + port + "/dir/Core_a.vnx HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nAuthorization: Basic Ym9iOnB3\r\nConnection: Keep-Alive\r\nContent-Length: 9\r\n\r\n" +
           body},
      // Proxy credentials without a proxy belong to nobody: they are not sent.
      {"GET direct with proxy credentials only", "http://127.0.0.1:" + port + "/", false,
       "proxyuser", "proxypass", nullptr, nullptr, false,
       "GET http://127.0.0.1:" + port + "/dir/Core_a.vnx HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nConnection: Keep-Alive\r\n\r\n"},
      // The server's name does not resolve here: through a proxy it is never
      // looked up, and the request line still carries it.
      {"GET via proxy, both credentials", "http://assign.vornex.invalid:8080/", true, "proxyuser",
       "proxypass", "alice", "s3cret", false,
       "GET http://assign.vornex.invalid:8080/dir/Core_a.vnx HTTP/1.1\r\nHost: "
       "assign.vornex.invalid:8080\r\nProxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n"
       "Authorization: Basic YWxpY2U6czNjcmV0\r\nConnection: Keep-Alive\r\n\r\n"},
      {"POST via proxy, user without password sends no line", "http://work.vornex.invalid/", true,
       "proxyuser", nullptr, nullptr, "pw", true,
       "POST http://work.vornex.invalid/dir/Core_a.vnx HTTP/1.1\r\nHost: work.vornex.invalid\r\n"
       "Connection: Keep-Alive\r\nContent-Length: 9\r\n\r\n" +
           body},
  };
  size_t seen = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client cl;
    ASSERT_EQ(v3HTTPOpen(&cl.c, k.url.c_str(), k.viaProxy ? LOOPBACK : 0,
                         k.viaProxy ? server.port() : 0, k.proxyUser, k.proxyPassword, k.user,
                         k.password),
              HTTP_OK);
    uint32_t status = 0;
    int rc = k.post ? v3HTTPPost(&cl.c, &status, "/dir/Core_a.vnx", body.data(),
                                 static_cast<uint32_t>(body.size()), LIMIT)
                    : v3HTTPGet(&cl.c, &status, "/dir/Core_a.vnx", LIMIT);
    ASSERT_EQ(rc, HTTP_OK);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(ReadBody(&cl.c), "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests[seen], k.expected);
    ++seen;
  }
}

TEST(HTTPRequest, LargePostBodyArrivesWhole) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);
  ScriptServer server([](ScriptConnection& c) {
    std::string request = c.ReadRequest(5000);
    c.Send(NetResponse(200, request.substr(request.find("\r\n\r\n") + 4)));
  });
  ASSERT_TRUE(server.ok());
  Client cl;
  ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPPost(&cl.c, &status, "/", body.data(), static_cast<uint32_t>(body.size()), LIMIT),
            HTTP_OK);
  EXPECT_EQ(ReadBody(&cl.c), body);
}

// ---- Responses ----

struct ResponseCase {
  const char* name;
  std::string response;   // bytes the server sends, then it closes
  size_t piece;           // 0: in one write; else pieces of that size
  int getResult;
  uint32_t status;
  BodyMode mode;
  int32_t keepAlive;
  std::string body;       // delivered by reads until one delivers nothing
  ConnState endState;     // after that empty read
};

const std::string LONG_HEADER = "X-Filler: " + std::string(HTTP_MAX_HEAD, 'f') + "\r\n";

// A response whose head (blank line included) is exactly `length` bytes,
// followed by the one-byte body "x".
std::string HeadOfLength(size_t length) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Filler: ";
  const std::string end = "\r\nContent-Length: 1\r\n\r\n";
  return start + std::string(length - start.size() - end.size(), 'f') + end + "x";
}

TEST(HTTPResponse, FramingsAndMalformedResponses) {
  const std::string body = "0123456789abcdefghij";
  const ResponseCase cases[] = {
      {"Content-Length, HTTP/1.1", NetResponse(200, body), 0, HTTP_OK, 200,
       BodyMode::ContentLength, 1, body, ConnState::Connected},
      {"head split into single bytes", NetResponse(200, body), 1, HTTP_OK, 200,
       BodyMode::ContentLength, 1, body, ConnState::Connected},
      {"upper-case 1.0 says no keep-alive", NetResponse(404, body, "HTTP/1.0"), 0, HTTP_OK, 404,
       BodyMode::ContentLength, 0, body, ConnState::Connected},
      {"lower-case 1.1 mixture", NetResponse(200, body, "http/1.1"), 0, HTTP_OK, 200,
       BodyMode::ContentLength, 1, body, ConnState::Connected},
      {"mixed-case 1.0", NetResponse(200, body, "HtTp/1.0"), 0, HTTP_OK, 200,
       BodyMode::ContentLength, 0, body, ConnState::Connected},
      {"chunked: one 5-byte chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       0, HTTP_OK, 200, BodyMode::Chunked, 1, "hello", ConnState::Connected},
      {"chunked: many chunks with extensions, byte by byte",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\n012\r\nA\r\n3456789abc\r\n"
       "7\r\ndefghij\r\n0\r\n\r\n",
       1, HTTP_OK, 200, BodyMode::Chunked, 1, body, ConnState::Connected},
      {"until close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + body, 0, HTTP_OK, 200,
       BodyMode::UntilClose, 0, body, ConnState::Idle},
      {"no status line", "<html>" + body + "</html>", 0, HTTP_OK, 200, BodyMode::NoStatusLine, 0,
       "<html>" + body + "</html>", ConnState::Idle},
      {"no status line, shorter than a prefix", "HTT", 0, HTTP_OK, 200, BodyMode::NoStatusLine, 0,
       "HTT", ConnState::Idle},
      // CR CR LF CR LF: the second CR resets the count without counting, so
      // the head goes on to the Content-Length line.
      {"CR CR LF does not end the head",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\r\n\r\nContent-Length: 3\r\n\r\nabcdef", 0, HTTP_OK, 200,
       BodyMode::ContentLength, 1, "abc", ConnState::Connected},
      {"body cut off mid-way", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body, 0, HTTP_OK,
       200, BodyMode::ContentLength, 1, body, ConnState::Idle},
      {"peer closes at once", "", 0, HTTP_ERR_IO, 0, BodyMode::ContentLength, 0, "",
       ConnState::Idle},
      {"peer closes inside the status code", "HTTP/1.1 20", 0, HTTP_ERR_IO, 0,
       BodyMode::ContentLength, 1, "", ConnState::Idle},
      {"peer closes inside the head", "HTTP/1.1 200 OK\r\nContent-Len", 0, HTTP_ERR_IO, 200,
       BodyMode::ContentLength, 1, "", ConnState::Idle},
      {"status is not a number", "HTTP/1.1 abc OK\r\n\r\n", 0, HTTP_OK, 0,
       BodyMode::NoStatusLine, 0, "", ConnState::Connected},
      {"head too long", "HTTP/1.1 200 OK\r\n" + LONG_HEADER + "Content-Length: 1\r\n\r\nx", 0,
       HTTP_ERR_IO, 200, BodyMode::ContentLength, 1, "", ConnState::Idle},
      {"head of exactly the longest length", HeadOfLength(HTTP_MAX_HEAD), 0, HTTP_OK, 200,
       BodyMode::ContentLength, 1, "x", ConnState::Connected},
      {"head one byte over the longest length", HeadOfLength(HTTP_MAX_HEAD + 1), 0, HTTP_ERR_IO,
       200, BodyMode::ContentLength, 1, "", ConnState::Idle},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 0, HTTP_OK,
       200, BodyMode::Chunked, 1, "", ConnState::Idle},
      {"chunk line without CR",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", 0, HTTP_OK, 200,
       BodyMode::Chunked, 1, "", ConnState::Idle},
      {"chunk line too long",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000005\r\nhello\r\n0\r\n\r\n",
       0, HTTP_OK, 200, BodyMode::Chunked, 1, "", ConnState::Idle},
      {"second chunk line missing",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, HTTP_OK, 200,
       BodyMode::Chunked, 1, "hello", ConnState::Idle},
      {"chunk data cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello", 0,
       HTTP_OK, 200, BodyMode::Chunked, 1, "hello", ConnState::Idle},
      {"last chunk without its CR LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", 0, HTTP_OK, 200,
       BodyMode::Chunked, 1, "hello", ConnState::Idle},
      {"blank lines instead of a size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n\r\n\r\n\r\n0\r\n\r\n", 0,
       HTTP_OK, 200, BodyMode::Chunked, 1, "hello", ConnState::Idle},
      {"negative length falls back to until close",
       "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", 0, HTTP_OK, 200, BodyMode::UntilClose, 0,
       "abc", ConnState::Idle},
      {"Content-Length wins over chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\nwxyz", 0, HTTP_OK,
       200, BodyMode::ContentLength, 1, "wxyz", ConnState::Connected},
  };
  for (const ResponseCase& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](ScriptConnection& c) {
      if (c.ReadRequest(3000).empty()) return;
      c.Send(k.response, k.piece, 0);
      c.ReadAll(k.piece ? 3000 : 300);  // let the client finish before closing
    });
    ASSERT_TRUE(server.ok());
    HTTPClient cl{};
    ASSERT_EQ(v3HTTPOpen(&cl, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
              HTTP_OK);
    uint32_t status = 99;
    EXPECT_EQ(v3HTTPGet(&cl, &status, "/f", LIMIT), k.getResult);
    EXPECT_EQ(status, k.getResult == HTTP_OK ? k.status : 0u);
    if (k.getResult == HTTP_OK) {
      EXPECT_EQ(cl.bodyMode, k.mode);
      EXPECT_EQ(cl.keepAlive, k.keepAlive);
      // Read in small pieces so framing boundaries fall inside reads.
      if (cl.state == ConnState::InResponse) {
        EXPECT_EQ(ReadBody(&cl, 3, 1000), k.body);
      }
    }
    EXPECT_EQ(cl.state, k.endState);
    if (k.endState == ConnState::Idle) {
      EXPECT_EQ(cl.socket.open, 0);
    }
    int fd = static_cast<int>(cl.socket.descriptor);
    bool wasOpen = cl.socket.open;
    EXPECT_EQ(v3HTTPClose(&cl), HTTP_OK);
    if (wasOpen) {
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "socket left open after close";
    }
    EXPECT_EQ(cl.state, ConnState::Closed);
    EXPECT_EQ(cl.proxyAuthorization, nullptr);
  }
}

TEST(HTTPResponse, TimeLimitCoversTheWholeRequest) {
  // A silent server, and one that trickles an endless head a byte at a time:
  // each read would be answered within the limit, the call still ends at it.
  struct Case {
    const char* name;
    bool trickle;
  } cases[] = {{"silent", false}, {"endless trickled head", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](ScriptConnection& c) {
      c.ReadRequest(3000);
      if (k.trickle)
        c.Send("HTTP/1.1 200 OK\r\n" + std::string(1000, 'x'), 1, 20);
      else
        c.Pause(3000);
    });
    ASSERT_TRUE(server.ok());
    Client cl;
    ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
              HTTP_OK);
    uint32_t status = 0;
    auto start = Clock::now();
    EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/", 400), HTTP_ERR_IO);
    long took = MsSince(start);
    EXPECT_GE(took, 390);
    EXPECT_LT(took, 1500);
    EXPECT_EQ(cl.c.state, ConnState::Idle);
    EXPECT_EQ(cl.c.socket.open, 0);
  }
}

TEST(HTTPResponse, CalendarClockStepDuringAWaitNeitherCutsNorStretchesTheLimit) {
  // The server sends the status line, steps the calendar clock by an hour,
  // then either finishes the head within the limit or trickles an endless
  // head past it. The limit is the monotonic one either way.
  struct Case {
    int64_t step;
    bool inTime;
  } cases[] = {{3600, true}, {-3600, true}, {3600, false}, {-3600, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.step) + (k.inTime ? " in time" : " trickle"));
    vnxtest::SteppedCalendar calendar;
    ScriptServer server([&](ScriptConnection& c) {
      c.ReadRequest(3000);
      c.Send("HTTP/1.1 200 OK\r\n");
      c.Pause(100);
      calendar.Step(k.step);
      if (k.inTime) {
        c.Pause(300);
        c.Send("Content-Length: 2\r\n\r\nok");
        c.Pause(1000);
      } else {
        c.Send("X-Pad: " + std::string(60, 'x'), 1, 50);
      }
    });
    ASSERT_TRUE(server.ok());
    Client cl;
    ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
              HTTP_OK);
    uint32_t status = 0;
    auto start = Clock::now();
    if (k.inTime) {
      ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/", 1500), HTTP_OK);
      EXPECT_EQ(status, 200u);
      EXPECT_EQ(ReadBody(&cl.c), "ok");
    } else {
      EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/", 700), HTTP_ERR_IO);
      long took = MsSince(start);
      EXPECT_GE(took, 690);
      EXPECT_LT(took, 2500);  // the trickle goes on for 3 s
    }
  }
}

TEST(HTTPResponse, ChunkedBodyTrickleEndsAtTheReadLimit) {
  ScriptServer server([](ScriptConnection& c) {
    c.ReadRequest(3000);
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk after tiny chunk, slowly: a read asking for much gets what came.
    for (int i = 0; i < 100; ++i) {
      if (!c.Send("1\r\nq\r\n")) break;
      c.Pause(20);
    }
  });
  ASSERT_TRUE(server.ok());
  Client cl;
  ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_OK);
  char buffer[1000];
  uint32_t count = 0;
  auto start = Clock::now();
  EXPECT_EQ(v3HTTPRead(buffer, &count, &cl.c, sizeof buffer, 300), HTTP_OK);
  long took = MsSince(start);
  EXPECT_LT(took, 1200);
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, 100u);
  EXPECT_EQ(std::string(buffer, count), std::string(count, 'q'));
}

TEST(HTTPResponse, MangledResponsesNeverBreakTheClient) {
  // Valid responses of every framing, cut, bit-flipped and spliced with
  // line ends at random; the server closes after sending. Whatever arrives,
  // the client answers within its limits and leaves no socket open.
  const std::string seeds[] = {
      NetResponse(200, "0123456789"),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + NetChunked("abcdefghijklmnop", 5),
      "http/1.0 302 Found\r\nLocation: x\r\n\r\nbody until close",
      "<html>no status line</html>",
  };
  std::mt19937 gen(20240601);
  const char specials[] = {'\r', '\n', '0', 'f', ';', ' ', '\0', 'H'};
  for (int round = 0; round < 160; ++round) {
    std::string r = seeds[round % 4];
    int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits && !r.empty(); ++e) {
      size_t at = gen() % r.size();
      switch (gen() % 4) {
        case 0: r.resize(at); break;
        case 1: r[at] = static_cast<char>(r[at] ^ (1 << (gen() % 8))); break;
        case 2: r.insert(at, 1, specials[gen() % sizeof specials]); break;
        case 3: r.erase(at, 1 + gen() % 3); break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(r));
    size_t piece = 1 + gen() % 7;
    ScriptServer server([&](ScriptConnection& c) {
      if (!c.ReadRequest(2000).empty()) c.Send(r, piece, 0);
    });
    ASSERT_TRUE(server.ok());
    HTTPClient cl{};
    ASSERT_EQ(v3HTTPOpen(&cl, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
              HTTP_OK);
    uint32_t status = 0;
    auto start = Clock::now();
    int rc = v3HTTPGet(&cl, &status, "/", 1000);
    EXPECT_TRUE(rc == HTTP_OK || rc == HTTP_ERR_IO) << rc;
    if (rc == HTTP_OK && cl.state == ConnState::InResponse) {
      std::string body = ReadBody(&cl, 4, 1000);
      EXPECT_LE(body.size(), r.size());
    }
    EXPECT_LT(MsSince(start), 3000);
    int fd = static_cast<int>(cl.socket.descriptor);
    bool wasOpen = cl.socket.open;
    v3HTTPClose(&cl);
    if (wasOpen) {
      EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
  }
}

// ---- Connection reuse ----

TEST(HTTPReuse, KeepAliveOnlyAfterAFullyReadFramedHttp11Body) {
  // The server answers every request on a connection with the next response
  // in turn; the test counts connections.
  struct Case {
    const char* name;
    std::string first;
    bool readFirstBody;
    int secondResult;
    int connections;
  } cases[] = {
      {"Content-Length 1.1, read to end", NetResponse(200, "one"), true, HTTP_OK, 1},
      {"chunked 1.1, read to end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n", true, HTTP_OK, 1},
      {"HTTP/1.0 reconnects", NetResponse(200, "one", "HTTP/1.0"), true, HTTP_OK, 2},
      {"until close reconnects", "HTTP/1.1 200 OK\r\n\r\none", true, HTTP_OK, 2},
      {"keep-alive body not read: refused", NetResponse(200, "one"), false, HTTP_ERR_STATE, 1},
      {"1.0 body not read: reconnects", NetResponse(200, "one", "HTTP/1.0"), false, HTTP_OK, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> served{0};
    ScriptServer server([&](ScriptConnection& c) {
      while (!c.ReadRequest(1500).empty()) {
        bool first = served++ == 0;
        c.Send(first ? k.first : NetResponse(200, "two"));
        // HTTP/1.0 and until-close responses end with the connection.
        if (first && (k.first.find("HTTP/1.0") == 0 ||
                      (k.first.find("Content-Length") == std::string::npos &&
                       k.first.find("chunked") == std::string::npos)))
          return;
      }
    });
    ASSERT_TRUE(server.ok());
    Client cl;
    ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
              HTTP_OK);
    uint32_t status = 0;
    ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/1", LIMIT), HTTP_OK);
    if (k.readFirstBody) {
      EXPECT_EQ(ReadBody(&cl.c), "one");
    }
    EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/2", LIMIT), k.secondResult);
    if (k.secondResult == HTTP_OK) {
      EXPECT_EQ(ReadBody(&cl.c), "two");
    }
    EXPECT_EQ(server.connections(), k.connections);
  }
}

TEST(HTTPReuse, HeaderNamesInAnyCaseFrameBodiesOnAKeptConnection) {
  // A server or gateway that writes header names in its own case: every
  // body ends at its framing at once (no wait for the time limit), chunk
  // framing never reaches the body, and the connection is reused until the
  // server says "connection: close".
  const std::string bundle(3000, 'b');
  const std::vector<std::pair<std::string, std::string>> responses = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfirst", "first"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + NetChunked(bundle, 700),
       bundle},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n" + NetChunked("third", 2), "third"},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:6\r\nconnection: close\r\n\r\nfourth", "fourth"},
      {"HTTP/1.1 200 OK\r\nContent-length: 5\r\n\r\nfifth", "fifth"},
  };
  std::atomic<size_t> next{0};
  ScriptServer server([&](ScriptConnection& c) {
    while (!c.ReadRequest(3000).empty()) {
      const size_t i = next++;
      if (i >= responses.size()) return;
      c.Send(responses[i].first);
      if (responses[i].first.find("close") != std::string::npos) return;
    }
  });
  ASSERT_TRUE(server.ok());
  Client cl;
  ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  for (size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE(i);
    uint32_t status = 0;
    auto start = Clock::now();
    ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/Core_1.vnx", LIMIT), HTTP_OK);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(ReadBody(&cl.c, 1024), responses[i].second);
    EXPECT_EQ(cl.c.state, ConnState::Connected);
    EXPECT_LT(MsSince(start), long(LIMIT) / 2);  // ended by its framing
  }
  // Four responses on the first connection, the one after "close" on a new.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), responses.size());
}

TEST(HTTPReuse, BytesOfTheNextResponseThatArriveEarlyAreNotLost) {
  // The server sends the first response together with all or part of the
  // second in one write, before the second request; whatever came early is
  // the start of the second response on the same connection.
  const std::string chunkedOne =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n";
  const std::string two = NetResponse(201, "second body");
  struct Case {
    const char* name;
    std::string first;
    size_t early;       // bytes of the second response sent with the first
    uint32_t piece;     // read size for the bodies
  } cases[] = {
      {"length, whole second early", NetResponse(200, "one"), two.size(), 4096},
      {"length, second head split", NetResponse(200, "one"), 10, 4096},
      {"chunked, whole second early", chunkedOne, two.size(), 4096},
      {"chunked, read byte by byte", chunkedOne, two.size() - 3, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](ScriptConnection& c) {
      if (c.ReadRequest(1500).empty()) return;
      c.Send(k.first + two.substr(0, k.early));
      if (c.ReadRequest(1500).empty()) return;
      if (k.early < two.size()) c.Send(two.substr(k.early));
      c.ReadRequest(1500);  // holds the connection until the client closes
    });
    ASSERT_TRUE(server.ok());
    Client cl;
    ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
              HTTP_OK);
    uint32_t status = 0;
    ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/1", LIMIT), HTTP_OK);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(ReadBody(&cl.c, k.piece), "one");
    ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/2", LIMIT), HTTP_OK);
    EXPECT_EQ(status, 201u);
    EXPECT_EQ(ReadBody(&cl.c, k.piece), "second body");
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(HTTPReuse, ExactlyConsumedContentLengthBodyAllowsTheNextRequest) {
  // Reading exactly the announced length (without a further empty read)
  // counts as reading the body to its end.
  ScriptServer server([](ScriptConnection& c) {
    while (!c.ReadRequest(1500).empty()) c.Send(NetResponse(200, "abcd"));
  });
  ASSERT_TRUE(server.ok());
  Client cl;
  ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  for (int i = 0; i < 3; ++i) {
    uint32_t status = 0, count = 0;
    char buffer[4];
    ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_OK);
    ASSERT_EQ(v3HTTPRead(buffer, &count, &cl.c, 4, LIMIT), HTTP_OK);
    EXPECT_EQ(std::string(buffer, count), "abcd");
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(HTTPReuse, BodyCutOffByThePeerDoesNotBlockTheNextRequest) {
  std::atomic<int> served{0};
  ScriptServer server([&](ScriptConnection& c) {
    if (c.ReadRequest(1500).empty()) return;
    if (served++ == 0)
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");  // then closes
    else
      c.Send(NetResponse(200, "full"));
  });
  ASSERT_TRUE(server.ok());
  Client cl;
  ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  uint32_t status = 0, count = 0;
  char buffer[10];
  ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_OK);
  EXPECT_EQ(v3HTTPRead(buffer, &count, &cl.c, 10, LIMIT), HTTP_OK);
  EXPECT_EQ(std::string(buffer, count), "abc");
  EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_OK);
  EXPECT_EQ(ReadBody(&cl.c), "full");
}

TEST(HTTPReuse, ServerThatDroppedAnIdleConnectionFailsOnceThenReconnects) {
  ScriptServer server([](ScriptConnection& c) {
    if (!c.ReadRequest(1500).empty()) c.Send(NetResponse(200, "x"));
  });  // closes after one response despite HTTP/1.1
  ASSERT_TRUE(server.ok());
  Client cl;
  ASSERT_EQ(v3HTTPOpen(&cl.c, server.url().c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
            HTTP_OK);
  uint32_t status = 0;
  ASSERT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_OK);
  EXPECT_EQ(ReadBody(&cl.c), "x");
  ASSERT_TRUE(server.WaitIdle(2000));
  EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_ERR_IO);
  EXPECT_EQ(cl.c.state, ConnState::Idle);
  EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_OK);
  EXPECT_EQ(ReadBody(&cl.c), "x");
  EXPECT_EQ(server.connections(), 2);
}

TEST(HTTPRequest, UnreachableServerOrProxyIsAConnectFailure) {
  uint16_t closed = vnxtest::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  for (bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "proxy" : "direct");
    Client cl;
    ASSERT_EQ(v3HTTPOpen(&cl.c, viaProxy ? "http://vornex.invalid/" : url.c_str(),
                         viaProxy ? LOOPBACK : 0, viaProxy ? closed : 0, nullptr, nullptr, nullptr,
                         nullptr),
              HTTP_OK);
    uint32_t status = 5;
    EXPECT_EQ(v3HTTPGet(&cl.c, &status, "/", LIMIT), HTTP_ERR_IO);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(cl.c.state, ConnState::Idle);
  }
}

// ---- Parsing pieces ----

TEST(HTTPParse, HeadEndCounterAndChunkLines) {
  auto ends = [](const std::string& bytes) {
    uint32_t counter = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      counter = v3HTTPHeadEndStep(counter, static_cast<uint8_t>(bytes[i]));
      if (counter == 4) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_EQ(ends("a\r\n\r\nb"), 4);
  EXPECT_EQ(ends("a\r\r\n\r\n"), -1);
  EXPECT_EQ(ends("\r\n\n\r\n\r\n"), 6);
  EXPECT_EQ(ends("\n\r\n\r\n"), 4);

  struct Chunk {
    std::string line;
    int expected;
    uint32_t size;
  } chunks[] = {
      {"1f\r\n", 0, 31},     {"0\r\n", 0, 0},         {"A;ext=1\r\n", 0, 10},
      {"ffffffe\r\n", 0, 0xffffffe}, {"\r\n", -1, 0}, {"5\n", -1, 0},
      {"5\r", -1, 0},        {"g\r\n", -1, 0},        {"-5\r\n", -1, 0},
      {std::string("5\r\n\0", 4), -1, 0},
  };
  for (const Chunk& k : chunks) {
    SCOPED_TRACE(k.line);
    uint32_t size = 12345;
    EXPECT_EQ(v3HTTPChunkLine(reinterpret_cast<const uint8_t*>(k.line.data()),
                              static_cast<uint32_t>(k.line.size()), &size),
              k.expected);
    if (k.expected == 0) {
      EXPECT_EQ(size, k.size);
    }
  }
}

TEST(HTTPParse, FramingHeadersInAnyCaseAtTheStartOfALine) {
  struct Case {
    std::string head;
    BodyMode mode;
    uint32_t remaining;
    int32_t keepAlive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", BodyMode::ContentLength, 42, 1},
      {"HTTP/1.1 200 OK\r\ncontent-length: 42\r\n\r\n", BodyMode::ContentLength, 42, 1},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:42\r\n\r\n", BodyMode::ContentLength, 42, 1},
      {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: \t 42 \r\n\r\n", BodyMode::ContentLength, 42, 1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", BodyMode::Chunked, 0, 1},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", BodyMode::Chunked, 0, 1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", BodyMode::Chunked, 0, 1},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING:gzip, CHUNKED\r\n\r\n", BodyMode::Chunked, 0, 1},
      // chunked not last: the body runs until close.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", BodyMode::UntilClose, 0, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n", BodyMode::UntilClose, 0, 0},
      // Only a name at the start of a line is a header.
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 42\r\n\r\n", BodyMode::UntilClose, 0, 0},
      {"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 42\r\n\r\n", BodyMode::UntilClose, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Lengthy: 42\r\n\r\n", BodyMode::UntilClose, 0, 0},
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(2, '\0') + "\r\nContent-Length: 7\r\n\r\n",
       BodyMode::ContentLength, 7, 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: ", BodyMode::UntilClose, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", BodyMode::UntilClose, 0, 0},
      // Connection: close ends keep-alive whatever the framing.
      {"HTTP/1.1 200 OK\r\nconnection: Close\r\nContent-Length: 3\r\n\r\n",
       BodyMode::ContentLength, 3, 0},
      {"HTTP/1.1 200 OK\r\nCONNECTION: keep-alive, close\r\ntransfer-encoding: chunked\r\n\r\n",
       BodyMode::Chunked, 0, 0},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n",
       BodyMode::ContentLength, 3, 1},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\nContent-Length: 3\r\n\r\n",
       BodyMode::ContentLength, 3, 1},
  };
  for (const Case& k : cases) {
    int32_t keepAlive = 1;
    uint32_t remaining = 999;
    // Hand over an exact-size copy so a read past the end is caught.
    std::vector<uint8_t> head(k.head.begin(), k.head.end());
    EXPECT_EQ(v3HTTPHeadFraming(head.data(), static_cast<uint32_t>(head.size()), &remaining,
                                &keepAlive),
              k.mode);
    if (k.mode != BodyMode::UntilClose) {
      EXPECT_EQ(remaining, k.remaining) << k.head;
    }
    EXPECT_EQ(keepAlive, k.keepAlive) << k.head;
  }
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(v3HTTPStatusPrefixByte(i, static_cast<uint8_t>("HTTP/1.1"[i])));
    EXPECT_TRUE(v3HTTPStatusPrefixByte(i, static_cast<uint8_t>("http/1.0"[i])));
  }
  EXPECT_FALSE(v3HTTPStatusPrefixByte(0, 'x'));
  EXPECT_FALSE(v3HTTPStatusPrefixByte(7, '2'));
  EXPECT_FALSE(v3HTTPStatusPrefixByte(8, 'H'));
}

}  // namespace
