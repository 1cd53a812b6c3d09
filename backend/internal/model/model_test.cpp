/*
 * Checks the text forms of the models and the logging of mapper statements. The JSON tests fill a
 * struct, serialise it and look at the resulting text, so they pin member order, hidden columns
 * and number format. The tests of approval nodes and mapped subjects feed stored texts to the
 * readers and compare what the writers produce. The last test runs real statements on an in-memory
 * SQLite database and captures the log lines through a replaced sink.
 */
#include <gtest/gtest.h>

#include "internal/model/approval.hpp"
#include "internal/model/archive.hpp"
#include "internal/model/budget.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/sign_token.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::model {
namespace {

TEST(ModelJsonTest, UserHidesSecretsAndKeepsOrder) {
  User u;
  u.id = 3;
  u.code = "USR-2025-01";
  u.account = "admin";
  u.password_hash = "$2b$10$x";
  u.name = "管理员";
  u.token_version = 9;
  u.signature = "data:image/png;base64,AAAA";
  std::string js = orm::ToJson(u);
  // The comparison stops before created_at, so it covers the exact order of the leading members
  // without depending on how times are printed.
  EXPECT_EQ(js.substr(0, js.find(",\"created_at\"")),
            R"({"id":3,"code":"USR-2025-01","account":"admin","name":"管理员","status":"enabled",)"
            R"("must_change_password":false,"signature_signed_at":null)");
  // These searches run over the whole text, including the part after created_at that the
  // comparison above leaves out.
  EXPECT_EQ(js.find("password_hash"), std::string::npos);
  EXPECT_EQ(js.find("$2b$"), std::string::npos);
  EXPECT_EQ(js.find("token_version"), std::string::npos);
  EXPECT_EQ(js.find("data:image"), std::string::npos);
}

TEST(ModelJsonTest, SignTokenHidesTargetAndSecret) {
  UserSignToken t;
  t.target_type = "worklog";
  t.signer_name = "张三";
  t.token = "abc";
  std::string js = orm::ToJson(t);
  // The bare names also rule out longer keys that contain them, whereas token is searched with its
  // quotes so that only that exact key or value counts.
  for (const char* hidden :
       {"target_type", "target_id", "signer_name", "signature", "\"token\"", "user_id"}) {
    EXPECT_EQ(js.find(hidden), std::string::npos) << hidden;
  }
}

TEST(ModelJsonTest, ArchiveBudgetIsBareNumber) {
  Archive a;
  a.total_budget = orm::Decimal::Parse("1.5000");
  std::string js = orm::ToJson(a);
  // The comma directly after 1.5 proves that the trailing zeros of 1.5000 are gone, and the
  // missing quotes that it is a number.
  EXPECT_NE(js.find("\"total_budget\":1.5,"), std::string::npos) << js;
}

// One bad element or a missing closing bracket voids the whole list: the cut-off case holds a
// complete first node and still yields none. An absent approver_name or a null approver_id is
// accepted.
TEST(ApprovalFlowTest, NodesReadsOnlyValidArrays) {
  struct Case {
    const char* stored;
    size_t want;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {"null", 0},
      {"{\"seq\":1}", 0},
      {"[{\"seq\":1,\"approver_type\":\"role\",\"approver_id\":5,\"approver_name\":\"财务\"}",
       0},  // cut off
      {"[{\"seq\":\"x\"}]", 0},
      {"[]", 0},
      {"[{\"seq\":1,\"approver_type\":\"initiator\",\"approver_id\":null},{\"seq\":2,\"approver_"
       "type\":\"role\",\"approver_id\":5}]",
       2},
  };
  for (const auto& c : cases) {
    ApprovalFlow f;
    f.nodes_json = c.stored;
    EXPECT_EQ(f.Nodes().size(), c.want) << c.stored;
  }
}

TEST(ApprovalFlowTest, SetNodesRoundTrips) {
  ApprovalFlow f;
  // An empty list is stored as an array, not as an empty text or null.
  f.SetNodes({});
  EXPECT_EQ(f.nodes_json, "[]");
  f.SetNodes({{1, "initiator", std::nullopt, "发起者"}, {2, "role", 7, "财务"}});
  EXPECT_EQ(f.nodes_json,
            R"([{"seq":1,"approver_type":"initiator","approver_id":null,"approver_name":"发起者"},)"
            R"({"seq":2,"approver_type":"role","approver_id":7,"approver_name":"财务"}])");
  auto nodes = f.Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(nodes[0].approver_id.has_value());
  EXPECT_EQ(nodes[1].approver_id, std::optional<uint64_t>(7));
  EXPECT_EQ(nodes[1].approver_name, "财务");
}

TEST(BudgetVocabularyTest, SubjectsAndDetails) {
  EXPECT_EQ(RDBudgetFinalSubjects().size(), 7u);
  EXPECT_TRUE(IsRDBudgetFinalSubject("委托研发"));
  EXPECT_FALSE(IsRDBudgetFinalSubject("结转"));
  // A detail is valid only under its own subject, so the same detail passes here and fails with
  // the other subject below.
  EXPECT_TRUE(IsRDBudgetDetailSubject("直接投入费用", "燃料动力费"));
  EXPECT_FALSE(IsRDBudgetDetailSubject("其他相关费用", "燃料动力费"));
  EXPECT_EQ(RDBudgetOtherDetailItem("其他相关费用"), "其他费");
  EXPECT_EQ(RDAnnualExpenseSummaryProjectTypeRowKey("新产品"), "project_type:新产品");
  EXPECT_EQ(RDAnnualExpenseSummaryProjectTypeRowName("新产品"), "项目类型：新产品");
}

}  // namespace
}  // namespace tamrel::model

