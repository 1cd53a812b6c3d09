// The monthly equipment fee form: one hand-filled form per organisation and month, kept
// as a stored report whose rows are its lines.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/usecase/reporting/finance_forms.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/sql/error.hpp"
#include "platform/sql/rows.hpp"

namespace tamrel::reporting {

using ucbase::ValidationError;

namespace {

// Keeps a form of equipment cost lines, at most one per organisation and month, and lists or opens
// stored ones. Creating and updating share one save path: it checks the lines, copies them into
// cleaned and numbered items, fills in project names, picks the stored form to write to, and saves
// header and rows in one transaction. The month is tested before the transaction; a database index
// settles what slips past, and its error is turned into a readable message. List totals are not
// stored but added up from the rows on each call.
constexpr std::string_view kEquipmentFeeType = "monthly_equipment_fee";
// Searched for in a database error's text, so it has to equal the index name in the schema.
constexpr std::string_view kMonthIndex = "idx_aggregate_reports_monthly_equipment_fee_month";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

std::string takenMessage(std::string_view month) {
  return fmt::format("{} 的月度设备费已存在,请打开既有记录修改", month);
}

// The form of the organisation's month, or none.
std::optional<uint64_t> formOfMonth(UseCase& uc, const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                    std::string_view month) {
  return uc.findAggregateReportID(ctx, ex, org_id, kEquipmentFeeType, month, std::nullopt, "");
}

// Any form of the month as the unique index sees it (organisation and month alone).
std::optional<uint64_t> monthHeldBy(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                    std::string_view month) {
  // Takes an executor so that it can read both inside the running transaction and on the plain
  // connection. With several matches the lowest id is returned.
  sql::Rows rows = ex.Query(ctx,
                            "SELECT id FROM aggregate_reports WHERE org_id = ? AND report_type = ? "
                            "AND period_value = ? ORDER BY id",
                            {org_id, std::string(kEquipmentFeeType), std::string(month)});
  if (rows.empty()) return std::nullopt;
  return rows[0].Uint64(0);
}

void validateMonthlyEquipmentFeeItem(const MonthlyEquipmentFeeItemInput& it, size_t n) {
  // Signs are tested on the raw input, before rounding: -0.001 is refused although it would round
  // to 0.00. Zero is accepted.
  if (it.contract_amount.Sign() < 0 || it.amount.Sign() < 0 || it.original_value.Sign() < 0 ||
      it.input_tax.Sign() < 0) {
    throw ValidationError(fmt::format("第 {} 行的金额不能为负数", n));
  }
  struct limit {
    const std::string* text;
    std::string_view label;
    size_t max;
  };
  // Limits apply to the trimmed text, which is what gets stored, and count characters rather than
  // bytes: 64 Chinese characters fit the voucher number although they take 192 bytes in UTF-8.
  const limit limits[] = {
      {&it.voucher_no, "凭证号", 64},    {&it.supplier, "供应商", 255},
      {&it.voucher_summary, "凭证摘要", 255}, {&it.remark, "备注", 255},
      {&it.asset_code, "资产编码", 128}, {&it.account_subject, "账上科目", 128},
  };
  for (const limit& l : limits) {
    if (utils::RuneCount(utils::TrimSpace(*l.text)) > l.max) {
      throw ValidationError(fmt::format("第 {} 行的{}长度不能超过 {} 个字符", n, l.label, l.max));
    }
  }
}

std::vector<MonthlyEquipmentFeeItem> buildMonthlyEquipmentFeeItems(
    const std::vector<MonthlyEquipmentFeeItemInput>& in) {
  // Output lines match input lines one to one, so seq runs from 1 without gaps and equals the line
  // number used in the validation messages.
  std::vector<MonthlyEquipmentFeeItem> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const MonthlyEquipmentFeeItemInput& s = in[i];
    MonthlyEquipmentFeeItem& d = out[i];
    d.seq = static_cast<int>(i + 1);
    d.voucher_no = trimmed(s.voucher_no);
    // Amounts are kept to two places, so 12.346 is stored as 12.35.
    d.contract_amount = s.contract_amount.Round(2);
    d.amount = s.amount.Round(2);
    d.original_value = s.original_value.Round(2);
    d.input_tax = s.input_tax.Round(2);
    d.supplier = trimmed(s.supplier);
    d.voucher_summary = trimmed(s.voucher_summary);
    // A project id of 0 means no project; passing it on would make the name lookup fail with an
    // unknown project.
    if (s.project_id && *s.project_id != 0) d.project_id = s.project_id;
    d.remark = trimmed(s.remark);
    d.asset_code = trimmed(s.asset_code);
    d.account_subject = trimmed(s.account_subject);
  }
  return out;
}

void resolveMonthlyEquipmentFeeProjectNames(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                            std::vector<MonthlyEquipmentFeeItem>& items) {
  // Distinct ids are gathered first so that one query serves all the lines, however many share a
  // project.
  std::vector<uint64_t> ids;
  for (const MonthlyEquipmentFeeItem& it : items) {
    if (it.project_id && std::find(ids.begin(), ids.end(), *it.project_id) == ids.end()) {
      ids.push_back(*it.project_id);
    }
  }
  // Without this return a form that names no project would send an IN condition with no ids.
  if (ids.empty()) return;
  std::map<uint64_t, std::string> names;
  for (const sql::Row& r : uc.db().Query(ctx, "SELECT id, name FROM projects WHERE org_id = ? AND id IN ?",
                                         {org_id, ids})) {
    // A project without a name still gets an entry, so that a missing entry can only mean a
    // missing project.
    names[r.Uint64(0)] = r.IsNull(1) ? std::string() : trimmed(r.Text(1));
  }
  for (MonthlyEquipmentFeeItem& it : items) {
    if (!it.project_id) continue;
    auto n = names.find(*it.project_id);
    // The query is limited to the organisation, so a project of another organisation is reported
    // exactly like one that does not exist.
    if (n == names.end()) {
      throw ValidationError(fmt::format("第 {} 行的项目不存在或不属于当前组织", it.seq));
    }
    it.project_name = n->second;
  }
}

MonthlyEquipmentFeeReport saveMonthlyEquipmentFee(
    UseCase& uc, const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id,
    std::optional<uint64_t> target, std::string_view report_month,
    const std::vector<MonthlyEquipmentFeeItemInput>& lines) {
  // Trimmed first because the month is the key the form is found by; surrounding spaces must not
  // produce a second key for the same month.
  const std::string month = trimmed(report_month);
  // Has to precede every use of *org_id below.
  if (!org_id || *org_id == 0) throw ValidationError("缺少组织信息");
  if (!validReportMonth(month)) throw ValidationError("月份格式错误");
  if (lines.size() > kMaxEquipmentFeeLines) {
    throw ValidationError(fmt::format("明细行数不能超过 {} 行", kMaxEquipmentFeeLines));
  }
  for (size_t i = 0; i < lines.size(); ++i) validateMonthlyEquipmentFeeItem(lines[i], i + 1);
  // Items must be built before names are resolved: the resolver relies on seq for its message and
  // on zero project ids having been dropped.
  std::vector<MonthlyEquipmentFeeItem> items = buildMonthlyEquipmentFeeItems(lines);
  resolveMonthlyEquipmentFeeProjectNames(uc, ctx, *org_id, items);
  const std::string filled_by = findUserName(uc, ctx, user_id);

  bool taken_over = false;
  // A given target means an update. Only a changed month needs the lookup, and it must not belong
  // to another form.
  if (target) {
    const UseCase::StoredReport stored = uc.getAggregateReport(ctx, org_id, kEquipmentFeeType, *target);
    if (stored.header.period_value != month) {
      std::optional<uint64_t> other = formOfMonth(uc, ctx, uc.db(), *org_id, month);
      if (other && *other != *target) {
        throw ValidationError(fmt::format("{} 的月度设备费已存在,不能重复创建", month));
      }
    }
  } else if (std::optional<uint64_t> existing = formOfMonth(uc, ctx, uc.db(), *org_id, month)) {
    // On creation, a form that already has lines blocks the month, while one without lines is
    // reused as the target.
    sql::Rows n = uc.db().Query(ctx, "SELECT COUNT(*) FROM aggregate_report_rows WHERE report_id = ?",
                                {*existing});
    if (!n.empty() && n[0].Int64(0) > 0) throw ValidationError(takenMessage(month));
    target = existing;  // an empty form is taken over
    // Remembered because the count above was read outside the transaction and has to be repeated
    // inside it.
    taken_over = true;
  }

  MonthlyEquipmentFeeReport header;
  header.org_id = org_id;
  header.report_month = month;
  header.filled_by = filled_by;
  aggregateReportInput in = newReportInput(kEquipmentFeeType, org_id, month, filled_by, user_id, header);
  // Stays empty when neither an update nor a takeover has chosen a form.
  in.TargetID = target;
  for (MonthlyEquipmentFeeItem& it : items) {
    // Row keys follow the line number: row-1, row-2 and so on, unique within the form.
    in.Rows.push_back({fmt::format("row-{}", it.seq), Payload(it), {}});
  }
  // A concurrent save that took the month first makes the insert clash on the month's
  // index, not on the number: numbering must not retry that.
  in.ClashNotNumber = [&](const Ctx& c, sql::Tx& tx) {
    std::optional<uint64_t> held = monthHeldBy(c, tx, *org_id, month);
    // With no target, any form holding the month is a clash; with a target, the form's own row is
    // not.
    return held && held != target;
  };
  try {
    uc.db().Transaction(ctx, [&](sql::Tx& tx) {
      if (taken_over) {
        // Two saves may both have found the month's form empty: the form's row is locked
        // and counted again, so the later one is refused instead of replacing the lines.
        tx.Query(ctx, "SELECT id FROM aggregate_reports WHERE id = ?" + std::string(tx.dialect().ForUpdate()),
                 {*target});
        // The count has to come after the lock; counted before it, another save could still add
        // lines in between.
        sql::Rows n = tx.Query(ctx, "SELECT COUNT(*) FROM aggregate_report_rows WHERE report_id = ?", {*target});
        if (!n.empty() && n[0].Int64(0) > 0) throw ValidationError(takenMessage(month));
      }
      uc.saveAggregateReport(ctx, tx, std::move(in));
    });
  } catch (const std::exception& e) {
    // A lost race for the month: the database names the index (servers) or its columns
    // (SQLite), so the month is read again rather than the error's text.
    const bool unique = sql::IsUniqueViolation(e);
    // Either sign is enough: a recognised unique violation, or the index name in the error text.
    if (unique || std::string_view(e.what()).find(kMonthIndex) != std::string_view::npos) {
      // Read on the plain connection, since the transaction has already failed by now.
      std::optional<uint64_t> held = monthHeldBy(ctx, uc.db(), *org_id, month);
      if (held && held != target) {
        // A save that had a target form is told the month is a duplicate; a plain creation is told
        // to open the existing form.
        if (target) throw ValidationError(fmt::format("{} 的月度设备费已存在,不能重复创建", month));
        throw ValidationError(takenMessage(month));
      }
    }
    // Errors that are not about the month, including validation errors thrown inside the
    // transaction, leave unchanged.
    throw;
  }
  return header;
}

}  // namespace

