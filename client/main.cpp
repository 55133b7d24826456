// Program entry of the console client vnx3.
#include <cstdio>
#include <cstring>

#include "client/log.h"
#include "client/mainloop.h"
#include "client/shutdown.h"
#include "client/startup.h"
#include "config/identity.h"
#include "v3/benchmark.h"
#include "v3/format.h"
#include "v3/process.h"

int main(int argc, char** argv) {
  runOptions.clientArgc = argc;
  runOptions.clientArgv = argv;
  if (argc > 0 && argv[0]) {
    const char* name = argv[0];
    for (const char* p = argv[0]; *p; ++p)
      if (*p == '/' || *p == '\\') name = p + 1;
    snprintf(runOptions.programName, sizeof runOptions.programName, "%s", name);
  }

  static RunRequest request{RUN_NORMAL, 0, 0, 0, nullptr};
  clientLog.consoleOutput = 1;

  // Before any thread exists: the stop signals (SIGINT, SIGTERM, SIGHUP,
  // SIGQUIT) are taken only by the signal thread, which carries out the
  // shutdown outside signal context.
  BlockShutdownSignals();
  StartSignalThread();

  v3Print("\nNote: Please read the license agreement (%.30s -license). Further \nuse of this software requires that you have read and accepted this agreement.\n\n",
          runOptions.programName);

  ClientStartup(argc, argv, &request);

  if (request.mode != RUN_QUEUE_INFO) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("+ Benchmarking ...\n");
    identity.benchmarkValue = RunBenchmark();
    if (clientLog.verbosity >= LOG_DETAIL) LogPrint("The benchmark result is %u\n", unsigned(uint32_t(identity.benchmarkValue)));
  }

  if (StartClientThread(&request) != 0) {
    if (clientLog.verbosity >= LOG_PROGRESS) LogPrint("Error starting client thread\n");
    v3Exit(-1);
  }
  for (;;) v3Sleep(0x0FFFFFFF);
}
