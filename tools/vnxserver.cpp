// vnxserver: the reference project server. One program is the project's
// assignment server (user IDs, assignments), work server (work units,
// results) and web server for core bundles, with its state in a project
// database (projectdb.h): a SQLite file, or a PostgreSQL database that
// several servers share.
//
// Every listening port answers every request: the client posts its work
// request to the port on which the assignment server answered, and its
// results to the port named in the unit's header (the work port); core
// bundles are served on GET /cores/Core_<hex>.vnx.
//
// Threads: a few pollers do all socket work (accepting, reading request
// heads and bodies, writing replies, each poller for the connections it
// accepted), so an idle or slow connection costs a descriptor and never a
// thread; they decode small packets themselves, and a pool of workers does
// the rest of what needs no database (checking large uploads, reading
// bundles); one writer applies every database change in batches, one
// transaction per batch (group commit), and hands each reply back only once
// the transaction that holds its change, and its record in the replies
// table, has committed.
//
// The server faces anyone: connections per client address are bounded, the
// connections idle longest are closed first when descriptors run short, and
// new user IDs and work requests are rationed per client address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cores/bundle.h"
#include "protocol/packet.h"
#include "tools/projectdb.h"
#include "tools/records.h"
#include "tools/workunit.h"
#include "v3/time.h"

namespace {

using kit::GetBE;
using kit::PutBE;

const char USAGE[] =
    "Usage:\n"
    "  vnxserver init <dir>\n"
    "      Creates a project: <dir>/project.db and <dir>/cores/.\n"
    "  vnxserver add-core <dir> <core number> <bundle>\n"
    "      Publishes a signed core bundle (made by vnxsign bundle) for a core\n"
    "      number (decimal, or hexadecimal with 0x).\n"
    "  vnxserver add-units <dir> <count> [--core N] [--bodies B] [--steps S]\n"
    "                      [--frames F] [--deadline SECONDS]\n"
    "      Adds N-body work units (defaults: the only published core, 64 bodies,\n"
    "      4000 steps, 20 progress frames or one per step when fewer, deadline\n"
    "      259200 s = 3 days; a unit whose deadline passed without a result is\n"
    "      handed out again).\n"
    "  vnxserver run <dir> --listen <address> --assign-port P --assign2-port P2\n"
    "                --work-port P3 [--advertise <IPv4>] [--quiet] [--pollers N]\n"
    "                [--threads N]\n"
    "                [--max-connections N] [--per-address N]\n"
    "                [--id-rate N] [--work-rate N]\n"
    "      Serves until SIGTERM or SIGINT. <address>: an IPv4 or IPv6 address,\n"
    "      0.0.0.0 or :: for every interface, or a host name. Clients point\n"
    "      their primary and secondary assignment servers at P and P2; results\n"
    "      and core bundles go to P3. Assignments and units name the address a\n"
    "      client reached (IPv4), or the --advertise address. One line per\n"
    "      request on standard output unless --quiet. --pollers threads (default\n"
    "      4) do the socket work, --threads (default 8) check large uploads and\n"
    "      read bundles, one more writes the database. Bounds: N open\n"
    "      connections in all (default: what the descriptor limit allows),\n"
    "      --per-address connections from one client address (default 32),\n"
    "      new user IDs and work requests per minute from one address\n"
    "      (defaults 20 and 120; 0 lifts a bound). Prints \"vnxserver: ready\"\n"
    "      once it listens.\n"
    "  vnxserver report <dir>\n"
    "      Prints the units, the users, the results that came back and the\n"
    "      replies sent, each code explained.\n"
    "  In place of <dir>, --db postgresql://... names a project in a PostgreSQL\n"
    "  database (core bundles are kept in it too), which several servers run\n"
    "  on at once.\n";

constexpr size_t MAX_BODY = WORK_HEADER_SIZE + MAX_PAYLOAD_SIZE + 4096;
constexpr size_t MAX_HEAD = 16384;
constexpr int64_t REQUEST_TIMEOUT_MS = 60000;  // one whole request, head and body, and its reply
constexpr int64_t IDLE_TIMEOUT_MS = 30000;     // a connection before its first byte, or kept alive
constexpr size_t BATCH_MAX = 512;              // requests in one transaction at most
constexpr size_t SMALL_BODY = 65536;           // packets decoded by the poller itself
constexpr char CORE_NAME[] = "Vornex N-body sample core";

// Kinds of request, as recorded in the replies table (the packet types).
constexpr int KIND_BUNDLE = 0;
constexpr int KIND_ASSIGN = int(PKT_ASSIGN_REQUEST);
constexpr int KIND_USER_ID = int(PKT_ID_REQUEST);
constexpr int KIND_WORK = int(PKT_WORK_REQUEST);
constexpr int KIND_RESULTS = int(PKT_RESULTS_UPLOAD);
constexpr int KIND_OTHER = -1;  // not a packet: answered with an HTTP error, not recorded

const char* KindName(int kind) {
  switch (kind) {
    case KIND_BUNDLE: return "core-bundle";
    case KIND_ASSIGN: return "assignment";
    case KIND_USER_ID: return "user-id";
    case KIND_WORK: return "work-request";
    case KIND_RESULTS: return "results";
    default: return "http";
  }
}

int64_t NowMs() { return v3MonotonicMs(); }

// The project as named in messages: a connection string may hold a password.
std::string Shown(const std::string& project) {
  return kit::IsPostgres(project) ? std::string("the PostgreSQL project") : project;
}


// ---------------------------------------------------------------------------
// Shared server state.

// A request as read by the poller, prepared by a worker, applied by the
// writer; the reply goes back to the poller.
struct Job {
  uint64_t conn = 0;
  uint16_t port = 0;            // the local port it came in on
  std::string peer;             // client address as text
  uint32_t advertise = 0;       // IPv4 (host order) to name as work server; 0: none
  std::string advertiseText;
  size_t lane = 0;              // the poller that holds the connection
  std::string method, target, body;
  bool keep = false;
  bool cut = false;             // the body broke off: answered, then closed
  int kind = KIND_OTHER;
  kit::Upload upload;
  std::string bundle;
  std::string bundleFile;       // "" when the target names no bundle
  bool bundleFound = false;
  // The outcome.
  int httpStatus = 500;
  std::string reply;            // packet reply or bundle bytes
  std::string unit = "-";       // unit name for the log
  int64_t code = -1;            // the code recorded (for the log)
};

// A token bucket per client address and kind: `rate` per minute, as many
// at once.
struct Bucket {
  double tokens;
  int64_t at;
};

// One poller's way back: replies for its connections, and its wake pipe.
struct Lane {
  std::mutex lock;
  std::vector<std::unique_ptr<Job>> done;
  int wake[2] = {-1, -1};
};

struct Server {
  std::string dir;
  std::string listenText;
  std::vector<sockaddr_storage> listenAddresses;
  uint32_t advertise = 0;  // --advertise, host order
  std::string advertiseText;
  uint16_t ports[3] = {0, 0, 0};
  uint16_t workPort = 0;
  int threads = 8;
  bool quiet = false;
  size_t maxConnections = 0;
  size_t perAddress = 32;
  double idRate = 20, workRate = 120;  // per minute per address; 0: unbounded
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  int pollers = 4;
  std::vector<int> listeners;  // watched by every poller
  std::vector<std::unique_ptr<Lane>> lanes;

