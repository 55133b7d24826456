// Packet exchanges against scripted loopback servers: the bytes of every
// request as the server received them, the primary/secondary fallback, the
// user ID retries, and every work and results reply the client must handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/identity.h"
#include "config/settings.h"
#include "client/startup.h"
#include "protocol/assign.h"
#include "protocol/results.h"
#include "protocol/transport.h"
#include "protocol/work.h"
#include "queue/queue.h"
#include "testing/client_config.h"
#include "testing/net_script.h"
#include "testing/protocol_seams.h"
#include "testing/protocol_server.h"
#include "testing/queue_fixture.h"
#include "testing/support.h"
#include "testing/v3_seams.h"
#include "v3/config.h"
#include "v3/file.h"
#include "v3/time.h"

namespace {

using vnxtest::BodyBE;
using vnxtest::BodyText;
using vnxtest::HttpResponse;
using vnxtest::PacketServer;
using vnxtest::WireAssignmentReply;
using vnxtest::WireHeaderFields;
using vnxtest::WireWorkHeader;

// Calls the client's request functions against servers scripted on loopback, then checks what the
// server received, what the call returned and what was logged. A test first calls Configure, which
// writes and loads a configuration in a temporary directory, then queues replies in the order the
// client will ask for them. Settings, identity and run options are process-wide, so they are set
// up anew by each test. Where a test needs failing calls, unslept waits or a stepped calendar, it
// swaps the clock or file system functions for a limited scope.
constexpr uint64_t kUserId = 0x1122334455667788ULL;
// Like the user ID above, this has eight different bytes, so a field sent in the wrong byte order
// or at a shifted offset cannot match by accident.
constexpr uint64_t kBenchmark = 0x0102030405060708ULL;
constexpr uint32_t kLoopback = 0x7F000001;

// An aggregate filled by position: {port, port, ""} sets both assignment ports and clears the
// team, while {port, port} keeps "teamX" and leaves asknet off.
struct Config {
  uint16_t primary = 0;
  uint16_t secondary = 0;
  std::string team = "teamX";
  bool asknet = false;
};

class Exchange : public ::testing::Test {
 protected:
  // Limits a network wait to 5 s, so a reply that never comes fails the test instead of stalling
  // the run.
  vnxtest::ScopedNetWaitLimit waitSeam{5000};

  // Writes client.cfg and the user ID file and loads them.
  void Configure(const Config& c) {
    vnxtest::WriteFile(dir / "client.cfg", vnxtest::ClientConfigText({.username = "alice",
                                                                      .team = c.team,
                                                                      .asknet = c.asknet,
                                                                      .machineId = 2,
                                                                      .clientType = 1,
                                                                      .assign1Port = c.primary,
                                                                      .assign2Port = c.secondary}));
    std::string id(8, '\0');
    // The file holds the ID with its lowest byte first, whereas requests carry it highest byte
    // first; the checks with BodyBE therefore cover the conversion as well.
    vnxtest::PutLE64(id, 0, kUserId);
    vnxtest::WriteFile(dir / "machinedependent.dat", id);
    mkdir((dir / "work").c_str(), 0755);
    // GetUserId is passed in as the means to obtain an ID. The file written above must be in place
    // first: with it, no ID request reaches the scripted server, whose exact request counts are
    // checked later. A failed ASSERT leaves only Configure, not the calling test.
    ASSERT_EQ(LoadSettings(GetUserId), 0) << LoadSettingsProblem();
    // Assigned after the load, so the tests see this fixed value whatever the load put there.
    identity.benchmarkValue = kBenchmark;
    runOptions.buildFlavour = 9;
    runOptions.betaTeam = runOptions.advMethods = runOptions.internalTester = 0;
  }

