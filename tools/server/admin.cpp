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
#include <vector>

#include "cores/bundle.h"
#include "tools/printable.h"
#include "tools/store/projectdb.h"
#include "tools/store/projectdb_admin.h"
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
  // The sign is taken off first and put back at the end, so the divisions below work on a
  // non-negative number: -125 is split as 125 and reads "-2 min 5 s".
  const bool negative = seconds < 0;
  int64_t v = negative ? -seconds : seconds;
  // At most two parts are shown and the rest is cut off, not rounded. 93900 s is 1 day, 2 hours
  // and 5 minutes and reads "1 d 2 h"; 259200 s divides evenly and reads "3 days".
  const long long d = v / 86400, h = v % 86400 / 3600, m = v % 3600 / 60, sec = v % 60;
  if (d > 0 && h == 0 && m == 0 && sec == 0) snprintf(text, sizeof text, "%lld day%s", d, d == 1 ? "" : "s");
  else if (d > 0) snprintf(text, sizeof text, "%lld d %lld h", d, h);
  else if (h > 0) snprintf(text, sizeof text, "%lld h %lld min", h, m);
  else if (m > 0) snprintf(text, sizeof text, "%lld min %lld s", m, sec);
  else snprintf(text, sizeof text, "%lld s", sec);
  return negative ? std::string("-") + text : text;
}

int InitCommand(int argc, char** argv) {
  // The comma operator drops what fprintf returns, so the value returned is the exit status 2. The
  // error returns of the other commands work the same way.
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  if (kit::CreateProject(argv[0]) != 0) return 1;
  // The argument may be a connection string with a password in it, so it is printed through
  // ShownProject and not as given.
  printf("Project created in %s\n", ShownProject(argv[0]).c_str());
  return 0;
}

// Base 0 lets the number be written as 167, 0xa7 or 0247, which all give the same core. The result
// is stored only on success, so a refused text leaves the caller's value as it was.
static bool ParseCore(const char* text, uint32_t* core) {
  char* end = nullptr;
  errno = 0;
  // strtoul reports an overflow through errno and never clears it, hence the reset above. An empty
  // text leaves end at text, "12x" leaves it at the x, and "-1" would be wrapped to a huge number
  // without the test of the first character.
  unsigned long v = strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFUL) return false;
  *core = uint32_t(v);
  return true;
}

// The arguments are the project, the core number and the bundle file. The file is read and checked
// before the project is opened, so a refused one leaves the project untouched.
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
  // BundleFile in handlers.cpp accepts just this form in a request: lower-case hexadecimal, at
  // most eight digits. Core 0xA7 becomes Core_a7.vnx; a change of format here needs the same
  // change there.
  snprintf(name, sizeof name, "Core_%x.vnx", core);
  // The project is closed before the outcome is looked at, so the error return does not leave it
  // open.
  const int rc = kit::PublishBundle(&p, dir, core, name, bytes);
  kit::CloseProject(&p);
  if (rc != 0) return fprintf(stderr, "vnxserver: cannot record the core\n"), 1;
  if (kit::IsPostgres(dir))
    printf("Core 0x%x published as %s in the PostgreSQL project (%zu bytes)\n", core, name, bytes.size());
  else
    printf("Core 0x%x published as %s/cores/%s (%zu bytes)\n", core, dir.c_str(), name, bytes.size());
  return 0;
}

