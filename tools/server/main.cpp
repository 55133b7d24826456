// vnxserver: the reference project server. One program is the project's
// assignment server (user IDs, assignments), work server (work units,
// results) and web server for core bundles, with its state in a project
// database (tools/projectdb.h): a SQLite file, or a PostgreSQL database
// that several servers share. This file holds the command table and the
// usage; the commands live in admin.cpp (init, add-core, add-units,
// report) and serve.cpp (run), which puts together the options
// (options.h), the pollers (poller.h) with the request-head parser
// (httphead.h) and the bounds (limits.h), the workers and the writer
// (workers.h), and the request handlers (handlers.h).
//
// Every listening port answers every request: the client posts its work
// request to the port on which the assignment server answered, and its
// results to the port named in the unit's header (the work port); core
// bundles are served on GET /cores/Core_<hex>.vnx.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/store/projectdb.h"
#include "tools/server/commands.h"

namespace kitserver {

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
    "                --work-port P3 [--proxy-listen <address>] [--advertise <IPv4>]\n"
    "                [--quiet] [--pollers N] [--threads N]\n"
    "                [--max-connections N] [--per-address N]\n"
    "                [--id-rate N] [--work-rate N] [--address-work-rate N]\n"
    "                [--per-client N] [--per-user N] [--units-per-address N]\n"
    "                [--ids-per-address N] [--id-window SECONDS] [--lab NET=N]\n"
    "                [--db-timeout SECONDS]\n"
    "                [--head-timeout S] [--idle-timeout S] [--min-rate B]\n"
    "                [--rate-window S] [--log FILE] [--drain-seconds S]\n"
    "                [--metrics-listen ADDR:PORT] [--name TEXT]\n"
    "      Serves until SIGTERM or SIGINT, then stops accepting, answers the\n"
    "      requests under way for at most --drain-seconds (default 10) and exits.\n"
    "      SIGHUP opens the --log file again (after a rotation). <address>: an IPv4 or IPv6 address,\n"
    "      0.0.0.0 or :: for every interface, or a host name. Clients point\n"
    "      their primary and secondary assignment servers at P and P2; results\n"
    "      and core bundles go to P3. Assignments and units name the address a\n"
    "      client reached (IPv4), or the --advertise address. --proxy-listen:\n"
    "      the same ports on an address that only a load balancer reaches, each\n"
    "      connection opened by a PROXY protocol header (v1 or v2) naming the\n"
    "      client (in place of --listen, or beside it). One line per request\n"
    "      on standard output, or in --log FILE, unless --quiet; standard error's\n"
    "      lines begin with the UTC time. --pollers threads (default 4) do\n"
    "      the socket work, --threads (default 8) check large uploads and read\n"
    "      bundles, one more writes the database. Bounds: N open connections in\n"
    "      all (default: what the descriptor limit allows), --per-address\n"
    "      connections from one client address (default 32; IPv6 by /64), new\n"
    "      user IDs per minute from one address (default 20), work requests per\n"
    "      minute from one client (default 120) and from one address (default\n"
    "      600); 0 lifts a bound. Work goes only to user IDs the project\n"
    "      issued, at most --per-client units at once to one client (user ID\n"
    "      and machine ID; default 10, 0 for no bound), at most --per-user units\n"
    "      to one user ID over all its machine IDs (default 100) and\n"
    "      --units-per-address to all clients at one address (default 40), and\n"
    "      at most --ids-per-address new user IDs to one address within\n"
    "      --id-window seconds (default 20 in 86400); these shares are kept in\n"
    "      the database, so that every server of a project keeps them together.\n"
    "      --lab NET=N (repeatable; e.g. 10.1.0.0/16=200): an address in NET\n"
    "      may hold N units and be given N new user IDs. A request head must\n"
    "      come whole within --head-timeout seconds (default 10), a connection\n"
    "      may wait --idle-timeout seconds for a request (default 30), and a\n"
    "      body or reply must move --min-rate bytes a second (default 1024) over\n"
    "      every --rate-window seconds (default 30). GET /metrics on P3, and on\n"
    "      --metrics-listen (plain HTTP, nothing else served there), gives the\n"
    "      server's counters (Prometheus text), each labelled server=\"--name\"\n"
    "      (default <host name>:P3). While the database is out\n"
    "      of reach, requests are answered 503 (try again later); after\n"
    "      --db-timeout seconds of it (default 300) the server exits with\n"
    "      status 1, for a supervisor to start it again. Prints\n"
    "      \"vnxserver: ready\" once it listens.\n"
    "  vnxserver report <dir>\n"
    "      Prints the units, the users, the results that came back and the\n"
    "      replies sent, each code explained.\n"
    "  In place of <dir>, --db postgresql://... names a project in a PostgreSQL\n"
    "  database (core bundles are kept in it too), which several servers run\n"
    "  on at once. Its password: --db-password-file FILE (the file's first\n"
    "  line), the service's credential db-password, PGPASSWORD or PGPASSFILE,\n"
    "  never needed in the string itself.\n";

std::string ShownProject(const std::string& project) {
  return kit::IsPostgres(project) ? kit::PostgresShown(project) : project;
}

namespace {

// The service manager's credential of the database password
// (LoadCredential=db-password:... in the unit).
constexpr char CREDENTIAL_NAME[] = "db-password";

// Reads the database password from path: its first line. 0 with *password
// set; -1 with a message (never a byte of the file).
int ReadPasswordFile(const std::string& path, bool fromCredential, std::string* password) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    fprintf(stderr, "vnxserver: cannot read the password file %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  if (!fromCredential && (st.st_mode & S_IROTH) != 0) {
    fprintf(stderr, "vnxserver: the password file %s can be read by every user: chmod o-r it first\n", path.c_str());
    close(fd);
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fd);
  const size_t eol = text.find_first_of("\r\n");
  *password = text.substr(0, eol);
  std::fill(text.begin(), text.end(), '\0');
  // An empty credential is none (the service's on a project with no
  // password); an empty file given by name is a mistake.
  if (fromCredential && password->empty()) return 0;
  if (password->empty() || password->find('\0') != std::string::npos) {
    fprintf(stderr, "vnxserver: the password file %s holds no password on its first line\n", path.c_str());
    return -1;
  }
  return 0;
}

// Takes "--db-password-file FILE" out of the arguments, wherever it stands,
// and sets the database password from it; without it, from the service's
// credential when the service manager passed one. 0, or 2 for a bad
// option, 1 for a file that cannot be read.
int TakePassword(int* argc, char** argv) {
  std::string path;
  bool credential = false;
  for (int i = 1; i < *argc; i++) {
    if (strcmp(argv[i], "--db-password-file") != 0) continue;
    if (i + 1 >= *argc || !path.empty())
      return fprintf(stderr, "vnxserver: --db-password-file needs one file\n"), 2;
    path = argv[i + 1];
    for (int k = i; k + 2 <= *argc; k++) argv[k] = argv[k + 2];
    *argc -= 2;
    i--;
  }
  if (path.empty()) {
    const char* dir = getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return 0;
    path = std::string(dir) + "/" + CREDENTIAL_NAME;
    if (access(path.c_str(), F_OK) != 0) return 0;
    credential = true;
  }
  std::string password;
  if (ReadPasswordFile(path, credential, &password) != 0) return 1;
  if (!password.empty()) kit::SetDatabasePassword(password);
  std::fill(password.begin(), password.end(), '\0');
  return 0;
}

}  // namespace

}  // namespace kitserver

int main(int argc, char** argv) {
  struct Command {
    const char* name;
    int (*run)(int, char**);
  };
  static constexpr Command commands[] = {{"init", kitserver::InitCommand},
                                         {"add-core", kitserver::AddCoreCommand},
                                         {"add-units", kitserver::AddUnitsCommand},
                                         {"run", kitserver::RunCommand},
                                         {"report", kitserver::ReportCommand}};
  if (const int rc = kitserver::TakePassword(&argc, argv); rc != 0) return rc;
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
    if (strcmp(argv[1], "--help") == 0) return printf("%s", kitserver::USAGE), 0;
  }
  fprintf(stderr, "%s", kitserver::USAGE);
  return 2;
}
