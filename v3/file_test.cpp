// The file layer against the real file system: open flags and locks (also
// between processes), transfers, truncation, deletion that really writes
// zeros, atomic replacement under injected failures, and directories.
#include "v3/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/support.h"
#include "testing/v3_seams.h"

namespace {

using vnxtest::FileExists;
using vnxtest::ReadFile;
using vnxtest::TempDir;
using vnxtest::WriteFile;

// The mask can only be read by setting it, so it is put at 0 for a moment and restored at once. It
// belongs to the whole process: a file made by another thread in between would be created with no
// bits masked off.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Each row starts from a fresh "hello" file and a zeroed record, so rows do not depend on each
// other. The refused rows expect the content intact, so bad flag combinations have to be rejected
// before anything is truncated.
TEST(FileOpen, FlagsAndLocksTable) {
  TempDir dir;
  const std::string existing = dir / "existing", missing = dir / "missing";
  const struct Case {
    const char* name;
    uint32_t flags;
    uint32_t lock;
    // Chooses which of the two paths the row opens; the content check looks at the existing file
    // either way.
    bool onExisting;
    int rc;
    const char* contentAfter;  // of the existing file; null: not checked
  } cases[] = {
      {"truncate alone", V3_FILE_TRUNCATE, 0, true, -13, "hello"},
      {"shared lock with write", V3_FILE_WRITE | V3_FILE_TRUNCATE, V3_LOCK_SHARED, true, -13, "hello"},
      {"unknown flag bit", 128 | V3_FILE_READ, 0, true, -13, "hello"},
      {"lock mode 4", V3_FILE_READ, 4, true, -13, "hello"},
      {"no access at all", V3_FILE_CREATE, 0, true, -13, "hello"},
      {"read missing", V3_FILE_READ, 0, false, -2, nullptr},
      {"write missing without create", V3_FILE_WRITE, 0, false, -2, nullptr},
      {"exists, present", V3_FILE_EXISTS | V3_FILE_WRITE | V3_FILE_TRUNCATE, 0, true, 0, "hello"},
      {"exists, missing", V3_FILE_EXISTS, 0, false, -2, nullptr},
      {"read with shared lock", V3_FILE_READ, V3_LOCK_SHARED, true, 0, "hello"},
      {"recorded lock mode 3", V3_FILE_READ, V3_LOCK_RECORDED, true, 0, "hello"},
      {"append only", V3_FILE_APPEND, 0, true, 0, "hello"},
      {"write truncate exclusive", V3_FILE_WRITE | V3_FILE_TRUNCATE, V3_LOCK_EXCLUSIVE, true, 0, ""},
      {"sync read write", V3_FILE_READ | V3_FILE_WRITE | V3_FILE_SYNC, 0, true, 0, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(existing, "hello");
    v3File f{};
    EXPECT_EQ(v3FileOpen(&f, (c.onExisting ? existing : missing).c_str(), c.flags, c.lock), c.rc);
    // An existence check succeeds without leaving the record open. In "exists, present" the flags
    // also ask for write and truncate, yet rc is 0, open stays 0 and the file still reads "hello".
    EXPECT_EQ(f.open, uint32_t(c.rc == 0 && !(c.flags & V3_FILE_EXISTS)));
    if (f.open) {
      EXPECT_EQ(v3FileClose(&f), 0);
    }
    if (c.contentAfter) {
      EXPECT_EQ(ReadFile(existing), c.contentAfter);
    }
    // Rows aimed at the missing path do not carry the create flag, so the path has to stay absent
    // after every row.
    EXPECT_FALSE(FileExists(missing));
  }

  // Creation with 0644, less the umask: data files are never executable.
  v3File f{};
  ASSERT_EQ(v3FileOpen(&f, missing.c_str(), V3_FILE_WRITE | V3_FILE_CREATE, 0), 0);
  EXPECT_EQ(v3FileOpen(&f, missing.c_str(), V3_FILE_READ, 0), -10);  // already open
  EXPECT_EQ(v3FileClose(&f), 0);
  // The first close marks the record as closed, so a second one gets -10, the same code as opening
  // a record that is already open.
  EXPECT_EQ(v3FileClose(&f), -10);
  struct stat st;
  ASSERT_EQ(stat(missing.c_str(), &st), 0);
  // With a umask of 022 this expects 0644, with 077 it expects 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~CurrentUmask());

  EXPECT_EQ(v3FileOpen(nullptr, existing.c_str(), V3_FILE_READ, 0), -2);
  EXPECT_EQ(v3FileClose(nullptr), -2);
}

// Bars are dropped only for reaching the file system: "/|pl|ain|" opens "/plain", while the record
// keeps the path as the caller wrote it.
TEST(FileOpen, PathsLoseBarsAndAreLimitedTo255) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  v3File f{};
  const std::string barred = dir.path() + "/|pl|ain|";
  ASSERT_EQ(v3FileOpen(&f, barred.c_str(), V3_FILE_READ, 0), 0);
  EXPECT_STREQ(f.path, barred.c_str());  // kept as given
  v3FileClose(&f);

  std::string longest = dir.path() + "/";
  // Fills the path up to exactly 255 characters. The directory's own path has to be shorter than
  // that, because the unsigned subtraction would otherwise wrap around.
  longest += std::string(255 - longest.size(), 'a');
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_EQ(v3FileOpen(&f, longest.c_str(), V3_FILE_WRITE | V3_FILE_CREATE, 0), 0);
  v3FileClose(&f);
  // One character more, 256, is refused with the same -12 by open and delete. Directory opens use
  // another code for this, -9.
  EXPECT_EQ(v3FileOpen(&f, (longest + "a").c_str(), V3_FILE_WRITE | V3_FILE_CREATE, 0), -12);
  EXPECT_EQ(v3FileDelete((longest + "a").c_str()), -12);
  EXPECT_EQ(v3DirOpen(nullptr, "x", V3_DIR_OPEN), -2);

  char out[V3_PATH_MAX + 1];
  EXPECT_EQ(v3PathNormalize(out, "a|b||c"), 0);
  EXPECT_STREQ(out, "abc");
  // Dropping the bars would leave nothing of these 256 characters, yet the call fails: the limit
  // applies to the path as given, not to what remains.
  EXPECT_EQ(v3PathNormalize(out, std::string(256, '|').c_str()), -1);
}

// The position is carried from step to step, so the order matters. Eight bytes are written, a seek
// to 2 and a read of 3 give "cde" and position 5, the next read gets the remaining 3 bytes, and
// the one after it gets 0 with no error.
TEST(FileIo, ReadWriteSeekTellSizeAndTruncate) {
  TempDir dir;
  const std::string path = dir / "data";
  v3File f{};
  ASSERT_EQ(v3FileOpen(&f, path.c_str(), V3_FILE_READ | V3_FILE_WRITE | V3_FILE_CREATE, 0), 0);
  uint64_t n = 0, pos = 0, size = 0;
  ASSERT_EQ(v3FileWrite(&f, &n, "abcdefgh", 8), 0);
  EXPECT_EQ(n, 8u);
  // The answer is a result code, not a truth value: -7 means at the end and 0 means there is more
  // to read.
  EXPECT_EQ(v3FileAtEnd(&f), -7);
  ASSERT_EQ(v3FileSeek(&f, 2), 0);
  EXPECT_EQ(v3FileAtEnd(&f), 0);
  char buffer[16] = {};
  ASSERT_EQ(v3FileRead(buffer, &n, &f, 3), 0);
  EXPECT_EQ(n, 3u);
  // The comparison as a string works because the buffer starts zeroed and only three bytes have
  // been stored in it.
  EXPECT_STREQ(buffer, "cde");
  ASSERT_EQ(v3FileTell(&pos, &f), 0);
  EXPECT_EQ(pos, 5u);
  ASSERT_EQ(v3FileRead(buffer, &n, &f, 16), 0);  // a short read is no error
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(v3FileRead(buffer, &n, &f, 16), 0);
  EXPECT_EQ(n, 0u);

  // The position was 8 and has to move back to the new end, 3. Had it stayed at 8, the later write
  // of "XY" would leave a gap of zeros at 3 to 7 instead of giving "abcXY".
  ASSERT_EQ(v3FileTruncate(&f, 3), 0);
  ASSERT_EQ(v3FileTell(&pos, &f), 0);
  EXPECT_EQ(pos, 3u);
  ASSERT_EQ(v3FileSize(&size, &f), 0);
  EXPECT_EQ(size, 3u);
  // 2^31 is one more than a signed 32-bit number can hold. Truncation refuses it with -4, seek and
  // the transfers with -11. The "XY" written next lands at 3, so the refused call must leave size
  // and position alone.
  EXPECT_EQ(v3FileTruncate(&f, uint64_t(1) << 31), -4);
  ASSERT_EQ(v3FileWrite(&f, &n, "XY", 2), 0);

  // Limits and misuse.
  EXPECT_EQ(v3FileSeek(&f, uint64_t(1) << 31), -11);
  // The buffer has only 16 bytes, so the length must be refused before any transfer starts.
  EXPECT_EQ(v3FileRead(buffer, &n, &f, uint64_t(1) << 31), -11);
  EXPECT_EQ(v3FileWrite(&f, &n, buffer, uint64_t(1) << 31), -11);
  // Transfers report a null record as -18, whereas open and close use -2. A record that exists but
  // is closed gives -10.
  EXPECT_EQ(v3FileRead(buffer, &n, nullptr, 1), -18);
  EXPECT_EQ(v3FileWrite(nullptr, &n, buffer, 1), -18);
  ASSERT_EQ(v3FileClose(&f), 0);
  EXPECT_EQ(v3FileRead(buffer, &n, &f, 1), -10);
  EXPECT_EQ(ReadFile(path), "abcXY");

  // Writing to a file opened for reading fails as a plain write error.
  ASSERT_EQ(v3FileOpen(&f, path.c_str(), V3_FILE_READ, 0), 0);
  EXPECT_EQ(v3FileWrite(&f, &n, "z", 1), -2);
  v3FileClose(&f);

  // Append mode: writes go to the end, seeking is refused.
  ASSERT_EQ(v3FileOpen(&f, path.c_str(), V3_FILE_WRITE | V3_FILE_APPEND | V3_FILE_SYNC, 0), 0);
  // The refused seek does not spoil the record: the write after it still succeeds and takes the
  // size from 5 to 6.
  EXPECT_EQ(v3FileSeek(&f, 0), -1);
  ASSERT_EQ(v3FileWrite(&f, &n, "!", 1), 0);
  ASSERT_EQ(v3FileSize(&size, &f), 0);
  EXPECT_EQ(size, 6u);
  v3FileClose(&f);
  EXPECT_EQ(ReadFile(path), "abcXY!");
}

// Waits up to 10 s for a child; its end status, or -1 (killed) when it hangs.
int ExitStatusOf(pid_t pid) { return vnxtest::WaitChild(pid, 10000); }

// Runs an open in a child process and returns its result code (negated to
// fit an exit status).
int OpenInChild(const std::string& path, uint32_t flags, uint32_t lock) {
  // A separate process is used so that the lock is contested by a different owner, as it would be
  // between two running programs.
  const pid_t child = fork();
  if (child == 0) {
    v3File f{};
    const int rc = v3FileOpen(&f, path.c_str(), flags, lock);
    if (rc == 0) v3FileClose(&f);
    // _exit skips destructors and exit handlers, so the child neither removes the parent's
    // temporary directory nor continues the test run. An exit status holds 0 to 255, hence the
    // sign change: -6 leaves as 6.
    _exit(-rc);
  }
  // Turns the status back into a result code. A child that hung yields -1 and so 1 here, which
  // matches none of the codes the callers expect.
  return -ExitStatusOf(child);
}

// The refusal code depends on the lock asked for, not on the one held: an exclusive request gets
// -6 and a shared one -5. Modes that take no lock open the file even while it is held exclusively.
TEST(FileLock, ConflictsBetweenProcessesFailAtOnce) {
  TempDir dir;
  const std::string path = dir / "locked";
  WriteFile(path, "content");
  {
    v3File holder{};
    ASSERT_EQ(v3FileOpen(&holder, path.c_str(), V3_FILE_WRITE, V3_LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(OpenInChild(path, V3_FILE_READ | V3_FILE_WRITE, V3_LOCK_EXCLUSIVE), -6);
    EXPECT_EQ(OpenInChild(path, V3_FILE_READ, V3_LOCK_SHARED), -5);
    EXPECT_EQ(OpenInChild(path, V3_FILE_READ, V3_LOCK_NONE), 0);  // advisory only
    EXPECT_EQ(OpenInChild(path, V3_FILE_READ, V3_LOCK_RECORDED), 0);
    // A core started through the shell must not inherit the descriptor.
    EXPECT_TRUE(fcntl(holder.descriptor, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(v3FileClose(&holder), 0);
  }
  EXPECT_EQ(OpenInChild(path, V3_FILE_WRITE, V3_LOCK_EXCLUSIVE), 0);  // released by the close
  {
    v3File reader{};
    ASSERT_EQ(v3FileOpen(&reader, path.c_str(), V3_FILE_READ, V3_LOCK_SHARED), 0);
    // Two shared locks can coexist, but a shared holder still keeps out an exclusive request.
    EXPECT_EQ(OpenInChild(path, V3_FILE_READ, V3_LOCK_SHARED), 0);
    EXPECT_EQ(OpenInChild(path, V3_FILE_WRITE, V3_LOCK_EXCLUSIVE), -6);
    v3FileClose(&reader);
  }
  EXPECT_EQ(ReadFile(path), "content");
}

// True for an empty string as well, which the deletion test relies on for its file of size 0.
bool AllZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// Names planted where the client writes its own files. What each leads to
// (dir/other) must keep its content whatever the client writes.
enum class Planted { Symlink, DanglingSymlink, HardLink, Pipe };

// Both names are cleared first because the callers plant again and again in one directory; either
// may be absent, so the results of unlink are ignored. The function returns void because a failing
// ASSERT leaves the enclosing function with a plain return.
void Plant(const TempDir& dir, Planted kind) {
  unlink((dir / "name").c_str());
  unlink((dir / "other").c_str());
  switch (kind) {
    case Planted::Symlink:
      WriteFile(dir / "other", "precious");
      ASSERT_EQ(symlink("other", (dir / "name").c_str()), 0);
      break;
    case Planted::DanglingSymlink:
      // Nothing exists behind this link, so an open with create that followed it would bring
      // dir/other into being. The test looks for exactly that.
      ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "name").c_str()), 0);
      break;
    case Planted::HardLink:
      WriteFile(dir / "other", "precious");
      ASSERT_EQ(link((dir / "other").c_str(), (dir / "name").c_str()), 0);
      break;
    case Planted::Pipe:
      // Opening a pipe for writing normally blocks until a reader appears, so this kind also shows
      // that the open does not hang.
      ASSERT_EQ(mkfifo((dir / "name").c_str(), 0600), 0);
      break;
  }
}

// Writes "new" through an open of the given kind; true when the open
// succeeded (and the write with it).
bool WriteThrough(const std::string& path, const std::string& how) {
  // The prefix is seven characters long and what follows is the stream mode: "stream w+" opens
  // with "w+".
  if (how.rfind("stream ", 0) == 0) {
    FILE* f = v3FileStreamOpen(path.c_str(), how.c_str() + 7);
    if (!f) return false;
    const bool ok = std::fputs("new", f) >= 0;
    // fclose stands first so that it runs even when fputs failed. Its result counts too, since
    // buffered bytes may only be written at that point.
    return std::fclose(f) == 0 && ok;
  }
  uint32_t flags = V3_FILE_WRITE;
  if (how == "create truncate") flags |= V3_FILE_CREATE | V3_FILE_TRUNCATE;
  if (how == "truncate") flags |= V3_FILE_TRUNCATE;
  // Replaces the write flag instead of adding to it, so this case opens with append as its only
  // access.
  if (how == "append create") flags = V3_FILE_APPEND | V3_FILE_CREATE;
  v3File f{};
  if (v3FileOpen(&f, path.c_str(), flags, V3_LOCK_NONE) != 0) return false;
  uint64_t n = 0;
  const bool ok = v3FileWrite(&f, &n, "new", 3) == 0 && n == 3;
  return v3FileClose(&f) == 0 && ok;
}

TEST(FileOpen, WritesNeverReachThroughAPlantedName) {
  TempDir dir;
  const std::string name = dir / "name";
  // Opens that rewrite the whole file take the name over with a file of
  // their own; the others refuse it.
  const struct {
    const char* how;
    bool takesOver;
  } opens[] = {{"create truncate", true}, {"stream w", true},  {"stream w+", true},
               {"write", false},          {"truncate", false}, {"append create", false},
               {"stream a", false},       {"stream a+", false}, {"stream r+", false}};
  const Planted kinds[] = {Planted::Symlink, Planted::DanglingSymlink, Planted::HardLink,
                           Planted::Pipe};
  // Nine ways of opening against four planted kinds make 36 combinations. Each one is planted
  // anew, since an open that takes the name over destroys what was there.
  for (const auto& o : opens) {
    for (const Planted kind : kinds) {
      SCOPED_TRACE(std::string(o.how) + " over planted kind " + std::to_string(int(kind)));
      Plant(dir, kind);
      EXPECT_EQ(WriteThrough(name, o.how), o.takesOver);
      const bool hadTarget = kind == Planted::Symlink || kind == Planted::HardLink;
      if (hadTarget) {
        EXPECT_EQ(ReadFile(dir / "other"), "precious");
      } else {
        // The dangling link and the pipe start with no dir/other, so finding one here would mean a
        // write had created it.
        EXPECT_FALSE(FileExists(dir / "other"));
      }
      struct stat st;
      // lstat looks at the name itself. With stat, a link still in place would pass for the
      // regular file behind it.
      ASSERT_EQ(lstat(name.c_str(), &st), 0);
      if (o.takesOver) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A count of 1 shows that the name no longer shares its file with dir/other, which the
        // hard link case started from.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~CurrentUmask());
        EXPECT_EQ(ReadFile(name), "new");
      }
    }
  }

  // The client's own plain file is written in place as before, and reading
  // through a link (a configuration kept elsewhere) still works.
  unlink(name.c_str());
  WriteFile(dir / "other", "precious");
  // With the second name unlinked, dir/other is a plain file with a single link, so the append
  // that was refused above is accepted here.
  ASSERT_TRUE(WriteThrough(dir / "other", "stream a"));
  EXPECT_EQ(ReadFile(dir / "other"), "preciousnew");
  ASSERT_EQ(symlink("other", name.c_str()), 0);
  v3File f{};
  ASSERT_EQ(v3FileOpen(&f, name.c_str(), V3_FILE_READ, V3_LOCK_SHARED), 0);
  char buffer[32] = {};
  uint64_t n = 0;
  // One byte is held back so that the zeroed buffer stays terminated for the string comparison.
  ASSERT_EQ(v3FileRead(buffer, &n, &f, sizeof buffer - 1), 0);
  v3FileClose(&f);
  EXPECT_STREQ(buffer, "preciousnew");
  FILE* stream = v3FileStreamOpen(name.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::fgetc(stream), 'p');
  std::fclose(stream);
  EXPECT_EQ(v3FileStreamOpen(name.c_str(), "x"), nullptr);
  EXPECT_EQ(v3FileStreamOpen((dir / "no/such").c_str(), "w"), nullptr);
}

// A stream's transfers go through the system-call table: its position
// comes from the table's seek, a write that finds no room fails the flush
// and marks the stream, and its close is the table's close.
namespace stream_calls {
// The replacement calls take no argument for state of their own, so the counters live here and
// have to be reset before each use.
int seeks, writes, closes;
bool full;
off_t Seek(int fd, off_t offset, int whence) {
  ++seeks;
  // Forwarding needs v3FileSystemCalls() to give the underlying table even while the test's own is
  // installed. If it gave the installed one, this function would call itself without end.
  return v3FileSystemCalls()->lseek(fd, offset, whence);
}
ssize_t Write(int fd, const void* buffer, size_t n) {
  ++writes;
  // The comma expression sets errno first and then returns -1, as a failing system call would.
  if (full) return errno = ENOSPC, -1;
  return v3FileSystemCalls()->write(fd, buffer, n);
}
int Close(int fd) {
  ++closes;
  return v3FileSystemCalls()->close(fd);
}
}  // namespace stream_calls

TEST(FileStream, TransfersGoThroughTheSystemCallTable) {
  TempDir dir;
  const std::string name = dir / "log.txt";
  WriteFile(name, "12345");
  // Starts from a copy so that entries which are not replaced keep working. The copy is declared
  // before the seam that points to it and therefore outlives it.
  v3FileSystemTable table = *v3FileSystemCalls();
  table.lseek = stream_calls::Seek;
  table.write = stream_calls::Write;
  table.close = stream_calls::Close;
  stream_calls::seeks = stream_calls::writes = stream_calls::closes = 0;
  stream_calls::full = false;
  vnxtest::ScopedFileSystemCalls fileSeam(&table);
  FILE* stream = v3FileStreamOpen(name.c_str(), "a");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::ftell(stream), 5);  // an appending stream starts at the end
  EXPECT_GT(stream_calls::seeks, 0);
  std::fputs("six", stream);
  EXPECT_EQ(std::fflush(stream), 0);
  // The three bytes of "six" wait in the stream's buffer and go out as a single write at the
  // flush.
  EXPECT_EQ(stream_calls::writes, 1);
  stream_calls::full = true;
  std::fputs("lost", stream);
  EXPECT_EQ(std::fflush(stream), EOF);
  EXPECT_NE(std::ferror(stream), 0);
  stream_calls::full = false;
  // There is room again, but the close is expected to bring no third write: the count stays at 2
  // and "lost" never reaches the file, which ends as "12345six".
  EXPECT_EQ(std::fclose(stream), 0);
  fileSeam.Restore();
  EXPECT_EQ(stream_calls::writes, 2);
  EXPECT_EQ(stream_calls::closes, 1);
  EXPECT_EQ(ReadFile(name), "12345six");
}

