// Status files for people looking at the client from outside: unitinfo.txt
// (the current unit with a progress bar) and MyVornex.html (a personal page
// with links to the project's statistics), plus the file test used for them
// and for core executables.
#pragma once

#include <cstdint>

#include "v3/time.h"

// Base address of the project's web site (the build's VNX_PROJECT_URL,
// without a trailing /) and the help e-mail address.
#ifndef VNX_PROJECT_URL
#define VNX_PROJECT_URL "http://www.vornex.example"
#endif
constexpr const char PROJECT_WEB_BASE[] = VNX_PROJECT_URL;
constexpr const char PROJECT_HELP_EMAIL[] = "help@vornex.example";

// Rewrites unitinfo.txt from a 512-byte progress record (null: unit name
// "unknown", progress 0), the download time and the deadline (each may be
// null). The bar holds at most 20 '|' whatever the record claims, so the
// file stays a few hundred bytes. A file that cannot be written is skipped
// silently.
// Only one thread at a time (the core's output thread).
void WriteUnitInfo(const uint8_t* progressRecord, const v3Time* downloadTime,
                   const v3Time* deadline);

// Writes MyVornex.html with username and team from the loaded settings.
// Prints "Could not write MyVornex.html." (level 3) when it cannot.
void WriteMyPage();

// True when the file's status can be read and its size is above 0.
bool FileIsNonEmpty(const char* path);
