// Tests of the socket layer against scripted loopback peers.
#include "v3/net/socket.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/net_script.h"
#include "testing/support.h"
#include "v3/process.h"

namespace {

// Drives the connection and resolver calls through the system's own sockets and checks the result
// code, the byte count and the open flag against one another. For the connection tests a scripted
// peer runs the far end, and its pauses and closes decide which path a receive or send takes.
// Timing checks bracket the elapsed time on the steady clock, with a wide upper bound for
// scheduling delay. A replacement send notes piece sizes in shared storage while a flag is on, and
// the resolver tests need no peer.
constexpr uint32_t LOOPBACK = 0x7F000001;

// The sizes handed to send() while recording is on. The test program's own
// send() takes the place of the C library's for every caller in it.
std::atomic<bool> recordSends{false};
// Guards sendSizes, because send can be entered from several threads. The flag is read before this
// lock is taken, so it has to be atomic.
std::mutex sendSizesMutex;
std::vector<size_t> sendSizes;

}  // namespace

// Needs C linkage and a place outside the unnamed namespace to stand in for the library symbol. It
// records the length asked for, not the count accepted, and passes the call on unchanged.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  using SendFn = ssize_t (*)(int, const void*, size_t, int);
  // RTLD_NEXT continues the search after this definition; a default look-up could find this
  // function again and recurse without end.
  static SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
  if (recordSends) {
    std::lock_guard<std::mutex> lock(sendSizesMutex);
    sendSizes.push_back(length);
  }
  return real(fd, buffer, length, flags);
}

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so 399.9 reads as 399. The lower bounds in the tests sit 10 ms
// under the limit they check.
long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Returns a plain copy of the record, so the caller owns the descriptor and must close it. After a
// failed connect the test goes on with a closed record.
NetSocket Connected(const vnxtest::ScriptServer& server) {
  NetSocket s{};
  EXPECT_EQ(v3NetConnect(&s, LOOPBACK, server.port(), SOCK_KIND_TCP), NET_OK);
  return s;
}

TEST(NetSocket, ConnectRecordsBothEndsAndStreamOptions) {
  vnxtest::ScriptServer server([](vnxtest::ScriptConnection& c) { c.ReadAll(2000); });
  ASSERT_TRUE(server.ok());
  NetSocket s = Connected(server);
  ASSERT_EQ(s.open, 1);
  EXPECT_EQ(s.kind, SOCK_KIND_TCP);
  EXPECT_EQ(s.peerAddress, LOOPBACK);
  EXPECT_EQ(s.peerPort, server.port());
  EXPECT_EQ(s.localAddress, LOOPBACK);
  int fd = static_cast<int>(s.descriptor);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  // The system picks the local port, so the only value to compare with is what getsockname reports
  // for the same descriptor.
  EXPECT_EQ(s.localPort, ntohs(local.sin_port));
  int noDelay = 0;
  length = sizeof noDelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // The open check comes before a new descriptor is made, so the existing connection survives this
  // refusal.
  EXPECT_EQ(v3NetConnect(&s, LOOPBACK, server.port(), SOCK_KIND_TCP), NET_ERR_OPEN);
  // The server's accept must have happened first, or it may be given the
  // descriptor number just freed and the check below would see that one.
  for (int i = 0; i < 500 && server.connections() == 0; ++i) usleep(10000);
  EXPECT_EQ(v3NetClose(&s), NET_OK);
  EXPECT_EQ(s.open, 0);
  // Shows that the descriptor itself is gone; the cleared flag alone would not prove that.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(v3NetClose(&s), NET_OK);  // closing a closed record is harmless
}

TEST(NetSocket, RefusedConnectLeavesRecordClosedAndReusable) {
  NetSocket s{};
  uint16_t closedPort = vnxtest::FreePort();
  EXPECT_EQ(v3NetConnect(&s, LOOPBACK, closedPort, SOCK_KIND_TCP), NET_ERR_CONNECT);
  EXPECT_EQ(s.open, 0);
  vnxtest::ScriptServer server([](vnxtest::ScriptConnection&) {});
  ASSERT_TRUE(server.ok());
  // Reusing the same record works only because the failed connect cleared its open flag; otherwise
  // this would give NET_ERR_OPEN.
  EXPECT_EQ(v3NetConnect(&s, LOOPBACK, server.port(), SOCK_KIND_TCP), NET_OK);
  v3NetClose(&s);
}

