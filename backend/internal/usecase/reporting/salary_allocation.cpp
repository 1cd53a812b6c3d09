// The monthly R&D salary allocation: each person's pay of the month spread over the
// projects and order numbers of their effective R&D hours, in the proportion of those
// hours to the person's attendance.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::reporting {
namespace {

// Folds a month's effective R&D tasks into one row per log and member, splits each row's hours
// evenly over its order numbers and sums the shares per member, project and order. An item's hours
// over the member's attendance give the ratio that is applied to pay. The sources are built from
// the same rows under the same item key, so the split and the key must stay alike on both sides.
// Generation gathers and computes everything first, then saves header, rows and sources in one
// transaction.
constexpr std::string_view kSalaryType = "rd_salary_allocation";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

// Never returns an empty list: a text without order numbers gives one empty string. Callers divide
// hours by the list's size, so the divisor is at least 1, and hours without an order still reach
// an item, whose order number is then empty.
std::vector<std::string> splitOrderNumbersOrNone(std::string_view text) {
  std::vector<std::string> parts = ucbase::SplitOrderNumbers(text);
  if (parts.empty()) parts.emplace_back();
  return parts;
}

// Relies on readEffectiveTasks giving the tasks of a log one after another. If they came
// scattered, a member would get a second row for the same log.
std::vector<rdSalaryAllocationWorkLogSourceRow> rdSalaryAllocationWorkLogRows(
    UseCase& uc, const Ctx& ctx, uint64_t org_id, std::string_view month) {
  std::vector<effectiveTaskRow> tasks = readEffectiveTasks(uc, ctx, org_id, month);
  std::vector<rdSalaryAllocationWorkLogSourceRow> rows;
  // The tasks come by log, so a row is found among its own log's rows by member name
  // alone; the rows never outgrow the reserve, so the names they hold stay in place for
  // the views of the lookup.
  rows.reserve(tasks.size());
  std::unordered_map<std::string_view, size_t> at;
  uint64_t log_id = 0;
  for (effectiveTaskRow& t : tasks) {
    // The lookup covers one log at a time, so the same member in the next log starts a new row
    // instead of adding to the old one.
    if (rows.empty() || t.work_log_id != log_id) {
      log_id = t.work_log_id;
      at.clear();
    }
    auto it = at.find(t.member_name);
    const bool fresh = it == at.end();
    if (fresh) {
      // Project, order numbers and date come from the member's first task in the log; later tasks
      // only add hours and widen the time span.
      rdSalaryAllocationWorkLogSourceRow& r = rows.emplace_back();
      r.ID = t.work_log_id;
      r.Code = t.log_code;
      r.MemberName = t.member_name;
      r.ProjectID = t.project_id;
      r.ProjectCode = t.project_code;
      r.ProjectName = t.project_name;
      r.OrderNumbers = t.order_numbers;
      r.WorkDate = t.work_date;
      it = at.emplace(r.MemberName, rows.size() - 1).first;
    }
    rdSalaryAllocationWorkLogSourceRow& r = rows[it->second];
    // Hours are summed, not derived from the span: tasks of 2 hours each, at 09:00 to 11:00 and
    // 13:00 to 15:00, give 4 hours between 09:00 and 15:00.
    r.Hours += t.hours;
    // An empty start sorts before any time, so it is kept from winning and is replaced by the
    // first real one. An empty end sorts first as well, which suits the search for the latest.
    if (!t.start_time.empty() && (r.StartTime.empty() || t.start_time < r.StartTime))
      r.StartTime = t.start_time;
    if (!t.end_time.empty() && t.end_time > r.EndTime) r.EndTime = t.end_time;
  }
  // Rounded once, after the last addition, so the rounding of single tasks does not pile up.
  for (auto& r : rows) r.Hours = r.Hours.Round(4);
  // A row is one member's part of one log, so member and log id tell every two apart.
  sortRecordsByKey(rows, [](const auto& a, const auto& b) {
    return std::tie(a.MemberName, a.ProjectName, a.ProjectID, a.WorkDate, a.ID) <
           std::tie(b.MemberName, b.ProjectName, b.ProjectID, b.WorkDate, b.ID);
  });
  return rows;
}

const orm::Table<RDSalaryAllocationReportItem>& RDSalaryAllocationReportItem::Schema() {
  using I = RDSalaryAllocationReportItem;
  // Built once, on first use. The store looks up id and report_id by these column names to fill
  // them in when a row is saved or decoded, so a renamed column would no longer be set.
  static const auto t = orm::Table<I>("rd_salary_allocation_report_item")
                            .Col("id", &I::id)
                            .Col("report_id", &I::report_id)
                            .Col("member_name", &I::member_name)
                            .Col("project_id", &I::project_id)
                            .Col("project_name", &I::project_name)
                            .Col("order_number", &I::order_number)
                            .Col("rd_hours", &I::rd_hours)
                            .Col("attendance_hours", &I::attendance_hours)
                            .Col("ratio", &I::ratio)
                            .Col("ratio_over_limit", &I::ratio_over_limit)
                            .Col("total_salary", &I::total_salary)
                            .Col("total_social_insurance", &I::total_social_insurance)
                            .Col("total_housing_fund", &I::total_housing_fund)
                            .Col("rd_salary", &I::rd_salary)
                            .Col("rd_social_insurance", &I::rd_social_insurance)
                            .Col("rd_housing_fund", &I::rd_housing_fund)
                            .Col("created_at", &I::created_at)
                            .Col("updated_at", &I::updated_at);
  return t;
}

// The identity of an item within a report. It merges hours in allocate, files the work-log sources
// and becomes the stored row key. Name and order are trimmed here, so a caller may pass them raw
// and still meet the same key.
std::string buildRDSalaryAllocationItemKey(std::string_view member_name, uint64_t project_id,
                                           std::string_view order_number) {
  return fmt::format("{}-{}-{}", utils::TrimSpace(member_name), project_id,
                     utils::TrimSpace(order_number));
}

namespace {

// The items of the work-log rows against the people's month totals, in report order.
std::vector<RDSalaryAllocationReportItem> allocate(
    const std::vector<rdSalaryAllocationWorkLogSourceRow>& work_logs,
    const std::map<std::string, Decimal, std::less<>>& attendance,
    const std::map<std::string, rdMemberSocialAmounts, std::less<>>& pay) {
  std::vector<RDSalaryAllocationReportItem> items;
  // Items keep the order in which their keys first come, whatever the lookup's order.
  std::unordered_map<std::string, size_t> at;
  at.reserve(work_logs.size());
  for (const rdSalaryAllocationWorkLogSourceRow& r : work_logs) {
    const std::string name = trimmed(r.MemberName);
    const std::vector<std::string> orders = splitOrderNumbersOrNone(r.OrderNumbers);
    // An even split: 8 hours over two orders give 4 each. The share stays unrounded to report
    // precision here because several rows may add to one item.
    const Decimal share =
        r.Hours.Div(Decimal(static_cast<int64_t>(orders.size())), kDivisionPlaces);
    for (const std::string& order : orders) {
      // The index offered is that of the item about to be appended; for a known key emplace
      // changes nothing and returns the earlier index. Indexes are kept rather than pointers
      // because items may reallocate as it grows.
      auto [it, fresh] =
          at.emplace(buildRDSalaryAllocationItemKey(name, r.ProjectID, order), items.size());
      if (fresh) {
        RDSalaryAllocationReportItem& item = items.emplace_back();
        item.member_name = name;
        item.project_id = r.ProjectID;
        // The key holds the project's id but not its name, so rows whose project names differ
        // share an item, under the name of the first row.
        item.project_name = trimmed(r.ProjectName);
        item.order_number = order;
      }
      items[it->second].rd_hours += share;
    }
  }
  // Each member's hours over all projects and orders. This has to be complete before the next
  // loop, since the limit is judged on the whole month and not on a single item.
  std::map<std::string, Decimal, std::less<>> rd_totals;
  for (RDSalaryAllocationReportItem& item : items) {
    item.rd_hours = item.rd_hours.Round(4);
    rd_totals[item.member_name] += item.rd_hours;
  }
  for (RDSalaryAllocationReportItem& item : items) {
    auto a = attendance.find(item.member_name);
    // A member without attendance counts as zero hours. The ratio and the allocated amounts are
    // then zero, and the item is not flagged as over the limit.
    const Decimal att = a == attendance.end() ? Decimal() : a->second.Round(4);
    item.attendance_hours = att;
    const bool has_att = att.Sign() > 0;
    // For example, 40 R&D hours against 160 of attendance give a ratio of 0.25.
    item.ratio = has_att ? item.rd_hours.Div(att, kDivisionPlaces).Round(6) : Decimal();
    auto p = pay.find(item.member_name);
    // Const like the map's values, so both branches of the conditional are lvalues of one type and
    // m binds without a copy. A member without pay records gets these default amounts.
    const rdMemberSocialAmounts none;
    const rdMemberSocialAmounts& m = p == pay.end() ? none : p->second;
    item.total_salary = m.TotalSalary.Round(2);
    item.total_social_insurance = m.TotalSocial.Round(2);
    item.total_housing_fund = m.TotalHousingFund.Round(2);
    // With 160 hours of attendance, items of 100 and 80 hours each stay below a ratio of 1, but
    // their total of 180 is over. Both are flagged, keep their ratio and pay totals, and get no
    // allocated amounts. A total equal to attendance passes.
    if (has_att && rd_totals[item.member_name].Round(4) > att) {
      item.ratio_over_limit = true;
      continue;
    }
    // Starts from the exact total, not the one rounded for display above, and rounds only the
    // result: 10000 at a ratio of 0.25 gives 2500.00.
    item.rd_salary = (m.TotalSalary * item.ratio).Round(2);
    item.rd_social_insurance = (m.TotalSocial * item.ratio).Round(2);
    item.rd_housing_fund = (m.TotalHousingFund * item.ratio).Round(2);
  }
  // The store numbers rows by their position, so this order is also the one in which a saved
  // report is read back.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    // False sorts before true, which puts items without an order number last. The flags are named
    // variables because std::tie takes references.
    const bool ea = a.order_number.empty(), eb = b.order_number.empty();
    return std::tie(ea, a.order_number, a.project_name, a.project_id, a.member_name) <
           std::tie(eb, b.order_number, b.project_name, b.project_id, b.member_name);
  });
  return items;
}

