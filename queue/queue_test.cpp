// queue.dat layout, loading and conversion of the older layouts, saving,
// the circular search, the single-slot release, the start-up check and the
// queue lock.
#include "queue/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "client/corerun.h"
#include "testing/queue_fixture.h"
#include "testing/v3_seams.h"
#include "v3/file.h"
#include "testing/support.h"

using namespace vnxtest;

namespace {

// Encodes an entry as it is stored, so that tests compare whole entries byte by byte without
// depending on padding in the struct.
std::string EntryBytes(const QueueEntry& e) {
  std::string out(QUEUE_ENTRY_SIZE, '\0');
  EncodeEntry(e, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// A current-layout image full of arbitrary bytes, with valid statuses.
std::string RandomImage(uint32_t version, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string image(QUEUE_FILE_SIZE, '\0');
  for (char& c : image) c = char(rng());
  PutLE32(image, QF_VERSION, version);
  PutLE32(image, QF_CURRENT_INDEX, 6);
  // Status 3, ACTIVE, is left out of the cycle: a save stores it as READY, so the file could not
  // come back byte for byte.
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
    uint32_t status = std::vector<uint32_t>{0, 1, 2, 4}[i % 4];
    PutLE32(image, QF_ENTRIES + i * QUEUE_ENTRY_SIZE + QE_STATUS, status);
  }
  // 0.625 is 5/8 and exact in binary, so it survives loading and saving unchanged; random bits
  // could form a NaN, which never compares equal.
  float f = 0.625f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  PutLE32(image, QF_PERF_FRACTION, bits);
  PutLE32(image, QF_PERF_SAMPLES, 3);
  return image;
}

// Queue files are named relative to the current directory, so each test runs in a directory of its
// own. cd is built from dir.path(), so dir must stay declared before it.
class QueueFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedChdir cd{dir.path()};
};

TEST_F(QueueFileTest, CurrentLayoutsRoundTripByteForByte) {
  // 324 is the first version loaded without conversion. 325 and 1000 show that a higher number is
  // accepted too and written back as it was read, not reset to 324.
  for (uint32_t version : {324u, 325u, 1000u}) {
    SCOPED_TRACE(version);
    std::string image = RandomImage(version, version);
    WriteFile("queue.dat", image);
    LogCapture log(3);
    WorkQueue* q = LoadQueue();
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(log.Contains("converting"));
    EXPECT_TRUE(log.Contains("Loaded queue successfully.\n"));
    EXPECT_EQ(q->version, version);
    EXPECT_EQ(q->currentIndex, 6u);
    EXPECT_FLOAT_EQ(q->perfFraction, 0.625f);
    EXPECT_EQ(q->perfSamples, 3u);
    ASSERT_EQ(SaveQueue(q), 0);
    EXPECT_EQ(ReadFile("queue.dat"), image);
    FreeQueue(q);
  }
}

TEST_F(QueueFileTest, FieldsSitAtTheirOffsets) {
  WorkQueue* q = NewQueue();
  ASSERT_NE(q, nullptr);
  q->currentIndex = 7;
  q->perfFraction = 0.5f;
  q->perfSamples = 2;
  UnitSpec u;
  u.status = QUEUE_DONE;
  // Eight different bytes make the order visible: the low word 0x05060708 must land at entry
  // offset 4 and the high word 0x01020304 at offset 8.
  u.downloadSeconds = 0x0102030405060708;
  // A negative value shows that the seconds keep all 64 bits: -2 is stored as FFFFFFFE followed by
  // FFFFFFFF.
  u.completionSeconds = -2;
  u.deadlineSeconds = 86400;
  u.coreNumber = 0xAB;
  u.serverAddress = 0xC0A80001;
  u.serverPort = 8081;
  u.finishedMark = 1;
  QueueEntry& e = q->entries[3];
  e = MakeEntry(u);
  e.completionTime.fraction = 0x8000000000000000ULL;
  std::memset(e.coreLocation, 'L', QE_CORE_LOCATION_SIZE);  // a field without a terminator
  e.coreFlags = 0x5A;
  ASSERT_EQ(SaveQueue(q), 0);
  std::string f = ReadFile("queue.dat");
  ASSERT_EQ(f.size(), QUEUE_FILE_SIZE);
  // Slot 3 starts at 8 + 3 * 700 = 2108.
  size_t b = QF_ENTRIES + 3 * QUEUE_ENTRY_SIZE;
  EXPECT_EQ(GetLE32(f, 0), 324u);
  EXPECT_EQ(GetLE32(f, 4), 7u);
  EXPECT_EQ(GetLE32(f, 7008), 0x3F000000u);  // 0.5 as IEEE single
  EXPECT_EQ(GetLE32(f, 7012), 2u);
  EXPECT_EQ(GetLE32(f, b + 0), QUEUE_DONE);
  EXPECT_EQ(GetLE32(f, b + 4), 0x05060708u);
  EXPECT_EQ(GetLE32(f, b + 8), 0x01020304u);
  EXPECT_EQ(GetLE32(f, b + 20), 0xFFFFFFFEu);  // seconds -2, then the fraction
  EXPECT_EQ(GetLE32(f, b + 24), 0xFFFFFFFFu);
  EXPECT_EQ(GetLE32(f, b + 32), 0x80000000u);
  EXPECT_EQ(GetLE32(f, b + 36), 1u);
  EXPECT_EQ(GetLE32(f, b + 40), 1u);
  // The location fills offsets 44 to 170 and the flags byte follows at 171, so a terminator
  // written after 127 characters would overwrite the flags.
  EXPECT_EQ(f.substr(b + 44, 127), std::string(127, 'L'));
  EXPECT_EQ(uint8_t(f[b + 171]), 0x5A);
  // 500 here and Kepler below are not set in this test; they come with the UnitSpec and MakeEntry
  // defaults.
  EXPECT_EQ(GetLE32(f, b + 172), 500u);
  EXPECT_EQ(GetLE32(f, b + 176), 0xABu);
  EXPECT_EQ(GetLE32(f, b + 260), 0xC0A80001u);
  EXPECT_EQ(GetLE32(f, b + 264), 8081u);
  EXPECT_EQ(f.substr(b + 268, 6), "Kepler");
  EXPECT_EQ(GetLE32(f, b + 492), 86400u);
  // The absolute deadline is download time plus allowed seconds. Only its low word is compared:
  // 0x05060708 + 0x15180 = 0x05075888, with no carry into the high word.
  EXPECT_EQ(GetLE32(f, b + 684), uint32_t(0x05060708 + 86400));

  WorkQueue* back = LoadQueue();
  ASSERT_NE(back, nullptr);
  // The 127-character location reads back whole and still ends in a zero.
  EXPECT_EQ(std::string(back->entries[3].coreLocation), std::string(127, 'L'));
  EXPECT_EQ(EntryBytes(back->entries[3]), EntryBytes(e));
  FreeQueue(back);
  FreeQueue(q);
}

TEST_F(QueueFileTest, ActiveIsSavedAsReady) {
  WorkQueue* q = NewQueue();
  q->entries[1] = MakeEntry({.status = QUEUE_ACTIVE, .downloadSeconds = 100});
  q->entries[2] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = 200});
  std::string active = EntryBytes(q->entries[1]);
  ASSERT_EQ(SaveQueue(q), 0);
  EXPECT_EQ(q->entries[1].status, QUEUE_ACTIVE);  // the running unit stays running
  std::string f = ReadFile("queue.dat");
  // The stored entry may differ from the one in memory in the status word alone.
  std::string stored = active;
  PutLE32(stored, QE_STATUS, QUEUE_READY);
  EXPECT_EQ(f.substr(QF_ENTRIES + 1 * QUEUE_ENTRY_SIZE, QUEUE_ENTRY_SIZE), stored);
  EXPECT_EQ(GetLE32(f, QF_ENTRIES + 2 * QUEUE_ENTRY_SIZE), QUEUE_DONE);
  FreeQueue(q);
}

