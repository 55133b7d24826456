// `vnxserver run`: opens the listeners, starts the writer, the workers and
// the pollers, and stops them all at SIGTERM or SIGINT, or when the writer
// cannot open the project.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tools/server/commands.h"
#include "tools/server/limits.h"
#include "tools/server/options.h"
#include "tools/server/poller.h"
#include "tools/server/requestlog.h"
#include "tools/server/workers.h"

namespace kitserver {

int RunCommand(int argc, char** argv) {
  RunOptions o;
  std::string message;
  bool withUsage = false;
  if (ParseRunOptions(argc, argv, &o, &message, &withUsage) != 0)
    return fprintf(stderr, "%s%s", message.c_str(), withUsage ? USAGE : ""), 2;
  FitToDescriptors(&o);

  kit::ProjectDb probe;
  if (kit::OpenProject(o.project, &probe) != 0) return 1;
  kit::CloseProject(&probe);

  // SIGINT and SIGTERM are taken by the main thread with sigwait; every
  // other thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<Listener> listeners;
  auto closeAll = [&listeners] {
    for (const Listener& l : listeners) close(l.fd);
  };
  for (int proxy = 0; proxy < 2; proxy++) {
    const std::vector<sockaddr_storage>& addresses = proxy ? o.proxyListenAddresses : o.listenAddresses;
    const std::string& text = proxy ? o.proxyListenText : o.listenText;
    for (const sockaddr_storage& address : addresses) {
      for (int p = 0; p < 3; p++) {
        bool seen = false;
        for (int q = 0; q < p; q++) seen = seen || o.ports[q] == o.ports[p];
        if (seen) continue;
        int fd = Listen(address, o.ports[p]);
        if (fd < 0) {
          fprintf(stderr, "vnxserver: cannot listen on %s port %u: %s\n", text.c_str(), o.ports[p], strerror(errno));
          closeAll();
          return 1;
        }
        listeners.push_back(Listener{fd, proxy == 1});
      }
    }
  }
  RequestLog log(o.quiet);
  Pipeline pipeline(HandlerContext{o.project, o.workPort, o.perClient, o.shares}, &log);
  pipeline.dbTimeoutSeconds = o.dbTimeout;
  AddressLimits limits(LimitOptions{o.maxConnections, o.perAddress, o.idRate, o.workRate, o.addressWorkRate});
  for (int i = 0; i < o.pollers; i++) {
    pipeline.lanes.push_back(std::make_unique<Lane>());
    if (pipe2(pipeline.lanes.back()->wake, O_NONBLOCK | O_CLOEXEC) != 0)
      return fprintf(stderr, "vnxserver: no pipe\n"), 1;
  }

  std::vector<std::thread> writers;
  const int writerCount = WritersFor(o.project);
  for (int i = 0; i < writerCount; i++) writers.emplace_back(Writer, &pipeline);
  // Ready means every writer holds its connection: one that could not open
  // the project ends the run before it starts.
  while (pipeline.writersOpen.load() < writerCount && !pipeline.stop.load()) usleep(5000);
  if (pipeline.stop.load()) {
    {
      std::lock_guard<std::mutex> guard(pipeline.lock);
      pipeline.writeCv.notify_all();
    }
    for (std::thread& t : writers) t.join();
    closeAll();
    for (auto& lane : pipeline.lanes) close(lane->wake[0]), close(lane->wake[1]);
    return 1;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < o.threads; i++) workers.emplace_back(Worker, &pipeline);
  std::vector<std::unique_ptr<Poller>> pollers;
  std::vector<std::thread> pollerThreads;
  for (int i = 0; i < o.pollers; i++) {
    pollers.push_back(std::make_unique<Poller>(o, listeners, &pipeline, &limits, size_t(i)));
    pollerThreads.emplace_back([p = pollers.back().get()] { p->Loop(); });
  }
  if (!o.proxyListenText.empty())
    printf("vnxserver: PROXY protocol headers taken on %s (the same ports)\n", o.proxyListenText.c_str());
  printf("vnxserver: project %s on %s, assignment ports %u and %u, work and core port %u, %d pollers, "
         "%d workers, at most %zu connections (%zu per address)\n",
         ShownProject(o.project).c_str(), o.listenText.empty() ? o.proxyListenText.c_str() : o.listenText.c_str(), o.ports[0], o.ports[1], o.ports[2], o.pollers,
         o.threads, o.maxConnections, o.perAddress);
  printf("vnxserver: ready\n");
  fflush(stdout);

  // A signal, or a writer that could not open the database, ends the run.
  int sig = 0;
  timespec tick{0, 200000000};
  siginfo_t info;
  while (!pipeline.stop.load()) {
    sig = sigtimedwait(&stopSignals, &info, &tick);
    if (sig > 0) break;
  }
  pipeline.stop.store(true);
  WakeAll(&pipeline);
  {
    std::lock_guard<std::mutex> guard(pipeline.lock);
    pipeline.prepareCv.notify_all();
    pipeline.writeCv.notify_all();
  }
  for (std::thread& t : pollerThreads) t.join();
  for (std::thread& t : workers) t.join();
  for (std::thread& t : writers) t.join();
  closeAll();
  for (auto& lane : pipeline.lanes) close(lane->wake[0]), close(lane->wake[1]);
  printf("vnxserver: stopped%s\n", sig > 0 ? " (signal)" : "");
  return sig > 0 && !pipeline.failed.load() ? 0 : 1;
}

}  // namespace kitserver
