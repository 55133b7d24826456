// Returning results against a scripted loopback work server: every reply's
// effect on the entry and the results file, the send guard, sending all
// finished units, and the autosend round.
#include "queue/send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "client/corerun.h"
#include "config/settings.h"
#include "protocol/transport.h"
#include "queue/autosend.h"
#include "testing/net_script.h"
#include "testing/protocol_seams.h"
#include "testing/protocol_server.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"
#include "testing/v3_seams.h"

using namespace vnxtest;

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;
// 2000-02-05 00:00:00 UTC.
constexpr int64_t FEB_5 = 35 * 86400;

std::string Reply(uint32_t type) {
  WireHeaderFields h;
  h.type = type;
  return HttpResponse(200, WireWorkHeader(h));
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir("work", 0755), 0);
    WriteFile("client.cfg", "[settings]\nusername=tester\nteam=1\n");
    q = NewQueue();
    ASSERT_NE(q, nullptr);
    sendingFlag = 0;
  }
  void TearDown() override { FreeQueue(q); }

  // A DONE unit in slot index whose results go to port, with results text.
  void Done(uint32_t index, uint16_t port, const std::string& results, uint32_t coreNumber = 0x65) {
    q->entries[index] = MakeEntry({.status = QUEUE_DONE,
                                   .downloadSeconds = FEB_5 - 3600,
                                   .completionSeconds = FEB_5 + 60,
                                   .coreNumber = coreNumber,
                                   .serverAddress = LOOPBACK,
                                   .serverPort = port});
    char name[64];
    std::snprintf(name, sizeof name, "work/wuresults_%02u.dat", index);
    WriteFile(name, results);
  }

  TempDir dir;
  ScopedChdir cd{dir.path()};
  WorkQueue* q = nullptr;
  ScopedNetWaitLimit waitSeam{3000};
};