  // The order of these members matters: cd needs the path of dir, and since destruction runs
  // backwards the old working directory is restored before dir is destroyed.
  vnxtest::TempDir dir;
  vnxtest::ScopedChdir cd{dir.path()};
  vnxtest::LogCapture log{9};
};

// The core location given here is the one the work test later expects to find copied into the
// queue entry.
std::string Assignment(uint32_t server, const std::string& news = "hello volunteers") {
  return HttpResponse(200, WireAssignmentReply(server, "cores.example/pub", 0, news));
}

// The local count of completed units as stored in client.cfg.
uint32_t LocalCount() {
  const char* local = v3ConfigGet(&settings.settingsStore, "settings", "local");
  // A key that is not there yet counts as 0, so the first unit counted shows as a rise from 0 to
  // 1.
  return local == nullptr ? 0 : uint32_t(std::strtoul(local, nullptr, 10));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the start of a match, not after its end. Texts that
  // begin and end with a newline are therefore both counted when they share one.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Checks the 432-byte assignment request field by field, then the decoded reply. The secondary
// port has no scripted server behind it, so an unwanted fallback could not pass for a success.
TEST_F(Exchange, AssignRequestCarriesEveryFieldAtItsOffset) {
  PacketServer primary;
  ASSERT_TRUE(primary.ok());
  Configure({primary.port(), vnxtest::FreePort()});
  runOptions.betaTeam = 0;
  runOptions.advMethods = 1;  // kind 3 wins over clientType 1
  primary.Script(HttpResponse(200, WireAssignmentReply(0x01020304, "cores.example/a/b", 0x10, "")));
  AssignmentReply reply{};
  ASSERT_EQ(GetAssignment(&reply, 0.75f), 0);
  runOptions.advMethods = 0;

  auto requests = primary.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the head
  // begins with this request line.
  EXPECT_EQ(requests[0].head.rfind("POST http://127.0.0.1:" + std::to_string(primary.port()) + "/ HTTP/1.1\r\n", 0),
            0u);
  const std::string& b = requests[0].body;
  ASSERT_EQ(b.size(), 432u);
  EXPECT_EQ(BodyBE(b, 0, 4), 10u);
  EXPECT_EQ(BodyBE(b, 4, 4), 0u);
  EXPECT_EQ(BodyBE(b, 8, 8), kBenchmark);
  EXPECT_EQ(BodyBE(b, 16, 8), kUserId);
  EXPECT_EQ(BodyText(b, 24, 8), "3.24");
  EXPECT_EQ(BodyBE(b, 32, 4), 1u);
  EXPECT_EQ(BodyBE(b, 36, 4), 0u);
  EXPECT_EQ(BodyBE(b, 40, 4), 4u);
  EXPECT_EQ(BodyText(b, 48, 64), "alice");
  EXPECT_EQ(BodyText(b, 112, 64), "teamX");
  EXPECT_NE(BodyBE(b, 176, 8), 0u);  // total RAM
  EXPECT_EQ(BodyBE(b, 184, 2), 3u);
  EXPECT_EQ(BodyBE(b, 186, 2), 9u);
  // The fraction travels as the raw bits of the float, highest byte first: 0.75f is 0x3F400000.
  // Copying the bits avoids comparing a converted number.
  float perf = 0.75f;
  uint32_t bits = 0;
  std::memcpy(&bits, &perf, 4);
  EXPECT_EQ(BodyBE(b, 188, 4), bits);
  // 192 + 240 = 432, so this covers the rest of the packet: everything behind the fraction must be
  // zero.
  EXPECT_EQ(b.substr(192), std::string(240, '\0'));

  EXPECT_EQ(reply.workServer, 0x01020304u);
  EXPECT_STREQ(reply.coreLocation, "cores.example/a/b");
  EXPECT_EQ(reply.coreFlags, 0x10);
  EXPECT_EQ(assignedPort.load(), primary.port());
  EXPECT_TRUE(log.Contains("- Successful: assigned to (1.2.3.4).\n"));
  EXPECT_TRUE(log.Contains("+ News From Vornex: \n"));  // printed even when empty
}

// The ID request has the same size and layout as the assignment request but leaves most fields
// zero. The test pins both sides: which fields are filled, and how the 8-byte reply becomes the
// stored ID.
TEST_F(Exchange, IdRequestSendsOnlyIdentityTextsAndStoresTheReply) {
  PacketServer primary;
  Configure({primary.port(), vnxtest::FreePort(), ""});
  // The length 8 is given explicitly because the text contains NUL bytes and would otherwise end
  // after the second byte. The first byte becomes the top byte of the ID.
  primary.Script(HttpResponse(200, std::string("\xAB\xCD\x00\x00\x00\x00\x12\x34", 8)));
  ASSERT_EQ(RequestUserId(), 0);
  EXPECT_EQ(identity.userId, 0xABCD000000001234ULL);
  auto requests = primary.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& b = requests[0].body;
  ASSERT_EQ(b.size(), 432u);
  EXPECT_EQ(BodyBE(b, 0, 4), 11u);
  EXPECT_EQ(BodyText(b, 24, 8), "3.24");
  EXPECT_EQ(BodyBE(b, 32, 4), 1u);
  EXPECT_EQ(BodyBE(b, 40, 4), 4u);
  EXPECT_EQ(BodyText(b, 48, 64), "alice");
  EXPECT_EQ(BodyText(b, 112, 64), "");  // no team: empty, not "0"
  std::string zero(8, '\0');
  // Configure has already given the client both values, so zeros here show that the request
  // withholds them, not that they were unknown.
  EXPECT_EQ(b.substr(8, 16), zero + zero);                // benchmark and user ID
  EXPECT_EQ(b.substr(176), std::string(432 - 176, '\0'));  // memory .. end
}

// Follows one unit through the whole fetch: the primary fails, the secondary assigns, and the work
// request goes to the port the secondary answered on. One scripted server plays both the
// assignment and the work server, which is why it must see exactly two requests.
TEST_F(Exchange, PrimaryDownSecondaryAssignsAndWorkComesFromItsPort) {
  PacketServer secondary;
  Configure({vnxtest::FreePort(), secondary.port()});
  // queue.dat with two finished units for this work server, one for another.
  WorkQueue* saved = NewQueue();
  ASSERT_NE(saved, nullptr);
  for (uint32_t i : {1u, 4u, 6u}) {
    saved->entries[i].status = QUEUE_DONE;
    WorkHeaderSet32(saved->entries[i].unitHeader, WH_SERVER_ADDRESS, i == 6 ? 0x0A000001 : kLoopback);
  }
  // The count has to come from this saved file, because the queue passed to GetWork below is a new
  // one in which no finished units are marked.
  ASSERT_EQ(SaveQueue(saved), 0);
  FreeQueue(saved);

  secondary.Script(Assignment(kLoopback));
  WireHeaderFields f;
  f.type = 200;
  f.coreNumber = 0x78;
  f.payloadSize = 5;
  f.resultsAddress = kLoopback;
  f.resultsPort = 0;  // the port of this download
  f.coreName = "Test Core";
  f.deadline = 86400;
  secondary.Script(HttpResponse(200, WireWorkHeader(f) + "abcde"));

  WorkQueue* queue = NewQueue();
  queue->perfFraction = 0.5f;
  QueueEntry entry{};
  // Taken before the call, so it is a lower bound for the download time that GetWork records.
  v3Time before{};
  v3TimeNow(&before);
  ASSERT_EQ(GetWork(&entry, "work/wudata_03.dat", queue), 0);
  FreeQueue(queue);

  EXPECT_EQ(assignedPort.load(), secondary.port());
  EXPECT_EQ(Count(log.Text(), "+ Could not connect to Assignment Server\n"), 1u);
  auto requests = secondary.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].head.rfind("POST http://127.0.0.1:" + std::to_string(secondary.port()) + "/ ", 0), 0u);
  const std::string& w = requests[1].body;
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(BodyBE(w, 0, 4), 100u);
  EXPECT_EQ(BodyBE(w, 4, 4), 101u);
  EXPECT_EQ(BodyBE(w, 8, 4), 324u);
  EXPECT_EQ(BodyBE(w, 12, 4), 0u);
  EXPECT_EQ(BodyBE(w, 84, 4), 2u);
  EXPECT_EQ(BodyBE(w, 88, 4), kLoopback);
  EXPECT_EQ(BodyText(w, 160, 64), "alice");
  EXPECT_EQ(BodyText(w, 224, 64), "teamX");
  // The ID sent here is the stored one plus 2, the figure Configure gives as machineId. The
  // assignment request, in contrast, carries kUserId unchanged.
  EXPECT_EQ(BodyBE(w, 288, 8), kUserId + 2);
  EXPECT_EQ(BodyBE(w, 296, 8), kBenchmark);
  EXPECT_EQ(BodyBE(w, 304, 8), 0u);
  EXPECT_EQ(BodyBE(w, 312, 8), 0u);
  EXPECT_EQ(BodyBE(w, 324, 4), 2u);  // finished units for this server
  // 328 + 184 = 512, so the rest of the header after the count is checked to be zero.
  EXPECT_EQ(w.substr(328), std::string(184, '\0'));