// A save replaces the file as a whole: whoever still holds the old file sees
// it complete and unchanged, and no temporary is left behind.
TEST_F(QueueFileTest, SaveReplacesTheFileAtomically) {
  WorkQueue* q = NewQueue();
  q->currentIndex = 1;
  ASSERT_EQ(SaveQueue(q), 0);
  std::string before = ReadFile("queue.dat");
  // A hard link keeps the old file reachable under a second name. Writing queue.dat in place would
  // change what old-link shows; putting a new file under the name does not.
  ASSERT_EQ(::link("queue.dat", "old-link"), 0);
  q->currentIndex = 2;
  q->entries[5] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 5});
  ASSERT_EQ(SaveQueue(q), 0);
  EXPECT_EQ(ReadFile("old-link"), before);
  std::string after = ReadFile("queue.dat");
  EXPECT_EQ(after.size(), QUEUE_FILE_SIZE);
  EXPECT_EQ(GetLE32(after, 4), 2u);
  std::string listing;
  // -A lists names that start with a dot as well, so a hidden temporary would also be noticed.
  Shell("ls -A", &listing);
  EXPECT_EQ(listing, "old-link\nqueue.dat\n");
  FreeQueue(q);
}

TEST_F(QueueFileTest, SaveFailureIsReported) {
  WorkQueue* q = NewQueue();
  ASSERT_EQ(::mkdir("queue.dat", 0755), 0);  // nothing can replace a directory
  EXPECT_EQ(SaveQueue(q), -1);
  FreeQueue(q);
}

