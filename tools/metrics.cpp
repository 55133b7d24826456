// The server's counters and their Prometheus text.
#include "tools/metrics.h"

#include <cinttypes>
#include <cstdio>

namespace kit {
namespace {

constexpr const char* REASON_NAMES[REFUSED_COUNT] = {"per_address", "rate",      "evicted",    "idle",
                                                    "slow_head",   "slow_body", "slow_reply", "bad_proxy"};

void Head(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// A label value as the exposition format quotes it.
std::string Quoted(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// One sample; the server's label goes first (server: already quoted).
void Sample(std::string* out, const std::string& server, const char* name, const std::string& labels,
            long long value) {
  char text[64];
  snprintf(text, sizeof text, " %lld\n", value);
  *out += name;
  std::string all = server.empty() ? labels : "server=\"" + server + "\"" + (labels.empty() ? "" : "," + labels);
  if (!all.empty()) *out += "{" + all + "}";
  *out += text;
}

}  // namespace

Metrics& ProcessMetrics() {
  static Metrics m;
  return m;
}

void CountResult(Metrics* m, uint32_t code) {
  size_t i = 0;
  while (i < RESULT_CODE_COUNT && RESULT_CODES[i] != code) i++;
  m->results[i]++;
}

void CountBatch(Metrics* m, size_t n) {
  m->batches++;
  m->batchRequests += n;
  size_t i = 0;
  while (i + 1 < BATCH_BUCKET_COUNT && n > BATCH_BUCKETS[i]) i++;
  m->batchBuckets[i]++;
}

const char* RefusedReasonName(int reason) {
  return reason >= 0 && reason < REFUSED_COUNT ? REASON_NAMES[reason] : "other";
}

void NoteDatabaseAway(Metrics* m, bool away) {
  if (away) {
    if (m->dbConnectionsAway.fetch_add(1) == 0) m->dbOutages++;
  } else {
    m->dbConnectionsAway--;
  }
}

std::string RenderMetrics(const Metrics& m) {
  std::string out;
  out.reserve(4096);
  const std::string server = Quoted(m.server);
  auto Sample = [&](std::string* o, const char* name, const std::string& labels, long long value) {
    kit::Sample(o, server, name, labels, value);
  };
  Head(&out, "vnxserver_units_issued_total", "counter", "Work units handed out (committed grants).");
  Sample(&out, "vnxserver_units_issued_total", "", (long long)m.unitsIssued.load());
  Head(&out, "vnxserver_work_requests_unserved_total", "counter",
       "Work requests answered with no unit (none left, or refused).");
  Sample(&out, "vnxserver_work_requests_unserved_total", "", (long long)m.workRefused.load());

  uint64_t returned = 0;
  for (const auto& r : m.results) returned += r.load();
  Head(&out, "vnxserver_results_returned_total", "counter", "Results uploads answered, whatever the code.");
  Sample(&out, "vnxserver_results_returned_total", "", (long long)returned);
  Head(&out, "vnxserver_results_accepted_total", "counter", "Results accepted (code 400).");
  Sample(&out, "vnxserver_results_accepted_total", "", (long long)m.results[0].load());
  Head(&out, "vnxserver_results_refused_total", "counter", "Results refused, by the reply code sent.");
  for (size_t i = 1; i <= RESULT_CODE_COUNT; i++) {
    const std::string code = i < RESULT_CODE_COUNT ? std::to_string(RESULT_CODES[i]) : "other";
    Sample(&out, "vnxserver_results_refused_total", "code=\"" + code + "\"", (long long)m.results[i].load());
  }

  Head(&out, "vnxserver_batch_size", "histogram", "Requests per database transaction of the writer.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < BATCH_BUCKET_COUNT; i++) {
    cumulative += m.batchBuckets[i].load();
    Sample(&out, "vnxserver_batch_size_bucket", "le=\"" + std::to_string(BATCH_BUCKETS[i]) + "\"",
           (long long)cumulative);
  }
  const uint64_t batches = m.batches.load();
  Sample(&out, "vnxserver_batch_size_bucket", "le=\"+Inf\"", (long long)(batches > cumulative ? batches : cumulative));
  Sample(&out, "vnxserver_batch_size_sum", "", (long long)m.batchRequests.load());
  Sample(&out, "vnxserver_batch_size_count", "", (long long)(batches > cumulative ? batches : cumulative));

  Head(&out, "vnxserver_database_errors_total", "counter",
       "Database failures: a statement, a batch or its commit that failed.");
  Sample(&out, "vnxserver_database_errors_total", "", (long long)m.dbErrors.load());
  Head(&out, "vnxserver_database_reconnects_total", "counter",
       "Database connections made again after the connection was lost.");
  Sample(&out, "vnxserver_database_reconnects_total", "", (long long)m.dbReconnects.load());

  Head(&out, "vnxserver_open_connections", "gauge", "Client connections open now.");
  Sample(&out, "vnxserver_open_connections", "", (long long)m.openConnections.load());
  Head(&out, "vnxserver_connections_refused_total", "counter",
       "Connections refused, cut or answered 503 without their request being served, by reason.");
  for (int r = 0; r < REFUSED_COUNT; r++)
    Sample(&out, "vnxserver_connections_refused_total", std::string("reason=\"") + REASON_NAMES[r] + "\"",
           (long long)m.refused[r].load());

  Head(&out, "vnxserver_unavailable_total", "counter",
       "Requests answered 503 (try again later), by cause: over a rate, or the database out of reach.");
  Sample(&out, "vnxserver_unavailable_total", "cause=\"rate\"", (long long)m.unavailable[UNAVAILABLE_RATE].load());
  Sample(&out, "vnxserver_unavailable_total", "cause=\"database\"",
         (long long)m.unavailable[UNAVAILABLE_DATABASE].load());
  Head(&out, "vnxserver_database_outages_total", "counter",
       "Times the database went out of reach (a connection of this server lost while all were up).");
  Sample(&out, "vnxserver_database_outages_total", "", (long long)m.dbOutages.load());
  Head(&out, "vnxserver_database_up", "gauge",
       "1 while every database connection of this server is up, 0 while one is out of reach.");
  Sample(&out, "vnxserver_database_up", "", m.dbConnectionsAway.load() > 0 ? 0 : 1);
  return out;
}

}  // namespace kit
