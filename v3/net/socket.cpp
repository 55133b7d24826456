// IPv4 TCP connections and host-name resolution (see socket.h).
#include "v3/net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "v3/mutex.h"
#include "v3/process.h"
#include "v3/time.h"

namespace {

// Serialises gethostbyname, whose result lives in static storage.
v3Mutex resolverLock;
std::once_flag startupOnce;

// How long one send may block on a peer that stopped reading before the
// connection counts as failed; without it a stuck peer would hold the
// caller for ever. Matches the longest receive limit the client uses.
constexpr time_t SEND_STALL_SECONDS = 1800;

// Runs in v3Exit. A look-up still in progress on another thread holds the
// lock; destroying a held mutex is undefined, so it is then left alone (the
// process is ending anyway).
void ReleaseResolverLock() {
  if (v3MutexLock(&resolverLock, V3_MUTEX_TRY) == 0) {
    v3MutexUnlock(&resolverLock);
    v3MutexDestroy(&resolverLock);
  }
}

// Closes the descriptor after a failure; the record can be connected again.
void Drop(NetSocket* s) {
  if (s->open) {
    ::close(static_cast<int>(s->descriptor));
    s->open = 0;
  }
}

}  // namespace

int v3NetStartup() {
  std::call_once(startupOnce, [] {
    signal(SIGPIPE, SIG_IGN);
    v3ExitSetHook(ReleaseResolverLock);
  });
  return NET_OK;
}

int v3NetConnect(NetSocket* s, uint32_t address, uint16_t port, int32_t kind) {
  v3NetStartup();
  if (!s) return NET_ERR_ARGUMENT;
  if (s->open) return NET_ERR_OPEN;
  int type;
  if (kind == SOCK_KIND_TCP) {
    type = SOCK_STREAM;
  } else if (kind == SOCK_KIND_UDP) {
    type = SOCK_DGRAM;
  } else {
    return NET_ERR_KIND;
  }
  // Close-on-exec: a core started while a connection is open must not keep
  // it alive after the client has closed it.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return NET_ERR_SOCKET;
  s->descriptor = fd;
  s->open = 1;
  if (kind == SOCK_KIND_TCP) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval stall{SEND_STALL_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  }

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(address);
  peer.sin_port = htons(port);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Drop(s);
    return NET_ERR_CONNECT;
  }

  sockaddr_in local{};
  socklen_t localLength = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    Drop(s);
    return NET_ERR_SOCKET;
  }
  s->localAddress = ntohl(local.sin_addr.s_addr);
  s->localPort = ntohs(local.sin_port);
  s->peerAddress = address;
  s->peerPort = port;
  s->kind = kind;
  return NET_OK;
}

int v3NetSend(NetSocket* s, uint32_t* sent, const void* buffer, uint32_t length) {
  v3NetStartup();
  if (sent) *sent = 0;
  if (!s || !buffer || length == 0) return NET_ERR_ARGUMENT;
  if (!s->open) return NET_ERR_CLOSED;
  if (s->kind != SOCK_KIND_TCP) return NET_ERR_KIND;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    uint32_t piece = length - done;
    if (piece > NET_SEND_PIECE) piece = NET_SEND_PIECE;
    ssize_t n = ::send(static_cast<int>(s->descriptor), bytes + done, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Drop(s);
      return NET_ERR_CLOSED;
    }
    done += static_cast<uint32_t>(n);
    if (sent) *sent = done;
  }
  return NET_OK;
}

int v3NetRecv(void* buffer, uint32_t* received, NetSocket* s, uint32_t wanted,
              uint32_t timeLimitMs) {
  v3NetStartup();
  if (received) *received = 0;
  if (!s || !buffer || wanted == 0) return NET_ERR_ARGUMENT;
  if (!s->open) return NET_ERR_CLOSED;
  if (s->kind != SOCK_KIND_TCP) return NET_ERR_KIND;
  // One limit for the whole call, on the monotonic clock: a step of the
  // calendar clock neither cuts nor stretches it.
  const v3Deadline deadline = v3DeadlineIn(static_cast<int64_t>(timeLimitMs));
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < wanted) {
    uint32_t n = 0;
    int rc = v3NetRecvSome(bytes + got, &n, s, wanted - got, deadline);
    if (rc != NET_OK) return rc;
    got += n;
    if (received) *received = got;
  }
  return NET_OK;
}

int v3NetRecvSome(void* buffer, uint32_t* received, NetSocket* s, uint32_t most,
                  v3Deadline deadline) {
  v3NetStartup();
  if (received) *received = 0;
  if (!s || !buffer || most == 0) return NET_ERR_ARGUMENT;
  if (!s->open) return NET_ERR_CLOSED;
  if (s->kind != SOCK_KIND_TCP) return NET_ERR_KIND;
  const int fd = static_cast<int>(s->descriptor);
  for (;;) {
    int64_t left = v3DeadlineLeftMs(deadline);
    if (left < 0) left = 0;
    if (left > 0x7FFFFFFF) left = 0x7FFFFFFF;
    // poll rather than select: a descriptor number beyond FD_SETSIZE must
    // not overflow a descriptor set.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;  // a signal is not a socket failure
      Drop(s);
      return NET_ERR_SOCKET;
    }
    if (ready == 0) return NET_ERR_TIMEOUT;
    ssize_t n = ::recv(fd, buffer, most, 0);
    if (n == 0) {
      Drop(s);
      return NET_ERR_CLOSED;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Drop(s);
      return NET_ERR_SOCKET;
    }
    if (received) *received = static_cast<uint32_t>(n);
    return NET_OK;
  }
}

int v3NetClose(NetSocket* s) {
  v3NetStartup();
  if (!s) return NET_ERR_ARGUMENT;
  if (!s->open) return NET_OK;
  int rc = ::close(static_cast<int>(s->descriptor));
  s->open = 0;
  return rc == 0 ? NET_OK : NET_ERR_CLOSE;
}

uint32_t v3NetResolve(uint32_t* addresses, uint32_t maximum, const char* name) {
  v3NetStartup();
  if (!addresses || maximum == 0 || !name) return 0;
  v3MutexGuard guard(&resolverLock);
  if (!guard.held()) return 0;
  hostent* found = gethostbyname(name);
  if (!found || found->h_addrtype != AF_INET || found->h_length != 4 || !found->h_addr_list)
    return 0;
  uint32_t stored = 0;
  for (char** entry = found->h_addr_list; *entry && stored < maximum; ++entry) {
    in_addr a;
    std::memcpy(&a, *entry, sizeof a);
    addresses[stored++] = ntohl(a.s_addr);
  }
  return stored;
}