// The arguments are the project, a count and pairs of option and value. Whatever the command line
// alone can settle is checked before the project is opened; just the default core has to be looked
// up in it.
int AddUnitsCommand(int argc, char** argv) {
  if (argc < 2) return fprintf(stderr, "%s", USAGE), 2;
  std::string dir = argv[0];
  char* end = nullptr;
  // An empty count parses as 0 and one too large for a long comes back as LONG_MAX. The range test
  // refuses both, so errno need not be looked at.
  long count = strtol(argv[1], &end, 10);
  if (*end != '\0' || count < 1 || count > 1000000)
    return fprintf(stderr, "vnxserver: the count must be from 1 to 1000000\n"), 2;
  uint32_t core = 0;
  bool haveCore = false;
  long bodies = 64, steps = 4000, frames = 20, deadline = long(kit::DEFAULT_DEADLINE_SECONDS);
  // Each round takes two arguments, the option here and its value through the ++i below.
  for (int i = 2; i < argc; i++) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return fprintf(stderr, "vnxserver: %s needs a value\n", argv[i]), 2;
    const char* v = argv[++i];
    long* target = opt == "--bodies" ? &bodies : opt == "--steps" ? &steps : opt == "--frames" ? &frames
                   : opt == "--deadline"                                                   ? &deadline
                                                                                           : nullptr;
    // The core has its own branch because ParseCore also takes hexadecimal, and because haveCore
    // must tell a given core from the initial 0.
    if (opt == "--core") {
      if (!ParseCore(v, &core)) return fprintf(stderr, "vnxserver: bad core number %s\n", v), 2;
      haveCore = true;
    } else if (target != nullptr) {
      *target = strtol(v, &end, 10);
      // Only the form of the number is judged here. The ranges wait until all options are read,
      // since the limit for --frames is the value of --steps, which may come later.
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
  // The default of 20 frames gives way to a short unit: --steps 5 alone yields 5 frames. A
  // --frames that was given is never changed, so one above the steps is refused below.
  bool framesGiven = false;
  for (int i = 2; i < argc; i++) framesGiven = framesGiven || strcmp(argv[i], "--frames") == 0;
  if (!framesGiven && frames > steps) frames = steps;
  if (bodies < 2 || bodies > long(kit::WU_MAX_BODIES) || steps < 1 || steps > long(kit::WU_MAX_STEPS) ||
      frames < 1 || frames > steps || deadline < 1 || deadline > 0x7FFFFFFF)
    return fprintf(stderr, "vnxserver: bodies 2..%u, steps 1..%u, frames 1..steps, deadline 1..2147483647 s\n",
                   kit::WU_MAX_BODIES, kit::WU_MAX_STEPS), 2;

  kit::ProjectDb p;
  if (kit::OpenProject(dir, &p) != 0) return 1;
  // Without --core the project must hold exactly one published core; with several, the choice is
  // left to the caller.
  if (!haveCore) {
    std::vector<uint32_t> cores;
    if (kit::PublishedCores(&p, &cores) != 0 || cores.size() != 1) {
      kit::CloseProject(&p);
      return fprintf(stderr, "vnxserver: %s; name one with --core\n",
                     cores.empty() ? "no core is published (add-core first)" : "several cores are published"), 2;
    }
    core = cores[0];
  }
  // The callback runs with the ID of a unit and fills in the rest of it. Without random bytes it
  // returns -1, because the name would then lack its token.
  const int rc = kit::AddUnits(&p, count, [&](int64_t id, kit::NewUnit* u) {
    uint32_t token = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&token), sizeof token) != 1) return -1;
    // The token in the name makes a unit's result hard to forge without
    // having been handed the unit.
    char name[64];
    // The ID is padded to six digits but never cut: ID 42 with token 0x1a2b3c4d gives
    // vnx-000042-1a2b3c4d, and ID 1234567 keeps its seven digits.
    snprintf(name, sizeof name, "vnx-%06lld-%08x", static_cast<long long>(id), token);
    u->name = name;
    u->core = core;
    u->deadlineSeconds = deadline;
    // The last argument is the ID times an odd constant, wrapping at 64 bits, with the token mixed
    // into the low half. An odd factor gives different IDs different products.
    u->payload = kit::EncodeWorkUnit(
        kit::MakeWorkUnit(name, uint32_t(bodies), uint32_t(steps), uint32_t(frames), uint64_t(id) * 0x9E3779B97F4A7C15ULL ^ token));
    return 0;
  });
  kit::CloseProject(&p);
  if (rc != 0) return fprintf(stderr, "vnxserver: cannot add the units\n"), 1;
  printf("Added %ld work units for core 0x%x (%ld bodies, %ld steps, deadline %s)\n", count, core, bodies, steps,
         Duration(deadline).c_str());
  return 0;
}

