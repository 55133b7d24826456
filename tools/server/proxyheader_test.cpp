// The PROXY protocol header parser, version 1 lines and version 2 headers as
// HAProxy sends them, taken whole, in pieces, and refused.
#include "tools/server/proxyheader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

using namespace kitserver;

// The length is given because the fifth byte is NUL: built from the pointer alone, the string
// would end after four bytes, and each header that V2 puts together would lack the rest of its
// signature.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: version/command, family, then the address block.
std::string V2(uint8_t versionCommand, uint8_t family, const std::string& block) {
  // The length field is taken from the block itself, so a header made here always agrees with its
  // own length. A case that needs bytes still to come cuts the result afterwards: a 12-byte block
  // gives 28 bytes, and cut to 22 it still announces 12 with only 6 there.
  std::string h = kSig;
  h += char(versionCommand);
  h += char(family);
  // High byte first, as ParseV2 reads it: a block of 2012 bytes is written as 0x07, 0xDC. Two
  // bytes hold the size only while the block is shorter than 65536 bytes.
  h += char(block.size() >> 8);
  h += char(block.size() & 0xFF);
  return h + block;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  // The values come as int because a braced list of char would reject constants such as 0xC7 as
  // narrowing where char is signed; the cast keeps the low eight bits. Zeros are appended like any
  // other byte.
  for (int v : b) s += char(v);
  return s;
}

// The address and port a parsed header names, as "addr port".
std::string Source(const ProxyHeader& h) {
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its NUL, so one buffer serves both
  // families.
  char text[INET6_ADDRSTRLEN] = "";
  if (h.source.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(h.source);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    // The port is stored in network order by both parsers, so it is turned back before printing:
    // bytes 0xC7, 0x38 give 51000.
    return std::string(text) + " " + std::to_string(ntohs(a.sin_port));
  }
  if (h.source.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(h.source);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(a.sin6_port));
  }
  // Reached when no address was stored: ParseProxyHeader zeroes the source first, and a local
  // header leaves it so.
  return "";
}