// The replacement has to act on the name, not on what the name leads to: the link gives way to a
// regular file and its former target is untouched.
TEST(FileReplace, APlantedLinkIsReplacedNotFollowed) {
  TempDir dir;
  WriteFile(dir / "other", "precious");
  ASSERT_EQ(symlink("other", (dir / "queue.dat").c_str()), 0);
  ASSERT_EQ(v3FileReplace((dir / "queue.dat").c_str(), "new", 3, 0644), 0);
  EXPECT_EQ(ReadFile(dir / "other"), "precious");
  struct stat st;
  ASSERT_EQ(lstat((dir / "queue.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "queue.dat"), "new");
}

// A relative link counts from the directory that holds it. Thus dir/abs leads to dir/rel, then to
// dir/managed/current, and "client.cfg" is then looked up in dir/managed, not in dir.
TEST(FileResolveLinks, FollowsChainsFromEachLinksDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "managed").c_str(), 0700), 0);
  WriteFile(dir / "managed/client.cfg", "x");
  ASSERT_EQ(symlink("client.cfg", (dir / "managed/current").c_str()), 0);   // relative
  ASSERT_EQ(symlink("managed/current", (dir / "rel").c_str()), 0);          // relative, a chain
  ASSERT_EQ(symlink((dir / "rel").c_str(), (dir / "abs").c_str()), 0);      // absolute
  ASSERT_EQ(symlink("missing.cfg", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (dir / "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (dir / "loop2").c_str()), 0);
  // The 250 characters are within the limit alone, but resolving puts the directory and a slash in
  // front. A directory path of 5 characters already makes 256, which gives -12.
  ASSERT_EQ(symlink(std::string(250, 'y').c_str(), (dir / "long").c_str()), 0);  // too long beside dir
  const struct {
    std::string path;
    int rc;
    std::string out;
  } cases[] = {
      {dir / "managed/client.cfg", 0, dir / "managed/client.cfg"},
      {dir / "ab|s", 0, dir / "managed/client.cfg"},
      {dir / "dangling", 0, dir / "missing.cfg"},
      {dir / "not-there", 0, dir / "not-there"},
      {dir / "loop1", -1, ""},
      {dir / "long", -12, ""},
      {std::string(256, 'a'), -12, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    char out[V3_PATH_MAX + 1] = {};
    EXPECT_EQ(v3FileResolveLinks(out, c.path.c_str()), c.rc);
    // On failure only the code is compared, so nothing is promised about the buffer. Success does
    // not require that the final file exists: "dangling" and "not-there" both resolve to a path
    // with nothing behind it.
    if (c.rc == 0 && !c.out.empty()) {
      EXPECT_EQ(std::string(out), c.out);
    }
  }
}

// The file-layer calls of one deletion, in order, with what each wrote.
struct TracedCall {
  std::string name;
  int flags = 0;      // open
  size_t bytes = 0;   // write
};
// Shared by the capture-free functions of the tracing table. It keeps growing until a test clears
// it.
std::vector<TracedCall> trace;

v3FileSystemTable TracingTable() {
  v3FileSystemTable t = *v3FileSystemCalls();
  t.open = [](const char* p, int fl, mode_t m) {
    trace.push_back({"open", fl, 0});
    return v3FileSystemCalls()->open(p, fl, m);
  };
  t.write = [](int fd, const void* b, size_t n) -> ssize_t {
    const ssize_t wrote = v3FileSystemCalls()->write(fd, b, n);
    // Recorded after the real call, so a partial write counts with the bytes it really wrote and a
    // failed one with none.
    trace.push_back({"write", 0, wrote > 0 ? size_t(wrote) : 0});
    return wrote;
  };
  t.fsync = [](int fd) {
    trace.push_back({"fsync", 0, 0});
    return v3FileSystemCalls()->fsync(fd);
  };
  t.unlink = [](const char* p) {
    trace.push_back({"unlink", 0, 0});
    return v3FileSystemCalls()->unlink(p);
  };
  return t;
}

TEST(FileDelete, ZerosReachTheDiskInOneFlushBeforeTheNameGoes) {
  TempDir dir;
  const v3FileSystemTable tracing = TracingTable();
  // Covers an empty file, a single byte, a size that is no power of two, and 2 MiB, which is
  // 2097152 bytes.
  for (const size_t size : {size_t(0), size_t(1), size_t(10000), size_t(2) << 20}) {
    SCOPED_TRACE(size);
    const std::string path = dir / "secret";
    std::string content;
    while (content.size() < size) content += "very secret data ";  // not a block multiple
    // The loop overshoots in steps of 17 characters: for 10000 it stops at 589 pieces, or 10013
    // characters, and the surplus is cut here.
    content.resize(size);
    WriteFile(path, content);
    // An open descriptor keeps the blocks readable after the name is gone.
    const int watcher = open(path.c_str(), O_RDONLY);
    ASSERT_GE(watcher, 0);

    // Drops the calls recorded for the previous size, since the checks below index the trace from
    // its start.
    trace.clear();
    vnxtest::ScopedFileSystemCalls fileSeam(&tracing);
    const int rc = v3FileDelete((dir.path() + "/se|cret").c_str());
    fileSeam.Restore();
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(FileExists(path));

    // Filled with 'x' so that bytes which were never read cannot pass as zeros. Getting the full
    // size back also shows that the file was not shortened before its name went.
    std::string left(size, 'x');
    ASSERT_EQ(pread(watcher, left.data(), size, 0), ssize_t(size));
    close(watcher);
    EXPECT_TRUE(AllZero(left));

    // No synchronous open (that would flush every write), the zeros all
    // written, one flush after the last of them, then the removal.
    size_t written = 0, flushes = 0, lastWrite = 0, flushAt = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
      const TracedCall& c = trace[i];
      if (c.name == "open") {
        EXPECT_EQ(c.flags & (O_SYNC | O_DSYNC), 0);
      }
      if (c.name == "write") written += c.bytes, lastWrite = i;
      if (c.name == "fsync") ++flushes, flushAt = i;
    }
    // The zeros match the file's length exactly and are not rounded up to a block.
    EXPECT_EQ(written, size);
    EXPECT_EQ(flushes, size > 0 ? 1u : 0u);
    if (size > 0) {
      // There is just one flush, so its index being above that of the last write puts it after all
      // the zeros. An empty file has nothing to flush and is only unlinked.
      EXPECT_GT(flushAt, lastWrite);
    }
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().name, "unlink");
  }
  EXPECT_EQ(v3FileDelete((dir / "secret").c_str()), 0);  // missing: success
}

TEST(FileDelete, OnlyTheNameGoesWhereTheContentIsNotTheFilesAlone) {
  TempDir dir;
  const struct Case {
    const char* name;
    // Makes dir/name; what must stay untouched is dir/other.
    void (*make)(const TempDir& dir);
    const char* otherContent;  // null: no other file
  } cases[] = {
      {"symbolic link",
       [](const TempDir& d) {
         WriteFile(d / "other", "precious");
         ASSERT_EQ(symlink((d / "other").c_str(), (d / "name").c_str()), 0);
       },
       "precious"},
      {"relative symbolic link",
       [](const TempDir& d) {
         WriteFile(d / "other", "precious");
         ASSERT_EQ(symlink("other", (d / "name").c_str()), 0);
       },
       "precious"},
      {"dangling symbolic link",
       [](const TempDir& d) { ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "name").c_str()), 0); },
       nullptr},
      {"hard link to a backup",
       [](const TempDir& d) {
         WriteFile(d / "other", "RESULT-backup");
         ASSERT_EQ(link((d / "other").c_str(), (d / "name").c_str()), 0);
       },
       "RESULT-backup"},
      {"pipe nobody reads",
       [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "name").c_str(), 0600), 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir);
    EXPECT_EQ(v3FileDelete((dir / "name").c_str()), 0);
    struct stat st;
    // stat would fail for the dangling link even if the deletion had done nothing; lstat fails
    // only once the name itself is gone.
    EXPECT_NE(lstat((dir / "name").c_str(), &st), 0);
    if (c.otherContent) {
      EXPECT_EQ(ReadFile(dir / "other"), c.otherContent);
      // Clears the way for the next row, which may create dir/other again with different content.
      unlink((dir / "other").c_str());
    }
  }

  // A file locked by someone else is neither wiped nor removed.
  WriteFile(dir / "target", "precious");
  v3File holder{};
  ASSERT_EQ(v3FileOpen(&holder, (dir / "target").c_str(), V3_FILE_READ, V3_LOCK_SHARED), 0);
  // The holder has only a shared lock and lives in the same process, yet deletion is refused, with
  // the code an exclusive open gets in a conflict.
  EXPECT_EQ(v3FileDelete((dir / "target").c_str()), -6);
  v3FileClose(&holder);
  EXPECT_EQ(ReadFile(dir / "target"), "precious");

  // A directory is not a file to delete.
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  EXPECT_EQ(v3FileDelete((dir / "sub").c_str()), -1);
  EXPECT_TRUE(FileExists(dir / "sub"));
}