// The disk fills during a save: the file layer's writes are cut to pieces
// of 1000 bytes and the Nth piece finds no room. Every such save reports
// failure and leaves the previous queue.dat whole, with no temporary beside
// it; once every piece finds room the new queue is saved.
namespace full_disk {
// Plain globals, because the call table holds an ordinary function pointer that cannot carry
// state. Both must be set before each save.
int writes;
int failAt;
ssize_t Write(int fd, const void* buffer, size_t n) {
  // Counts from 1, so failAt 1 refuses the very first piece. The comma expression sets errno and
  // then yields -1, as a failing write does.
  if (++writes == failAt) return errno = ENOSPC, -1;
  // A short count is a legal result of write, so the file layer has to go on with the remaining
  // bytes itself.
  return v3FileSystemCalls()->write(fd, buffer, n < 1000 ? n : 1000);
}
}  // namespace full_disk

TEST_F(QueueFileTest, AFullDiskAtAnyWriteOfASaveKeepsTheOldFile) {
  WorkQueue* q = NewQueue();
  q->currentIndex = 3;
  q->entries[1] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 11});
  ASSERT_EQ(SaveQueue(q), 0);
  const std::string before = ReadFile("queue.dat");
  q->currentIndex = 7;
  q->entries[1].status = QUEUE_DONE;
  q->entries[4] = MakeEntry({.status = QUEUE_READY, .downloadSeconds = 44});

  // Rounds up: 7016 bytes make (7016 + 999) / 1000 = 8 pieces, seven full ones and one of 16
  // bytes.
  const int pieces = int((QUEUE_FILE_SIZE + 999) / 1000);
  v3FileSystemTable full = *v3FileSystemCalls();
  full.write = full_disk::Write;
  // The last round sets failAt to 9, a piece that is never written, and so covers the successful
  // save.
  for (int failAt = 1; failAt <= pieces + 1; ++failAt) {
    SCOPED_TRACE(failAt);
    full_disk::writes = 0;
    full_disk::failAt = failAt;
    vnxtest::ScopedFileSystemCalls fileSeam(&full);
    const int rc = SaveQueue(q);
    // Taken out before the checks, which use files themselves and must neither be counted nor run
    // out of room.
    fileSeam.Restore();
    std::string listing;
    Shell("ls -A", &listing);
    EXPECT_EQ(listing, "queue.dat\n");
    if (failAt <= pieces) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(full_disk::writes, failAt);  // nothing written after the failure
      EXPECT_EQ(ReadFile("queue.dat"), before);
      WorkQueue* loaded = LoadQueue();
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(loaded->currentIndex, 3u);
      EXPECT_EQ(loaded->entries[1].status, QUEUE_READY);
      FreeQueue(loaded);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(full_disk::writes, pieces);
      const std::string after = ReadFile("queue.dat");
      EXPECT_EQ(after.size(), QUEUE_FILE_SIZE);
      EXPECT_EQ(GetLE32(after, QF_CURRENT_INDEX), 7u);
      EXPECT_EQ(GetLE32(after, QF_ENTRIES + 1 * QUEUE_ENTRY_SIZE + QE_STATUS), QUEUE_DONE);
    }
  }
  FreeQueue(q);
}

