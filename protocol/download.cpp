// Plain HTTP GET file download: the response body is read piece by piece
// as it arrives and written to the local file in batches of whole pieces,
// so memory use does not depend on what length the server announces and a
// large file costs few write calls.
#include "protocol/download.h"

#include <cstdint>

#include "client/log.h"
#include "protocol/transport.h"
#include "v3/file.h"
#include "v3/format.h"
#include "v3/memory.h"
#include "v3/net/http.h"
#include "v3/str.h"
#include "v3/time.h"

std::atomic<DownloadFloor> downloadFloor{DownloadFloor{DOWNLOAD_FLOOR_WINDOW_MS, DOWNLOAD_FLOOR_BYTES_PER_SECOND}};

namespace {

constexpr uint32_t kPieceSize = 10240;

// The rate floor over the body: moments (on the monotonic clock) at which
// the count of bytes received rose, oldest first. The download fails at the
// first moment t at which fewer than `least` bytes arrived in (t - window,
// t]: `window` after the first kept mark whose count is above the total
// less `least` (the body's start while fewer than `least` have come). Bytes
// are marked when the read that brought them returns, never earlier, so
// the floor can only be lenient.
struct RateFloor {
  static constexpr int kMarks = 64;
  int64_t windowMs;
  uint64_t least;
  int64_t at[kMarks];
  uint64_t count[kMarks];
  int marks;
  uint64_t total;

  void Start(const DownloadFloor& floor) {
    windowMs = floor.windowMs;
    least = uint64_t(floor.bytesPerSecond) * floor.windowMs / 1000;
    marks = 1;
    at[0] = v3MonotonicMs();
    count[0] = 0;
    total = 0;
  }
  void Add(uint32_t bytes) {
    if (bytes == 0) return;
    total += bytes;
    // Marks no window can start after any more are dropped; when the list
    // is full the oldest but one is merged into its successor (its bytes
    // then count as having come later: lenient).
    while (marks > 1 && count[1] + least <= total) Drop(0);
    if (marks == kMarks) Drop(1);
    at[marks] = v3MonotonicMs();
    count[marks] = total;
    ++marks;
  }
  void Drop(int i) {
    for (int k = i; k + 1 < marks; ++k) {
      at[k] = at[k + 1];
      count[k] = count[k + 1];
    }
    --marks;
  }
  // Milliseconds until the download is too slow (0 or less: it is).
  int64_t LeftMs() const {
    if (least == 0 || windowMs == 0) return INT64_MAX;
    // The first mark above total - least (the last mark always is): a
    // window that starts before it holds every byte counted since.
    int first = 0;
    while (first < marks - 1 && count[first] + least <= total) ++first;
    return at[first] + windowMs - v3MonotonicMs();
  }
};
// Pieces gathered before one write to the file (about 256 KiB).
constexpr uint32_t kBatchPieces = 25;

// Writes the gathered bytes; false on a failed or short write.
bool Flush(v3File* file, const uint8_t* bytes, uint32_t* held) {
  if (*held == 0) return true;
  uint64_t written = 0;
  bool ok = v3FileWrite(file, &written, bytes, *held) == 0 && written == *held;
  *held = 0;
  return ok;
}

// Says why the client would not fetch http://host/path: the URL's own
// fault (url is what was opened), the path's, or the name that did not
// resolve. Host and path come from a server and are shown with visible
// escapes.
void RefusedUrl(const char* url, const char* host, const char* path, int rc, bool pathRefused) {
  const char* why = pathRefused ? v3HTTPPathProblem(path) : v3HTTPURLProblem(url);
  if (why == nullptr) why = rc == HTTP_ERR_MEMORY ? "out of memory" : "the host name does not resolve";
  char shownHost[V3_ESCAPE_GROWTH * HTTP_MAX_HOST + 1];
  char shownPath[V3_ESCAPE_GROWTH * 320 + 1];
  v3StrEscapeControls(shownHost, sizeof shownHost, host);
  v3StrEscapeControls(shownPath, sizeof shownPath, path);
  LogPrint("- Error: refused URL 'http://%s%s': %s\n", shownHost, shownPath, why);
}

// What a download holds until it ends, given back on every way out: the
// batch buffer, the HTTP client and the local file.
struct DownloadHold {
  v3File file{};
  bool fileOpen = false;
  HTTPClient client{};
  uint8_t* batch = nullptr;
  DownloadHold() = default;
  DownloadHold(const DownloadHold&) = delete;
  DownloadHold& operator=(const DownloadHold&) = delete;
  ~DownloadHold() {
    v3MemFree(batch);
    v3HTTPClose(&client);
    if (fileOpen) v3FileClose(&file);
  }
};

// Reads the body into hold's file piece by piece under the rate floor and
// the size bound. 0 when the whole body was written, else -1 (what arrived
// before a failure stays in the file).
int ReceiveBody(DownloadHold* hold, uint32_t batchSize, uint32_t limit) {
  uint32_t held = 0;
  uint32_t total = 0;
  RateFloor floor{};
  floor.Start(downloadFloor.load());
  uint8_t* batch = hold->batch;
  for (;;) {
    if (batchSize - held < kPieceSize && !Flush(&hold->file, batch, &held)) return -1;
    // One piece, gathered in as many reads as the line needs: a read ends
    // early only at the body's end or when the floor's time is up.
    uint32_t got = 0;
    bool readFailed = false;
    bool tooSlow = false;
    while (got < kPieceSize && !v3HTTPBodyEnded(&hold->client)) {
      const int64_t left = floor.LeftMs();
      if (left <= 0) {
        tooSlow = true;
        break;
      }
      const uint32_t wait = left < int64_t(limit) ? uint32_t(left) : limit;
      uint32_t n = 0;
      if (v3HTTPRead(batch + held + got, &n, &hold->client, kPieceSize - got, wait) != 0) {
        readFailed = true;
        break;
      }
      got += n;
      floor.Add(n);
      if (n == 0) {
        // Nothing came: the body ended, the connection failed, or the wait
        // ran out.
        tooSlow = floor.LeftMs() <= 0;
        break;
      }
    }
    if (got > DOWNLOAD_MAX_SIZE - total) {
      // The piece that would pass the limit is not kept.
      if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Error: download exceeds %u bytes\n", DOWNLOAD_MAX_SIZE);
      Flush(&hold->file, batch, &held);
      return -1;
    }
    held += got;
    total += got;
    if (readFailed || tooSlow) {
      if (clientLog.verbosity >= LOG_PROGRESS) {
        if (readFailed)
          LogPrint("Network Receive Timeout\n");
        else
          LogPrint("- Error: download slower than %u bytes in %u s\n", unsigned(floor.least),
                   unsigned(floor.windowMs / 1000));
      }
      // What arrived before the failure stays in the file.
      Flush(&hold->file, batch, &held);
      return -1;
    }
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ %u bytes downloaded\n", total);
    if (got != kPieceSize) return Flush(&hold->file, batch, &held) ? 0 : -1;
  }
}

}  // namespace

