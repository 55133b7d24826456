// What the clients of this machine are doing, read from outside: the state
// of one working directory (is a client running there, which user and
// machine ID, the units in its queue and their progress) and its printing
// as lines for people, as JSON, or in the Prometheus text format for
// monitoring. Used by vnx3-status.
//
// Everything here only reads: no file is created, written or locked, no
// final symbolic link in the directory is followed, and nothing blocks on a
// special file. A damaged or missing file is described, never fatal.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cores/contract.h"
#include "protocol/packet.h"
#include "queue/queue.h"
#include "v3/time.h"

// The lock a running client holds on its directory, and the pid inside it.
constexpr const char CLIENT_LOCK_FILE[] = "client.lock";

// How far the queue could be read.
constexpr int STATUS_QUEUE_OK = 0;
constexpr int STATUS_QUEUE_MISSING = 1;     // no queue.dat: nothing fetched yet
constexpr int STATUS_QUEUE_UNREADABLE = 2;  // cannot be opened or read (permissions, not a file)
constexpr int STATUS_QUEUE_DAMAGED = 3;     // wrong size
constexpr int STATUS_QUEUE_OLD = 4;         // an older layout, converted at the client's next start

// One occupied slot.
struct StatusUnit {
  uint32_t slot;
  uint32_t status;   // QUEUE_* as stored, QUEUE_ACTIVE when the running client works on it
  char name[PROGRESS_NAME_SIZE + 1];  // from the progress record; "" when none
  uint32_t core;
  char coreName[WH_CORE_NAME_SIZE + 1];
  int progress;      // per cent 0..100, -1 when the progress record cannot be read
  int hasDownload;   // downloadTime is set
  v3Time downloadTime;
  int hasDeadline;
  v3Time deadline;
  int unsent;        // DONE: the results wait to be sent
};

struct DirStatus {
  char dir[256];      // the directory for people: as given when absolute, else resolved
  char instance[64];  // the instance number of the service (the last name when it is a
                      // number from 1), "" for any other directory
  int client;         // 1 a client holds the lock, 0 none, -1 cannot tell
  long clientPid;     // the holder's pid when client is 1 (0 when not known)
  int hasUserId;
  uint64_t userId;
  int machineId;      // [settings] machineid 1..4, 0 when unknown
  int queueState;     // STATUS_QUEUE_*
  char queueNote[160];
  uint32_t currentIndex;
  uint32_t unitCount;
  StatusUnit units[QUEUE_SLOTS];
};

// Whether a client runs in dir: 1 and *pid (the lock holder, else the pid
// written in the file, else 0) when some process holds a lock on
// dir/client.lock; 0 when the file is missing or unlocked; -1 when it cannot
// be opened or tested (or is a link or no regular file). Never locks.
// Thread-safe.
int ReadClientLock(const char* dir, long* pid);

// Fills *out for the directory (a path of at most 255 characters; a
// relative one, such as ".", is shown resolved to an absolute path). Always
// succeeds in the sense that every problem is described in *out; returns 0,
// or -1 only for a path that is too long (then only dir is set).
// Thread-safe.
int ReadDirStatus(const char* dir, DirStatus* out);

// 1 when nothing in the directory may be lost by removing it: no client
// holds the lock, and the queue is missing or read whole without a DONE
// slot. 0 otherwise (also for a queue that could not be read).
int DirIsIdle(const DirStatus& d);

// Prints the head line and one line per unit for people. now is the
// current time (durations are measured against it). User IDs are written
// in hexadecimal, as the client's log writes them.
void PrintDirStatus(FILE* out, const DirStatus& d, v3Time now);

// Prints all directories as one JSON document (UTF-8; bytes of names that
// are not printable ASCII are written as \u00XX escapes).
void PrintStatusJson(FILE* out, const DirStatus* dirs, uint32_t count, v3Time now);

// Prints all directories in the Prometheus text format (version 0.0.4, as
// node_exporter's textfile collector reads it): each metric family once,
// with HELP and TYPE, one sample per directory (label dir). Values that are
// not known are left out rather than guessed. No sample carries a
// timestamp (the collector refuses them).
void PrintStatusPrometheus(FILE* out, const DirStatus* dirs, uint32_t count, v3Time now);
