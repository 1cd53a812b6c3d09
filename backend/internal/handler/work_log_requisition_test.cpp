/*
 * Drives the material-requisition route through the gated routes against a test database. The
 * fixture seeds one organisation, a project, an issue document with one item, and two users of
 * whom only one may open the project. The test sends dates that must be refused, then a good date,
 * then the same good date as the other user, so each change in the answer has a single cause.
 */
#include <gtest/gtest.h>

#include "internal/handler/gated_testing.hpp"
#include "internal/handler/work_log_handler.hpp"
#include "internal/usecase/formconfigcrud/formconfigcrud.hpp"

namespace tamrel::handler {
namespace {

class WorkLogRequisitionRouteTest : public testing::GatedRoutesTest {
 protected:
  // The base set-up comes first because the rest uses its database and routes. The use cases are
  // built before the handler, which keeps references to them.
  void SetUp() override {
    GatedRoutesTest::SetUp();
    projects_ = std::make_unique<projectcrud::ProjectCrud>(*db_);
    logs_ = std::make_unique<worklogcrud::WorkLogCrud>(*db_);
    settings_ = std::make_unique<formconfigcrud::UseCase>(*db_);
    forms_ = std::make_unique<FormGate>(*settings_);
    handler_ = std::make_unique<WorkLogHandler>(*logs_, *projects_, *forms_, cfg_.server);
    RegisterWorkLogRequisitionRoute(Gated(), *handler_);
    org_ = AddOrg("甲公司");
    user_ = AddUser({}, {org_});
    stranger_ = AddUser({}, {org_});
    db_->Exec(ctx_, "INSERT INTO projects (id, org_id, code, name) VALUES (5, ?, 'P-5', '项目')",
              {org_});
    // Only user_ gets a permission row; stranger_ belongs to the same organisation but not to the
    // project.
    db_->Exec(
        ctx_,
        "INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, 5, 1)",
        {user_});
    db_->Exec(ctx_,
              "INSERT INTO material_docs (id, org_id, project_id, doc_type, code, doc_date) VALUES "
              "(1, ?, 5, 'issue', 'DJ-1', '2024-03-05')",
              {org_});
    db_->Exec(ctx_,
              "INSERT INTO material_doc_items (doc_id, seq, material_code, material_name, spec, "
              "unit, qty) "
              "VALUES (1, 1, 'M-01', '钢板', 'Q235', 'kg', 2.5)");
  }

  // The query is appended as it stands, so it must bring its own question mark and escapes.
  boost::json::object Get(std::string query, uint64_t user) {
    return Envelope(
        Do({"GET", "/api/v1/projects/5/worklogs/material-requisition" + query, user, org_}));
  }

  // Members are destroyed in reverse order, so the handler goes before the objects it refers to.
  std::unique_ptr<projectcrud::ProjectCrud> projects_;
  std::unique_ptr<worklogcrud::WorkLogCrud> logs_;
  std::unique_ptr<formconfigcrud::UseCase> settings_;
  std::unique_ptr<FormGate> forms_;
  std::unique_ptr<WorkLogHandler> handler_;
  uint64_t org_ = 0, user_ = 0, stranger_ = 0;
};

TEST_F(WorkLogRequisitionRouteTest, DateCheckedThenTheDaysIssues) {
  // %20 is a single space and trims to blank, 2024-3-5 lacks the leading zeros, and 2024-02-30 is
  // well written but no calendar day.
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "请提供工作日期"},
           {"?work_date=%20", "请提供工作日期"},
           {"?work_date=2024-3-5", "工作日期格式不正确，请使用 YYYY-MM-DD"},
           {"?work_date=2024-02-30", "工作日期格式不正确，请使用 YYYY-MM-DD"}}) {
    auto env = Get(query, user_);
    EXPECT_EQ(env.at("code").as_int64(), 10001) << query;
    EXPECT_EQ(env.at("message").as_string(), message) << query;
  }
  auto env = Get("?work_date=2024-03-05", user_);
  ASSERT_EQ(env.at("code").as_int64(), 0) << boost::json::serialize(env);
  // Comparing the serialized text also pins the order of the members and the way 2.5 and kg are
  // joined.
  EXPECT_EQ(
      boost::json::serialize(env.at("data")),
      R"({"work_date":"2024-03-05","text":"M-01 钢板 Q235 2.5kg","doc_count":1,"item_count":1})");
  // Project access comes first.
  EXPECT_EQ(Get("?work_date=2024-03-05", stranger_).at("code").as_int64(), 10003);
}

}  // namespace
}  // namespace tamrel::handler