  EXPECT_EQ(vnxtest::ReadFile(dir / "work/wudata_03.dat"), "abcde");
  // The header came with type 200 but is kept in the entry as 500, the same type DoneEntry uses
  // for the results tests.
  EXPECT_EQ(WorkHeaderGet32(entry.unitHeader, WH_TYPE), 500u);
  EXPECT_EQ(EntryCoreNumber(entry), 0x78u);
  EXPECT_EQ(EntryServerAddress(entry), kLoopback);
  // The header named port 0, so the entry must hold the port the unit was downloaded from.
  EXPECT_EQ(EntryServerPort(entry), secondary.port());
  EXPECT_STREQ(entry.coreLocation, "cores.example/pub");
  EXPECT_EQ(entry.hasDeadline, 1u);
  EXPECT_GE(entry.downloadTime.seconds, before.seconds);
  // The server sends the deadline as a number of seconds, here one day; the entry stores it as a
  // time counted from the download.
  EXPECT_EQ(entry.deadlineTime.seconds, entry.downloadTime.seconds + 86400);
  EXPECT_EQ(entry.deadlineTime.fraction, 0u);
}

// Records the sleeps v3Sleep makes instead of sleeping.
std::vector<uint64_t> sleptMs;
void FakeSleepSeconds(uint32_t s) { sleptMs.push_back(uint64_t(s) * 1000); }
// The part below a second is dropped, so the recorded lengths are whole seconds and can lie up to
// a second under the requested wait.
void FakeSleepMicroseconds(uint32_t) {}

// Replaces only the two sleep functions in a copy of the system clock table, so the time of day
// still runs normally. Construction empties the shared record, so create one just before the waits
// to be measured. The destructor reinstalls the table that was active before.
class FakeSleep {
 public:
  FakeSleep() {
    sleptMs.clear();
    table_ = *v3ClockSystem();
    table_.sleepSeconds = FakeSleepSeconds;
    table_.sleepMicroseconds = FakeSleepMicroseconds;
    previous_ = v3ClockInstall(&table_);
  }
  ~FakeSleep() { v3ClockInstall(previous_); }

 private:
  v3ClockTable table_;
  const v3ClockTable* previous_;
};

// With both servers unreachable, 10 waits lie between 11 attempts: GetUserId looks at the wait
// count only after a failure, and gives up when the eleventh attempt fails with the count at 10.
TEST_F(Exchange, UserIdGivesUpAfterTenGrowingWaits) {
  Configure({vnxtest::FreePort(), vnxtest::FreePort()});
  FakeSleep fake;
  // A recognisable text shows that the caller's buffer is left alone on failure.
  char text[100] = "unchanged";
  EXPECT_EQ(GetUserId(text), -1);
  EXPECT_STREQ(text, "unchanged");
  std::string out = log.Text();
  EXPECT_EQ(Count(out, "+ Could not connect to Primary Assignment Server for ID\n"), 11u);
  EXPECT_EQ(Count(out, "+ Could not connect to Secondary Assignment Server for ID\n"), 11u);
  // Each retry line says when the next attempt comes.
  EXPECT_EQ(Count(out, "\n+ Could not get ID from server. Retrying in "), 10u);
  // The first wait is 5000 ms plus at most 14941 ms of jitter, the second 10000 ms plus the same;
  // upper ends are rounded up to 20 and 25 s.
  EXPECT_EQ(Count(out, "\n+ Could not get ID from server. Retrying in 5 to 20 s...\n"), 1u);
  EXPECT_EQ(Count(out, "\n+ Could not get ID from server. Retrying in 10 to 25 s...\n"), 1u);
  ASSERT_EQ(sleptMs.size(), 10u);
  for (size_t i = 0; i < sleptMs.size(); i++) {
    // The last base is 5000 << 9 = 2560000 ms, still below the cap of 2880000, so plain doubling
    // holds for all ten waits.
    uint64_t base = 5000ULL << i;
    EXPECT_GE(sleptMs[i], base / 1000 * 1000) << i;
    EXPECT_LE(sleptMs[i], base + 15000) << i;
  }
}

