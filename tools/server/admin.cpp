// The project's administration: `init` (a new project), `add-core` (a
// published core bundle), `add-units` (new N-body work units) and `report`
// (what the project holds and what it answered, every code explained).
// Each opens the project, does its part and closes it; none needs a
// running server.
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "cores/bundle.h"
#include "tools/printable.h"
#include "tools/projectdb.h"
#include "tools/records.h"
#include "tools/server/commands.h"
#include "tools/server/kinds.h"
#include "tools/wholefile.h"
#include "tools/workunit.h"

namespace kitserver {

using kit::GetBE;

// A duration as a person reads it: "3 days", "2 h 5 min", "45 s".
static std::string Duration(int64_t seconds) {
  char text[64];
  const bool negative = seconds < 0;
  int64_t v = negative ? -seconds : seconds;
  const long long d = v / 86400, h = v % 86400 / 3600, m = v % 3600 / 60, sec = v % 60;
  if (d > 0 && h == 0 && m == 0 && sec == 0) snprintf(text, sizeof text, "%lld day%s", d, d == 1 ? "" : "s");
  else if (d > 0) snprintf(text, sizeof text, "%lld d %lld h", d, h);
  else if (h > 0) snprintf(text, sizeof text, "%lld h %lld min", h, m);
  else if (m > 0) snprintf(text, sizeof text, "%lld min %lld s", m, sec);
  else snprintf(text, sizeof text, "%lld s", sec);
  return negative ? std::string("-") + text : text;
}

int InitCommand(int argc, char** argv) {
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  if (kit::CreateProject(argv[0]) != 0) return 1;
  printf("Project created in %s\n", ShownProject(argv[0]).c_str());
  return 0;
}

static bool ParseCore(const char* text, uint32_t* core) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFUL) return false;
  *core = uint32_t(v);
  return true;
}

int AddCoreCommand(int argc, char** argv) {
  uint32_t core = 0;
  if (argc != 3 || !ParseCore(argv[1], &core)) return fprintf(stderr, "%s", USAGE), 2;
  std::string dir = argv[0], bytes;
  if (kit::ReadWholeFile(argv[2], &bytes) != 0) return fprintf(stderr, "vnxserver: cannot read %s\n", argv[2]), 1;
  // The server has no key; it checks the layout so that an obvious mistake
  // (an unsigned executable, a cut file) is not published.
  if (bytes.size() < BUNDLE_HEADER_SIZE || GetBE(bytes, BUNDLE_MAGIC_OFFSET, 4) != BUNDLE_MAGIC ||
      GetBE(bytes, BUNDLE_PAYLOAD_LENGTH, 8) + GetBE(bytes, BUNDLE_SIGNATURE_LENGTH, 8) >
          bytes.size() - BUNDLE_HEADER_SIZE)
    return fprintf(stderr, "vnxserver: %s is not a core bundle\n", argv[2]), 1;
  kit::ProjectDb p;
  if (kit::OpenProject(dir, &p) != 0) return 1;
  char name[32];
  snprintf(name, sizeof name, "Core_%x.vnx", core);
  const int rc = kit::PublishBundle(&p, dir, core, name, bytes);
  kit::CloseProject(&p);
  if (rc != 0) return fprintf(stderr, "vnxserver: cannot record the core\n"), 1;
  if (kit::IsPostgres(dir))
    printf("Core 0x%x published as %s in the PostgreSQL project (%zu bytes)\n", core, name, bytes.size());
  else
    printf("Core 0x%x published as %s/cores/%s (%zu bytes)\n", core, dir.c_str(), name, bytes.size());
  return 0;
}

