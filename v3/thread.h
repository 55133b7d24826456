// Thread creation for the runtime library (POSIX threads underneath).
#pragma once

#include <cstdint>

// A thread handle: the system thread id; 0 before a successful creation.
using v3ThreadHandle = uint64_t;

// Starts start(argument) on a new thread with default attributes (the
// requested stack size is not applied). Sets *handle to 0 first, to the
// thread's id on success. 0, or -1 when the thread could not be created.
// Threads end by returning from start; process exit ends them all.
// Thread-safe.
int v3ThreadCreate(v3ThreadHandle* handle, void* (*start)(void*), void* argument,
                   uint64_t stackSize);

// Waits for the thread to return (each thread may be joined once; the client
// never joins, tests do). 0 or -1.
int v3ThreadJoin(v3ThreadHandle handle);
