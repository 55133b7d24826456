// The file and directory layer over the POSIX calls, reached through one
// replaceable table so that tests can make individual calls fail.
#include "v3/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "v3/memory.h"

namespace {

constexpr uint64_t kTransferLimit = 0x7FFFFFFF;  // 2^31 - 1
constexpr uint64_t kZeroBlock = 4096;
// Deletion writes larger blocks: the whole file is flushed once at the end,
// so the block size only sets the number of write calls.
constexpr uint64_t kDeleteBlock = 65536;
// Files the layer creates hold data, never programs: the one executable the
// client writes (a core) is put in place by v3FileReplace with its own bits.
constexpr mode_t kCreateMode = 0644;
constexpr mode_t kDirMode = 0750;
constexpr int kLinkHops = 40;  // as the system's own limit for a path

int SysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SysStat(const char* path, struct stat* st) { return ::stat(path, st); }
int SysLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int SysUnlink(const char* path) { return ::unlink(path); }
ssize_t SysReadlink(const char* path, char* buffer, size_t size) { return ::readlink(path, buffer, size); }
void* SysOpendir(const char* path) { return ::opendir(path); }
int SysReaddir(void* stream, char* name) {
  errno = 0;
  const struct dirent* entry = ::readdir(static_cast<DIR*>(stream));
  if (!entry) return errno == 0 ? 0 : -1;
  std::snprintf(name, V3_DIR_NAME_SLOT, "%s", entry->d_name);
  return 1;
}
int SysClosedir(void* stream) { return ::closedir(static_cast<DIR*>(stream)); }

const v3FileSystemTable kSystemCalls = {
    SysOpen,     ::read,  ::write,  ::lseek, ::fstat,    SysStat,    SysLstat,   ::ftruncate,
    ::flock,     ::fsync, ::close,  ::rename, SysUnlink, ::mkdir,    ::rmdir,    SysOpendir,
    SysReaddir,  SysClosedir, SysReadlink,
};

std::atomic<const v3FileSystemTable*> calls{&kSystemCalls};

const v3FileSystemTable& Sys() { return *calls.load(std::memory_order_acquire); }

// Closes a descriptor at the end of a scope unless released.
struct DescriptorGuard {
  int fd;
  explicit DescriptorGuard(int d) : fd(d) {}
  ~DescriptorGuard() {
    if (fd >= 0) Sys().close(fd);
  }
  int release() {
    const int d = fd;
    fd = -1;
    return d;
  }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
};

int OpenError(int error) {
  switch (error) {
    case ENOENT: return -2;
    case EROFS: return -4;
    default: return -1;  // access denied and everything else
  }
}

int TransferError(int error) { return (error == EACCES || error == EPERM) ? -1 : -2; }

// Writes zeros from offset up to end, in blocks of at most `block` bytes (8
// when no such block can be allocated); stops early on an error or a write
// that writes nothing. Returns 0, or the write's error code.
int WriteZeros(int fd, uint64_t offset, uint64_t end, bool flushEach, uint64_t block = kZeroBlock) {
  static const uint8_t kSmallZeros[8] = {};
  auto* zeroBlock = static_cast<uint8_t*>(v3MemAlloc(block, MEM_NORMAL));
  const uint8_t* zeros = zeroBlock ? zeroBlock : kSmallZeros;
  const uint64_t blockSize = zeroBlock ? block : sizeof(kSmallZeros);
  int rc = 0;
  if (offset < end && Sys().lseek(fd, off_t(offset), SEEK_SET) == off_t(-1)) rc = -11;
  while (rc == 0 && offset < end) {
    const uint64_t want = end - offset < blockSize ? end - offset : blockSize;
    const ssize_t wrote = Sys().write(fd, zeros, size_t(want));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      rc = TransferError(errno);
      break;
    }
    if (wrote == 0) break;
    if (flushEach) Sys().fsync(fd);
    offset += uint64_t(wrote);
  }
  v3MemFree(zeroBlock);
  return rc;
}

bool CurrentSize(int fd, uint64_t* size) {
  struct stat st;
  if (Sys().fstat(fd, &st) != 0) return false;
  *size = uint64_t(st.st_size);
  return true;
}

