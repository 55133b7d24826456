// Fuzz target: the project server's request-head parser, on any bytes a
// client could send. Beyond not crashing: what it takes is a head of the
// three methods ended by an empty line, what it refuses it refuses with a
// status of its list, and its answer is settled by the bytes so far (a
// prefix that decides, decides the same for the whole; a whole that is
// incomplete has no prefix that decides).
//
// Input: byte 0 chooses where to cut the prefix; the rest is what came in.
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/server/httphead.h"

namespace {

using namespace kitserver;

constexpr size_t kMaxBody = (2u << 20) + 4608;

void CheckOne(std::string_view in, int rc, const RequestHead& h) {
  switch (rc) {
    case HEAD_COMPLETE:
      FUZZ_CHECK(h.headSize >= 4 && h.headSize <= in.size());
      FUZZ_CHECK(in.substr(h.headSize - 4, 4) == "\r\n\r\n");
      FUZZ_CHECK(h.headSize - 4 <= MAX_HEAD);
      FUZZ_CHECK(h.method == "GET" || h.method == "HEAD" || h.method == "POST");
      FUZZ_CHECK(!h.target.empty() && h.target.find_first_of("\r\n ") == std::string::npos);
      FUZZ_CHECK(h.length <= kMaxBody);
      FUZZ_CHECK(h.method == "POST" || h.length == 0);
      FUZZ_CHECK(!h.expectContinue || (h.method == "POST" && h.length > 0));
      // No bare CR or LF anywhere in what was taken as the head.
      for (size_t i = 0; i < h.headSize; i++) {
        if (in[i] == '\r') FUZZ_CHECK(in[i + 1] == '\n');
        if (in[i] == '\n') FUZZ_CHECK(i > 0 && in[i - 1] == '\r');
      }
      break;
    case HEAD_REFUSED: {
      static constexpr int kStatuses[] = {400, 405, 411, 413, 417, 431, 501};
      bool known = false;
      for (int s : kStatuses) known = known || s == h.status;
      FUZZ_CHECK(known);
      break;
    }
    case HEAD_INCOMPLETE:
      FUZZ_CHECK(in.size() <= MAX_HEAD + 5);
      // Every line end so far was whole (a last CR may wait for its LF).
      for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\r' && i + 1 < in.size()) FUZZ_CHECK(in[i + 1] == '\n');
        if (in[i] == '\n') FUZZ_CHECK(i > 0 && in[i - 1] == '\r');
      }
      break;
    default:
      FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestHead whole;
  const int rc = ParseRequestHead(in, kMaxBody, &whole);
  CheckOne(in, rc, whole);

  const size_t cut = in.empty() ? 0 : size_t(data[0]) * in.size() / 256;
  RequestHead part;
  const std::string_view prefix = in.substr(0, cut);
  const int prc = ParseRequestHead(prefix, kMaxBody, &part);
  CheckOne(prefix, prc, part);
  if (prc == HEAD_REFUSED) FUZZ_CHECK(rc == HEAD_REFUSED && whole.status == part.status);
  if (prc == HEAD_COMPLETE) {
    FUZZ_CHECK(rc == HEAD_COMPLETE && whole.headSize == part.headSize && whole.method == part.method &&
               whole.target == part.target && whole.length == part.length && whole.keep == part.keep &&
               whole.expectContinue == part.expectContinue);
  }
  if (rc == HEAD_INCOMPLETE) FUZZ_CHECK(prc == HEAD_INCOMPLETE);
  return 0;
}
