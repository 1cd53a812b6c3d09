/*
 * Declares two report families of one shape: a header row, item rows tied to it by report_id, and
 * calls to generate, list and read them. Generate takes the user, the company and a period as text
 * and returns just the header; pass its id to the matching Get to receive header and items
 * together. The company is optional in the signatures, yet generating a monthly ledger without one
 * is refused.
 */
#pragma once
// The monthly cumulative R&D expense ledger ("RT": one row per project with journal
// amounts up to a month) and the annual R&D expense summary ("RE": the year's net
// spending per month, capitalised, expensed, equipment and per project type). Every
// generation adds a new numbered report.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class object;
}

#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::reporting {

using decimal::Decimal;


// ---------------------------------------------------------------------------------------
// Monthly cumulative ledger

struct RDMonthlyExpenseLedgerReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  // Begins with "RT-"; a second run for the same month gets another number.
  std::string report_no;
  std::string year;
  std::string report_month;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDMonthlyExpenseLedgerReport>& Schema();
};

// One project's row. For a capitalised project with opening balance 100, year increase 45 and
// intangible asset 25, the closing balance is 100 + 45 − 25 = 120 and the cumulative amount 100 +
// 45 = 145. An expensed project closes at zero, and its spending shows in the profit and loss
// amounts instead.
struct RDMonthlyExpenseLedgerReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  std::string order_numbers;
  std::string project_status;
  // "capitalized", "expensed" or empty when neither applies; it decides which of the amounts below
  // carry the spending.
  std::string nature;
  std::string owner_name;
  std::string start_time;
  std::string end_time;
  Decimal budget;
  Decimal opening_balance;
  Decimal year_increase;
  Decimal month_increase;
  Decimal intangible_asset;
  Decimal year_profit_loss;
  Decimal month_profit_loss;
  Decimal closing_balance;
  Decimal cumulative_amount;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDMonthlyExpenseLedgerReportItem>& Schema();
};

using RDMonthlyExpenseLedgerReportDetail =
    UseCase::Detail<RDMonthlyExpenseLedgerReport, RDMonthlyExpenseLedgerReportItem>;

struct RDMonthlyExpenseLedgerGenerateInput {
  // Year and two-digit month, as in "2025-03"; blanks around it are accepted, while "2025-3" is
  // refused.
  std::string report_month;
};

// Refuses a month that has no R&D journal data up to it. A company without an R&D subject root is
// refused too, unlike in the annual summary.
RDMonthlyExpenseLedgerReport GenerateRDMonthlyExpenseLedger(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            std::string_view report_month);
std::vector<RDMonthlyExpenseLedgerReport> ListRDMonthlyExpenseLedger(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);
RDMonthlyExpenseLedgerReportDetail GetRDMonthlyExpenseLedger(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id);

// ---------------------------------------------------------------------------------------
// Annual summary

struct RDAnnualExpenseSummaryReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string year;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDAnnualExpenseSummaryReport>& Schema();
};

struct RDAnnualExpenseSummaryReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  // "capitalized", "expensed", "equipment", one of the two totals, or "project_type:" followed by
  // the type; item_name carries the wording for display.
  std::string item_key;
  std::string item_name;
  std::array<Decimal, 12> months{};  // January first
  Decimal total;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDAnnualExpenseSummaryReportItem>& Schema();
  // "months" between item_name and total.
  static void WriteExtraJson(json::Writer& w, const RDAnnualExpenseSummaryReportItem& v);
  static void ReadExtraJson(const boost::json::object& o, RDAnnualExpenseSummaryReportItem& v);
};

using RDAnnualExpenseSummaryReportDetail =
    UseCase::Detail<RDAnnualExpenseSummaryReport, RDAnnualExpenseSummaryReportItem>;

struct RDAnnualExpenseSummaryGenerateInput {
  // Four digits; "25" and "2025年" are refused.
  std::string year;
};

// The project types in report order: 基础研究, 试验发展, 应用研究 first, then the others
// by bytes, 未分类 last.
std::vector<std::string> orderedRDAnnualExpenseSummaryProjectTypes(
    const std::vector<std::string>& types);

// Works without a subject tree: codes under 430101 then count as capitalised and those under
// 430102 as expensed.
RDAnnualExpenseSummaryReport GenerateRDAnnualExpenseSummary(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            std::string_view year);
std::vector<RDAnnualExpenseSummaryReport> ListRDAnnualExpenseSummary(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);
RDAnnualExpenseSummaryReportDetail GetRDAnnualExpenseSummary(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id);

}  // namespace tamrel::reporting
