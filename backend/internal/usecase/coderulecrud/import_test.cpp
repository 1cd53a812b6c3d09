/*
 * Runs workbooks through CodeRuleCrud::ImportCodeRules on an in-memory SQLite database and checks
 * the counts, the stored rules and the wording of refusals. The fixture turns a Sheet into real
 * xlsx bytes with openpyxl, imports them and reads the rules back in the order of their creation.
 * The last test needs neither database nor openpyxl: it hands rows straight to
 * buildImportCodeRuleRows.
 */
#include <gtest/gtest.h>

#include "internal/model/code_rule.hpp"
#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/ucbase/sheet_fixture_testing.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::coderulecrud {
namespace {

using model::CodeRule;
using Sheet = std::vector<std::vector<std::string>>;

// Written out here instead of taken from ImportHeaders(), so renaming a header there makes these
// tests fail. The cells of the sheets below follow this order.
const std::vector<std::string> kHeader = {"业务类型",   "编号前缀", "日期格式", "生成方式",
                                          "流水号长度", "重置周期", "启用状态", "备注"};

class CodeRuleImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip in SetUp GoogleTest does not run the test body, so the null db_ and crud_ are
    // not used.
    if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    db_ = sql::DB::Open("sqlite", ":memory:");
    orm::AutoMigrate(ctx_, *db_, {&CodeRule::Schema()});
    crud_ = std::make_unique<CodeRuleCrud>(*db_);
  }

  std::string Workbook(const Sheet& rows) {
    return ucbase::testing::OpenpyxlWorkbook(dir_, rows, "rules.xlsx");
  }

  ImportCodeRulesResult Import(const Sheet& rows, uint64_t org = 1) {
    return crud_->ImportCodeRules(ctx_, {org, "rules.xlsx", Workbook(rows)});
  }

  // Gives the refusal's text, and marks any other exception, so that a fault which is not a
  // ValidationError cannot pass for the expected message.
  std::string ImportError(const Sheet& rows) {
    try {
      Import(rows);
    } catch (const ucbase::ValidationError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("not a validation error: ") + e.what();
    }
    return "(no error)";
  }

  std::vector<CodeRule> Rules() { return orm::From<CodeRule>(ctx_, *db_).Order("id").Find(); }

  Ctx ctx_;
  ucbase::testing::TempDir dir_;
  std::unique_ptr<sql::DB> db_;
  // Built on *db_ and declared after it, so it is destroyed before the database.
  std::unique_ptr<CodeRuleCrud> crud_;
};

TEST_F(CodeRuleImportTest, HeadersInAnyOrderWithLabelsAndChineseValues) {
  // The header row has the columns in reverse order, spaces around one header and an extra column,
  // "说明", whose cells must have no effect. The rows mix codes with labels.
  ImportCodeRulesResult r = Import({
      {" 备注 ", "启用状态", "说明", "重置周期", "流水号长度", "生成方式", "日期格式", "编号前缀",
       "业务类型"},
      {" 检测用 ", "TRUE", "ignored", "按月重置", "", "随机码（4位）", "年月", " JC ",
       "检测单编号"},
      {"", "否", "", "", "3", "", "", "PRJ", "project"},
      {"", "停用", "", "不重置", "5", "seq", "无日期", "DJ", "material_doc_issue"},
  });
  EXPECT_EQ(r.imported_count, 3);
  EXPECT_EQ(r.created_count, 3);
  EXPECT_EQ(r.updated_count, 0);
  json::Writer w;
  WriteJSON(w, r);
  EXPECT_EQ(w.Take(), R"({"imported_count":3,"created_count":3,"updated_count":0})");

  std::vector<CodeRule> rules = Rules();
  ASSERT_EQ(rules.size(), 3u);
  const CodeRule& jc = rules[0];
  EXPECT_EQ(jc.org_id, 1u);
  EXPECT_EQ(jc.biz_type, "inspection_doc");
  EXPECT_EQ(jc.prefix, "JC");
  EXPECT_EQ(jc.date_mode, "YYYYMM");
  EXPECT_EQ(jc.gen_mode, "random");
  // The length cell of this row is blank, which only a random rule may have; the rule is stored
  // with 4 digits.
  EXPECT_EQ(jc.seq_digits, 4);
  EXPECT_EQ(jc.reset_mode, "month");
  EXPECT_TRUE(jc.enabled);
  EXPECT_EQ(jc.remark, "检测用");
  // The sheet has no column for the separator, so a new rule gets this value without being asked.
  EXPECT_EQ(jc.separator, "-");
  // The second row left the date format, generation mode and reset cycle blank: these are the
  // defaults.
  EXPECT_EQ(rules[1].date_mode, "YYYY");
  EXPECT_EQ(rules[1].reset_mode, "year");
  EXPECT_EQ(rules[1].gen_mode, "seq");
  EXPECT_EQ(rules[1].seq_digits, 3);
  EXPECT_FALSE(rules[1].enabled);
  EXPECT_EQ(rules[2].date_mode, "none");
  EXPECT_EQ(rules[2].reset_mode, "none");
}