// clang-format off
const orm::Table<MonthlyEquipmentFeeReport>& MonthlyEquipmentFeeReport::Schema() {
  using T = MonthlyEquipmentFeeReport;
  // Built once, on the first call, and shared afterwards; the strings tie column names to fields.
  static const auto t = orm::Table<T>("monthly_equipment_fee_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("filled_by", &T::filled_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at)
      .Col("report_month", &T::report_month);
  return t;
}

const orm::Table<MonthlyEquipmentFeeItem>& MonthlyEquipmentFeeItem::Schema() {
  using T = MonthlyEquipmentFeeItem;
  static const auto t = orm::Table<T>("monthly_equipment_fee_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at)
      .Col("voucher_no", &T::voucher_no).Col("contract_amount", &T::contract_amount)
      .Col("amount", &T::amount).Col("original_value", &T::original_value)
      .Col("input_tax", &T::input_tax).Col("supplier", &T::supplier)
      .Col("voucher_summary", &T::voucher_summary).Col("project_id", &T::project_id)
      .Col("project_name", &T::project_name).Col("remark", &T::remark)
      .Col("asset_code", &T::asset_code).Col("account_subject", &T::account_subject);
  return t;
}

const orm::Table<MonthlyEquipmentFeeSummary>& MonthlyEquipmentFeeSummary::Schema() {
  using T = MonthlyEquipmentFeeSummary;
  static const auto t = orm::Table<T>("monthly_equipment_fee_summaries")
      .Col("id", &T::id).Col("report_no", &T::report_no).Col("report_month", &T::report_month)
      .Col("filled_by", &T::filled_by).Col("item_count", &T::item_count)
      .Col("amount_total", &T::amount_total)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}
// clang-format on

MonthlyEquipmentFeeReport SaveMonthlyEquipmentFee(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                  std::optional<uint64_t> org_id,
                                                  std::string_view report_month,
                                                  const std::vector<MonthlyEquipmentFeeItemInput>& items) {
  // No target: the save looks for a form of the month itself and may reuse an empty one.
  return saveMonthlyEquipmentFee(uc, ctx, user_id, org_id, std::nullopt, report_month, items);
}

MonthlyEquipmentFeeReport UpdateMonthlyEquipmentFee(
    UseCase& uc, const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id, uint64_t id,
    std::string_view report_month, const std::vector<MonthlyEquipmentFeeItemInput>& items) {
  // Refused before the input is looked at, so an id of 0 gives not found even when the lines are
  // invalid too.
  if (id == 0) throw Error(kErrNotFound);
  return saveMonthlyEquipmentFee(uc, ctx, user_id, org_id, id, report_month, items);
}

std::vector<MonthlyEquipmentFeeSummary> ListMonthlyEquipmentFee(UseCase& uc, const Ctx& ctx,
                                                                std::optional<uint64_t> org_id) {
  std::vector<MonthlyEquipmentFeeSummary> out;
  // Listing without an organisation gives an empty list, whereas opening a single form without one
  // is a not-found error.
  if (!org_id) return out;
  const std::vector<AggregateReport> headers = uc.listAggregateReports(ctx, org_id, kEquipmentFeeType);
  if (headers.empty()) return out;
  std::vector<uint64_t> ids;
  for (const AggregateReport& h : headers) ids.push_back(h.id);
  // The rows of all forms are fetched together instead of once per form.
  const std::map<uint64_t, std::vector<AggregateReportRow>> rows = uc.listAggregateRowsByReportIDs(ctx, ids);
  // Stands in for a form without rows, which is still listed with a count of 0 and a zero total.
  // Being static and const, it can be bound by reference just like the map's entry, without a
  // copy.
  static const std::vector<AggregateReportRow> kNone;
  for (const AggregateReport& h : headers) {
    const MonthlyEquipmentFeeReport r = uc.decodeAggregateReport<MonthlyEquipmentFeeReport>(h);
    auto it = rows.find(h.id);
    const std::vector<AggregateReportRow>& mine = it == rows.end() ? kNone : it->second;
    MonthlyEquipmentFeeSummary& s = out.emplace_back();
    s.id = r.id;
    s.report_no = r.report_no;
    s.report_month = r.report_month;
    s.filled_by = r.filled_by;
    s.created_at = r.created_at;
    s.updated_at = r.updated_at;
    s.item_count = static_cast<int64_t>(mine.size());
    for (const MonthlyEquipmentFeeItem& item : uc.decodeAggregateRows<MonthlyEquipmentFeeItem>(h.id, mine)) {
      // Only the amount column is totalled; contract amount, original value and input tax are left
      // out.
      s.amount_total += item.amount;
    }
    s.amount_total = s.amount_total.Round(2);
  }
  return out;
}

MonthlyEquipmentFeeReportDetail GetMonthlyEquipmentFee(UseCase& uc, const Ctx& ctx,
                                                       std::optional<uint64_t> org_id, uint64_t id) {
  if (!org_id) throw Error(kErrNotFound);
  return uc.getAggregateReportDetail<MonthlyEquipmentFeeReport, MonthlyEquipmentFeeItem>(
      ctx, org_id, kEquipmentFeeType, id);
}

}  // namespace tamrel::reporting
