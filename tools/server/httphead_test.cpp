// The request-head parser on tables of heads: what it takes, what it
// refuses and with which status, and that a fault is refused at the byte
// that makes it, however little of the head has come.
#include "tools/server/httphead.h"

#include <gtest/gtest.h>

#include <string>

namespace kitserver {
namespace {

// This is 1048576 bytes. The table spells out that number and 1048577 as the last accepted and the
// first refused length, so they must change together with it.
constexpr size_t kMaxBody = 1 << 20;

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += piece;
  return out;
}

// One head and its expected verdict. The status is compared only for a refusal, so the other cases
// carry 0.
struct Case {
  const char* why;
  std::string head;
  int rc;      // HEAD_COMPLETE, HEAD_INCOMPLETE or HEAD_REFUSED
  int status;  // when refused
};

TEST(HttpHead, RefusesEveryHeadThatCouldBeReadTwoWays) {
  // The prefix ends after a whole header line but without the blank line, so each case adds its
  // own headers and its own ending. The Host line also gives a line starting with a blank
  // something it could be taken to continue.
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  // Where a head has several faults, the parser's order picks the status. Two codings, or a coding
  // beside a length, give 400 before a lone coding gets its 501. A length of 19 digits is 400 and
  // not 413, because more than 18 digits are refused before the number is built, which keeps it
  // from overflowing. The endless cases must give 431 although no line end is pending: the empty
  // lines come to 16384 + 16 = 16400 bytes, past the 16388 at which the scan gives up, and that
  // bound is tested before the end of input.
  const Case cases[] = {
      {"a plain POST", post + "Content-Length: 5\r\n\r\n", HEAD_COMPLETE, 0},
      {"a blank before the colon", post + "Content-Length : 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a tab before the colon", post + "Content-Length\t: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a blank starting the name", post + " Content-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a folded line", post + "Content-Length: 5\r\n X-More: 1\r\n\r\n", HEAD_REFUSED, 400},
      {"a line with no colon", post + "Content-Length 5\r\n\r\n", HEAD_REFUSED, 400},
      {"an empty name", post + ": 5\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a name that is no token", post + "Content(Length): 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a control character in a value", post + "Content-Length: 5\r\nX: a\x01z\r\n\r\n", HEAD_REFUSED, 400},
      {"two equal lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", HEAD_REFUSED, 400},
      {"a length list", post + "Content-Length: 5, 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a signed length", post + "Content-Length: +5\r\n\r\n", HEAD_REFUSED, 400},
      {"a negative length", post + "Content-Length: -5\r\n\r\n", HEAD_REFUSED, 400},
      {"a hexadecimal length", post + "Content-Length: 0x5\r\n\r\n", HEAD_REFUSED, 400},
      {"an empty length", post + "Content-Length:\r\n\r\n", HEAD_REFUSED, 400},
      {"a length of 19 digits", post + "Content-Length: 1000000000000000000\r\n\r\n", HEAD_REFUSED, 400},
      {"a length and a coding", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HEAD_REFUSED, 400},
      {"a coding and a length", post + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED,
       400},
      {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", HEAD_REFUSED, 400},
      {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n", HEAD_REFUSED, 501},
      {"any other coding", post + "Transfer-Encoding: gzip\r\n\r\n", HEAD_REFUSED, 501},
      {"a bare LF ending the request line", "POST / HTTP/1.1\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a bare LF ending a header", post + "Content-Length: 5\n\r\n", HEAD_REFUSED, 400},
      {"bare LFs only", "POST / HTTP/1.1\nContent-Length: 5\n\n", HEAD_REFUSED, 400},
      {"a bare CR in a header", post + "Content-Length: 5\rX: 1\r\n\r\n", HEAD_REFUSED, 400},
      {"a bare CR ending the head", post + "Content-Length: 5\r\n\r\r\n", HEAD_REFUSED, 400},
      {"a GET with a body", "GET /cores/Core_1.vnx HTTP/1.1\r\nContent-Length: 3\r\n\r\n", HEAD_REFUSED, 400},
      {"a GET with an empty body", "GET /cores/Core_1.vnx HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HEAD_COMPLETE, 0},
      {"a POST with no length", post + "\r\n", HEAD_REFUSED, 411},
      {"a body too large", post + "Content-Length: 1048577\r\n\r\n", HEAD_REFUSED, 413},
      {"a body of the largest size", post + "Content-Length: 1048576\r\n\r\n", HEAD_COMPLETE, 0},
      {"another method", "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 405},
      {"another expectation", post + "Content-Length: 5\r\nExpect: 200-ok\r\n\r\n", HEAD_REFUSED, 417},
      {"two blanks in the request line", "POST  / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a blank in the target", "POST /a b HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a tab in the target", "POST /a\tb HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a blank after the version", "POST / HTTP/1.1 \r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"another version", "POST / HTTP/2.0\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"a method that is no token", "PO\"ST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HEAD_REFUSED, 400},
      {"no version", "GET /\r\n\r\n", HEAD_REFUSED, 400},
      {"empty lines before the request", "\r\n\r\n" + post + "Content-Length: 5\r\n\r\n", HEAD_COMPLETE, 0},
      {"a head not yet whole", post + "Content-Length: 5\r\n", HEAD_INCOMPLETE, 0},
      {"a head ending in its CR", post + "Content-Length: 5\r\n\r", HEAD_INCOMPLETE, 0},
      {"a head over the bound", post + "X: " + std::string(MAX_HEAD, 'a') + "\r\n\r\n", HEAD_REFUSED, 431},
      {"an endless head", post + "X: " + std::string(MAX_HEAD, 'a'), HEAD_REFUSED, 431},
      {"endless empty lines", Repeat("\r\n", MAX_HEAD / 2 + 8), HEAD_REFUSED, 431},
  };
  for (const Case& c : cases) {
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(c.head, kMaxBody, &head), c.rc) << c.why;
    // For a complete or incomplete head the status has no meaning, so it isn't looked at.
    if (c.rc == HEAD_REFUSED) {
      EXPECT_EQ(head.status, c.status) << c.why;
    }
  }
}

TEST(HttpHead, ReadsTheRequestAndItsFramingAsTheClientSendsThem) {
  struct Read {
    std::string head;
    const char* method;
    const char* target;
    bool keep;
    size_t length;
    bool expectContinue;
  };
  // Without a Connection header the version decides: HTTP/1.1 stays open and HTTP/1.0 closes, and
  // the header overrides either. Names match in any case, and blanks or tabs around a value are
  // trimmed, so "content-length:\t7 " reads as 7.
  const Read reads[] = {
      // The client's own form: absolute target, kept alive.
      {"POST http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: Keep-Alive\r\n"
       "Content-Length: 512\r\n\r\n",
       "POST", "/", true, 512, false},
      {"GET http://h:1/cores/Core_1.vnx HTTP/1.1\r\nHost: h:1\r\n\r\n", "GET", "/cores/Core_1.vnx", true, 0, false},
      {"HEAD /x HTTP/1.0\r\n\r\n", "HEAD", "/x", false, 0, false},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n", "POST", "/", true, 2, false},
      {"POST / HTTP/1.1\r\nconnection:close\r\ncontent-length:\t7 \r\n\r\n", "POST", "/", false, 7, false},
      // Expect: 100-continue on HTTP/1.1 with a body; ignored on HTTP/1.0
      // and with no body to wait for.
      {"POST / HTTP/1.1\r\nContent-Length: 2000000\r\nExpect: 100-Continue\r\n\r\n", "POST", "/", true, 2000000,
       true},
      {"POST / HTTP/1.0\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n", "POST", "/", false, 9, false},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", "POST", "/", true, 0, false},
  };
  for (const Read& r : reads) {
    RequestHead head;
    // Ten bytes follow each head, even a GET's, to show that the parser stops at the blank line
    // and leaves what comes after it alone. It doesn't wait for the body either: the head
    // announcing 2000000 bytes is complete with these ten.
    const std::string in = r.head + "body bytes";
    // The bound is 4194304 here because one head announces 2000000 bytes, which kMaxBody would
    // refuse with 413.
    ASSERT_EQ(ParseRequestHead(in, 4 << 20, &head), HEAD_COMPLETE) << r.head;
    EXPECT_EQ(head.method, r.method) << r.head;
    EXPECT_EQ(head.target, r.target) << r.head;
    EXPECT_EQ(head.keep, r.keep) << r.head;
    EXPECT_EQ(head.length, r.length) << r.head;
    EXPECT_EQ(head.expectContinue, r.expectContinue) << r.head;
    // No head in this table starts with empty lines, so its size is exactly the text up to and
    // including the blank line. A caller finds the body at this offset.
    EXPECT_EQ(head.headSize, r.head.size()) << r.head;
  }
}

// Every prefix of a head: a fault is refused from the byte that makes it
// on (never held until the head is whole), and a good head is incomplete
// until its last byte.
TEST(HttpHead, DecidesAtTheFirstByteThatSettlesIt) {
  // The counts are bytes, with the deciding one included. The request line has 15 characters, so
  // its bare LF is byte 16. A header line is judged only once its CR LF is in: 17 bytes of request
  // line, 18 of header and 2 of line end make 37. A CR alone may still get its LF, so the third
  // head is settled by the B after it, byte 23. The good head needs 17 + 19 + 2 = 38.
  const struct {
    std::string head;
    size_t settledAt;  // bytes needed to decide
    int rc;
  } heads[] = {
      {"POST / HTTP/1.1\nContent-Length: 5\r\n\r\n", 16, HEAD_REFUSED},
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 37, HEAD_REFUSED},
      {"POST / HTTP/1.1\r\nA: 1\rB", 23, HEAD_REFUSED},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 38, HEAD_COMPLETE},
  };
  for (const auto& h : heads) {
    // The loop runs from no bytes at all to the whole head, so a refusal must also hold for each
    // longer prefix and not only at the byte that caused it.
    for (size_t n = 0; n <= h.head.size(); n++) {
      RequestHead head;
      const int want = n < h.settledAt ? HEAD_INCOMPLETE : h.rc;
      // The view is cut without copying, so the parser sees just n bytes and must not read beyond
      // them.
      EXPECT_EQ(ParseRequestHead(std::string_view(h.head).substr(0, n), kMaxBody, &head), want)
          << n << " bytes of " << h.head;
    }
  }
}

TEST(HttpHead, ResponsesCarryTheirFramingAndTheInterimIsBare) {
  // Whole strings are compared, so the order of the headers is fixed too. An empty body still
  // announces Content-Length: 0, which tells the client not to wait for more.
  EXPECT_EQ(Response(400, "", false),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // Only 503 carries Retry-After, which stands between the length and Connection.
  EXPECT_EQ(Response(503, "", false),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
            "Retry-After: 60\r\nConnection: close\r\n\r\n");
  // The length is taken from the body; the last parameter counts only when the head is sent alone.
  EXPECT_EQ(Response(200, "abc", true),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n"
            "Connection: keep-alive\r\n\r\nabc");
  // The answer to HEAD announces the 600 bytes passed in, although none follow. Taken from the
  // empty body, the length would be 0.
  EXPECT_EQ(Response(200, "", true, true, 600),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 600\r\n"
            "Connection: keep-alive\r\n\r\n");
  // The interim response is a status line and a blank line with no length or Connection header,
  // since the real response still follows on the same connection.
  EXPECT_EQ(std::string(CONTINUE_RESPONSE), "HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace
}  // namespace kitserver
