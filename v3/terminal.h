// Terminal input for prompts: reading single keys and whole lines from
// standard input, with echo on or off (password entry).
//
// Both operations save the terminal settings first and restore them on every
// path, so a prompt never leaves the terminal without echo. When standard
// input is not a terminal (a pipe, a file, /dev/null) they read from it all
// the same without touching any settings, and at end of input they return -1
// at once rather than waiting or spinning. Neither is meant to be called by
// two threads at once (they share the one standard input).
#pragma once

#include <cstdint>

// Echo modes of v3ReadKeys.
constexpr int V3_KEYS_ECHO = 0;
constexpr int V3_KEYS_NOECHO = 1;
// Echo mode of v3ReadLine that turns echo off; any other value keeps it on.
constexpr int V3_LINE_NOECHO = 1;

// Reads count bytes without waiting for Enter (non-canonical input) into
// buffer, with echo on (mode 0) or off (mode 1). Returns the number of bytes
// read (fewer than count when input ends), -1 at end of input before any
// byte, and 0 when nothing could be done: an absent buffer, a count of 0, a
// mode of 2 or more, or a terminal that refused the echo setting. Input
// typed ahead but not read is discarded when the settings are restored.
int64_t v3ReadKeys(char* buffer, uint64_t count, int echoMode);

// Reads one line (up to a line feed or the end of input) with the terminal's
// line editing, echo off for mode 1 and on otherwise. Keeps at most size - 1
// characters, NUL-terminated, without the line feed; the rest of the line is
// read and dropped. Returns the number of characters kept, -1 at end of input
// before any character, and 0 when nothing could be done (absent buffer,
// size 0, or a terminal that refused the echo setting).
int64_t v3ReadLine(char* buffer, uint64_t size, int echoMode);