  // What the bounds count, shared by the pollers.
  std::mutex addressLock;
  size_t open = 0;  // connections in all
  std::unordered_map<std::string, size_t> perAddressOpen;
  std::map<std::pair<std::string, int>, Bucket> buckets;

  std::mutex lock;  // the queues below
  std::condition_variable prepareCv, writeCv;
  std::deque<std::unique_ptr<Job>> toPrepare;  // poller -> workers
  std::deque<std::unique_ptr<Job>> toWrite;    // workers -> writer
  std::mutex logLock;
};

void Wake(Lane* lane) {
  char c = 1;
  while (write(lane->wake[1], &c, 1) < 0 && errno == EINTR) {
  }
}

void WakeAll(Server* s) {
  for (auto& lane : s->lanes) Wake(lane.get());
}

void Finish(Server* s, std::unique_ptr<Job> job) {
  Lane* lane = s->lanes[job->lane].get();
  {
    std::lock_guard<std::mutex> guard(lane->lock);
    lane->done.push_back(std::move(job));
  }
  Wake(lane);
}

std::string UtcStamp() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

// Texts a client chose are logged without control characters or spaces.
std::string Printable(const std::string& text) {
  std::string out = text.empty() ? "-" : text;
  for (char& c : out)
    if (uint8_t(c) <= 0x20 || c == 0x7F) c = '?';
  return out;
}

// One line per request: time, client address, kind, unit, code.
void LogRequest(Server* s, const std::string& peer, int kind, const std::string& unit, int64_t code) {
  if (s->quiet) return;
  std::lock_guard<std::mutex> guard(s->logLock);
  printf("%s %s %s %s %lld\n", UtcStamp().c_str(), peer.c_str(), KindName(kind), Printable(unit).c_str(),
         static_cast<long long>(code));
}

// ---------------------------------------------------------------------------
// Packets.

std::string FieldText(const std::string& body, size_t offset, size_t size) {
  const char* p = body.data() + offset;
  return std::string(p, strnlen(p, size));
}

void PutText(std::string& out, size_t offset, size_t size, const std::string& text) {
  if (text.size() < size) memcpy(out.data() + offset, text.data(), text.size());
}

bool ReadFileBytes(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char piece[65536];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) out->append(piece, n);
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// A published bundle's file name from "/cores/Core_<1..8 hex digits>.vnx"
// and nothing else, so no request can name another file.
bool BundleFile(const std::string& target, std::string* file) {
  const std::string prefix = "/cores/Core_", suffix = ".vnx";
  if (target.size() <= prefix.size() + suffix.size() || target.compare(0, prefix.size(), prefix) != 0 ||
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string hex = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  if (hex.size() > 8) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  *file = "Core_" + hex + ".vnx";
  return true;
}

// What a worker does before the database: decides the kind, checks an
// upload's bytes, reads a bundle. Returns false when the request is
// answered without the database (job->httpStatus set).
bool Prepare(Server* s, Job* job) {
  if (job->method == "GET" || job->method == "HEAD") {
    job->kind = KIND_BUNDLE;
    job->unit = job->target;
    // A bundle in a PostgreSQL store is read by the writer, which has the
    // connection.
    if (BundleFile(job->target, &job->bundleFile) && !kit::IsPostgres(s->dir))
      job->bundleFound = kit::ReadBundle(nullptr, s->dir, job->bundleFile, &job->bundle) == 0;
    return true;
  }
  const std::string& b = job->body;
  job->httpStatus = 400;
  if (b.size() < 4) return false;
  // The type sits at offset 0 of both an AsRequest and a WorkHeader.
  static_assert(AR_TYPE == WH_TYPE);
  const uint32_t type = uint32_t(GetBE(b, WH_TYPE, 4));
  if (b.size() == AS_REQUEST_SIZE && (type == KIND_USER_ID || type == KIND_ASSIGN)) {
    job->kind = int(type);
  } else if (b.size() >= WORK_HEADER_SIZE && type == KIND_WORK) {
    job->kind = KIND_WORK;
  } else if (b.size() >= WORK_HEADER_SIZE && type == KIND_RESULTS) {
    job->kind = KIND_RESULTS;
    kit::Upload& u = job->upload;
    u.clientKey = GetBE(b, WH_USER_MACHINE, 8);
    u.machine = uint32_t(GetBE(b, WH_MACHINE_ID, 4));
    u.core = uint32_t(GetBE(b, WH_CORE_NUMBER, 4));
    u.declaredSize = uint32_t(GetBE(b, WH_PAYLOAD_SIZE, 4));
    u.data = b.substr(WORK_HEADER_SIZE);
    u.userName = FieldText(b, WH_USER_NAME, WH_TEXT_SIZE);
    u.port = job->port;
    kit::JudgeUpload(&u);
    job->body.clear();
    job->body.shrink_to_fit();
  } else {
    return false;
  }
  return true;
}

// The writer's part: applies one prepared request inside the open batch
// and sets its reply. Returns false on a database failure (HTTP 500).
bool Apply(Server* s, kit::ProjectDb* db, Job* job) {
  const std::string& b = job->body;
  switch (job->kind) {
    case KIND_BUNDLE: {
      if (db->pg != nullptr && !job->bundleFile.empty()) {
        int rc = kit::ReadBundle(db, s->dir, job->bundleFile, &job->bundle);
        if (rc < 0) return false;
        job->bundleFound = rc == 0;
      }
      job->code = job->bundleFound ? 200 : 404;
      if (kit::RecordReply(db, KIND_BUNDLE, uint32_t(job->code), 0, job->port) != 0) return false;
      job->httpStatus = job->bundleFound ? 200 : 404;
      job->reply.swap(job->bundle);
      return true;
    }
    case KIND_USER_ID: {
      uint64_t id = 0;
      if (kit::AddUser(db, FieldText(b, AR_USER_NAME, AR_TEXT_SIZE), FieldText(b, AR_TEAM, AR_TEXT_SIZE), job->port,
                       &id) != 0)
        return false;
      job->reply.assign(ID_REPLY_SIZE, '\0');
      PutBE(job->reply, 0, id, ID_REPLY_SIZE);
      job->code = 0;
      job->unit = "-";
      break;
    }
    case KIND_ASSIGN: {
      int available = kit::UnitsAvailable(db);
      if (available < 0) return false;
      // With no IPv4 address to name, the client is told to try later.
      const bool named = available == 1 && job->advertise != 0;
      job->reply.assign(ASSIGNMENT_REPLY_SIZE, '\0');
      if (named) PutBE(job->reply, AP_ADDRESS, job->advertise, 4);
      PutText(job->reply, AP_LOCATION, AP_LOCATION_SIZE,
              job->advertiseText + ":" + std::to_string(s->workPort) + "/cores");
      PutText(job->reply, AP_NEWS, AP_NEWS_SIZE,
              named ? "Work is waiting for you. Thank you for helping!"
                    : "No work units right now; please try again later.");
      job->code = named ? 200 : 0;
      if (kit::RecordReply(db, KIND_ASSIGN, uint32_t(job->code), 0, job->port, GetBE(b, AR_USER_ID, 8)) != 0)
        return false;
      break;
    }
    case KIND_WORK: {
      kit::UnitGrant grant;
      int rc = kit::GrantUnit(db, GetBE(b, WH_USER_MACHINE, 8), uint32_t(GetBE(b, WH_MACHINE_ID, 4)),
                              FieldText(b, WH_USER_NAME, WH_TEXT_SIZE), job->port, &grant);
      if (rc < 0) return false;
      job->reply.assign(WORK_HEADER_SIZE, '\0');
      if (rc == 1) {  // nothing to hand out: a header the client takes as a refusal
        PutBE(job->reply, WH_TYPE, kit::REPLY_UNIT_PROBLEM, 4);
        job->code = 0;
        break;
      }
      std::string& out = job->reply;
      PutBE(out, WH_TYPE, PKT_WORK_ASSIGNMENT, 4);
      PutBE(out, WH_CORE_NUMBER, grant.core, 4);
      PutBE(out, WH_VERSION, 1, 4);
      PutBE(out, WH_PAYLOAD_SIZE, grant.payload.size(), 4);
      // The results server's address and port are little-endian.
      for (int i = 0; i < 4; i++) {
        out[WH_SERVER_ADDRESS + i] = char(job->advertise >> (8 * i));
        out[WH_SERVER_PORT + i] = char(uint32_t(s->workPort) >> (8 * i));
      }
      PutText(out, WH_CORE_NAME, WH_CORE_NAME_SIZE, CORE_NAME);
      PutBE(out, WH_DEADLINE, uint32_t(grant.deadlineSeconds), 4);
      out += grant.payload;
      job->code = 200;
      job->unit = grant.name;
      break;
    }
    case KIND_RESULTS: {
      int code = kit::TakeResult(db, job->upload);
      if (code < 0) return false;
      job->reply.assign(WORK_HEADER_SIZE, '\0');
      PutBE(job->reply, WH_TYPE, uint32_t(code), 4);
      job->code = code;
      job->unit = job->upload.summary.unitName.empty() ? "-" : job->upload.summary.unitName;
      break;
    }
    default:
      return false;
  }
  job->httpStatus = 200;
  return true;
}

void Worker(Server* s) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> guard(s->lock);
      s->prepareCv.wait(guard, [s] { return s->stop.load() || !s->toPrepare.empty(); });
      if (s->stop.load()) return;
      job = std::move(s->toPrepare.front());
      s->toPrepare.pop_front();
    }
    if (!Prepare(s, job.get())) {
      LogRequest(s, job->peer, KIND_OTHER, "-", job->httpStatus);
      Finish(s, std::move(job));
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->toWrite.push_back(std::move(job));
    }
    s->writeCv.notify_one();
  }
}