TEST_F(QueueFileTest, MissingShortAndEmptyFiles) {
  EXPECT_EQ(LoadQueue(), nullptr);

  // A short current-layout file: the missing bytes read as zero.
  std::string image = RandomImage(324, 9);
  PutLE32(image, QF_ENTRIES, QUEUE_READY);
  // 8 + 700 + 100 = 808 bytes: entry 1 keeps its status word but loses its deadline time, which
  // starts at entry offset 684.
  image.resize(QF_ENTRIES + QUEUE_ENTRY_SIZE + 100);  // entry 1 cut after its start
  WriteFile("queue.dat", image);
  WorkQueue* q = LoadQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->entries[0].status, QUEUE_READY);
  EXPECT_EQ(EntryBytes(q->entries[0]), image.substr(QF_ENTRIES, QUEUE_ENTRY_SIZE));
  EXPECT_EQ(q->entries[1].status, QUEUE_READY);
  EXPECT_EQ(q->entries[1].deadlineTime.seconds, 0);  // beyond the end: zero
  for (uint32_t i = 2; i < QUEUE_SLOTS; ++i) EXPECT_EQ(q->entries[i].status, QUEUE_EMPTY) << i;
  EXPECT_EQ(q->perfSamples, 0u);
  FreeQueue(q);

  // An empty file reads as an unversioned empty queue and is rewritten.
  WriteFile("queue.dat", "");
  q = LoadQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->version, QUEUE_VERSION);
  EXPECT_EQ(ReadFile("queue.dat").size(), QUEUE_FILE_SIZE);
  FreeQueue(q);
}

// An old entry with every byte telling where it came from.
std::string PatternEntry(uint32_t status, uint8_t fill, size_t size) {
  std::string e(size, char(fill));
  PutLE32(e, QE_STATUS, status);
  return e;
}

TEST_F(QueueFileTest, ConvertsTheUnversionedLayout) {
  // Has each known status plus the unknown 7. Only READY and DONE, 1 and 2, are expected to
  // survive the conversion.
  const uint32_t statuses[QUEUE_SLOTS] = {1, 2, 3, 4, 7, 0, 1, 2, 3, 1};
  std::string file;
  // The length is passed because the text contains zeros; without it append would stop after the
  // first byte.
  file.append("\x03\0\0\0", 4);  // first word 3: the current index
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) file += PatternEntry(statuses[i], uint8_t(0x10 + i), QUEUE_ENTRY_SIZE);
  file.append("TAILTAIL", 8);
  // 4 + 10 * 700 + 8 = 7012, four bytes less than the current layout, as there is no version word
  // in front.
  ASSERT_EQ(file.size(), 7012u);
  WriteFile("queue.dat", file);

  LogCapture log(3);
  WorkQueue* q = LoadQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(log.Contains("Old queue version detected... converting\n"));
  EXPECT_FALSE(log.Contains("Queue v"));
  std::string out = ReadFile("queue.dat");
  ASSERT_EQ(out.size(), QUEUE_FILE_SIZE);
  EXPECT_EQ(GetLE32(out, 0), 324u);
  EXPECT_EQ(GetLE32(out, 4), 3u);
  EXPECT_EQ(q->currentIndex, 3u);
  for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
    SCOPED_TRACE(i);
    std::string slot = out.substr(QF_ENTRIES + i * QUEUE_ENTRY_SIZE, QUEUE_ENTRY_SIZE);
    bool kept = statuses[i] == QUEUE_READY || statuses[i] == QUEUE_DONE;
    // A kept entry moves unchanged from file offset 4 + i * 700 to 8 + i * 700. A dropped one is
    // zeroed completely, not just marked EMPTY.
    EXPECT_EQ(slot, kept ? PatternEntry(statuses[i], uint8_t(0x10 + i), QUEUE_ENTRY_SIZE)
                         : std::string(QUEUE_ENTRY_SIZE, '\0'));
  }
  EXPECT_EQ(out.substr(7008), std::string(8, '\0'));
  FreeQueue(q);
}

