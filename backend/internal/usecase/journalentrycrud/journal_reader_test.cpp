/*
 * Builds small workbooks in memory and reads them back through parseJournalWorkbook, so the sheet
 * parser, the header matching and the row rules are exercised together. Refusals are compared by
 * their full message text, which means that a change of wording in the reader has to be made here
 * as well. The last test calls the date and subject path helpers directly, without a workbook.
 */
#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"

namespace tamrel::journalentrycrud {
namespace {

using database::testing::Refusal;
using ucbase::XLSXCell;

// Rows keep the length they are given, so a test can leave out trailing cells to get a row shorter
// than its header.
std::string Sheet(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<XLSXCell>> cells;
  for (const auto& r : rows) {
    std::vector<XLSXCell> out;
    for (const auto& t : r) out.push_back({t, std::nullopt});
    cells.push_back(std::move(out));
  }
  return ucbase::BuildXLSXSingleSheet("Sheet1", cells);
}

// Joins debit and credit as "debit/credit", so one comparison also shows that the other side
// stayed zero.
std::string Amounts(const importJournalRow& r) {
  return r.Debit.ToString() + "/" + r.Credit.ToString();
}

TEST(JournalReaderTest, ColumnsByAcceptedNamesFirstPreferred) {
  // Two voucher titles compete here: the padded " 凭证号码 " wins over the earlier "凭证号" because
  // titles are trimmed and it stands first in the accepted list.
  auto rows = parseJournalWorkbook(Sheet({
      {"凭证号", " 凭证号码 ", "过账日期", "会计科目", "成本要素", "订单编号", "借方金额", "报表货币值", "物料名称", "全部数量"},
      {"V-x", "V-1", "2024/1/5", "原材料-钢材", "trace", "A1", "12", "999", "钢板", "2"},
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].VoucherNo, "V-1");
  EXPECT_EQ(rows[0].EntryDate, "2024/1/5");
  EXPECT_EQ(rows[0].SubjectName, "原材料-钢材");
  EXPECT_FALSE(rows[0].SubjectFromCostElement);
  EXPECT_EQ(rows[0].CostElementName, "trace");
  EXPECT_EQ(rows[0].OrderNumber, "A1");
  EXPECT_EQ(Amounts(rows[0]), "12/0");  // a debit column alone: credit 0, currency unused
  EXPECT_EQ(rows[0].Material, "钢板");
  EXPECT_EQ(rows[0].Qty.ToString(), "2");
}

TEST(JournalReaderTest, SignedReportCurrencyAmounts) {
  auto rows = parseJournalWorkbook(Sheet({
      {"凭证编号", "日期", "成本要素名称", "项目名称", "报表货币值（本位币）"},
      {"1", "2024-01-01", "a", "P", "-1,234.5"},
      {"2", "2024-01-01", "a", "P", "(50)"},
      {"3", "2024-01-01", "a", "P", "¥20"},
      {"4", "2024-01-01", "a", "P", ""},
  }));
  ASSERT_EQ(rows.size(), 4u);
  // A minus sign and accounting brackets both mean credit, thousands separators and the currency
  // sign are ignored, and a blank cell gives zero on both sides without dropping the row.
  EXPECT_EQ((std::vector<std::string>{Amounts(rows[0]), Amounts(rows[1]), Amounts(rows[2]), Amounts(rows[3])}),
            (std::vector<std::string>{"0/1234.5", "0/50", "20/0", "0/0"}));
  // The sheet has no subject column, so the subject was taken from the cost element.
  EXPECT_TRUE(rows[0].SubjectFromCostElement);
}

TEST(JournalReaderTest, MissingHeadersAreNamedInOneMessage) {
  const std::string fixed =
      "凭证号码(或凭证编号)/日期(或过账日期)/科目(或成本要素名称)，以及项目名称与订单号二选一、借方与贷方或报表货币值二选一";
  // A credit column is not asked for, since debit is there.
  EXPECT_EQ(Refusal([&] { parseJournalWorkbook(Sheet({{"摘要", "科目", "订单号", "借方"}})); }),
            "表头缺少[凭证号码(凭证编号)]、[日期(过账日期)]列：第一行须包含" + fixed);
  EXPECT_EQ(Refusal([&] { parseJournalWorkbook(Sheet({{"凭证号", "日期"}, {"1", "2"}})); }),
            "表头缺少[科目(或成本要素名称)]、[项目名称或订单号]、[借方/贷方或报表货币值]列：第一行须包含" + fixed);
  // A complete header without data rows is no error, and neither is a sheet without any row, which
  // returns before the header check.
  EXPECT_TRUE(parseJournalWorkbook(Sheet({{"凭证号", "日期", "科目", "订单号", "贷方"}})).empty());
  EXPECT_TRUE(parseJournalWorkbook(Sheet({})).empty());
}

TEST(JournalReaderTest, UnreadableNumbersAreRefusedBlankIsZero) {
  const std::vector<std::string> head = {"凭证号", "日期", "科目", "订单号", "借方", "贷方", "数量"};
  // The bad amount is in the second data row, which is row 3 because the header counts as row 1.
  EXPECT_EQ(Refusal([&] { parseJournalWorkbook(Sheet({head, {"1", "2024-01-01", "x", "A", "1", "2"}, {"1", "2024-01-01", "x", "A", "12元", "", ""}})); }),
            "第3行借方[12元]不是有效数字，不能导入");
  EXPECT_EQ(Refusal([&] { parseJournalWorkbook(Sheet({head, {"1", "2024-01-01", "x", "A", "", "", "两个"}})); }),
            "第2行数量[两个]不是有效数字，不能导入");
  // Blank rows and zero quantities drop out; a row with only a summary stays.
  auto rows = parseJournalWorkbook(Sheet({{"凭证号", "日期", "摘要", "科目", "订单号", "借方", "数量"},
                                          {"", "", "", "", "", "", "0"},
                                          {"", "", "只有摘要"}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Summary, "只有摘要");
  // The dropped blank row still counts, so messages point at the row the user sees.
  EXPECT_EQ(rows[0].RowNo, 3);
}

TEST(JournalReaderTest, DatesAndSubjectPaths) {
  struct Case {
    const char* in;
    const char* out;
  } dates[] = {{"2024-01-05", "2024-01-05"}, {" 2024/1/5 ", "2024-01-05"}, {"2024.12.3", "2024-12-03"},
               {"45292", "2024-01-01"},      {"45292.75", "2024-01-01"}, {"2024-02-30", "2024-02-30"},
               {"昨天", "昨天"},              {"", ""}};
  // The fraction of a day number is a time of day and falls away: 45292.75 gives the same date as
  // 45292.
  for (const Case& k : dates) EXPECT_EQ(normalizeDate(k.in), k.out) << k.in;
  EXPECT_EQ(splitSubjectPath(" 研发支出/费用化支出>人员人工费用→加班费 "),
            (std::vector<std::string>{"研发支出", "费用化支出", "人员人工费用", "加班费"}));
  // "|" is not a separator, so it stays inside the last level along with its inner space.
  EXPECT_EQ(splitSubjectPath("原材料—钢材－板 \\ 厚 |薄"),
            (std::vector<std::string>{"原材料", "钢材", "板", "厚 |薄"}));
  EXPECT_TRUE(splitSubjectPath(" - / ").empty());
}

}  // namespace
}  // namespace tamrel::journalentrycrud