// The one writer: takes what has queued up, applies it in one transaction,
// commits, and only then releases the replies. While it commits, the next
// batch gathers.
void Writer(Server* s) {
  kit::ProjectDb db;
  if (kit::OpenProject(s->dir, &db) != 0) {
    s->failed.store(true);
    s->stop.store(true);
    WakeAll(s);
    return;
  }
  std::vector<std::unique_ptr<Job>> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> guard(s->lock);
      s->writeCv.wait(guard, [s] { return s->stop.load() || !s->toWrite.empty(); });
      if (s->stop.load()) break;
      while (!s->toWrite.empty() && batch.size() < BATCH_MAX) {
        batch.push_back(std::move(s->toWrite.front()));
        s->toWrite.pop_front();
      }
    }
    bool committed = kit::BeginBatch(&db) == 0;
    if (committed) {
      for (auto& job : batch)
        if (!Apply(s, &db, job.get())) job->httpStatus = 500, job->reply.clear(), job->code = 500;
      committed = kit::CommitBatch(&db) == 0;
    }
    for (auto& job : batch) {
      if (!committed) {  // nothing of the batch happened: no reply may say it did
        job->httpStatus = 500;
        job->reply.clear();
        job->code = 500;
      }
      LogRequest(s, job->peer, job->kind, job->unit, job->code);
    }
    if (!s->quiet) {
      std::lock_guard<std::mutex> guard(s->logLock);
      fflush(stdout);
    }
    // Back to the pollers, one wake-up each.
    std::vector<bool> woken(s->lanes.size(), false);
    for (auto& job : batch) {
      Lane* lane = s->lanes[job->lane].get();
      const size_t at = job->lane;
      {
        std::lock_guard<std::mutex> guard(lane->lock);
        lane->done.push_back(std::move(job));
      }
      woken[at] = true;
    }
    for (size_t i = 0; i < woken.size(); i++)
      if (woken[i]) Wake(s->lanes[i].get());
  }
  kit::CloseProject(&db);
}