TEST_F(CodeRuleImportTest, ReimportOverwritesButKeepsTheCounter) {
  Import({kHeader, {"project", "PRJ", "", "", "3", "", "是", ""}});
  // Puts the rule in the state of one that has drawn codes, and empties its separator, so that the
  // second import has values to keep and one to overwrite.
  orm::From<CodeRule>(ctx_, *db_)
      .Where("biz_type = ?", "project")
      .Updates({{"current_seq", 5}, {"last_reset_key", "2025"}, {"separator", ""}});
  // The first row names the type by its label where the first import used the code; both must
  // reach the same rule.
  ImportCodeRulesResult r = Import({kHeader,
                                    {"项目编码", "XM", "YYYYMM", "", "4", "month", "1", "新"},
                                    {"inspection_doc", "JC", "", "random", "", "", "0", ""}});
  EXPECT_EQ(r.imported_count, 2);
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(r.updated_count, 1);
  std::vector<CodeRule> rules = Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].prefix, "XM");
  EXPECT_EQ(rules[0].date_mode, "YYYYMM");
  EXPECT_EQ(rules[0].seq_digits, 4);
  EXPECT_EQ(rules[0].reset_mode, "month");
  EXPECT_EQ(rules[0].remark, "新");
  // The emptied separator is set again by the import, while the counter and its period below stay
  // as they were.
  EXPECT_EQ(rules[0].separator, "-");
  EXPECT_EQ(rules[0].current_seq, 5);
  EXPECT_EQ(rules[0].last_reset_key, "2025");
  // Another organisation's import creates its own rule.
  EXPECT_EQ(Import({kHeader, {"project", "P", "", "", "2", "", "是", ""}}, 2).created_count, 1);
}

