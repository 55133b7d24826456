// Control groups of the kernel's unified (version 2) hierarchy: finding the
// caller's own group, making and removing groups beneath it, moving
// processes in, listing, freezing and killing a group's processes, and
// reading and writing its interface files (limits, usage, events).
//
// Paths are directories of the mounted hierarchy (for example
// "/sys/fs/cgroup/system.slice/x.service"); a directory that is not a
// group of a version 2 hierarchy makes the calls fail with -1. Every call
// is a few system calls on the group's files and may be made from any
// thread; none keeps state between calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Controllers a group may have (bits).
enum : uint32_t {
  V3_CGROUP_CPU = 1u << 0,
  V3_CGROUP_MEMORY = 1u << 1,
  V3_CGROUP_PIDS = 1u << 2,
  V3_CGROUP_IO = 1u << 3,
};

// Longest group path the module handles, terminator included.
inline constexpr size_t V3_CGROUP_PATH_MAX = 512;

// The directory of the calling process's group in the version 2 hierarchy
// (the hierarchy's mount point from /proc/self/mountinfo joined with the
// "0::" line of /proc/self/cgroup) into dir. 0, or -1 when the system has
// no version 2 hierarchy mounted or the path does not fit.
int v3CgroupSelf(char* dir, size_t size);

// The controllers listed in dir's cgroup.controllers (those the group may
// give its children), or in its cgroup.subtree_control with subtree set
// (those it gives them now). V3_CGROUP_* bits; 0 when none or unreadable.
uint32_t v3CgroupControllers(const char* dir, bool subtree);

// Gives dir's children the controllers (V3_CGROUP_* bits) through its
// cgroup.subtree_control. 0, or -1 when the kernel refused any of them.
int v3CgroupEnable(const char* dir, uint32_t controllers);

// Makes the group dir (its parent must exist). 0 when made or already
// there, -1 otherwise.
int v3CgroupCreate(const char* dir);

// Removes the group dir, which must hold no process and no child group.
// 0 when removed or absent, -1 otherwise.
int v3CgroupRemove(const char* dir);

// Moves process pid (all its threads) into dir. 0 or -1.
int v3CgroupMove(const char* dir, pid_t pid);

// The processes of dir (not of its children) into pids, at most max of
// them; *count receives how many were stored. 0, or -1 when cgroup.procs
// cannot be read. A group holding more than max processes gives the first
// max.
int v3CgroupProcs(const char* dir, pid_t* pids, size_t max, size_t* count);

// 1 when dir or a group beneath it holds a process, 0 when none does, -1
// when cgroup.events cannot be read.
int v3CgroupPopulated(const char* dir);

// Sends SIGKILL to every process of dir and of the groups beneath it, at
// once (cgroup.kill; where the kernel lacks it, to each process listed,
// until none is left or a second has passed). 0, or -1 when nothing could
// be done.
int v3CgroupKill(const char* dir);

// Freezes (frozen 1) or thaws (0) every process of dir and beneath it
// (cgroup.freeze). 0 or -1.
int v3CgroupFreeze(const char* dir, int frozen);

// The CPU time used by dir's processes, past and present, in microseconds
// (usage_usec of cpu.stat), or -1 when unreadable.
int64_t v3CgroupCpuMicros(const char* dir);

// The value of key in the flat keyed file dir/file ("key value" lines, as
// memory.events), or -1 when the file or key is missing.
int64_t v3CgroupKeyed(const char* dir, const char* file, const char* key);

// Writes text to dir/file (a limit such as "memory.max"). 0 or -1.
int v3CgroupWrite(const char* dir, const char* file, const char* text);
