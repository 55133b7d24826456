// The reference server under many simulated clients on loopback. A fresh
// project of small units is served by vnxserver as a child process; every
// simulated client gets its user ID and then, until the server has no unit
// left, does what the real client does per unit with the client's own
// packet builders and transport (SendPacket, one connection per exchange):
// an assignment request, a work request whose unit follows the reply
// header, and the results upload. Prints the rates of units handed out and
// results accepted, and then checks the project database and the units the
// clients received for any unit handed out twice. "name value unit" lines.
//
//   bench_server [clients, default 200] [units, default 6000] [server threads, default 16]
//                [server pollers, default 4] [store: sqlite (default), postgres, postgres2]
// "postgres" runs the project on a private PostgreSQL cluster, "postgres2"
// on two servers sharing that database, half of the clients on each.
#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_bounds.h"
#include "client/log.h"
#include "protocol/packet.h"
#include "protocol/transport.h"
#include "testing/db_postgres.h"
#include "testing/kit_tools.h"
#include "testing/support.h"
#include "tools/records.h"
#include "tools/workunit.h"

namespace {

constexpr uint32_t kCore = 1;

struct Totals {
  std::atomic<int> handedOut{0};
  std::atomic<int> accepted{0};
  std::atomic<int> errors{0};
  std::mutex namesLock;
  std::set<std::string> names;  // every unit a client received
  std::atomic<int> repeats{0};  // received by a client when already seen
  // Which step failed, by count ("assignment" ...), for a run that failed.
  std::mutex failuresLock;
  std::map<std::string, int> failures;
  void Failed(const char* step) {
    errors++;
    std::lock_guard<std::mutex> lock(failuresLock);
    failures[step]++;
  }
};

// One simulated client: user ID, then units until none is left. Returns
// when the server names no work server or an exchange fails.
void SimulatedClient(uint16_t port, uint32_t machine, Totals* totals, std::atomic<int>* ready,
                     std::atomic<bool>* go) {
  const std::string name = "sim" + std::to_string(machine);
  AsRequestFields fields{};
  fields.benchmark = 1000;
  fields.userName = name.c_str();
  fields.team = "bench";
  fields.memory = 1u << 30;
  fields.buildFlavour = 9;
  AsRequest request{};
  uint8_t id[8] = {};
  bool ok = BuildAsRequest(&request, 11, &fields) == 0 &&
            SendPacket("127.0.0.1", port, &request, sizeof request, id, sizeof id, 0, nullptr) == 0;
  ready->fetch_add(1);
  while (!go->load()) std::this_thread::yield();
  if (!ok) return totals->Failed("user ID");
  fields.userId = kit::GetBE(id, 8);
  const WorkIdentity identity{machine, fields.userId, fields.benchmark, name.c_str(), "bench"};

  std::vector<uint8_t> payload(MAX_PAYLOAD_SIZE);
  for (;;) {
    uint8_t raw[ASSIGNMENT_REPLY_SIZE];
    AssignmentReply assignment{};
    if (BuildAsRequest(&request, 10, &fields) != 0 ||
        SendPacket("127.0.0.1", port, &request, sizeof request, raw, sizeof raw, 0, nullptr) != 0 ||
        DecodeAssignmentReply(&assignment, raw) != 0)
      return totals->Failed("assignment");
    if (assignment.workServer == 0) return;  // nothing left to hand out

    WorkHeader work{}, reply{};
    ConnHandle conn{};
    if (BuildWorkHeaderFrom(100, 0, assignment.workServer, &identity, &work) != 0 ||
        SendPacket("127.0.0.1", port, &work, sizeof work, &reply, sizeof reply, 1, &conn) != 0)
      return totals->Failed("work request");
    ParseWorkHeader(&reply);
    const uint32_t type = WorkHeaderGet32(reply, WH_TYPE);
    const uint32_t size = WorkHeaderGet32(reply, WH_PAYLOAD_SIZE);
    if (type != 200 || size == 0 || size > payload.size()) {
      doReadBytes(&conn, nullptr, 0, 0);
      if (type == 200) totals->Failed("work reply");
      return;
    }
    if (doReadBytes(&conn, payload.data(), size, 0) != 0) return totals->Failed("unit payload");
    kit::WorkUnit unit;
    if (kit::DecodeWorkUnit(std::string(reinterpret_cast<char*>(payload.data()), size), &unit) != 0)
      return totals->Failed("unit decoding");
    totals->handedOut++;
    {
      std::lock_guard<std::mutex> lock(totals->namesLock);
      if (!totals->names.insert(unit.name).second) totals->repeats++;
    }

    const std::string result = kit::SealResult("unit " + unit.name +
                                               "\nbodies 4\nsteps 10\nenergy_initial -1\nenergy_final -1\n"
                                               "energy_drift 0\nmomentum_drift 0\n");
    WorkHeader up{};
    WorkHeaderSet32(up, 4, kCore);
    if (BuildWorkHeaderFrom(300, uint32_t(result.size()), assignment.workServer, &identity, &up) != 0)
      return totals->Failed("results header");
    std::string packet(reinterpret_cast<const char*>(&up), sizeof up);
    packet += result;
    WorkHeader answer{};
    // Results go to the work port named in the unit, as the real client does.
    const uint32_t resultsPort = WorkHeaderGet32(reply, WH_SERVER_PORT);
    if (SendPacket("127.0.0.1", resultsPort ? resultsPort : port, packet.data(), uint32_t(packet.size()),
                   &answer, sizeof answer, 0, nullptr) != 0)
      return totals->Failed("results upload");
    ParseWorkHeader(&answer);
    if (WorkHeaderGet32(answer, WH_TYPE) != 400) return totals->Failed("results reply");
    totals->accepted++;
  }
}

// User and system CPU time of a process, all its threads, in ms; 0 when it
// cannot be read.
double CpuMs(pid_t pid) {
  const std::string stat = vnxtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (field 3) ... utime (14), stime (15).
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size() && fields.size() < 13) {
    const size_t space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  return double(atoll(fields[11].c_str()) + atoll(fields[12].c_str())) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The CPU time of the database cluster listening on `port`: its postmaster
// and every process it started that is still there, in ms.
double DatabaseCpuMs(uint16_t port) {
  pid_t postmaster = -1;
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = vnxtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    const std::string stat = vnxtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const pid_t parent = atoi(stat.c_str() + close + 4);  // after ") S "
    all.push_back({pid, parent});
    if (cmd.find("/postgres ") != std::string::npos && cmd.find(" -p " + std::to_string(port) + " ") != std::string::npos)
      postmaster = pid;
  }
  closedir(proc);
  if (postmaster < 0) return 0;
  double ms = CpuMs(postmaster);
  for (const auto& [pid, parent] : all)
    if (parent == postmaster) ms += CpuMs(pid);
  return ms;
}

int64_t Query(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? atoi(argv[1]) : 200;
  const int units = argc > 2 ? atoi(argv[2]) : 6000;
  const std::string threads = argc > 3 ? argv[3] : "16";
  const std::string pollers = argc > 4 ? argv[4] : "4";
  const std::string store = argc > 5 ? argv[5] : "sqlite";
  if (store != "sqlite" && store != "postgres" && store != "postgres2")
    return fprintf(stderr, "store: sqlite, postgres or postgres2\n"), 2;
  std::unique_ptr<vnxtest::PostgresServer> pg;
  if (store != "sqlite") {
    pg = std::make_unique<vnxtest::PostgresServer>(/*durable=*/true);  // fsync on, as in production
    if (!pg->ok() || pg->CreateDatabase("bench") != 0) return fprintf(stderr, "%s\n", pg->why().c_str()), 1;
  }
  clientLog.verbosity = 1;  // the transport's own messages stay quiet
  netWaitLimit = 30000;

  vnxtest::TempDir dir;
  const std::string project = pg ? pg->url("bench") : dir / "p";
  std::string b(600, '\0');
  kit::PutBE(b, BUNDLE_MAGIC_OFFSET, BUNDLE_MAGIC, 4);
  vnxtest::WriteFile(dir / "b.vnx", b);
  if (kittest::Run(VNXSERVER_PATH, {"init", project}) != 0 ||
      kittest::Run(VNXSERVER_PATH, {"add-core", project, std::to_string(kCore), dir / "b.vnx"}) != 0 ||
      kittest::Run(VNXSERVER_PATH, {"add-units", project, std::to_string(units), "--core", std::to_string(kCore),
                                    "--bodies", "4", "--steps", "10"},
                   nullptr, "", 300000) != 0) {
    fprintf(stderr, "the project could not be made\n");
    return 1;
  }
  // Every simulated client comes from 127.0.0.1: the per-address bounds,
  // meant for the open network, are lifted; the request log is off.
  const std::vector<std::string> options = benchserver::Lifted({"--pollers", pollers, "--quiet"});
  kittest::ServerProcess server(VNXSERVER_PATH, project, dir / "server.log", threads, options);
  if (!server.ready()) return fprintf(stderr, "server did not start\n"), 1;
  std::unique_ptr<kittest::ServerProcess> second;
  if (store == "postgres2") {
    second = std::make_unique<kittest::ServerProcess>(VNXSERVER_PATH, project, dir / "server2.log", threads, options);
    if (!second->ready()) return fprintf(stderr, "the second server did not start\n"), 1;
  }

  Totals totals;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int c = 0; c < clients; c++)
    pool.emplace_back(SimulatedClient, second && c % 2 == 1 ? second->ports[0] : server.ports[0], uint32_t(c + 1),
                      &totals, &ready, &go);
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The CPU time the servers and the database took (all their threads;
  // the database's processes, its sessions with the servers among them,
  // before the servers stop and end their sessions).
  const double serverCpuMs = CpuMs(server.pid()) + (second ? CpuMs(second->pid()) : 0);
  const double databaseCpuMs = pg ? DatabaseCpuMs(pg->port()) : 0;
  const int stopped = server.Stop() + (second ? second->Stop() : 0);

  const std::string db = project + "/project.db";
  auto Query = [&](const std::string& sql) -> int64_t {
    if (!pg) return ::Query(db, sql);
    std::string out;
    if (vnxtest::Shell("'" + pg->bin() + "/psql' -X -A -t -d '" + project + "' -c '" + sql + "'", &out) != 0)
      return -1;
    return atoll(out.c_str());
  };
  const int64_t twiceInDb = Query("SELECT COUNT(*) FROM units WHERE handouts > 1");
  const int64_t assignedTwice =
      Query("SELECT COUNT(*) FROM (SELECT unit FROM assignments GROUP BY unit HAVING COUNT(*) > 1) AS twice");
  const int64_t results = Query("SELECT COUNT(*) FROM results");
  const int64_t duplicates = (twiceInDb < 0 ? 1 : twiceInDb) + (assignedTwice < 0 ? 1 : assignedTwice) +
                             totals.repeats.load();
  printf("server_store %s\n", store.c_str());
  printf("server_clients %d count\n", clients);
  printf("server_seconds %.3f s\n", seconds);
  printf("server_handed_out %d units\n", totals.handedOut.load());
  printf("server_accepted %d results\n", totals.accepted.load());
  printf("server_results_in_db %lld results\n", static_cast<long long>(results));
  printf("server_handed_per_second %.0f units/s\n", totals.handedOut.load() / seconds);
  printf("server_results_per_second %.0f results/s\n", totals.accepted.load() / seconds);
  printf("server_units_per_second %.0f units/s\n", totals.accepted.load() / seconds);
  const double perUnit = totals.accepted.load() > 0 ? 1.0 / totals.accepted.load() : 0;
  printf("server_cpu_per_unit %.1f us\n", serverCpuMs * 1000 * perUnit);
  if (pg) printf("server_database_cpu_per_unit %.1f us\n", databaseCpuMs * 1000 * perUnit);
  printf("server_errors %d count\n", totals.errors.load());
  printf("server_duplicates %lld count\n", static_cast<long long>(duplicates));
  const bool complete = totals.accepted.load() == units && results == units;
  if (!complete) fprintf(stderr, "not every unit came back\n");
  if (!complete || totals.errors.load() != 0) {
    fprintf(stderr, "server: %s\n", vnxtest::ReadFile(dir / "server.log").c_str());
    if (second) fprintf(stderr, "second server: %s\n", vnxtest::ReadFile(dir / "server2.log").c_str());
  }
  // A failed run says why.
  for (const auto& [step, count] : totals.failures) fprintf(stderr, "%s failed %d times\n", step.c_str(), count);
  if (duplicates != 0) fprintf(stderr, "%lld duplicates\n", static_cast<long long>(duplicates));
  if (stopped != 0) fprintf(stderr, "a server did not stop cleanly (status %d)\n", stopped);
  return complete && duplicates == 0 && totals.errors.load() == 0 && stopped == 0 ? 0 : 1;
}
