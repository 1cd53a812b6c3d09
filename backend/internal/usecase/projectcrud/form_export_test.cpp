/*
 * Runs the form exports through ProjectCrud against a migrated database and compares the cells
 * they give, once for each configured backend. The fixture writes projects, budget items,
 * documents, logs and sign links with just the fields a case needs, and its export helpers turn
 * the result into plain texts. The later cases check how the export reads: in batches, from one
 * fixed list of documents, and with a number of statements that does not depend on the number of
 * projects. The text helpers for rich text and string lists are tested at the end without a
 * database.
 */
#include "internal/usecase/projectcrud/form_export.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/database/statements_testing.hpp"
#include "internal/database/testing.hpp"
#include "internal/formcatalog/formcatalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/inspection_doc.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/model/sign_token.hpp"
#include "internal/model/work_log.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using decimal::Decimal;

// The organisation and user the exports run for. A project shows up only if it belongs to this
// organisation and has a permission row for this user.
constexpr uint64_t kOrg = 1;
constexpr uint64_t kUser = 7;

// The texts of a row, numbers marked with "#".
std::vector<std::string> Texts(const std::vector<ucbase::XLSXCell>& row) {
  std::vector<std::string> out;
  // The mark tells a numeric cell from a text that looks the same: a budget number is the text
  // "1", while the seq of a goal comes out as "#1".
  for (const auto& c : row) out.push_back(c.number ? "#" + c.text : c.text);
  return out;
}

// Each test starts from its own SetUp and fills the database through the helpers, which return the
// new id where later rows have to refer to it.
class FormExportTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so this one has to stop by itself
    // before it dereferences db_.
    if (IsSkipped()) return;
    crud_ = std::make_unique<ProjectCrud>(*db_);
  }

  // Writes a project and, unless granted is false, the permission that makes it visible to kUser.
  // Passing another org gives a project that is granted but lies outside the exported
  // organisation.
  uint64_t Project(const std::string& code, const std::string& name, bool granted = true,
                   const std::string& status = "applying", uint64_t org = kOrg) {
    model::Project p;
    p.code = code;
    p.name = name;
    p.org_id = org;
    p.status = status;
    // The trailing zero is there on purpose: the application sheet is expected to show 12.5.
    p.budget = Decimal::Parse("12.50");
    // Padded with plain spaces in front and a full-width space behind, so the expected cell proves
    // that both kinds are trimmed.
    p.apply_unit = "  衡川科技　";
    orm::Create(ctx_, *db_, p);
    if (granted) {
      model::UserProjectPermission g{kUser, p.id, true};
      orm::Create(ctx_, *db_, g);
    }
    return p.id;
  }
  // Without a parent the item is a subject, with one it is a detail of that subject. The parent
  // need not exist, which the test for stray details relies on.
  uint64_t Budget(uint64_t project, int seq, const std::string& subject, const std::string& amount,
                  std::optional<uint64_t> parent = std::nullopt,
                  const std::string& sheet = "budget") {
    model::ProjectBudgetItem it;
    it.project_id = project;
    it.sheet_type = sheet;
    it.seq = seq;
    it.subject = subject;
    it.amount = Decimal::Parse(amount);
    it.parent_id = parent;
    orm::Create(ctx_, *db_, it);
    return it.id;
  }
  // Fills the voucher number and destination for every type of document, so a form that showed the
  // wrong one of them in its own column would be noticed.
  uint64_t Doc(uint64_t project, const std::string& type, const std::string& code,
               const std::string& date, std::optional<uint64_t> parent = std::nullopt) {
    model::MaterialDoc d;
    d.org_id = kOrg;
    d.project_id = project;
    d.doc_type = type;
    d.code = code;
    d.doc_date = date;
    d.parent_id = parent;
    d.status = "effective";
    d.voucher_no = "V-" + code;
    d.destination = "仓库";
    d.creator = "王五";
    orm::Create(ctx_, *db_, d);
    return d.id;
  }
  void Item(uint64_t doc, int seq, const std::string& code) {
    model::MaterialDocItem it;
    it.doc_id = doc;
    it.seq = seq;
    it.material_code = code;
    // The three figures are stored separately but agree with each other: 2.5 times 4 is 10.
    it.qty = Decimal::Parse("2.5");
    it.price = Decimal::Parse("4");
    it.amount = Decimal::Parse("10.00");
    orm::Create(ctx_, *db_, it);
  }
  // The creator differs from the operators used in the tasks, so a test can tell which of the two
  // a cell was filled from.
  uint64_t Log(uint64_t project, const std::string& code, const std::string& date) {
    model::WorkLog l;
    l.project_id = project;
    l.code = code;
    l.work_date = date;
    l.creator = "创建人甲";
    l.dev_qty = Decimal::Parse("3");
    orm::Create(ctx_, *db_, l);
    return l.id;
  }
  void Task(uint64_t log, int seq, const std::string& op, const std::string& duty,
            const std::string& content = "") {
    model::WorkLogTask t;
    t.work_log_id = log;
    t.seq = seq;
    t.operator_name = op;
    t.duty_type = duty;
    t.hours = Decimal::Parse("1.5");
    t.content = content;
    orm::Create(ctx_, *db_, t);
  }
  // used and revoked are set independently, so a link can be signed and withdrawn at once. Calls
  // for the same log matter in their order, since the latest link decides.
  void Link(uint64_t log, const std::string& signer, bool used, bool revoked) {
    model::UserSignToken t;
    t.target_type = "worklog";
    t.target_id = log;
    t.signer_name = signer;
    // The running number padded to 64 characters gives each link a token of its own at full
    // length.
    std::string n = std::to_string(++links_);
    t.token = std::string(64 - n.size(), '0') + n;
    if (used) t.used_at = orm::Now();
    if (revoked) t.revoked_at = orm::Now();
    orm::Create(ctx_, *db_, t);
  }

  // Takes end before the list query, unlike BuildProjectFormExport, which wants it last; the call
  // below puts the arguments back in that order.
  ProjectFormExport Export(const std::string& form, const std::string& start = "",
                           const std::string& end = "", ucbase::ListQuery lq = {},
                           std::optional<uint64_t> org = kOrg) {
    return crud_->BuildProjectFormExport(ctx_, kUser, org, form, start, lq, end);
  }
  // Every row's texts of a form read `batch` documents at a time.
  std::vector<std::vector<std::string>> Rows(const std::string& form, const std::string& start,
                                             const std::string& end, size_t batch) {
    std::vector<std::vector<std::string>> out;
    for (const auto& row :
         crud_->BuildProjectFormExport(ctx_, kUser, kOrg, form, start, {}, end, batch).rows) {
      out.push_back(Texts(row));
    }
    return out;
  }

  std::unique_ptr<ProjectCrud> crud_;
  // Grows over the whole test, not per log, which keeps the tokens distinct across logs.
  int links_ = 0;
};