// Whether an open file may be written in place: a regular file that no
// other name shares. Anything else (a device, a pipe, a second hard link to
// somebody's file) would carry the client's bytes elsewhere.
bool OwnPlainFile(int fd) {
  struct stat st;
  return Sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Opens normal for writing (access is O_WRONLY or O_RDWR, extra adds
// O_APPEND or O_SYNC) without following a final symbolic link, and only
// when it is the client's own plain file (see OwnPlainFile). With create a
// missing file is made with mode. With replace (the caller discards the
// content anyway) a name that is a link, or not such a file, is removed and
// a new file created exclusively in its place; the thing it named is never
// opened. Nothing is truncated here. Returns the descriptor, or -1 with
// errno set (ELOOP for a link that may not be replaced, EMLINK for a file
// that is shared or not plain).
int OpenOwnFile(const char* normal, int access, int extra, bool create, bool replace, mode_t mode) {
  // Non-blocking only for the open itself: a pipe planted at the name must
  // not hang the client until somebody reads it.
  const int base = access | extra | O_CLOEXEC | O_NOFOLLOW;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd;
    do {
      fd = Sys().open(normal, base | O_NONBLOCK | (create ? O_CREAT : 0), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != ELOOP && errno != ENXIO) return -1;
    if (fd >= 0 && OwnPlainFile(fd)) {
      const int status = fcntl(fd, F_GETFL);
      if (status != -1) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
      return fd;
    }
    const int why = fd < 0 ? errno : EMLINK;
    if (fd >= 0) Sys().close(fd);
    if (!replace || !create) return errno = why, -1;
    if (Sys().unlink(normal) != 0 && errno != ENOENT) return -1;
    do {
      fd = Sys().open(normal, base | O_CREAT | O_EXCL, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
    // Somebody put a name there again in between: look once more.
  }
  return errno = EEXIST, -1;
}

v3Time FromSystemSeconds(time_t seconds) { return v3Time{int64_t(seconds) - V3_EPOCH_OFFSET, 0}; }

}  // namespace

const v3FileSystemTable* v3FileSystemCalls() { return &kSystemCalls; }

const v3FileSystemTable* v3FileSetSystemCalls(const v3FileSystemTable* table) {
  return calls.exchange(table ? table : &kSystemCalls, std::memory_order_acq_rel);
}

int v3PathNormalize(char* out, const char* path) {
  if (!out || !path) return -1;
  if (std::strlen(path) > V3_PATH_MAX) return -1;
  char* o = out;
  for (const char* p = path; *p; ++p) {
    if (*p != '|') *o++ = *p;
  }
  *o = '\0';
  return 0;
}

int v3FileOpen(v3File* file, const char* path, uint32_t flags, uint32_t lockMode) {
  if (!file) return -2;
  if (file->open) return -10;
  if (flags > 127) return -13;
  if (lockMode > V3_LOCK_RECORDED) return -13;
  if (lockMode == V3_LOCK_SHARED && (flags & V3_FILE_WRITE)) return -13;
  if ((flags & V3_FILE_TRUNCATE) && !(flags & V3_FILE_WRITE)) return -13;
  char normal[V3_PATH_MAX + 1];
  if (v3PathNormalize(normal, path) != 0) return -12;

  std::snprintf(file->path, sizeof(file->path), "%s", path);
  file->flags = flags;
  file->lockMode = lockMode;

  if (flags & V3_FILE_EXISTS) {
    struct stat st;
    if (Sys().stat(normal, &st) == 0) return 0;
    return errno == ENOENT ? -2 : -1;
  }

  int access;
  const bool writes = (flags & (V3_FILE_WRITE | V3_FILE_APPEND)) != 0;
  if (flags & V3_FILE_READ) {
    access = writes ? O_RDWR : O_RDONLY;
  } else {
    if (!writes) return -13;
    access = O_WRONLY;
  }
  // Every open is close-on-exec: a core started through the shell must not
  // inherit the descriptor, and with it any lock held on the file.
  int extra = 0;
  if (flags & V3_FILE_APPEND) extra |= O_APPEND;
  if (flags & V3_FILE_SYNC) extra |= O_SYNC;
  int fd;
  if (writes) {
    // What the client writes never reaches through a link or a second name
    // into another file; a file it rewrites whole takes such a name over.
    const bool create = (flags & V3_FILE_CREATE) != 0;
    fd = OpenOwnFile(normal, access, extra, create, create && (flags & V3_FILE_TRUNCATE), kCreateMode);
  } else {
    do {
      fd = Sys().open(normal, access | extra | O_CLOEXEC | ((flags & V3_FILE_CREATE) ? O_CREAT : 0),
                      kCreateMode);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return OpenError(errno);
  DescriptorGuard guard(fd);

  if (lockMode == V3_LOCK_SHARED || lockMode == V3_LOCK_EXCLUSIVE) {
    const int op = (lockMode == V3_LOCK_SHARED ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (Sys().flock(fd, op) != 0) return lockMode == V3_LOCK_SHARED ? -5 : -6;
  }

  file->descriptor = fd;
  file->open = 1;
  file->size = 0;
  file->position = 0;
  if (flags & V3_FILE_TRUNCATE) {
    const int rc = v3FileTruncate(file, 0);
    if (rc != 0) {
      file->open = 0;
      file->descriptor = -1;
      return rc;  // the guard closes the descriptor
    }
  }
  uint64_t size = 0;
  file->size = CurrentSize(fd, &size) ? size : 0;
  const off_t position = Sys().lseek(fd, 0, SEEK_CUR);
  if (position != off_t(-1)) {
    file->position = uint64_t(position);
  } else {
    file->position = (flags & V3_FILE_APPEND) ? file->size : 0;
  }
  guard.release();
  return 0;
}

int v3FileClose(v3File* file) {
  if (!file) return -2;
  if (!file->open) return -10;
  if (file->lockMode == V3_LOCK_SHARED || file->lockMode == V3_LOCK_EXCLUSIVE) {
    Sys().flock(file->descriptor, LOCK_UN);  // closing releases it anyway
  }
  const int rc = Sys().close(file->descriptor);
  file->open = 0;
  file->descriptor = -1;
  return rc == 0 ? 0 : -2;
}

int v3FileRead(void* buffer, uint64_t* count, v3File* file, uint64_t n) {
  if (count) *count = 0;
  if (!file || !count || (!buffer && n > 0)) return -18;
  if (!file->open) return -10;
  if (n > kTransferLimit) return -11;
  ssize_t got;
  do {
    got = Sys().read(file->descriptor, buffer, size_t(n));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return TransferError(errno);
  *count = uint64_t(got);
  file->position += uint64_t(got);
  return 0;
}

int v3FileWrite(v3File* file, uint64_t* count, const void* buffer, uint64_t n) {
  if (count) *count = 0;
  if (!file || !count || (!buffer && n > 0)) return -18;
  if (!file->open) return -10;
  if (n > kTransferLimit) return -11;
  ssize_t wrote;
  do {
    wrote = Sys().write(file->descriptor, buffer, size_t(n));
  } while (wrote < 0 && errno == EINTR);
  if (wrote < 0) return TransferError(errno);
  if ((file->flags & V3_FILE_SYNC) && Sys().fsync(file->descriptor) != 0) {
    return TransferError(errno);
  }
  *count = uint64_t(wrote);
  if (file->flags & V3_FILE_APPEND) file->position = file->size;
  file->position += uint64_t(wrote);
  if (file->position > file->size) file->size = file->position;
  return 0;
}

int v3FileSeek(v3File* file, uint64_t offset) {
  if (!file) return -2;
  if (!file->open) return -10;
  if (file->flags & V3_FILE_APPEND) return -1;
  if (offset > kTransferLimit) return -11;
  if (Sys().lseek(file->descriptor, off_t(offset), SEEK_SET) == off_t(-1)) return -11;
  file->position = offset;
  return 0;
}

int v3FileTell(uint64_t* position, v3File* file) {
  if (!file || !position) return -2;
  if (!file->open) return -10;
  const off_t now = Sys().lseek(file->descriptor, 0, SEEK_CUR);
  if (now == off_t(-1)) {
    *position = file->position;
    return -15;
  }
  file->position = uint64_t(now);
  *position = file->position;
  return 0;
}

int v3FileAtEnd(v3File* file) {
  if (!file) return -2;
  if (!file->open) return -10;
  uint64_t position, size;
  if (v3FileTell(&position, file) != 0) position = file->position;
  if (v3FileSize(&size, file) != 0) size = file->size;
  return position == size ? -7 : 0;
}

int v3FileSize(uint64_t* size, v3File* file) {
  if (!file || !size) return -2;
  if (!file->open) return -10;
  uint64_t now;
  if (!CurrentSize(file->descriptor, &now)) return -16;
  file->size = now;
  *size = now;
  return 0;
}

int v3FileTruncate(v3File* file, uint64_t length) {
  if (!file) return -2;
  if (!file->open) return -10;
  if (length > kTransferLimit) return -4;
  uint64_t size = 0;
  if (CurrentSize(file->descriptor, &size) && size > length) {
    // Old content beyond the new end is wiped before it is released; a
    // failure here does not stop the truncation.
    WriteZeros(file->descriptor, length, size, (file->flags & V3_FILE_SYNC) != 0);
  }
  if (Sys().ftruncate(file->descriptor, off_t(length)) != 0) {
    if (errno == EBADF) return -2;
    if (errno == EINVAL) return -4;
    return -1;
  }
  file->size = length;
  if (Sys().lseek(file->descriptor, off_t(length), SEEK_SET) != off_t(-1)) file->position = length;
  return 0;
}

int v3FileDelete(const char* path) {
  char normal[V3_PATH_MAX + 1];
  if (v3PathNormalize(normal, path) != 0) return -12;

  int fd;
  do {
    fd = Sys().open(normal, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // A symbolic link (ELOOP) or a pipe nobody reads (ENXIO): only the name
    // goes; there is no content of the client's own to wipe.
    if (errno != ELOOP && errno != ENXIO) return OpenError(errno);
  } else {
    DescriptorGuard guard(fd);
    if (Sys().flock(fd, LOCK_EX | LOCK_NB) != 0) return -6;
    struct stat st;
    // A file with further hard links lives on under them: their content is
    // not wiped, only this name removed.
    if (Sys().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size > 0) {
      // The zeros are written through the cache and reach the disk in one
      // flush; a failed write (a full disk, or a copy-on-write file system
      // that needs room to overwrite) does not keep the file.
      WriteZeros(fd, 0, uint64_t(st.st_size), false, kDeleteBlock);
      Sys().fsync(fd);
    }
  }
  if (Sys().unlink(normal) != 0 && errno != ENOENT) return -1;
  return 0;
}

namespace {

int FileInfoOf(v3FileInfoRecord* info, const char* path, bool followLink) {
  if (!info) return -2;
  char normal[V3_PATH_MAX + 1];
  if (v3PathNormalize(normal, path) != 0) return -12;
  struct stat st;
  if ((followLink ? Sys().stat(normal, &st) : Sys().lstat(normal, &st)) != 0) return errno == ENOENT ? -2 : -1;
  v3FileInfoRecord r{};
  r.size = int64_t(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    r.type = V3_TYPE_LINK;
  } else if (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) {
    r.type = V3_TYPE_FILE;
  } else if (S_ISDIR(st.st_mode)) {
    r.type = V3_TYPE_DIRECTORY;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    r.type = V3_TYPE_DEVICE;
  } else {
    r.type = V3_TYPE_OTHER;
  }
  if (st.st_mode & S_IRUSR) r.access += 1;
  if (st.st_mode & S_IWUSR) r.access += 6;
  if (st.st_mode & S_IXUSR) r.access += 8;
  r.modified = FromSystemSeconds(st.st_mtime);
  r.changed = FromSystemSeconds(st.st_ctime);
  r.accessed = FromSystemSeconds(st.st_atime);
  *info = r;
  return 0;
}

}  // namespace

int v3FileInfo(v3FileInfoRecord* info, const char* path) { return FileInfoOf(info, path, true); }

int v3FileLinkInfo(v3FileInfoRecord* info, const char* path) { return FileInfoOf(info, path, false); }

int v3FileResolveLinks(char* out, const char* path) {
  if (!out) return -12;
  char current[V3_PATH_MAX + 1];
  if (v3PathNormalize(current, path) != 0 || current[0] == '\0') return -12;
  for (int hop = 0; hop <= kLinkHops; ++hop) {
    struct stat st;
    if (Sys().lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) {
      // Not a link (or nothing there yet): this is the file.
      std::snprintf(out, V3_PATH_MAX + 1, "%s", current);
      return 0;
    }
    char target[V3_PATH_MAX + 1];
    const ssize_t n = Sys().readlink(current, target, sizeof target);
    if (n <= 0) return -1;
    if (size_t(n) >= sizeof target) return -12;
    target[n] = '\0';
    char next[2 * (V3_PATH_MAX + 1)];
    const char* slash = std::strrchr(current, '/');
    if (target[0] == '/' || !slash) {
      std::snprintf(next, sizeof next, "%s", target);
    } else {
      // A relative target is taken from the link's own directory.
      std::snprintf(next, sizeof next, "%.*s/%s", int(slash - current), current, target);
    }
    const size_t length = std::strlen(next);
    if (length > V3_PATH_MAX) return -12;
    std::memcpy(current, next, length + 1);
  }
  return -1;
}

int v3FileRename(const char* from, const char* to) {
  char normalFrom[V3_PATH_MAX + 1], normalTo[V3_PATH_MAX + 1];
  if (v3PathNormalize(normalFrom, from) != 0 || v3PathNormalize(normalTo, to) != 0) return -12;
  if (Sys().rename(normalFrom, normalTo) != 0) return errno == ENOENT ? -2 : -1;
  return 0;
}

int v3FileReplace(const char* path, const void* bytes, uint64_t length, uint32_t permissionBits) {
  char normal[V3_PATH_MAX + 1];
  if (v3PathNormalize(normal, path) != 0 || normal[0] == '\0') return -12;
  if (length > kTransferLimit) return -11;
  if (!bytes && length > 0) return -1;

  // The temporary lies beside the target so that the rename stays within
  // one file system; pid and a counter keep concurrent writers apart.
  // Created exclusively, so a name planted there (a link among them) is
  // never followed; such a name is stepped over.
  static std::atomic<uint32_t> serial{0};
  char temporary[V3_PATH_MAX + 64];
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::snprintf(temporary, sizeof(temporary), "%s.%u-%u.tmp", normal, unsigned(getpid()),
                  unsigned(serial.fetch_add(1)));
    fd = Sys().open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    mode_t(permissionBits & 07777));
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return errno == ENOENT ? -2 : -1;
  DescriptorGuard guard(fd);

  int rc = 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t done = 0;
  while (rc == 0 && done < length) {
    const ssize_t wrote = Sys().write(fd, p + done, size_t(length - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) rc = -1;
    else done += uint64_t(wrote);
  }
  if (rc == 0 && Sys().fsync(fd) != 0) rc = -1;
  if (Sys().close(guard.release()) != 0 && rc == 0) rc = -1;
  if (rc == 0 && Sys().rename(temporary, normal) != 0) rc = -1;
  if (rc != 0) {
    const int why = errno;  // the failure's reason, not the clean-up's
    Sys().unlink(temporary);
    errno = why;
    return rc;
  }

  // Make the rename itself durable. A file system that cannot flush a
  // directory still holds a complete file under the name.
  char directory[V3_PATH_MAX + 1];
  std::snprintf(directory, sizeof(directory), "%s", normal);
  char* slash = std::strrchr(directory, '/');
  if (!slash) {
    std::snprintf(directory, sizeof(directory), ".");
  } else if (slash == directory) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  const int dirFd = Sys().open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd >= 0) {
    Sys().fsync(dirFd);
    Sys().close(dirFd);
  }
  return 0;
}

int v3DirOpen(v3Dir* dir, const char* path, uint32_t flags) {
  if (!dir) return -2;
  if (dir->open) return -8;
  if (flags != V3_DIR_EXISTS && flags != V3_DIR_OPEN && flags != V3_DIR_CREATE) return -7;
  char normal[V3_PATH_MAX + 1];
  if (v3PathNormalize(normal, path) != 0) return -9;

  if (flags != V3_DIR_CREATE) {
    void* stream = Sys().opendir(normal);
    if (!stream) return errno == ENOENT ? -2 : -1;
    if (flags == V3_DIR_EXISTS) {
      Sys().closedir(stream);
      return 0;
    }
    std::snprintf(dir->path, sizeof(dir->path), "%s", path);
    dir->stream = stream;
    dir->count = 0;
    dir->open = 1;
    return 0;
  }

  // Creation never goes up to (or above) the first "|" of the path: the
  // part before it must exist already.
  const char* bar = std::strchr(path, '|');
  const long limit = bar ? long(bar - path) : 0;
  size_t length = std::strlen(normal);
  if (length > 1 && normal[length - 1] == '/') normal[--length] = '\0';
  if (length == 0) return -5;

  size_t cuts[V3_PATH_MAX + 1];
  size_t depth = 0;
  // Climb while parents are missing.
  while (Sys().mkdir(normal, kDirMode) != 0) {
    if (errno != ENOENT) return -5;
    char* slash = std::strrchr(normal, '/');
    if (!slash) return -5;
    const long at = long(slash - normal);
    if (at == 0 || at <= limit) return -5;
    *slash = '\0';
    cuts[depth++] = size_t(at);
  }
  // Come back down, creating each level. A level that appeared meanwhile
  // (another process creating the same tree) is fine.
  while (depth > 0) {
    normal[cuts[--depth]] = '/';
    if (Sys().mkdir(normal, kDirMode) != 0 && errno != EEXIST) return -5;
  }
  return 0;
}

int v3DirRead(char* names, uint64_t* count, uint64_t wanted, v3Dir* dir) {
  if (count) *count = 0;
  if (!dir || !count || (!names && wanted > 0)) return -2;
  if (!dir->open) return -8;
  uint64_t read = 0;
  int rc = 0;
  while (read < wanted) {
    const int got = Sys().readdir(dir->stream, names + read * V3_DIR_NAME_SLOT);
    if (got == 1) {
      ++read;
      continue;
    }
    rc = got == 0 ? -4 : -1;
    break;
  }
  dir->count += read;
  *count = read;
  return rc;
}

int v3DirClose(v3Dir* dir) {
  if (!dir) return -2;
  if (!dir->open) return -8;
  const int rc = Sys().closedir(dir->stream);
  dir->open = 0;
  dir->stream = nullptr;
  return rc == 0 ? 0 : -2;
}

int v3DirRemove(const char* path) {
  char normal[V3_PATH_MAX + 1];
  if (v3PathNormalize(normal, path) != 0) return -9;
  if (Sys().rmdir(normal) == 0) return 0;
  switch (errno) {
    case ENOENT: return -2;
    case ENOTEMPTY:
    case EEXIST: return -6;
    default: return -1;
  }
}

namespace {

// The transfers of a v3FileStreamOpen stream, through the system-call table
// so that a test reaches the stream's writes as it reaches v3FileWrite's.
// The cookie is the descriptor.
int StreamDescriptor(void* cookie) { return int(reinterpret_cast<intptr_t>(cookie)); }

ssize_t StreamRead(void* cookie, char* buffer, size_t n) {
  ssize_t got;
  do {
    got = Sys().read(StreamDescriptor(cookie), buffer, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Writes all of n, as the system's own stream does; what a failure leaves
// unwritten is reported by returning less (0 when nothing was written), and
// the stream then carries its error flag.
ssize_t StreamWrite(void* cookie, const char* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = Sys().write(StreamDescriptor(cookie), buffer + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += size_t(put);
  }
  return ssize_t(done);
}

int StreamSeek(void* cookie, off64_t* offset, int whence) {
  off_t at = Sys().lseek(StreamDescriptor(cookie), off_t(*offset), whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int StreamClose(void* cookie) { return Sys().close(StreamDescriptor(cookie)); }

}  // namespace

FILE* v3FileStreamOpen(const char* path, const char* mode) {
  char normal[V3_PATH_MAX + 1];
  if (!mode || v3PathNormalize(normal, path) != 0) return nullptr;
  const bool update = std::strchr(mode, '+') != nullptr;
  int fd;
  if (mode[0] == 'r' && !update) {
    do {
      fd = Sys().open(normal, O_RDONLY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
  } else if (mode[0] == 'r') {
    fd = OpenOwnFile(normal, O_RDWR, 0, false, false, kCreateMode);
  } else if (mode[0] == 'w' || mode[0] == 'a') {
    const bool rewrite = mode[0] == 'w';
    fd = OpenOwnFile(normal, update ? O_RDWR : O_WRONLY, rewrite ? 0 : O_APPEND, true, rewrite,
                     kCreateMode);
    if (fd >= 0 && rewrite && Sys().ftruncate(fd, 0) != 0) {
      Sys().close(fd);
      return nullptr;
    }
  } else {
    return nullptr;
  }
  if (fd < 0) return nullptr;
  // A plain append stream starts at the end, as one from fdopen does.
  if (mode[0] == 'a' && !update && Sys().lseek(fd, 0, SEEK_END) < 0) {
    Sys().close(fd);
    return nullptr;
  }
  static const cookie_io_functions_t kStreamCalls = {StreamRead, StreamWrite, StreamSeek, StreamClose};
  FILE* stream = fopencookie(reinterpret_cast<void*>(intptr_t(fd)), mode, kStreamCalls);
  if (!stream) Sys().close(fd);
  return stream;
}