TEST_F(Exchange, UserIdOfZeroIsNotStoredAndTheRequestIsTriedAgain) {
  PacketServer primary;
  Configure({primary.port(), vnxtest::FreePort()});
  // Configure has loaded kUserId; clearing it puts the client in the state of one that has no ID.
  identity.userId = 0;
  primary.Script(HttpResponse(200, std::string(8, '\0')));
  primary.Script(HttpResponse(200, std::string(8, '\0')));
  // The first zero reply is used up by the direct call below. GetUserId then gets the second zero
  // and this 7, which makes one wait and three requests altogether.
  primary.Script(HttpResponse(200, std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8)));
  vnxtest::LogCapture caseLog(3);
  EXPECT_EQ(RequestUserId(), -1);
  EXPECT_EQ(identity.userId, 0u);
  EXPECT_TRUE(caseLog.Contains("+ The assignment server sent a user ID of 0; it is not stored\n")) << caseLog.Text();
  // Through the retry loop: the zero reply costs one wait, the next one counts.
  FakeSleep fake;
  char text[100] = {};
  ASSERT_EQ(GetUserId(text), 0);
  // The ID is written as hexadecimal digits without leading zeros, as 0xBEEF in the next test also
  // shows.
  EXPECT_STREQ(text, "7");
  EXPECT_EQ(identity.userId, 7u);
  EXPECT_EQ(sleptMs.size(), 1u);
  EXPECT_EQ(primary.Requests().size(), 3u);
}

// The last attempt allowed still counts: after ten failures the wait count is 10, but a success
// leaves the loop before that count is looked at.
TEST_F(Exchange, UserIdSucceedsOnTheEleventhAttempt) {
  PacketServer primary;
  Configure({primary.port(), vnxtest::FreePort()});
  for (int i = 0; i < 10; i++) primary.Script("");  // close without answering
  primary.Script(HttpResponse(200, std::string("\x00\x00\x00\x00\x00\x00\xBE\xEF", 8)));
  FakeSleep fake;
  char text[100] = {};
  ASSERT_EQ(GetUserId(text), 0);
  EXPECT_STREQ(text, "BEEF");
  EXPECT_EQ(primary.Requests().size(), 11u);
  EXPECT_EQ(sleptMs.size(), 10u);
}

// One reply to the work request with its expected outcome. An entry without a work response must
// also name no work server, since the number of replies queued has to match the number of requests
// made.
struct WorkCase {
  const char* name;
  std::string workResponse;  // empty: no work request is expected
  uint32_t workServer;
  int result;
  const char* message;
  bool dataWritten;
};

// The announced size and the payload are separate arguments, so a case can make them disagree. The
// prefix goes inside the HTTP body, ahead of the packet header. Port 9999 is not zero, so an
// accepted unit must keep it instead of taking the download's port.
std::string WorkReply(uint32_t type, uint32_t size, uint32_t address, int32_t deadline, const std::string& payload,
                      int status = 200, const std::string& prefix = "", uint32_t coreNumber = 0) {
  WireHeaderFields f;
  f.type = type;
  f.coreNumber = coreNumber;
  f.payloadSize = size;
  f.resultsAddress = address;
  f.resultsPort = 9999;
  f.deadline = deadline;
  return HttpResponse(status, prefix + WireWorkHeader(f) + payload);
}

// Runs the complete fetch for each kind of work reply. An accepted unit leaves its data file
// behind; after a refusal no data file may exist, not even when half the payload had arrived.
TEST_F(Exchange, WorkRepliesAreAcceptedOrRefused) {
  const std::string full(2097152, 'u');
  // 2097152 bytes are still accepted and one more is refused. The oversized case sends no payload
  // at all, so the size in the header must be enough to refuse it. The short case announces 100
  // bytes and delivers 50.
  const WorkCase cases[] = {
      {"largest payload", WorkReply(200, 2097152, kLoopback, 60, full), kLoopback, 0, "+ Received work.\n", true},
      {"one byte too large", WorkReply(200, 2097153, kLoopback, 60, ""), kLoopback, -1,
       "- Error: Work packet too large\n", false},
      {"empty unit", WorkReply(200, 0, kLoopback, 60, ""), kLoopback, -1, "- Error: Work unit from server is empty\n",
       false},
      {"not an assignment", WorkReply(201, 4, kLoopback, 60, "abcd"), kLoopback, -1,
       "- Error: Bad packet type from server, expected work assignment\n", false},
      {"no deadline", WorkReply(200, 4, kLoopback, 0, "abcd"), kLoopback, 0, "- Deadline time not received.\n", true},
      {"no results server", WorkReply(200, 4, 0, 60, "abcd"), kLoopback, -1, "+ Work Unit has an invalid address\n",
       false},
      {"short payload", WorkReply(200, 100, kLoopback, 60, std::string(50, 'p')), kLoopback, -1,
       "+ Could not get Work unit data from Work Server\n", false},
      {"CR LF before the packet", WorkReply(200, 4, kLoopback, 60, "abcd", 200, "\r\n"), kLoopback, 0,
       "CliHTTPRecv: Got seq (0A0D), ignoring\n", true},
      {"status 100", WorkReply(200, 4, kLoopback, 60, "abcd", 100), kLoopback, 0, "+ Received work.\n", true},
      {"status 500", WorkReply(200, 4, kLoopback, 60, "abcd", 500), kLoopback, -1,
       "- Couldn't send HTTP request to server\n", false},
      {"short header", HttpResponse(200, std::string(300, '\0')), kLoopback, -1, "+ Could not connect to Work Server\n",
       false},
      // The project's "no work now" and a work server's refusals, by the
      // reason it gives after the type: told by the caller, not here.
      {"no work server", "", 0, GETWORK_NO_WORK, "+ News From Vornex: hello volunteers\n", false},
      {"refused: share in use", WorkReply(404, 0, 0, 0, "", 200, "", 429), kLoopback, GETWORK_SHARE_IN_USE, "",
       false},
      {"refused: none left", WorkReply(404, 0, 0, 0, "", 200, "", 0), kLoopback, GETWORK_NO_WORK, "", false},
      {"refused: unknown user", WorkReply(404, 0, 0, 0, "", 200, "", 403), kLoopback, -1,
       "- The work server refused work: it does not know this client's user ID\n", false},
      {"work server busy", HttpResponse(503, "busy"), kLoopback, GETWORK_SERVER_BUSY, "", false},
  };
  PacketServer server;
  Configure({server.port(), vnxtest::FreePort()});
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case keeps a line logged by an earlier reply from satisfying a later
    // check.
    vnxtest::LogCapture caseLog(9);
    // The check below goes by whether the file exists, so one left by an earlier accepted case has
    // to go first. It does not matter if there is none.
    std::remove("work/wudata_00.dat");
    server.Script(Assignment(c.workServer));
    if (!c.workResponse.empty()) server.Script(c.workResponse);
    WorkQueue* queue = NewQueue();
    QueueEntry entry{};
    EXPECT_EQ(GetWork(&entry, "work/wudata_00.dat", queue), c.result);
    FreeQueue(queue);
    EXPECT_TRUE(caseLog.Contains(c.message)) << caseLog.Text();
    // Success and the plain failures -1 and -2 are left out. The lower codes name an outcome the
    // caller reports itself, so GetWork must not add a line that tells another story.
    if (c.result < -2) {
      // Nothing here contradicts the caller's one line: no address, no
      // failed connection, no bad packet.
      for (const char* wrong : {"assigned to (0.0.0.0)", "invalid address", "Couldn't send", "HTTP 503",
                                "Could not connect", "Bad packet type", "Couldn't get work instructions"})
        EXPECT_FALSE(caseLog.Contains(wrong)) << wrong << "\n" << caseLog.Text();
    }
    EXPECT_EQ(vnxtest::FileExists(dir / "work/wudata_00.dat"), c.dataWritten);
    if (c.result == 0) {
      // The port named in the packet header wins over the one the unit was downloaded from.
      EXPECT_EQ(EntryServerPort(entry), 9999u);
      // The accepted case that expects this message is the one sent with deadline 0, so
      // hasDeadline must stay 0 there and be 1 for the other accepted units.
      bool deadline = std::string(c.message) != "- Deadline time not received.\n";
      EXPECT_EQ(entry.hasDeadline, deadline ? 1u : 0u);
    }
    // No reply may be left over: it would be served to the next case and shift all that follow. It
    // also proves that a refused unit was really asked for.
    EXPECT_EQ(server.Pending(), 0u);
  }
  EXPECT_EQ(vnxtest::FileExists(dir / "work/wudata_00.dat"), false);
}

