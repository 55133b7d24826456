// Whole-file helpers (see client/wholefile.h).
#include "client/wholefile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "v3/file.h"

int ReadWholeFile(void* buffer, size_t maximum, size_t* count, const char* path) {
  if (count) *count = 0;
  if (!buffer || !count || !path) return -1;
  v3File file{};
  if (v3FileOpen(&file, path, V3_FILE_READ, V3_LOCK_NONE) != 0) return -1;
  size_t total = 0;
  while (total < maximum) {
    uint64_t got = 0;
    if (v3FileRead(static_cast<uint8_t*>(buffer) + total, &got, &file, maximum - total) != 0 ||
        got == 0)
      break;
    total += size_t(got);
  }
  v3FileClose(&file);
  *count = total;
  return total > 0 ? 0 : -1;
}

int WriteWholeFile(const void* buffer, size_t size, const char* path, int* systemError) {
  if (systemError) *systemError = 0;
  if (!path || (!buffer && size > 0)) {
    if (systemError) *systemError = EINVAL;
    return -1;
  }
  v3File file{};
  errno = 0;
  if (v3FileOpen(&file, path, V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE, V3_LOCK_NONE) != 0) {
    if (systemError) *systemError = errno ? errno : EIO;
    return -1;
  }
  size_t total = 0;
  int error = 0;
  while (total < size) {
    uint64_t wrote = 0;
    errno = 0;
    if (v3FileWrite(&file, &wrote, static_cast<const uint8_t*>(buffer) + total, size - total) != 0 ||
        wrote == 0) {
      // A write that stores nothing without a reason is a full disk.
      error = errno ? errno : ENOSPC;
      break;
    }
    total += size_t(wrote);
  }
  v3FileClose(&file);
  if (systemError) *systemError = error;
  return total == size ? 0 : -2;
}

int FlushFileToDisk(const char* path, int* systemError) {
  if (systemError) *systemError = 0;
  if (!path || !path[0]) {
    if (systemError) *systemError = EINVAL;
    return -1;
  }
  // Read-only is enough: fsync flushes the file's data whoever wrote it.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (systemError) *systemError = errno;
    return -1;
  }
  int rc = 0;
  if (fsync(fd) != 0) {
    if (systemError) *systemError = errno;
    rc = -1;
  }
  close(fd);
  if (rc != 0) return rc;
  // The directory entry: a new file's name is on the disk only once its
  // directory is.
  char directory[256];
  snprintf(directory, sizeof directory, "%s", path);
  char* slash = strrchr(directory, '/');
  if (!slash)
    snprintf(directory, sizeof directory, ".");
  else if (slash == directory)
    slash[1] = '\0';
  else
    *slash = '\0';
  int dirFd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);  // a file system that cannot flush a directory keeps the file itself
    close(dirFd);
  }
  return 0;
}