// A system-call table whose calls can be made to fail: the Nth counted call
// (counting the calls named in `counted`) fails with EIO.
struct Injector {
  int failAt = 0;
  int seen = 0;
  // True for exactly one call, the one whose number equals failAt; later calls work again, so the
  // code under test can still clean up. With failAt at 0 it is never true, because seen is at
  // least 1 when compared.
  bool Fail() { return ++seen == failAt; }
};
Injector injector;

// Five calls share one counter in the order they happen: open, write, fsync, close and rename.
// Other entries, unlink among them, pass through uncounted and cannot be made to fail here.
v3FileSystemTable FailingTable() {
  v3FileSystemTable t = *v3FileSystemCalls();
  t.open = [](const char* p, int fl, mode_t m) {
    if (injector.Fail()) return errno = EIO, -1;
    return v3FileSystemCalls()->open(p, fl, m);
  };
  t.write = [](int fd, const void* b, size_t n) -> ssize_t {
    if (injector.Fail()) return errno = EIO, -1;
    return v3FileSystemCalls()->write(fd, b, n);
  };
  t.fsync = [](int fd) {
    if (injector.Fail()) return errno = EIO, -1;
    return v3FileSystemCalls()->fsync(fd);
  };
  t.close = [](int fd) {
    // The descriptor is released even when the close reports an error.
    const int rc = v3FileSystemCalls()->close(fd);
    if (injector.Fail()) return errno = EIO, -1;
    return rc;
  };
  t.rename = [](const char* a, const char* b) {
    if (injector.Fail()) return errno = EIO, -1;
    return v3FileSystemCalls()->rename(a, b);
  };
  return t;
}

