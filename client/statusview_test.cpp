// The status view reads a client directory from outside: the lock a running
// client holds (taken here by a separate process, as a client takes it),
// queue.dat through the queue's decoder, the progress records, and the user
// and machine ID; it never follows a planted link, never blocks on a FIFO,
// never writes, and describes a damaged queue instead of failing. The three
// printers (people, JSON, Prometheus) show the same facts, user IDs in
// hexadecimal as the client's log writes them.
#include "client/statusview.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/queue_fixture.h"
#include "testing/lock_holder.h"
#include "testing/support.h"

namespace {

using vnxtest::MakeEntry;
using vnxtest::NowSeconds;
using vnxtest::TempDir;
using vnxtest::UnitSpec;

// Stores q in its encoded form, so that reading the directory back exercises the real decoder. The
// caller keeps ownership of q.
void WriteQueue(const std::string& dir, const WorkQueue& q) {
  uint8_t image[QUEUE_FILE_SIZE];
  EncodeQueue(q, image);
  vnxtest::WriteFile(dir + "/queue.dat", std::string(reinterpret_cast<char*>(image), sizeof image));
}

// Fills a zeroed record with just the name and the two step counts, from which the view works out
// a percentage: 84 of 200 steps reads as 42. A second call for the same slot replaces the record,
// which the JSON test relies on.
void WriteProgress(const std::string& dir, uint32_t slot, const std::string& name, uint32_t total,
                   uint32_t done) {
  std::string rec(PROGRESS_RECORD_SIZE, '\0');
  // A longer name is cut to PROGRESS_NAME_SIZE so the copy stays inside its field. A name that
  // fills the field gets no terminating zero there.
  memcpy(&rec[PROGRESS_NAME], name.data(), std::min(name.size(), PROGRESS_NAME_SIZE));
  vnxtest::PutLE32(rec, PROGRESS_TOTAL, total);
  vnxtest::PutLE32(rec, PROGRESS_COMPLETED, done);
  // The result is ignored because the second record written to a directory finds work/ already
  // present.
  mkdir((dir + "/work").c_str(), 0755);
  char name_[64];
  snprintf(name_, sizeof name_, CORE_PROGRESS_FORMAT, "", unsigned(slot));
  vnxtest::WriteFile(dir + "/work/" + name_, rec);
}

std::string Text(const DirStatus& d, v3Time now) {
  char* buf = nullptr;
  size_t size = 0;
  // The stream sets buf and size only when it is flushed or closed, so fclose must come before
  // they are read. The buffer then belongs to the caller, who copies and frees it.
  FILE* f = open_memstream(&buf, &size);
  PrintDirStatus(f, d, now);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

std::string Json(const DirStatus* d, uint32_t n, v3Time now, bool prometheus = false) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (prometheus) PrintStatusPrometheus(f, d, n, now);
  else PrintStatusJson(f, d, n, now);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

// A directory as a client leaves it: ID, machine ID 3, three units.
class StatusDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // One clock reading serves both the stored times and the printing, so the expected ages cannot
    // drift while a test runs.
    now_ = v3Time{NowSeconds(), 0};
    // The capital in the key and the blanks around key and value must not matter: the tests expect
    // machine ID 3 from this line.
    vnxtest::WriteFile(dir_ / "client.cfg", "[settings]\nusername=alice\n Machineid = 3 \n\n[http]\nactive=no\n");
    std::string id(8, '\0');
    // The user ID is eight little-endian bytes. This value is 81985529216486895 in decimal, the
    // form both outputs are expected to show.
    vnxtest::PutLE64(id, 0, 0x0123456789abcdefULL);
    vnxtest::WriteFile(dir_ / "machinedependent.dat", id);
    WorkQueue* q = NewQueue();
    ASSERT_NE(q, nullptr);
    UnitSpec running;
    running.downloadSeconds = now_.seconds - 3725;  // 1h 02m 05s ago
    // Three days are 259200 s. With 3725 s gone, 255475 s remain, which the text shows as 2d 22h
    // left.
    running.deadlineSeconds = 3 * 86400;
    running.coreNumber = 0x1a;
    q->entries[2] = MakeEntry(running);
    // The copy shares the download time and core of the first unit. With a deadline of 60 s it is
    // 3665 s late, shown as 1h 01m overdue.
    UnitSpec done = running;
    done.status = QUEUE_DONE;
    done.deadlineSeconds = 60;  // passed 3665 s ago
    q->entries[5] = MakeEntry(done);
    UnitSpec fetching;
    fetching.status = QUEUE_FETCHING;
    q->entries[7] = MakeEntry(fetching);
    // A zero time means the unit has not been downloaded, and the JSON test expects null for it.
    q->entries[7].downloadTime = v3Time{0, 0};
    // Names slot 2 as the current unit. This alone does not make it active; the view also needs a
    // client holding the lock.
    q->currentIndex = 2;
    WriteQueue(dir_.path(), *q);
    FreeQueue(q);
    WriteProgress(dir_.path(), 2, "p4_nbody_7", 200, 84);
    WriteProgress(dir_.path(), 5, "p4_nbody_3", 200, 200);
  }
  TempDir dir_;
  v3Time now_{};
};