// Each dated form is called with only one end of its window, once without the end and once without
// the start, and either gap is refused.
TEST_P(FormExportTest, RefusesUnknownFormsAndDatedFormsWithoutAWindow) {
  EXPECT_EQ(Refusal([&] { Export("nope"); }), "不支持的表单，请重新选择");
  EXPECT_EQ(Refusal([&] { Export("work_log", "2024-01-01"); }), "该表单需要选择时间段");
  EXPECT_EQ(Refusal([&] { Export("inspection_doc", "", "2024-01-01"); }), "该表单需要选择时间段");
  // Undated forms take any dates; the catalogue lookup trims the code.
  EXPECT_EQ(Export(" project_goals ", "2024-01-01").sheet_name, "功能目标");
}

// The expected order is by bytes, so the capitals of P-2 and P-3 come before the small p-1. P-0 is
// missing for want of a permission and P-9 because it belongs to organisation 2.
TEST_P(FormExportTest, CoversGrantedProjectsInCodeOrderWithTheListFilters) {
  Project("p-1", "小写", true, "implementing");
  Project("P-2", "大写", true, "implementing");
  Project("P-0", "未授权", false);
  Project("P-3", "验收中", true, "accepting");
  Project("P-9", "别家", true, "applying", 2);
  ProjectFormExport all = Export("project_application");
  EXPECT_EQ(all.sheet_name, "立项申请表");
  ASSERT_EQ(all.headers.size(), 17u);
  EXPECT_EQ(all.headers[9], "项目总预算");
  std::vector<std::string> codes;
  for (const auto& r : all.rows) codes.push_back(r[0].text);
  EXPECT_EQ(codes, (std::vector<std::string>{"P-2", "P-3", "p-1"}));
  EXPECT_EQ(Texts(all.rows[0]), (std::vector<std::string>{
      "P-2", "大写", "衡川科技", "", "", "", "", "", "", "#12.5", "", "", "实施中", "", "", "", ""}));
  // The status filter takes the label shown in the sheet as well as the stored value, and both
  // have to find the same two projects.
  for (const std::string status : {"实施中", "implementing"}) {
    ucbase::ListQuery lq;
    lq.filters["status"] = status;
    codes.clear();
    for (const auto& r : Export("project_application", "", "", lq).rows) codes.push_back(r[0].text);
    EXPECT_EQ(codes, (std::vector<std::string>{"P-2", "p-1"})) << status;
  }
  ucbase::ListQuery kw;
  kw.filters["keyword"] = "P-3";
  EXPECT_EQ(Export("project_application", "", "", kw).rows.size(), 1u);
  // Without an organisation: the headers and nothing else.
  ProjectFormExport none = Export("project_application", "", "", {}, std::nullopt);
  EXPECT_EQ(none.headers.size(), 17u);
  EXPECT_TRUE(none.rows.empty());
}

