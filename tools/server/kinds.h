// The kinds of request the project server answers, in one table: the code
// each is recorded under in the replies table (its packet type; 0 for a
// core bundle), its name in the request log, its name in the report, and
// what each recorded reply code means.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

namespace kitserver {

constexpr int KIND_BUNDLE = 0;
constexpr int KIND_ASSIGN = int(PKT_ASSIGN_REQUEST);
constexpr int KIND_USER_ID = int(PKT_ID_REQUEST);
constexpr int KIND_WORK = int(PKT_WORK_REQUEST);
constexpr int KIND_RESULTS = int(PKT_RESULTS_UPLOAD);
constexpr int KIND_OTHER = -1;  // not a packet: answered with an HTTP error, not recorded

// The kind's name in a request log line ("http" for any other). Thread-safe.
const char* KindLogName(int kind);

// The kind's name in the report ("other" for any other). Thread-safe.
const char* KindReportName(int kind);

// What a recorded reply code means for a kind of request ("unknown code"
// when the pair is none the server records). Thread-safe.
const char* CodeMeaning(int kind, int code);

}  // namespace kitserver