// One table drives the test: each row gives the input, the expected return code and, for a
// complete header, what must be in it. The loop parses each input whole and then, for complete
// ones, every shorter prefix, so a new row with a valid header gets the piecewise check without
// more code.
TEST(ProxyHeader, TakesVersionOneAndTwoAsBalancersSendThemAndRefusesTheRest) {
  // TCP4 192.0.2.7:51000 -> 10.0.0.1:8082, then a request.
  const std::string v4block = Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xC7, 0x38, 0x1F, 0x92});
  // The layout is 16 bytes of source, 16 of destination, then two ports of 2 bytes each. Bytes
  // left at zero make the "::" in the printed address.
  std::string v6block(36, '\0');
  v6block[0] = char(0x20), v6block[1] = char(0x01), v6block[2] = char(0x0d), v6block[3] = char(0xb8);
  v6block[15] = 9;
  v6block[31] = 1;
  // Source port, high byte first: 0x1234 is the 4660 expected below. The destination port stays 0,
  // which ParseV2 does not look at.
  v6block[32] = char(0x12), v6block[33] = char(0x34);
  // The longest line version 1 allows, 107 bytes with its CRLF: a TCP6
  // line with an address in its longest form, and one byte more.
  const std::string longSource = "0000:0000:0000:0000:0000:ffff:192.168.100.200";  // 45 characters
  // 11 bytes of prefix and family, 45 of source, 37 of destination, 9 of port digits and 5 for the
  // three spaces and CRLF make 107. The destination's last group has two digits for this reason;
  // the refused row writes it with three and reaches 108.
  const std::string longest = "PROXY TCP6 " + longSource + " 2001:0db8:0000:0000:0000:0000:0000:01 65535 8082\r\n";
  // The padding counts in the rows are worked out by hand for this limit: "PROXY UNKNOWN " is 14
  // bytes, so 91 more and CRLF make 107. A changed limit stops the build here until they are
  // counted again.
  static_assert(PROXY_V1_MAX == 107);
  struct Case {
    const char* name;
    std::string in;
    int rc;
    // Counts the header alone, not the request after it: 42 for the first row, although its input
    // goes on with a POST line.
    size_t size;         // when complete
    bool local;
    std::string source;  // when complete and not local
  } cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 51000 8082\r\nPOST / HTTP/1.1\r\n", PROXY_COMPLETE, 42, false,
       "192.0.2.7 51000"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::9 2001:db8::1 4660 8082\r\n", PROXY_COMPLETE, 46, false, "2001:db8::9 4660"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", PROXY_COMPLETE, 15, true, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", PROXY_COMPLETE, 35, true, ""},
      {"v1 of the longest length", longest, PROXY_COMPLETE, 107, false, "::ffff:192.168.100.200 65535"},
      {"v1 UNKNOWN of the longest length", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", PROXY_COMPLETE, 107,
       true, ""},
      {"v1 port 0", "PROXY TCP4 192.0.2.7 10.0.0.1 0 8082\r\n", PROXY_COMPLETE, 38, false, "192.0.2.7 0"},
      {"v2 PROXY TCP4 with a TLV after", V2(0x21, 0x11, v4block + Bytes({0x04, 0, 1, 0})) + "GET", PROXY_COMPLETE,
       16 + 16, false, "192.0.2.7 51000"},
      {"v2 PROXY TCP6", V2(0x21, 0x21, v6block), PROXY_COMPLETE, 16 + 36, false, "2001:db8::9 4660"},
      {"v2 LOCAL (a balancer's check)", V2(0x20, 0x00, ""), PROXY_COMPLETE, 16, true, ""},
      {"v2 PROXY unspecified family", V2(0x21, 0x00, ""), PROXY_COMPLETE, 16, true, ""},
      // Not yet whole.
      {"nothing yet", "", PROXY_INCOMPLETE, 0, false, ""},
      {"v1 prefix", "PROX", PROXY_INCOMPLETE, 0, false, ""},
      {"v1 line without its end", "PROXY TCP4 192.0.2.7 10.0.0.1 51000 80", PROXY_INCOMPLETE, 0, false, ""},
      {"v1 line and a CR", "PROXY TCP4 192.0.2.7 10.0.0.1 51000 8082\r", PROXY_INCOMPLETE, 0, false, ""},
      {"v2 signature only", kSig.substr(0, 7), PROXY_INCOMPLETE, 0, false, ""},
      {"v2 addresses not all here", V2(0x21, 0x11, v4block).substr(0, 22), PROXY_INCOMPLETE, 0, false, ""},
      // Refused.
      {"no header: a plain request", "POST / HTTP/1.1\r\n", PROXY_REFUSED, 0, false, ""},
      {"lower case", "proxy TCP4 192.0.2.7 10.0.0.1 1 2\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 bare LF", "PROXY TCP4 192.0.2.7 10.0.0.1 51000 8082\n", PROXY_REFUSED, 0, false, ""},
      {"v1 too long", "PROXY TCP4 " + std::string(100, '1'), PROXY_REFUSED, 0, false, ""},
      {"v1 bad address", "PROXY TCP4 192.0.2.777 10.0.0.1 51000 8082\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 bad destination address", "PROXY TCP4 192.0.2.7 10.0.0.256 51000 8082\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 bad destination IPv6 address", "PROXY TCP6 2001:db8::9 2001:db8::1::2 1 2\r\n", PROXY_REFUSED, 0, false,
       ""},
      {"v1 source port with a leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 08082 8082\r\n", PROXY_REFUSED, 0, false,
       ""},
      {"v1 destination port with a leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 51000 00080\r\n", PROXY_REFUSED, 0,
       false, ""},
      {"v1 a byte over the longest length", "PROXY TCP6 " + longSource + " 2001:0db8:0000:0000:0000:0000:0000:001 65535 8082\r\n",
       PROXY_REFUSED, 0, false, ""},
      {"v1 UNKNOWN a byte over the longest length", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", PROXY_REFUSED, 0,
       false, ""},
      {"v1 the longest length with no end", "PROXY UNKNOWN " + std::string(93, 'x'), PROXY_REFUSED, 0, false, ""},
      {"v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::9 10.0.0.1 1 2\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 port too large", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 8082\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 port with a sign", "PROXY TCP4 192.0.2.7 10.0.0.1 +1 8082\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 field missing", "PROXY TCP4 192.0.2.7 10.0.0.1 51000\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 field too many", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2 3\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 double space", "PROXY TCP4  192.0.2.7 10.0.0.1 1 2\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 UNKNOWN with a bare LF inside", "PROXY UNKNOWN a\nb\r\n", PROXY_REFUSED, 0, false, ""},
      {"v1 UDP", "PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n", PROXY_REFUSED, 0, false, ""},
      {"v2 version 1 byte", V2(0x11, 0x11, v4block), PROXY_REFUSED, 0, false, ""},
      {"v2 unknown command", V2(0x22, 0x11, v4block), PROXY_REFUSED, 0, false, ""},
      {"v2 UDP", V2(0x21, 0x12, v4block), PROXY_REFUSED, 0, false, ""},
      {"v2 unix socket", V2(0x21, 0x31, std::string(216, '\0')), PROXY_REFUSED, 0, false, ""},
      {"v2 block too short for TCP4", V2(0x21, 0x11, v4block.substr(0, 8)), PROXY_REFUSED, 0, false, ""},
      {"v2 longer than taken", V2(0x21, 0x11, v4block + std::string(2000, '\0')), PROXY_REFUSED, 0, false, ""},
      {"v2 signature broken", "\r\n\r\n\0\r\nQUIX\n" + std::string(8, '\0'), PROXY_REFUSED, 0, false, ""},
  };
  for (const Case& c : cases) {
    // All rows fail on the same source lines, so the name is what tells which one did.
    SCOPED_TRACE(c.name);
    ProxyHeader h;
    const int rc = ParseProxyHeader(c.in, &h);
    // A wrong code ends the whole test here, rows after it included, since the fields checked next
    // mean something only for the expected result.
    ASSERT_EQ(rc, c.rc);
    // The output is not compared for the other codes: ParseV1 stores version and size before it
    // checks the fields, so a line refused for port 65536 leaves them set.
    if (rc != PROXY_COMPLETE) continue;
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.local, c.local);
    if (!c.local) {
      EXPECT_EQ(Source(h), c.source);
    }
    // Every prefix of a whole header waits for more, never decides.
    for (size_t n = 0; n < h.size; n++) {
      ProxyHeader part;
      // The lengths run from 0 to one short of the header, through the awkward cuts: a CR whose LF
      // has not come, a full signature with fewer than 16 bytes, and 106 bytes of the longest
      // line, one below the count at which a line without its end is refused. EXPECT lets the loop
      // go on, and n names each length that failed.
      EXPECT_EQ(ParseProxyHeader(std::string_view(c.in).substr(0, n), &part), PROXY_INCOMPLETE) << n;
    }
  }
}

}  // namespace