// Covers the numbering and the totals together: two subjects with details, a detail whose parent
// does not exist, a subject without a name and an item of the other budget sheet.
TEST_P(FormExportTest, NumbersBudgetRowsUnderTheirSubjects) {
  uint64_t p = Project("P-1", "预算");
  Project("P-2", "空表");
  uint64_t a = Budget(p, 1, "直接投入费用", "5");
  Budget(p, 2, "设备费", "2", a);
  // With the 2 above, the details add up to 5.456, and the subject row shows 5.46 in place of its
  // stored 5. The detail keeps its three decimals.
  Budget(p, 3, "材料费", "3.456", a);
  uint64_t b = Budget(p, 4, "人员人工费用", "7");
  // This detail of 1 does not replace the stored 7 of its subject, which is expected unchanged.
  Budget(p, 5, "补贴", "1", b);
  Budget(p, 6, "孤立", "4", 999999);
  // Without a name the subject still takes the next number, 3, but shows 0 and not its stored 8.
  Budget(p, 7, "", "8");
  // Has the lowest seq but another sheet type, so it must neither appear in the budget sheet nor
  // shift its numbers.
  Budget(p, 1, "决算科目", "1", std::nullopt, "final_budget");
  ProjectFormExport out = Export("project_budget");
  EXPECT_EQ(out.sheet_name, "预算表");
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : out.rows) rows.push_back(Texts(r));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"P-1", "预算", "1", "直接投入费用", "", "#5.46"},
                      {"P-1", "预算", "1.1", "直接投入费用", "设备费", "#2"},
                      {"P-1", "预算", "1.2", "直接投入费用", "材料费", "#3.456"},
                      {"P-1", "预算", "2", "人员人工费用", "", "#7"},
                      {"P-1", "预算", "2.1", "人员人工费用", "补贴", "#1"},
                      {"P-1", "预算", "0.1", "", "孤立", "#4"},
                      {"P-1", "预算", "3", "", "", "#0"},
                  }));
  EXPECT_EQ(Export("project_final_budget").rows.size(), 1u);
}

TEST_P(FormExportTest, DetailReadBeforeItsSubjectKeepsTheSubjectNumber) {
  uint64_t p = Project("P-1", "预算");
  // The detail needs the id of its subject, so the subject is created first; the seq values alone
  // turn the reading order round.
  uint64_t a = Budget(p, 2, "其他相关费用", "1");
  Budget(p, 1, "差旅/会议/国际合作与交流费", "0", a);  // read first, preset but zero
  ProjectFormExport out = Export("project_budget");
  ASSERT_EQ(out.rows.size(), 2u);
  // The detail is row 0 and already carries the number of a subject that only follows in row 1.
  EXPECT_EQ(Texts(out.rows[0])[2], "1.1");
  EXPECT_EQ(Texts(out.rows[1]), (std::vector<std::string>{"P-1", "预算", "1", "其他相关费用", "", "#1"}));
}

