// The project server's counters for an operator, and their text in the
// Prometheus exposition format (served as GET /metrics on the work port).
// One set per process: every part of the server, the stores included,
// bumps the counters of ProcessMetrics() directly (plain atomic counters,
// no lock), and RenderMetrics reads them.
//
//   kit::ProcessMetrics().dbReconnects++;
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kit {

// Why a connection was closed without the answer to a request.
enum RefusedReason : int {
  REFUSED_PER_ADDRESS = 0,  // its address already held its bound of connections
  REFUSED_RATE,             // a request over its address's or client's rate (answered 503)
  REFUSED_EVICTED,          // closed to make room when the connection bound was reached
  REFUSED_IDLE,             // silent too long before a request, or kept alive too long
  REFUSED_SLOW_HEAD,        // its request head did not arrive whole in time
  REFUSED_SLOW_BODY,        // its body fell below the minimum rate
  REFUSED_SLOW_REPLY,       // it did not take its reply in time
  REFUSED_BAD_PROXY,        // a PROXY protocol header missing or malformed
  REFUSED_COUNT
};

// Why a request was answered 503 (try again later).
enum UnavailableCause : int {
  UNAVAILABLE_RATE = 0,  // over its address's or client's rate
  UNAVAILABLE_DATABASE,  // the database was out of reach
  UNAVAILABLE_COUNT
};

// The results reply codes counted one by one; any other lands on "other".
constexpr uint32_t RESULT_CODES[] = {400, 404, 430, 434, 440, 444, 450, 454};
constexpr size_t RESULT_CODE_COUNT = sizeof RESULT_CODES / sizeof RESULT_CODES[0];

// Upper bounds of the batch size histogram's buckets (requests in one
// transaction; the writer takes at most 512).
constexpr uint32_t BATCH_BUCKETS[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr size_t BATCH_BUCKET_COUNT = sizeof BATCH_BUCKETS / sizeof BATCH_BUCKETS[0];

struct Metrics {
  std::atomic<uint64_t> unitsIssued{0};       // work requests answered with a unit (committed)
  std::atomic<uint64_t> workRefused{0};       // work requests answered with no unit
  std::atomic<uint64_t> results[RESULT_CODE_COUNT + 1] = {};  // results replies by code; last: other
  std::atomic<uint64_t> batches{0};           // transactions committed by the writer
  std::atomic<uint64_t> batchRequests{0};     // requests in those transactions
  std::atomic<uint64_t> batchBuckets[BATCH_BUCKET_COUNT] = {};  // batches of at most BATCH_BUCKETS[i] (not cumulative)
  std::atomic<uint64_t> dbErrors{0};          // failed statements, batches and commits
  std::atomic<uint64_t> dbReconnects{0};      // database connections made again after a loss
  std::atomic<int64_t> openConnections{0};    // client connections open now
  std::atomic<uint64_t> refused[REFUSED_COUNT] = {};  // connections refused or cut, by reason
  std::atomic<uint64_t> unavailable[UNAVAILABLE_COUNT] = {};  // requests answered 503, by cause
  std::atomic<uint64_t> dbOutages{0};         // times the database went out of reach (up to down)
  std::atomic<int> dbConnectionsAway{0};      // the process's database connections out of reach now
  // The value of the label `server` on every sample, so that the series of
  // several servers (scraped through one balancer, or gathered in one
  // place) stay apart. Set once before the server starts; "" for none.
  std::string server;
};

// The process's one set. Thread-safe.
Metrics& ProcessMetrics();

// Counts a results reply. Thread-safe.
void CountResult(Metrics* m, uint32_t code);

// Counts a committed batch of n requests. Thread-safe.
void CountBatch(Metrics* m, size_t n);

// The label value of a reason in the exposition ("per_address", ...).
const char* RefusedReasonName(int reason);

// Notes that one of the process's database connections was lost (away
// true) or made again (false). The first one lost begins an outage (counted)
// and the database counts as down until every lost one is back. Thread-safe.
void NoteDatabaseAway(Metrics* m, bool away);

// The counters as Prometheus text (format version 0.0.4): HELP and TYPE
// lines, then the samples. Thread-safe (reads each counter once).
std::string RenderMetrics(const Metrics& m);

// The Content-Type that text is served with.
constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kit
