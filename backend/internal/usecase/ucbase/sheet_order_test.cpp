/*
 * Checks how row numbers are read from messages and which error wins when a sheet has both a
 * failed check and an over-long cell. The refusal tests share one sheet with the long cell in row
 * 4 and send errors naming earlier, equal, later and no rows through Run.
 */
#include "internal/usecase/ucbase/sheet_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrel::ucbase {
namespace {

TEST(LeadingRowNumber, ReadsTheRowThatAMessageNamesFirst) {
  struct Case {
    std::string message;
    std::optional<int64_t> row;
  } cases[] = {
      {"第2行项目状态[x]不合法", 2},
      {"第12345行", 12345},
      {"第5行项目编号[A]与第2行重复，不能导入", 5},
      {"第3行与第1行操作人员为空", 3},
      {"表格中没有可导入的数据", std::nullopt},
      {"以下项目名称在当前公司已存在，不能重复导入：第1行", std::nullopt},
      {"第行", std::nullopt},
      {"第x行", std::nullopt},
      {"第7列", std::nullopt},
      {"第7", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingRowNumber(c.message), c.row) << c.message;
}

// A sheet whose row 4 holds a cell too long to keep.
std::vector<XLSXRow> SheetWithLongRow4() {
  std::vector<XLSXRow> rows = {XLSXRow({"名称", "备注"}, 1), XLSXRow({"a", ""}, 2),
                               XLSXRow({"b", ""}, 3), XLSXRow({"c", ""}, 4)};
  // Index 3 is the row numbered 4, and cell 1 is its 备注, the column the expected message names.
  rows[3].MarkTooLong(1);
  return rows;
}

// The message of the error that leaves Run, which is either `thrown` itself or the held refusal
// put in its place; empty if none does.
std::string ErrorOf(const LengthRefusal& held, const std::string& thrown) {
  try {
    held.Run([&] { throw ValidationError(thrown); });
  } catch (const ValidationError& e) {
    return e.msg();
  }
  return "";
}

TEST(LengthRefusal, TheEarlierOfARowErrorAndTheLongCellIsReported) {
  const LengthRefusal held(SheetWithLongRow4());
  const std::string too_long = "第4行备注超过 32767 个字符，不能导入";
  EXPECT_TRUE(held.held());
  EXPECT_TRUE(held.Reads(3));
  EXPECT_FALSE(held.Reads(4));
  EXPECT_FALSE(held.Reads(5));
  EXPECT_EQ(ErrorOf(held, "第2行状态不合法"), "第2行状态不合法");
  EXPECT_EQ(ErrorOf(held, "第3行与第2行重复"), "第3行与第2行重复");
  // Same row as the long cell: 4 is not before 4, so the held refusal wins.
  EXPECT_EQ(ErrorOf(held, "第4行名称为空"), too_long);
  EXPECT_EQ(ErrorOf(held, "第9行名称为空"), too_long);
  EXPECT_EQ(ErrorOf(held, "表格中没有可导入的数据"), too_long);
  // What passes the checks is refused where the import calls Throw.
  EXPECT_EQ(held.Run([] { return 7; }), 7);
  try {
    held.Throw();
    ADD_FAILURE() << "nothing thrown";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.msg(), too_long);
  }
  // Other errors are not weighed.
  EXPECT_THROW(held.Run([] { throw Error("database is locked"); }), Error);

  // With nothing held, Reads accepts any row, and Run rethrows the check's own error even though
  // it names no row.
  const LengthRefusal none(std::vector<XLSXRow>{XLSXRow({"名称"}, 1), XLSXRow({"a"}, 2)});
  EXPECT_FALSE(none.held());
  EXPECT_TRUE(none.Reads(1000000));
  EXPECT_EQ(ErrorOf(none, "表格中没有可导入的数据"), "表格中没有可导入的数据");
  EXPECT_NO_THROW(none.Throw());
}

}  // namespace
}  // namespace tamrel::ucbase