TEST_P(FormExportTest, MembersFallBackToTheRegisterAndGoalsDifferByOneColumn) {
  uint64_t p = Project("P-1", "成员");
  // The id is set by hand so that the project member below can link to it. Education and position
  // are left out, which is why those two cells are expected empty.
  db_->Exec(ctx_, "INSERT INTO members (id, code, org_id, name, gender, title, major) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {uint64_t{50}, "M1", kOrg, "登记名", "女", "高工", "化学"});
  model::ProjectMember linked;
  linked.project_id = p;
  linked.member_id = 50;
  // The row's own title beats 高工 from the register and is trimmed. Name, gender and major are not
  // set on the row and come from the register.
  linked.title = " 工程师 ";
  linked.invest_months = "3.5";
  orm::Create(ctx_, *db_, linked);
  model::ProjectMember outside;
  outside.project_id = p;
  outside.member_id = 77;  // no longer in the register
  outside.name = "外聘";
  orm::Create(ctx_, *db_, outside);
  ProjectFormExport m = Export("project_members");
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(Texts(m.rows[0]), (std::vector<std::string>{"P-1", "成员", "登记名", "女", "", "工程师", "", "",
                                                        "化学", "", "", "3.5"}));
  EXPECT_EQ(Texts(m.rows[1])[2], "外聘");

  // Both sheets get an item with a result filled in, so its absence from the first export shows
  // that the column is left out, not merely empty.
  for (const std::string sheet : {"goals", "final_goals"}) {
    model::ProjectGoalItem g;
    g.project_id = p;
    g.sheet_type = sheet;
    g.seq = 1;
    g.goal = "目标";
    g.actual_result = "结果";
    orm::Create(ctx_, *db_, g);
  }
  EXPECT_EQ(Texts(Export("project_goals").rows.at(0)), (std::vector<std::string>{"P-1", "成员", "#1", "目标", ""}));
  EXPECT_EQ(Texts(Export("project_final_goals").rows.at(0)),
            (std::vector<std::string>{"P-1", "成员", "#1", "目标", "", "结果"}));
}

// The window runs from 2024-01-01 to 2024-01-31 with both ends included: SL-1 lies on the first
// day and SL-2 on the last, while SL-3 falls one day after.
TEST_P(FormExportTest, MaterialDocumentsRepeatTheirCellsPerItemWithinTheWindow) {
  uint64_t p = Project("P-1", "物料");
  uint64_t receipt = Doc(p, "receipt", "SL-1", "2024-01-01");
  Item(receipt, 1, "M-1");
  Item(receipt, 2, "M-2");
  Doc(p, "receipt", "SL-2", "2024-01-31");  // no items
  Doc(p, "receipt", "SL-3", "2024-02-01");  // after the window
  // The receipt is passed as parent, and its code SL-1 is what the issue sheet shows as the
  // source.
  uint64_t issue = Doc(p, "issue", "FL-1", "2024-01-05", receipt);
  Item(issue, 1, "M-1");
  Doc(p, "issue", "FL-2", "2024-01-06");
  Doc(p, "inbound", "RK-1", "2024-01-07");

  ProjectFormExport r = Export("material_receipt", "2024-01-01", "2024-01-31");
  ASSERT_EQ(r.headers.size(), 15u);
  EXPECT_EQ(r.headers[5], "凭证编号");
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : r.rows) rows.push_back(Texts(row));
  // A document without items still gives one row of full width. Its own cells are filled, and the
  // rest are empty, including the creator in the last column.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
      {"P-1", "物料", "SL-1", "2024-01-01", "已生效", "V-SL-1", "#1", "M-1", "", "", "", "#2.5", "#4", "#10", "王五"},
      {"P-1", "物料", "SL-1", "2024-01-01", "已生效", "V-SL-1", "#2", "M-2", "", "", "", "#2.5", "#4", "#10", "王五"},
      {"P-1", "物料", "SL-2", "2024-01-31", "已生效", "V-SL-2", "", "", "", "", "", "", "", "", ""},
  }));
  ProjectFormExport i = Export("material_issue", "2024-01-01", "2024-01-31");
  EXPECT_EQ(i.headers[5], "来源单据号");
  // FL-2 has neither parent nor items, so it gives a row with an empty source cell.
  ASSERT_EQ(i.rows.size(), 2u);
  EXPECT_EQ(i.rows[0][5].text, "SL-1");
  EXPECT_EQ(i.rows[1][5].text, "");
  ProjectFormExport in = Export("material_inbound", "2024-01-01", "2024-01-31");
  EXPECT_EQ(in.headers.size(), 14u);
  // RK-1 has no items either, so this checks that the filler row is as wide as the 14 headers of
  // this form.
  EXPECT_EQ(in.rows.at(0).size(), 14u);
  // No outbound document exists here; the headers are given all the same.
  EXPECT_EQ(Export("material_outbound", "2024-01-01", "2024-01-31").headers[5], "去向");
}