// ---------------------------------------------------------------------------
// HTTP, in the poller.

std::string Lower(std::string t) {
  for (char& ch : t) ch = char(tolower(uint8_t(ch)));
  return t;
}

std::string Trim(const std::string& t) {
  size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
  return a == std::string::npos ? "" : t.substr(a, b - a + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string Response(int status, const std::string& body, bool keep, bool headOnly = false, size_t length = 0) {
  char head[300];
  snprintf(head, sizeof head,
           "HTTP/1.1 %d %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %zu\r\n%sConnection: %s\r\n\r\n",
           status, Reason(status), headOnly ? length : body.size(), status == 503 ? "Retry-After: 60\r\n" : "",
           keep ? "keep-alive" : "close");
  return headOnly ? std::string(head) : head + body;
}

enum class Phase { Head, Body, Busy, Write };

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  uint16_t port = 0;
  std::string addrKey;  // the client address, 16 bytes (IPv4 as mapped IPv6)
  std::string peer;     // the same as text
  uint32_t advertise = 0;
  std::string advertiseText;
  Phase phase = Phase::Head;
  std::string in;       // bytes read and not yet taken
  std::string out;      // reply being written
  size_t outDone = 0;
  bool keepAfterWrite = false;
  int64_t since = 0;    // ms: start of the request (or of waiting for one)
  bool started = false; // a byte of the current request has come
  // The request being read.
  std::string method, target;
  size_t length = 0;
  bool keep = false;
  uint32_t events = 0;  // what epoll watches for it
};

// Connection ids start above the ids of the wake pipe (0) and listeners.
constexpr uint64_t FIRST_CONN_ID = uint64_t(1) << 32;

class Poller {
 public:
  Poller(Server* s, size_t lane) : s_(s), lane_(lane), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Poller() { close(epoll_); }
  void Loop();

 private:
  void Watch(Conn& c);
  void WatchListeners(bool on);
  void Accept(int listener);
  bool MakeRoom();
  void ReadFrom(Conn& c);
  bool Parse(Conn& c);  // false: the connection was answered or closed
  void Dispatch(Conn& c, std::string body, bool cut);
  void Reply(Conn& c, std::string bytes, bool keep);
  void Flush(Conn& c);
  void Close(uint64_t id);
  bool Allow(const std::string& addrKey, int kind);
  void Expire(int64_t now);
  void TakeDone();
  void Hand();
  void Refuse(Conn& c, int status);

  Server* s_;
  size_t lane_;
  std::unordered_map<uint64_t, Conn> conns_;
  std::vector<uint64_t> closing_;
  std::vector<std::unique_ptr<Job>> toWrite_, toPrepare_;
  uint64_t nextId_ = FIRST_CONN_ID;
  int64_t nextSweep_ = 0;
  int64_t pausedUntil_ = 0;  // accepting paused while no descriptor can be freed
  bool listening_ = true;
  int epoll_;
};

// A connection with a worker or the writer keeps what it was watched for
// until an event comes (then it is silenced), and a reply is first written
// at once: most requests need no change of their watch at all.
void Poller::Watch(Conn& c) {
  const uint32_t want = c.phase == Phase::Busy    ? 0u
                        : c.phase == Phase::Write ? uint32_t(EPOLLOUT)
                                                  : uint32_t(EPOLLIN);
  if (want == c.events) return;
  if (c.phase == Phase::Busy) return;
  epoll_event e{};
  e.events = want;
  e.data.u64 = c.id;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
  c.events = want;
}

// The listeners are shared: each poller is woken for a new connection
// alone (EPOLLEXCLUSIVE), and stops watching them while it cannot accept.
void Poller::WatchListeners(bool on) {
  if (on == listening_) return;
  listening_ = on;
  for (size_t i = 0; i < s_->listeners.size(); i++) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.u64 = 1 + i;
    epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s_->listeners[i], &e);
  }
}

void Poller::Close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  close(it->second.fd);
  {
    std::lock_guard<std::mutex> guard(s_->addressLock);
    s_->open--;
    auto a = s_->perAddressOpen.find(it->second.addrKey);
    if (a != s_->perAddressOpen.end() && --a->second == 0) s_->perAddressOpen.erase(a);
  }
  conns_.erase(it);
}

// Closes the connection that has waited longest without a request under
// way (kept alive, or silent since it connected). Returns false when every
// connection is in the middle of a request.
bool Poller::MakeRoom() {
  uint64_t victim = 0;
  int64_t oldest = INT64_MAX;
  for (auto& [id, c] : conns_) {
    if (c.phase == Phase::Head && !c.started && c.since < oldest) oldest = c.since, victim = id;
  }
  if (victim == 0) return false;
  Close(victim);
  return true;
}

bool AddressOf(const sockaddr_storage& a, std::string* key, std::string* text, uint32_t* v4) {
  char buf[INET6_ADDRSTRLEN] = "";
  unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  *v4 = 0;
  if (a.ss_family == AF_INET) {
    const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(a);
    memcpy(bytes + 12, &in.sin_addr, 4);
    *v4 = ntohl(in.sin_addr.s_addr);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    const sockaddr_in6& in = reinterpret_cast<const sockaddr_in6&>(a);
    memcpy(bytes, &in.sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&in.sin6_addr)) {
      memcpy(v4, bytes + 12, 4);
      *v4 = ntohl(*v4);
      inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in.sin6_addr, buf, sizeof buf);
    }
  } else {
    return false;
  }
  key->assign(reinterpret_cast<char*>(bytes), 16);
  *text = buf;
  return true;
}