// work/ that cannot be written: the unit is refused and the log names the
// file and the system's reason, whether the open or the write fails.
int failOpenErrno = 0, failWriteErrno = 0;
// Fails only for paths containing "wudata_", so other files still open while the seam is active.
// Setting errno matters because the expected log line quotes the system's reason.
int FailingOpen(const char* path, int flags, mode_t mode) {
  if (failOpenErrno && strstr(path, "wudata_")) {
    errno = failOpenErrno;
    return -1;
  }
  return v3FileSystemCalls()->open(path, flags, mode);
}
// There is no path to go by here, so while failWriteErrno is set every write made through the
// table fails, whatever the file.
ssize_t FailingWrite(int fd, const void* buffer, size_t n) {
  if (failWriteErrno) {
    errno = failWriteErrno;
    return -1;
  }
  return v3FileSystemCalls()->write(fd, buffer, n);
}

TEST_F(Exchange, UnwritableWorkFileLogsPathAndReason) {
  // The two failures give different results: -1 when the file cannot be opened, -2 when it opens
  // but the write fails.
  struct Case {
    int openErrno, writeErrno, result;
    const char* message;
  } cases[] = {
      {EROFS, 0, -1, "- Error: Could not write work/wudata_03.dat: Read-only file system\n"},
      {EACCES, 0, -1, "- Error: Could not write work/wudata_03.dat: Permission denied\n"},
      {0, ENOSPC, -2, "- Error: Could not write work/wudata_03.dat: No space left on device\n"},
  };
  PacketServer server;
  Configure({server.port(), vnxtest::FreePort()});
  // Starts from the real table, so only open and write are diverted and the other calls work as
  // usual.
  v3FileSystemTable table = *v3FileSystemCalls();
  table.open = FailingOpen;
  table.write = FailingWrite;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    vnxtest::LogCapture caseLog(3);
    server.Script(Assignment(kLoopback));
    server.Script(WorkReply(200, 4, kLoopback, 60, "abcd"));
    failOpenErrno = c.openErrno;
    failWriteErrno = c.writeErrno;
    vnxtest::ScopedFileSystemCalls fileSeam(&table);
    WorkQueue* queue = NewQueue();
    QueueEntry entry{};
    int result = GetWork(&entry, "work/wudata_03.dat", queue);
    // The real calls and the cleared error numbers come back before any check runs, so nothing but
    // GetWork meets the failing functions.
    fileSeam.Restore();
    failOpenErrno = failWriteErrno = 0;
    FreeQueue(queue);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(caseLog.Contains(c.message)) << caseLog.Text();
  }
}

// asknet is read from client.cfg, so each round writes and loads the configuration again. With it
// on, the download must end with netActive cleared and the line about disconnecting; with it off,
// netActive stays 1 and the other closing line appears.
TEST_F(Exchange, AsknetClearsNetActiveAfterADownload) {
  for (bool ask : {true, false}) {
    PacketServer server;
    Config c{server.port(), vnxtest::FreePort()};
    c.asknet = ask;
    Configure(c);
    vnxtest::LogCapture caseLog(9);
    server.Script(Assignment(kLoopback));
    server.Script(WorkReply(200, 3, kLoopback, 60, "xyz"));
    WorkQueue* queue = NewQueue();
    QueueEntry entry{};
    ASSERT_EQ(GetWork(&entry, "work/wudata_01.dat", queue), 0);
    FreeQueue(queue);
    EXPECT_EQ(settings.netActive.load(), ask ? 0u : 1u);
    EXPECT_EQ(caseLog.Contains("+ Connections closed: You may now disconnect\n"), ask);
    EXPECT_EQ(caseLog.Contains("+ Closed connections\n"), !ask);
  }
}

