// Fuzz target: the project server's PROXY protocol header parser, on any
// bytes a balancer's listener could receive. Beyond not crashing: a header
// taken lies within what came, names an IPv4 or IPv6 source unless local,
// and the answer is settled by the bytes so far (a prefix that decides,
// decides the same for the whole).
//
// Input: byte 0 chooses where to cut the prefix; the rest is what came in.
#include <sys/socket.h>

#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/server/proxyheader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kitserver;
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  ProxyHeader whole;
  const int rc = ParseProxyHeader(in, &whole);
  FUZZ_CHECK(rc == PROXY_COMPLETE || rc == PROXY_INCOMPLETE || rc == PROXY_REFUSED);
  if (rc == PROXY_COMPLETE) {
    FUZZ_CHECK(whole.size > 0 && whole.size <= in.size());
    FUZZ_CHECK(whole.size <= (whole.version == 1 ? PROXY_V1_MAX : PROXY_V2_MAX));
    FUZZ_CHECK(whole.local || whole.source.ss_family == AF_INET || whole.source.ss_family == AF_INET6);
  }
  if (rc == PROXY_INCOMPLETE) FUZZ_CHECK(in.size() < PROXY_V2_MAX);

  const size_t cut = in.empty() ? 0 : size_t(data[0]) * in.size() / 256;
  ProxyHeader part;
  const int prc = ParseProxyHeader(in.substr(0, cut), &part);
  if (prc == PROXY_REFUSED) FUZZ_CHECK(rc == PROXY_REFUSED);
  if (prc == PROXY_COMPLETE)
    FUZZ_CHECK(rc == PROXY_COMPLETE && part.size == whole.size && part.local == whole.local);
  if (rc == PROXY_INCOMPLETE) FUZZ_CHECK(prc == PROXY_INCOMPLETE);
  return 0;
}