// In contrast to the dated forms, an estimate without items gives no row at all, so P-2 does not
// appear.
TEST_P(FormExportTest, EstimateIsTheLowestIdAndGivesNoRowWithoutItems) {
  uint64_t p = Project("P-1", "预估");
  uint64_t q = Project("P-2", "空预估");
  uint64_t first = Doc(p, "estimate", "YG-1", "");
  Item(first, 1, "E-1");
  // The schema keeps one estimate per project; should a second one exist (data from
  // before that index), it must not win. The index goes for the test.
  try {
    // A backend that rejects this form of the statement throws and lands in the catch, where the
    // table is named as MySQL requires.
    db_->Exec(ctx_, "DROP INDEX IF EXISTS idx_material_docs_project_estimate");
  } catch (const std::exception&) {
    db_->Exec(ctx_, "DROP INDEX idx_material_docs_project_estimate ON material_docs");
  }
  // Created after the first one and so holding the higher id. It has an item of its own, so if it
  // won, E-2 would be in the result.
  uint64_t second = Doc(p, "estimate", "YG-2", "");
  Item(second, 1, "E-2");
  Doc(q, "estimate", "YG-3", "");
  ProjectFormExport out = Export("material_estimate");
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(Texts(out.rows[0]), (std::vector<std::string>{"P-1", "预估", "#1", "E-1", "", "", "", "#2.5"}));
}

// The two documents share most fields. The first has readable lists and two items, the second has
// lists that cannot be used and no items.
TEST_P(FormExportTest, InspectionItemsShowCurrentNamesAndKnownConclusions) {
  uint64_t p = Project("P-1", "检测");
  model::InspectionDoc d;
  d.org_id = kOrg;
  d.project_id = p;
  d.code = "JC-1";
  d.doc_date = "2024-03-01";
  d.sample_qty = 4;
  // The blank entry has to drop out and the padded one has to be trimmed, which leaves 钢、铝.
  d.materials = R"([" 钢 ", "", "铝"])";
  d.exec_standards = R"(["GB 1"])";
  // The extra standards are expected behind the regular ones in the same cell.
  d.exec_standards_extra = R"(["企标 2"])";
  d.creator = "检测员";
  orm::Create(ctx_, *db_, d);
  model::InspectionDoc bad = d;
  // The copy carries the id that the first Create filled in; clearing it lets this one be written
  // as a new row.
  bad.id = 0;
  bad.code = "JC-2";
  // Three kinds of unusable list follow: text that is not JSON, an object and an empty string.
  // Each has to give an empty cell and no error.
  bad.materials = "钢";
  bad.exec_standards = "{}";
  bad.exec_standards_extra = "";
  orm::Create(ctx_, *db_, bad);
  // Both names come out in their current spelling, one with 试验 added and one with full-width
  // brackets. The conclusion " unqualified" does not match because of its leading space, so its
  // cell stays empty.
  for (const auto& [item, conclusion] : std::vector<std::pair<std::string, std::string>>{
           {" 常温压力循环 ", "qualified"}, {"底(端)部解剖", " unqualified"}}) {
    model::InspectionDocItem it;
    it.doc_id = d.id;
    it.test_item = item;
    it.conclusion = conclusion;
    orm::Create(ctx_, *db_, it);
  }
  // Start and end are the same day, which is a valid window of one day.
  ProjectFormExport out = Export("inspection_doc", "2024-03-01", "2024-03-01");
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : out.rows) rows.push_back(Texts(row));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
      {"P-1", "检测", "JC-1", "2024-03-01", "草稿", "", "", "#4", "", "钢、铝", "GB 1、企标 2", "常温压力循环试验", "", "合格", "检测员"},
      {"P-1", "检测", "JC-1", "2024-03-01", "草稿", "", "", "#4", "", "钢、铝", "GB 1、企标 2", "底（端）部解剖", "", "", "检测员"},
      {"P-1", "检测", "JC-2", "2024-03-01", "草稿", "", "", "#4", "", "", "", "", "", "", ""},
  }));
}

