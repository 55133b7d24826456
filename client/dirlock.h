// One client per working directory: an exclusive lock on "client.lock",
// held for the life of the process.
//
// The lock is a POSIX write lock (fcntl F_SETLK, F_WRLCK) on the whole file,
// not flock: the kernel drops it when the process ends in any way (a SIGKILL
// leaves no stale lock), the core children neither inherit the lock nor the
// descriptor (close-on-exec), and a status tool can ask who holds it with
// F_GETLK on a read-only descriptor without taking it. Once held, the file
// holds the holder's process id in decimal and "\n". It is never removed.
//
// A POSIX lock belongs to the process and is released when the process
// closes ANY descriptor of the file: nothing else in the client may open it.
#pragma once

#include <sys/types.h>

inline constexpr const char DIR_LOCK_FILE[] = "client.lock";

// TakeDirectoryLock results.
inline constexpr int DIR_LOCK_TAKEN = 0;
inline constexpr int DIR_LOCK_FAILED = -1;  // not a regular file, cannot be opened or locked
inline constexpr int DIR_LOCK_BUSY = -2;    // another process holds it

// Opens path (O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC, 0644) and takes the lock
// without waiting. A name with other hard links is replaced by a new file
// (unless another process holds the lock on it), so nothing is ever written
// into the file it shares. DIR_LOCK_TAKEN: the file now holds this process's id and
// the descriptor stays open for the life of the process (*fd receives it).
// DIR_LOCK_BUSY: *holder receives the holder's process id (0 when it could
// not be learnt) and nothing was written. DIR_LOCK_FAILED: *error receives
// the errno value (EINVAL-like codes stand for "not a regular file": see
// DirLockErrorText) and nothing was written. Any out-parameter may be null.
// Main thread, start-up only (before any core runs).
int TakeDirectoryLock(const char* path, int* fd, pid_t* holder, int* error);

// A short text for a TakeDirectoryLock error value ("not a regular file",
// or strerror's text). Static storage or strerror's.
const char* DirLockErrorText(int error);