// Reads one name at a time and stops at the first result that is not a full success. A directory
// that cannot be opened gives an empty set, which never equals an expected listing, as that
// includes "." and "..".
std::set<std::string> Names(const std::string& path) {
  std::set<std::string> names;
  v3Dir d{};
  if (v3DirOpen(&d, path.c_str(), V3_DIR_OPEN) != 0) return names;
  char slot[V3_DIR_NAME_SLOT];
  uint64_t count = 0;
  while (v3DirRead(slot, &count, 1, &d) == 0 && count == 1) names.insert(slot);
  v3DirClose(&d);
  return names;
}

// Old and new differ in both letter and length, 7016 against 5000, so a mixture or a partly
// overwritten file matches neither.
TEST(FileReplace, TargetIsOldOrNewWhicheverCallFails) {
  TempDir dir;
  const std::string path = dir / "queue.dat";
  const std::string oldContent(7016, 'o');
  const std::string newContent(5000, 'n');
  const v3FileSystemTable failing = FailingTable();
  bool succeeded = false;
  // Moves the failure one call later each round until a round gets through without meeting it. The
  // bound of 20 keeps the loop finite; if it runs out, the check on succeeded fails.
  for (int failAt = 1; failAt < 20 && !succeeded; ++failAt) {
    SCOPED_TRACE(failAt);
    WriteFile(path, oldContent);
    injector = Injector{failAt, 0};
    vnxtest::ScopedFileSystemCalls fileSeam(&failing);
    const int rc = v3FileReplace(path.c_str(), newContent.data(), newContent.size(), 0600);
    fileSeam.Restore();
    const std::string now = ReadFile(path);
    if (rc == 0) {
      EXPECT_EQ(now, newContent);
      // If a replacement makes five counted calls, for example, failAt 6 is the first value never
      // reached: seen is 5, and the loop ends. Success despite an injected error still has to show
      // the new content, but does not end the loop.
      succeeded = injector.seen < failAt;  // no injected failure was hit
    } else {
      EXPECT_EQ(now, oldContent);
    }
    // No temporary file may be left beside the target, whether the round failed or succeeded.
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".", "..", "queue.dat"}));
  }
  EXPECT_TRUE(succeeded);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~CurrentUmask());

  // A fresh file, an empty one, and a missing directory.
  ASSERT_EQ(v3FileReplace((dir / "new").c_str(), "abc", 3, 0644), 0);
  EXPECT_EQ(ReadFile(dir / "new"), "abc");
  // A null pointer is accepted when the length is 0, and the existing file becomes empty.
  ASSERT_EQ(v3FileReplace((dir / "new").c_str(), nullptr, 0, 0644), 0);
  EXPECT_EQ(ReadFile(dir / "new"), "");
  EXPECT_EQ(v3FileReplace((dir / "no/such").c_str(), "abc", 3, 0644), -2);
  // Only three bytes stand behind the pointer, so the length has to be refused before the data is
  // read.
  EXPECT_EQ(v3FileReplace((dir / "x").c_str(), "abc", uint64_t(1) << 31, 0644), -11);
}