void Poller::Accept(int listener) {
  for (;;) {
    bool full;
    {
      std::lock_guard<std::mutex> guard(s_->addressLock);
      full = s_->open >= s_->maxConnections;
    }
    if (full && !MakeRoom()) {
      pausedUntil_ = NowMs() + 50;
      return;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: free one from an idle connection, or pause
      // (the listener stays readable) until connections close.
      if ((errno == EMFILE || errno == ENFILE) && MakeRoom()) continue;
      if (errno == EMFILE || errno == ENFILE) pausedUntil_ = NowMs() + 50;
      return;
    }
    Conn c;
    c.fd = fd;
    uint32_t peerV4 = 0;
    if (!AddressOf(from, &c.addrKey, &c.peer, &peerV4)) {
      close(fd);
      continue;
    }
    bool over = false;
    {
      std::lock_guard<std::mutex> guard(s_->addressLock);
      size_t& count = s_->perAddressOpen[c.addrKey];
      over = s_->perAddress != 0 && count >= s_->perAddress;
      if (!over) count++, s_->open++;
      else if (count == 0) s_->perAddressOpen.erase(c.addrKey);
    }
    if (over) {
      // Over the bound for its address: closed before a byte is read.
      close(fd);
      continue;
    }
    // Every reply is one send, so small replies need no TCP_NODELAY.
    sockaddr_storage local{};
    len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    std::string localKey;
    AddressOf(local, &localKey, &c.advertiseText, &c.advertise);
    c.port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    if (s_->advertise != 0) {
      c.advertise = s_->advertise;
      c.advertiseText = s_->advertiseText;
    }
    c.since = NowMs();
    c.id = nextId_++;
    c.events = EPOLLIN;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = c.id;
    const uint64_t id = c.id;
    conns_.emplace(id, std::move(c));
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) Close(id);
  }
}

bool Poller::Allow(const std::string& addrKey, int kind) {
  const double rate = kind == KIND_USER_ID ? s_->idRate : kind == KIND_WORK ? s_->workRate : 0;
  if (rate <= 0) return true;
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> guard(s_->addressLock);
  auto [it, fresh] = s_->buckets.try_emplace({addrKey, kind}, Bucket{rate, now});
  Bucket& b = it->second;
  if (!fresh) b.tokens = std::min(rate, b.tokens + double(now - b.at) * rate / 60000.0);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Poller::Reply(Conn& c, std::string bytes, bool keep) {
  c.phase = Phase::Write;
  c.out = std::move(bytes);
  c.outDone = 0;
  c.keepAfterWrite = keep;
  c.since = NowMs();
  Flush(c);
  if (c.phase == Phase::Write && c.outDone < c.out.size()) Watch(c);
}

// Hands a whole request on; answers a rationed one at once.
void Poller::Dispatch(Conn& c, std::string body, bool cut) {
  if (!cut && c.method == "POST" && body.size() >= 4) {
    const int kind = int(GetBE(body, WH_TYPE, 4));
    if ((kind == KIND_USER_ID || kind == KIND_WORK) && !Allow(c.addrKey, kind)) {
      LogRequest(s_, c.peer, kind, "-", 503);
      return Reply(c, Response(503, "", false), false);
    }
  }
  auto job = std::make_unique<Job>();
  job->conn = c.id;
  job->lane = lane_;
  job->port = c.port;
  job->peer = c.peer;
  job->advertise = c.advertise;
  job->advertiseText = c.advertiseText;
  job->method = c.method;
  job->target = c.target;
  job->body = std::move(body);
  job->keep = c.keep && !cut;
  job->cut = cut;
  c.phase = Phase::Busy;
  Watch(c);
  // Small packets are prepared here: handing them to a worker costs more
  // (a thread woken per request) than decoding them. Large uploads and
  // bundles go to the workers.
  if (job->method == "POST" && job->body.size() <= SMALL_BODY) {
    if (!Prepare(s_, job.get())) {
      LogRequest(s_, job->peer, KIND_OTHER, "-", job->httpStatus);
      return Reply(c, Response(job->httpStatus, "", false), false);
    }
    toWrite_.push_back(std::move(job));
  } else {
    toPrepare_.push_back(std::move(job));
  }
}

// Passes on what this round gathered, one lock and one wake-up each.
void Poller::Hand() {
  if (toWrite_.empty() && toPrepare_.empty()) return;
  {
    std::lock_guard<std::mutex> guard(s_->lock);
    for (auto& job : toWrite_) s_->toWrite.push_back(std::move(job));
    for (auto& job : toPrepare_) s_->toPrepare.push_back(std::move(job));
  }
  if (!toWrite_.empty()) s_->writeCv.notify_one();
  if (toPrepare_.size() == 1) s_->prepareCv.notify_one();
  else if (!toPrepare_.empty()) s_->prepareCv.notify_all();
  toWrite_.clear();
  toPrepare_.clear();
}

// Answers a request that is no request with an HTTP error, and closes.
void Poller::Refuse(Conn& c, int status) {
  LogRequest(s_, c.peer, KIND_OTHER, "-", status);
  Reply(c, Response(status, "", false), false);
}

// Parses what has been read: a head, then the body it announces. Returns
// true when the connection waits for more bytes.
bool Poller::Parse(Conn& c) {
  if (c.phase == Phase::Head) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > MAX_HEAD) Refuse(c, 431);
      return c.phase == Phase::Head;
    }
    if (end > MAX_HEAD) return Refuse(c, 431), false;
    std::string head = c.in.substr(0, end);
    c.in.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return Refuse(c, 400), false;
    c.method = line.substr(0, sp1);
    c.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(c, 400), false;
    // Absolute form (as sent to a proxy, and by the client): drop scheme and host.
    if (Lower(c.target.substr(0, 7)) == "http://") {
      size_t slash = c.target.find('/', 7);
      c.target = slash == std::string::npos ? "/" : c.target.substr(slash);
    }
    c.keep = version == "HTTP/1.1";
    long long length = -1;
    bool chunked = false;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = Lower(Trim(h.substr(0, colon))), value = Trim(h.substr(colon + 1));
      if (name == "content-length") {
        char* endp = nullptr;
        errno = 0;
        length = strtoll(value.c_str(), &endp, 10);
        if (errno != 0 || endp == value.c_str() || *endp != '\0' || length < 0)
          return Refuse(c, 400), false;
      } else if (name == "transfer-encoding") {
        chunked = Lower(value) != "identity";
      } else if (name == "connection") {
        std::string v = Lower(value);
        if (v.find("close") != std::string::npos) c.keep = false;
        if (v.find("keep-alive") != std::string::npos) c.keep = true;
      }
    }
    if (chunked) return Refuse(c, 501), false;
    if (c.method == "GET" || c.method == "HEAD") {
      Dispatch(c, "", false);
      return false;
    }
    if (c.method != "POST") return Refuse(c, 405), false;
    if (length < 0) return Refuse(c, 411), false;
    if (size_t(length) > MAX_BODY) return Refuse(c, 413), false;
    c.length = size_t(length);
    c.phase = Phase::Body;
  }
  if (c.phase == Phase::Body && c.in.size() >= c.length) {
    std::string body = c.in.substr(0, c.length);
    c.in.erase(0, c.length);
    Dispatch(c, std::move(body), false);
    return false;
  }
  return c.phase == Phase::Body;
}