// "YYYY-MM-DD HH:MM:SS" (UTC) for seconds since 1970.
static std::string UtcTime(int64_t seconds) {
  time_t t = time_t(seconds);
  // gmtime_r fills this local struct and ignores the machine's time zone, which the "UTC" printed
  // in the report relies on.
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// "1 unit", "2 units".
static std::string Many(long long n, const char* one, const char* more) {
  return std::to_string(n) + " " + (n == 1 ? one : more);
}

int ReportCommand(int argc, char** argv) {
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  kit::ProjectDb p;
  if (kit::OpenProject(argv[0], &p) != 0) return 1;
  constexpr size_t kUsers = 50, kResults = 20;
  // The two limits bound the lists only; userCount and resultCount go beyond them. Everything is
  // read into d and the project closed before printing starts, so slow output does not hold it
  // open.
  kit::ReportData d;
  const int rc = kit::ReadReport(&p, kUsers, kResults, &d);
  kit::CloseProject(&p);
  if (rc != 0) return fprintf(stderr, "vnxserver: cannot read the project\n"), 1;
  // Texts that clients sent are shown without their control characters.
  auto T = [](const std::string& text) { return kit::Printable(text, kit::Shown::InText); };
  const int64_t now = kit::UnixNow();
  if (kit::IsPostgres(argv[0])) printf("Project in a PostgreSQL database\n");
  else printf("Project in %s\n", argv[0]);
  printf("Units: %lld in all, %lld waiting, %lld out with clients, %lld returned (%s)\n",
         static_cast<long long>(d.units), static_cast<long long>(d.waiting), static_cast<long long>(d.out),
         static_cast<long long>(d.returned), Many(d.handouts, "hand-out", "hand-outs").c_str());
  for (const kit::ReportData::Deadline& x : d.deadlines)
    printf("  %lld with a deadline of %s after each hand-out%s\n", static_cast<long long>(x.count),
           Duration(x.seconds > 0 ? x.seconds : kit::DEFAULT_DEADLINE_SECONDS).c_str(),
           x.seconds > 0 ? "" : " (none given; handed out again after that time)");
  if (d.anyOut) {
    // At time 1000, a deadline at 1090 passes "in 1 min 30 s", while one at 940 gives -60, negated
    // to read "1 min 0 s ago".
    const int64_t next = d.nextReissue - now;
    if (next > 0) printf("  The next deadline of a unit out with a client passes in %s\n", Duration(next).c_str());
    else printf("  %s ago a deadline passed: that unit goes out again at the next work request\n",
                Duration(-next).c_str());
  }

  printf("Users: %lld\n", static_cast<long long>(d.userCount));
  for (const kit::ReportData::User& u : d.users) {
    const std::string name = T(u.name), team = T(u.team);
    // The user ID in hexadecimal, as the client's log shows it.
    printf("  %s (team %s, user ID %llX, since %s UTC): %s issued, %lld returned, %lld accepted\n",
           name.empty() ? "(no name)" : name.c_str(), team.empty() ? "none" : team.c_str(),
           static_cast<unsigned long long>(u.id), UtcTime(u.created).c_str(), Many(u.issued, "unit", "units").c_str(),
           static_cast<long long>(u.returned), static_cast<long long>(u.accepted));
  }
  // With 53 users and a limit of 50 this reads "... and 3 more".
  if (d.userCount > int64_t(kUsers)) printf("  ... and %lld more\n", static_cast<long long>(d.userCount - kUsers));

  printf("Results:\n");
  // The strings behind the c_str() calls are temporaries that live until printf returns, so the
  // pointers hold for the whole call.
  for (const kit::ReportData::Result& r : d.results)
    printf("  %s from %s at %s UTC, %s after its hand-out: %lld bytes, energy %.9g -> %.9g, relative drift %.3e\n",
           T(r.unit).c_str(), T(r.user).c_str(), UtcTime(r.received).c_str(), Duration(r.afterHandout).c_str(),
           static_cast<long long>(r.size), r.energyInitial, r.energyFinal, r.drift);
  if (d.resultCount == 0) printf("  none yet\n");
  if (d.resultCount > int64_t(kResults))
    printf("  ... and %lld more\n", static_cast<long long>(d.resultCount - kResults));
  // Without results there is no mean or maximum to show.
  if (d.resultCount > 0)
    printf("  Relative energy drift over all results: mean %.3e, largest %.3e\n", d.meanDrift, d.largestDrift);
  printf("Replies sent:\n");
  // A code has a meaning only together with its kind, so CodeMeaning gets both: 0 is success for a
  // new user ID but "no work" for an assignment.
  for (const kit::ReportData::Replies& r : d.replies)
    printf("  %-16s code %3u: %lld (%s)\n", KindReportName(int(r.kind)), r.code, static_cast<long long>(r.count),
           CodeMeaning(int(r.kind), int(r.code)));
  return 0;
}

}  // namespace kitserver
