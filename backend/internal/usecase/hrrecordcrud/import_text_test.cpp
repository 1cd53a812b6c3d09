/*
 * Pins the results of the HR import's text readers, the delete-conflict messages and the record
 * type check. The three normalize tests walk a table of cells and compare whole optionals, so an
 * unreadable cell stays apart from an empty result; the others call their functions directly. The
 * tests share nothing but one constant, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"

namespace tamrel::hrrecordcrud {
namespace {

const std::optional<std::string> kUnreadable = std::nullopt;

TEST(NormalizeImportDateTest, SeparatorsDayNumbersAndTheCalendar) {
  // "1" and "2958465" are the ends of the day number range, with "0" and "2958466" just outside.
  // The two February 29 cases differ only in the leap year.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2024/3/5 8:00", "2024-03-05"},
      {"2024年3月5日", "2024-03-05"},
      {"2024.3.5", "2024-03-05"},
      {" 2024-03-05 ", "2024-03-05"},
      {"45352", "2024-03-01"},
      {"1", "1899-12-31"},
      {"2958465", "9999-12-31"},
      {"25569", "1970-01-01"},
      {"2024-02-29", "2024-02-29"},
      // not in the calendar: refused, not stored as written
      {"2024-02-30", kUnreadable},
      {"2023-02-29", kUnreadable},
      {"2024-04-31", kUnreadable},
      {"20240305", kUnreadable},
      {"45352.5", kUnreadable},
      {"2958466", kUnreadable},
      {"0", kUnreadable},
      {"2024-13-01", kUnreadable},
      {"2024-3", kUnreadable},
      {"", kUnreadable},
      {"abc", kUnreadable},
  };
  for (const auto& [cell, want] : cases) {
    // The cell is appended to the failure message because the loop gives every case the same
    // source line.
    EXPECT_EQ(normalizeImportDate(cell), want) << cell;
  }
}

TEST(NormalizeImportMonthTest, EveryWrittenForm) {
  // "25568" is one day below the accepted range, while "202413" takes the six-digit path and fails
  // on month 13.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2024-03", "2024-03"},   {"2024年3月", "2024-03"}, {"2024/3", "2024-03"},
      {"202403", "2024-03"},    {"20240315", "2024-03"},  {"45352", "2024-03"},
      {"-2024-3-", "2024-03"},  {"2024", kUnreadable},    {"3/2024", kUnreadable},
      {"202413", kUnreadable},  {"", kUnreadable},        {"25568", kUnreadable},
  };
  for (const auto& [cell, want] : cases) {
    EXPECT_EQ(normalizeImportMonth(cell), want) << cell;
  }
}

TEST(NormalizeAttendanceTimeTest, ClockFormsAndSpreadsheetTimes) {
  // The empty cell expects an empty string, not kUnreadable. "12:05 AM" and "12:05 PM" cover both
  // special cases of hour 12, and "0.9999999" covers rounding up to a full day.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"8:30", "08:30"},       {"8:30:15", "08:30"},       {"8点30分", "08:30"},
      {"8点", "08:00"},        {"8时5", "08:05"},         {"7", "07:00"},
      {"8:30 PM", "20:30"},    {"12:05 AM", "00:05"},       {"12:05 PM", "12:05"},
      {"8:30 pm", "20:30"},    {"0.375", "09:00"},          {"45352.75", "18:00"},
      {"0.9999999", "00:00"},  {"2024-03-05 08:15", "08:15"}, {"2024-03-05T08:15", "08:15"},
      {"", ""},                {"8.5", kUnreadable},        {"24:00", kUnreadable},
      {"13:00 PM", kUnreadable}, {"8点半", kUnreadable},    {"8:30:60", kUnreadable},
      {"0 AM", kUnreadable},   {"24", kUnreadable},         {"abc", kUnreadable},
  };
  for (const auto& [cell, want] : cases) {
    EXPECT_EQ(normalizeAttendanceTime(cell), want) << cell;
  }
}

TEST(MonthAfterTest, TheGreatestMonthByNumbers) {
  EXPECT_EQ(monthAfter("", "2024-03"), "2024-03");
  EXPECT_EQ(monthAfter("", " "), "");
  EXPECT_EQ(monthAfter("2024-03", "2024-02"), "2024-03");
  // Here the month number grows from one significant digit to two; the next case has a smaller
  // month in a later year, so the year must be compared first.
  EXPECT_EQ(monthAfter("2024-03", "2024-11"), "2024-11");
  EXPECT_EQ(monthAfter("2024-12", "2025-01"), "2025-01");
  EXPECT_EQ(monthAfter("2024-03", "2024-03"), "2024-03");
}

TEST(ConflictMessageTest, FiveItemsWithoutATotalSixWithIt) {
  EXPECT_EQ(AttendanceDeleteConflictMessage({}), "");
  std::vector<AttendanceDeleteConflict> conflicts;
  // The literal "0" in front of the day works only while d has one digit.
  for (int d = 1; d <= 5; ++d) conflicts.push_back({"张三", "2024-03-0" + std::to_string(d), 1});
  EXPECT_EQ(AttendanceDeleteConflictMessage(conflicts),
            "以下考勤当天已填写研发日志，不能删除：张三 2024-03-01、张三 2024-03-02、张三 2024-03-03、"
            "张三 2024-03-04、张三 2024-03-05。请先删除对应研发日志。");
  // The sixth conflict brings in the total, but its own name and date must not appear: the list
  // still stops after five.
  conflicts.push_back({"李四", "2024-03-06", 2});
  EXPECT_EQ(AttendanceDeleteConflictMessage(conflicts),
            "以下考勤当天已填写研发日志，不能删除：张三 2024-03-01、张三 2024-03-02、张三 2024-03-03、"
            "张三 2024-03-04、张三 2024-03-05 等共 6 条。请先删除对应研发日志。");
  EXPECT_EQ(SocialSecurityDeleteConflictMessage(
                {{"2025-03", "rd_labor_cost_summary", "月度研发人工成本汇总", "R1"}}),
            "以下月份不能删除工资社保公积金数据：2025-03 已生成「月度研发人工成本汇总」。"
            "请先在报表页面删除对应报表。");
}

TEST(ValidateRecordTypeTest, ExactlyTheTwoTypes) {
  EXPECT_NO_THROW(ValidateRecordType("attendance"));
  EXPECT_NO_THROW(ValidateRecordType("social_security"));
  // The near misses show that the check neither folds case nor trims blanks.
  for (const char* bad : {"Attendance", " attendance ", "", "salary"}) {
    try {
      ValidateRecordType(bad);
      // ADD_FAILURE records the failure without leaving the loop, so a wrongly accepted value does
      // not hide the results of those after it.
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      // The message has to quote the value exactly as given, including the blanks around "
      // attendance ".
      EXPECT_EQ(std::string(e.what()), std::string("unsupported hr record type: \"") + bad + "\"");
    }
  }
}

}  // namespace
}  // namespace tamrel::hrrecordcrud
