// The options of `vnxserver run`: the record every part of the running
// server reads (never writes), and its parsing from the command line.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kitserver {

struct RunOptions {
  std::string project;  // a directory, or a postgresql:// connection string
  std::string listenText;
  std::vector<sockaddr_storage> listenAddresses;
  uint32_t advertise = 0;  // --advertise, host order; 0: none
  std::string advertiseText;
  uint16_t ports[3] = {0, 0, 0};  // assignment, second assignment, work
  uint16_t workPort = 0;
  int threads = 8;
  int pollers = 4;
  bool quiet = false;
  long maxConnectionsAsked = 0;  // --max-connections; 0: what descriptors allow
  size_t maxConnections = 0;     // the bound in force (set by FitToDescriptors)
  size_t perAddress = 32;
  double idRate = 20, workRate = 120;  // per minute per address; 0: unbounded
};

// Parses "<project> [options]" (argv[0] is the project). Returns 0 with
// *o filled; 2 when the arguments are wrong, with *message set to the
// line(s) to print and *withUsage telling whether the usage follows them.
int ParseRunOptions(int argc, char** argv, RunOptions* o, std::string* message, bool* withUsage);

// Sets o->maxConnections from --max-connections and the process's
// descriptor limit, less a reserve for the database, bundles being read
// and the listeners.
void FitToDescriptors(RunOptions* o);

// The addresses to listen on: a numeric IPv4 or IPv6 address (0.0.0.0 and
// :: included) as it is, or every address a host name resolves to (a
// separate 0.0.0.0 dropped when :: is among them). Returns false when
// there is none.
bool ResolveListen(const std::string& text, std::vector<sockaddr_storage>* out);

}  // namespace kitserver