// Builds a finished unit as SendResults expects it. The address and port choose the server that
// gets the results; a finishedMark of 0 keeps a successful upload from raising the local count.
QueueEntry DoneEntry(uint32_t address, uint16_t port, uint32_t finishedMark) {
  QueueEntry e{};
  e.status = QUEUE_DONE;
  e.finishedMark = finishedMark;
  WorkHeaderSet32(e.unitHeader, WH_TYPE, 500);
  WorkHeaderSet32(e.unitHeader, WH_CORE_NUMBER, 0x78);
  WorkHeaderSet32(e.unitHeader, WH_SERVER_ADDRESS, address);
  WorkHeaderSet32(e.unitHeader, WH_SERVER_PORT, port);
  return e;
}

// A results reply is a bare header without payload; its type field carries the server's verdict.
std::string ResultsReply(uint32_t code) {
  WireHeaderFields f;
  f.type = code;
  return HttpResponse(200, WireWorkHeader(f));
}

// Replies about the unit itself give 22, while those about damaged or incomplete data, and an
// unknown type such as 401, give -1. Only 400 counts as success, and only then does the count rise
// and work/current.xyz disappear.
TEST_F(Exchange, EveryResultsReplyCodeHasItsResultAndMessages) {
  struct Case {
    uint32_t code;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {400, 0, {"+ Results successfully sent\n", "Thank you for your contribution to Vornex.\n"}},
      {404, 22, {"- Server reports problem with unit.\n"}},
      {420, 22, {"- Core version used on unit below what server demands.\n"}},
      {430, 22, {"- Core type used on unit not what server demands.\n"}},
      {434, 22, {"- Server has already received unit.\n"}},
      {440, 22, {"- Server reports deadline for unit has passed.\n"}},
      {444, -1,
       {"- Server reports digital signature does not match.\n",
        "  (May be due to corruption during network transmission or a corrupted file.)\n"}},
      {450, -1,
       {"- Server reports packet it received specified a data size of 0.\n",
        "  (May be due to corruption during network transmission or a corrupted file.)\n"}},
      {454, -1,
       {"- Server reports packet it received an incomplete payload.\n",
        "  (May be due to packet loss during network transmission or a corrupted file.)\n"}},
      {401, -1, {"- Unknown packet returned from server, expected ACK for results\n"}},
  };
  PacketServer server;
  // Neither assignment port has a server, which does no harm: results go to the address and port
  // held in the queue entry.
  Configure({vnxtest::FreePort(), vnxtest::FreePort(), ""});
  vnxtest::WriteFile(dir / "work/wuresults_03.dat", "RESULTS!");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    vnxtest::LogCapture caseLog(9);
    // Written again for every case because a 400 removes it, and the later cases must show that
    // they leave it in place.
    vnxtest::WriteFile(dir / "work/current.xyz", "xyz");
    uint32_t before = LocalCount();
    server.Script(ResultsReply(c.code));
    QueueEntry e = DoneEntry(kLoopback, server.port(), 1);
    EXPECT_EQ(SendResults(&e, "work/wuresults_03.dat"), c.result);
    std::string out = caseLog.Text();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the previous line was found, so the lines must also appear in the
      // listed order.
      at = out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << out;
    }
    EXPECT_EQ(LocalCount(), before + (c.result == 0 ? 1 : 0));
    EXPECT_EQ(vnxtest::FileExists(dir / "work/current.xyz"), c.result != 0);
    // The results file survives even a successful upload; SendResults does not delete it.
    EXPECT_TRUE(vnxtest::FileExists(dir / "work/wuresults_03.dat"));
  }
  // The upload itself, as the server received it.
  auto requests = server.Requests();
  // One request for each case: none of these replies makes SendResults send again by itself.
  ASSERT_EQ(requests.size(), std::size(cases));
  const std::string& b = requests[0].body;
  // The 512-byte header is followed directly by the 8 bytes of "RESULTS!", and the length field at
  // offset 12 must agree.
  ASSERT_EQ(b.size(), 512u + 8u);
  EXPECT_EQ(BodyBE(b, 0, 4), 300u);
  EXPECT_EQ(BodyBE(b, 4, 4), 0x78u);
  EXPECT_EQ(BodyBE(b, 8, 4), 324u);
  EXPECT_EQ(BodyBE(b, 12, 4), 8u);
  EXPECT_EQ(BodyBE(b, 84, 4), 2u);
  EXPECT_EQ(BodyBE(b, 88, 4), kLoopback);
  EXPECT_EQ(BodyText(b, 160, 64), "alice");
  EXPECT_EQ(BodyText(b, 224, 64), "0");  // no team configured
  EXPECT_EQ(BodyBE(b, 288, 8), kUserId + 2);
  EXPECT_EQ(BodyBE(b, 296, 8), 0u);
  EXPECT_EQ(BodyBE(b, 304, 4), 1u);
  EXPECT_EQ(BodyBE(b, 308, 4), 4u);
  EXPECT_EQ(BodyBE(b, 324, 4), 0u);
  EXPECT_EQ(b.substr(512), "RESULTS!");
}

// Separates results that can never be sent, which give -2 (an empty or missing file, or an entry
// without a server address), from a server that is not reachable now, which gives -1.
TEST_F(Exchange, ResultsThatCannotBeSentOrReachNoServer) {
  PacketServer server;
  Configure({vnxtest::FreePort(), vnxtest::FreePort()});
  vnxtest::WriteFile(dir / "work/empty.dat", "");
  vnxtest::WriteFile(dir / "work/some.dat", "abc");
  vnxtest::WriteFile(dir / "work/current.xyz", "xyz");
  QueueEntry good = DoneEntry(kLoopback, server.port(), 0);
  QueueEntry noServer = DoneEntry(0, server.port(), 0);
  QueueEntry closed = DoneEntry(kLoopback, vnxtest::FreePort(), 0);
  EXPECT_EQ(SendResults(&good, "work/empty.dat"), -2);
  EXPECT_EQ(SendResults(&good, "work/missing.dat"), -2);
  EXPECT_TRUE(log.Contains("- Error: Could not read results file work/missing.dat from disk\n"));
  EXPECT_EQ(SendResults(&noServer, "work/some.dat"), -2);
  EXPECT_TRUE(log.Contains("- Error: Results file corrupt\n"));
  // The -2 cases must be decided before any connection is made, although two of them name a server
  // that is listening.
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_EQ(SendResults(&closed, "work/some.dat"), -1);
  EXPECT_TRUE(log.Contains("+ Could not connect to Work Server (results)\n"));

  // A 400 for a unit the core did not finish: no count, current.xyz still goes.
  uint32_t before = LocalCount();
  server.Script(ResultsReply(400));
  EXPECT_EQ(SendResults(&good, "work/some.dat"), 0);
  EXPECT_EQ(LocalCount(), before);
  EXPECT_FALSE(vnxtest::FileExists(dir / "work/current.xyz"));
}

