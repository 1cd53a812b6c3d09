/*
 * Checks the cell parsers and the row building of the work-log import without a database. Dates
 * and clocks run through tables of typed text and expected result, numbers and contents through
 * single checks. Hand-made rows go straight into buildImportWorkLogRows, so no workbook is needed
 * for the header rules; one last test gives the workbook reader bytes it cannot read.
 */
#include "internal/usecase/worklogcrud/import_columns.hpp"

#include <gtest/gtest.h>

#include "internal/usecase/ucbase/ucbase.hpp"

namespace tamrel::worklogcrud {
namespace {

// 19999 and 2958466 lie just outside the accepted serial days. "45296.5abc" is no number, so it
// falls through to the written forms and fails there with two parts instead of three.
TEST(WorkLogImportColumnsTest, DatesInEveryWrittenForm) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"2024-01-05", "2024-01-05"}, {"2024/1/5", "2024-01-05"}, {"2024.1.5", "2024-01-05"},
      {"2024年1月5日", "2024-01-05"}, {"20240105", "2024-01-05"}, {"45296", "2024-01-05"},
      {"45296.75", "2024-01-05"}, {"2024-01-05 08:00:00", "2024-01-05"},
      {"2024-01-05T08:00", "2024-01-05"}, {" 2024-1-5-x ", "2024-01-05"},
      {"1900-01-01", "1900-01-01"},
      // not dates
      {"2024-02-30", ""}, {"45296.5abc", ""}, {"19999", ""}, {"2958466", ""}, {"", ""},
      {"2024-01", ""}, {"1899-12-31", ""}, {"2024-13-01", ""}, {"abc", ""}, {"20241305", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(parseImportWorkLogDate(k.text), k.want) << k.text;
}

// The numbers show the switch at 1: 0.375 is part of a day, 540 minutes or 09:00, while 8.5 is a
// count of hours. "8 点" fails because the space splits it and 点 alone is no clock.
TEST(WorkLogImportColumnsTest, ClocksInEveryWrittenForm) {
  struct Case {
    std::string_view text, want;
    bool valid;
  } cases[] = {
      {"08:05", "08:05", true},  {"8:05", "08:05", true},    {"08:05:59", "08:05", true},
      {"8点5分", "08:05", true}, {"8时05", "08:05", true},   {"8点", "08:00", true},
      {"0.3368", "08:05", true}, {"8:05 AM", "08:05", true}, {"8.0833", "08:05", true},
      {"8:05 pm", "20:05", true}, {"12:30 AM", "00:30", true}, {"12:30pm", "12:30", true},
      {"0.375", "09:00", true},  {"8", "08:00", true},       {"8.5", "08:30", true},
      {"1", "01:00", true},      {"0.99999", "23:59", true}, {"", "", true},
      {"2024-01-05 08:30", "08:30", true}, {"45296T07:15", "07:15", true},
      {"24:00", "", false},      {"13:00 PM", "", false},    {"8:60", "", false},
      {"8 点", "", false},       {"-1", "", false},          {"24", "", false},
      {"8:5:", "", false},       {"0:00 AM", "", false},     {"abc", "", false},
      {"108:05", "", false},
  };
  for (const Case& k : cases) {
    auto [clock, ok] = normalizeImportWorkLogClock(k.text);
    EXPECT_EQ(ok, k.valid) << k.text;
    if (k.valid) {
      EXPECT_EQ(clock, k.want) << k.text;
    }
  }
}

TEST(WorkLogImportColumnsTest, NumbersAndContent) {
  EXPECT_EQ(parseImportWorkLogDecimal("1,234.5")->ToString(), "1234.5");
  EXPECT_EQ(parseImportWorkLogDecimal(" ")->ToString(), "0");
  EXPECT_EQ(parseImportWorkLogDecimal("-2.5e1")->ToString(), "-25");
  EXPECT_FALSE(parseImportWorkLogDecimal("2h"));
  // CR LF, a lone CR and a lone LF each give one break, and the outer blanks are gone before
  // escaping.
  EXPECT_EQ(formatImportWorkLogContent(" a<b\r\nc\rd\n'&\"> "), "a&lt;b<br>c<br>d<br>&#39;&amp;&#34;&gt;");
  EXPECT_EQ(formatImportWorkLogContent("  "), "");
}

// `n` is the row number in the sheet, given apart from the position in the vector so that gaps can
// be tested.
ucbase::XLSXRow Row(std::vector<std::string> cells, int64_t n) { return ucbase::XLSXRow(std::move(cells), n); }

TEST(WorkLogImportColumnsTest, HeadersAliasesAndRowNumbers) {
  // aliases satisfy the required columns; "工作内容" wins over "内容" and "工时" over
  // "工作时长"; a blank row is dropped and the numbers after it stay.
  std::vector<ucbase::XLSXRow> sheet = {
      Row({"日期", "汇报人", "人员", "工作时长", "内容", "工作内容", "整日工作内容", "工时"}, 1),
      Row({"2024-01-05", "张三", "李四", "1", "short", "long", "a\nb", "9"}, 2),
      Row({"", "", "", "", "", "", "", ""}, 3),
      Row({"", "", "王五"}, 5),
  };
  // The last row stops after three cells, so a row shorter than the header must be readable too.
  std::vector<importWorkLogRow> rows = buildImportWorkLogRows(sheet);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].RowNo, 2);
  EXPECT_EQ(rows[0].WorkDateRaw, "2024-01-05");
  EXPECT_EQ(rows[0].Owner, "张三");
  EXPECT_EQ(rows[0].HoursRaw, "9");  // the label goes before its aliases
  EXPECT_EQ(rows[0].ContentRaw, "long");
  EXPECT_EQ(rows[0].WorkContentRaw, "a<br>b");
  EXPECT_EQ(rows[1].RowNo, 5);
  EXPECT_EQ(rows[1].OperatorRaw, "王五");

  // The second header lacks both 工作日期 and 工时; the first of them in column order is the one
  // reported.
  for (auto [header, missing] : std::initializer_list<std::pair<std::vector<std::string>, std::string>>{
           {{"工作日期", "责任人", "工时"}, "操作人员"},
           {{"责任人", "操作人员"}, "工作日期"},
           {{"工作日期", "责任人", "操作人员", "工序"}, "工时"}}) {
    try {
      buildImportWorkLogRows({Row(header, 1)});
      ADD_FAILURE() << missing;
    } catch (const ucbase::ValidationError& e) {
      EXPECT_EQ(e.msg(), "导入模板缺少表头[" + missing + "]");
    }
  }
  // No rows at all is an empty result, not a missing header.
  EXPECT_TRUE(buildImportWorkLogRows({}).empty());
}

TEST(WorkLogImportColumnsTest, ReaderFailuresAreTheFilesFault) {
  try {
    parseWorkLogWorkbook("not a zip");
    ADD_FAILURE();
  } catch (const ucbase::ValidationError& e) {
    EXPECT_NE(e.msg().find("读取 xlsx 文件失败"), std::string::npos) << e.msg();
  }
}

}  // namespace
}  // namespace tamrel::worklogcrud
