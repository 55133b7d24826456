// User ID and work assignment requests to the primary and secondary
// assignment servers.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/packet.h"

// The port on which an assignment server last answered (primary or
// secondary); the work server is contacted on the same port. Starts at the
// primary's port.
extern std::atomic<uint32_t> assignedPort;

// One user ID attempt: primary, then secondary. On success stores the new
// userId and sets assignedPort; returns 0, or -1. Client thread or start-up.
int RequestUserId();

// Repeated user ID attempts (at most 11, with RetryBackoff waits between
// them). On success writes userId as hexadecimal text into `text` (at most
// 100 characters including the NUL) and returns 0; -1 after the last failure.
int GetUserId(char* text);

// One assignment request (primary, then secondary) with the given
// performance fraction. Fills `reply` and returns 0; PACKET_SERVER_BUSY when
// neither answered and one was busy (HTTP 503); else -1. A zero work server
// address (the project has no work now) is not an error here: the news is
// logged, the "assigned to" line is not.
int GetAssignment(AssignmentReply* reply, float perfFraction);
