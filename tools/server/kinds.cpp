// The table of request kinds and of their reply codes' meanings.
#include "tools/server/kinds.h"

namespace kitserver {
namespace {

struct Kind {
  int kind;
  const char* logName;
  const char* reportName;
};

// The last entry stands for every kind not listed.
constexpr Kind KINDS[] = {
    {KIND_BUNDLE, "core-bundle", "core bundle GET"},
    {KIND_ASSIGN, "assignment", "assignment"},
    {KIND_USER_ID, "user-id", "user ID"},
    {KIND_WORK, "work-request", "work request"},
    {KIND_RESULTS, "results", "results upload"},
    {KIND_OTHER, "http", "other"},
};

const Kind& Find(int kind) {
  for (const Kind& k : KINDS)
    if (k.kind == kind) return k;
  return KINDS[sizeof KINDS / sizeof KINDS[0] - 1];
}

struct Meaning {
  int kind, code;
  const char* text;
};

constexpr Meaning MEANINGS[] = {
    {KIND_BUNDLE, 200, "the core bundle was sent"},
    {KIND_BUNDLE, 404, "no such core bundle"},
    {KIND_ASSIGN, 200, "work server named: work was waiting"},
    {KIND_ASSIGN, 0, "no work server named: no unit to hand out, the client tries again later"},
    {KIND_USER_ID, 0, "a new user ID was issued"},
    {KIND_WORK, 200, "a unit was handed out"},
    {KIND_WORK, 0, "refused: no unit left to hand out"},
    {KIND_WORK, 403, "refused: a user ID this project never issued"},
    {KIND_WORK, 429, "refused: the client already held its share of units (--per-client)"},
    {KIND_RESULTS, 400, "accepted"},
    {KIND_RESULTS, 404, "refused: unknown unit, or a unit never handed to this client"},
    {KIND_RESULTS, 430, "refused: uploaded with another core than the unit's"},
    {KIND_RESULTS, 434, "refused: the unit's result was already in"},
    {KIND_RESULTS, 440, "refused: the deadline of the client's assignment had passed"},
    {KIND_RESULTS, 444, "refused: the result's check line did not match its bytes (damaged)"},
    {KIND_RESULTS, 450, "refused: no data"},
    {KIND_RESULTS, 454, "refused: fewer bytes than the header declared (cut short)"},
};

}  // namespace

const char* KindLogName(int kind) { return Find(kind).logName; }

const char* KindReportName(int kind) { return Find(kind).reportName; }

const char* CodeMeaning(int kind, int code) {
  for (const Meaning& m : MEANINGS)
    if (m.kind == kind && m.code == code) return m.text;
  return "unknown code";
}

}  // namespace kitserver
