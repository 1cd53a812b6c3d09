/*
 * Checks the report tables end to end: a project and its sheets are stored through the use cases,
 * Build turns them into sections, docx::Apply places these in a document, and python-docx reads
 * the tables back as plain text. Expectations are thus on what a reader of the finished file sees,
 * by table, row and cell. The fixture seeds one owner and one project with deliberately awkward
 * values for each database backend. The last test needs no database and calls the text helpers
 * directly.
 */
#include "internal/usecase/projectreportfill/projectreportfill.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/database/testing.hpp"
#include "internal/model/member.hpp"
#include "internal/usecase/projectreportfill/tables.hpp"
#include "platform/embed/trees.hpp"
#include "platform/orm/query.hpp"
#include "platform/testing/shell.hpp"

namespace tamrel::projectreportfill {
namespace {

namespace ot = orm::testing;
namespace fs = std::filesystem;
using testing::RunCommand;
using testing::ShellQuote;

using Tables = std::vector<std::vector<std::vector<std::string>>>;  // table, row, cell

// Fills the template (by default a document with the nine headings written by
// python-docx) with the plan and reads every table back with python-docx; a cell
// spanning columns is listed once.
Tables FillAndRead(const std::vector<docx::Section>& sections,
                   std::optional<std::string_view> tmpl_bytes = {}) {
  // mkdtemp writes the unique name over the X characters, so the pattern has to be a writable
  // array and not a pointer to a literal. A directory for each call keeps runs side by side from
  // sharing in.docx and out.docx.
  char tmpl[] = "/tmp/tamrel-fill-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const std::string in = (dir / "in.docx").string(), out = (dir / "out.docx").string();
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the file is read again below.
  if (tmpl_bytes) std::ofstream(in, std::ios::binary) << *tmpl_bytes;
  // The headings are what the sections are placed by. Five of the nine receive a table; the others
  // check that text between the tables does not disturb the placing.
  const char* make =
      "import docx,sys\nd=docx.Document()\n"
      "for h in ['一、项目信息表','二、背景','三、现状','四、主要任务及研究目标','五、路线',"
      "'六、预期成果及考核指标','七、经费预算','八、项目经理及主要参加人员','九、其他']:\n"
      "  d.add_paragraph(h)\n"
      "d.save(sys.argv[1])\n";
  if (!tmpl_bytes) {
    EXPECT_EQ(
        RunCommand(std::string(testing::kPython) + " -c " + ShellQuote(make) + " " + ShellQuote(in))
            .status,
        0);
  }
  std::ifstream f(in, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  // Again a temporary stream: out.docx must be closed before the Python reader opens it.
  std::ofstream(out, std::ios::binary) << docx::Apply(s.str(), docx::Plan{sections});
  // A cell spanning columns comes back from r.cells once for each column it covers, so the script
  // drops repeats by the identity of the underlying element. The set is renewed for each row,
  // which is why a vertically merged label still shows up in the rows below its first.
  const char* read =
      "import docx,sys,json\nd=docx.Document(sys.argv[1])\nout=[]\n"
      "for t in d.tables:\n"
      "  rows=[]\n"
      "  for r in t.rows:\n"
      "    cells=[];seen=set()\n"
      "    for c in r.cells:\n"
      "      if id(c._tc) in seen: continue\n"
      "      seen.add(id(c._tc));cells.append(c.text)\n"
      "    rows.append(cells)\n"
      "  out.append(rows)\n"
      "print(json.dumps(out))\n";
  auto r =
      RunCommand(std::string(testing::kPython) + " -c " + ShellQuote(read) + " " + ShellQuote(out));
  // The output is already captured in r, so the directory can go before the checks, and a failing
  // parse leaves no files behind.
  fs::remove_all(dir);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function has
  // to return one.
  EXPECT_EQ(r.status, 0) << r.out;
  Tables tables;
  const boost::json::value parsed = boost::json::parse(r.out);
  for (const auto& t : parsed.as_array()) {
    auto& rows = tables.emplace_back();
    for (const auto& row : t.as_array()) {
      auto& cells = rows.emplace_back();
      for (const auto& c : row.as_array()) cells.emplace_back(c.as_string());
    }
  }
  return tables;
}

// Keeps the use cases under test and the id of one seeded project. UseCase holds references to the
// five sheet use cases, so they are declared before uc_ and are destroyed after it.
class ReportFillTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip inside the base SetUp returns from the base alone; without this check the lines below
    // would go on to use a database that was not set up.
    if (IsSkipped()) return;
    projects_ = std::make_unique<projectcrud::ProjectCrud>(projectcrud::New(*db_));
    members_ = std::make_unique<projectmembercrud::ProjectMemberCrud>(projectmembercrud::New(*db_));
    budgets_ = std::make_unique<projectbudgetcrud::ProjectBudgetCrud>(projectbudgetcrud::New(*db_));
    stages_ = std::make_unique<stagetargetcrud::StageTargetCrud>(stagetargetcrud::New(*db_));
    goals_ = std::make_unique<projectgoalcrud::ProjectGoalCrud>(projectgoalcrud::New(*db_));
    uc_ = std::make_unique<UseCase>(New(*projects_, *members_, *budgets_, *stages_, *goals_));

    // The register entry of the owner. Its id 7 is what the project's owner_id and Line(7, ...)
    // refer to.
    model::Member owner;
    owner.id = 7;
    owner.code = "MBR-7";
    owner.org_id = 1;
    owner.name = "张三";
    owner.phone = "13800000000";
    orm::Create(ctx_, *db_, owner);

    model::Project p;
    p.code = "PRJ-9";
    p.name = "新型储罐研制";
    p.org_id = 1;
    // The trailing zeros are there to be dropped: the budget cell is expected to read "12.5 万元".
    p.budget = decimal::Decimal::Parse("12.5000");
    p.apply_unit = "某科技公司";
    p.province = "浙江省";
    // The leading space must vanish when the address parts are joined; the district is left unset
    // and must leave no gap.
    p.city = " 杭州市";
    p.address = "文一路1号";
    // The blank after the comma checks that each choice is trimmed before it is compared with the
    // options.
    p.apply_category = "自主研发, 合作研发";
    p.field_type = "新技术，新工艺";  // a full-width comma separates nothing
    // The second value is no known type: it must neither appear in the cell nor stop the first one
    // from being ticked.
    p.project_type = "试验发展,不存在";
    p.owner_id = 7;
    p.start_time = "2025-01-01";
    p.description = "  研制储罐  ";
    // Plain text and not a JSON list, so it has to come out as a single unit numbered 1.
    p.other_participating_units = "某研究院";
    // One count is a string and the other a number, since just the strings are shown.
    p.expected_papers_patents = R"({"paper_count":"2","patent_count":3})";
    orm::Create(ctx_, *db_, p);
    // The id exists once the row has been created; the tests build from it.
    project_ = p.id;
  }

