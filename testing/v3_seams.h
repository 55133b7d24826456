// Scoped guards for the runtime's seams that tests set: the file layer's
// system calls and the clock. Each sets its seam when made and puts back
// what was there before when it goes out of scope (or at Restore), also
// after a failed assertion has left the test early. Guards nest: an inner
// one puts back the outer one's setting.
#pragma once

#include "v3/file.h"
#include "v3/time.h"

namespace vnxtest {

// The file layer's system-call table (null: the system's) for the life of
// the object; table must outlive it.
class ScopedFileSystemCalls {
 public:
  explicit ScopedFileSystemCalls(const v3FileSystemTable* table) : previous_(v3FileSetSystemCalls(table)) {}
  ~ScopedFileSystemCalls() { Restore(); }
  ScopedFileSystemCalls(const ScopedFileSystemCalls&) = delete;
  ScopedFileSystemCalls& operator=(const ScopedFileSystemCalls&) = delete;
  // Puts the previous table back now; later calls and the destructor do nothing.
  void Restore() {
    if (!restored_) v3FileSetSystemCalls(previous_);
    restored_ = true;
  }

 private:
  const v3FileSystemTable* previous_;
  bool restored_ = false;
};

// The clock table (null: the system's) for the life of the object; table
// must outlive it.
class ScopedClock {
 public:
  explicit ScopedClock(const v3ClockTable* table) : previous_(v3ClockInstall(table)) {}
  ~ScopedClock() { Restore(); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
  // Puts the previous table back now; later calls and the destructor do nothing.
  void Restore() {
    if (!restored_) v3ClockInstall(previous_);
    restored_ = true;
  }

 private:
  const v3ClockTable* previous_;
  bool restored_ = false;
};

}  // namespace vnxtest