TEST_F(SendTest, EveryReplyDecidesEntryAndResultsFile) {
  struct Case {
    const char* name;
    int reply;  // reply type; 0: the server answers nothing; -1: no server;
                // -2: the entry names no results server
    bool emptyResults;
    int result;
    uint32_t statusAfter;
    bool fileKept;
    const char* message;  // expected at level 3, or null
  };
  const char* keep = "- Error: Could not transmit unit 03 (completed February 5). Keeping unit in queue.\n";
  const Case cases[] = {
      {"accepted", 400, false, 0, QUEUE_EMPTY, false, nullptr},
      {"already received", 434, false, -1, QUEUE_EMPTY, true, nullptr},
      {"problem with unit", 404, false, -1, QUEUE_EMPTY, true, nullptr},
      {"deadline passed", 440, false, -1, QUEUE_EMPTY, true, nullptr},
      {"core version too old", 420, false, -1, QUEUE_EMPTY, true, nullptr},
      {"core type not accepted", 430, false, -1, QUEUE_EMPTY, true, nullptr},
      {"signature mismatch", 444, false, -1, QUEUE_DONE, true, keep},
      {"data size 0", 450, false, -1, QUEUE_DONE, true, keep},
      {"incomplete payload", 454, false, -1, QUEUE_DONE, true, keep},
      {"unknown reply", 401, false, -1, QUEUE_DONE, true, keep},
      {"no answer", 0, false, -1, QUEUE_DONE, true, keep},
      {"no server", -1, false, -1, QUEUE_DONE, true, keep},
      {"empty results", 400, true, -1, QUEUE_EMPTY, true,
       "- Error: Could not read unit 03 file. Removing from queue.\n"},
      {"no results server", -2, false, -1, QUEUE_EMPTY, true,
       "- Error: Could not read unit 03 file. Removing from queue.\n"},
      // A busy server: one line, with when the unit is sent again.
      {"server busy", 503, false, -1, QUEUE_DONE, true,
       "] + The work server is busy (HTTP 503): unit 03 stays in the queue and is sent again after the next unit, "
       "at the latest in 6 hours\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketServer server;
    ASSERT_TRUE(server.ok());
    if (c.reply == 503)
      server.Script(HttpResponse(503, "busy"));
    else if (c.reply > 0)
      server.Script(Reply(uint32_t(c.reply)));
    uint16_t port = c.reply < 0 ? FreePort() : server.port();
    Done(3, port, c.emptyResults ? "" : "RESULT-BYTES");
    if (c.reply == -2) WorkHeaderSet32(q->entries[3].unitHeader, WH_SERVER_ADDRESS, 0);
    q->entries[6] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 5});
    ASSERT_EQ(SaveQueue(q), 0);

    LogCapture log(3);
    EXPECT_EQ(SendUnit(q, 3), c.result);
    EXPECT_EQ(sendingFlag.load(), 0u);
    EXPECT_EQ(q->entries[3].status, c.statusAfter);
    EXPECT_EQ(q->entries[6].status, QUEUE_READY);
    EXPECT_EQ(GetLE32(ReadFile("queue.dat"), QF_ENTRIES + 3 * QUEUE_ENTRY_SIZE), c.statusAfter);
    EXPECT_EQ(FileExists("work/wuresults_03.dat"), c.fileKept);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    }
    if (c.reply == 503) {
      for (const char* wrong : {"Could not transmit", "Couldn't send HTTP request", "Server answered", "Could not connect"})
        EXPECT_FALSE(log.Contains(wrong)) << wrong << "\n" << log.Text();
    }
    if (c.reply > 0 && !c.emptyResults) {
      ASSERT_TRUE(server.WaitForRequests(1, 3000));
      std::vector<RecordedRequest> requests = server.Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(BodyBE(requests[0].body, WH_TYPE, 4), 300u);
      EXPECT_EQ(requests[0].body.substr(WORK_HEADER_SIZE), "RESULT-BYTES");
    }
    if (c.emptyResults) {
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

// queue.dat cannot be replaced (the disk is full) when a send frees the
// slot, whether the server took the result, refused it for good or it
// could not be read: the failure is said, the slot is free in memory and
// the file still holds the unit.
int FullRename(const char*, const char*) {
  errno = ENOSPC;
  return -1;
}

TEST_F(SendTest, AFailedSaveAfterASendIsSaid) {
  struct Case {
    const char* name;
    uint32_t reply;
    bool emptyResults;
  } cases[] = {{"accepted", 400, false}, {"refused for good", 434, false}, {"unreadable results", 400, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketServer server;
    ASSERT_TRUE(server.ok());
    server.Script(Reply(c.reply));
    Done(3, server.port(), c.emptyResults ? "" : "RESULT-BYTES");
    ASSERT_EQ(SaveQueue(q), 0);
    v3FileSystemTable table = *v3FileSystemCalls();
    table.rename = FullRename;
    ScopedFileSystemCalls full(&table);
    LogCapture log(3);
    EXPECT_EQ(SendUnit(q, 3), c.reply == 400 && !c.emptyResults ? 0 : -1);
    full.Restore();
    EXPECT_EQ(q->entries[3].status, QUEUE_EMPTY);
    EXPECT_TRUE(log.Contains("] - Error: Could not save queue.dat: " + std::string(std::strerror(ENOSPC)) + "\n"))
        << log.Text();
    EXPECT_EQ(GetLE32(ReadFile("queue.dat"), QF_ENTRIES + 3 * QUEUE_ENTRY_SIZE), QUEUE_DONE);
  }
}

TEST_F(SendTest, RefusesWhatCannotBeSent) {
  PacketServer server;
  ASSERT_TRUE(server.ok());
  server.Script(Reply(400));
  Done(2, server.port(), "R");
  q->entries[3] = MakeEntry({.status = QUEUE_READY, .serverAddress = LOOPBACK, .serverPort = server.port()});
  {
    LogCapture log(3);  // the default level shows none of these
    EXPECT_EQ(SendUnit(q, 12), -1);
    EXPECT_EQ(SendUnit(q, 3), -1);
    EXPECT_EQ(log.Text(), "");
  }
  LogCapture log(9);
  EXPECT_EQ(SendUnit(q, 12), -1);
  EXPECT_TRUE(log.Contains("- Error: Bad queue index while trying to send finished unit\n"));
  EXPECT_EQ(SendUnit(q, 3), -1);
  EXPECT_TRUE(log.Contains("- Warning: Asked to send unfinished unit to server\n"));
  EXPECT_EQ(q->entries[3].status, QUEUE_READY);
  EXPECT_EQ(sendingFlag.load(), 0u);

  // A send in progress elsewhere: refused, and its flag is left alone.
  sendingFlag = 1;
  EXPECT_EQ(SendUnit(q, 2), -1);
  EXPECT_TRUE(log.Contains("- Already sending work\n"));
  EXPECT_EQ(sendingFlag.load(), 1u);
  EXPECT_EQ(q->entries[2].status, QUEUE_DONE);
  sendingFlag = 0;

  usleep(100 * 1000);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(SendUnit(q, 2), 0);
}

// A peer that accepts uploads and never answers: an upload to it hangs
// until the network time limit.
struct SilentServer {
  ScriptServer server{[](ScriptConnection& c) { c.Pause(10000); }};
  uint16_t port() const { return server.port(); }
};

// Answers one upload with an acceptance, but only once released, so that a
// test can act while the upload is in flight.
class HeldReplyServer {
 public:
  uint16_t port() const { return server_.port(); }
  bool WaitArrived() {
    for (int i = 0; i < 500 && !arrived_; ++i) usleep(10 * 1000);
    return arrived_;
  }
  void Release() { release_ = true; }

 private:
  void Serve(ScriptConnection& c) {
    if (c.ReadRequest().empty()) return;
    arrived_ = true;
    for (int i = 0; i < 500 && !release_; ++i) c.Pause(10);
    c.Send(Reply(400));
    // Read the rest before closing: unread bytes would turn the close into
    // a reset that can destroy the reply in flight.
    ::shutdown(c.fd(), SHUT_WR);
    c.ReadAll(5000);
  }

  std::atomic<bool> arrived_{false}, release_{false};
  ScriptServer server_{[this](ScriptConnection& c) { Serve(c); }};
};

// The upload runs without the queue lock, and its result is applied only to
// the unit that was sent: a slot refilled meanwhile keeps its new unit.
TEST_F(SendTest, ResultAppliesOnlyToTheUnitThatWasSent) {
  HeldReplyServer server;
  ASSERT_NE(server.port(), 0);
  Done(2, server.port(), "R");
  int result = -5;
  std::thread sender([&] { result = SendUnit(q, 2); });
  ASSERT_TRUE(server.WaitArrived());
  {
    QueueGuard guard;  // free while the upload waits for its answer
    q->entries[2] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = FEB_5 + 999});
  }
  server.Release();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(q->entries[2].status, QUEUE_READY);
  EXPECT_EQ(q->entries[2].downloadTime.seconds, FEB_5 + 999);
  EXPECT_TRUE(FileExists("work/wuresults_02.dat"));
}