void Poller::ReadFrom(Conn& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (!c.started) c.started = true, c.since = NowMs();
      c.in.append(buf, size_t(n));
      if (c.phase == Phase::Head && c.in.size() > MAX_HEAD + 4) break;
      if (size_t(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Closed or failed. A body cut short: an upload that still carries its
    // header is answered as incomplete, so the client learns why.
    if (c.phase == Phase::Body && c.in.size() >= WORK_HEADER_SIZE && GetBE(c.in, WH_TYPE, 4) == KIND_RESULTS) {
      std::string body;
      body.swap(c.in);
      Dispatch(c, std::move(body), true);
      return;
    }
    c.phase = Phase::Write;  // marks it for closing
    c.out.clear();
    c.outDone = 0;
    c.keepAfterWrite = false;
    return;
  }
  while (c.phase == Phase::Head || c.phase == Phase::Body) {
    if (!Parse(c)) break;
    if (c.phase == Phase::Head && c.in.find("\r\n\r\n") == std::string::npos) break;
    if (c.phase == Phase::Body && c.in.size() < c.length) break;
  }
}

void Poller::Flush(Conn& c) {
  while (c.outDone < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL);
    if (n > 0) {
      c.outDone += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.keepAfterWrite = false;
    c.out.clear();
    c.outDone = 0;
    break;
  }
  if (c.phase != Phase::Write) return;
  c.out.clear();
  c.outDone = 0;
  if (!c.keepAfterWrite) {
    closing_.push_back(c.id);
    return;
  }
  // Kept alive: the next request may already be here.
  c.phase = Phase::Head;
  c.started = !c.in.empty();
  c.since = NowMs();
  Watch(c);
  while (c.phase == Phase::Head || c.phase == Phase::Body) {
    if (!Parse(c)) break;
    if (c.phase == Phase::Head && c.in.find("\r\n\r\n") == std::string::npos) break;
    if (c.phase == Phase::Body && c.in.size() < c.length) break;
  }
}

void Poller::TakeDone() {
  std::vector<std::unique_ptr<Job>> done;
  Lane* lane = s_->lanes[lane_].get();
  {
    std::lock_guard<std::mutex> guard(lane->lock);
    done.swap(lane->done);
  }
  for (auto& job : done) {
    auto it = conns_.find(job->conn);
    if (it == conns_.end()) continue;
    const bool ok = job->httpStatus == 200;
    const bool keep = job->keep && (ok || job->kind == KIND_BUNDLE) && job->httpStatus != 500;
    if (job->method == "HEAD") {
      Reply(it->second, Response(job->httpStatus, "", keep, true, job->reply.size()), keep);
    } else {
      Reply(it->second, Response(job->httpStatus, job->reply, keep), keep);
    }
  }
}

// Closes what overstayed: a request (head, body or reply) past its time
// limit, a connection silent past the idle limit.
void Poller::Expire(int64_t now) {
  for (auto& [id, c] : conns_) {
    if (c.phase == Phase::Busy) continue;
    const int64_t limit = c.phase == Phase::Head && !c.started ? IDLE_TIMEOUT_MS : REQUEST_TIMEOUT_MS;
    if (now - c.since > limit) closing_.push_back(id);
  }
  // Buckets that are full again are forgotten.
  if (lane_ != 0) return;
  std::lock_guard<std::mutex> guard(s_->addressLock);
  for (auto it = s_->buckets.begin(); it != s_->buckets.end();) {
    const double rate = it->first.second == KIND_USER_ID ? s_->idRate : s_->workRate;
    if (it->second.tokens + double(now - it->second.at) * rate / 60000.0 >= rate) it = s_->buckets.erase(it);
    else ++it;
  }
}

void Poller::Loop() {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, s_->lanes[lane_]->wake[0], &e);
  listening_ = false;
  WatchListeners(true);
  std::vector<epoll_event> events(256);
  std::vector<size_t> readyListeners;
  while (!s_->stop.load()) {
    TakeDone();
    for (uint64_t id : closing_) Close(id);
    closing_.clear();
    WatchListeners(NowMs() >= pausedUntil_);
    int n = epoll_wait(epoll_, events.data(), int(events.size()), listening_ ? 250 : 50);
    if (n < 0 && errno != EINTR) break;
    readyListeners.clear();
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[size_t(i)].data.u64;
      const uint32_t ev = events[size_t(i)].events;
      if (id == 0) {
        char buf[256];
        while (read(s_->lanes[lane_]->wake[0], buf, sizeof buf) > 0) {
        }
        continue;
      }
      if (id < FIRST_CONN_ID) {
        readyListeners.push_back(size_t(id - 1));
        continue;
      }
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      if (c.phase == Phase::Busy) {
        epoll_event quiet{};
        quiet.data.u64 = id;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &quiet);
        c.events = 0;
      } else if (c.phase == Phase::Write) {
        if (ev & (EPOLLERR | EPOLLHUP)) closing_.push_back(id);
        else Flush(c);
      } else {
        ReadFrom(c);
        if (c.phase == Phase::Write && c.out.empty()) closing_.push_back(id);
      }
    }
    for (uint64_t id : closing_) Close(id);
    closing_.clear();
    for (size_t i : readyListeners) Accept(s_->listeners[i]);
    Hand();
    const int64_t now = NowMs();
    if (now >= nextSweep_) {
      Expire(now);
      nextSweep_ = now + 200;
    }
  }
  std::vector<uint64_t> all;
  for (auto& [id, c] : conns_) all.push_back(id);
  for (uint64_t id : all) Close(id);
}