std::vector<rdSalaryAllocationWorkLogSourceRow> monthWorkLogs(UseCase& uc, const Ctx& ctx,
                                                              uint64_t org_id,
                                                              std::string_view month) {
  std::vector<rdSalaryAllocationWorkLogSourceRow> rows =
      rdSalaryAllocationWorkLogRows(uc, ctx, org_id, month);
  // Callers run this before reading the HR table, so a month without effective logs ends here,
  // with no report made.
  if (rows.empty()) throw ucbase::ValidationError("所选月份暂无已生效的研发日志");
  return rows;
}

const std::vector<std::string>& hrTypes() {
  static const std::vector<std::string> types = {"attendance", "social_security"};
  return types;
}

// The allocation of the month's logs over the month's attendance and pay records (one
// read of the HR table gives both totals).
std::vector<RDSalaryAllocationReportItem> allocateMonth(
    const std::vector<rdSalaryAllocationWorkLogSourceRow>& work_logs,
    const std::vector<model::HRMonthlyRecord>& hr) {
  return allocate(work_logs, attendanceTotals(hr, "attendance"),
                  socialTotals(hr, "social_security"));
}

}  // namespace

// Gives the rows and items without saving anything. The logs must be read first, as the items are
// computed from out.work_logs.
rdSalaryAllocationComputation computeRDSalaryAllocationItems(UseCase& uc, const Ctx& ctx,
                                                             uint64_t org_id,
                                                             std::string_view month) {
  rdSalaryAllocationComputation out;
  out.work_logs = monthWorkLogs(uc, ctx, org_id, month);
  out.items = allocateMonth(out.work_logs, listHRRecordsByName(uc, ctx, org_id, hrTypes(), month));
  return out;
}