TEST_F(QueueFileTest, ConvertsVersion250AndRepairsResultsServers) {
  std::string file(QUEUE_FILE_SIZE, '\0');
  PutLE32(file, 0, 250);
  PutLE32(file, 4, 2);
  PutLE32(file, 7008, 0x3F800000);  // perf values do not survive a conversion
  PutLE32(file, 7012, 4);
  size_t e0 = QF_ENTRIES, e1 = QF_ENTRIES + QUEUE_ENTRY_SIZE;
  // Entry 0: results server only in the old word at 36, no port.
  PutLE32(file, e0 + QE_STATUS, QUEUE_READY);
  // Offset 36 holds the deadline flag in the current layout, so an address left there would read
  // as a deadline. Conversion has to move it to 260 and clear the word.
  PutLE32(file, e0 + 36, 0x0A000005);
  // Entry 1: a real deadline and its own server.
  PutLE32(file, e1 + QE_STATUS, QUEUE_DONE);
  PutLE32(file, e1 + 36, 1);
  PutLE32(file, e1 + 260, 0x0A000006);
  PutLE32(file, e1 + 264, 9000);
  PutLE64(file, e1 + 684, 5000);
  WriteFile("queue.dat", file);

  LogCapture log(3);
  WorkQueue* q = LoadQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(log.Contains("Queue v2.50 detected... converting\n"));
  EXPECT_EQ(q->currentIndex, 2u);
  EXPECT_EQ(EntryServerAddress(q->entries[0]), 0x0A000005u);
  EXPECT_EQ(EntryServerPort(q->entries[0]), 8080u);
  EXPECT_EQ(q->entries[0].hasDeadline, 0u);  // the old address is no deadline flag
  EXPECT_EQ(EntryServerAddress(q->entries[1]), 0x0A000006u);
  EXPECT_EQ(EntryServerPort(q->entries[1]), 9000u);
  EXPECT_EQ(q->entries[1].hasDeadline, 1u);
  EXPECT_EQ(q->entries[1].deadlineTime.seconds, 5000);
  // Empty slots get the port too: every entry is repaired the same way.
  EXPECT_EQ(EntryServerPort(q->entries[5]), 8080u);
  EXPECT_EQ(q->perfFraction, 0.0f);
  EXPECT_EQ(q->perfSamples, 0u);
  std::string out = ReadFile("queue.dat");
  EXPECT_EQ(GetLE32(out, 0), 324u);
  EXPECT_EQ(GetLE32(out, e0 + 260), 0x0A000005u);
  FreeQueue(q);
}

TEST_F(QueueFileTest, ConvertsThe684ByteLayouts) {
  // 10 is the first number that cannot be a slot index, 323 the last one before the current
  // layout. 250 is absent because its entries have 700 bytes.
  for (uint32_t version : {10u, 214u, 310u, 323u}) {
    SCOPED_TRACE(version);
    std::string file;
    file.append(4, '\0');
    PutLE32(file, 0, version);
    file.append("\x05\0\0\0", 4);
    for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
      std::string e = PatternEntry(i % 3, uint8_t(0x30 + i), 684);
      // Set so that its clearing shows: a 684-byte entry ends where the deadline time begins, so
      // the flag would announce a time that was never stored.
      PutLE32(e, QE_HAS_DEADLINE, 1);
      file += e;
    }
    WriteFile("queue.dat", file);
    LogCapture log(3);
    WorkQueue* q = LoadQueue();
    ASSERT_NE(q, nullptr);
    char message[64];
    // The version is shown in hundredths, 214 as 2.14 and 10 as 0.10.
    std::snprintf(message, sizeof message, "Queue v%.02f detected... converting\n", version / 100.0);
    EXPECT_TRUE(log.Contains(message));
    EXPECT_EQ(q->currentIndex, 5u);
    std::string out = ReadFile("queue.dat");
    ASSERT_EQ(out.size(), QUEUE_FILE_SIZE);
    EXPECT_EQ(GetLE32(out, 0), 324u);
    for (uint32_t i = 0; i < QUEUE_SLOTS; ++i) {
      SCOPED_TRACE(i);
      std::string slot = out.substr(QF_ENTRIES + i * QUEUE_ENTRY_SIZE, QUEUE_ENTRY_SIZE);
      // Each entry grows by 16 zero bytes to 700. Unlike in the unversioned conversion, EMPTY
      // slots keep their old bytes.
      std::string expected = PatternEntry(i % 3, uint8_t(0x30 + i), 684) + std::string(16, '\0');
      PutLE32(expected, QE_HAS_DEADLINE, 0);
      EXPECT_EQ(slot, expected);
    }
    FreeQueue(q);
  }
}