int AddUnitsCommand(int argc, char** argv) {
  if (argc < 2) return fprintf(stderr, "%s", USAGE), 2;
  std::string dir = argv[0];
  char* end = nullptr;
  long count = strtol(argv[1], &end, 10);
  if (*end != '\0' || count < 1 || count > 1000000)
    return fprintf(stderr, "vnxserver: the count must be from 1 to 1000000\n"), 2;
  uint32_t core = 0;
  bool haveCore = false;
  long bodies = 64, steps = 4000, frames = 20, deadline = long(kit::DEFAULT_DEADLINE_SECONDS);
  for (int i = 2; i < argc; i++) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return fprintf(stderr, "vnxserver: %s needs a value\n", argv[i]), 2;
    const char* v = argv[++i];
    long* target = opt == "--bodies" ? &bodies : opt == "--steps" ? &steps : opt == "--frames" ? &frames
                   : opt == "--deadline"                                                   ? &deadline
                                                                                           : nullptr;
    if (opt == "--core") {
      if (!ParseCore(v, &core)) return fprintf(stderr, "vnxserver: bad core number %s\n", v), 2;
      haveCore = true;
    } else if (target != nullptr) {
      *target = strtol(v, &end, 10);
      if (*end != '\0') return fprintf(stderr, "vnxserver: bad value for %s: %s\n", opt.c_str(), v), 2;
      // A unit without a deadline could never be handed out again after a
      // client that took it vanished.
      if (target == &deadline && deadline == 0)
        return fprintf(stderr, "vnxserver: --deadline 0 is refused: a unit needs a deadline after which it "
                               "can be handed out again\n"), 2;
    } else {
      return fprintf(stderr, "vnxserver: unknown option %s\n", opt.c_str()), 2;
    }
  }
  bool framesGiven = false;
  for (int i = 2; i < argc; i++) framesGiven = framesGiven || strcmp(argv[i], "--frames") == 0;
  if (!framesGiven && frames > steps) frames = steps;
  if (bodies < 2 || bodies > long(kit::WU_MAX_BODIES) || steps < 1 || steps > long(kit::WU_MAX_STEPS) ||
      frames < 1 || frames > steps || deadline < 1 || deadline > 0x7FFFFFFF)
    return fprintf(stderr, "vnxserver: bodies 2..%u, steps 1..%u, frames 1..steps, deadline 1..2147483647 s\n",
                   kit::WU_MAX_BODIES, kit::WU_MAX_STEPS), 2;

  kit::ProjectDb p;
  if (kit::OpenProject(dir, &p) != 0) return 1;
  if (!haveCore) {
    int n = 0;
    kit::Query(&p, "SELECT number FROM cores", {}, [&](const kit::Row& r) {
      core = uint32_t(strtoull(r[0]->c_str(), nullptr, 10));
      n++;
    });
    if (n != 1) {
      kit::CloseProject(&p);
      return fprintf(stderr, "vnxserver: %s; name one with --core\n",
                     n == 0 ? "no core is published (add-core first)" : "several cores are published"), 2;
    }
  }
  if (kit::BeginBatch(&p) != 0) return kit::CloseProject(&p), 1;
  int64_t first = 1;
  bool ok = kit::Query(&p, "SELECT COALESCE(MAX(id), 0) + 1 FROM units", {}, [&](const kit::Row& r) {
              first = strtoll(r[0]->c_str(), nullptr, 10);
            }) == 0;
  for (long i = 0; i < count && ok; i++) {
    const int64_t id = first + i;
    uint32_t token = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&token), sizeof token) != 1) {
      ok = false;
      break;
    }
    // The token in the name makes a unit's result hard to forge without
    // having been handed the unit.
    char name[64];
    snprintf(name, sizeof name, "vnx-%06lld-%08x", static_cast<long long>(id), token);
    std::string payload =
        kit::EncodeWorkUnit(kit::MakeWorkUnit(name, uint32_t(bodies), uint32_t(steps), uint32_t(frames),
                                              uint64_t(id) * 0x9E3779B97F4A7C15ULL ^ token));
    ok = kit::Query(&p,
                    "INSERT INTO units(id, name, core, deadline_seconds, payload, created) VALUES(?, ?, ?, ?, ?, ?)",
                    {kit::Value::Of(id), kit::Value::OfText(name), kit::Value::Of(core), kit::Value::Of(deadline),
                     kit::Value::OfBlob(payload), kit::Value::Of(kit::UnixNow())}) == 0;
  }
  if (!ok || kit::CommitBatch(&p) != 0) {
    kit::RollbackBatch(&p);
    kit::CloseProject(&p);
    return fprintf(stderr, "vnxserver: cannot add the units\n"), 1;
  }
  kit::CloseProject(&p);
  printf("Added %ld work units for core 0x%x (%ld bodies, %ld steps, deadline %s)\n", count, core, bodies, steps,
         Duration(deadline).c_str());
  return 0;
}