TEST(NetSocket, RefusesBadArgumentsAndStates) {
  uint8_t byte = 0;
  // Starts non-zero, so that the zero expected after the failed sends has to be written by the
  // calls.
  uint32_t count = 99;
  NetSocket closed{};
  EXPECT_EQ(v3NetConnect(nullptr, LOOPBACK, 80, SOCK_KIND_TCP), NET_ERR_ARGUMENT);
  EXPECT_EQ(v3NetConnect(&closed, LOOPBACK, 80, 7), NET_ERR_KIND);
  EXPECT_EQ(v3NetSend(nullptr, &count, &byte, 1), NET_ERR_ARGUMENT);
  EXPECT_EQ(v3NetSend(&closed, &count, nullptr, 1), NET_ERR_ARGUMENT);
  EXPECT_EQ(v3NetSend(&closed, &count, &byte, 0), NET_ERR_ARGUMENT);
  // Arguments are checked before the open flag, so only this send, with valid arguments, gets as
  // far as reporting the closed record.
  EXPECT_EQ(v3NetSend(&closed, &count, &byte, 1), NET_ERR_CLOSED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(v3NetRecv(&byte, &count, nullptr, 1, 10), NET_ERR_ARGUMENT);
  EXPECT_EQ(v3NetRecv(nullptr, &count, &closed, 1, 10), NET_ERR_ARGUMENT);
  EXPECT_EQ(v3NetRecv(&byte, &count, &closed, 0, 10), NET_ERR_ARGUMENT);
  EXPECT_EQ(v3NetRecv(&byte, &count, &closed, 1, 10), NET_ERR_CLOSED);
  EXPECT_EQ(v3NetClose(nullptr), NET_ERR_ARGUMENT);

  // A datagram socket connects but cannot carry stream sends or receives.
  NetSocket udp{};
  // Connecting a datagram socket only fixes the peer address, so it succeeds with no listener. The
  // record must be open here, as the kind is checked after the open flag.
  ASSERT_EQ(v3NetConnect(&udp, LOOPBACK, vnxtest::FreePort(), SOCK_KIND_UDP), NET_OK);
  EXPECT_EQ(v3NetSend(&udp, &count, &byte, 1), NET_ERR_KIND);
  EXPECT_EQ(v3NetRecv(&byte, &count, &udp, 1, 10), NET_ERR_KIND);
  EXPECT_EQ(v3NetClose(&udp), NET_OK);
}

TEST(NetSocket, ReceivesExactLengthAcrossSegmentsAndReportsPeerClose) {
  std::string data(512, '\0');
  // The pattern repeats every 256 bytes, not every 100, so a misplaced piece shows: byte 0 is 0,
  // byte 100 is 700 mod 256 = 188.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    size_t sent;        // bytes the peer sends before closing
    int expected;
    uint32_t received;
  } cases[] = {
      {"all 512 in 100-byte pieces", 512, NET_OK, 512},
      {"peer closes after 300", 300, NET_ERR_CLOSED, 300},
      {"peer closes at once", 0, NET_ERR_CLOSED, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    vnxtest::ScriptServer server([&](vnxtest::ScriptConnection& c) {
      c.Send(data.substr(0, k.sent), 100, 20);
    });
    ASSERT_TRUE(server.ok());
    NetSocket s = Connected(server);
    std::string buffer(512, 'x');
    uint32_t received = 1234;
    // No single 100-byte piece fills the request, so v3NetRecv has to loop. When the peer closes
    // after 300, the next receive reports the close and the count stays at 300.
    EXPECT_EQ(v3NetRecv(buffer.data(), &received, &s, 512, 5000), k.expected);
    EXPECT_EQ(received, k.received);
    EXPECT_EQ(buffer.substr(0, k.received), data.substr(0, k.received));
    // The full case stays open even if the peer has closed by then: v3NetRecv stops at 512 bytes
    // and never reads the end of the stream.
    EXPECT_EQ(s.open, k.expected == NET_OK ? 1 : 0);  // a peer close closes the socket
    v3NetClose(&s);
  }
}

// A receive of what has arrived returns the first piece without waiting
// for more, ends at its deadline with the socket open when nothing comes,
// and reports the peer's close.
TEST(NetSocket, ReceiveSomeTakesWhatHasArrived) {
  vnxtest::ScriptServer server([&](vnxtest::ScriptConnection& c) {
    c.Send(std::string(100, 'p'), 100, 0);
    // Holds the connection open past the 200 ms wait below, then lets the close arrive well inside
    // the 5000 ms one.
    c.Pause(800);
  });
  ASSERT_TRUE(server.ok());
  NetSocket s = Connected(server);
  char buffer[512];
  uint32_t received = 0;
  auto start = Clock::now();
  EXPECT_EQ(v3NetRecvSome(buffer, &received, &s, sizeof buffer, v3DeadlineIn(3000)), NET_OK);
  EXPECT_EQ(received, 100u);
  EXPECT_EQ(std::string(buffer, received), std::string(100, 'p'));
  EXPECT_LT(MsSince(start), 700);

  start = Clock::now();
  EXPECT_EQ(v3NetRecvSome(buffer, &received, &s, sizeof buffer, v3DeadlineIn(200)), NET_ERR_TIMEOUT);
  EXPECT_GE(MsSince(start), 190);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(s.open, 1);

  EXPECT_EQ(v3NetRecvSome(buffer, &received, &s, sizeof buffer, v3DeadlineIn(5000)), NET_ERR_CLOSED);
  EXPECT_EQ(s.open, 0);
  // The record is already closed, so this returns from the open check without waiting.
  EXPECT_EQ(v3NetRecvSome(buffer, &received, &s, sizeof buffer, v3DeadlineIn(10)), NET_ERR_CLOSED);
  EXPECT_EQ(v3NetRecvSome(buffer, &received, nullptr, sizeof buffer, v3DeadlineIn(10)), NET_ERR_ARGUMENT);
}

TEST(NetSocket, TimeLimitCoversTheWholeCall) {
  // A silent peer, and one that trickles a byte every 50 ms: both end at
  // the limit, and the trickle does not restart it.
  struct Case {
    const char* name;
    int pieceDelayMs;  // 0: send nothing
  } cases[] = {{"silent", 0}, {"trickling", 50}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    vnxtest::ScriptServer server([&](vnxtest::ScriptConnection& c) {
      if (k.pieceDelayMs == 0)
        c.Pause(3000);
      else
        c.Send(std::string(200, 'a'), 1, k.pieceDelayMs);
    });
    ASSERT_TRUE(server.ok());
    NetSocket s = Connected(server);
    char buffer[200];
    uint32_t received = 0;
    auto start = Clock::now();
    // The trickle would need about 10 seconds for 200 bytes. A limit restarted by each byte would
    // never expire between bytes 50 ms apart; one deadline ends the call after roughly 8 bytes.
    EXPECT_EQ(v3NetRecv(buffer, &received, &s, sizeof buffer, 400), NET_ERR_TIMEOUT);
    long took = MsSince(start);
    EXPECT_GE(took, 390);
    EXPECT_LT(took, 1500);
    if (k.pieceDelayMs) {
      EXPECT_GT(received, 0u);
      EXPECT_LT(received, 200u);
    } else {
      EXPECT_EQ(received, 0u);
    }
    EXPECT_EQ(s.open, 1);  // a timeout leaves the connection usable
    v3NetClose(&s);
  }
}

TEST(NetSocket, CalendarClockStepDuringAWaitNeitherCutsNorStretchesTheLimit) {
  // After the first bytes the calendar clock steps by an hour; the rest comes
  // in time, or as a trickle that outlasts the limit.
  struct Case {
    int64_t step;
    bool inTime;
  } cases[] = {{3600, true}, {-3600, true}, {3600, false}, {-3600, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.step) + (k.inTime ? " in time" : " trickle"));
    // Declared before the server, so it is destroyed after it; the script holds a reference to it.
    vnxtest::SteppedCalendar calendar;
    vnxtest::ScriptServer server([&](vnxtest::ScriptConnection& c) {
      c.Send("ab");
      c.Pause(100);
      // The first two bytes are sent before the step, so the call is normally waiting for the
      // rest. A calendar-based limit would end at once on +3600 and run an hour long on -3600.
      calendar.Step(k.step);
      if (k.inTime) {
        c.Pause(300);
        c.Send(std::string(98, 'c'));
        c.Pause(1000);
      } else {
        // Lasts about 3 seconds and brings the total to 62 of 100 bytes, so only the 700 ms limit
        // can end the call within the upper bound below.
        c.Send(std::string(60, 'c'), 1, 50);
      }
    });
    ASSERT_TRUE(server.ok());
    NetSocket s = Connected(server);
    char buffer[100];
    uint32_t received = 0;
    auto start = Clock::now();
    if (k.inTime) {
      EXPECT_EQ(v3NetRecv(buffer, &received, &s, sizeof buffer, 1500), NET_OK);
      EXPECT_EQ(received, 100u);
    } else {
      EXPECT_EQ(v3NetRecv(buffer, &received, &s, sizeof buffer, 700), NET_ERR_TIMEOUT);
      long took = MsSince(start);
      EXPECT_GE(took, 690);
      EXPECT_LT(took, 2500);
    }
    v3NetClose(&s);
  }
}