TEST_F(QueueFileTest, ConversionWithoutAFileFails) {
  WorkQueue q{};
  q.version = 310;
  LogCapture log(3);
  // ConvertQueue takes the old entries from the file, not from q, so a missing file is a failure
  // and must not produce a new one.
  EXPECT_EQ(ConvertQueue(&q), -1);
  EXPECT_TRUE(log.Contains("Couldn't load old queue for conversion\n"));
  EXPECT_FALSE(FileExists("queue.dat"));
}

TEST(FindNextEntry, SearchesCircularlyFromAfterTheIndex) {
  struct Case {
    std::vector<uint32_t> ready;  // indexes with READY
    uint32_t from;
    int result;
    uint32_t found;
  };
  const Case cases[] = {
      {{0}, 9, 0, 0},           // index 9 starts at 0
      {{9}, 9, 0, 9},           // ...and ends with 9 itself
      {{2, 7}, 2, 0, 7},        // after 2 comes 7
      {{2, 7}, 7, 0, 2},        // after 7 it wraps to 2
      {{3}, 4, 0, 3},           // 5..9, then 0..4
      {{4}, 4, 0, 4},           // the index itself is searched last
      {{}, 4, -1, 4},           // nothing found leaves the index
      {{1}, 12, 0, 1},          // an index out of range starts at 0
  };
  for (const Case& c : cases) {
    WorkQueue q{};
    for (uint32_t i : c.ready) q.entries[i].status = QUEUE_READY;
    uint32_t index = c.from;
    EXPECT_EQ(FindNextEntry(&q, QUEUE_READY, &index), c.result) << c.from;
    EXPECT_EQ(index, c.found) << c.from;
  }
}

TEST(FindNextEntry, WalkVisitsEachEntryOnceInOrder) {
  WorkQueue q{};
  for (uint32_t i : {0u, 3u, 4u, 9u}) q.entries[i].status = QUEUE_DONE;
  std::vector<uint32_t> visited;
  uint32_t index = 9;
  bool first = true;
  // After 9 the search wraps round and finds 0 again; 0 is not above 9, so the walk ends. first is
  // tested before visited.back(), which must not be called on an empty vector.
  while (FindNextEntry(&q, QUEUE_DONE, &index) == 0 && (first || index > visited.back())) {
    first = false;
    visited.push_back(index);
  }
  EXPECT_EQ(visited, (std::vector<uint32_t>{0, 3, 4, 9}));
}

TEST_F(QueueFileTest, ClearEntryChangesOnlyTheStatus) {
  WorkQueue* q = NewQueue();
  q->entries[3] = MakeEntry({.status = QUEUE_DONE, .downloadSeconds = 77, .deadlineSeconds = 10});
  std::string before = EntryBytes(q->entries[3]);
  ASSERT_EQ(SaveQueue(q), 0);
  std::string file = ReadFile("queue.dat");

  EXPECT_EQ(ClearEntry(q, 10), -1);
  EXPECT_EQ(ReadFile("queue.dat"), file);

  // ClearEntry saves by itself: the file is read afterwards with no SaveQueue between.
  EXPECT_EQ(ClearEntry(q, 3), 0);
  std::string expected = before;
  PutLE32(expected, QE_STATUS, QUEUE_EMPTY);
  EXPECT_EQ(EntryBytes(q->entries[3]), expected);
  EXPECT_EQ(ReadFile("queue.dat").substr(QF_ENTRIES + 3 * QUEUE_ENTRY_SIZE, QUEUE_ENTRY_SIZE), expected);
  FreeQueue(q);
}

