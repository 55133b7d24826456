// Thread creation for the runtime library (POSIX threads underneath).
#pragma once

#include <cstdint>

// A thread handle: the system thread id; 0 before a successful creation.
using v3ThreadHandle = uint64_t;

// Starts start(argument) on a new thread with default attributes (the
// requested stack size is not applied). Sets *handle to 0 first, to the
// thread's id on success; the thread must then be joined once. With a null
// handle the thread is detached: nobody joins it and its resources go when
// it returns. 0, or -1 when the thread could not be created.
// Threads end by returning from start; process exit ends them all.
// Thread-safe.
int v3ThreadCreate(v3ThreadHandle* handle, void* (*start)(void*), void* argument,
                   uint64_t stackSize);

// Waits for a thread started with a handle to return (each thread may be
// joined once). 0 or -1.
int v3ThreadJoin(v3ThreadHandle handle);
