// Plain HTTP GET file download: the response body is written to the local
// file piece by piece as it arrives, so memory use does not depend on what
// length the server announces.
#include "protocol/download.h"

#include "client/log.h"
#include "protocol/transport.h"
#include "v3/file.h"
#include "v3/format.h"
#include "v3/net/http.h"

namespace {

constexpr uint32_t kPieceSize = 10240;

}  // namespace

int DownloadFile(const char* host, const char* path, const char* localFile) {
  if (host == nullptr || path == nullptr || localFile == nullptr) return -1;
  v3File file{};
  if (v3FileOpen(&file, localFile, V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE, V3_LOCK_NONE) != 0) {
    if (verbosity >= 3) LogPrint("- Could not open %s for writing", localFile);
    return -1;
  }
  MarkNetActive();
  char url[120];
  v3PrintBuf(url, sizeof url, "http://%.100s/", host);
  HTTPClient client{};
  if (OpenPacketClient(&client, url) != 0) {
    if (verbosity >= 3) LogPrint("Could not download '%s'\n", host);
    v3HTTPClose(&client);
    v3FileClose(&file);
    return -1;
  }
  uint32_t limit = netWaitLimit.load();
  uint32_t status = 0;
  if (v3HTTPGet(&client, &status, path, limit) != 0 || status != 200) {
    if (verbosity >= 3) LogPrint("- Error: HTTP GET returned error code %d\n", int(status));
    v3HTTPClose(&client);
    v3FileClose(&file);
    return -1;
  }
  static_assert(kPieceSize <= 65536);
  uint8_t piece[kPieceSize];
  uint32_t total = 0;
  int result = 0;
  for (;;) {
    uint32_t got = 0;
    if (v3HTTPRead(piece, &got, &client, kPieceSize, limit) != 0) {
      if (verbosity >= 3) LogPrint("Network Receive Timeout\n");
      result = -1;
      break;
    }
    uint64_t written = 0;
    if (got > 0 && (v3FileWrite(&file, &written, piece, got) != 0 || written != got)) {
      result = -1;
      break;
    }
    total += got;
    if (verbosity >= 3) LogPrint("+ %u bytes downloaded\n", total);
    if (got != kPieceSize) break;
  }
  v3HTTPClose(&client);
  v3FileClose(&file);
  return result;
}
