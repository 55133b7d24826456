// Scoped guards for the runtime's seams that tests set: the file layer's
// system calls and the clock. Each sets its seam when made and puts back
// what was there before when it goes out of scope (or at Restore), also
// after a failed assertion has left the test early. Guards nest: an inner
// one puts back the outer one's setting.
#pragma once

#include "v3/file.h"
#include "v3/time.h"

namespace vnxtest {

// A replaceable table of the runtime (table, or null for the system's),
// installed by Install for the life of the object; table must outlive it.
template <typename Table, const Table* (*Install)(const Table*)>
class ScopedTable {
 public:
  explicit ScopedTable(const Table* table) : previous_(Install(table)) {}
  ~ScopedTable() { Restore(); }
  ScopedTable(const ScopedTable&) = delete;
  ScopedTable& operator=(const ScopedTable&) = delete;
  // Puts the previous table back now; later calls and the destructor do nothing.
  void Restore() {
    if (!restored_) Install(previous_);
    restored_ = true;
  }

 private:
  const Table* previous_;
  bool restored_ = false;
};

// The file layer's system-call table.
using ScopedFileSystemCalls = ScopedTable<v3FileSystemTable, v3FileSetSystemCalls>;
// The clock table.
using ScopedClock = ScopedTable<v3ClockTable, v3ClockInstall>;

}  // namespace vnxtest