TEST(NetSocket, SendsLargeBufferInBoundedPieces) {
  const uint32_t size = 2 * NET_SEND_PIECE + 1000;
  std::string data(size, '\0');
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::string arrived;
  vnxtest::ScriptServer server([&](vnxtest::ScriptConnection& c) { arrived = c.ReadAll(5000); });
  ASSERT_TRUE(server.ok());
  NetSocket s = Connected(server);
  {
    std::lock_guard<std::mutex> lock(sendSizesMutex);
    sendSizes.clear();
  }
  uint32_t sent = 0;
  // Recording covers just this one call, so that other traffic does not add sizes to the list.
  recordSends = true;
  int rc = v3NetSend(&s, &sent, data.data(), size);
  recordSends = false;
  EXPECT_EQ(rc, NET_OK);
  EXPECT_EQ(sent, size);
  v3NetClose(&s);
  // The server's thread writes arrived. Closing the socket ends its read, and this wait must
  // succeed before the string is examined.
  ASSERT_TRUE(server.WaitIdle(5000));
  EXPECT_EQ(arrived.size(), data.size());
  // A plain truth check keeps a mismatch from printing two strings of 99304 bytes.
  EXPECT_TRUE(arrived == data);
  std::lock_guard<std::mutex> lock(sendSizesMutex);
  // 99304 bytes need at least 49152 + 49152 + 1000. The system may accept less than a full piece,
  // so more calls are allowed.
  EXPECT_GE(sendSizes.size(), 3u);
  for (size_t n : sendSizes) EXPECT_LE(n, NET_SEND_PIECE);
}