// "YYYY-MM-DD HH:MM:SS" (UTC) for seconds since 1970.
static std::string UtcTime(int64_t seconds) {
  time_t t = time_t(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

int ReportCommand(int argc, char** argv) {
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  kit::ProjectDb p;
  if (kit::OpenProject(argv[0], &p) != 0) return 1;
  // The same statements on either store.
  auto each = [&](const char* sql, auto&& row) { kit::Query(&p, sql, {}, row); };
  auto I = [](const kit::Row& r, size_t i) -> long long { return r[i] ? strtoll(r[i]->c_str(), nullptr, 10) : 0; };
  auto D = [](const kit::Row& r, size_t i) { return r[i] ? strtod(r[i]->c_str(), nullptr) : 0.0; };
  // Texts that clients sent are shown without their control characters.
  auto T = [](const kit::Row& r, size_t i) { return kit::Printable(r[i] ? *r[i] : "", kit::Shown::InText); };
  const int64_t now = kit::UnixNow();
  printf("Project %s\n", ShownProject(argv[0]).c_str());
  each("SELECT COUNT(*), SUM(CASE WHEN state = 0 THEN 1 ELSE 0 END), SUM(CASE WHEN state = 1 THEN 1 ELSE 0 END), "
       "SUM(CASE WHEN state = 2 THEN 1 ELSE 0 END), SUM(handouts) FROM units",
       [&](const kit::Row& r) {
         printf("Units: %lld in all, %lld waiting, %lld out with clients, %lld returned (%lld hand-outs)\n", I(r, 0),
                I(r, 1), I(r, 2), I(r, 3), I(r, 4));
       });
  each("SELECT deadline_seconds, COUNT(*) FROM units GROUP BY deadline_seconds ORDER BY deadline_seconds",
       [&](const kit::Row& r) {
         const int64_t d = I(r, 0);
         printf("  %lld with a deadline of %s after each hand-out%s\n", I(r, 1),
                d > 0 ? Duration(d).c_str() : Duration(kit::DEFAULT_DEADLINE_SECONDS).c_str(),
                d > 0 ? "" : " (none given; handed out again after that time)");
       });
  each("SELECT MIN(reissue_at), COUNT(*) FROM units WHERE state = 1", [&](const kit::Row& r) {
    if (I(r, 1) == 0 || !r[0]) return;
    const int64_t next = I(r, 0) - now;
    if (next > 0) printf("  The next deadline of a unit out with a client passes in %s\n", Duration(next).c_str());
    else printf("  %s ago a deadline passed: that unit goes out again at the next work request\n",
                Duration(-next).c_str());
  });

  // Per user: units issued, results returned (whatever the reply) and
  // accepted.
  struct PerUser {
    long long issued = 0, returned = 0, accepted = 0;
  };
  std::map<long long, PerUser> users;
  each("SELECT client_key - machine, COUNT(*) FROM assignments GROUP BY client_key - machine",
       [&](const kit::Row& r) { users[I(r, 0)].issued = I(r, 1); });
  each("SELECT user_id, COUNT(*) FROM replies WHERE kind = 300 AND user_id IS NOT NULL GROUP BY user_id",
       [&](const kit::Row& r) { users[I(r, 0)].returned = I(r, 1); });
  each("SELECT a.client_key - a.machine, COUNT(*) FROM results r JOIN assignments a ON a.id = r.assignment "
       "GROUP BY a.client_key - a.machine",
       [&](const kit::Row& r) { users[I(r, 0)].accepted = I(r, 1); });
  each("SELECT COUNT(*) FROM users", [&](const kit::Row& r) { printf("Users: %lld\n", I(r, 0)); });
  int listed = 0;
  each("SELECT id, name, team, created FROM users ORDER BY created, id", [&](const kit::Row& r) {
    if (++listed > 50) return;
    const PerUser& u = users[I(r, 0)];
    const std::string name = T(r, 1), team = T(r, 2);
    printf("  %s (team %s, ID %lld, since %s UTC): %lld units issued, %lld returned, %lld accepted\n",
           name.empty() ? "(no name)" : name.c_str(), team.empty() ? "none" : team.c_str(), I(r, 0),
           UtcTime(I(r, 3)).c_str(), u.issued, u.returned, u.accepted);
  });
  if (listed > 50) printf("  ... and %d more\n", listed - 50);

  printf("Results:\n");
  int shown = 0;
  each("SELECT u.name, a.user_name, r.size, r.energy_initial, r.energy_final, r.energy_drift, r.received, "
       "r.received - a.assigned_at FROM results r JOIN units u ON u.id = r.unit "
       "JOIN assignments a ON a.id = r.assignment ORDER BY r.received, u.id",
       [&](const kit::Row& r) {
         if (++shown > 20) return;
         const std::string unit = T(r, 0), user = T(r, 1);
         printf("  %s from %s at %s UTC, %s after its hand-out: %lld bytes, energy %.9g -> %.9g, relative drift "
                "%.3e\n",
                unit.c_str(), user.c_str(), UtcTime(I(r, 6)).c_str(), Duration(I(r, 7)).c_str(), I(r, 2), D(r, 3),
                D(r, 4), D(r, 5));
       });
  if (shown == 0) printf("  none yet\n");
  if (shown > 20) printf("  ... and %d more\n", shown - 20);
  if (shown > 0)
    each("SELECT AVG(energy_drift), MAX(energy_drift) FROM results", [&](const kit::Row& r) {
      printf("  Relative energy drift over all results: mean %.3e, largest %.3e\n", D(r, 0), D(r, 1));
    });
  printf("Replies sent:\n");
  each("SELECT kind, code, COUNT(*) FROM replies GROUP BY kind, code ORDER BY kind, code", [&](const kit::Row& r) {
    const int kind = int(I(r, 0)), code = int(I(r, 1));
    printf("  %-16s code %3d: %lld (%s)\n", KindReportName(kind), code, I(r, 2),
           CodeMeaning(kind, code));
  });
  kit::CloseProject(&p);
  return 0;
}

}  // namespace kitserver
