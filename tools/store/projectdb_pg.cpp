// The project database on PostgreSQL (see projectdb.h): the same tables and
// calls as on SQLite, for a project that several servers share. Each call
// of the serving path is one prepared statement (a grant or a result with
// its checks, its changes and its reply in one), and a batch is sent in
// pipeline mode: every statement of it goes without waiting for its answer
// (a queued call leaves a slot that its answer fills when it is read), the
// answers are read in order, and COMMIT goes only once every one of them
// has been read whole; only a new user and a bundle wait for theirs. A unit is granted under FOR NO KEY
// UPDATE SKIP LOCKED and a result taken with its unit row locked, so that
// whichever server a client reaches, every unit is issued once and every
// result recorded once. A lost connection (a database restart) is made
// again at the next batch, with a bounded back-off, and the statements
// prepared again. Behind a connection pooler in transaction mode the
// statements are prepared in each batch's transaction instead (see
// SharedConnections). The connection string is taken apart here and never
// given to libpq to parse, so that no message quotes a piece of it.
#include <libpq-fe.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <random>

#include "tools/metrics.h"
#include "tools/store/projectdb_store.h"
#include "v3/time.h"

namespace kit {

namespace {

// The indexes the shares count by: the units out with a user ID or at an
// address (until they go out again), and the users given an ID from an
// address (by when).
#define SHARE_INDEXES                                                                            \
  "CREATE INDEX IF NOT EXISTS units_held_by_user ON units(holder_user, reissue_at) WHERE state = 1;"       \
  "CREATE INDEX IF NOT EXISTS units_held_at_address ON units(holder_address, reissue_at) WHERE state = 1;" \
  "CREATE INDEX IF NOT EXISTS users_address ON users(address, created);"

// The indexes of the units a grant looks for, each over the units of one
// state alone (a unit done leaves them all), so that every look-up goes
// straight to its few rows whatever the table's statistics say: the fresh
// units in order, and by stripe (see "grant"); the units out, by when they
// go out again, and by holder.
#define UNIT_INDEXES                                                     \
  "CREATE INDEX IF NOT EXISTS units_fresh ON units(id) WHERE state = 0;" \
  "CREATE INDEX IF NOT EXISTS units_stripe ON units((id % 8), id) WHERE state = 0;" \
  "CREATE INDEX IF NOT EXISTS units_out ON units(reissue_at, id) WHERE state = 1;" \
  "CREATE INDEX IF NOT EXISTS units_held ON units(holder, reissue_at) WHERE state = 1;"

const char SCHEMA[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE users(id BIGINT PRIMARY KEY, name TEXT NOT NULL, team TEXT NOT NULL, created BIGINT NOT NULL,"
    " address TEXT);"
    "CREATE TABLE cores(number BIGINT PRIMARY KEY, file TEXT NOT NULL, size BIGINT NOT NULL,"
    " added BIGINT NOT NULL, data BYTEA NOT NULL);"
    "CREATE TABLE units(id BIGINT PRIMARY KEY, name TEXT NOT NULL UNIQUE, core BIGINT NOT NULL,"
    " deadline_seconds BIGINT NOT NULL, payload BYTEA NOT NULL, state INTEGER NOT NULL DEFAULT 0,"
    " handouts INTEGER NOT NULL DEFAULT 0, reissue_at BIGINT, created BIGINT NOT NULL, holder BIGINT,"
    " holder_user BIGINT, holder_address TEXT);"
    UNIT_INDEXES
    SHARE_INDEXES
    "CREATE TABLE assignments(id BIGSERIAL PRIMARY KEY, unit BIGINT NOT NULL REFERENCES units(id),"
    " client_key BIGINT NOT NULL, machine BIGINT NOT NULL, user_name TEXT NOT NULL,"
    " assigned_at BIGINT NOT NULL, deadline_at BIGINT);"
    "CREATE INDEX assignments_unit ON assignments(unit, client_key);"
    "CREATE TABLE results(unit BIGINT PRIMARY KEY REFERENCES units(id), assignment BIGINT NOT NULL,"
    " received BIGINT NOT NULL, size BIGINT NOT NULL, energy_initial DOUBLE PRECISION,"
    " energy_final DOUBLE PRECISION, energy_drift DOUBLE PRECISION, momentum_drift DOUBLE PRECISION,"
    " data BYTEA NOT NULL);"
    "CREATE TABLE replies(id BIGSERIAL PRIMARY KEY, time BIGINT NOT NULL, port INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, code INTEGER NOT NULL, unit BIGINT, user_id BIGINT);"
    "INSERT INTO meta VALUES('format', '1');";

// Columns and indexes later servers added, for projects made before them
// (the indexes they replace go: no statement names an index).
const char UPGRADE[] =
    "ALTER TABLE units ADD COLUMN IF NOT EXISTS holder BIGINT;"
    UNIT_INDEXES
    "DROP INDEX IF EXISTS units_state;"
    "DROP INDEX IF EXISTS units_reissue;"
    "DROP INDEX IF EXISTS units_holder;";

// The shares of a user ID and of an address and the new user IDs of an
// address, for projects made before them. The units table is altered first:
// a second server upgrading at the same time waits for its lock and then
// finds everything done.
const char SHARES_UPGRADE[] =
    "ALTER TABLE units ADD COLUMN IF NOT EXISTS holder_user BIGINT;"
    "ALTER TABLE units ADD COLUMN IF NOT EXISTS holder_address TEXT;"
    "ALTER TABLE users ADD COLUMN IF NOT EXISTS address TEXT;"
    SHARE_INDEXES;

// The advisory lock classes of the shares (the first key of a two-key
// lock; the second is a hash of the user ID or address): a grant that may
// pass its check holds its user ID's and its address's lock, and a new
// user its address's, to the end of its transaction, so that no other
// transaction checks the same share before it has committed. A batch holds
// the locks of all its grants to its commit, so two batches that each
// waited for a lock the other holds would stall every writer behind them:
// a batch waits only for the locks of its first call with a share, while
// it holds none (the user's, then the address's), and only tries those of
// the calls after it. A share whose lock another transaction holds is
// then answered "busy, try again".
constexpr int32_t LOCK_USER_UNITS = 0x564E5801, LOCK_ADDRESS_UNITS = 0x564E5802, LOCK_ADDRESS_IDS = 0x564E5803;

constexpr Oid INT8 = 20, TEXT = 25, BYTEA = 17, FLOAT8 = 701;
constexpr int64_t BACKOFF_FIRST_MS = 100, BACKOFF_MAX_MS = 5000;
// How long a batch's statement waits for a row lock before the batch is
// given up as a conflict and run again (see BeginBatch).
const char LOCK_BOUND[] = "SET LOCAL lock_timeout = '100ms'";

std::string N(int64_t v) { return std::to_string(v); }
// The stripes of the fresh units (units_stripe's "id % 8"): a grant takes
// the oldest fresh unit whose id is within STRIPES of the oldest's, and when
// other writers' open batches hold every one of those, the oldest of one stripe picked at
// random, so that writers granting at once rarely meet each other's locked
// rows, which a SKIP LOCKED scan from the first fresh unit would otherwise
// step over one by one (as many as all the writers' open batches hold).
constexpr int STRIPES = 8;

// A connection string taken apart by the server itself, so that libpq
// never parses it: libpq's own messages about a malformed string quote the
// parts it could not read, which may be pieces of the password. Every
// refusal here is in our words alone, naming the part that is wrong,
// never its text.
struct Target {
  std::vector<std::string> keys, values;  // for PQconnectdbParams (no expansion)
  bool hasPassword = false;
  std::string password;  // as given, to be masked in any message
  std::string shown;     // "PostgreSQL database "db" at host:port", no user or password
};

// The process's password for connection strings that name none (see
// SetDatabasePassword).
std::mutex passwordLock;
std::string& GivenPassword() {
  static std::string password;
  return password;
}

int Hex(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Percent-decodes text into *out; false for a "%" not followed by two hex
// digits, or one that decodes to a NUL byte.
bool Decoded(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    *out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool AllDigits(const std::string& v, size_t maxLen = 9) {
  if (v.empty() || v.size() > maxLen) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// The connection parameters a string may set, with the values libpq checks
// itself (and quotes in its message when it refuses one): each value is
// checked here first. "" allows any value; "#" digits.
struct Keyword {
  const char* name;
  const char* allowed;  // values separated by "|"
};
constexpr Keyword KEYWORDS[] = {
    {"host", ""}, {"hostaddr", ""}, {"port", "#"}, {"dbname", ""}, {"user", ""}, {"password", ""},
    {"passfile", ""}, {"channel_binding", "disable|prefer|require"}, {"connect_timeout", "#"},
    {"client_encoding", ""}, {"options", ""}, {"application_name", ""}, {"fallback_application_name", ""},
    {"keepalives", "#"}, {"keepalives_idle", "#"}, {"keepalives_interval", "#"}, {"keepalives_count", "#"},
    {"tcp_user_timeout", "#"}, {"sslmode", "disable|allow|prefer|require|verify-ca|verify-full"},
    {"sslcompression", "0|1"}, {"sslcert", ""}, {"sslkey", ""}, {"sslpassword", ""}, {"sslrootcert", ""},
    {"sslcrl", ""}, {"sslcrldir", ""}, {"sslsni", "0|1"}, {"requirepeer", ""},
    {"ssl_min_protocol_version", "TLSv1|TLSv1.1|TLSv1.2|TLSv1.3"},
    {"ssl_max_protocol_version", "TLSv1|TLSv1.1|TLSv1.2|TLSv1.3"}, {"gssencmode", "disable|prefer|require"},
    {"krbsrvname", ""}, {"gsslib", ""}, {"service", ""},
    {"target_session_attrs", "any|read-write|read-only|primary|standby|prefer-standby"},
    {"load_balance_hosts", "disable|random"},
};

// The setting of that name: from the table above, or (any value) one the
// libpq in use knows beyond it (a newer one's); null for none.
const Keyword* FindKeyword(const std::string& name) {
  for (const Keyword& k : KEYWORDS)
    if (name == k.name) return &k;
  static const std::vector<std::string> known = [] {
    std::vector<std::string> names;
    if (PQconninfoOption* all = PQconndefaults()) {
      for (PQconninfoOption* o = all; o->keyword != nullptr; o++) names.push_back(o->keyword);
      PQconninfoFree(all);
    }
    return names;
  }();
  static const Keyword any{"", ""};
  for (const std::string& k : known)
    if (name == k) return &any;
  return nullptr;
}

bool ValueAllowed(const Keyword& k, const std::string& v) {
  const std::string allowed = k.allowed;
  if (allowed.empty()) return true;
  if (allowed == "#") return AllDigits(v);
  for (size_t at = 0;;) {
    const size_t bar = allowed.find('|', at);
    if (allowed.compare(at, bar == std::string::npos ? std::string::npos : bar - at, v) == 0 &&
        v.size() == (bar == std::string::npos ? allowed.size() : bar) - at)
      return true;
    if (bar == std::string::npos) return false;
    at = bar + 1;
  }
}

// postgresql://[user[:password]@][host[:port][,host[:port]...]][/dbname][?key=value&...]
// given: the password from elsewhere (SetDatabasePassword), "" for none.
// Returns 0 with *t filled, or -1 with *why set.
int ParseTarget(const std::string& url, const std::string& given, Target* t, std::string* why) {
  *t = Target{};
  const size_t scheme = url.find("://");
  if (!IsPostgres(url) || scheme == std::string::npos)
    return *why = "it does not begin postgresql:// or postgres://", -1;
  const std::string rest = url.substr(scheme + 3);
  for (char c : rest)
    if (uint8_t(c) < 0x21 || c == '#' || uint8_t(c) == 0x7F)
      return *why = "it holds a blank, a control character or a '#' (write them %-encoded)", -1;
  const size_t firstAt = rest.find('@');
  if (firstAt != std::string::npos && rest.find('@', firstAt + 1) != std::string::npos)
    return *why = "it holds more than one '@' (an '@' in the user name or password must be written %40)", -1;
  const size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
  if (firstAt != std::string::npos && authorityEnd != std::string::npos && firstAt > authorityEnd)
    return *why =
               "its '@' comes after a '/' or '?' (a '/' in the user name or password must be written %2F, "
               "a '?' %3F)",
           -1;
  const std::string authority = rest.substr(0, authorityEnd);
  std::string hosts = authority;
  std::vector<std::pair<std::string, std::string>> kv;
  if (firstAt != std::string::npos) {
    const std::string userinfo = authority.substr(0, firstAt);
    hosts = authority.substr(firstAt + 1);
    const size_t colon = userinfo.find(':');
    std::string user, password;
    if (!Decoded(userinfo.substr(0, colon), &user)) return *why = "its user name has a bad %-escape", -1;
    if (colon != std::string::npos && !Decoded(userinfo.substr(colon + 1), &password))
      return *why = "its password has a bad %-escape (a '%' in it must be written %25)", -1;
    if (colon != std::string::npos && userinfo.find(':', colon + 1) != std::string::npos)
      return *why = "its password holds a raw ':' (write it %3A)", -1;
    if (!user.empty()) kv.push_back({"user", user});
    if (colon != std::string::npos) {
      kv.push_back({"password", password});
      t->hasPassword = true;
      t->password = password;
    }
  }
  // Hosts: host[:port], comma-separated; an IPv6 address in brackets.
  std::string hostList, portList, shownHosts;
  if (!hosts.empty()) {
    size_t at = 0;
    for (int n = 0;; n++) {
      size_t comma = hosts.find(',', at);
      std::string one = hosts.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      std::string host, port;
      if (!one.empty() && one[0] == '[') {
        const size_t close = one.find(']');
        if (close == std::string::npos) return *why = "a host's '[' has no ']'", -1;
        host = one.substr(1, close - 1);
        if (close + 1 < one.size()) {
          if (one[close + 1] != ':') return *why = "a host's ']' is followed by neither ':' nor ','", -1;
          port = one.substr(close + 2);
        }
      } else {
        const size_t colon = one.find(':');
        host = one.substr(0, colon);
        if (colon != std::string::npos) port = one.substr(colon + 1);
        if (colon != std::string::npos && port.find(':') != std::string::npos)
          return *why = "a host has more than one ':' (an IPv6 address goes in brackets)", -1;
      }
      std::string decodedHost;
      if (!Decoded(host, &decodedHost)) return *why = "a host name has a bad %-escape", -1;
      if (!port.empty() && (!AllDigits(port, 5) || atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65535))
        return *why = "a port is not a number from 1 to 65535 (a '/' in the password must be written %2F)", -1;
      if (n > 0) hostList += ',', portList += ',', shownHosts += ',';
      hostList += decodedHost;
      portList += port;
      shownHosts += decodedHost.empty()                         ? std::string("the local socket")
                    : decodedHost.find(':') != std::string::npos ? "[" + decodedHost + "]"
                                                                  : decodedHost;
      if (!port.empty()) shownHosts += ":" + port;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (!hostList.empty() && hostList.find_first_not_of(',') != std::string::npos) kv.push_back({"host", hostList});
    if (portList.find_first_not_of(',') != std::string::npos) kv.push_back({"port", portList});
  }
  std::string dbname;
  std::string path = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
  std::string query;
  const size_t q = path.find('?');
  if (q != std::string::npos) query = path.substr(q + 1), path = path.substr(0, q);
  if (!path.empty()) {
    if (!Decoded(path.substr(1), &dbname)) return *why = "its database name has a bad %-escape", -1;
    if (path.find('/', 1) != std::string::npos)
      return *why = "its database name holds a raw '/' (write it %2F)", -1;
    if (!dbname.empty()) kv.push_back({"dbname", dbname});
  }
  if (q != std::string::npos) {
    if (query.empty()) return *why = "its '?' is followed by no parameter", -1;
    int n = 0;
    for (size_t at = 0;; n++) {
      const size_t amp = query.find('&', at);
      const std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      const size_t eq = pair.find('=');
      const std::string which = "its parameter number " + std::to_string(n + 1);
      if (eq == std::string::npos || pair.find('=', eq + 1) != std::string::npos)
        return *why = which + " is not one key=value (a '&' or '=' in a value must be written %26 or %3D)", -1;
      std::string key, value;
      if (!Decoded(pair.substr(0, eq), &key) || !Decoded(pair.substr(eq + 1), &value))
        return *why = which + " has a bad %-escape", -1;
      const Keyword* k = FindKeyword(key);
      if (k == nullptr) return *why = which + " names no connection setting libpq knows", -1;
      if (!ValueAllowed(*k, value)) return *why = which + " has a value its setting does not take", -1;
      for (auto& [have, _] : kv)
        if (have == key) return *why = which + " sets what the string already set", -1;
      if (key == "password") t->hasPassword = true, t->password = value;
      if (key == "dbname") dbname = value;
      if (key == "host") shownHosts = value;
      kv.push_back({key, value});
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
  }
  if (!given.empty()) {
    if (t->hasPassword)
      return *why = "it names a password and a password file was given as well: give the password once", -1;
    kv.push_back({"password", given});
    t->password = given;
  }
  // A try at an unreachable database ends (unless the string says how
  // long it may take).
  bool timeout = false;
  for (auto& [key, _] : kv) timeout = timeout || key == "connect_timeout";
  if (!timeout) kv.push_back({"connect_timeout", "5"});
  for (auto& [key, value] : kv) t->keys.push_back(key), t->values.push_back(value);
  t->shown = "PostgreSQL database " + (dbname.empty() ? std::string("(the user's)") : "\"" + dbname + "\"") +
             " at " + (shownHosts.empty() ? std::string("the local socket") : shownHosts);
  return 0;
}

// The serving path's statements, prepared on every connection.
struct Prepared {
  const char* name;
  std::string sql;
  std::vector<Oid> types;
};

const std::vector<Prepared>& Statements() {
  static const std::vector<Prepared> all = {
      {"reply", "INSERT INTO replies(time, port, kind, code, unit, user_id) VALUES($1, $2, $3, $4, $5, $6)",
       {INT8, INT8, INT8, INT8, INT8, INT8}},
      {"available",
       "SELECT (EXISTS(SELECT 1 FROM units WHERE state = " + N(UNIT_NEW) +
           " ORDER BY id LIMIT 1) OR EXISTS(SELECT 1 FROM units WHERE state = " + N(UNIT_ASSIGNED) +
           " AND reissue_at < $1 ORDER BY reissue_at LIMIT 1))::int",
       {INT8}},
      // $1 now, $2 port, $3 1 when the reply can name this server, $4 user.
      // One row: the code recorded, 200 when work is waiting, else 0.
      {"assign",
       "INSERT INTO replies(time, port, kind, code, unit, user_id) SELECT $1, $2, " + N(KIND_ASSIGN) +
           ", CASE WHEN $3 = 1 AND (EXISTS(SELECT 1 FROM units WHERE state = " + N(UNIT_NEW) +
           " ORDER BY id LIMIT 1) OR EXISTS(SELECT 1 FROM units WHERE state = " + N(UNIT_ASSIGNED) +
           " AND reissue_at < $1 ORDER BY reissue_at LIMIT 1)) THEN 200 ELSE 0 END, NULL, $4 RETURNING code",
       {INT8, INT8, INT8, INT8}},
      // $1 address (NULL: none), $2 the window's start, $3 the address's
      // bound (0: none), $4 the address's lock key. Tries the address's
      // lock when it has room now, and notes in the transaction what came
      // of it: '1' held, 'busy' held by another, '0' no room ("user" then
      // counts again under the lock: this statement's count was taken
      // before the lock was held).
      {"id_lock",
       "WITH room AS (SELECT $3 > 0 AND $1::text IS NOT NULL AND (SELECT COUNT(*) FROM users WHERE address = $1 AND "
       "created > $2) < $3 AS ok), "
       "lk AS (SELECT pg_try_advisory_xact_lock(" + N(LOCK_ADDRESS_IDS) + ", $4::int) AS got FROM room WHERE ok) "
       "SELECT set_config('vnx.id_lock', COALESCE((SELECT CASE WHEN got THEN '1' ELSE 'busy' END FROM lk), '0'), "
       "true)",
       {TEXT, INT8, INT8, INT8}},
      // The same, waiting for the lock: the first call with a share in a
      // batch ('1' once held, '0' no room).
      {"id_wait",
       "WITH room AS (SELECT $3 > 0 AND $1::text IS NOT NULL AND (SELECT COUNT(*) FROM users WHERE address = $1 AND "
       "created > $2) < $3 AS ok), "
       "lk AS (SELECT pg_advisory_xact_lock(" + N(LOCK_ADDRESS_IDS) + ", $4::int) AS held FROM room WHERE ok) "
       "SELECT set_config('vnx.id_lock', CASE WHEN EXISTS(SELECT 1 FROM lk) THEN '1' ELSE '0' END, true)",
       {TEXT, INT8, INT8, INT8}},
      // $1 id, $2 name, $3 team, $4 now, $5 port, $6 address (NULL: none),
      // $7 the address's bound (0: none), $8 the window's start. One row: 1
      // when the ID was free (and is now the user's), 0 when it was taken,
      // -1 when the address had its share (recorded as 429), -2 when
      // another transaction held its lock (recorded as 503). With a bound,
      // "id_lock" went before in the same transaction.
      {"user",
       "WITH room AS (SELECT $7 <= 0 OR $6::text IS NULL OR (current_setting('vnx.id_lock', true) = '1' AND "
       "(SELECT COUNT(*) FROM users WHERE address = $6 AND created > $8) < $7) AS ok), "
       "busy AS (SELECT $7 > 0 AND $6::text IS NOT NULL AND current_setting('vnx.id_lock', true) = 'busy' AS b), "
       "ins AS (INSERT INTO users(id, name, team, created, address) SELECT $1, $2, $3, $4, $6 FROM room WHERE ok "
       "ON CONFLICT (id) DO NOTHING RETURNING id), "
       "rep AS (INSERT INTO replies(time, port, kind, code, unit, user_id) SELECT $4, $5, " +
           N(KIND_USER_ID) + ", 0, NULL, id FROM ins), "
       "full_rep AS (INSERT INTO replies(time, port, kind, code, unit, user_id) SELECT $4, $5, " +
           N(KIND_USER_ID) + ", CASE WHEN (SELECT b FROM busy) THEN " + N(WORK_BUSY) + " ELSE " +
           N(WORK_CLIENT_FULL) + " END, NULL, NULL FROM room WHERE NOT ok) "
       "SELECT CASE WHEN (SELECT ok FROM room) THEN (SELECT COUNT(*) FROM ins) WHEN (SELECT b FROM busy) THEN -2 "
       "ELSE -1 END",
       {INT8, TEXT, TEXT, INT8, INT8, TEXT, INT8, INT8}},
      // $1 user, $2 now, $3 the user's bound (0: none), $4 address (NULL:
      // none), $5 the address's bound (0: none), $6 the user's lock key, $7
      // the address's. When both shares have room now, tries the locks of
      // the bounded ones and notes in the transaction what came of it: '1'
      // held, 'busy' one held by another, '0' no room; "grant" then checks
      // again under them. A share already full takes no lock: the grant is
      // refused whatever happens meanwhile.
      {"share_lock",
       "WITH room AS (SELECT ($3 <= 0 OR (SELECT COUNT(*) FROM units WHERE holder_user = $1 AND state = " +
           N(UNIT_ASSIGNED) + " AND reissue_at >= $2) < $3) AND ($5 <= 0 OR $4::text IS NULL OR (SELECT COUNT(*) "
           "FROM units WHERE holder_address = $4 AND state = " + N(UNIT_ASSIGNED) + " AND reissue_at >= $2) < $5) "
           "AS ok), "
       "lk AS (SELECT (CASE WHEN $3 > 0 THEN pg_try_advisory_xact_lock(" + N(LOCK_USER_UNITS) +
           ", $6::int) ELSE true END) AND (CASE WHEN $5 > 0 AND $4::text IS NOT NULL THEN "
           "pg_try_advisory_xact_lock(" + N(LOCK_ADDRESS_UNITS) + ", $7::int) ELSE true END) AS got "
           "FROM room WHERE ok) "
       "SELECT set_config('vnx.share_lock', COALESCE((SELECT CASE WHEN got THEN '1' ELSE 'busy' END FROM lk), '0'), "
       "true)",
       {INT8, INT8, INT8, TEXT, INT8, INT8, INT8}},
      // The same, waiting for the locks (the user's, then the address's):
      // the first call with a share in a batch ('1' once held, '0' no
      // room).
      {"share_wait",
       "WITH room AS (SELECT ($3 <= 0 OR (SELECT COUNT(*) FROM units WHERE holder_user = $1 AND state = " +
           N(UNIT_ASSIGNED) + " AND reissue_at >= $2) < $3) AND ($5 <= 0 OR $4::text IS NULL OR (SELECT COUNT(*) "
           "FROM units WHERE holder_address = $4 AND state = " + N(UNIT_ASSIGNED) + " AND reissue_at >= $2) < $5) "
           "AS ok), "
       "lk AS (SELECT CASE WHEN $3 > 0 THEN pg_advisory_xact_lock(" + N(LOCK_USER_UNITS) + ", $6::int) END AS u, "
       "CASE WHEN $5 > 0 AND $4::text IS NOT NULL THEN pg_advisory_xact_lock(" + N(LOCK_ADDRESS_UNITS) +
           ", $7::int) END AS a FROM room WHERE ok) "
       "SELECT set_config('vnx.share_lock', CASE WHEN EXISTS(SELECT 1 FROM lk) THEN '1' ELSE '0' END, true)",
       {INT8, INT8, INT8, TEXT, INT8, INT8, INT8}},
      // $1 user, $2 client key, $3 now, $4 per-client bound (0: none),
      // $5 machine, $6 user name, $7 port, $8 the default deadline, $9 the
      // stripe to look in when the oldest fresh units are all held, $10 the
      // user's bound, $11 the address's bound (0: none), $12 the address
      // (NULL: none). One row: the code recorded, then the unit handed out
      // (NULLs when none). An overdue unit goes before a fresh one
      // (COALESCE looks for a fresh one only when no overdue one is free);
      // the oldest fresh unit goes out unless other batches hold those with
      // the STRIPES ids from the oldest's, then the oldest of a stripe (the
      // stripes drained alike). With a user's or an address's bound,
      // "share_lock" went before in the same transaction: the shares are
      // counted only under its locks.
      {"grant",
       "WITH known AS (SELECT EXISTS(SELECT 1 FROM users WHERE id = $1) AS ok), "
       "allowed AS (SELECT (SELECT ok FROM known) AND ($4 <= 0 OR (SELECT COUNT(*) FROM units WHERE holder = $2 "
       "AND state = " + N(UNIT_ASSIGNED) + " AND reissue_at >= $3) < $4) "
       "AND (($10 <= 0 AND ($11 <= 0 OR $12::text IS NULL)) OR current_setting('vnx.share_lock', true) = '1') "
       "AND ($10 <= 0 OR (SELECT COUNT(*) FROM units WHERE holder_user = $1 AND state = " + N(UNIT_ASSIGNED) +
           " AND reissue_at >= $3) < $10) "
       "AND ($11 <= 0 OR $12::text IS NULL OR (SELECT COUNT(*) FROM units WHERE holder_address = $12 AND state = " +
           N(UNIT_ASSIGNED) + " AND reissue_at >= $3) < $11) AS ok), "
       "pick AS (SELECT COALESCE("
       "(SELECT id FROM units WHERE state = " + N(UNIT_ASSIGNED) + " AND reissue_at < $3 ORDER BY reissue_at, id "
       "LIMIT 1 FOR NO KEY UPDATE SKIP LOCKED), "
       "(SELECT id FROM units WHERE state = " + N(UNIT_NEW) + " AND id < (SELECT id FROM units WHERE state = " +
           N(UNIT_NEW) + " ORDER BY id LIMIT 1) + " + N(STRIPES) +
           " ORDER BY id LIMIT 1 FOR NO KEY UPDATE SKIP LOCKED), "
       "(SELECT id FROM units WHERE state = " + N(UNIT_NEW) + " AND id % " + N(STRIPES) + " = $9"
           " ORDER BY id LIMIT 1 FOR NO KEY UPDATE SKIP LOCKED), "
       "(SELECT id FROM units WHERE state = " + N(UNIT_NEW) +
           " ORDER BY id LIMIT 1 FOR NO KEY UPDATE SKIP LOCKED)) AS id "
       "FROM allowed WHERE ok), "
       "upd AS (UPDATE units u SET state = " + N(UNIT_ASSIGNED) + ", handouts = u.handouts + 1, "
       "reissue_at = $3 + CASE WHEN u.deadline_seconds > 0 THEN u.deadline_seconds ELSE $8 END, holder = $2, "
       "holder_user = $1, holder_address = $12 "
       "FROM pick WHERE u.id = pick.id RETURNING u.id, u.name, u.core, u.deadline_seconds, u.payload), "
       "ins AS (INSERT INTO assignments(unit, client_key, machine, user_name, assigned_at, deadline_at) "
       "SELECT id, $2, $5, $6, $3, CASE WHEN deadline_seconds > 0 THEN $3 + deadline_seconds END FROM upd), "
       "verdict AS (SELECT CASE WHEN EXISTS(SELECT 1 FROM upd) THEN " + N(WORK_GRANTED) +
           " WHEN NOT (SELECT ok FROM known) THEN " + N(WORK_UNKNOWN_USER) +
           " WHEN NOT ($10 <= 0 AND ($11 <= 0 OR $12::text IS NULL)) AND current_setting('vnx.share_lock', true) = "
           "'busy' THEN " + N(WORK_BUSY) +
           " WHEN NOT (SELECT ok FROM allowed) THEN " + N(WORK_CLIENT_FULL) + " ELSE " + N(WORK_NONE_LEFT) +
           " END AS code), "
       "rep AS (INSERT INTO replies(time, port, kind, code, unit, user_id) SELECT $3, $7, " + N(KIND_WORK) +
           ", code, (SELECT id FROM upd), CASE WHEN $1 > 0 THEN $1 END FROM verdict) "
       "SELECT v.code, upd.id, upd.name, upd.core, upd.deadline_seconds, upd.payload FROM verdict v "
       "LEFT JOIN upd ON true",
       {INT8, INT8, INT8, INT8, INT8, TEXT, INT8, INT8, INT8, INT8, INT8, TEXT}},
      // $1 unit name, $2 client key, $3 core, $4 now, $5 size, $6..$9 the
      // energies, $10 the data, $11 port, $12 user. One row: the code. The
      // unit's row stays locked to the end: two servers taking the same
      // unit's result one after the other see it done.
      {"take",
       "WITH u AS (SELECT id, core, state FROM units WHERE name = $1 FOR NO KEY UPDATE), "
       "a AS (SELECT a.id, a.deadline_at FROM assignments a JOIN u ON a.unit = u.id WHERE a.client_key = $2 "
       "ORDER BY a.id DESC LIMIT 1), "
       "verdict AS (SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM u) THEN " + N(REPLY_UNIT_PROBLEM) +
           " WHEN (SELECT core FROM u) <> $3 THEN " + N(REPLY_CORE_TYPE) +
           " WHEN (SELECT state FROM u) = " + N(UNIT_DONE) + " THEN " + N(REPLY_ALREADY_RECEIVED) +
           " WHEN NOT EXISTS(SELECT 1 FROM a) THEN " + N(REPLY_UNIT_PROBLEM) +
           " WHEN $4 > COALESCE((SELECT deadline_at FROM a), $4) THEN " + N(REPLY_DEADLINE_PASSED) + " ELSE " +
           N(REPLY_ACK) + " END AS code), "
       "res AS (INSERT INTO results(unit, assignment, received, size, energy_initial, energy_final, energy_drift, "
       "momentum_drift, data) SELECT u.id, a.id, $4, $5, $6, $7, $8, $9, $10 FROM u, a, verdict "
       "WHERE verdict.code = " + N(REPLY_ACK) + " RETURNING unit), "
       "done AS (UPDATE units SET state = " + N(UNIT_DONE) + ", reissue_at = NULL, holder = NULL, "
       "holder_user = NULL, holder_address = NULL "
       "WHERE id IN (SELECT unit FROM res)), "
       "rep AS (INSERT INTO replies(time, port, kind, code, unit, user_id) SELECT $4, $11, " + N(KIND_RESULTS) +
           ", code, (SELECT id FROM u), CASE WHEN $12 > 0 THEN $12 END FROM verdict) "
       "SELECT code FROM verdict",
       {TEXT, INT8, INT8, INT8, INT8, FLOAT8, FLOAT8, FLOAT8, FLOAT8, BYTEA, INT8, INT8}},
  };
  return all;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
Result None() { return Result(nullptr, PQclear); }

// What a queued statement's answer fills: which call's answer it is, and
// where it goes.
enum class Awaited { Assignment, Grant, Take };
struct Slot {
  Awaited what;
  Deferred* answer;
};

struct PgStore {
  std::string url;
  Target target;  // the string taken apart, as libpq is given it
  PGconn* conn = nullptr;
  // The statements are prepared once for the connection's session, unless
  // a connection pooler shares the server connections (see
  // SharedConnections): then each batch prepares those it uses in its own
  // transaction (by their index in Statements(), in preparedInBatch).
  bool sessionPrepared = false;
  uint32_t preparedInBatch = 0;
  bool inBatch = false;      // between BeginBatch and CommitBatch/RollbackBatch, in pipeline mode
  bool batchFailed = false;  // a statement of the open batch failed
  // Statements sent in the open batch's pipeline (the sync counts as one),
  // and results read; a statement's number is the count sent before it.
  int64_t sent = 0, read = 0;
  std::multimap<int64_t, Slot> slots;  // queued answers by the number of their statement
  int available = -1;        // UnitsAvailable's answer in this batch, -1 before it is known
  // A lost connection: since when, and when to try again.
  bool lost = false;
  int64_t lostAtMs = 0, nextTryMs = 0, backoffMs = BACKOFF_FIRST_MS;
  std::string problem;       // why it was lost (no password in it)
  bool conflict = false;     // the open batch met a deadlock, a serialization failure or its lock bound
  bool waitFully = false;    // the last batch met a conflict: the next one waits for locks without bound
  bool sharesAsked = false;  // a call of the open batch asked for a share's lock (later ones only try)
  // The open batch holds a change that a reply will promise (a new user, a
  // grant, a result): its commit must be durable before the reply goes.
  // A batch of reply records alone (assignments, bundles, refusals judged
  // from the bytes) commits without waiting for the disk: losing its rows
  // to a crash of the database loses nothing a client was told.
  bool promises = false;
};

PgStore* S(ProjectDb* p) { return static_cast<PgStore*>(p->store); }

// A message of libpq's without the password of any connection string, and
// without the password of this store's own wherever libpq echoed it.
std::string Shown(const PgStore* st, const char* text) {
  std::string shown = RedactSecrets(text, st->url);
  const std::string& secret = st->target.password;
  if (secret.size() >= 3)
    for (size_t k = 0; (k = shown.find(secret, k)) != std::string::npos; k += 3) shown.replace(k, secret.size(), "***");
  return shown;
}
std::string ErrorOf(const PgStore* st) {
  return Shown(st, st->conn != nullptr ? PQerrorMessage(st->conn) : "no connection\n");
}

// Marks the connection lost when libpq says so, or when `result` says the
// server is going (an administrator's shutdown, a crash, a lost
// connection); true then.
bool CheckLost(PgStore* st, PGresult* result = nullptr) {
  if (st->lost) return true;
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const bool going = state != nullptr && (strncmp(state, "08", 2) == 0 || strncmp(state, "57P", 3) == 0);
  if (!going && st->conn != nullptr && PQstatus(st->conn) != CONNECTION_BAD) return false;
  st->problem = going ? Shown(st, PQresultErrorMessage(result)) : ErrorOf(st);
  while (!st->problem.empty() && (st->problem.back() == '\n' || st->problem.back() == ' ')) st->problem.pop_back();
  if (st->conn != nullptr) PQfinish(st->conn);
  st->conn = nullptr;
  st->lost = true;
  NoteDatabaseAway(&ProcessMetrics(), true);
  st->lostAtMs = v3MonotonicMs();
  st->nextTryMs = st->lostAtMs;  // the first try is at once
  st->backoffMs = BACKOFF_FIRST_MS;
  st->read = st->sent;
  st->slots.clear();
  if (st->inBatch) st->batchFailed = true;
  return true;
}

int Failure(PgStore* st) { return CheckLost(st) ? STORE_AWAY : st->conflict ? STORE_CONFLICT : -1; }

// Whether a connection pooler in transaction mode stands between the
// server and the database: each transaction may then run on another of
// its server connections, which other clients use too, so that nothing
// prepared for a session can be relied on. Found out when a statement
// prepared for the session is missing, or one of its name is already
// there; from then on, for every connection of the process, a batch
// prepares its statements in its own transaction and none outlives it.
std::atomic<bool>& SharedConnections() {
  static std::atomic<bool> shared{false};
  return shared;
}

void NoteSharedConnections() {
  if (!SharedConnections().exchange(true))
    fprintf(stderr,
            "vnxserver: the database's connections are shared by a connection pooler in transaction mode: "
            "statements are prepared in each transaction\n");
}

bool PerTransaction(const PgStore* st) { return !st->sessionPrepared || SharedConnections().load(); }

// Notes a failed result that another transaction caused (a deadlock
// between two writers' batches, a serialization failure, a row lock waited
// for longer than the batch's bound), or a pooler's shared connection (a
// prepared statement missing, or another's of the same name): the batch
// can be run again.
void NoteConflict(PgStore* st, PGresult* r) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr && (strcmp(state, "40P01") == 0 || strcmp(state, "40001") == 0 || strcmp(state, "55P03") == 0))
    st->conflict = true;
  if (state != nullptr && (strcmp(state, "26000") == 0 || strcmp(state, "42P05") == 0)) {
    NoteSharedConnections();
    st->conflict = true;
  }
}

// A text as the database takes it: each byte that does not begin a valid
// UTF-8 sequence becomes "?". Names come from clients as bytes in no
// particular encoding, and one the database refused would fail the whole
// batch it came in, every time it was sent again.
std::string Utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size() && c != 0xC0 && c != 0xC1 && c <= 0xF4;
    for (size_t k = 1; ok && k < n; k++) ok = (uint8_t(s[i + k]) & 0xC0) == 0x80;
    if (ok && n >= 3) {
      // No overlong forms, no surrogates, nothing above U+10FFFF.
      const uint8_t d = uint8_t(s[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0) && !(c == 0xF0 && d < 0x90) &&
           !(c == 0xF4 && d >= 0x90);
    }
    if (ok && c != 0) {
      out.append(s, i, n);
      i += n;
    } else {
      out += '?';
      i++;
    }
  }
  return out;
}

// The parameters of a statement: blobs go as binary, everything else as
// text.
struct Params {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
  explicit Params(const std::vector<Value>& params)
      : texts(params.size()), values(params.size()), lengths(params.size()), formats(params.size()),
        types(params.size()) {
    for (size_t i = 0; i < params.size(); i++) {
      const Value& v = params[i];
      switch (v.kind) {
        case Value::Null: break;
        case Value::Int: texts[i] = std::to_string(v.i); break;
        case Value::Real: {
          char b[64];
          snprintf(b, sizeof b, "%.17g", v.d);
          texts[i] = b;
          break;
        }
        case Value::Text: texts[i] = Utf8(v.s); break;
        case Value::Blob:
          formats[i] = 1;
          types[i] = BYTEA;
          break;
      }
      if (v.kind == Value::Blob) {
        values[i] = v.s.data();
        lengths[i] = int(v.s.size());
      } else if (v.kind != Value::Null) {
        values[i] = texts[i].c_str();
        lengths[i] = int(texts[i].size());
      }
    }
  }
  int n() const { return int(values.size()); }
};

// "?" placeholders become $1, $2, ... (no statement here has a "?" in a
// literal).
std::string Numbered(const std::string& sql) {
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

bool Good(PGresult* r) {
  const ExecStatusType t = PQresultStatus(r);
  return t == PGRES_COMMAND_OK || t == PGRES_TUPLES_OK;
}

// Reads the result of the next statement of the pipeline (and the end
// marker libpq puts after it). Null when the connection broke.
Result NextResult(PgStore* st) {
  Result r(PQgetResult(st->conn), PQclear);
  if (r == nullptr) return None();
  if (PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
    while (PGresult* extra = PQgetResult(st->conn)) PQclear(extra);
  }
  return r;
}

std::string Text(PGresult* r, int row, int col) { return std::string(PQgetvalue(r, row, col)); }

int64_t Int(PGresult* r, int row, int col) { return strtoll(PQgetvalue(r, row, col), nullptr, 10); }

std::string Bytes(PGresult* r, int row, int col) {
  size_t n = 0;
  unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)), &n);
  std::string out(reinterpret_cast<char*>(b), n);
  PQfreemem(b);
  return out;
}

// The "available" statement's answer: 1 or 0; -1 for a result of another
// shape.
int AvailableOf(PGresult* r) {
  if (PQntuples(r) != 1) return -1;
  return Int(r, 0, 0) != 0 ? 1 : 0;
}

// The "grant" statement's answer as GrantUnit returns it, *grant filled
// when a unit was handed out; -1 for a result of another shape.
int GrantOf(PGresult* r, UnitGrant* grant) {
  if (PQntuples(r) != 1) return -1;
  switch (uint32_t(Int(r, 0, 0))) {
    case WORK_GRANTED: break;
    case WORK_UNKNOWN_USER: return GRANT_UNKNOWN_USER;
    case WORK_CLIENT_FULL: return GRANT_CLIENT_FULL;
    case WORK_BUSY: return GRANT_BUSY;
    default: return GRANT_NONE_LEFT;
  }
  grant->id = Int(r, 0, 1);
  grant->name = Text(r, 0, 2);
  grant->core = uint32_t(Int(r, 0, 3));
  grant->deadlineSeconds = int32_t(Int(r, 0, 4));
  grant->payload = Bytes(r, 0, 5);
  return 0;
}

// The "take" or "assign" statement's answer: the reply code; -1 for a
// result of another shape.
int TakeOf(PGresult* r) { return PQntuples(r) == 1 ? int(Int(r, 0, 0)) : -1; }

// Fills the slots that wait for the answer of statement `at`; false when
// the answer is not of the shape its statement gives.
bool Fill(PgStore* st, int64_t at, PGresult* r) {
  bool ok = true;
  const auto range = st->slots.equal_range(at);
  for (auto k = range.first; k != range.second; ++k) {
    Deferred* d = k->second.answer;
    switch (k->second.what) {
      case Awaited::Assignment: d->rc = TakeOf(r); break;
      case Awaited::Grant: d->rc = GrantOf(r, &d->grant); break;
      case Awaited::Take: d->rc = TakeOf(r); break;
    }
    d->ready = d->rc >= 0;
    ok = ok && d->ready;
  }
  st->slots.erase(range.first, range.second);
  return ok;
}

// Reads the results of the statements sent before statement `upto`,
// filling the slots of queued calls; false when one failed (the batch has
// failed then).
bool Drain(PgStore* st, const char* what, int64_t upto) {
  bool ok = true;
  for (; st->read < upto; st->read++) {
    Result r = NextResult(st);
    if (r == nullptr) return CheckLost(st), st->batchFailed = true, false;
    if (Good(r.get()) && !st->slots.empty() && !Fill(st, st->read, r.get())) {
      if (ok) fprintf(stderr, "vnxserver: %s: an answer of an unexpected shape\n", what);
      ok = false;
    } else if (!Good(r.get()) && PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
      NoteConflict(st, r.get());
      if (ok && PQresultStatus(r.get()) == PGRES_FATAL_ERROR && !CheckLost(st, r.get()) && !st->conflict)
        fprintf(stderr, "vnxserver: %s: %s", what, Shown(st, PQresultErrorMessage(r.get())).c_str());
      ok = false;
      if (st->lost) return st->batchFailed = true, false;
    }
  }
  if (!ok) st->batchFailed = true;
  return ok;
}

// Runs a statement: `name` a prepared one, else `sql` (with "$n" or "?"
// placeholders). In a batch it goes into the pipeline; with wait false its
// result is read later (then the return is null on success too, and a
// failure shows at the next wait or at the commit), into `slot` when one is
// given. The result, or null after printing the error (not when the
// connection was lost).
Result Exec(PgStore* st, const char* name, const std::string& sql, const std::vector<Value>& params,
            const std::vector<Oid>& types = {}, bool wait = true, const Slot* slot = nullptr) {
  if (st->lost || (st->inBatch && st->batchFailed)) return None();
  Params ps(params);
  for (size_t i = 0; i < types.size() && i < ps.types.size(); i++) ps.types[i] = types[i];
  const std::string text = name != nullptr ? sql : Numbered(sql);
  if (!st->inBatch) {
    // Outside a batch even a statement of the table goes unnamed (see
    // PgStore::sessionPrepared).
    Result r(PQexecParams(st->conn, text.c_str(), ps.n(), ps.types.data(), ps.values.data(), ps.lengths.data(),
                          ps.formats.data(), 0),
             PQclear);
    if (Good(r.get())) return r;
    if (!CheckLost(st, r.get()))
      fprintf(stderr, "vnxserver: %s: %s", name != nullptr ? name : sql.c_str(), ErrorOf(st).c_str());
    return None();
  }
  // Behind a pooler, a statement of the table is prepared in the batch's
  // transaction the first time the batch uses it (in the pipeline: no
  // round trip).
  if (name != nullptr && PerTransaction(st)) {
    const std::vector<Prepared>& all = Statements();
    size_t index = 0;
    while (index < all.size() && strcmp(all[index].name, name) != 0) index++;
    const uint32_t bit = uint32_t(1) << index;
    if (index < all.size() && (st->preparedInBatch & bit) == 0) {
      if (PQsendPrepare(st->conn, name, text.c_str(), ps.n(), ps.types.data()) != 1) {
        st->batchFailed = true;
        if (!CheckLost(st)) fprintf(stderr, "vnxserver: %s: %s", name, ErrorOf(st).c_str());
        return None();
      }
      st->sent++;
      st->preparedInBatch |= bit;
    }
  }
  const int sent = name != nullptr ? PQsendQueryPrepared(st->conn, name, ps.n(), ps.values.data(), ps.lengths.data(),
                                                         ps.formats.data(), 0)
                                   : PQsendQueryParams(st->conn, text.c_str(), ps.n(), ps.types.data(),
                                                       ps.values.data(), ps.lengths.data(), ps.formats.data(), 0);
  if (sent != 1) {
    st->batchFailed = true;
    if (!CheckLost(st))
      fprintf(stderr, "vnxserver: %s: %s", name != nullptr ? name : sql.c_str(), ErrorOf(st).c_str());
    return None();
  }
  const int64_t at = st->sent++;
  if (!wait) {
    if (slot != nullptr) st->slots.emplace(at, *slot);
    return None();
  }
  if (PQsendFlushRequest(st->conn) != 1 || PQflush(st->conn) != 0) {
    st->batchFailed = true;
    CheckLost(st);
    return None();
  }
  // Ours, sent after a failed one, is aborted with it; its result is read
  // at the end.
  if (!Drain(st, "a statement of the batch", at)) return None();
  Result r = NextResult(st);
  st->read++;
  if (r != nullptr && Good(r.get())) return r;
  st->batchFailed = true;
  NoteConflict(st, r.get());
  if (r == nullptr) CheckLost(st);
  else if (!CheckLost(st, r.get()) && !st->conflict)
    fprintf(stderr, "vnxserver: %s: %s", name != nullptr ? name : sql.c_str(),
            Shown(st, PQresultErrorMessage(r.get())).c_str());
  return None();
}

const Prepared& Named(const char* name) {
  for (const Prepared& s : Statements())
    if (strcmp(s.name, name) == 0) return s;
  abort();  // a name below that is not in the table
}

Result Call(PgStore* st, const char* name, const std::vector<Value>& params, bool wait = true,
            const Slot* slot = nullptr) {
  const Prepared& s = Named(name);
  return Exec(st, s.name, s.sql, params, s.types, wait, slot);
}

Value Id(uint64_t user) { return user > 0 && user < (1ULL << 63) ? Value::Of(int64_t(user)) : Value(); }

// Records a reply; in a batch without waiting for its answer.
int InsertReply(PgStore* st, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  Result r = Call(st, "reply",
                  {Value::Of(UnixNow()), Value::Of(port), Value::Of(kind), Value::Of(code),
                   unit > 0 ? Value::Of(unit) : Value(), Id(user)},
                  /*wait=*/!st->inBatch);
  if (st->inBatch) return st->batchFailed ? Failure(st) : 0;
  return r != nullptr ? 0 : Failure(st);
}

// How long the first statement on a new connection may wait for its
// answer. Behind a connection pooler the login is answered by the pooler,
// and the first statement waits for a server connection of its pool: one
// whose pool is all taken would keep it waiting for as long as the pooler
// lets it.
constexpr int FIRST_ANSWER_MS = 10000;

// Runs sql on a fresh connection, waiting at most limitMs for its answer.
// 0; -1 with st->problem set (the connection is left to the caller).
int FirstStatement(PgStore* st, const char* sql, int limitMs) {
  if (PQsendQuery(st->conn, sql) != 1) return st->problem = ErrorOf(st), -1;
  const int64_t end = v3MonotonicMs() + limitMs;
  for (;;) {
    if (PQconsumeInput(st->conn) != 1) return st->problem = ErrorOf(st), -1;
    if (!PQisBusy(st->conn)) break;
    const int64_t left = end - v3MonotonicMs();
    if (left <= 0) {
      st->problem = "no answer within " + std::to_string(limitMs / 1000) +
                    " s of connecting: a connection pooler (such as pgbouncer) whose pool has no server "
                    "connection free? (its pool_size, or session pooling held by other clients)\n";
      return -1;
    }
    pollfd pfd{PQsocket(st->conn), POLLIN, 0};
    poll(&pfd, 1, int(std::min<int64_t>(left, 200)));
  }
  bool ok = true;
  while (PGresult* r = PQgetResult(st->conn)) {
    if (!Good(r) && ok) st->problem = Shown(st, PQresultErrorMessage(r)), ok = false;
    PQclear(r);
  }
  return ok ? 0 : -1;
}

// Prepares the serving path's statements for the connection's session,
// unless a pooler shares the connections; 0, or -1 with the reason in
// st->problem (the connection is closed then).
int PrepareSession(PgStore* st) {
  st->sessionPrepared = false;
  if (SharedConnections().load()) return 0;
  for (const Prepared& s : Statements()) {
    Result r(PQprepare(st->conn, s.name, s.sql.c_str(), int(s.types.size()), s.types.data()), PQclear);
    if (Good(r.get())) continue;
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && strcmp(state, "42P05") == 0) {
      // Another client's statement of the name on this server connection.
      NoteSharedConnections();
      return 0;
    }
    st->problem = Shown(st, PQresultErrorMessage(r.get()));
    PQfinish(st->conn);
    st->conn = nullptr;
    return -1;
  }
  st->sessionPrepared = true;
  return 0;
}

// Connects (one try) and, with `prepare`, prepares the statements; 0, or -1
// with the reason in st->problem.
int Connect(PgStore* st, bool prepare = true) {
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < st->target.keys.size(); i++) {
    keys.push_back(st->target.keys[i].c_str());
    values.push_back(st->target.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The string was taken apart here: libpq gets its parts, never the
  // string to parse (expand_dbname 0).
  st->conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (PQstatus(st->conn) != CONNECTION_OK) {
    st->problem = ErrorOf(st);
    if (st->problem.find("timeout expired") != std::string::npos)
      st->problem.insert(st->problem.find_last_not_of('\n') + 1,
                         " (the database, or a connection pooler in front of it, did not let this client in)");
    PQfinish(st->conn);
    st->conn = nullptr;
    return -1;
  }
  // Quiet notices; the first answer is also what shows a pooler that
  // gives no server connection.
  if (FirstStatement(st, "SET client_min_messages = warning", FIRST_ANSWER_MS) != 0) {
    PQfinish(st->conn);
    st->conn = nullptr;
    return -1;
  }
  return prepare ? PrepareSession(st) : 0;
}

void Close(ProjectDb* p) {
  PgStore* st = S(p);
  if (st == nullptr) return;
  if (st->lost) NoteDatabaseAway(&ProcessMetrics(), false);
  if (st->conn != nullptr) PQfinish(st->conn);
  delete st;
  p->store = nullptr;
}

int BeginBatch(ProjectDb* p) {
  PgStore* st = S(p);
  if (st->inBatch) return -1;
  // A connection the server ended while we were idle (a restart) shows
  // here, before a batch is sent into it.
  if (!st->lost && (PQconsumeInput(st->conn) != 1 || PQstatus(st->conn) == CONNECTION_BAD)) CheckLost(st);
  if (st->lost) {
    const int64_t now = v3MonotonicMs();
    if (now < st->nextTryMs) return STORE_AWAY;
    if (Connect(st) != 0) {
      st->nextTryMs = now + st->backoffMs;
      st->backoffMs = std::min(st->backoffMs * 2, BACKOFF_MAX_MS);
      return STORE_AWAY;
    }
    st->lost = false;
    NoteDatabaseAway(&ProcessMetrics(), false);
    ProcessMetrics().dbReconnects++;
  }
  if (PQenterPipelineMode(st->conn) != 1) return Failure(st);
  st->inBatch = true;
  st->batchFailed = false;
  st->conflict = false;
  st->sent = st->read = 0;
  st->slots.clear();
  st->available = -1;
  st->sharesAsked = false;
  st->promises = false;
  st->preparedInBatch = 0;
  Exec(st, nullptr, "BEGIN", {}, {}, /*wait=*/false);
  if (PerTransaction(st)) {
    // Statements prepared by a batch that failed before its end (or by
    // another client of the pooler's server connection) go first, so that
    // this batch can prepare its own under the same names.
    Exec(st, nullptr, "DEALLOCATE ALL", {}, {}, /*wait=*/false);
    // Planned once, when first run: a statement prepared anew in each
    // batch would otherwise be planned for every run of its first five.
    Exec(st, nullptr, "SET LOCAL plan_cache_mode = force_generic_plan", {}, {}, /*wait=*/false);
  }
  // Two batches can wait for each other's rows (a grant's SKIP LOCKED still
  // locks the newest version of a row it meets updated, which a result in
  // the other batch then waits for), which the database finds only after
  // its deadlock_timeout (1 s by default), stalling every writer behind
  // them. A batch gives up a row lock after LOCK_BOUND and is run again,
  // then with no bound, so that a long but real wait (two servers taking
  // one result) still ends in its turn.
  if (!st->waitFully) Exec(st, nullptr, LOCK_BOUND, {}, {}, /*wait=*/false);
  return st->batchFailed ? Failure(st) : 0;
}

// Ends the pipeline with `last` (COMMIT or ROLLBACK) and a sync, reads every
// result, and leaves pipeline mode. 0 when everything succeeded. A COMMIT
// is sent only once every answer of the batch has been read and found of
// its statement's shape: a batch with an answer the server cannot read is
// rolled back, so that no change stays that its client is told failed.
int EndBatch(PgStore* st, const char* last) {
  st->inBatch = false;
  if (st->lost) return STORE_AWAY;
  const bool commit = strcmp(last, "COMMIT") == 0;
  bool ok = !st->batchFailed;
  st->inBatch = true;  // for Drain's bookkeeping
  if (ok && commit && st->read < st->sent) {
    if (PQsendFlushRequest(st->conn) != 1 || PQflush(st->conn) != 0) {
      st->inBatch = false;
      return CheckLost(st), STORE_AWAY;
    }
    ok = Drain(st, "a statement of the batch", st->sent);
    if (st->lost) return st->inBatch = false, STORE_AWAY;
  }
  if (ok && commit && !st->promises) {
    ok = PQsendQueryParams(st->conn, "SET LOCAL synchronous_commit = off", 0, nullptr, nullptr, nullptr, nullptr,
                           0) == 1;
    if (ok) st->sent++;
  }
  if (ok) {
    ok = PQsendQueryParams(st->conn, last, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    if (ok) st->sent++;
  }
  if (PQpipelineSync(st->conn) != 1) return st->inBatch = false, CheckLost(st), STORE_AWAY;
  st->sent++;
  ok = Drain(st, "a statement of the batch", st->sent) && ok;
  st->inBatch = false;
  st->slots.clear();
  if (st->lost) return STORE_AWAY;
  PQexitPipelineMode(st->conn);
  if (!ok) {
    // A failed statement left the transaction aborted, or the commit was
    // never sent: end it.
    PQclear(PQexec(st->conn, "ROLLBACK"));
    return Failure(st);
  }
  return 0;
}

int CommitBatch(ProjectDb* p) {
  PgStore* st = S(p);
  if (!st->inBatch) return -1;
  const int rc = EndBatch(st, "COMMIT");
  st->batchFailed = false;
  st->waitFully = rc == STORE_CONFLICT;
  return rc;
}

void RollbackBatch(ProjectDb* p) {
  PgStore* st = S(p);
  if (!st->inBatch) return;
  st->batchFailed = true;
  EndBatch(st, "ROLLBACK");
  st->batchFailed = false;
  st->waitFully = st->conflict;
}

// Which form of a share's lock statement a call sends: the waiting one for
// the first call of a batch (or of a transaction of its own), which holds
// no share's lock yet; the trying one after it.
const char* ShareStatement(PgStore* st, const char* tries, const char* waits) {
  const bool first = !st->inBatch || !st->sharesAsked;
  if (st->inBatch) st->sharesAsked = true;
  return first ? waits : tries;
}

// The second key of a share's advisory lock: a 32-bit hash of the user ID
// or the address (two shares that meet on one hash only wait for each
// other).
int64_t LockKey(const std::string& bytes) {
  uint32_t h = 2166136261u;
  for (char c : bytes) h = (h ^ uint8_t(c)) * 16777619u;
  return int64_t(int32_t(h));
}
int64_t LockKey(uint64_t user) { return LockKey(std::to_string(user)); }

Value TextOrNull(const std::string& text) { return text.empty() ? Value() : Value::OfText(text); }

// Runs `body` (which returns a call's outcome) in a transaction of its own
// when no batch is open, since a share's lock lasts only to the end of its
// transaction; in a batch, in the batch's.
template <typename Body>
int InTransaction(PgStore* st, Body body) {
  if (st->inBatch) return body();
  if (st->lost) return STORE_AWAY;
  if (Exec(st, nullptr, "BEGIN", {}) == nullptr) return Failure(st);
  const int rc = body();
  if (rc >= 0 && Exec(st, nullptr, "COMMIT", {}) != nullptr) return rc;
  if (st->conn != nullptr) PQclear(PQexec(st->conn, "ROLLBACK"));
  return rc >= 0 ? Failure(st) : rc;
}

int AddUser(ProjectDb* p, const std::string& name, const std::string& team, uint16_t port, const IdShare& share,
            uint64_t* userId) {
  PgStore* st = S(p);
  st->promises = true;
  const bool bounded = share.perAddress > 0 && !share.address.empty();
  const int64_t now = UnixNow(), since = now - share.windowSeconds;
  return InTransaction(st, [&]() -> int {
    if (bounded) {
      Call(st, ShareStatement(st, "id_lock", "id_wait"),
           {Value::OfText(share.address), Value::Of(since), Value::Of(share.perAddress), Value::Of(LockKey(share.address))},
           /*wait=*/false);
      if (st->inBatch && st->batchFailed) return Failure(st);
    }
    for (int attempt = 0; attempt < 8; attempt++) {
      uint64_t id = 0;
      if (RandomUserId(&id) != 0) return -1;
      Result r = Call(st, "user",
                      {Value::Of(int64_t(id)), Value::OfText(name), Value::OfText(team), Value::Of(now),
                       Value::Of(port), TextOrNull(share.address), Value::Of(bounded ? share.perAddress : 0),
                       Value::Of(since)});
      if (r == nullptr) return Failure(st);
      const int64_t made = Int(r.get(), 0, 0);
      if (made == -2) return USER_BUSY;
      if (made < 0) return USER_ADDRESS_FULL;
      if (made == 0) continue;  // the rare repeated random ID
      *userId = id;
      return 0;
    }
    return -1;
  });
}

int UnitsAvailable(ProjectDb* p) {
  PgStore* st = S(p);
  // Within a batch the answer is asked once: it is a hint to the client
  // (work is waiting), which the work request then checks.
  if (st->inBatch && st->available >= 0) return st->available;
  Result r = Call(st, "available", {Value::Of(UnixNow())});
  const int available = r != nullptr ? AvailableOf(r.get()) : -1;
  if (available < 0) return Failure(st);
  if (st->inBatch) st->available = available;
  return available;
}

// Records an assignment's reply with the code its client is told, found
// by the statement itself, so that nothing waits for it.
int QueueAssignment(ProjectDb* p, bool canName, uint16_t port, uint64_t user, Deferred* answer) {
  PgStore* st = S(p);
  const Slot slot{Awaited::Assignment, answer};
  Result r = Call(st, "assign", {Value::Of(UnixNow()), Value::Of(port), Value::Of(canName ? 1 : 0), Id(user)},
                  /*wait=*/!st->inBatch, &slot);
  if (st->inBatch) return st->batchFailed ? Failure(st) : 0;
  answer->rc = r != nullptr ? TakeOf(r.get()) : -1;
  if (answer->rc < 0) return Failure(st);
  answer->ready = true;
  return 0;
}

// Whether a grant has a bound beyond its client's, which "share_lock"
// takes the locks of.
bool SharesBound(const Share& share) {
  return share.perUser > 0 || (share.perAddress > 0 && !share.address.empty());
}

// Sends "share_lock" for a grant with shares, without waiting (its answer
// only sets the transaction's note); 0 or the failure.
int LockShares(PgStore* st, uint64_t user, const Share& share) {
  if (!SharesBound(share)) return 0;
  Call(st, ShareStatement(st, "share_lock", "share_wait"),
       {Id(user), Value::Of(UnixNow()), Value::Of(share.perUser), TextOrNull(share.address),
        Value::Of(share.address.empty() ? 0 : share.perAddress), Value::Of(LockKey(user)),
        Value::Of(LockKey(share.address))},
       /*wait=*/false);
  return st->batchFailed ? Failure(st) : 0;
}

// A stripe at random, differently in every writer of every server.
int Stripe() {
  thread_local std::minstd_rand pick(std::random_device{}());
  return int(pick() % STRIPES);
}

std::vector<Value> GrantParams(uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
                               const Share& share) {
  return {Id(clientKey - machine),  Value::Of(int64_t(clientKey)), Value::Of(UnixNow()),
          Value::Of(share.perClient), Value::Of(machine),          Value::OfText(userName),
          Value::Of(port),          Value::Of(DEFAULT_DEADLINE_SECONDS), Value::Of(int64_t(Stripe())),
          Value::Of(share.perUser), Value::Of(share.address.empty() ? 0 : share.perAddress),
          TextOrNull(share.address)};
}

int Grant(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
          const Share& share, UnitGrant* grant) {
  PgStore* st = S(p);
  st->promises = true;
  return InTransaction(st, [&]() -> int {
    if (int rc = LockShares(st, clientKey - machine, share); rc != 0) return rc;
    Result r = Call(st, "grant", GrantParams(clientKey, machine, userName, port, share));
    const int rc = r != nullptr ? GrantOf(r.get(), grant) : -1;
    return rc < 0 ? Failure(st) : rc;
  });
}

int QueueGrant(ProjectDb* p, uint64_t clientKey, uint32_t machine, const std::string& userName, uint16_t port,
               const Share& share, Deferred* answer) {
  PgStore* st = S(p);
  if (!st->inBatch) {
    const int rc = Grant(p, clientKey, machine, userName, port, share, &answer->grant);
    if (rc < 0) return rc;
    answer->rc = rc;
    answer->ready = true;
    return 0;
  }
  if (int rc = LockShares(st, clientKey - machine, share); rc != 0) return rc;
  const Slot slot{Awaited::Grant, answer};
  st->promises = true;
  Call(st, "grant", GrantParams(clientKey, machine, userName, port, share), /*wait=*/false, &slot);
  return st->batchFailed ? Failure(st) : 0;
}

std::vector<Value> TakeParams(const Upload& u) {
  const ResultSummary& s = u.summary;
  return {Value::OfText(s.unitName),        Value::Of(int64_t(u.clientKey)),  Value::Of(u.core),
          Value::Of(UnixNow()),             Value::Of(u.declaredSize),        Value::OfReal(s.energyInitial),
          Value::OfReal(s.energyFinal),     Value::OfReal(s.energyDrift),     Value::OfReal(s.momentumDrift),
          Value::OfBlob(u.data.substr(0, u.declaredSize)), Value::Of(u.port), Id(u.clientKey - u.machine)};
}

int Take(ProjectDb* p, const Upload& upload) {
  PgStore* st = S(p);
  Upload scratch;
  const Upload& u = Judged(upload, &scratch);
  if (u.code != 0) {
    const int rc = InsertReply(st, KIND_RESULTS, u.code, 0, u.port, u.clientKey - u.machine);
    return rc != 0 ? rc : int(u.code);
  }
  st->promises = true;
  Result r = Call(st, "take", TakeParams(u));
  const int code = r != nullptr ? TakeOf(r.get()) : -1;
  return code < 0 ? Failure(st) : code;
}

int QueueResult(ProjectDb* p, const Upload& upload, Deferred* answer) {
  PgStore* st = S(p);
  Upload scratch;
  const Upload& u = Judged(upload, &scratch);
  if (!st->inBatch || u.code != 0) {
    // A refusal from the bytes alone is known now; its reply record goes
    // without waiting.
    const int rc = Take(p, u);
    if (rc < 0) return rc;
    answer->rc = rc;
    answer->ready = true;
    return 0;
  }
  const Slot slot{Awaited::Take, answer};
  st->promises = true;
  Call(st, "take", TakeParams(u), /*wait=*/false, &slot);
  return st->batchFailed ? Failure(st) : 0;
}

int RecordReply(ProjectDb* p, uint32_t kind, uint32_t code, int64_t unit, uint16_t port, uint64_t user) {
  return InsertReply(S(p), kind, code, unit, port, user);
}

int Query(ProjectDb* p, const std::string& sql, const std::vector<Value>& params,
          const std::function<void(const Row&)>& row) {
  PgStore* st = S(p);
  st->promises = true;  // any statement: kept as durably as the rest
  Result r = Exec(st, nullptr, sql, params);
  if (r == nullptr) return Failure(st);
  Row out;
  for (int i = 0; i < PQntuples(r.get()); i++) {
    out.assign(size_t(PQnfields(r.get())), std::nullopt);
    for (int c = 0; c < PQnfields(r.get()); c++) {
      if (PQgetisnull(r.get(), i, c)) continue;
      out[size_t(c)] = PQftype(r.get(), c) == BYTEA ? Bytes(r.get(), i, c) : Text(r.get(), i, c);
    }
    if (row) row(out);
  }
  return 0;
}

int64_t AwaySeconds(ProjectDb* p) {
  PgStore* st = S(p);
  return st->lost ? (v3MonotonicMs() - st->lostAtMs) / 1000 : 0;
}

std::string AwayReason(ProjectDb* p) { return S(p)->lost ? S(p)->problem : std::string(); }

void FailStatementAfter(ProjectDb*, int) {}

const StoreOps POSTGRES_OPS = {Close,       BeginBatch, CommitBatch,  RollbackBatch, AddUser,
                               UnitsAvailable, Grant,      Take,       RecordReply,   Query,
                               AwaySeconds, AwayReason, FailStatementAfter, QueueAssignment,
                               QueueGrant,  QueueResult};

// Opens a connection for *p; 0, or -1 with a message (never the password)
// on stderr.
int Open(const std::string& url, ProjectDb* p) {
  *p = ProjectDb{};
  PgStore* st = new PgStore;
  st->url = url;
  p->store = st;
  p->ops = &POSTGRES_OPS;
  p->bundlesInStore = true;
  std::string why;
  std::string given;
  {
    std::lock_guard<std::mutex> guard(passwordLock);
    given = GivenPassword();
  }
  if (ParseTarget(url, given, &st->target, &why) != 0) {
    fprintf(stderr, "vnxserver: the PostgreSQL connection string cannot be used: %s\n", why.c_str());
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  if (Connect(st, /*prepare=*/false) != 0) {
    fprintf(stderr, "vnxserver: cannot connect to the %s: %s", st->target.shown.c_str(), st->problem.c_str());
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  return 0;
}

// Whether the database holds a project: 1, 0, or -1 when it cannot be
// told (the message printed). The catalog is read, not
// information_schema, which shows only the tables the role has rights on.
int HasProject(PgStore* st) {
  Result r = Exec(st, nullptr, "SELECT to_regclass('meta') IS NOT NULL", {});
  if (r == nullptr) return -1;
  return strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0 ? 1 : 0;
}

// The tables, and the rights a server needs on them.
const char RIGHTS_CHECK[] =
    "SELECT current_user, string_agg(t, ', ' ORDER BY t) FROM unnest(ARRAY['users', 'cores', 'units', "
    "'assignments', 'results', 'replies']) t WHERE NOT (has_table_privilege(t, 'SELECT') AND "
    "has_table_privilege(t, 'INSERT') AND has_table_privilege(t, 'UPDATE')) OR NOT has_table_privilege('meta', "
    "'SELECT') OR NOT has_sequence_privilege('assignments_id_seq', 'USAGE') OR NOT "
    "has_sequence_privilege('replies_id_seq', 'USAGE')";

// 0 when the connection's role may read and write the project's tables;
// -1 with a message naming the role and what it lacks.
int CheckRights(PgStore* st) {
  Result r = Exec(st, nullptr, RIGHTS_CHECK, {});
  if (r == nullptr) return -1;
  if (PQgetisnull(r.get(), 0, 1)) return 0;
  fprintf(stderr,
          "vnxserver: the database role \"%s\" may not read and write the project's tables (%s lack its "
          "rights): grant it SELECT, INSERT and UPDATE on them, SELECT on meta and USAGE on the sequences "
          "assignments_id_seq and replies_id_seq, or connect as the role that made the project\n",
          PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1));
  return -1;
}

// Runs several statements in one transaction; 0 or -1 with a message.
int Script(PgStore* st, const std::string& sql, const char* what) {
  Result r(PQexec(st->conn, ("BEGIN;" + sql + "COMMIT;").c_str()), PQclear);
  if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return 0;
  fprintf(stderr, "vnxserver: cannot %s: %s", what, ErrorOf(st).c_str());
  PQclear(PQexec(st->conn, "ROLLBACK"));
  return -1;
}

// Gives a project from before the shares their columns (once: the check
// keeps servers sharing the database from locking the tables each time).
// 0, or -1 with a message.
int UpgradeShares(PgStore* st) {
  Result has = Exec(st, nullptr,
                    "SELECT COUNT(*) FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass('units') AND "
                    "attname = 'holder_address' AND NOT attisdropped",
                    {});
  if (has == nullptr) return -1;
  return Int(has.get(), 0, 0) > 0 ? 0 : Script(st, SHARES_UPGRADE, "upgrade the project");
}

}  // namespace

void SetDatabasePassword(const std::string& password) {
  std::lock_guard<std::mutex> guard(passwordLock);
  GivenPassword() = password;
}

std::string PostgresShown(const std::string& url) {
  Target t;
  std::string why;
  return ParseTarget(url, "", &t, &why) == 0 ? t.shown : "a PostgreSQL database";
}

int PgCreateProject(const std::string& url) {
  ProjectDb p;
  if (Open(url, &p) != 0) return -1;
  PgStore* st = S(&p);
  int rc = -1;
  const int has = HasProject(st);
  if (has > 0) fprintf(stderr, "vnxserver: that PostgreSQL database already holds a project\n");
  else if (has == 0) rc = Script(st, SCHEMA, "create the project");
  Close(&p);
  return rc;
}

int PgOpenProject(const std::string& url, ProjectDb* p) {
  if (Open(url, p) != 0) return -1;
  PgStore* st = S(p);
  const int found = HasProject(st);
  if (found == 0) fprintf(stderr, "vnxserver: that PostgreSQL database is not a project (run vnxserver init)\n");
  if (found <= 0 || CheckRights(st) != 0) {
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  // A project from before the hand-out bound gets its column, and one from
  // before the units' present indexes those (once: the check keeps servers
  // sharing the database from locking the table).
  Result has = Exec(st, nullptr,
                    "SELECT (SELECT COUNT(*) FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass('units') AND "
                    "attname = 'holder' AND NOT attisdropped) + (SELECT COUNT(*) FROM pg_catalog.pg_class WHERE "
                    "oid = to_regclass('units_stripe'))",
                    {});
  if (has != nullptr && Int(has.get(), 0, 0) < 2 && Script(st, UPGRADE, "upgrade the project") != 0) {
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  if (UpgradeShares(st) != 0) {
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  if (PrepareSession(st) != 0) {
    fprintf(stderr, "vnxserver: cannot prepare the project's statements: %s", st->problem.c_str());
    Close(p);
    *p = ProjectDb{};
    return -1;
  }
  return 0;
}

}  // namespace kit