// A server that answers 503 is up but busy: each exchange says so in one
// line of its own, never as a failed connection or a failed request.
TEST_F(Exchange, ABusyServerIsNamedOnceAsBusy) {
  PacketServer primary, secondary;
  // Both ports have a live server here, so a fallback after the first 503 gets an answer too and
  // both names must appear in the log.
  Configure({primary.port(), secondary.port()});
  const std::string busy = HttpResponse(503, "busy");
  const char* const wrong[] = {"Couldn't send HTTP request", "Server answered HTTP", "Could not connect"};
  auto clean = [&wrong](vnxtest::LogCapture& capture) {
    for (const char* w : wrong) EXPECT_FALSE(capture.Contains(w)) << w << "\n" << capture.Text();
  };
  {
    SCOPED_TRACE("assignment");
    vnxtest::LogCapture capture(9);
    primary.Script(busy);
    secondary.Script(busy);
    AssignmentReply reply{};
    // The assignment call passes the busy code on to its caller, whereas RequestUserId below folds
    // it into -1 and only the log tells the difference.
    EXPECT_EQ(GetAssignment(&reply, 0.0f), PACKET_SERVER_BUSY);
    EXPECT_TRUE(capture.Contains("+ Assignment Server is busy (HTTP 503)\n")) << capture.Text();
    EXPECT_TRUE(capture.Contains("+ Assignment Server 2 is busy (HTTP 503)\n")) << capture.Text();
    clean(capture);
  }
  {
    SCOPED_TRACE("user ID");
    vnxtest::LogCapture capture(9);
    primary.Script(busy);
    secondary.Script(busy);
    EXPECT_EQ(RequestUserId(), -1);
    EXPECT_TRUE(capture.Contains("+ Primary Assignment Server is busy (HTTP 503)\n")) << capture.Text();
    EXPECT_TRUE(capture.Contains("+ Secondary Assignment Server is busy (HTTP 503)\n")) << capture.Text();
    clean(capture);
  }
  {
    SCOPED_TRACE("results");
    vnxtest::LogCapture capture(9);
    vnxtest::WriteFile(dir / "work/some.dat", "abc");
    primary.Script(busy);
    // The unit names the primary's port, so just one reply is scripted: results have no second
    // server to fall back to.
    QueueEntry done = DoneEntry(kLoopback, primary.port(), 1);
    EXPECT_EQ(SendResults(&done, "work/some.dat"), RESULTS_SERVER_BUSY);
    clean(capture);
  }
  EXPECT_EQ(primary.Pending(), 0u);
  EXPECT_EQ(secondary.Pending(), 0u);
}

// A 3 MiB file is sent as its first 2097152 bytes. The length field states the shortened size, and
// the call still returns 0, so the cut is not treated as an error.
TEST_F(Exchange, OversizedResultsAreCutAtTheLimit) {
  PacketServer server;
  Configure({vnxtest::FreePort(), vnxtest::FreePort()});
  vnxtest::WriteFile(dir / "work/big.dat", std::string(3 * 1024 * 1024, 'r'));
  server.Script(ResultsReply(400));
  QueueEntry e = DoneEntry(kLoopback, server.port(), 0);
  EXPECT_EQ(SendResults(&e, "work/big.dat"), 0);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), 512u + 2097152u);
  EXPECT_EQ(BodyBE(requests[0].body, 12, 4), 2097152u);
}

}  // namespace

namespace {

// The scripted server stands in for a proxy: the request line names the
// work server, and credentials go out only with a user name.
TEST_F(Exchange, PacketsGoThroughTheProxyWithCredentialsOnlyWithAUser) {
  PacketServer proxy;
  Configure({vnxtest::FreePort(), vnxtest::FreePort()});
  struct Case {
    const char* user;
    const char* password;
    bool authorization;
  } cases[] = {{"", "secret", false}, {"bob", "secret", true}};
  for (const Case& c : cases) {
    // With a proxy address set, the connection goes there, so the host name in the request below
    // is never looked up by this client; it only appears in the request line.
    settings.proxyAddress = kLoopback;
    settings.proxyPort = proxy.port();
    std::snprintf(settings.proxyUser, sizeof settings.proxyUser, "%s", c.user);
    std::snprintf(settings.proxyPassword, sizeof settings.proxyPassword, "%s", c.password);
    // Eight bytes, exactly the reply length that SendPacket is asked for below.
    proxy.Script(HttpResponse(200, "12345678"));
    char reply[8];
    const char request[4] = {1, 2, 3, 4};
    EXPECT_EQ(SendPacket("work.example", 8080, request, 4, reply, 8, 0, nullptr), 0);
  }
  // These settings outlive the test. Left set, they would send later requests to a proxy that no
  // longer exists.
  settings.proxyAddress = 0;
  settings.proxyPort = 0;
  settings.proxyUser[0] = settings.proxyPassword[0] = '\0';
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(requests[i].head.rfind("POST http://work.example:8080/ HTTP/1.1\r\n", 0), 0u) << requests[i].head;
    EXPECT_EQ(requests[i].head.find("Proxy-Authorization: Basic ") != std::string::npos, cases[i].authorization)
        << requests[i].head;
    EXPECT_EQ(requests[i].body, std::string("\x01\x02\x03\x04", 4));
  }
  // "bob:secret" in Base64.
  EXPECT_NE(requests[1].head.find("Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\n"), std::string::npos);
}

