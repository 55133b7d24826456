// The options of `vnxserver run`: the record every part of the running
// server reads (never writes), and its parsing from the command line.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/server/limits.h"
#include "tools/store/projectdb.h"

namespace kitserver {

struct RunOptions {
  std::string project;  // a directory, or a postgresql:// connection string
  std::string listenText;
  std::vector<sockaddr_storage> listenAddresses;
  // --proxy-listen: addresses whose ports take only connections from a
  // load balancer, each opened by a PROXY protocol header naming the client.
  std::string proxyListenText;
  std::vector<sockaddr_storage> proxyListenAddresses;
  uint32_t advertise = 0;  // --advertise, host order; 0: none
  std::string advertiseText;
  uint16_t ports[3] = {0, 0, 0};  // assignment, second assignment, work
  uint16_t workPort = 0;
  int threads = 8;
  int pollers = 4;
  bool quiet = false;
  std::string logPath;   // --log: the request log's file; "": standard output
  long drainSeconds = 10;  // --drain-seconds: how long requests under way may take after SIGTERM
  // --metrics-listen ADDR:PORT: a plain HTTP listener for GET /metrics
  // alone (none when metricsPort is 0).
  std::string metricsListenText;
  std::vector<sockaddr_storage> metricsAddresses;
  uint16_t metricsPort = 0;
  std::string name;  // --name: the server's label in its metrics; default "<host name>:<work port>"
  long maxConnectionsAsked = 0;  // --max-connections; 0: what descriptors allow
  size_t maxConnections = 0;     // the bound in force (set by FitToDescriptors)
  size_t perAddress = 32;
  double idRate = 20;           // new user IDs per minute per address; 0: unbounded
  double workRate = 120;        // work requests per minute per client at an address; 0: unbounded
  double addressWorkRate = 600;  // work requests per minute per address; 0: unbounded
  int perClient = kit::DEFAULT_PER_CLIENT;  // --per-client: units one client holds at once; 0: no bound
  // --per-user, --units-per-address, --ids-per-address, --id-window, --lab:
  // the shares the database keeps for every server of the project.
  ShareOptions shares{};
  long dbTimeout = 300;     // --db-timeout: seconds the database may be out of reach before the server exits
  // Slow connections: a request head must arrive whole within headTimeoutMs
  // of its first byte; a connection may wait idleTimeoutMs for its first
  // byte (or, kept alive, for its next request); a body being received and
  // a reply being sent must move at least minRate bytes per second over
  // every rateWindowMs (or what is left of them, when less). minRate 0: no
  // rate asked.
  int64_t headTimeoutMs = 10000;
  int64_t idleTimeoutMs = 30000;
  int64_t rateWindowMs = 30000;
  size_t minRate = 1024;
};

// Parses "<project> [options]" (argv[0] is the project). Returns 0 with
// *o filled; 2 when the arguments are wrong, with *message set to the
// line(s) to print and *withUsage telling whether the usage follows them.
int ParseRunOptions(int argc, char** argv, RunOptions* o, std::string* message, bool* withUsage);

// Raises the process's descriptor limit to its hard limit (a supervisor
// sets the hard limit; the soft one is often left at 1,024), then sets
// o->maxConnections from --max-connections and that limit, less a reserve
// for the database, bundles being read and the listeners.
void FitToDescriptors(RunOptions* o);

// The addresses to listen on: a numeric IPv4 or IPv6 address (0.0.0.0 and
// :: included) as it is, or every address a host name resolves to (a
// separate 0.0.0.0 dropped when :: is among them). Returns false when
// there is none.
bool ResolveListen(const std::string& text, std::vector<sockaddr_storage>* out);

}  // namespace kitserver
