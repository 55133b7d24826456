// A thin layer over the system's file calls: open files with a small set of
// flags and an optional advisory lock, read, write, seek, size and truncate
// them, delete files (overwriting their contents with zeros first), query a
// path's size, type and times, open, read, create and remove directories,
// and replace a whole file atomically.
//
// Every call returns 0 or a negative code; data comes back through
// out-arguments. Single transfers and offsets are limited to 2^31 - 1
// bytes. Codes:
//   -1  access denied, or any other failure of the system call
//   -2  no such file or directory; null record; close failed; truncation on
//       a bad descriptor
//   -4  read-only file system (open); invalid truncation length; end of
//       directory (read)
//   -5  shared lock not obtained; directory creation failed
//   -6  exclusive lock not obtained; directory not empty (remove)
//   -7  position at the end of the file (v3FileAtEnd); invalid directory
//       open flags
//   -8  directory record already open, or not open
//   -9  directory path refused by v3PathNormalize
//   -10 file record already open, or not open
//   -11 length or offset above 2^31 - 1, or seek failed
//   -12 file path refused by v3PathNormalize
//   -13 invalid open flags or lock mode
//   -14 unlock failed
//   -15 the system could not report the position
//   -16 the system could not report the size
//   -18 null record for a read or write
//
// The layer keeps no shared state; a record must not be used by two threads
// at once. Locks are advisory whole-file locks taken without waiting.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "v3/time.h"

constexpr uint32_t V3_PATH_MAX = 255;      // characters
constexpr uint32_t V3_DIR_NAME_SLOT = 256;  // bytes per name of v3DirRead

// Open flags (may be combined).
constexpr uint32_t V3_FILE_EXISTS = 1;     // only test that the path exists
constexpr uint32_t V3_FILE_READ = 2;
constexpr uint32_t V3_FILE_WRITE = 4;
constexpr uint32_t V3_FILE_APPEND = 8;     // writes go to the end; no seeking
constexpr uint32_t V3_FILE_CREATE = 16;    // create if missing, mode 0644
constexpr uint32_t V3_FILE_TRUNCATE = 32;  // cut to 0 after opening; needs WRITE
constexpr uint32_t V3_FILE_SYNC = 64;      // synchronous, flushed after each write

// Lock modes.
constexpr uint32_t V3_LOCK_NONE = 0;
constexpr uint32_t V3_LOCK_SHARED = 1;     // not allowed with V3_FILE_WRITE
constexpr uint32_t V3_LOCK_EXCLUSIVE = 2;
constexpr uint32_t V3_LOCK_RECORDED = 3;   // accepted and recorded, no lock

// Directory open flags (exactly one).
constexpr uint32_t V3_DIR_EXISTS = 1;  // open and close again, to test
constexpr uint32_t V3_DIR_OPEN = 2;    // open for reading entries
constexpr uint32_t V3_DIR_CREATE = 4;  // create with missing parents, 0750

// File types of v3FileInfoRecord.
constexpr uint32_t V3_TYPE_FILE = 1;       // regular file (also a socket)
constexpr uint32_t V3_TYPE_DIRECTORY = 2;
constexpr uint32_t V3_TYPE_DEVICE = 3;     // character or block device
constexpr uint32_t V3_TYPE_OTHER = 4;      // a pipe and anything else
constexpr uint32_t V3_TYPE_LINK = 5;       // a symbolic link (v3FileLinkInfo only)

// Created zero-filled by the caller.
struct v3File {
  char path[V3_PATH_MAX + 1];  // the path as given
  uint64_t position;  // cached position, used when the system cannot report it
  uint64_t size;      // cached size, raised by writes past it, set by truncation
  int descriptor;
  uint32_t open;      // 1 between a successful open and the close
  uint32_t flags;
  uint32_t lockMode;
};

// Created zero-filled by the caller.
struct v3Dir {
  char path[V3_PATH_MAX + 1];
  uint64_t count;   // entries read
  uint32_t open;
  void* stream;     // the system directory stream
};

struct v3FileInfoRecord {
  int64_t size;
  uint32_t type;    // V3_TYPE_*
  uint32_t access;  // +1 owner may read, +6 owner may write, +8 owner may execute
  v3Time modified;  // system times moved to the 2000 epoch, fraction 0
  v3Time changed;
  v3Time accessed;
};

// Copies path to out (at least V3_PATH_MAX + 1 bytes) without its "|"
// characters. 0, or -1 for a null argument or a path longer than 255.
int v3PathNormalize(char* out, const char* path);