TEST_F(SendTest, OverlappingSendIsRefusedWhileOneRuns) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  PacketServer server;
  ASSERT_TRUE(server.ok());
  server.Script(Reply(400));
  Done(1, silent.port(), "SLOW");
  Done(5, server.port(), "FAST");
  ScopedNetWaitLimit shortWait(1500);

  int slowResult = 0;
  std::thread slow([&] { slowResult = SendUnit(q, 1); });
  for (int i = 0; i < 200 && sendingFlag.load() == 0; ++i) usleep(10 * 1000);
  ASSERT_EQ(sendingFlag.load(), 1u);
  EXPECT_EQ(SendUnit(q, 5), -1);  // the other thread's upload is still waiting
  EXPECT_EQ(q->entries[5].status, QUEUE_DONE);
  slow.join();
  EXPECT_EQ(slowResult, -1);
  EXPECT_EQ(q->entries[1].status, QUEUE_DONE);
  EXPECT_EQ(sendingFlag.load(), 0u);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(SendUnit(q, 5), 0);
}

TEST_F(SendTest, SendAllTriesEachFinishedUnitInOrder) {
  PacketServer server;
  ASSERT_TRUE(server.ok());
  server.Script(Reply(400));
  server.Script(Reply(400));
  Done(0, server.port(), "zero", 0x10);
  Done(4, FreePort(), "four", 0x14);  // nobody listens: a retryable failure
  Done(9, server.port(), "nine", 0x19);
  q->entries[6] = MakeEntry({.status = QUEUE_READY});

  LogCapture log(6);
  EXPECT_EQ(SendAllUnits(q), -1);
  std::string text = log.Text();
  EXPECT_NE(text.find("Trying to send all finished work units\n"), std::string::npos);
  EXPECT_NE(text.find("+ Sent 2 completed units to the server\n"), std::string::npos);
  EXPECT_NE(text.find("Could not transmit unit 04"), std::string::npos);
  EXPECT_EQ(q->entries[0].status, QUEUE_EMPTY);
  EXPECT_EQ(q->entries[4].status, QUEUE_DONE);
  EXPECT_EQ(q->entries[9].status, QUEUE_EMPTY);
  EXPECT_EQ(q->entries[6].status, QUEUE_READY);
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(BodyBE(requests[0].body, 4, 4), 0x10u);
  EXPECT_EQ(BodyBE(requests[1].body, 4, 4), 0x19u);
  EXPECT_FALSE(FileExists("work/wuresults_00.dat"));
  EXPECT_TRUE(FileExists("work/wuresults_04.dat"));

  // Nothing left to fail once 4 goes through; no DONE unit at all is success.
  server.Script(Reply(400));
  q->entries[4] = MakeEntry({.status = QUEUE_DONE, .serverAddress = LOOPBACK, .serverPort = server.port()});
  EXPECT_EQ(SendAllUnits(q), 0);
  EXPECT_EQ(SendAllUnits(q), 0);
  EXPECT_TRUE(log.Contains("+ Sent 0 completed units to the server\n"));
}

TEST_F(SendTest, AutosendRoundFollowsAskBeforeConnecting) {
  struct Case {
    uint32_t ask;
    uint32_t active;
    bool sends;
  };
  const Case cases[] = {{0, 0, true}, {0, 1, true}, {1, 1, true}, {1, 0, false}};
  const uint32_t oldAsk = settings.asknet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask * 10 + c.active);
    PacketServer server;
    ASSERT_TRUE(server.ok());
    server.Script(Reply(400));
    Done(2, server.port(), "R");
    const int64_t now = NowSeconds();
    // An expired waiting unit: the deadline pass runs in every round.
    q->entries[7] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = now - 100, .deadlineSeconds = 10});
    settings.asknet = c.ask;
    settings.netActive = c.active;
    LogCapture log(6);
    AutosendRound(q, CleanupUnit);
    EXPECT_EQ(q->entries[7].status, QUEUE_EMPTY);
    EXPECT_EQ(q->entries[2].status, c.sends ? QUEUE_EMPTY : QUEUE_DONE);
    EXPECT_EQ(server.Requests().size(), c.sends ? 1u : 0u);
    EXPECT_EQ(log.Contains("- Autosending finished units...\n"), c.sends);
    EXPECT_EQ(log.Contains("- Autosend completed\n"), c.sends);
  }
  settings.asknet = oldAsk;
}

}  // namespace
