// Fuzz target: an HTTP response as a server would send it, read by the
// library's HTTP client over a connected socket pair (status line, head,
// the three body framings, chunk-size lines), plus the pure parsing pieces
// on the same bytes.
//
// Input: byte 0 chooses the request (bit 0: POST instead of GET) and the
// size of the body reads (bits 1-3); the rest is the response.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "v3/net/http.h"

namespace {

constexpr uint32_t kReadSizes[8] = {1, 2, 7, 15, 100, 4096, 65536, 1 << 20};

void Feed(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const uint8_t* response = data + 1;
  const size_t responseSize = size - 1;

  // The pure pieces on the raw bytes.
  uint32_t remaining = 0;
  int32_t keepAlive = 1;
  BodyMode mode = v3HTTPHeadFraming(response, uint32_t(responseSize), &remaining, &keepAlive);
  FUZZ_CHECK(mode == BodyMode::ContentLength || mode == BodyMode::Chunked || mode == BodyMode::UntilClose);
  if (mode == BodyMode::UntilClose) FUZZ_CHECK(keepAlive == 0);
  uint32_t chunk = 0;
  uint32_t lineLength = uint32_t(responseSize < HTTP_MAX_CHUNK_LINE ? responseSize : HTTP_MAX_CHUNK_LINE);
  if (v3HTTPChunkLine(response, lineLength, &chunk) == 0) {
    FUZZ_CHECK(lineLength > 2 && response[lineLength - 2] == '\r' && response[lineLength - 1] == '\n');
  }

  // The whole client against a peer that sends exactly these bytes.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  HTTPClient client{};
  if (v3HTTPOpen(&client, "http://127.0.0.1:9/", 0, 0, nullptr, nullptr, nullptr, nullptr) != 0) abort();
  client.socket.descriptor = pair[0];
  client.socket.open = 1;
  client.socket.kind = SOCK_KIND_TCP;
  client.state = ConnState::Connected;
  client.keepAlive = 1;
  std::thread peer(Feed, pair[1], response, responseSize);

  uint32_t status = 0;
  static const char body[] = "request body";
  int rc = (control & 1) ? v3HTTPPost(&client, &status, "/", body, sizeof body - 1, 2000)
                         : v3HTTPGet(&client, &status, "/", 2000);
  if (rc == 0 && client.state != ConnState::InResponse) {
    // A status line whose code is not a number: no body is offered.
    FUZZ_CHECK(status == 0 && client.keepAlive == 0);
  } else if (rc == 0) {
    const uint32_t want = kReadSizes[(control >> 1) & 7];
    static uint8_t buffer[1 << 20];
    uint64_t total = 0;
    for (int i = 0; i < 200000 && client.state == ConnState::InResponse; i++) {
      uint32_t count = 0;
      FUZZ_CHECK(v3HTTPRead(buffer, &count, &client, want, 2000) == 0);
      FUZZ_CHECK(count <= want);
      total += count;
      if (count == 0) break;
    }
    // The body can never be longer than what the peer sent.
    FUZZ_CHECK(total <= responseSize);
  } else {
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(client.state != ConnState::InResponse);
  }
  FUZZ_CHECK(v3HTTPClose(&client) == 0);
  FUZZ_CHECK(client.state == ConnState::Closed && client.head.ready == 0);
  peer.join();
  close(pair[1]);
  return 0;
}