// Opens path with flags and lock mode (see the codes above). With
// V3_FILE_EXISTS only tests the path: 0 exists, -2 missing, -1 other.
// Created files get permission bits 0644 (less the process umask): data,
// never executable.
// An open for writing (V3_FILE_WRITE or V3_FILE_APPEND) never follows a
// final symbolic link and writes only into a regular file that has no other
// hard link: with V3_FILE_CREATE and V3_FILE_TRUNCATE, which discard the old
// content anyway, such a name (a link, a second hard link, a pipe) is
// removed and a new file created in its place, leaving what it named
// untouched; other writing opens of such a name fail with -1. Opens for
// reading follow links as usual.
int v3FileOpen(v3File* file, const char* path, uint32_t flags, uint32_t lockMode);
// Releases the lock, closes. -10 not open; -2 the close failed.
int v3FileClose(v3File* file);
// One read of up to n bytes; *count is what arrived (a short read is no
// error, 0 at the end). -18 null record, -10 not open, -11 n too large, -1
// access denied, -2 other read errors.
int v3FileRead(void* buffer, uint64_t* count, v3File* file, uint64_t n);
// One write of n bytes; *count is what was written. Errors as for read.
// With V3_FILE_SYNC the data is on disk before the call returns.
int v3FileWrite(v3File* file, uint64_t* count, const void* buffer, uint64_t n);
// Sets the position from the start. -1 append mode; -11 offset above
// 2^31 - 1 or the seek failed.
int v3FileSeek(v3File* file, uint64_t offset);
// The system's position, or the cached one together with -15.
int v3FileTell(uint64_t* position, v3File* file);
// -7 when the position equals the size, else 0.
int v3FileAtEnd(v3File* file);
// The size as the system reports it now, or -16.
int v3FileSize(uint64_t* size, v3File* file);
// Zero-fills from length to the end, cuts the file at length and seeks
// there. -2 bad descriptor, -4 invalid length, -1 other refusal.
int v3FileTruncate(v3File* file, uint64_t length);
// Overwrites the file with zeros, flushes them to disk once, then removes
// it. Only the name is removed, nothing overwritten, for a symbolic link
// (what it points to is untouched), a file with other hard links (their
// content stays) and anything not a regular file. A failed overwrite (a
// full disk) is not reported: the file is removed all the same. A missing
// file counts as success. -12 bad path; an open error (-1 for a directory
// or no permission, -6 when another process holds a lock); -1 the removal
// failed.
int v3FileDelete(const char* path);
// Fills info for path. -2 missing, -1 other failures, -12 bad path.
int v3FileInfo(v3FileInfoRecord* info, const char* path);
// As v3FileInfo, but a symbolic link at path is described itself (type
// V3_TYPE_LINK, the size of its text), not what it points to.
int v3FileLinkInfo(v3FileInfoRecord* info, const char* path);

// Writes to out (V3_PATH_MAX + 1 bytes) the path that path finally names:
// path itself (without its "|" characters) when it is not a symbolic link,
// else the end of its chain of links, each relative target taken from its
// link's directory. The end need not exist. 0; -12 a refused path or a
// result longer than 255 characters; -1 more than 40 links or a link that
// cannot be read.
int v3FileResolveLinks(char* out, const char* path);

// Renames from to to (replacing an existing file to atomically). -12 a
// path refused; -2 from is missing; -1 other failures.
int v3FileRename(const char* from, const char* to);

// Replaces the whole content of path atomically: writes a temporary file in
// the same directory (created exclusively, never through a link), flushes
// it to disk, renames it over path and flushes the directory. A symbolic
// link at path is itself replaced, never followed (see v3FileResolveLinks
// to update a link's target instead). After a crash at any moment path holds either the old or
// the new content. The file gets permissionBits (less the umask). 0; -12 bad
// path; -11 length above 2^31 - 1; -2 the directory is missing; -1 other
// failures (path then still holds its old content, the temporary is gone;
// errno tells the system's reason).
int v3FileReplace(const char* path, const void* bytes, uint64_t length, uint32_t permissionBits);

// Tests, opens or creates a directory (flags: exactly one V3_DIR_*). For
// V3_DIR_CREATE missing parents are created too, but never at or above the
// position of the first "|" of the path; an existing directory is -5.
// -2 null record or missing, -8 already open, -7 bad flags, -9 bad path, -5
// creation failed, -1 other failures.
int v3DirOpen(v3Dir* dir, const char* path, uint32_t flags);
// Reads entry names (including "." and "..") into consecutive 256-byte
// slots of names until wanted have been read (0) or the directory ends
// (-4); *count tells how many were read. -8 not open, -2 null argument.
int v3DirRead(char* names, uint64_t* count, uint64_t wanted, v3Dir* dir);
// -8 not open, -2 the close failed.
int v3DirClose(v3Dir* dir);
// Removes an empty directory: -1 access denied or other failure, -2
// missing, -6 not empty, -9 bad path.
int v3DirRemove(const char* path);

// Opens a standard C stream as fopen does for mode ("r", "w", "a", each
// optionally with "+" and "b"), with the writing rules of v3FileOpen: a
// final symbolic link is never followed and only a regular file without
// other hard links is written; "w" replaces any other name with a new file
// (the thing it named untouched), "a" and "r+" refuse it. Created files get
// 0644 less the umask; the descriptor is close-on-exec. The stream's reads,
// writes, seeks and its close go through the system-call table below, so a
// test can fail them; it has no descriptor of its own to hand out (fileno
// gives -1). Null on failure.
FILE* v3FileStreamOpen(const char* path, const char* mode);

// The system calls of this layer, replaceable so that a test can make the
// Nth call fail. Copy *v3FileSystemCalls(), change the members wanted and
// install the copy with v3FileSetSystemCalls; install null to restore the
// system's. The installed table must stay alive until it is replaced. The
// members have the POSIX signatures (dir streams as void*).
struct v3FileSystemTable {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t n);
  ssize_t (*write)(int fd, const void* buffer, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*ftruncate)(int fd, off_t length);
  int (*flock)(int fd, int operation);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  void* (*opendir)(const char* path);
  // Fills name (256 bytes) with the next entry: 1 an entry, 0 the end, -1
  // an error.
  int (*readdir)(void* stream, char* name);
  int (*closedir)(void* stream);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
};
// The real system calls.
const v3FileSystemTable* v3FileSystemCalls();
// Installs table (null: the real calls); returns the previous one.
const v3FileSystemTable* v3FileSetSystemCalls(const v3FileSystemTable* table);