// The signing cell counts operators, not tasks or links. For RZ-1 these are A and B: the live link
// of A is unused and that of B is used, which gives 已签 1/2.
TEST_P(FormExportTest, WorkLogsGiveOneRowPerTaskWithTheSigningState) {
  uint64_t p = Project("P-1", "日志");
  uint64_t log = Log(p, "RZ-1", "2024-01-10");
  // The blank operator is not counted as a signer and is passed over for the principal, so A is
  // shown although this task comes first.
  Task(log, 1, " ", "principal");
  Task(log, 2, "A", "principal", "<p>第一段</p><p>第二段&amp;</p>");
  Task(log, 3, "B", "collaborator");
  Link(log, "A", true, true);    // used, then withdrawn
  Link(log, "A", false, false);  // the live link of A, not used yet
  Link(log, "B", true, false);
  uint64_t later = Log(p, "RZ-2", "2024-01-11");
  Task(later, 1, "C", "principal");
  Link(later, "C", true, false);
  Link(later, "C", false, false);  // the latest link decides: not signed
  Log(p, "RZ-3", "2024-01-12");    // no tasks
  Log(p, "RZ-4", "2024-01-13");    // after the window

  ProjectFormExport out = Export("work_log", "2024-01-10", "2024-01-12");
  ASSERT_EQ(out.headers.size(), 27u);
  // RZ-1 gives three rows, RZ-2 one and RZ-3 one for want of tasks. RZ-4 lies outside the window.
  ASSERT_EQ(out.rows.size(), 5u);
  for (const auto& r : out.rows) EXPECT_EQ(r.size(), 27u);
  std::vector<std::string> first = Texts(out.rows[0]);
  // The six cells are the code, date, status, signing state, principal and creator.
  EXPECT_EQ(std::vector<std::string>(first.begin() + 2, first.begin() + 8),
            (std::vector<std::string>{"RZ-1", "2024-01-10", "草稿", "已签 1/2", "A", "创建人甲"}));
  EXPECT_EQ(first[12], "#3");
  EXPECT_EQ(Texts(out.rows[1])[19], "A");
  EXPECT_EQ(Texts(out.rows[1])[26], "第一段\n第二段&");
  EXPECT_EQ(Texts(out.rows[1])[25], "#1.5");
  EXPECT_EQ(Texts(out.rows[3])[5], "已签 0/1");
  // Without tasks the signing state is empty and the creator also stands in for the principal.
  std::vector<std::string> bare = Texts(out.rows[4]);
  EXPECT_EQ(std::vector<std::string>(bare.begin() + 2, bare.begin() + 8),
            (std::vector<std::string>{"RZ-3", "2024-01-12", "草稿", "", "创建人甲", "创建人甲"}));
  // Columns 19 to 26 are the eight that belong to a task.
  EXPECT_EQ(std::vector<std::string>(bare.begin() + 19, bare.end()), std::vector<std::string>(8, ""));
}

