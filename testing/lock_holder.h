// A stand-in for a running client's directory lock in tests: a process of
// its own that holds the write lock on <dir>/client.lock with its pid
// written in it, as a running client does, until the object goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace vnxtest {

class LockHolder {
 public:
  // Starts the holder and returns once it holds the lock (ok() tells).
  explicit LockHolder(const std::string& dir);
  // Ends the holder with SIGKILL and reaps it.
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace vnxtest