TEST_F(StatusDir, ReadsUnitsProgressIdentityAndTheRunningClient) {
  DirStatus d{};
  ASSERT_EQ(ReadDirStatus(dir_.path().c_str(), &d), 0);
  EXPECT_EQ(d.client, 0) << "no lock file: no client";
  EXPECT_EQ(d.hasUserId, 1);
  EXPECT_EQ(d.userId, 0x0123456789abcdefULL);
  EXPECT_EQ(d.machineId, 3);
  ASSERT_EQ(d.queueState, STATUS_QUEUE_OK) << d.queueNote;
  ASSERT_EQ(d.unitCount, 3u);
  EXPECT_EQ(d.units[0].slot, 2u);
  EXPECT_EQ(d.units[0].status, QUEUE_READY) << "only a running client works on a unit";
  EXPECT_STREQ(d.units[0].name, "p4_nbody_7");
  EXPECT_EQ(d.units[0].progress, 42);
  EXPECT_EQ(d.units[0].core, 0x1au);
  EXPECT_STREQ(d.units[0].coreName, "Kepler");
  EXPECT_EQ(d.units[0].unsent, 0);
  EXPECT_EQ(d.units[1].slot, 5u);
  EXPECT_EQ(d.units[1].unsent, 1);
  EXPECT_EQ(d.units[1].progress, 100);
  EXPECT_EQ(d.units[2].status, QUEUE_FETCHING);
  EXPECT_EQ(d.units[2].progress, -1) << "no progress record";
  EXPECT_EQ(DirIsIdle(d), 0) << "results wait to be sent";

  const std::string text = Text(d, now_);
  EXPECT_STREQ(d.instance, "") << "not an instance directory of the service";
  EXPECT_EQ(text.find("Directory " + dir_.path() + ": no client running; user ID 123456789ABCDEF, machine ID 3\n"), 0u)
      << text;
  EXPECT_NE(text.find("\n  02 READY"), std::string::npos) << text;
  EXPECT_NE(text.find("p4_nbody_7"), std::string::npos) << text;
  EXPECT_NE(text.find("42%  downloaded 1h 02m ago"), std::string::npos) << text;
  EXPECT_NE(text.find("(2d 22h left)"), std::string::npos) << text;
  EXPECT_NE(text.find("(1h 01m overdue)  results wait to be sent\n"), std::string::npos) << text;

  // A client holding the lock (from another process, as the kernel reports
  // only other processes' locks): running, its pid, and the current READY
  // unit is the one it computes.
  vnxtest::LockHolder holder(dir_.path());
  ASSERT_TRUE(holder.ok());
  const std::string before = vnxtest::ReadFile(dir_ / "queue.dat");
  ASSERT_EQ(ReadDirStatus(dir_.path().c_str(), &d), 0);
  EXPECT_EQ(d.client, 1);
  EXPECT_EQ(d.clientPid, long(holder.pid()));
  EXPECT_EQ(d.units[0].status, QUEUE_ACTIVE);
  EXPECT_NE(Text(d, now_).find("client running, pid " + std::to_string(holder.pid()) + ";"), std::string::npos);
  EXPECT_EQ(vnxtest::ReadFile(dir_ / "queue.dat"), before) << "the view never writes";
}