rdSalaryAllocationSources buildRDSalaryAllocationSources(
    const std::vector<rdSalaryAllocationWorkLogSourceRow>& rows,
    const std::vector<model::HRMonthlyRecord>& hr) {
  rdSalaryAllocationSources out;
  for (const rdSalaryAllocationWorkLogSourceRow& r : rows) {
    // The same split as in allocate, so every source falls under the key of an existing item. A
    // log with two orders yields two sources, each with half the hours.
    const std::vector<std::string> orders = splitOrderNumbersOrNone(r.OrderNumbers);
    // Rounded per source, while an item rounds only its sum, so the hours of an item's sources may
    // differ from the item's in the last place.
    const Decimal hours =
        r.Hours.Div(Decimal(static_cast<int64_t>(orders.size())), kDivisionPlaces).Round(4);
    const std::string range = buildTimeRange(r.StartTime, r.EndTime);
    for (const std::string& order : orders) {
      std::string meta = MetaJSON([&](json::Writer& w) {
        w.BeginObject()
            .Member("project_id", r.ProjectID)
            .Member("project_code", r.ProjectCode)
            .Member("project_name", r.ProjectName)
            .Member("work_date", r.WorkDate)
            .Member("start_time", r.StartTime)
            .Member("end_time", r.EndTime)
            .Member("time_range", range)
            .Key("hours");
        // The chain above ends with a key, so the value has to be written next.
        decimal::WriteJson(w, hours);
        // Left out of the metadata when the row has no order, rather than written as an empty
        // text.
        if (!order.empty()) w.Member("order_number", order);
        w.EndObject();
      });
      out.by_item_key[buildRDSalaryAllocationItemKey(r.MemberName, r.ProjectID, order)].push_back(
          {"work_log", r.ID, "", r.Code, std::move(meta)});
    }
  }
  // Pay records are set aside to be sorted below; attendance sources keep the order in which they
  // were read. Records of other types are skipped.
  std::vector<model::HRMonthlyRecord> social;
  for (const model::HRMonthlyRecord& a : hr) {
    if (a.record_type != "attendance") {
      if (a.record_type == "social_security") social.push_back(a);
      continue;
    }
    std::string meta = MetaJSON([&](json::Writer& w) {
      w.BeginObject()
          .Member("position", trimmed(a.position))
          .Member("work_date", trimmed(a.work_date))
          .Member("month", trimmed(a.month))
          .Key("work_hours");
      decimal::WriteJson(w, a.work_hours.Round(4));
      w.EndObject();
    });
    out.attendance[a.name].push_back(
        {"attendance", a.id, "", trimmed(a.work_date), std::move(meta)});
  }
  // Puts each person's pay sources in id order, whatever order the records came in.
  std::stable_sort(social.begin(), social.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  for (const model::HRMonthlyRecord& s : social) {
    std::string meta = MetaJSON([&](json::Writer& w) {
      w.BeginObject()
          .Member("position", trimmed(s.position))
          .Member("month", trimmed(s.month))
          .Key("salary");
      decimal::WriteJson(w, s.salary.Round(2));
      w.Key("social_insurance");
      decimal::WriteJson(w, s.social_insurance.Round(2));
      w.Key("housing_fund");
      decimal::WriteJson(w, s.housing_fund.Round(2));
      w.EndObject();
    });
    out.social[s.name].push_back({"social_security", s.id, "", trimmed(s.month), std::move(meta)});
  }
  return out;
}

RDSalaryAllocationReport GenerateRDSalaryAllocation(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                    std::optional<uint64_t> org_id,
                                                    std::string_view report_month) {
  const std::string month = trimmed(report_month);
  // Organisation and month are checked before any query. The month is trimmed first, and the
  // trimmed text is what gets queried and stored.
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  if (!validReportMonth(month)) throw ucbase::ValidationError("月份格式错误");
  // The month's attendance and pay are read once for the totals and the sources.
  rdSalaryAllocationComputation comp;
  comp.work_logs = monthWorkLogs(uc, ctx, *org_id, month);
  const std::vector<model::HRMonthlyRecord> hr =
      listHRRecordsByName(uc, ctx, *org_id, hrTypes(), month);
  comp.items = allocateMonth(comp.work_logs, hr);
  const std::string generated_by = findUserName(uc, ctx, user_id);
  rdSalaryAllocationSources sources = buildRDSalaryAllocationSources(comp.work_logs, hr);

  RDSalaryAllocationReport header;
  header.org_id = org_id;
  header.report_month = month;
  header.generated_by = generated_by;
  aggregateReportInput in =
      newReportInput(kSalaryType, org_id, month, generated_by, user_id, header);
  in.Rows.reserve(comp.items.size());
  for (RDSalaryAllocationReportItem& item : comp.items) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    r.RowKey = buildRDSalaryAllocationItemKey(item.member_name, item.project_id, item.order_number);
    // Refers to the item rather than holding a copy: the store writes the row's id and report id
    // into it before encoding it. So comp.items must stay alive and unmoved until the save is
    // done.
    r.ItemPtr = Payload(item);
    auto append = [&](const std::map<std::string, std::vector<aggregateReportRowSourceInput>>& m,
                      const std::string& key) {
      // Copied, not moved, because a person's attendance and pay sources go to each of that
      // person's rows: three items carry the same records three times. A key without sources adds
      // nothing.
      if (auto it = m.find(key); it != m.end()) {
        r.Sources.insert(r.Sources.end(), it->second.begin(), it->second.end());
      }
    };
    append(sources.by_item_key, r.RowKey);
    append(sources.attendance, item.member_name);
    append(sources.social, item.member_name);
  }
  // The month's data is read and computed before the transaction opens, which keeps it short. The
  // input is moved out, so the lambda can do its work only once.
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<RDSalaryAllocationReport> ListRDSalaryAllocation(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id) {
  // The type given here and in the detail read has to match the one passed to newReportInput, or
  // saved reports would not be found.
  return uc.listAggregateReportItems<RDSalaryAllocationReport>(ctx, org_id, kSalaryType);
}

RDSalaryAllocationReportDetail GetRDSalaryAllocation(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id, uint64_t id) {
  return uc.getAggregateReportDetail<RDSalaryAllocationReport, RDSalaryAllocationReportItem>(
      ctx, org_id, kSalaryType, id);
}

}  // namespace tamrel::reporting
