// Whole-file helpers for the unit files a core shares with the client: read
// a file into a buffer, write a buffer as a file, and flush a file (also one
// another process wrote) and its directory entry to the disk.
#pragma once

#include <cstddef>

// Reads up to maximum bytes of path into buffer; *count receives the number
// read. Returns 0 when at least one byte was read, -1 when the file could
// not be opened or was empty. Thread-safe.
int ReadWholeFile(void* buffer, size_t maximum, size_t* count, const char* path);

// Creates or truncates path and writes size bytes of buffer. Returns 0, -1
// when the file could not be opened, -2 when the write fell short.
// systemError (may be null) receives the system's error number of a
// failure (0 on success). Thread-safe.
int WriteWholeFile(const void* buffer, size_t size, const char* path, int* systemError = nullptr);

// Flushes path's data to the disk (also a file another process wrote) and,
// so that a file created since the last flush keeps its name after a power
// cut, the directory holding it. 0; -1 when the file could not be opened or
// flushed (systemError, may be null, receives the error number). Thread-safe.
int FlushFileToDisk(const char* path, int* systemError = nullptr);
