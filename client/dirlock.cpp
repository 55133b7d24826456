// The directory lock of the client (see client/dirlock.h).
#include "client/dirlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Our own code for "the lock file is not a regular file"; no errno value is
// negative.
constexpr int kNotRegular = -1;

// Who holds a write lock on the open file, by F_GETLK; 0 when nobody.
pid_t AskHolder(int fd) {
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  if (fcntl(fd, F_GETLK, &query) != 0) return -1;
  return query.l_type == F_UNLCK ? 0 : query.l_pid;
}

void Set(int* out, int value) {
  if (out) *out = value;
}

}  // namespace

int TakeDirectoryLock(const char* path, int* fd, pid_t* holder, int* error) {
  Set(fd, -1);
  if (holder) *holder = 0;
  Set(error, 0);
  // The lock file is opened as the file layer opens every file it writes:
  // never through a symbolic link, and a name that shares its file with
  // another (a hard link to somebody's file) is replaced, not written into.
  int f = -1;
  for (int attempt = 0;; ++attempt) {
    f = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (f < 0) {
      // ELOOP: a symbolic link; EISDIR: a directory; ENXIO: a pipe nobody
      // reads. All are "not a file".
      Set(error, errno == ELOOP || errno == EISDIR || errno == ENXIO ? kNotRegular : errno);
      return DIR_LOCK_FAILED;
    }
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
      Set(error, kNotRegular);
      close(f);
      return DIR_LOCK_FAILED;
    }
    if (st.st_nlink <= 1) break;
    // A running client's lock file that somebody linked elsewhere is still
    // its lock: it is not taken over.
    pid_t who = AskHolder(f);
    close(f);
    if (who > 0) {
      if (holder) *holder = who;
      return DIR_LOCK_BUSY;
    }
    if (attempt >= 3 || (unlink(path) != 0 && errno != ENOENT)) {
      Set(error, attempt >= 3 ? EMLINK : errno);
      return DIR_LOCK_FAILED;
    }
    f = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f >= 0) break;
    if (errno != EEXIST) {
      Set(error, errno);
      return DIR_LOCK_FAILED;
    }
    // Another client made the name in between: look at it again.
  }
  {
    const int flags = fcntl(f, F_GETFL);
    if (flags != -1) fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  // A holder that ends between our F_SETLK and F_GETLK leaves the lock free:
  // try again a few times before saying who holds it.
  for (int attempt = 0;; ++attempt) {
    if (fcntl(f, F_SETLK, &whole) == 0) break;
    int e = errno;
    if (e != EACCES && e != EAGAIN) {
      Set(error, e);
      close(f);
      return DIR_LOCK_FAILED;
    }
    pid_t who = AskHolder(f);
    if (who != 0 || attempt >= 3) {
      if (holder) *holder = who > 0 ? who : 0;
      close(f);
      return DIR_LOCK_BUSY;
    }
  }
  char text[24];
  int length = std::snprintf(text, sizeof text, "%ld\n", long(getpid()));
  if (ftruncate(f, 0) != 0 || pwrite(f, text, size_t(length), 0) != length) {
    Set(error, errno);
    close(f);  // also drops the lock
    return DIR_LOCK_FAILED;
  }
  Set(fd, f);
  return DIR_LOCK_TAKEN;
}

const char* DirLockErrorText(int error) {
  if (error == kNotRegular) return "not a regular file";
  return std::strerror(error);
}