#include "internal/model/mapped_subject.hpp"

namespace tamrel::model {
namespace {

TEST(MappedSubjectsTest, Unmarshal) {
  // Of the four elements two survive: the string becomes a path and the padded code is trimmed,
  // while the number is skipped and the object with two blank members is dropped.
  auto got = UnmarshalMappedSubjects(
      R"(["A/B", {"code":" 6601 ","path":""}, 5, {"code":"","path":"  "}])");
  EXPECT_EQ(got, (std::vector<MappedSubject>{{"", "A/B"}, {"6601", ""}}));
  EXPECT_TRUE(UnmarshalMappedSubjects("null").empty());
  // A single object is not taken as a list of one.
  EXPECT_TRUE(UnmarshalMappedSubjects(R"({"code":"1"})").empty());
  EXPECT_TRUE(UnmarshalMappedSubjects("  ").empty());
  EXPECT_TRUE(UnmarshalMappedSubjects("[1,").empty());
}

TEST(MappedSubjectsTest, Marshal) {
  EXPECT_EQ(MarshalMappedSubjects({}), "[]");
  EXPECT_EQ(MarshalMappedSubjects({{"6601", "管理费用/研发"}}),
            R"([{"code":"6601","path":"管理费用/研发"}])");
}

}  // namespace
}  // namespace tamrel::model

#include "internal/database/models.hpp"
#include "internal/database/statement_logger.hpp"
#include "internal/logger/logger.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::model {
namespace {

// A statement that a feature runs through the mapper is logged with the feature's line.
TEST(StatementLineTest, SqlEntriesNameTheCallerOfTheMapper) {
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  database::AutoMigrate(ctx, *db);
  // The hook and the sink are installed after the migration, so its statements do not add to the
  // two lines counted below.
  db->SetStatementHook(database::NewStatementLogger(std::chrono::milliseconds(200)).Hook());
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  logger::Init("debug");
  // The query must stay on the line directly after this one, because the expected line number is
  // computed from here; even a comment in between would make the test fail.
  const int line = __LINE__ + 1;
  auto roles = orm::From<Role>(ctx, *db).Where("code = ?", "ROL-1").Find();
  db->Exec(ctx, "SELECT 1");  // outside the mapper: no line
  // The level and the sink are reset before the assertions, since a failing ASSERT leaves the test
  // at once and the sink refers to the local vector.
  logger::Init("info");
  logger::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find("\"line\":\"model/model_test.cpp:" + std::to_string(line) + "\",\"sql\":"),
      std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].find("\"line\""), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tamrel::model