  // A member line with the fields the tests look at. Id 0 makes it an external person, any other
  // id an internal one; gender, work unit and phone stay unset so that their fallbacks can be
  // seen.
  projectmembercrud::MemberAssignment Line(uint64_t member_id, const std::string& name) {
    projectmembercrud::MemberAssignment a;
    a.member_id = member_id;
    a.member_source = member_id != 0 ? "internal" : "external";
    a.name = name;
    a.position = "主任";
    a.title = "高工";
    a.invest_months = "6";
    return a;
  }

  std::unique_ptr<projectcrud::ProjectCrud> projects_;
  std::unique_ptr<projectmembercrud::ProjectMemberCrud> members_;
  std::unique_ptr<projectbudgetcrud::ProjectBudgetCrud> budgets_;
  std::unique_ptr<stagetargetcrud::StageTargetCrud> stages_;
  std::unique_ptr<projectgoalcrud::ProjectGoalCrud> goals_;
  std::unique_ptr<UseCase> uc_;
  uint64_t project_ = 0;
};

// With no sheet stored, each table must still have its full shape: headers, fixed rows and empty
// rows to write in by hand.
TEST_P(ReportFillTest, BareProjectFillsEveryTableWithDefaults) {
  Tables t = FillAndRead(uc_->Build(ctx_, project_));
  ASSERT_EQ(t.size(), 5u);
  const auto& app = t[0];
  ASSERT_EQ(app.size(), 13u);  // 4, the unit header and two units, 6
  EXPECT_EQ(app[0],
            (std::vector<std::string>{"项目基本信息", "编码", "PRJ-9", "名称", "新型储罐研制"}));
  // python-docx shows a vertically merged cell's text in every row it covers.
  EXPECT_EQ(app[1],
            (std::vector<std::string>{"项目基本信息", "预算", "12.5 万元", "周期", "2025-01-01"}));
  // Province, city and address are joined without separators.
  EXPECT_EQ(app[3][2], "浙江省杭州市文一路1号");
  EXPECT_EQ(app[5], (std::vector<std::string>{"其他主要单位", "1", "某研究院", ""}));
  EXPECT_EQ(app[6], (std::vector<std::string>{"其他主要单位", "2", "", ""}));
  // The ticks follow the order of the option list, and options not chosen keep an empty box.
  EXPECT_EQ(app[7],
            (std::vector<std::string>{
                "项目\n级别", "□国家计划    □地方计划    √自主研发    √合作研发    □集中研发"}));
  // The stored field text holds a full-width comma, so it is one long value that equals no option.
  EXPECT_EQ(app[8][1].find("√"), std::string::npos);
  EXPECT_EQ(app[9][1], "□基础研究    √试验发展    □应用研究");
  // No member line for the owner: the name comes from the register, no phone.
  EXPECT_EQ(app[10], (std::vector<std::string>{"项目\n经理", "姓名", "张三", "电话", "-"}));
  EXPECT_EQ(app[11][1], "研制储罐");
  // patent_count is stored as the number 3, so it reads "-" like the two absent counts, while the
  // string "2" is shown.
  EXPECT_EQ(app[12][1], "论文数量：2，专利数量：-，其中发明专利：-，软著数量：-。");

  for (size_t i : {1u, 2u}) {  // stage targets and goals: a header and three empty rows
    ASSERT_EQ(t[i].size(), 4u) << i;
    // A vector of empty strings checks the number of cells too: four columns for stage targets,
    // three for goals.
    for (size_t r = 1; r < 4; ++r)
      EXPECT_EQ(t[i][r], std::vector<std::string>(i == 1 ? 4 : 3)) << i;
  }
  const auto& budget = t[3];
  // The header makes up the sixteenth row: 1 + 7 + 8.
  ASSERT_EQ(budget.size(), 16u);  // 7 subjects and 8 preset details
  EXPECT_EQ(budget[0][2], "总经费（万元）");
  EXPECT_EQ(budget[2][0], "2");
  EXPECT_EQ(budget[3][0], "2.1");
  EXPECT_EQ(budget[3][1], "    设备费");
  EXPECT_EQ(budget[15][1], "委托研发");
  for (size_t r = 1; r < budget.size(); ++r) EXPECT_EQ(budget[r][2], "0.00") << r;

  const auto& people = t[4];
  ASSERT_EQ(people.size(), 7u);
  // One cell spanning the seven columns, hence a single entry.
  EXPECT_EQ(people[1], std::vector<std::string>{"项目经理"});
  // The owner has no member line, so the row holds the name and the applying unit, which stands in
  // for the work unit.
  EXPECT_EQ(people[2], (std::vector<std::string>{"张三", "", "某科技公司", "", "", "", ""}));
  EXPECT_EQ(people[3], std::vector<std::string>{"主要参加人员"});
  // Seven separate empty cells, not one spanning cell.
  for (size_t r = 4; r < 7; ++r) EXPECT_EQ(people[r], std::vector<std::string>(7)) << r;
}

TEST_P(ReportFillTest, SheetsFillTheirTables) {
  // The owner is put second on purpose: the table must lift that line into the owner row wherever
  // it stands in the list.
  members_->Set(ctx_, project_, {Line(0, "李四"), Line(7, "张三")});
  // The last value of a detail points at the first value of its subject, here 2. The subject
  // itself is stored with 0, so the total expected below can come from its details alone.
  budgets_->Replace(ctx_, project_, "budget",
                    {{1, "人员人工费用", decimal::Decimal::Parse("1000"), 0},
                     {2, "直接投入费用", decimal::Decimal::Parse("0"), 0},
                     {3, "设备费", decimal::Decimal::Parse("1.5"), 2},
                     {4, "材料费", decimal::Decimal::Parse("2.255"), 2}});
  stages_->Replace(ctx_, project_, {{1, "2025-01", "2025-06", "设计"}});
  goals_->Replace(ctx_, project_, "goals", {{1, "耐压", "≥10MPa", ""}});
  Tables t = FillAndRead(uc_->Build(ctx_, project_));
  ASSERT_EQ(t.size(), 5u);
  // Line sets no phone, so the number shown comes from the register entry, reached through the
  // member line.
  EXPECT_EQ(t[0][10],
            (std::vector<std::string>{"项目\n经理", "姓名", "张三", "电话", "13800000000"}));
  EXPECT_EQ(t[1][1], (std::vector<std::string>{"1", "2025-01", "2025-06", "设计"}));
  // One stored stage and two empty rows under the header.
  EXPECT_EQ(t[1].size(), 4u);
  EXPECT_EQ(t[2][1], (std::vector<std::string>{"1", "耐压", "≥10MPa"}));
  EXPECT_EQ(t[3][1][2], "1,000.00");
  EXPECT_EQ(t[3][2][2], "3.76");  // the details' sum: 1.5 + 2.26
  EXPECT_EQ(t[3][3][2], "1.50");
  // The owner is listed once, in the owner row; the others follow, padded to three.
  const auto& people = t[4];
  ASSERT_EQ(people.size(), 7u);
  EXPECT_EQ(people[2],
            (std::vector<std::string>{"张三", "", "某科技公司", "主任/高工", "", "", "6"}));
  EXPECT_EQ(people[4][0], "李四");
  // One participant is listed, so this row and the next are padding: 4 fixed rows + 3 = 7.
  EXPECT_EQ(people[5], std::vector<std::string>(7));
}

// The built-in application form: its placeholder tables are replaced, the goal table
// goes in before "七、", and the approval table under "九、" stays.
TEST_P(ReportFillTest, FillsTheBuiltInApplicationForm) {
  auto form = embed::templates().File("project_documents/立项管理/立项报告/项目立项书.docx");
  ASSERT_TRUE(form.has_value());
  Tables t = FillAndRead(uc_->Build(ctx_, project_), *form);
  // The five filled tables and the approval table; one more would mean that a placeholder was left
  // standing beside its replacement.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0][1][2], "12.5 万元");
  EXPECT_EQ(t[0][7][1], "□国家计划    □地方计划    √自主研发    √合作研发    □集中研发");
  EXPECT_EQ(t[1].size(), 4u);
  EXPECT_EQ(t[2][0], (std::vector<std::string>{"序号", "目标", "预期效果"}));
  EXPECT_EQ(t[3].size(), 16u);
  EXPECT_EQ(t[4][1], std::vector<std::string>{"项目经理"});
  EXPECT_EQ(t[5][0][0], "研发部门意见");
}

// The error must carry the prefix of the failed step in its text and still be recognised as
// "record not found" by callers that test its kind.
TEST_P(ReportFillTest, MissingProjectNamesTheStep) {
  try {
    uc_->Build(ctx_, project_ + 100);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("读取项目信息失败: ")) << e.what();
    EXPECT_TRUE(errors::Is(e, orm::kErrRecordNotFound));
  }
}