TEST_P(FormExportTest, DatedFormsReadInBatchesGiveTheRowsOfOneRead) {
  // Codes whose byte order differs from the id order and from a case-blind order, a
  // project the user is not granted, later dates stored first and runs of equal dates,
  // so that batches split projects and ties.
  const uint64_t p2 = Project("P-2", "乙");
  const uint64_t lower = Project("p-0", "小写");
  const uint64_t p10 = Project("P-10", "丙");
  const uint64_t p1 = Project("P-1", "甲");
  const uint64_t hidden = Project("P-0", "未授权", false);
  // Runs on across the projects, so each code is unique and the mix of present and absent children
  // differs from project to project.
  int n = 0;
  for (uint64_t p : {p2, lower, p10, p1, hidden}) {
    for (const char* date : {"2024-01-09", "2024-01-02", "2024-01-09", "2024-01-05"}) {
      const std::string code = std::to_string(++n);
      const uint64_t r = Doc(p, "receipt", "SL-" + code, date);
      // Together with the next line this gives documents with no item, with either one or with
      // both, so a batch limit on documents has to hold whatever the number of rows.
      if (n % 3 != 0) Item(r, 1, "M-" + code);
      if (n % 2 == 0) Item(r, 2, "N-" + code);
      const uint64_t l = Log(p, "RZ-" + code, date);
      if (n % 3 != 1) Task(l, 1, "甲", "principal", "<p>内容</p>");
      model::InspectionDoc d;
      d.org_id = kOrg;
      d.project_id = p;
      d.code = "JC-" + code;
      d.doc_date = date;
      orm::Create(ctx_, *db_, d);
    }
  }
  for (const auto& [form, table] : std::vector<std::pair<std::string, std::string>>{
           {"material_receipt", "material_docs"}, {"work_log", "work_logs"}, {"inspection_doc", "inspection_docs"}}) {
    // The rows read with a batch argument of 0 serve as the reference for the small batches below.
    const auto whole = Rows(form, "2024-01-01", "2024-01-31", 0);
    // Four granted projects with four documents each give at least one row per document, hence 16.
    ASSERT_GE(whole.size(), 16u) << form;
    std::vector<std::string> codes;
    for (const auto& row : whole) {
      // Only neighbouring repeats are folded. A project whose rows were split by another one would
      // appear twice in codes and fail the comparison.
      if (codes.empty() || codes.back() != row[0]) codes.push_back(row[0]);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"P-1", "P-10", "P-2", "p-0"})) << form;
    for (size_t batch : {1, 2, 3})
      EXPECT_EQ(Rows(form, "2024-01-01", "2024-01-31", batch), whole) << form << batch;
    // Every read of documents reads at most one batch.
    EXPECT_EQ(database::testing::LargestReadBy(*db_, table + ".id IN",
                                               [&] { Rows(form, "2024-01-01", "2024-01-31", 2); }),
              2)
        << form;
  }
  // P-1 is the fourth project and owns the numbers 13 to 16. Number 14 has its earliest date,
  // 2024-01-02, so SL-14 comes first although SL-13 was stored before it.
  const auto receipts = Rows("material_receipt", "2024-01-01", "2024-01-31", 0);
  EXPECT_EQ(std::vector<std::string>(receipts[0].begin(), receipts[0].begin() + 4),
            (std::vector<std::string>{"P-1", "甲", "SL-14", "2024-01-02"}));

  // The rows handed on stop at the number asked for.
  int64_t handed = 0;
  // The last two arguments are the limit of 5 rows and the batch of 2 documents. Each log has one
  // row here, so the limit falls inside the third batch.
  EXPECT_EQ(crud_->EachProjectFormExportRow(
                ctx_, kUser, kOrg, "work_log", "2024-01-01", {}, "2024-01-31",
                [&](std::vector<ucbase::XLSXCell>&) { ++handed; }, 5, 2),
            5);
  EXPECT_EQ(handed, 5);
}

// The order of documents must be settled when the export begins. Reading on from the last date
// seen would lose or repeat a document whose date changes in between.
TEST_P(FormExportTest, DatedFormsGiveTheDocumentsOfOneMomentWhileTheyMove) {
  const uint64_t p = Project("P-1", "甲");
  auto inspection = [&](const std::string& code, const std::string& date) {
    model::InspectionDoc d;
    d.org_id = kOrg;
    d.project_id = p;
    d.code = code;
    d.doc_date = date;
    orm::Create(ctx_, *db_, d);
    return d.id;
  };
  // Names the table and date column so that one body can move documents of all three kinds, and
  // carries the helper that adds one.
  struct Case {
    std::string form, table, date_column;
    std::function<uint64_t(const std::string&, const std::string&)> add;
  };
  const Case cases[] = {
      {"material_receipt", "material_docs", "doc_date",
       [&](const std::string& code, const std::string& date) { return Doc(p, "receipt", code, date); }},
      {"work_log", "work_logs", "work_date",
       [&](const std::string& code, const std::string& date) { return Log(p, code, date); }},
      {"inspection_doc", "inspection_docs", "doc_date", inspection},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> ids;
    for (int i = 1; i <= 4; ++i) {
      // The dates run from 2024-01-02 to 2024-01-05 in the order of the ids, which leaves
      // 2024-01-01 free for the move to the front.
      ids.push_back(c.add(c.form + "-" + std::to_string(i), "2024-01-0" + std::to_string(i + 1)));
    }
    // While the first batch goes out, the first document moves behind the others, the
    // last one before them all, and a new one is written: the export is the documents as
    // they were listed when it began, each once.
    auto move = [&](uint64_t id, const std::string& date) {
      db_->Exec(ctx_, "UPDATE " + c.table + " SET " + c.date_column + " = ? WHERE id = ?", {date, id});
    };
    std::vector<std::string> codes;
    crud_->EachProjectFormExportRow(
        ctx_, kUser, kOrg, c.form, "2024-01-01", {}, "2024-01-31",
        [&](std::vector<ucbase::XLSXCell>& row) {
          // codes is empty only at the first row, so the changes are made once, while the second
          // batch of two has yet to be handed out.
          if (codes.empty()) {
            move(ids[0], "2024-01-20");
            move(ids[3], "2024-01-01");
            c.add(c.form + "-new", "2024-01-10");
          }
          // Column 2 holds the document code in each of the three forms.
          codes.push_back(row[2].text);
        },
        0, 2);
    EXPECT_EQ(codes, (std::vector<std::string>{c.form + "-1", c.form + "-2", c.form + "-3", c.form + "-4"}))
        << c.form;
  }
}