TEST(FileDelete, AFullDiskStillRemovesTheFile) {
  TempDir dir;
  const std::string path = dir / "unit";
  // The first zero block, or one in the middle, finds no room.
  for (const int failingWrite : {1, 3}) {
    SCOPED_TRACE(failingWrite);
    // The second round needs a third write to happen at all, so the zeros must go out in pieces of
    // less than 150000 bytes.
    WriteFile(path, std::string(300000, 'u'));
    // Static variables can be used in the function below without a capture. They keep their values
    // between rounds, which is why both are set again each time.
    static int writes;
    static int failAt;
    writes = 0;
    failAt = failingWrite;
    v3FileSystemTable full = *v3FileSystemCalls();
    full.write = [](int fd, const void* b, size_t n) -> ssize_t {
      // Every write from the failing one onwards fails, as on a disk that stays full. A retry
      // would raise the count above failingWrite.
      if (++writes >= failAt) return errno = ENOSPC, -1;
      return v3FileSystemCalls()->write(fd, b, n);
    };
    vnxtest::ScopedFileSystemCalls fileSeam(&full);
    const int rc = v3FileDelete(path.c_str());
    fileSeam.Restore();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(writes, failingWrite);  // no retrying against a full disk
  }
}

TEST(FileInfo, TypesAccessAndTimes) {
  TempDir dir;
  const std::string file = dir / "f";
  WriteFile(file, "12345");
  ASSERT_EQ(chmod(file.c_str(), 0700), 0);
  // 2004-01-01 00:00:00 UTC.
  const struct timeval times[2] = {{1072915200 + 5, 0}, {1072915200, 0}};
  // utimes takes the access time first and the modification time second. They differ by 5 seconds,
  // so swapped fields would be noticed.
  ASSERT_EQ(utimes(file.c_str(), times), 0);
  v3FileInfoRecord info{};
  ASSERT_EQ(v3FileInfo(&info, file.c_str()), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.type, V3_TYPE_FILE);
  EXPECT_EQ(info.access, 15u);
  // Times in the record count from the start of 2000 UTC: 1072915200 - 946684800 is 126230400
  // seconds, or 1461 days, the four years up to 2004.
  EXPECT_EQ(info.modified.seconds, 1072915200 - 946684800);
  EXPECT_EQ(info.modified.fraction, 0u);
  EXPECT_EQ(info.accessed.seconds, 1072915205 - 946684800);

  const struct {
    std::string path;
    mode_t mode;
    uint32_t type;
    uint32_t access;
  } cases[] = {{dir / "r", 0400, V3_TYPE_FILE, 1},
               {dir / "rw", 0600, V3_TYPE_FILE, 7},
               {dir / "wx", 0300, V3_TYPE_FILE, 14}};
  // The owner's bits add up: read gives 1, write 6 and execute 8. So 0600 is 1 + 6 = 7, 0300 is 6
  // + 8 = 14, and 0700 above is 15.
  for (const auto& c : cases) {
    WriteFile(c.path, "");
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    ASSERT_EQ(v3FileInfo(&info, c.path.c_str()), 0);
    EXPECT_EQ(info.access, c.access) << c.path;
  }
  ASSERT_EQ(v3FileInfo(&info, dir.path().c_str()), 0);
  EXPECT_EQ(info.type, V3_TYPE_DIRECTORY);
  ASSERT_EQ(v3FileInfo(&info, "/dev/null"), 0);
  EXPECT_EQ(info.type, V3_TYPE_DEVICE);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(v3FileInfo(&info, (dir / "pipe").c_str()), 0);
  EXPECT_EQ(info.type, V3_TYPE_OTHER);
  EXPECT_EQ(v3FileInfo(&info, (dir / "missing").c_str()), -2);

  ASSERT_EQ(v3FileRename(file.c_str(), (dir / "g").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "g"), "12345");
  // The rename before took the old name away, so using it again as the source gives -2.
  EXPECT_EQ(v3FileRename(file.c_str(), (dir / "h").c_str()), -2);
}