// Credentials set for a proxy that is not in use (it did not resolve, or
// the proxy is switched off) go nowhere: a direct request carries no
// Proxy-Authorization line.
TEST_F(Exchange, ProxyCredentialsAreNotSentWithoutAProxy) {
  PacketServer server;
  Configure({vnxtest::FreePort(), vnxtest::FreePort()});
  settings.proxyAddress = 0;
  settings.proxyPort = 0;
  std::snprintf(settings.proxyUser, sizeof settings.proxyUser, "%s", "bob");
  std::snprintf(settings.proxyPassword, sizeof settings.proxyPassword, "%s", "secret");
  server.Script(HttpResponse(200, "12345678"));
  char reply[8];
  const char request[4] = {1, 2, 3, 4};
  EXPECT_EQ(SendPacket("127.0.0.1", server.port(), request, 4, reply, 8, 0, nullptr), 0);
  settings.proxyUser[0] = settings.proxyPassword[0] = '\0';
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Searching for the shorter word rules out an ordinary Authorization line as well as the proxy
  // one.
  EXPECT_EQ(requests[0].head.find("Authorization"), std::string::npos) << requests[0].head;
}

// A payload read on a kept connection is bounded by one monotonic limit: a
// calendar clock step by an hour in the middle neither ends it early nor
// lets a trickle run on past it.
TEST_F(Exchange, PayloadLimitIgnoresCalendarClockSteps) {
  Configure({vnxtest::FreePort(), vnxtest::FreePort()});
  struct Case {
    int64_t step;
    bool inTime;
  } cases[] = {{3600, true}, {-3600, true}, {3600, false}, {-3600, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.step) + (k.inTime ? " in time" : " trickle"));
    vnxtest::SteppedCalendar calendar;
    const std::string payload(100, 'p');
    vnxtest::ScriptServer server([&](vnxtest::ScriptConnection& c) {
      c.ReadRequest(3000);
      // Content-Length 108 is the 8-byte reply plus the 100-byte payload. Two payload bytes go out
      // with the head, so the calendar steps while the payload is partly received.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 108\r\n\r\n12345678" + payload.substr(0, 2));
      c.Pause(100);
      calendar.Step(k.step);
      if (k.inTime) {
        // The remaining 98 bytes leave about 400 ms after the head, well inside the 1500 ms limit.
        // The connection then stays open for another second, so the read has to finish by its byte
        // count and not because the server closed.
        c.Pause(300);
        c.Send(payload.substr(2));
        c.Pause(1000);
      } else {
        // One byte every 50 ms makes the other 98 bytes take about 4.9 s. Data never stops coming,
        // so only a limit on the whole read, here 700 ms, can end it.
        c.Send(payload.substr(2), 1, 50);
      }
    });
    ASSERT_TRUE(server.ok());
    vnxtest::ScopedNetWaitLimit caseWait(k.inTime ? 1500 : 700);
    char reply[8];
    const char request[4] = {1, 2, 3, 4};
    ConnHandle handle{};
    // The 1 and the handle keep the connection open after the 8-byte reply, so doReadBytes can
    // fetch the payload from it. The other direct calls pass 0 and no handle.
    ASSERT_EQ(SendPacket("127.0.0.1", server.port(), request, 4, reply, 8, 1, &handle), 0);
    std::string got(100, '\0');
    const auto start = std::chrono::steady_clock::now();
    const int rc = doReadBytes(&handle, got.data(), 100, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    if (k.inTime) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(got, payload);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_GE(took, std::chrono::milliseconds(600));  // the first bytes came 100 ms in
      EXPECT_LT(took, std::chrono::milliseconds(2500));  // the trickle goes on for 5 s
    }
  }
}

// The news is server text on one log line: line breaks and terminal
// controls arrive as visible escapes, ordinary text as it is.
TEST_F(Exchange, NewsIsOneLogLineWithControlsShownAsEscapes) {
  // Printable text passes unchanged, including a percent sign and an accented letter in UTF-8. The
  // control 0x9b is escaped both as a lone byte and in its UTF-8 form. Its literals are split
  // because a hexadecimal escape would otherwise take in the digits "31" that follow.
  const struct {
    std::string news;
    std::string shown;
  } cases[] = {
      {"Welcome, volunteers! Caf\xc3\xa9 100%", "Welcome, volunteers! Caf\xc3\xa9 100%"},
      {"hi\n[12:00:00] + Results successfully sent", "hi\\n[12:00:00] + Results successfully sent"},
      {"\x1b]0;owned\x07\x1b[2Jcls\r", "\\x1b]0;owned\\x07\\x1b[2Jcls\\r"},
      {"8-bit CSI \x9b" "31m, UTF-8 CSI \xc2\x9b" "31m", "8-bit CSI \\x9b31m, UTF-8 CSI \\xc2\\x9b31m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    PacketServer primary;
    ASSERT_TRUE(primary.ok());
    Configure({primary.port(), vnxtest::FreePort()});
    primary.Script(Assignment(kLoopback, c.news));
    vnxtest::LogCapture caseLog(3);
    AssignmentReply reply{};
    ASSERT_EQ(GetAssignment(&reply, 0.5f), 0);
    const std::string text = caseLog.Text();
    EXPECT_NE(text.find("+ News From Vornex: " + c.shown + "\n"), std::string::npos) << text;
    // The second case carries a line break and a made-up timestamp; the timestamp may appear only
    // in the middle of the news line, never at the start of a line.
    EXPECT_EQ(text.find("\n[12:00:00]"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
  }
}

}  // namespace
