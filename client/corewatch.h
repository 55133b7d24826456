// The client's hold on one core run: every process the core starts (its
// tree, followed through new sessions and double forks), the share of a
// CPU it may use, its scheduling priority, and bounds on its memory,
// processes, open files, work directory and output. When the run ends, or
// the client does, nothing of the tree is left.
//
// Two ways of holding, chosen per machine:
// - a control group of the unified hierarchy per run, made beneath the
//   client's own group where that group is the client's to use (delegated
//   to it by the service manager, or no service manager on the machine):
//   exact membership, cgroup.kill, freezing, and the kernel's own limits
//   (cpu.max, memory.max, pids.max) where the group has those controllers;
// - the client's watch elsewhere: the tree from /proc (the client is a
//   child subreaper, so orphans of the tree come back to it), limits read
//   from /proc, the CPU share by stopping and continuing the tree.
// The watch thread runs in both cases and does whatever the kernel does
// not (with a group but no cpu controller it freezes and thaws the group).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// What a run may use. Sizes in bytes; 0 means no bound.
struct CoreBounds {
  uint64_t memoryBytes;   // resident memory of all the core's processes together
  uint32_t processes;     // processes of the core at once
  uint32_t openFiles;     // descriptors of each process (RLIMIT_NOFILE, and watched)
  uint64_t workBytes;     // space taken by the whole work directory
  uint64_t outputBytes;   // size of the core's output file
  uint32_t cpuPercent;    // share of one CPU, 1..99; 0 or 100 and above: no hold
  int32_t priority;       // [core] priority: 0 runs the core idle, anything else low
};

// The bound a run reached (CoreWatch::reached).
enum CoreBoundKind : uint32_t {
  CORE_BOUND_NONE = 0,
  CORE_BOUND_MEMORY,
  CORE_BOUND_PROCESSES,
  CORE_BOUND_OPEN_FILES,
  CORE_BOUND_WORK_SIZE,
  CORE_BOUND_OUTPUT_SIZE,
};

// How a run is held (bits of CoreWatch::how).
enum : uint32_t {
  CORE_HELD_GROUP = 1u << 0,       // a control group of its own
  CORE_HELD_CPU_MAX = 1u << 1,     // the share by the group's cpu.max
  CORE_HELD_MEMORY_MAX = 1u << 2,  // memory by the group's memory.max
  CORE_HELD_PIDS_MAX = 1u << 3,    // the group's pids.max as a backstop to the count
  CORE_HELD_DUTY = 1u << 4,        // the share by the watch's stop/continue cycle
};

struct CoreWatchState;

// One run's watch. Zero-filled by the caller, filled by CoreWatchStart,
// ended by CoreWatchFinish; the counters may be read by any thread.
struct CoreWatch {
  CoreWatchState* state;
  uint32_t how;                          // CORE_HELD_* bits
  std::atomic<uint32_t> reached;         // CoreBoundKind of the first bound reached
  std::atomic<uint32_t> holds;           // times the duty cycle stopped the core
  std::atomic<uint32_t> releases;        // times it let the core go on again
};

// The bounds of the loaded settings ([core] cpuusage, priority, memory,
// processes, openfiles, worksize, outputsize).
void CoreBoundsFromSettings(CoreBounds* bounds);

// Starts holding the run whose first process (the shell child) is root,
// just started: puts it in a group of its own where one can be had, sets
// its priority and descriptor limit, and starts the watch thread. workDir
// is the directory whose total size is bounded, outputPath (may be null)
// the file of the core's output. 0, or -1 when the watch thread could not
// be started (the run is then still held by its group and limits, and
// CoreWatchFinish still ends it). Any thread; runs may be held at once.
int CoreWatchStart(CoreWatch* watch, pid_t root, const CoreBounds* bounds, const char* workDir,
                   const char* outputPath);

// Ends the run's hold once root has been waited for (or must go): every
// process left of the tree is asked to end (SIGTERM), and killed after a
// second; returns when none is left (at most about 5 s), having removed
// the run's group. Returns the CoreBoundKind the run reached (CORE_BOUND_NONE
// when none). Safe on a watch that failed to start.
uint32_t CoreWatchFinish(CoreWatch* watch);

// The processes of the run now (its root included), or 0 when none is left.
// For tests and the benchmark.
size_t CoreWatchCount(CoreWatch* watch);

// The CPU time the run's processes used so far, in nanoseconds, as the
// watch measures it. For the benchmark.
int64_t CoreWatchCpuNs(CoreWatch* watch);

// Whether runs may be put in control groups: 1 (the default) where the
// client's group is its to use, 0 never (tests and the benchmark use it to
// exercise the watch alone). Set before a run starts.
void CoreWatchUseGroups(int use);

// A line (with its line feed) telling how cores are held on this machine,
// into out (cut to size): the group and its controllers, or the watch and
// why no group is used.
void CoreWatchLine(char* out, size_t size);