TEST(NetSocket, SendToVanishedPeerFailsInsteadOfKillingTheProcess) {
  vnxtest::ScriptServer server([](vnxtest::ScriptConnection&) {});  // closes at once
  ASSERT_TRUE(server.ok());
  NetSocket s = Connected(server);
  ASSERT_TRUE(server.WaitIdle(2000));
  std::string chunk(65536, 'z');
  int rc = NET_OK;
  // The first sends can succeed after the peer has gone, since the bytes only reach the system's
  // buffer. Repeating with a pause gives the reset time to come back and fail a later send.
  for (int i = 0; i < 50 && rc == NET_OK; ++i) {
    rc = v3NetSend(&s, nullptr, chunk.data(), static_cast<uint32_t>(chunk.size()));
    usleep(10000);
  }
  EXPECT_EQ(rc, NET_ERR_CLOSED);
  EXPECT_EQ(s.open, 0);
}

TEST(NetResolve, NamesAndDottedAddresses) {
  uint32_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(v3NetResolve(out, 4, "127.0.0.1"), 1u);
  EXPECT_EQ(out[0], LOOPBACK);
  EXPECT_EQ(v3NetResolve(out, 1, "10.20.30.40"), 1u);
  // Host order puts the first octet on top: 10, 20, 30, 40 become 0A, 14, 1E, 28.
  EXPECT_EQ(out[0], 0x0A141E28u);
  EXPECT_EQ(v3NetResolve(out, 4, "localhost"), 1u);
  EXPECT_EQ(out[0], LOOPBACK);

  uint32_t untouched[2] = {0xDEADBEEF, 0xFEEDFACE};
  // The .invalid domain is reserved and has no hosts, so this exercises a failed look-up; the
  // three calls after it are refused before the resolver lock is taken.
  EXPECT_EQ(v3NetResolve(untouched, 2, "no-such-host.invalid"), 0u);
  EXPECT_EQ(v3NetResolve(untouched, 0, "127.0.0.1"), 0u);
  EXPECT_EQ(v3NetResolve(untouched, 2, nullptr), 0u);
  EXPECT_EQ(v3NetResolve(nullptr, 2, "127.0.0.1"), 0u);
  EXPECT_EQ(untouched[0], 0xDEADBEEF);
  EXPECT_EQ(untouched[1], 0xFEEDFACE);
}

TEST(NetResolve, ConcurrentLookupsAllSucceed) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        uint32_t a = 0;
        char name[32];
        std::snprintf(name, sizeof name, "10.0.%d.%d", t, i);
        // Each look-up has its own address, so a result overwritten by another thread is noticed:
        // t = 3, i = 7 must give 0x0A000307.
        if (v3NetResolve(&a, 1, name) == 1 && a == (0x0A000000u | (t << 8) | i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

// The body runs in a child process, so v3Exit ends only that child. The look-up registers the exit
// hook through v3NetStartup and has released the lock by the time the hook tries it.
TEST(NetResolveDeathTest, ExitReleasesResolverLockAndEndsWithStatus) {
  // After look-ups the exit hook runs and the process still ends normally
  // with the status given.
  EXPECT_EXIT(
      {
        uint32_t a;
        v3NetResolve(&a, 1, "127.0.0.1");
        v3Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