TEST(Directory, CreateClimbsToMissingParentsButNotPastTheBar) {
  TempDir dir;
  v3Dir d{};
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
  // Only "a" exists, so "b" has to be made before "c"; the trailing slash does not matter.
  // Creating does not open the directory, so the same record can be used for all the calls that
  // follow.
  ASSERT_EQ(v3DirOpen(&d, (dir / "a/b/c/").c_str(), V3_DIR_CREATE), 0);
  EXPECT_EQ(d.open, 0u);
  EXPECT_EQ(v3DirOpen(&d, (dir / "a/b/c").c_str(), V3_DIR_EXISTS), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~CurrentUmask());
  // The same -5 covers an existing directory and one that cannot be created, so the code alone
  // does not tell them apart.
  EXPECT_EQ(v3DirOpen(&d, (dir / "a/b/c").c_str(), V3_DIR_CREATE), -5);  // exists already

  // The part before the "|" must already exist.
  EXPECT_EQ(v3DirOpen(&d, (dir.path() + "/m|/x/y").c_str(), V3_DIR_CREATE), -5);
  EXPECT_FALSE(FileExists(dir / "m"));
  // Here "a" exists but "a/n", the whole part before the bar, does not, so nothing is created, not
  // even the one missing level.
  EXPECT_EQ(v3DirOpen(&d, (dir.path() + "/a/n|/x/y").c_str(), V3_DIR_CREATE), -5);
  EXPECT_FALSE(FileExists(dir / "a/n"));
  // With "a" present, both "x" and "y" are made below it, and the bar vanishes from the resulting
  // path a/x/y.
  ASSERT_EQ(v3DirOpen(&d, (dir.path() + "/a|/x/y").c_str(), V3_DIR_CREATE), 0);
  EXPECT_EQ(v3DirOpen(&d, (dir / "a/x/y").c_str(), V3_DIR_EXISTS), 0);

  // Creation through a file fails.
  WriteFile(dir / "file", "");
  EXPECT_EQ(v3DirOpen(&d, (dir / "file/sub").c_str(), V3_DIR_CREATE), -5);
}

