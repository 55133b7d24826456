// Room on the disk for a unit (see queue/diskroom.h).
#include "queue/diskroom.h"

#include <sys/statvfs.h>

// Measures free space afresh on each call and compares it with an adjustable threshold.
std::atomic<uint64_t> unitDiskRoom{UNIT_DISK_ROOM_DEFAULT};

int64_t DiskFreeBytes(const char* path) {
  struct statvfs fs {};
  if (path == nullptr || statvfs(path, &fs) != 0) return -1;
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const uint64_t bytes = uint64_t(fs.f_bavail) * unit;
  // Capped because a larger count would turn negative in the cast and look like a failure.
  return bytes > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bytes);
}

bool DiskHasRoomForUnit(uint64_t* freeBytes) {
  const int64_t free = DiskFreeBytes(".");
  // An unknown figure gives 0 here yet true below.
  if (freeBytes != nullptr) *freeBytes = free > 0 ? uint64_t(free) : 0;
  return free < 0 || uint64_t(free) >= unitDiskRoom.load();
}