TEST_F(StatusDir, JsonDocumentParses) {
  const std::string python = vnxtest::FindProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed to parse the document";
  // Names with quotes, backslashes and bytes outside ASCII must not break it.
  WriteProgress(dir_.path(), 2, "a\"b\\c\x01\xe9", 10, 5);
  DirStatus d[3]{};
  ReadDirStatus(dir_.path().c_str(), &d[0]);
  TempDir empty;
  ReadDirStatus(empty.path().c_str(), &d[1]);
  // An instance directory: its number is a number, as machineId is.
  ASSERT_EQ(mkdir((empty / "17").c_str(), 0755), 0);
  ReadDirStatus((empty / "17").c_str(), &d[2]);
  vnxtest::WriteFile(empty / "status.json", Json(d, 3, now_));
  std::string out;
  int rc = vnxtest::Shell(
      "'" + python + "' -c 'import json,sys; d=json.load(open(sys.argv[1]))[\"directories\"]; "
      "u=d[0][\"units\"]; print(d[0][\"userId\"], d[0][\"machineId\"], d[0][\"client\"][\"running\"], len(u), "
      "u[0][\"slot\"], u[0][\"progress\"], repr(u[0][\"name\"]), u[0][\"leftSeconds\"] > 0, u[1][\"unsent\"], "
      "u[1][\"leftSeconds\"] < 0, u[2][\"downloaded\"], d[1][\"queue\"][\"state\"], d[1][\"units\"], "
      "d[0][\"instance\"], repr(d[2][\"instance\"]), repr(d[0][\"machineId\"]))' '" +
          (empty / "status.json") + "' 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "123456789ABCDEF 3 False 3 2 50 'a\"b\\\\c\\x01é' True True True None missing [] None 17 3\n") << out;
}

// The Prometheus text of the same directory: every family once with its
// HELP and TYPE, the units by state, the current unit's progress and time
// left, the results waiting, the client holding the lock and the hex ID.
TEST_F(StatusDir, PrometheusTextShowsTheSameFacts) {
  vnxtest::LockHolder holder(dir_.path());
  ASSERT_TRUE(holder.ok());
  DirStatus d[2]{};
  ReadDirStatus(dir_.path().c_str(), &d[0]);
  // An instance directory whose name needs every escape of a label value,
  // whose queue is damaged (no counts) and whose lock cannot be read.
  const std::string odd = dir_ / "a\"b\\c\nd\xff\xc3\xa9";
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((odd + "/7").c_str(), 0755), 0);
  vnxtest::WriteFile(odd + "/7/queue.dat", "short");
  ASSERT_EQ(mkdir((odd + "/7/client.lock").c_str(), 0755), 0);
  ReadDirStatus((odd + "/7").c_str(), &d[1]);
  const std::string text = Json(d, 2, now_, true);
  const std::string a = "{dir=\"" + dir_.path() + "\"";
  const std::string b = "{dir=\"" + dir_.path() + "/a\\\"b\\\\c\\nd?\xc3\xa9/7\"";
  const std::string expected =
      "# HELP vornex_client_info A client directory: its instance number of the service, user ID (hexadecimal, as "
      "the log writes it) and machine ID, where known. Always 1.\n"
      "# TYPE vornex_client_info gauge\n"
      "vornex_client_info" + a + ",user_id=\"123456789ABCDEF\",machine_id=\"3\"} 1\n"
      "vornex_client_info" + b + ",instance_number=\"7\"} 1\n"
      "# HELP vornex_client_running 1 when a client holds the directory (its lock on client.lock), 0 when none "
      "does; absent when client.lock cannot be read.\n"
      "# TYPE vornex_client_running gauge\n"
      "vornex_client_running" + a + "} 1\n"
      "# HELP vornex_queue_state How far queue.dat could be read: 1 for the directory's state (ok, missing, "
      "unreadable, damaged or old), 0 for the others.\n"
      "# TYPE vornex_queue_state gauge\n"
      "vornex_queue_state" + a + ",state=\"ok\"} 1\n"
      "vornex_queue_state" + a + ",state=\"missing\"} 0\n"
      "vornex_queue_state" + a + ",state=\"unreadable\"} 0\n"
      "vornex_queue_state" + a + ",state=\"damaged\"} 0\n"
      "vornex_queue_state" + a + ",state=\"old\"} 0\n"
      "vornex_queue_state" + b + ",state=\"ok\"} 0\n"
      "vornex_queue_state" + b + ",state=\"missing\"} 0\n"
      "vornex_queue_state" + b + ",state=\"unreadable\"} 0\n"
      "vornex_queue_state" + b + ",state=\"damaged\"} 1\n"
      "vornex_queue_state" + b + ",state=\"old\"} 0\n"
      "# HELP vornex_queue_units Occupied queue slots by state (ACTIVE: the unit the running client works on).\n"
      "# TYPE vornex_queue_units gauge\n"
      "vornex_queue_units" + a + ",state=\"ready\"} 0\n"
      "vornex_queue_units" + a + ",state=\"active\"} 1\n"
      "vornex_queue_units" + a + ",state=\"done\"} 1\n"
      "vornex_queue_units" + a + ",state=\"fetching\"} 1\n"
      "# HELP vornex_results_waiting Finished units whose results wait to be sent.\n"
      "# TYPE vornex_results_waiting gauge\n"
      "vornex_results_waiting" + a + "} 1\n"
      "# HELP vornex_current_unit_progress_ratio Progress of the unit the client works on (or resumes at its "
      "next start), 0 to 1, from the core's progress record; absent when there is no such unit or record.\n"
      "# TYPE vornex_current_unit_progress_ratio gauge\n"
      "vornex_current_unit_progress_ratio" + a + "} 0.42\n"
      "# HELP vornex_current_unit_time_left_seconds Seconds until the current unit's deadline, negative once it "
      "has passed; absent when it has none.\n"
      "# TYPE vornex_current_unit_time_left_seconds gauge\n"
      "vornex_current_unit_time_left_seconds" + a + "} " + std::to_string(3 * 86400 - 3725) + "\n";
  EXPECT_EQ(text, expected);
}

