#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

class OrderNumberTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    crud_ = std::make_unique<ProjectCrud>(*db_);
  }
  uint64_t Project(const std::string& code, const std::string& numbers,
                   std::optional<uint64_t> org = 1) {
    db_->Exec(ctx_, "INSERT INTO projects (code, org_id, name, order_numbers) VALUES (?, ?, ?, ?)",
              {code, org ? sql::Value(*org) : sql::Value(), code, numbers});
    return db_->QueryRow(ctx_, "SELECT id FROM projects WHERE code = ?", {code})->Uint64(0);
  }
  void WorkLog(uint64_t project, const std::string& numbers) {
    db_->Exec(ctx_, "INSERT INTO work_logs (code, project_id, order_numbers) VALUES (?, ?, ?)",
              {"RZ-T-" + std::to_string(++serial_), project, numbers});
  }
  void Asset(uint64_t org, const std::string& number) {
    db_->Exec(ctx_, "INSERT INTO intangible_assets (org_id, order_number) VALUES (?, ?)", {org, number});
  }
  // A stored report with its header JSON and row JSONs; gives its id.
  uint64_t Report(const std::string& type, std::optional<uint64_t> project, const std::string& header,
                  const std::vector<std::string>& rows = {}, uint64_t org = 1) {
    const std::string no = "R-T-" + std::to_string(++serial_);
    db_->Exec(ctx_,
              "INSERT INTO aggregate_reports (org_id, report_type, report_no, project_id, report_json) "
              "VALUES (?, ?, ?, ?, ?)",
              {org, type, no, project ? sql::Value(*project) : sql::Value(), header});
    uint64_t id = db_->QueryRow(ctx_, "SELECT id FROM aggregate_reports WHERE report_no = ?", {no})->Uint64(0);
    for (const std::string& r : rows) {
      db_->Exec(ctx_, "INSERT INTO aggregate_report_rows (report_id, row_json) VALUES (?, ?)", {id, r});
    }
    return id;
  }
  std::string Stored(uint64_t id) {
    return db_->QueryRow(ctx_, "SELECT order_numbers FROM projects WHERE id = ?", {id})->Text(0);
  }
  // "number: key=count,key=count; ..." of the usages.
  std::string Usages(uint64_t id) {
    std::string out;
    for (const OrderNumberUsage& u : crud_->OrderNumberUsages(ctx_, id)) {
      if (!out.empty()) out += "; ";
      out += u.order_number + ":";
      for (size_t i = 0; i < u.sources.size(); ++i) {
        out += (i ? "," : " ") + u.sources[i].key + "=" + std::to_string(u.sources[i].count);
      }
    }
    return out;
  }

  std::unique_ptr<ProjectCrud> crud_;
  int serial_ = 0;
};

TEST_P(OrderNumberTest, ANumberInUseIsNotDropped) {
  uint64_t p = Project("P1", "A1\nB1");
  // Each log counts once: the whole text as the number, or repeats in another case.
  WorkLog(p, "A1");
  WorkLog(p, " a1 ");
  WorkLog(p, "X；a1；A1");
  WorkLog(Project("P2", "C1"), "A1");  // another project's log
  // One report, however many of its rows name the number.
  Report("rd_salary_allocation", std::nullopt, R"({"order_number":"A1"})",
         {R"({"order_number":"A1"})", R"({"items":[{"order_numbers":"A1/B9"}]})"});
  const std::string want =
      "订单号[A1]已被工时记录 3 条、研发月度人工成本分配统计 1 张填写，不能删除；"
      "请先修改这些单据（已生成的报表需先删除报表），再删除订单号。";
  EXPECT_EQ(Refusal([&] { crud_->UpdateProjectOrderNumbers(ctx_, p, "B1"); }), want);
  EXPECT_EQ(Stored(p), "A1\nB1");
  EXPECT_EQ(Usages(p), "A1: work_logs=3,report:rd_salary_allocation=1");

  // Case, blanks and separators change no number; the text is stored as sent.
  const std::string text = " a1 ；\r\nb1、";
  crud_->UpdateProjectOrderNumbers(ctx_, p, text);
  EXPECT_EQ(Stored(p), text);
  // Without reports only the work logs are named, without the report advice.
  db_->Exec(ctx_, "DELETE FROM aggregate_report_rows");
  db_->Exec(ctx_, "DELETE FROM aggregate_reports");
  EXPECT_EQ(Refusal([&] { crud_->UpdateProjectOrderNumbers(ctx_, p, ""); }),
            "订单号[a1]已被工时记录 3 条填写，不能删除；请先修改这些单据，再删除订单号。");
  EXPECT_EQ(Refusal([&] { crud_->UpdateProjectOrderNumbers(ctx_, 999999, ""); }), "record not found");
}