int Listen(const sockaddr_storage& address, uint16_t port) {
  sockaddr_storage a = address;
  socklen_t len = 0;
  if (a.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" serves IPv4 clients too.
  if (a.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 1024) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The addresses to listen on: a numeric IPv4 or IPv6 address (0.0.0.0 and
// :: included) as it is, or every address a host name resolves to.
bool ResolveListen(const std::string& text, std::vector<sockaddr_storage>* out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) return false;
  for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    sockaddr_storage a{};
    memcpy(&a, r->ai_addr, r->ai_addrlen);
    bool seen = false;
    for (const sockaddr_storage& b : *out) seen = seen || memcmp(&a, &b, sizeof a) == 0;
    if (!seen) out->push_back(a);
  }
  freeaddrinfo(res);
  // "::" already takes IPv4 as well; a separate 0.0.0.0 would collide.
  bool anyV6 = false;
  for (const sockaddr_storage& a : *out)
    anyV6 = anyV6 || (a.ss_family == AF_INET6 &&
                      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr));
  if (anyV6)
    out->erase(std::remove_if(out->begin(), out->end(), [](const sockaddr_storage& a) { return a.ss_family == AF_INET; }),
               out->end());
  return !out->empty();
}

bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

bool ParseCount(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

int Run(int argc, char** argv) {
  if (argc < 1) return fprintf(stderr, "%s", USAGE), 2;
  Server s;
  s.dir = argv[0];
  bool listenGiven = false;
  long maxConnections = 0;
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    if (opt == "--quiet") {
      s.quiet = true;
      continue;
    }
    if (i + 1 >= argc) return fprintf(stderr, "vnxserver: %s needs a value\n", argv[i]), 2;
    const char* v = argv[++i];
    bool ok = true;
    long n = 0;
    if (opt == "--listen") {
      s.listenText = v;
      listenGiven = true;
      ok = ResolveListen(v, &s.listenAddresses);
    } else if (opt == "--advertise") {
      in_addr a{};
      ok = inet_pton(AF_INET, v, &a) == 1 && a.s_addr != 0;
      s.advertise = ntohl(a.s_addr);
      s.advertiseText = v;
    } else if (opt == "--assign-port") {
      ok = ParsePort(v, &s.ports[0]);
    } else if (opt == "--assign2-port") {
      ok = ParsePort(v, &s.ports[1]);
    } else if (opt == "--work-port") {
      ok = ParsePort(v, &s.ports[2]);
    } else if (opt == "--threads") {
      ok = ParseCount(v, 1, 1024, &n);
      s.threads = int(n);
    } else if (opt == "--pollers") {
      ok = ParseCount(v, 1, 64, &n);
      s.pollers = int(n);
    } else if (opt == "--max-connections") {
      ok = ParseCount(v, 1, 1000000, &maxConnections);
    } else if (opt == "--per-address") {
      ok = ParseCount(v, 0, 1000000, &n);
      s.perAddress = size_t(n);
    } else if (opt == "--id-rate") {
      ok = ParseCount(v, 0, 1000000, &n);
      s.idRate = double(n);
    } else if (opt == "--work-rate") {
      ok = ParseCount(v, 0, 1000000, &n);
      s.workRate = double(n);
    } else {
      return fprintf(stderr, "vnxserver: unknown option %s\n%s", opt.c_str(), USAGE), 2;
    }
    if (!ok) return fprintf(stderr, "vnxserver: bad value for %s: %s\n", opt.c_str(), v), 2;
  }
  if (!listenGiven || s.ports[0] == 0 || s.ports[1] == 0 || s.ports[2] == 0)
    return fprintf(stderr, "vnxserver: run needs --listen and all three ports\n"), 2;
  s.workPort = s.ports[2];

  // Descriptors: what the limit allows, less a reserve for the database,
  // bundles being read and the listeners.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const size_t reserve = 64 + 3 * s.listenAddresses.size();
  const size_t allowed = lim.rlim_cur > reserve + 16 ? size_t(lim.rlim_cur) - reserve : 16;
  s.maxConnections = maxConnections > 0 ? std::min(size_t(maxConnections), allowed) : allowed;

  kit::ProjectDb probe;
  if (kit::OpenProject(s.dir, &probe) != 0) return 1;
  kit::CloseProject(&probe);

  // SIGINT and SIGTERM are taken by the main thread with sigwait; every
  // other thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  for (const sockaddr_storage& address : s.listenAddresses) {
    for (int p = 0; p < 3; p++) {
      bool seen = false;
      for (int q = 0; q < p; q++) seen = seen || s.ports[q] == s.ports[p];
      if (seen) continue;
      int fd = Listen(address, s.ports[p]);
      if (fd < 0) {
        fprintf(stderr, "vnxserver: cannot listen on %s port %u: %s\n", s.listenText.c_str(), s.ports[p],
                strerror(errno));
        for (int l : s.listeners) close(l);
        return 1;
      }
      s.listeners.push_back(fd);
    }
  }
  for (int i = 0; i < s.pollers; i++) {
    s.lanes.push_back(std::make_unique<Lane>());
    if (pipe2(s.lanes.back()->wake, O_NONBLOCK | O_CLOEXEC) != 0) return fprintf(stderr, "vnxserver: no pipe\n"), 1;
  }

  std::thread writer(Writer, &s);
  std::vector<std::thread> workers;
  for (int i = 0; i < s.threads; i++) workers.emplace_back(Worker, &s);
  std::vector<std::unique_ptr<Poller>> pollers;
  std::vector<std::thread> pollerThreads;
  for (int i = 0; i < s.pollers; i++) {
    pollers.push_back(std::make_unique<Poller>(&s, size_t(i)));
    pollerThreads.emplace_back([p = pollers.back().get()] { p->Loop(); });
  }
  printf("vnxserver: project %s on %s, assignment ports %u and %u, work and core port %u, %d pollers, "
         "%d workers, at most %zu connections (%zu per address)\n",
         Shown(s.dir).c_str(), s.listenText.c_str(), s.ports[0], s.ports[1], s.ports[2], s.pollers, s.threads,
         s.maxConnections, s.perAddress);
  printf("vnxserver: ready\n");
  fflush(stdout);

  // A signal, or a writer that could not open the database, ends the run.
  int sig = 0;
  timespec tick{0, 200000000};
  siginfo_t info;
  while (!s.stop.load()) {
    sig = sigtimedwait(&stopSignals, &info, &tick);
    if (sig > 0) break;
  }
  s.stop.store(true);
  WakeAll(&s);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.prepareCv.notify_all();
    s.writeCv.notify_all();
  }
  for (std::thread& t : pollerThreads) t.join();
  for (std::thread& t : workers) t.join();
  writer.join();
  for (int l : s.listeners) close(l);
  for (auto& lane : s.lanes) close(lane->wake[0]), close(lane->wake[1]);
  printf("vnxserver: stopped%s\n", sig > 0 ? " (signal)" : "");
  return sig > 0 && !s.failed.load() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Project administration.

// A duration as a person reads it: "3 days", "2 h 5 min", "45 s".
std::string Duration(int64_t seconds) {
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

int Init(int argc, char** argv) {
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  if (kit::CreateProject(argv[0]) != 0) return 1;
  printf("Project created in %s\n", Shown(argv[0]).c_str());
  return 0;
}

bool ParseCore(const char* text, uint32_t* core) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFUL) return false;
  *core = uint32_t(v);
  return true;
}

int AddCore(int argc, char** argv) {
  uint32_t core = 0;
  if (argc != 3 || !ParseCore(argv[1], &core)) return fprintf(stderr, "%s", USAGE), 2;
  std::string dir = argv[0], bytes;
  if (!ReadFileBytes(argv[2], &bytes)) return fprintf(stderr, "vnxserver: cannot read %s\n", argv[2]), 1;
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

int AddUnits(int argc, char** argv) {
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

// What each recorded reply code means, per kind of request.
const char* CodeMeaning(int kind, int code) {
  struct Meaning {
    int kind, code;
    const char* text;
  };
  static constexpr Meaning meanings[] = {
      {KIND_BUNDLE, 200, "the core bundle was sent"},
      {KIND_BUNDLE, 404, "no such core bundle"},
      {KIND_ASSIGN, 200, "work server named: work was waiting"},
      {KIND_ASSIGN, 0, "no work server named: no unit to hand out, the client tries again later"},
      {KIND_USER_ID, 0, "a new user ID was issued"},
      {KIND_WORK, 200, "a unit was handed out"},
      {KIND_WORK, 0, "no unit left to hand out (refused)"},
      {KIND_RESULTS, 400, "accepted"},
      {KIND_RESULTS, 404, "refused: unknown unit, or a unit never handed to this client"},
      {KIND_RESULTS, 430, "refused: uploaded with another core than the unit's"},
      {KIND_RESULTS, 434, "refused: the unit's result was already in"},
      {KIND_RESULTS, 440, "refused: the deadline of the client's assignment had passed"},
      {KIND_RESULTS, 444, "refused: the result's check line did not match its bytes (damaged)"},
      {KIND_RESULTS, 450, "refused: no data"},
      {KIND_RESULTS, 454, "refused: fewer bytes than the header declared (cut short)"},
  };
  for (const Meaning& m : meanings)
    if (m.kind == kind && m.code == code) return m.text;
  return "unknown code";
}

// "YYYY-MM-DD HH:MM:SS" (UTC) for seconds since 1970.
std::string UtcTime(int64_t seconds) {
  time_t t = time_t(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

int Report(int argc, char** argv) {
  if (argc != 1) return fprintf(stderr, "%s", USAGE), 2;
  kit::ProjectDb p;
  if (kit::OpenProject(argv[0], &p) != 0) return 1;
  // The same statements on either store.
  auto each = [&](const char* sql, auto&& row) { kit::Query(&p, sql, {}, row); };
  auto I = [](const kit::Row& r, size_t i) -> long long { return r[i] ? strtoll(r[i]->c_str(), nullptr, 10) : 0; };
  auto D = [](const kit::Row& r, size_t i) { return r[i] ? strtod(r[i]->c_str(), nullptr) : 0.0; };
  // Texts that clients sent are shown without their control characters.
  auto T = [](const kit::Row& r, size_t i) {
    std::string shown = r[i] ? *r[i] : "";
    for (char& c : shown)
      if (uint8_t(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
  };
  const int64_t now = kit::UnixNow();
  printf("Project %s\n", Shown(argv[0]).c_str());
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
    static const std::map<int, const char*> kinds = {{KIND_BUNDLE, "core bundle GET"},
                                                     {KIND_ASSIGN, "assignment"},
                                                     {KIND_USER_ID, "user ID"},
                                                     {KIND_WORK, "work request"},
                                                     {KIND_RESULTS, "results upload"}};
    auto k = kinds.find(kind);
    printf("  %-16s code %3d: %lld (%s)\n", k != kinds.end() ? k->second : "other", code, I(r, 2),
           CodeMeaning(kind, code));
  });
  kit::CloseProject(&p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct Command {
    const char* name;
    int (*run)(int, char**);
  };
  static constexpr Command commands[] = {
      {"init", Init}, {"add-core", AddCore}, {"add-units", AddUnits}, {"run", Run}, {"report", Report}};
  if (argc >= 2) {
    // "--db <connection string>" names a PostgreSQL project in place of a
    // directory.
    if (argc >= 4 && strcmp(argv[2], "--db") == 0) {
      if (!kit::IsPostgres(argv[3]))
        return fprintf(stderr, "vnxserver: --db takes a postgresql:// connection string\n"), 2;
      argv[2] = argv[1];
      argv++;
      argc--;
    }
    for (const Command& c : commands)
      if (strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    if (strcmp(argv[1], "--help") == 0) return printf("%s", USAGE), 0;
  }
  fprintf(stderr, "%s", USAGE);
  return 2;
}
