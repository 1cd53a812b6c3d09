// The monthly fuel-and-power report: the month's water, electricity and gas fees shared
// out to the effective work-log tasks that name equipment, by their hours against the
// equipment's total running hours. Every generation stores a new report.
#include <fmt/format.h>

#include <algorithm>

#include "internal/usecase/reporting/finance_forms.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/reporting/product_reports.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/rows.hpp"

namespace tamrel::reporting {

using ucbase::ValidationError;

namespace {

// Generating, listing and reading all use this key; a report stored under another one would not be
// found again.
constexpr std::string_view kBurnType = "monthly_burn";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }
// A NULL column reads as empty text, so optional columns need no check of their own.
std::string textOf(const sql::Row& r, size_t i) { return r.IsNull(i) ? std::string() : r.Text(i); }

// One task as read, before any fee is worked out. The texts are trimmed except OrderNumbers, which
// is normalised later; the two ids link the stored row back to its source.
struct monthlyBurnSourceRow {
  uint64_t TaskID = 0;
  uint64_t WorkLogID = 0;
  std::string WorkLogCode;
  std::string OrderNumbers;
  std::string ProjectName;
  std::string WorkDate;
  std::string Equipment;
  Decimal Hours;
};

}  // namespace

// Joins the separate numbers with a slash, so A and B become "A/B". Text without a number gives an
// empty string, which the sort in GenerateMonthlyBurn relies on.
std::string normalizeOrderNumbers(std::string_view text) {
  std::string out;
  for (const std::string& n : ucbase::SplitOrderNumbers(text)) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// clang-format off
const orm::Table<MonthlyBurnReport>& MonthlyBurnReport::Schema() {
  using T = MonthlyBurnReport;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto t = orm::Table<T>("monthly_burn_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("report_month", &T::report_month).Col("generated_by", &T::generated_by)
      .Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at)
      .Col("burn_total_hours", &T::burn_total_hours).Col("total_water_fee", &T::total_water_fee)
      .Col("total_electric_fee", &T::total_electric_fee).Col("total_gas_fee", &T::total_gas_fee)
      .Col("rd_total_hours", &T::rd_total_hours).Col("rd_water_fee", &T::rd_water_fee)
      .Col("rd_electric_fee", &T::rd_electric_fee).Col("rd_gas_fee", &T::rd_gas_fee)
      .Col("ratio", &T::ratio);
  return t;
}

const orm::Table<MonthlyBurnReportItem>& MonthlyBurnReportItem::Schema() {
  using T = MonthlyBurnReportItem;
  // GenerateMonthlyBurn fills the columns from order_numbers onward and leaves the ids, seq and
  // times unset.
  static const auto t = orm::Table<T>("monthly_burn_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at)
      .Col("order_numbers", &T::order_numbers).Col("project_name", &T::project_name)
      .Col("equipment", &T::equipment).Col("used_hours", &T::used_hours)
      .Col("used_ratio", &T::used_ratio).Col("water_fee", &T::water_fee)
      .Col("electric_fee", &T::electric_fee).Col("gas_fee", &T::gas_fee)
      .Col("subtotal", &T::subtotal);
  return t;
}
// clang-format on

MonthlyBurnReport GenerateMonthlyBurn(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                      std::optional<uint64_t> org_id, std::string_view report_month,
                                      const Decimal& burn_total_hours, const Decimal& water_fee,
                                      const Decimal& electric_fee, const Decimal& gas_fee) {
  const std::string month = trimmed(report_month);
  // An id of 0 is refused just like a missing one.
  if (!org_id || *org_id == 0) throw ValidationError("缺少组织信息");
  // The month becomes a prefix below, so it must be complete: "2025-1" would match October to
  // December.
  if (!validReportMonth(month)) throw ValidationError("月份格式错误");
  // Shared by the checks before and after rounding, so both refuse with the same words.
  static const std::string kHoursNotPositive = "燃动总工时必须大于 0";
  if (burn_total_hours.Sign() <= 0) throw ValidationError(kHoursNotPositive);
  // A fee of zero is allowed; its shares are then zero too.
  if (water_fee.Sign() < 0 || electric_fee.Sign() < 0 || gas_fee.Sign() < 0) {
    throw ValidationError("水费/电费/气费不能为负数");
  }

  std::vector<monthlyBurnSourceRow> rows;
  // The columns are read by position below, so the select list and the indexes must change
  // together. The ORDER BY also settles the order of tasks with equal order numbers, since the
  // later sort is stable.
  for (const sql::Row& r : uc.db().Query(
           ctx,
           "SELECT t.id, w.id, w.code, w.order_numbers, p.name, w.work_date, t.equipment, t.hours "
           "FROM work_log_tasks t JOIN work_logs w ON w.id = t.work_log_id "
           "JOIN projects p ON p.id = w.project_id "
           "WHERE p.org_id = ? AND w.work_date LIKE ? AND w.status = 'effective' AND t.equipment <> '' "
           "ORDER BY w.work_date, w.id, t.seq, t.id",
           {*org_id, month + "%"})) {
    monthlyBurnSourceRow s;
    s.Equipment = trimmed(textOf(r, 6));
    // Trimmed before the test, because a date with leading blanks would otherwise fail the
    // comparison with the month.
    s.WorkDate = trimmed(textOf(r, 5));
    // LIKE may ignore case or width on some collations: the month is checked again here.
    if (s.Equipment.empty() || s.WorkDate.compare(0, month.size(), month) != 0) continue;
    s.TaskID = r.Uint64(0);
    s.WorkLogID = r.Uint64(1);
    s.WorkLogCode = trimmed(textOf(r, 2));
    s.OrderNumbers = textOf(r, 3);
    s.ProjectName = trimmed(textOf(r, 4));
    s.Hours = decimalColumn(r.At(7));
    rows.push_back(std::move(s));
  }
  // Refused here, so a report without items is never stored.
  if (rows.empty()) throw ValidationError("所选月份暂无已生效且填写了燃动设备的研发日志");

  // Rows with order numbers first, by their normalised text; rows without them last.
  std::vector<std::string> orders(rows.size());
  // Only indexes are sorted: rows stay where they were read, and each order text is normalised
  // once instead of in every comparison.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    orders[i] = normalizeOrderNumbers(rows[i].OrderNumbers);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string &oa = orders[a], &ob = orders[b];
    // When just one side is empty, the filled one comes first: "A/B" against "" gives true, the
    // reverse false. Two empty texts compare equal and keep the query's order.
    if (oa.empty() != ob.empty()) return ob.empty();
    return oa < ob;
  });
  const std::string generated_by = findUserName(uc, ctx, user_id);

  const Decimal B = burn_total_hours.Round(4);
  // Checked again because a tiny positive value can round to zero: 0.00004 passes the first check,
  // becomes 0 here and would be the divisor below.
  if (B.Sign() <= 0) throw ValidationError(kHoursNotPositive);
  const Decimal W = water_fee.Round(2), E = electric_fee.Round(2), G = gas_fee.Round(2);
  static const Decimal k100(100);

  std::vector<MonthlyBurnReportItem> items(rows.size());
  // Remembers which source row each item came from, as items are in sorted order and rows are not.
  std::vector<size_t> source_of(rows.size());
  Decimal H, rd_water, rd_electric, rd_gas;
  for (size_t k = 0; k < order.size(); ++k) {
    const monthlyBurnSourceRow& s = rows[order[k]];
    MonthlyBurnReportItem& it = items[k];
    source_of[k] = order[k];
    // The task's part of the running hours: 3 of 8 hours is 0.375, so a water fee of 100 gives
    // 37.50 and used_ratio shows 37.5 percent.
    const Decimal share = s.Hours.Div(B, kDivisionPlaces);
    it.water_fee = (W * share).Round(2);
    it.electric_fee = (E * share).Round(2);
    it.gas_fee = (G * share).Round(2);
    // Adds the fees already rounded, so the subtotal agrees with the three amounts on its line.
    it.subtotal = (it.water_fee + it.electric_fee + it.gas_fee).Round(2);
    it.used_hours = s.Hours.Round(4);
    it.used_ratio = (share * k100).Round(4);
    it.order_numbers = orders[order[k]];
    it.project_name = s.ProjectName;
    it.equipment = s.Equipment;
    // Adds the hours unrounded, so rounding in used_hours does not build up in the total.
    H += s.Hours;
    // The header's fees are sums of rounded item fees, so they match the lines. Three tasks with a
    // share of 0.125 of 10.10 get 1.26 each and make 3.78, while 0.375 of 10.10 would round to
    // 3.79.
    rd_water += it.water_fee;
    rd_electric += it.electric_fee;
    rd_gas += it.gas_fee;
  }
  // Both sides have 4 places, so equal totals pass and 8.00004 hours still fit into 8. This comes
  // before the transaction, so a refusal stores nothing.
  if (H.Round(4) > B) {
    throw ValidationError(
        fmt::format("研发总工时 {} 超过燃动总工时 {}，请核对燃动总工时或研发日志的设备工时",
                    H.ToFixed(4), B.ToFixed(4)));
  }

  MonthlyBurnReport header;
  header.org_id = org_id;
  header.report_month = month;
  header.generated_by = generated_by;
  header.burn_total_hours = B;
  header.total_water_fee = W;
  header.total_electric_fee = E;
  header.total_gas_fee = G;
  header.rd_total_hours = H.Round(4);
  // A percentage taken from the unrounded hours, not the sum of the items' rounded ratios.
  header.ratio = (H.Div(B, kDivisionPlaces) * k100).Round(4);
  header.rd_water_fee = rd_water.Round(2);
  header.rd_electric_fee = rd_electric.Round(2);
  header.rd_gas_fee = rd_gas.Round(2);

  aggregateReportInput in = newReportInput(kBurnType, org_id, month, generated_by, user_id, header);
  in.Rows.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    // The source row supplies the ids and the log code, which the item does not carry.
    const monthlyBurnSourceRow& s = rows[source_of[k]];
    const MonthlyBurnReportItem& it = items[k];
    // Keeps the figures used for this item beside the link to its log, with the hours rounded as
    // in used_hours.
    std::string meta = MetaJSON([&](json::Writer& w) {
      w.BeginObject()
          .Member("work_date", s.WorkDate)
          .Member("order_numbers", it.order_numbers)
          .Member("project_name", s.ProjectName)
          .Member("equipment", s.Equipment)
          .Key("hours");
      decimal::WriteJson(w, s.Hours.Round(4));
      w.EndObject();
    });
    // The key comes from the task id, for example "task-42". Each task is read once, so keys do
    // not repeat within a report.
    in.Rows.push_back({fmt::format("task-{}", s.TaskID), Payload(items[k]),
                       {{"work_log", s.WorkLogID, utils::FormatUint(s.TaskID), s.WorkLogCode, std::move(meta)}}});
  }
  // The report is saved in one transaction, so a failure leaves no part of it behind. The input is
  // moved in and must not be used afterwards.
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<MonthlyBurnReport> ListMonthlyBurn(UseCase& uc, const Ctx& ctx,
                                               std::optional<uint64_t> org_id) {
  // Narrowed by organisation and report type, then read back as the header type that was stored.
  return uc.listAggregateReportItems<MonthlyBurnReport>(ctx, org_id, kBurnType);
}

MonthlyBurnReportDetail GetMonthlyBurn(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                       uint64_t id) {
  // Needs the same header and item types that GenerateMonthlyBurn wrote, since the stored data is
  // read back into them.
  return uc.getAggregateReportDetail<MonthlyBurnReport, MonthlyBurnReportItem>(ctx, org_id,
                                                                               kBurnType, id);
}

}  // namespace tamrel::reporting