TEST_P(OrderNumberTest, AssetsAndReportsWithoutProjectCountOnlyForTheOneHolder) {
  uint64_t p = Project("P1", "A-1，b-2\nC-3\nD-4");
  Asset(1, "a-1");
  Asset(1, "C-3");
  Asset(2, "A-1");  // another organisation's
  Report("zz_custom", std::nullopt, R"({"rows":[{"order_number":"b-2"}]})");
  Report("rd_aux", std::nullopt, R"({"order_number":"C-3"})");
  EXPECT_EQ(Usages(p), "A-1: intangible_assets=1; b-2: report:zz_custom=1; C-3: intangible_assets=1,report:rd_aux=1");
  std::vector<OrderNumberUsage> u = crud_->OrderNumberUsages(ctx_, p);
  EXPECT_EQ(u[1].sources[0].label, "zz_custom");  // a type without a title shows its key
  EXPECT_EQ(u[1].sources[0].unit, "张");
  EXPECT_EQ(u[0].sources[0].label, "无形资产登记");

  // Once a second project lists C-3, the asset and the report without project are
  // nobody's; a report of this project still counts.
  Project("P2", "c-3");
  Report("rd_aux", p, R"({"order_number":"C-3"})");
  EXPECT_EQ(Usages(p), "A-1: intangible_assets=1; b-2: report:zz_custom=1; C-3: report:rd_aux=1");
  // A project of another organisation does not take the number away.
  Project("P3", "A-1", 2);
  EXPECT_EQ(crud_->OrderNumberUsages(ctx_, p).front().order_number, "A-1");
}

TEST_P(OrderNumberTest, ReportJSONIsWalkedWithTheProjectInScope) {
  uint64_t p = Project("P1", "A1\nB2\nC3\nD4\nE5");
  uint64_t other = Project("P2", "Z9");
  struct Case {
    const char* what;
    std::optional<uint64_t> project;
    std::string header;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"a row of another project is skipped, even in this project's report", p, "{}",
       {R"({"project_id":)" + std::to_string(other) + R"(,"detail":{"order_number":"A1"}})"}},
      {"a remark is no use", p, R"({"remark":"A1 B2 C3"})", {}},
      {"a number in another kind of value is ignored", p, R"({"order_number":["A1"],"order_numbers":5})", {}},
      {"no JSON at all", p, "A1 not json", {"{\"order_number\":\"A1\""}},
      {"another project's report is not read", other, R"({"order_number":"A1"})", {}},
  };
  for (const Case& c : cases) {
    Report("rd_aux", c.project, c.header, c.rows);
    EXPECT_EQ(Usages(p), "") << c.what;
  }
  // A row naming this project inside a report without project counts; "/" separates.
  Report("rd_aux", std::nullopt, "{}",
         {R"([{"project_id":)" + std::to_string(p) + R"(.0,"order_numbers":"b2/C3"}])"});
  Report("rd_aux_summary", p, R"({"sections":[{"order_numbers":"d4；A1"}]})");
  EXPECT_EQ(Usages(p), "A1: report:rd_aux_summary=1; B2: report:rd_aux=1; C3: report:rd_aux=1; D4: report:rd_aux_summary=1");
  // An empty list has no uses.
  EXPECT_EQ(Usages(Project("P3", "")), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, OrderNumberTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectcrud
