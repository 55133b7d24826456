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
#include <cstdio>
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
    "                [--rate-window S]\n"
    "      Serves until SIGTERM or SIGINT. <address>: an IPv4 or IPv6 address,\n"
    "      0.0.0.0 or :: for every interface, or a host name. Clients point\n"
    "      their primary and secondary assignment servers at P and P2; results\n"
    "      and core bundles go to P3. Assignments and units name the address a\n"
    "      client reached (IPv4), or the --advertise address. --proxy-listen:\n"
    "      the same ports on an address that only a load balancer reaches, each\n"
    "      connection opened by a PROXY protocol header (v1 or v2) naming the\n"
    "      client (in place of --listen, or beside it). One line per request\n"
    "      on standard output unless --quiet. --pollers threads (default 4) do\n"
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
    "      every --rate-window seconds (default 30). GET /metrics on P3 gives\n"
    "      the server's counters (Prometheus text). While the database is out\n"
    "      of reach, requests are answered 503 (try again later); after\n"
    "      --db-timeout seconds of it (default 300) the server exits with\n"
    "      status 1, for a supervisor to start it again. Prints\n"
    "      \"vnxserver: ready\" once it listens.\n"
    "  vnxserver report <dir>\n"
    "      Prints the units, the users, the results that came back and the\n"
    "      replies sent, each code explained.\n"
    "  In place of <dir>, --db postgresql://... names a project in a PostgreSQL\n"
    "  database (core bundles are kept in it too), which several servers run\n"
    "  on at once.\n";

std::string ShownProject(const std::string& project) {
  return kit::IsPostgres(project) ? std::string("the PostgreSQL project") : project;
}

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