// A directory is named as people read it: "." and "../2" are the absolute
// directory, and a numbered one is an instance of the service.
TEST(StatusView, RelativeDirectoriesAreShownResolved) {
  TempDir base;
  mkdir((base / "2").c_str(), 0755);
  mkdir((base / "3").c_str(), 0755);
  char real[PATH_MAX];
  ASSERT_NE(realpath(base.path().c_str(), real), nullptr);
  vnxtest::ScopedChdir in(base / "2");
  for (const char* given : {".", "./", "../2", "../3/../2"}) {
    DirStatus d{};
    ASSERT_EQ(ReadDirStatus(given, &d), 0);
    EXPECT_EQ(std::string(d.dir), std::string(real) + "/2") << given;
    EXPECT_STREQ(d.instance, "2") << given;
    EXPECT_EQ(Text(d, v3Time{NowSeconds(), 0}).find("Instance 2 (" + std::string(real) + "/2): no client running"),
              0u)
        << given;
  }
  // An absolute path stays as given; "20x" and "0" are no instance numbers.
  for (const char* name : {"20x", "0"}) {
    mkdir((base / name).c_str(), 0755);
    DirStatus d{};
    ReadDirStatus((base / name).c_str(), &d);
    EXPECT_EQ(std::string(d.dir), base / name);
    EXPECT_STREQ(d.instance, "") << name;
  }
}