TEST(Directory, ReadsNamesInSlotsAndReportsTheEnd) {
  TempDir dir;
  for (const char* name : {"one", "two", "three"}) WriteFile(dir / name, "");
  v3Dir d{};
  ASSERT_EQ(v3DirOpen(&d, dir.path().c_str(), V3_DIR_OPEN), 0);
  // The refused second open must leave the record usable, since the reads below continue with it.
  EXPECT_EQ(v3DirOpen(&d, dir.path().c_str(), V3_DIR_OPEN), -8);
  std::vector<char> names(10 * V3_DIR_NAME_SLOT);
  uint64_t count = 0;
  ASSERT_EQ(v3DirRead(names.data(), &count, 2, &d), 0);
  EXPECT_EQ(count, 2u);
  std::set<std::string> seen;
  // Each name is a terminated string at the start of its own slot. A set collects them because a
  // directory has no fixed order.
  for (uint64_t i = 0; i < 2; ++i) seen.insert(&names[i * V3_DIR_NAME_SLOT]);
  // Five entries less the two already read leave three. The -4 reports the end, but count and the
  // slots are still valid, so a caller has to use them before stopping.
  EXPECT_EQ(v3DirRead(names.data(), &count, 10, &d), -4);
  EXPECT_EQ(count, 3u);
  for (uint64_t i = 0; i < 3; ++i) seen.insert(&names[i * V3_DIR_NAME_SLOT]);
  EXPECT_EQ(seen, (std::set<std::string>{".", "..", "one", "two", "three"}));
  // The record's own count runs on across reads, 2 + 3 = 5, while the count passed in is set
  // afresh by each call.
  EXPECT_EQ(d.count, 5u);
  ASSERT_EQ(v3DirClose(&d), 0);
  EXPECT_EQ(v3DirClose(&d), -8);
  EXPECT_EQ(v3DirRead(names.data(), &count, 1, &d), -8);

  const struct {
    const char* path;
    uint32_t flags;
    int rc;
  } cases[] = {{"", 0, -7}, {"", 3, -7}, {"", 8, -7}, {"/missing", V3_DIR_OPEN, -2},
               {"/missing", V3_DIR_EXISTS, -2}, {"/one", V3_DIR_EXISTS, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(v3DirOpen(&d, (dir.path() + c.path).c_str(), c.flags), c.rc) << c.path << c.flags;
    EXPECT_EQ(d.open, 0u);
  }
  EXPECT_EQ(v3DirOpen(&d, std::string(256, 'd').c_str(), V3_DIR_OPEN), -9);
}

// A directory with content stays and gives -6, which differs from the -2 for a missing one. Bars
// are dropped here too, so "em|pty" removes "empty".
TEST(Directory, RemoveOnlyEmptyDirectories) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0700), 0);
  WriteFile(dir / "full/f", "");
  EXPECT_EQ(v3DirRemove((dir / "full").c_str()), -6);
  EXPECT_EQ(v3DirRemove((dir / "missing").c_str()), -2);
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
  EXPECT_EQ(v3DirRemove((dir / "em|pty").c_str()), 0);
  EXPECT_FALSE(FileExists(dir / "empty"));
}

}  // namespace