TEST_F(QueueFileTest, CheckQueueRemovesUnknownEntries) {
  ASSERT_EQ(::mkdir("work", 0755), 0);
  WorkQueue* q = NewQueue();
  q->entries[2] = MakeEntry({.status = 7, .downloadSeconds = 5});
  q->entries[6] = MakeEntry({.status = 200, .downloadSeconds = 6});
  q->entries[4] = MakeEntry({.status = QUEUE_FETCHING});
  q->entries[5] = MakeEntry({.status = QUEUE_DONE});
  LogCapture log(3);
  CheckQueue(q, CleanupUnit);
  std::string text = log.Text();
  EXPECT_NE(text.find("Deleting unknown item (7) from queue position #2\n"), std::string::npos);
  EXPECT_NE(text.find("Deleting unknown item (200) from queue position #6\n"), std::string::npos);
  EXPECT_EQ(text.find("position #4"), std::string::npos);
  EXPECT_EQ(q->entries[2].status, QUEUE_EMPTY);
  EXPECT_EQ(q->entries[6].status, QUEUE_EMPTY);
  EXPECT_EQ(q->entries[4].status, QUEUE_FETCHING);
  EXPECT_EQ(q->entries[5].status, QUEUE_DONE);
  std::string f = ReadFile("queue.dat");
  EXPECT_EQ(GetLE32(f, QF_ENTRIES + 2 * QUEUE_ENTRY_SIZE), QUEUE_EMPTY);
  FreeQueue(q);
}

// While one thread holds the lock, queue operations of another wait; the
// holder itself may call them (the lock is re-entrant for it).
TEST_F(QueueFileTest, LockSerialisesQueueOperations) {
  WorkQueue* q = NewQueue();
  q->entries[1].status = QUEUE_DONE;
  std::atomic<int> cleared{0};
  // Declared outside the guarded block, because the join must wait until the guard is gone: joined
  // under the lock, the other thread could never finish.
  std::thread other;
  {
    QueueGuard guard;
    other = std::thread([&] {
      ClearEntry(q, 1);
      cleared = 1;
    });
    // Gives the other thread time to reach the lock. If it starts late, the checks below still
    // hold, so the sleep cannot cause a false failure.
    usleep(100 * 1000);
    EXPECT_EQ(cleared.load(), 0);
    EXPECT_EQ(q->entries[1].status, QUEUE_DONE);
    q->entries[2].status = QUEUE_READY;
    EXPECT_EQ(SaveQueue(q), 0);  // re-entrant
  }
  other.join();
  EXPECT_EQ(cleared.load(), 1);
  EXPECT_EQ(q->entries[1].status, QUEUE_EMPTY);
  FreeQueue(q);
}

// Two threads changing and saving the queue at once never leave a file that
// mixes their changes inside one entry.
TEST_F(QueueFileTest, ConcurrentChangesNeverTearAnEntry) {
  WorkQueue* q = NewQueue();
  auto writer = [q](uint32_t slot, uint32_t seed) {
    for (uint32_t n = 0; n < 50; ++n) {
      QueueGuard guard;
      QueueEntry& e = q->entries[slot];
      e.status = QUEUE_READY;
      // Both times get the same value under one guard, so unequal times in a loaded file would
      // mean a torn entry. The writers use separate ranges, 1000 to 1049 and 5000 to 5049, in the
      // same slot.
      e.downloadTime = v3Time{int64_t(seed + n), 0};
      e.completionTime = v3Time{int64_t(seed + n), 0};
      SaveQueue(q);
    }
  };
  std::thread a(writer, 0, 1000), b(writer, 0, 5000);
  for (int n = 0; n < 5; ++n) {
    WorkQueue* seen = LoadQueue();
    // No file exists until the first writer has saved, so null is expected early on.
    if (seen == nullptr) continue;
    EXPECT_EQ(seen->entries[0].downloadTime.seconds, seen->entries[0].completionTime.seconds);
    FreeQueue(seen);
  }
  // The writers use q, so both must end before it is freed.
  a.join();
  b.join();
  FreeQueue(q);
}

}  // namespace