// Every way a directory can be other than a client leaves it: described on
// its line, nothing followed, nothing blocks, and only a directory without
// unsent results and without a client counts as idle.
TEST(StatusView, DamagedMissingAndPlantedFilesAreDescribed) {
  // One damaged or unusual directory and what the view must report for it. make is a plain
  // function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* what;
    void (*make)(const std::string& dir);
    int queueState;
    const char* note;  // part of the note
    int idle;
  };
  // Static so that the link case can name it without a capture.
  static std::string victim;
  TempDir outside;
  victim = outside / "queue.dat";
  {
    // The link target is a valid queue holding one unit. If the view followed the link, the state
    // would be OK and the unit count 1, and the case would fail.
    WorkQueue* q = NewQueue();
    q->entries[0] = MakeEntry(UnitSpec{});
    WriteQueue(outside.path(), *q);
    FreeQueue(q);
  }
  // A missing queue and a valid one without units are idle. Damaged, old or unreadable queues are
  // not, since they may hide results waiting to be sent.
  const Case cases[] = {
      {"no queue", [](const std::string&) {}, STATUS_QUEUE_MISSING, "no queue.dat", 1},
      {"an empty queue", [](const std::string& d) { vnxtest::WriteFile(d + "/queue.dat", ""); },
       STATUS_QUEUE_DAMAGED, "0 bytes, 7016 expected", 0},
      {"a short queue",
       [](const std::string& d) { vnxtest::WriteFile(d + "/queue.dat", std::string(100, '\x01') + std::string(100, 0)); },
       STATUS_QUEUE_DAMAGED, "200 bytes", 0},
      {"a long queue",
       [](const std::string& d) {
         // The version is correct, so the nine surplus bytes are the only fault.
         std::string image(QUEUE_FILE_SIZE + 9, '\0');
         vnxtest::PutLE32(image, 0, QUEUE_VERSION);
         vnxtest::WriteFile(d + "/queue.dat", image);
       },
       STATUS_QUEUE_DAMAGED, "more than 7016 bytes", 0},
      {"an old layout",
       [](const std::string& d) {
         // This size is also wrong for the current layout, but the version must decide, so the
         // result is OLD and not DAMAGED.
         std::string image(7012, '\0');
         vnxtest::PutLE32(image, 0, 3);
         vnxtest::WriteFile(d + "/queue.dat", image);
       },
       STATUS_QUEUE_OLD, "version 3", 0},
      {"a planted link", [](const std::string& d) { (void)!symlink(victim.c_str(), (d + "/queue.dat").c_str()); },
       STATUS_QUEUE_UNREADABLE, "symbolic link", 0},
      {"a FIFO", [](const std::string& d) { mkfifo((d + "/queue.dat").c_str(), 0600); }, STATUS_QUEUE_UNREADABLE,
       "not a regular file", 0},
      {"a directory", [](const std::string& d) { mkdir((d + "/queue.dat").c_str(), 0700); },
       STATUS_QUEUE_UNREADABLE, "not a regular file", 0},
      {"a queue with no units",
       [](const std::string& d) {
         WorkQueue* q = NewQueue();
         WriteQueue(d, *q);
         FreeQueue(q);
       },
       STATUS_QUEUE_OK, "", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.make(dir.path());
    // Planted links at the ID and the lock lead nowhere either.
    (void)!symlink((outside / "queue.dat").c_str(), (dir / "machinedependent.dat").c_str());
    DirStatus d{};
    // The read returns 0 even for a damaged queue; the trouble is reported in queueState and
    // queueNote. For the FIFO, which has no writer, a blocking open would hang here.
    ASSERT_EQ(ReadDirStatus(dir.path().c_str(), &d), 0) << c.what;
    EXPECT_EQ(d.queueState, c.queueState) << c.what << ": " << d.queueNote;
    EXPECT_NE(std::string(d.queueNote).find(c.note), std::string::npos) << c.what << ": " << d.queueNote;
    EXPECT_EQ(d.unitCount, 0u) << c.what;
    EXPECT_EQ(d.hasUserId, 0) << c.what;
    EXPECT_EQ(DirIsIdle(d), c.idle) << c.what;
    const std::string text = Text(d, v3Time{NowSeconds(), 0});
    EXPECT_NE(text.find("no user ID yet, machine ID unknown\n"), std::string::npos) << c.what << ": " << text;
    if (c.queueState != STATUS_QUEUE_OK)
      EXPECT_NE(text.find(std::string("  ") + d.queueNote + "\n"), std::string::npos) << c.what << ": " << text;
    else
      EXPECT_NE(text.find("  no units\n"), std::string::npos) << text;
  }
}

// Takes one directory through the three answers of ReadClientLock: 0 for no client, 1 for a
// running one, -1 when it cannot tell.
TEST(StatusView, LockFileStates) {
  TempDir dir;
  long pid = -1;
  EXPECT_EQ(ReadClientLock(dir.path().c_str(), &pid), 0) << "no file: no client";
  // A file left by a client that has ended: nobody holds the lock.
  vnxtest::WriteFile(dir / "client.lock", "12345\n");
  // The number left in the file does not count as a client; only a held lock does.
  EXPECT_EQ(ReadClientLock(dir.path().c_str(), &pid), 0);
  {
    // The inner scope ends the holder before the next check outside it, which expects the lock to
    // be free again.
    vnxtest::LockHolder holder(dir.path());
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(ReadClientLock(dir.path().c_str(), &pid), 1);
    EXPECT_EQ(pid, long(holder.pid()));
    DirStatus d{};
    ReadDirStatus(dir.path().c_str(), &d);
    EXPECT_EQ(d.client, 1);
    EXPECT_EQ(DirIsIdle(d), 0) << "a running client may fetch or finish a unit at any moment";
  }
  EXPECT_EQ(ReadClientLock(dir.path().c_str(), &pid), 0) << "the holder has gone";
  // A link in place of the lock file is not followed: cannot tell.
  TempDir other;
  // A live client holds the link's target, so following the link would give 1 instead of the
  // expected -1.
  vnxtest::LockHolder elsewhere(other.path());
  ASSERT_TRUE(elsewhere.ok());
  // symlink fails when the name exists, so the old lock file has to go first.
  unlink((dir / "client.lock").c_str());
  ASSERT_EQ(symlink((other / "client.lock").c_str(), (dir / "client.lock").c_str()), 0);
  EXPECT_EQ(ReadClientLock(dir.path().c_str(), &pid), -1);
  DirStatus d{};
  ReadDirStatus(dir.path().c_str(), &d);
  // An unknown client counts as busy, so --check-idle does not report success on a guess.
  EXPECT_EQ(DirIsIdle(d), 0);
  EXPECT_NE(Text(d, v3Time{NowSeconds(), 0}).find("client unknown"), std::string::npos);
}

}  // namespace