// Repeats each TEST_P above once for each backend, with the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, ReportFillTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

TEST(ReportFillText, Functions) {
  // Compares number and name; the duty is not looked at.
  struct UnitCase {
    const char* in;
    std::vector<std::pair<int64_t, std::string>> want;  // seq, name
  } units[] = {
      {"", {}},
      {"某研究院", {{1, "某研究院"}}},
      {R"([{"seq":0,"unit_name":"甲","duty":"试验"},{"seq":5,"unit_name":" ","duty":""},{"seq":3,"unit_name":"乙"}])",
       {{0, "甲"}, {3, "乙"}}},
      {R"([{"seq":1.5,"unit_name":"甲"}])", {{1, R"([{"seq":1.5,"unit_name":"甲"}])"}}},
      {R"({"seq":1})", {{1, R"({"seq":1})"}}},
  };
  // In order: empty text gives no unit, plain text gives one, a blank element is dropped while the
  // others keep their numbers, and both a fractional number and a JSON object make the whole text
  // count as one unit name.
  for (const auto& c : units) {
    std::vector<std::pair<int64_t, std::string>> got;
    for (const auto& u : parseOtherUnits(c.in)) got.emplace_back(u.seq, u.unit_name);
    EXPECT_EQ(got, c.want) << c.in;
  }
  // A unit numbered 0 is numbered by its place.
  auto rows = otherUnitRows(
      R"([{"seq":0,"unit_name":"甲"},{"seq":0,"unit_name":"乙"},{"seq":0,"unit_name":"丙"}])");
  // A header and three units; the third has number 0 and so shows its place, 3.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].Cells[1].Text, "3");

  // Blanks count as no date, and a single date stands without the joining word.
  EXPECT_EQ(dateRangeText(" ", ""), "-");
  EXPECT_EQ(dateRangeText("", "2025-12-31"), "2025-12-31");
  EXPECT_EQ(dateRangeText("2025-01-01 ", " 2025-12-31"), "2025-01-01 至 2025-12-31");
  EXPECT_EQ(expectedText("not json"), "论文数量：-，专利数量：-，其中发明专利：-，软著数量：-。");
  // Counts are trimmed, and each missing key gets its own dash.
  EXPECT_EQ(expectedText(R"({"invention_patent_count":" 1 ","software_copyright_count":"4"})"),
            "论文数量：-，专利数量：-，其中发明专利：1，软著数量：4。");
  EXPECT_EQ(formatAmount(decimal::Decimal::Parse("-0.5")), "-0.50");
  EXPECT_EQ(formatAmount(decimal::Decimal::Parse("0.125")), "0.13");  // rounded as a decimal first
  EXPECT_EQ(formatAmount(decimal::Decimal::Parse("1234567.005")), "1,234,567.01");
}

}  // namespace
}  // namespace tamrel::projectreportfill
