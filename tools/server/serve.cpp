// `vnxserver run`: opens the listeners, starts the writer, the workers and
// the pollers, and stops them all at SIGTERM or SIGINT (after the requests
// under way are answered, for at most --drain-seconds), or when the writer
// cannot open the project. SIGHUP opens the request log again.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tools/metrics.h"
#include "tools/server/commands.h"
#include "tools/server/limits.h"
#include "tools/server/options.h"
#include "tools/server/poller.h"
#include "tools/server/requestlog.h"
#include "tools/server/workers.h"
#include "v3/time.h"

namespace kitserver {

int RunCommand(int argc, char** argv) {
  RunOptions o;
  std::string message;
  bool withUsage = false;
  if (ParseRunOptions(argc, argv, &o, &message, &withUsage) != 0)
    return fprintf(stderr, "%s%s", message.c_str(), withUsage ? USAGE : ""), 2;
  FitToDescriptors(&o);
  // A SIGHUP while the project is being opened (a logrotate at that
  // moment) must not end the server: it waits, blocked, for the loop below.
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
  StampStandardError();
  kit::ProcessMetrics().server = o.name;

  kit::ProjectDb probe;
  if (kit::OpenProject(o.project, &probe) != 0) return 1;
  kit::CloseProject(&probe);

  // SIGINT, SIGTERM and SIGHUP are taken by the main thread with sigwait;
  // every other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<Listener> listeners;
  bool listenersClosed = false;
  auto closeAll = [&listeners, &listenersClosed] {
    if (!listenersClosed)
      for (const Listener& l : listeners) close(l.fd);
    listenersClosed = true;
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
        listeners.push_back(Listener{fd, proxy == 1, false});
      }
    }
  }
  for (const sockaddr_storage& address : o.metricsAddresses) {
    int fd = Listen(address, o.metricsPort);
    if (fd < 0) {
      fprintf(stderr, "vnxserver: cannot listen for metrics on %s: %s\n", o.metricsListenText.c_str(),
              strerror(errno));
      closeAll();
      return 1;
    }
    listeners.push_back(Listener{fd, false, true});
  }
  RequestLog log(o.quiet, o.logPath);
  if (log.Open() != 0) return closeAll(), 1;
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
  if (o.metricsPort != 0)
    printf("vnxserver: metrics (GET /metrics) on %s, as server \"%s\"\n", o.metricsListenText.c_str(),
           o.name.c_str());
  printf("vnxserver: serving %s on %s, assignment ports %u and %u, work and core port %u, %d pollers, "
         "%d workers, at most %zu connections (%zu per address)\n",
         ShownProject(o.project).c_str(), o.listenText.empty() ? o.proxyListenText.c_str() : o.listenText.c_str(),
         o.ports[0], o.ports[1], o.ports[2], o.pollers, o.threads, o.maxConnections, o.perAddress);
  printf("vnxserver: ready\n");
  fflush(stdout);

  // A stop signal, or a writer that could not open the database, ends the
  // run; SIGHUP opens the request log again (after a rotation).
  int sig = 0;
  timespec tick{0, 200000000};
  siginfo_t info;
  while (!pipeline.stop.load()) {
    sig = sigtimedwait(&signals, &info, &tick);
    if (sig == SIGHUP) {
      if (log.Reopen() == 0 && !o.logPath.empty())
        fprintf(stderr, "vnxserver: request log %s opened again\n", o.logPath.c_str());
      fflush(stderr);
      sig = 0;
      continue;
    }
    if (sig > 0) break;
  }
  // Draining: no new connection; the requests under way are answered (a
  // slow upload that keeps its rate completes) for at most --drain-seconds,
  // or until a second stop signal.
  if (sig > 0 && !pipeline.stop.load() && o.drainSeconds > 0) {
    for (auto& poller : pollers) poller->Drain();
    auto all = [&pollers](bool (Poller::*done)() const) {
      for (auto& poller : pollers)
        if (!((*poller).*done)()) return false;
      return true;
    };
    const int64_t end = v3MonotonicMs() + o.drainSeconds * 1000;
    timespec shortTick{0, 20000000};
    while (!all(&Poller::StoppedAccepting) && !pipeline.stop.load() && v3MonotonicMs() < end)
      nanosleep(&shortTick, nullptr);
    // Refused from now on, so that a balancer passes new connections to
    // another server at once.
    if (all(&Poller::StoppedAccepting)) closeAll();
    const long long open = kit::ProcessMetrics().openConnections.load();
    if (open > 0)
      fprintf(stderr, "vnxserver: stopping: %lld requests under way may take up to %ld s\n", open, o.drainSeconds);
    fflush(stderr);
    while (!all(&Poller::Drained) && !pipeline.stop.load() && v3MonotonicMs() < end) {
      const int again = sigtimedwait(&signals, &info, &shortTick);
      if (again == SIGINT || again == SIGTERM) break;
    }
    if (!all(&Poller::Drained))
      fprintf(stderr, "vnxserver: stopping with %lld connections still open\n",
              static_cast<long long>(kit::ProcessMetrics().openConnections.load()));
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
