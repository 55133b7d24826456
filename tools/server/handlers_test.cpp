// The request handlers without a socket: the kinds decided from a body's
// bytes, and each kind's reply on a real SQLite project, inside a batch as
// the writer runs them.
#include "tools/server/handlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/support.h"
#include "tools/records.h"
#include "tools/workunit.h"

namespace kitserver {
namespace {

using kit::GetBE;
using kit::PutBE;

// The body is zero-filled and gets its type big-endian, so a field the caller doesn't put reads as
// 0. The size must leave room for the 4 type bytes, which is why the case with no type at all
// passes plain "abc" instead.
std::string Packet(uint32_t type, size_t size) {
  std::string p(size, '\0');
  PutBE(p, WH_TYPE, type, 4);
  return p;
}

Request Post(std::string body) {
  Request r;
  r.method = "POST";
  r.target = "/";
  r.port = 8080;
  r.advertise = 0x7F000001;
  r.advertiseText = "127.0.0.1";
  r.body = std::move(body);
  return r;
}

TEST(ServerHandlers, TheKindComesFromTheBodysTypeAndSize) {
  // Type and size count together: type 11 is a user ID request at AS_REQUEST_SIZE and nothing at
  // one byte more, while type 300 is taken with 10 bytes after its header.
  const struct {
    const char* why;
    std::string body;
    int rc, kind;
  } cases[] = {
      {"a user ID request", Packet(11, AS_REQUEST_SIZE), 0, KIND_USER_ID},
      {"an assignment request", Packet(10, AS_REQUEST_SIZE), 0, KIND_ASSIGN},
      {"a work request", Packet(100, WORK_HEADER_SIZE), 0, KIND_WORK},
      {"a results upload", Packet(300, WORK_HEADER_SIZE + 10), 0, KIND_RESULTS},
      {"a user ID request of the wrong size", Packet(11, AS_REQUEST_SIZE + 1), -1, KIND_OTHER},
      {"a work request cut short", Packet(100, WORK_HEADER_SIZE - 1), -1, KIND_OTHER},
      {"an unknown type", Packet(7, WORK_HEADER_SIZE), -1, KIND_OTHER},
      {"no type at all", "abc", -1, KIND_OTHER},
  };
  // The project path need not exist, since none of these requests names a bundle and preparing
  // needs no database.
  const HandlerContext ctx{"/nonexistent", 8082};
  for (const auto& c : cases) {
    Request r = Post(c.body);
    Outcome out;
    EXPECT_EQ(PrepareRequest(ctx, &r, &out), c.rc) << c.why;
    EXPECT_EQ(r.kind, c.kind) << c.why;
    // An Outcome starts at 500, so finding 400 here shows that PrepareRequest set the status
    // itself.
    if (c.rc != 0) {
      EXPECT_EQ(out.httpStatus, 400) << c.why;
    }
  }
  // An upload is decoded and judged, and its body let go.
  std::string up = Packet(300, WORK_HEADER_SIZE);
  // The header announces 100 payload bytes but only the 5 of "short" follow, which is what makes
  // the verdict REPLY_INCOMPLETE.
  PutBE(up, WH_PAYLOAD_SIZE, 100, 4);
  PutBE(up, WH_MACHINE_ID, 3, 4);
  PutBE(up, WH_USER_MACHINE, 1003, 8);
  Request r = Post(up + "short");
  Outcome out;
  // A cut-off upload still prepares with 0: the verdict travels in r.upload to the writer, unlike
  // a malformed body, which ends here with 400.
  ASSERT_EQ(PrepareRequest(ctx, &r, &out), 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.upload.clientKey, 1003u);
  EXPECT_EQ(r.upload.machine, 3u);
  EXPECT_EQ(r.upload.data, "short");
  EXPECT_TRUE(r.upload.judged);
  EXPECT_EQ(r.upload.code, kit::REPLY_INCOMPLETE);
}

TEST(ServerHandlers, OnlyAPublishedBundlesNameIsServed) {
  // The digits are one to eight and lower case: nine digits, capitals and none at all are refused.
  // The two targets with ".." would lead out of the cores folder if only the start of the path
  // were checked.
  const struct {
    const char* target;
    const char* file;  // "" when refused
  } cases[] = {
      {"/cores/Core_1.vnx", "Core_1.vnx"},
      {"/cores/Core_deadbeef.vnx", "Core_deadbeef.vnx"},
      {"/cores/Core_123456789.vnx", ""},
      {"/cores/Core_DEAD.vnx", ""},
      {"/cores/Core_.vnx", ""},
      {"/cores/Core_1.vnx/../../project.db", ""},
      {"/cores/../project.db", ""},
      {"/project.db", ""},
  };
  for (const auto& c : cases) {
    std::string file;
    // The empty string in the table doubles as the expected false, so the file name is compared
    // only for accepted targets.
    EXPECT_EQ(BundleFile(c.target, &file), *c.file != '\0') << c.target;
    if (*c.file != '\0') {
      EXPECT_EQ(file, c.file);
    }
  }
}

// Runs one request as the writer does: prepared, then handled in a batch
// of its own that commits, then its reply built from the store's answer.
Outcome Exchange(const HandlerContext& ctx, kit::ProjectDb* db, Request r) {
  Outcome out;
  // A request answered while preparing returns before any batch is opened, so there is nothing to
  // commit or finish.
  if (PrepareRequest(ctx, &r, &out) != 0) return out;
  EXPECT_EQ(kit::BeginBatch(db), 0);
  // A handler's failure doesn't return early: the batch must still be committed, or it would stay
  // open when the next exchange begins its own.
  if (HandleRequest(ctx, db, &r, &out) != 0) out.httpStatus = 500;
  EXPECT_EQ(kit::CommitBatch(db), 0);
  // This must follow the commit, because a queued answer is only in by then. The request is passed
  // by value, so callers can send the same one again although preparing changes it.
  if (FinishRequest(ctx, r, &out) != 0) out.httpStatus = 500;
  return out;
}

TEST(ServerHandlers, EachKindAnswersFromTheProjectAsTheClientReadsIt) {
  vnxtest::TempDir dir;
  const std::string project = dir / "p";
  ASSERT_EQ(kit::CreateProject(project), 0);
  kit::ProjectDb db;
  ASSERT_EQ(kit::OpenProject(project, &db), 0);
  const HandlerContext ctx{project, 8082};

  // A new user ID.
  Outcome id = Exchange(ctx, &db, Post(Packet(11, AS_REQUEST_SIZE)));
  ASSERT_EQ(id.httpStatus, 200);
  ASSERT_EQ(id.reply.size(), size_t(ID_REPLY_SIZE));
  // The whole reply is one big-endian number, the new user ID, which the packets below build on.
  const uint64_t user = GetBE(id.reply, 0, ID_REPLY_SIZE);
  EXPECT_NE(user, 0u);

  // No unit yet: the assignment names no server, a work request is refused.
  Outcome none = Exchange(ctx, &db, Post(Packet(10, AS_REQUEST_SIZE)));
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(GetBE(none.reply, AP_ADDRESS, 4), 0u);
  // The same packet is sent again once a unit exists, so only the project's state separates the
  // refusal from the grant. Its user-machine field is the user ID plus the machine ID, here user +
  // 1 for machine 1.
  std::string work = Packet(100, WORK_HEADER_SIZE);
  PutBE(work, WH_MACHINE_ID, 1, 4);
  PutBE(work, WH_USER_MACHINE, user + 1, 8);
  Outcome refused = Exchange(ctx, &db, Post(work));
  // A refusal is still HTTP 200: the client learns of it from the packet's type, and of the reason
  // from the core number field.
  EXPECT_EQ(refused.httpStatus, 200);
  EXPECT_EQ(GetBE(refused.reply, WH_TYPE, 4), kit::REPLY_UNIT_PROBLEM);
  EXPECT_EQ(GetBE(refused.reply, WH_CORE_NUMBER, 4), uint64_t(WORK_REFUSED_NONE_LEFT));

  // One unit: named, granted with the work port, its result accepted once.
  const std::string payload = kit::EncodeWorkUnit(kit::MakeWorkUnit("vnx-000001-00000001", 4, 10, 2, 1));
  // The unit is inserted directly, outside any batch. Its name must match the one inside the
  // payload, and its 600 seconds must come back in the grant's deadline field.
  ASSERT_EQ(kit::Query(&db,
                       "INSERT INTO units(id, name, core, deadline_seconds, payload, created) VALUES(?, ?, ?, ?, ?, ?)",
                       {kit::Value::Of(int64_t(1)), kit::Value::OfText("vnx-000001-00000001"),
                        kit::Value::Of(int64_t(1)), kit::Value::Of(int64_t(600)), kit::Value::OfBlob(payload),
                        kit::Value::Of(kit::UnixNow())}),
            0);
  Outcome named = Exchange(ctx, &db, Post(Packet(10, AS_REQUEST_SIZE)));
  EXPECT_EQ(named.code, 200);
  EXPECT_EQ(GetBE(named.reply, AP_ADDRESS, 4), 0x7F000001u);
  // Building the string from a pointer stops at the first NUL, which drops the field's padding.
  // The port is the context's 8082, not the 8080 the request came in on.
  EXPECT_EQ(std::string(named.reply.data() + AP_LOCATION), "127.0.0.1:8082/cores");
  Outcome granted = Exchange(ctx, &db, Post(work));
  ASSERT_EQ(GetBE(granted.reply, WH_TYPE, 4), uint32_t(PKT_WORK_ASSIGNMENT));
  EXPECT_EQ(granted.unit, "vnx-000001-00000001");
  EXPECT_EQ(GetBE(granted.reply, WH_PAYLOAD_SIZE, 4), payload.size());
  EXPECT_EQ(granted.reply.substr(WORK_HEADER_SIZE), payload);
  // The port is stored low byte first, unlike the fields read with GetBE: 8082 is 0x1F92, so the
  // bytes are 0x92, then 0x1F.
  EXPECT_EQ(uint8_t(granted.reply[WH_SERVER_PORT]) | uint8_t(granted.reply[WH_SERVER_PORT + 1]) << 8, 8082);
  EXPECT_EQ(GetBE(granted.reply, WH_DEADLINE, 4), 600u);

  // The text names the granted unit, and its bodies and steps repeat the 4 and 10 given to
  // MakeWorkUnit.
  const std::string result = kit::SealResult(
      "unit vnx-000001-00000001\nbodies 4\nsteps 10\nenergy_initial -1\nenergy_final -1\nenergy_drift 0\n"
      "momentum_drift 0\n");
  std::string up = Packet(300, WORK_HEADER_SIZE);
  PutBE(up, WH_CORE_NUMBER, 1, 4);
  PutBE(up, WH_PAYLOAD_SIZE, result.size(), 4);
  PutBE(up, WH_MACHINE_ID, 1, 4);
  PutBE(up, WH_USER_MACHINE, user + 1, 8);
  Outcome taken = Exchange(ctx, &db, Post(up + result));
  EXPECT_EQ(taken.code, int64_t(kit::REPLY_ACK));
  EXPECT_EQ(taken.unit, "vnx-000001-00000001");
  // The identical bytes sent again get another code, so a client that repeats an upload isn't
  // credited as if it were new.
  EXPECT_EQ(Exchange(ctx, &db, Post(up + result)).code, int64_t(kit::REPLY_ALREADY_RECEIVED));

  // A bundle of the project folder, and one that is not there.
  vnxtest::WriteFile(project + "/cores/Core_1.vnx", "bundle bytes");
  Request get;
  get.method = "GET";
  get.target = "/cores/Core_1.vnx";
  Outcome bundle = Exchange(ctx, &db, get);
  EXPECT_EQ(bundle.httpStatus, 200);
  EXPECT_EQ(bundle.reply, "bundle bytes");
  get.target = "/cores/Core_2.vnx";
  EXPECT_EQ(Exchange(ctx, &db, get).httpStatus, 404);

  // Every reply recorded is of a kind in the table, whose code the report
  // can explain.
  int recorded = 0;
  ASSERT_EQ(kit::Query(&db, "SELECT DISTINCT kind, code FROM replies", {},
                       [&](const kit::Row& row) {
                         const int kind = std::stoi(row[0].value_or("-1")), code = std::stoi(row[1].value_or("-1"));
                         recorded++;
                         // Looking the kind up must give back the same kind, which shows that it
                         // has an entry of its own.
                         EXPECT_EQ(KindOf(kind).kind, kind) << kind;
                         EXPECT_STRNE(CodeMeaning(kind, code), "unknown code") << kind << " " << code;
                       }),
            0);
  // Nine exchanges ran above, and DISTINCT folds equal pairs, so nine rows mean that each left its
  // own kind and code. The bound also keeps the checks in the callback from passing on an empty
  // table.
  EXPECT_GE(recorded, 9);
  kit::CloseProject(&db);
}

}  // namespace
}  // namespace kitserver
