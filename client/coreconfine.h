// Confinement of the cores the client starts: what a core may touch (its
// work directory, its own executable, the system's program directories),
// prepared for each launch from the settings and what the kernel offers,
// and the start-up line that says what is in force.
#pragma once

#include <cstddef>
#include <cstdint>

#include "v3/confine.h"

// Prepares the confinement of one launch of core (a file name in the
// client's directory) working in dir. 0 with plan filled (release it with
// v3ConfineRelease after the launch); 1 when [core] confine=no, plan then
// untouched and the core runs unconfined; -1 when the core or its directory
// cannot be opened to build the rules (the core must not be started).
// Thread-safe.
int PrepareCoreConfinement(v3ConfinePlan* plan, const char* core, const char* dir);

// The start-up line (with its line feed) for confinement switched on or off
// and a kernel that offers support, into out (cut to size). Pure.
void CoreConfinementLine(char* out, size_t size, uint32_t enabled, const v3ConfineSupport& support);

// Prints the start-up line for the loaded settings and the running kernel
// through LogPrint (the caller checks the verbosity). Main thread.
void LogCoreConfinement();