int DownloadFile(const char* host, const char* path, const char* localFile) {
  if (host == nullptr || path == nullptr || localFile == nullptr) return -1;
  DownloadHold hold;
  if (v3FileOpen(&hold.file, localFile, V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE, V3_LOCK_NONE) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("- Could not open %s for writing", localFile);
    return -1;
  }
  hold.fileOpen = true;
  MarkNetActive();
  char url[120];
  v3PrintBuf(url, sizeof url, "http://%.100s/", host);
  if (int rc = OpenPacketClient(&hold.client, url); rc != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) {
      char shown[V3_ESCAPE_GROWTH * HTTP_MAX_HOST + 1];
      v3StrEscapeControls(shown, sizeof shown, host);
      LogPrint("Could not download '%s'\n", shown);
      RefusedUrl(url, host, path, rc, false);
    }
    return -1;
  }
  uint32_t limit = netWaitLimit.load();
  uint32_t status = 0;
  if (int rc = v3HTTPGet(&hold.client, &status, path, limit); rc != 0 || status != 200) {
    if (clientLog.verbosity >= LOG_PROGRESS) {
      // A path the client will not send is no answer of the server's.
      if (rc == HTTP_ERR_URL)
        RefusedUrl(url, host, path, rc, true);
      else
        LogPrint("- Error: HTTP GET returned error code %d\n", int(status));
      // The code alone does not say that a proxy refused the password.
      if (status == 407 || status == 401) LogRefusalStatus(status);
    }
    return -1;
  }
  // The batch buffer; without it every piece is written on its own.
  uint32_t batchSize = kPieceSize * kBatchPieces;
  hold.batch = static_cast<uint8_t*>(v3MemAlloc(batchSize, MEM_NORMAL));
  if (hold.batch == nullptr) {
    batchSize = kPieceSize;
    hold.batch = static_cast<uint8_t*>(v3MemAlloc(batchSize, MEM_NORMAL));
  }
  if (hold.batch == nullptr) return -1;
  return ReceiveBody(&hold, batchSize, limit);
}
