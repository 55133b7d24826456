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

#include "tools/projectdb.h"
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
