// The table of request kinds.
#include "tools/server/kinds.h"

#include "tools/server/handlers.h"
#include "tools/server/limits.h"

namespace kitserver {
namespace {

// Holds one constant table that ties each request kind to its body rule, handlers, counters and
// code meanings, with lookups over it by scan. Requests enter through PacketKind, which matches a
// body's type against packet kinds only, while names and meanings go through KindOf, which falls
// back to the last entry. The tables are constants, so the lookups need no lock, and a
// compile-time check keeps the order that the fallback relies on.
constexpr Meaning BUNDLE_CODES[] = {
    {200, "the core bundle was sent"},
    {404, "no such core bundle"},
};
constexpr Meaning ASSIGN_CODES[] = {
    {200, "work server named: work was waiting"},
    {0, "no work server named: no unit to hand out, the client tries again later"},
};
// Codes have meaning only within their kind: 0 is success here, but "nothing given" for
// assignments and work requests.
constexpr Meaning USER_ID_CODES[] = {
    {0, "a new user ID was issued"},
    {429, "refused: the address had been given its share of new user IDs (--ids-per-address)"},
    {503, "refused for now: another server was giving the address a user ID (the client tries again)"},
};
constexpr Meaning WORK_CODES[] = {
    {200, "a unit was handed out"},
    {0, "refused: no unit left to hand out"},
    {403, "refused: a user ID this project never issued"},
    {429, "refused: the client, its user ID or its address already held its share of units (--per-client, "
          "--per-user, --units-per-address)"},
    {503, "refused for now: another server was granting to the same user ID or address (the client tries again)"},
};
// These are not HTTP statuses: 400 is the accepted case, so a test for 200 as in CountWork would
// count every accepted result as refused.
constexpr Meaning RESULTS_CODES[] = {
    {400, "accepted"},
    {404, "refused: unknown unit, or a unit never handed to this client"},
    {430, "refused: uploaded with another core than the unit's"},
    {434, "refused: the unit's result was already in"},
    {440, "refused: the deadline of the client's assignment had passed"},
    {444, "refused: the result's check line did not match its bytes (damaged)"},
    {450, "refused: no data"},
    {454, "refused: fewer bytes than the header declared (cut short)"},
};

void CountWork(kit::Metrics* m, const Outcome& out) {
  // Any other code counts as a refusal, including 0, when no unit was left.
  if (out.code == 200) m->unitsIssued++;
  else m->workRefused++;
}

void CountResults(kit::Metrics* m, const Outcome& out) { kit::CountResult(m, uint32_t(out.code)); }

// The last entry stands for every kind not listed.
constexpr RequestKind KINDS[] = {
    {KIND_BUNDLE, "core-bundle", "core bundle GET", false, 0, 0, false, true, {}, PrepareBundle, HandleBundle,
     nullptr, nullptr, nullptr, BUNDLE_CODES},
    {KIND_ASSIGN, "assignment", "assignment", true, AS_REQUEST_SIZE, AS_REQUEST_SIZE, false, false, {}, nullptr,
     HandleAssignment, FinishAssignment, nullptr, WhoOfAssignment, ASSIGN_CODES},
    {KIND_USER_ID, "user-id", "user ID", true, AS_REQUEST_SIZE, AS_REQUEST_SIZE, false, false,
     {{RateKey::Address, KIND_USER_ID}}, nullptr, HandleUserId, nullptr, nullptr, WhoOfUserId, USER_ID_CODES},
    {KIND_WORK, "work-request", "work request", true, WORK_HEADER_SIZE, MAX_BODY, false, false,
     {{RateKey::Client, KIND_WORK}, {RateKey::Address, KIND_WORK_ADDRESS}}, nullptr, HandleWorkRequest,
     FinishWorkRequest, CountWork, WhoOfWorkHeader, WORK_CODES},
    {KIND_RESULTS, "results", "results upload", true, WORK_HEADER_SIZE, MAX_BODY, true, false, {}, PrepareResults,
     HandleResults, FinishResults, CountResults, WhoOfUpload, RESULTS_CODES},
    {KIND_OTHER, "http", "other", false, 0, 0, false, false, {}, nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};
constexpr size_t KIND_COUNT = sizeof KINDS / sizeof KINDS[0];

// Kinds are told apart by their code alone, and only the last entry is
// no kind.
constexpr bool KindsAreDistinct() {
  for (size_t i = 0; i < KIND_COUNT; i++) {
    for (size_t j = i + 1; j < KIND_COUNT; j++)
      if (KINDS[i].kind == KINDS[j].kind) return false;
    // Fails both when KIND_OTHER stands before the end and when the last entry is something else;
    // KindOf returns that entry unchecked.
    if ((KINDS[i].kind == KIND_OTHER) != (i == KIND_COUNT - 1)) return false;
  }
  return true;
}
static_assert(KindsAreDistinct());

}  // namespace

std::span<const RequestKind> Kinds() { return KINDS; }

const RequestKind& KindOf(int kind) {
  for (const RequestKind& k : KINDS)
    if (k.kind == kind) return k;
  return KINDS[KIND_COUNT - 1];
}

// The packet test comes first because codes alone could mislead: KIND_OTHER is -1, which as
// uint32_t equals a type of 0xFFFFFFFF, and a body opening with four zero bytes would match the
// core bundle's 0.
const RequestKind* PacketKind(uint32_t type) {
  for (const RequestKind& k : KINDS)
    if (k.packet && uint32_t(k.kind) == type) return &k;
  return nullptr;
}

const char* KindLogName(int kind) { return KindOf(kind).logName; }

const char* KindReportName(int kind) { return KindOf(kind).reportName; }

const char* CodeMeaning(int kind, int code) {
  const RequestKind& k = KindOf(kind);
  // For an unlisted kind KindOf hands back the KIND_OTHER entry, whose code differs from the one
  // asked for, so its meanings are never taken for that kind's.
  if (k.kind == kind)
    for (const Meaning& m : k.meanings)
      if (m.code == code) return m.text;
  return "unknown code";
}

}  // namespace kitserver