TEST_F(CodeRuleImportTest, TheFirstBadRowStopsTheWholeFile) {
  const std::vector<std::string> good = {"project", "PRJ", "", "", "3", "", "是", ""};
  // A valid row with one change applied, so each case has a single reason to be refused. The
  // indexes follow kHeader: 0 is the type, 1 the prefix, 4 the serial length, 6 the enabled state.
  auto row = [&](auto change) {
    std::vector<std::string> r = {"inspection_doc", "JC", "", "", "3", "", "是", ""};
    change(r);
    return r;
  };
  // Row numbers in the messages count the header as row 1, so the first data row is row 2. Where
  // several headers are missing, the first in the order of ImportHeaders() is named.
  struct Case {
    Sheet sheet;
    std::string want;
  } cases[] = {
      {{{"业务类型", "编号前缀", "日期格式", "生成方式", "流水号长度", "重置周期", "启用状态"},
        good},
       "导入模板缺少表头[备注]"},
      {{{"编号前缀", "业务类型"}, good}, "导入模板缺少表头[日期格式]"},
      {{kHeader, good, row([](auto&) {}), row([](auto& r) { r[0] = "发料单编号"; }),
        row([](auto& r) { r[0] = "项目编码"; })},
       "第5行业务类型[项目编码]与第2行重复，不能导入"},
      {{kHeader, good, row([](auto& r) { r[4] = "9"; })}, "第3行流水号长度需在 2 到 8 之间"},
      {{kHeader, good, row([](auto& r) { r[0] = "材料"; })}, "第3行业务类型不支持"},
      {{kHeader, row([](auto& r) { r[6] = ""; })}, "第2行启用状态仅支持 是/否"},
      {{kHeader, row([](auto& r) { r[6] = "yes"; })}, "第2行启用状态仅支持 是/否"},
      {{kHeader, row([](auto& r) { r[4] = ""; })}, "第2行流水号长度格式不正确"},
      {{kHeader, row([](auto& r) { r[4] = "3.5"; })}, "第2行流水号长度格式不正确"},
      {{kHeader, row([](auto& r) { r[1] = " "; })}, "第2行编号前缀不能为空"},
      {{kHeader, row([](auto& r) { r[2] = "yyyy"; })}, "第2行日期格式仅支持 none、YYYY、YYYYMM"},
      {{kHeader, row([](auto& r) { r[5] = "每周"; })}, "第2行重置周期仅支持 none、year、month"},
      // A blank row keeps its number for the rows below it.
      {{kHeader, {" ", "", "", "", "", "", "", ""}, row([](auto& r) { r[1] = ""; })},
       "第3行编号前缀不能为空"},
      // A blank row that the writer leaves out of the file still counts.
      {{kHeader, good, std::vector<std::string>(8, "<none>"), row([](auto& r) { r[1] = ""; })},
       "第4行编号前缀不能为空"},
      {{kHeader}, "表格中没有可导入的数据"},
      {{kHeader, {" ", " ", "<none>", "", "", "", "", ""}}, "表格中没有可导入的数据"},
      {{}, "表格中没有可导入的数据"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImportError(c.sheet), c.want);
    // Several cases have a good row before the bad one, so an empty table shows that its rule was
    // rolled back. It also lets the next case start clean, as they share one database.
    EXPECT_TRUE(Rules().empty()) << c.want;
  }
}

TEST_F(CodeRuleImportTest, EntryChecksAndUnreadableFiles) {
  auto error = [&](uint64_t org, std::string bytes) {
    try {
      crud_->ImportCodeRules(ctx_, {org, "x.xlsx", std::move(bytes)});
    } catch (const std::exception& e) {
      return std::string(ucbase::IsValidationError(e) ? "validation: " : "other: ") + e.what();
    }
    return std::string("(no error)");
  };
  // "PK" is no workbook either, so this message shows that the organisation is checked before the
  // file is read.
  EXPECT_EQ(error(0, "PK"), "validation: 未找到当前公司，无法导入");
  EXPECT_EQ(error(1, ""), "validation: 导入文件不能为空");
  // Only the beginning is compared, since the text after it gives the detail of the failure; rfind
  // with position 0 matches at the start alone.
  EXPECT_EQ(error(1, "not a workbook").rfind("validation: 读取 xlsx 文件失败", 0), 0u)
      << error(1, "not a workbook");
}

TEST(BuildImportRowsTest, TheLaterOfTwoEqualHeadersCounts) {
  std::vector<ucbase::XLSXRow> rows = {
      {"业务类型", "编号前缀", "日期格式", "生成方式", "流水号长度", "重置周期", "启用状态", "备注",
       "编号前缀"},
      {"project", "first", "", "", "3", "", "是", "", "second"},
      {},
      {"", "", "", "", "", "", "", "", "x"},  // only an unknown column: not empty
  };
  std::vector<importCodeRuleRow> parsed = buildImportCodeRuleRows(rows);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].row_no, 2);
  // Both columns headed "编号前缀" have a value in this row, and the right-hand one wins.
  EXPECT_EQ(parsed[0].prefix, "second");
  // The empty third row yields no entry but is still counted, so the next one keeps its number in
  // the sheet, 4.
  EXPECT_EQ(parsed[1].row_no, 4);
}

}  // namespace
}  // namespace tamrel::coderulecrud
