// Program start-up: the command line and its run modes, the banner, usage
// and licence texts, the start-up sequence that prepares log, settings,
// status page, work directory and work queue. The orderly end of the
// process is client/shutdown.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/options.h"

struct WorkQueue;

constexpr const char CLIENT_VERSION[] = "3.24";

// Run modes; only start-up sets them, the last mode option wins.
enum RunMode : uint32_t {
  RUN_NORMAL = 100,
  RUN_CONFIGURE = 101,
  RUN_DELETE_UNIT = 102,
  RUN_SEND_RESULTS = 103,
  RUN_QUEUE_INFO = 104,
};

// What start-up hands the client thread. One instance for the whole process.
struct RunRequest {
  uint32_t mode;       // a RunMode value
  uint32_t index;      // DeleteUnit: the index; SendResults: 1 = all, 0 = sendIndex
  uint32_t sendIndex;  // SendResults with index 0: the unit to send
  uint32_t ready;      // 1 once ClientStartup has finished
  WorkQueue* queue;    // the process's queue, loaded by ClientStartup, never released
};

// Runs the start-up sequence (flavour, arguments, log, banner, settings,
// MyVornex.html, work directory, queue into request->queue). Returns 0; a bad argument or a
// fatal error ends the process itself. Main thread only, before any other
// thread exists.
int ClientStartup(int argc, char** argv, RunRequest* request);

// Parses argv[1..argc-1] into request and the option flags. Returns 0 when
// every argument was accepted, -1 after printing (console only) why the
// first bad one was refused. -license prints the licence and exits 0.
int ParseArguments(int argc, char** argv, RunRequest* request);

// Fixed texts. PrintUsage and PrintLicense print to the console only;
// PrintBanner goes to console and log.
void PrintUsage();
void PrintBanner();
void PrintLicense();
