// Room on the disk for a unit: whether the file system of the client's
// directory can take one more unit's files. The client fetches no unit
// while it cannot (the unit would be handed out by the project and lost
// with the core's first failed write), and keeps a unit whose core run
// failed while the disk was short of room, to run it again once there is.
#pragma once

#include <atomic>
#include <cstdint>

// The room a unit needs, in bytes: its data and its results (at most 2 MiB
// each), the core's progress, checkpoint and log files and a new queue.dat,
// with a margin for the rest of the client's writes: 16 MiB. Tests may
// change it (a value no disk has stands for a full one).
constexpr uint64_t UNIT_DISK_ROOM_DEFAULT = 16u << 20;
extern std::atomic<uint64_t> unitDiskRoom;

// The waits while the disk is short of room: 5 s doubling up to 5 minutes,
// each plus up to 1 s. Room comes back by a local act, not a server's, so
// the waits stay short.
constexpr uint32_t DISK_WAIT_INITIAL = 5000;
constexpr uint32_t DISK_WAIT_MAXIMUM = 300000;
constexpr uint32_t DISK_WAIT_JITTER = 1000;

// Bytes free for an unprivileged writer on the file system that holds path
// (statvfs: available blocks times the fragment size), or -1 when it cannot
// be told. Any thread.
int64_t DiskFreeBytes(const char* path);

// True when the file system of the working directory has at least
// unitDiskRoom bytes free, or when that cannot be told (a check that fails
// must not stop the client). *freeBytes (when not null) receives the free
// bytes (0 when unknown). Any thread.
bool DiskHasRoomForUnit(uint64_t* freeBytes);