// Counts the statements of each form with 2 projects and again with 7. A query run per project or
// per document would make the second count larger.
TEST_P(FormExportTest, EveryFormCostsTheSameFewStatementsForAnyNumberOfProjects) {
  // Lives outside seed, so the second call goes on with new project codes and does not repeat
  // those of the first.
  int projects = 100;
  auto seed = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t p = Project("P-" + std::to_string(++projects), "项目");
      uint64_t a = Budget(p, 1, "直接投入费用", "1");
      Budget(p, 2, "设备费", "1", a);
      uint64_t r = Doc(p, "receipt", "R" + std::to_string(p), "2024-01-02");
      Item(r, 1, "M");
      uint64_t is = Doc(p, "issue", "I" + std::to_string(p), "2024-01-02", r);
      Item(is, 1, "M");
      uint64_t e = Doc(p, "estimate", "E" + std::to_string(p), "");
      Item(e, 1, "M");
      uint64_t l = Log(p, "L" + std::to_string(p), "2024-01-02");
      Task(l, 1, "A", "principal");
      Link(l, "A", true, false);
    }
  };
  auto count = [&](const std::string& form) {
    int statements = 0;
    db_->SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch&, const Error*) { ++statements; });
    Export(form, "2024-01-01", "2024-12-31");
    // The hook refers to the local counter, so it has to be removed before the function returns.
    // It also keeps the later seeding out of the count.
    db_->SetStatementHook(nullptr);
    return statements;
  };
  seed(2);
  std::map<std::string, int> small;
  // The forms come from the catalogue, so one added there is covered here without a change to this
  // test.
  for (const auto& f : formcatalog::All()) small[f.code] = count(f.code);
  seed(5);
  for (const auto& f : formcatalog::All()) {
    const int n = count(f.code);
    EXPECT_EQ(n, small[f.code]) << f.code;
    // One statement reads the project list (no owners here); the form adds at most four
    // (a dated form: the ids of its documents, a batch of them, their items and links).
    EXPECT_LE(n, 5) << f.code;
  }
}

TEST(FormExportText, RichTextBecomesPlainLines) {
  // Four line breaks in a row shrink to a single empty line, spaces before a line end go while a
  // tab at the start of a line stays, and a lone "<" as in "1 < 2" is not taken for a tag.
  const std::pair<std::string, std::string> cases[] = {
      {"  plain text  ", "plain text"},
      {"<p>第一段</p><p>第二段</p>", "第一段\n第二段"},
      {"a &amp; b", "a & b"},
      {"上<br><BR/><br /><br>下", "上\n\n下"},
      {"<div>x&nbsp;&nbsp;</div>\n\n\n\n<li>y</li>", "x\n\ny"},
      {"<span\nclass=\"k\">词</span>&lt;b&gt;", "词<b>"},
      {"<ul><li>一</li><li>二</li></ul>", "一\n二"},
      {"1 < 2 ok", "1 < 2 ok"},
      {"<pre>a  </pre>\t<h3>b</h3>", "a\n\tb"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(richTextToPlain(in), want) << in;
}

TEST(FormExportText, ListsAndJoins) {
  // Entries are trimmed before the check for emptiness, so no separator is left behind by the
  // blank one.
  EXPECT_EQ(joinNonEmpty("、", {" 甲 ", "", "乙"}), "甲、乙");
  // An array with one entry that is not a string gives nothing at all, not the strings it does
  // hold. Entries keep their inner padding, as " b " shows; trimming is left to the join.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}}, {"  ", {}}, {"not json", {}}, {"{\"a\":1}", {}}, {"[1, \"x\"]", {}},
      {"null", {}}, {" [\"a\", \" b \"] ", {"a", " b "}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeStringList(in), want) << in;
}

// Runs every fixture test once per backend and puts the backend's name in the test name, so a
// failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Backends, FormExportTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectcrud
