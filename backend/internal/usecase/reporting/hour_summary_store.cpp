// The stored forms of the hour reports: their payload descriptors and the generate,
// list and get operations over the report store.
#include <boost/json.hpp>

#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/hour_summaries.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/loose_date.hpp"
#include "internal/utils/text.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::reporting {

// clang-format off
const orm::Table<RDProjectPersonRatioReport>& RDProjectPersonRatioReport::Schema() {
  using T = RDProjectPersonRatioReport;
  // The table is built on the first call and kept as a function-local static, so the returned
  // reference stays valid and C++ guards the first build against concurrent callers. Each text
  // name is tied to a member by hand: renaming a member breaks the build, while a change to the
  // text compiles without notice.
  static const auto t = orm::Table<T>("rd_project_person_ratio_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("generated_by", &T::generated_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

// A row copies the member's code, name and department next to the id, so it can be read without
// looking the member up. The id is optional, since a person may appear in the logs without a
// member record.
const orm::Table<RDProjectPersonRatioReportItem>& RDProjectPersonRatioReportItem::Schema() {
  using T = RDProjectPersonRatioReportItem;
  static const auto t = orm::Table<T>("rd_project_person_ratio_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("member_id", &T::member_id).Col("member_code", &T::member_code)
      .Col("member_name", &T::member_name).Col("department", &T::department)
      .Col("projects", &T::projects).Col("cost", &T::cost).Col("rd_hours", &T::rd_hours)
      .Col("attendance_hours", &T::attendance_hours).Col("ratio", &T::ratio)
      .Col("allocated", &T::allocated).Col("ratio_over_limit", &T::ratio_over_limit)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<RDAnnualWorktimeReport>& RDAnnualWorktimeReport::Schema() {
  using T = RDAnnualWorktimeReport;
  static const auto t = orm::Table<T>("rd_annual_worktime_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("year", &T::year).Col("generated_by", &T::generated_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<RDAnnualWorktimeReportItem>& RDAnnualWorktimeReportItem::Schema() {
  using T = RDAnnualWorktimeReportItem;
  static const auto t = orm::Table<T>("rd_annual_worktime_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("member_id", &T::member_id).Col("member_code", &T::member_code)
      .Col("member_name", &T::member_name).Col("department", &T::department)
      .Col("projects", &T::projects).Col("annual_hours", &T::annual_hours)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

// Unlike the other headers, this one carries computed totals, which
// ComputeRDMonthlyWorktimeSummary fills in before the report is stored.
const orm::Table<RDMonthlyWorktimeSummaryReport>& RDMonthlyWorktimeSummaryReport::Schema() {
  using T = RDMonthlyWorktimeSummaryReport;
  static const auto t = orm::Table<T>("rd_monthly_worktime_summary_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("report_month", &T::report_month).Col("member_count", &T::member_count)
      .Col("total_rd_hours", &T::total_rd_hours).Col("total_attendance_hours", &T::total_attendance_hours)
      .Col("ratio", &T::ratio).Col("generated_by", &T::generated_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

// One row stands for one member on one project under one order number, so a person can appear
// several times in a report.
const orm::Table<RDMonthlyWorktimeSummaryReportItem>& RDMonthlyWorktimeSummaryReportItem::Schema() {
  using T = RDMonthlyWorktimeSummaryReportItem;
  static const auto t = orm::Table<T>("rd_monthly_worktime_summary_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("project_id", &T::project_id).Col("project_code", &T::project_code)
      .Col("project_name", &T::project_name).Col("member_name", &T::member_name)
      .Col("order_number", &T::order_number).Col("rd_hours", &T::rd_hours)
      .Col("attendance_hours", &T::attendance_hours).Col("ratio", &T::ratio)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<EquipmentUsageTimeReport>& EquipmentUsageTimeReport::Schema() {
  using T = EquipmentUsageTimeReport;
  static const auto t = orm::Table<T>("equipment_usage_time_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("start_date", &T::start_date).Col("end_date", &T::end_date)
      .Col("generated_by", &T::generated_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

// The id is optional here too: equipment that matches no catalogue entry is kept by its name
// alone.
const orm::Table<EquipmentUsageTimeReportItem>& EquipmentUsageTimeReportItem::Schema() {
  using T = EquipmentUsageTimeReportItem;
  static const auto t = orm::Table<T>("equipment_usage_time_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("equipment_id", &T::equipment_id).Col("equipment_code", &T::equipment_code)
      .Col("equipment_name", &T::equipment_name).Col("used_hours", &T::used_hours)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

// The positions list has no column here because it is not a single value; WriteExtraJson and
// ReadExtraJson carry it. A new list or map member needs the same pair.
const orm::Table<ProjectHeadcountReport>& ProjectHeadcountReport::Schema() {
  using T = ProjectHeadcountReport;
  static const auto t = orm::Table<T>("project_headcount_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("generated_by", &T::generated_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

// The counts and total members are likewise left to the extra JSON functions below.
const orm::Table<ProjectHeadcountReportItem>& ProjectHeadcountReportItem::Schema() {
  using T = ProjectHeadcountReportItem;
  static const auto t = orm::Table<T>("project_headcount_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("project_id", &T::project_id).Col("project_code", &T::project_code)
      .Col("project_name", &T::project_name)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}
// clang-format on

void ProjectHeadcountReport::WriteExtraJson(json::Writer& w, const ProjectHeadcountReport& v) {
  // The array keeps the column order that the computation chose. The counts of the rows cannot
  // supply it, because a map sorts its keys: 技术员 may be the first column although 工程师 sorts before
  // it.
  w.Key("positions").BeginArray();
  for (const std::string& p : v.positions) w.String(p);
  w.EndArray();
}

void ProjectHeadcountReport::ReadExtraJson(const boost::json::object& o,
                                           ProjectHeadcountReport& v) {
  // Clearing first means that reading into a used object does not add to its old columns. If the
  // key is missing or is not an array, the list stays empty.
  v.positions.clear();
  if (const auto* a = o.if_contains("positions"); a && a->is_array()) {
    for (const auto& p : a->get_array()) {
      // Entries that are not strings are skipped without an error, and the rest keep their order.
      if (p.is_string()) v.positions.emplace_back(p.get_string());
    }
  }
}

void ProjectHeadcountReportItem::WriteExtraJson(json::Writer& w,
                                                const ProjectHeadcountReportItem& v) {
  // Map keys in sorted order, like every map-built object.
  w.Key("counts").BeginObject();
  // Only positions with an entry in the map are written, so a reader has to take a column listed
  // in the header but absent here as nobody.
  for (const auto& [position, people] : v.counts) w.Key(position).Int(people);
  w.EndObject();
  w.Key("total").Int(v.total);
}

void ProjectHeadcountReportItem::ReadExtraJson(const boost::json::object& o,
                                               ProjectHeadcountReportItem& v) {
  // As with the positions, old entries must go first, or positions missing from the stored object
  // would survive from an earlier read.
  v.counts.clear();
  if (const auto* c = o.if_contains("counts"); c && c->is_object()) {
    for (const auto& [position, people] : c->get_object()) {
      // Boost.JSON holds an integer as either a signed or an unsigned kind, so both are tried. A
      // value of another kind, such as a string or a double, adds no entry for its position.
      if (people.is_int64())
        v.counts[std::string(position)] = people.get_int64();
      else if (people.is_uint64())
        v.counts[std::string(position)] = static_cast<int64_t>(people.get_uint64());
    }
  }
  // The total is taken as stored and not added up again from the counts. If it is missing or of
  // another kind, the field keeps the value it had.
  if (const auto* t = o.if_contains("total"); t && t->is_int64()) v.total = t->get_int64();
}

namespace {

using ucbase::ValidationError;

// Treats an absent organisation and the id 0 as the same error and otherwise returns the plain id.
// The Generate functions call it before they compute, so a request without an organisation never
// gets as far as reading logs.
uint64_t RequireOrg(std::optional<uint64_t> org_id) {
  if (!org_id || *org_id == 0) throw ValidationError("缺少组织信息");
  return *org_id;
}

// Stores a new numbered report of `type` with the header and its rows in one
// transaction; the store fills the header's id, number and times.
template <typename H, typename I, typename Key>
void Store(UseCase& uc, const Ctx& ctx, std::string_view type, uint64_t org_id, std::string period,
           std::string generated_by, uint64_t user_id, H& header, std::vector<I>& items, Key key) {
  // The header is passed by reference, so the fields that the caller sets, such as the
  // organisation, period and generated_by, must be in place before Store is called. The new id,
  // number and times come back through the same object.
  aggregateReportInput in =
      newReportInput(type, org_id, std::move(period), std::move(generated_by), user_id, header);
  in.Rows.reserve(items.size());
  // Rows go in the order in which the computation sorted them. The key function names each row
  // within its report, so it must give different text for different rows.
  for (I& item : items) in.Rows.push_back({key(item), Payload(item), {}});
  // All computing is over by now, and only the save runs inside the transaction. The input is
  // handed on by move, so nothing may read it after this line.
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
}

}  // namespace

// Computes first and stores afterwards: if there are no hours to count, the computation throws and
// no report is saved. The returned header is the one that Store has completed.
RDProjectPersonRatioReport GenerateRDProjectPersonRatio(UseCase& uc, const Ctx& ctx,
                                                        uint64_t user_id,
                                                        std::optional<uint64_t> org_id) {
  const uint64_t org = RequireOrg(org_id);
  auto items = ComputeRDProjectPersonRatioItems(uc, ctx, org);
  RDProjectPersonRatioReport header;
  header.org_id = org;
  // The header keeps the user's name as text, while the id goes to Store separately.
  header.generated_by = findUserName(uc, ctx, user_id);
  // The empty period fits a report that spans all months. The type text must be the same here and
  // in the matching List and Get functions, since it is what tells the kinds of report apart.
  Store(uc, ctx, "rd_project_person_ratio", org, "", header.generated_by, user_id, header, items,
        [](const RDProjectPersonRatioReportItem& it) { return it.member_name; });
  return header;
}

std::vector<RDProjectPersonRatioReport> ListRDProjectPersonRatio(UseCase& uc, const Ctx& ctx,
                                                                 std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDProjectPersonRatioReport>(ctx, org_id,
                                                                 "rd_project_person_ratio");
}

// The two template types must be the header and row types that Generate stored under this type
// text, because the saved payloads are read back into them.
RDProjectPersonRatioReportDetail GetRDProjectPersonRatio(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id,
                                                         uint64_t id) {
  return uc.getAggregateReportDetail<RDProjectPersonRatioReport, RDProjectPersonRatioReportItem>(
      ctx, org_id, "rd_project_person_ratio", id);
}

RDAnnualWorktimeReport GenerateRDAnnualWorktime(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                std::optional<uint64_t> org_id,
                                                std::string_view year_text) {
  const uint64_t org = RequireOrg(org_id);
  // The year is normalised before it is checked, and the normalised text is used from here on for
  // the computation, the header and the stored period.
  const std::string year = normalizeReportYear(uc, year_text);
  if (!validReportYear(year)) throw ValidationError("年份格式错误");
  auto items = ComputeRDAnnualWorktimeItems(uc, ctx, org, year);
  RDAnnualWorktimeReport header;
  header.org_id = org;
  header.year = year;
  header.generated_by = findUserName(uc, ctx, user_id);
  // The member's name can serve as the key because the computation merges a person's tasks into
  // one row. Names that differ only in letter case are separate rows and so have separate keys.
  Store(uc, ctx, "rd_annual_worktime", org, year, header.generated_by, user_id, header, items,
        [](const RDAnnualWorktimeReportItem& it) { return it.member_name; });
  return header;
}

std::vector<RDAnnualWorktimeReport> ListRDAnnualWorktime(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDAnnualWorktimeReport>(ctx, org_id, "rd_annual_worktime");
}

RDAnnualWorktimeReportDetail GetRDAnnualWorktime(UseCase& uc, const Ctx& ctx,
                                                 std::optional<uint64_t> org_id, uint64_t id) {
  return uc.getAggregateReportDetail<RDAnnualWorktimeReport, RDAnnualWorktimeReportItem>(
      ctx, org_id, "rd_annual_worktime", id);
}

RDMonthlyWorktimeSummaryReport GenerateRDMonthlyWorktimeSummary(UseCase& uc, const Ctx& ctx,
                                                                uint64_t user_id,
                                                                std::optional<uint64_t> org_id,
                                                                std::string_view report_month) {
  // Blanks around the month are removed before the check, so " 2025-03 " is handled as 2025-03.
  // The organisation is still checked ahead of the format, so its message comes first when both
  // are wrong.
  const std::string month(utils::TrimSpace(report_month));
  const uint64_t org = RequireOrg(org_id);
  if (!validReportMonth(month)) throw ValidationError("月份格式错误");
  // The header has to exist before the computation, which writes the member count, the totals and
  // the ratio into it. The organisation and the user's name are added afterwards.
  RDMonthlyWorktimeSummaryReport header;
  auto items = ComputeRDMonthlyWorktimeSummary(uc, ctx, org, month, header);
  header.org_id = org;
  header.generated_by = findUserName(uc, ctx, user_id);
  Store(uc, ctx, "rd_monthly_worktime_summary", org, month, header.generated_by, user_id, header,
        items, [](const RDMonthlyWorktimeSummaryReportItem& it) {
          // Name and project alone would not be enough for a key: hours split over orders A and B
          // give two rows that differ only in the order number.
          return RDMonthlyWorktimeSummaryItemKey(it.member_name, it.project_id, it.order_number);
        });
  return header;
}

std::vector<RDMonthlyWorktimeSummaryReport> ListRDMonthlyWorktimeSummary(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDMonthlyWorktimeSummaryReport>(ctx, org_id,
                                                                     "rd_monthly_worktime_summary");
}

RDMonthlyWorktimeSummaryReportDetail GetRDMonthlyWorktimeSummary(UseCase& uc, const Ctx& ctx,
                                                                 std::optional<uint64_t> org_id,
                                                                 uint64_t id) {
  return uc
      .getAggregateReportDetail<RDMonthlyWorktimeSummaryReport, RDMonthlyWorktimeSummaryReportItem>(
          ctx, org_id, "rd_monthly_worktime_summary", id);
}

// The checks run from the general to the particular: organisation, both dates present, start
// format, end format, then their order. The first one that fails decides the message.
EquipmentUsageTimeReport GenerateEquipmentUsageTime(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                    std::optional<uint64_t> org_id,
                                                    std::string_view start_text,
                                                    std::string_view end_text) {
  const uint64_t org = RequireOrg(org_id);
  const std::string start(utils::TrimSpace(start_text)), end(utils::TrimSpace(end_text));
  // Has to come before parsing, so that a blank field asks the user to choose a period instead of
  // reporting a wrong format.
  if (start.empty() || end.empty()) throw ValidationError("请选择统计期间");
  Time from, to;
  // Each date has its own try block so that the message can say which one is wrong. Only Error is
  // turned into a validation message; other exceptions pass through.
  try {
    from = utils::ParseDate(start);
  } catch (const Error&) {
    throw ValidationError("期间开始日期格式错误");
  }
  try {
    to = utils::ParseDate(end);
  } catch (const Error&) {
    throw ValidationError("期间结束日期格式错误");
  }
  // Equal dates are allowed and make a one-day period, for example 2025-03-31 to 2025-03-31.
  if (from > to) throw ValidationError("期间开始日期不能晚于结束日期");
  // The computation gets the trimmed text; the parsed values serve only for the checks above.
  auto items = ComputeEquipmentUsageTimeItems(uc, ctx, org, start, end);
  EquipmentUsageTimeReport header;
  header.org_id = org;
  header.start_date = start;
  header.end_date = end;
  header.generated_by = findUserName(uc, ctx, user_id);
  // Both bounds are joined into one period text, such as 2025-01-01~2025-03-31.
  Store(uc, ctx, "equipment_usage_time", org, start + "~" + end, header.generated_by, user_id,
        header, items,
        [](const EquipmentUsageTimeReportItem& it) { return EquipmentUsageTimeRowKey(it); });
  return header;
}

std::vector<EquipmentUsageTimeReport> ListEquipmentUsageTime(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<EquipmentUsageTimeReport>(ctx, org_id, "equipment_usage_time");
}

EquipmentUsageTimeReportDetail GetEquipmentUsageTime(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id, uint64_t id) {
  return uc.getAggregateReportDetail<EquipmentUsageTimeReport, EquipmentUsageTimeReportItem>(
      ctx, org_id, "equipment_usage_time", id);
}

ProjectHeadcountReport GenerateProjectHeadcount(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                std::optional<uint64_t> org_id) {
  const uint64_t org = RequireOrg(org_id);
  ProjectHeadcountReport header;
  // The computation returns the rows and fills the header's positions as a second result. This
  // must happen before Store, which takes the header with its column list.
  auto items = ComputeProjectHeadcount(uc, ctx, org, header.positions);
  header.org_id = org;
  header.generated_by = findUserName(uc, ctx, user_id);
  // Each project has one row, so its id in decimal digits is enough as the key. The period is
  // empty because the headcount is not limited to a span of time.
  Store(uc, ctx, "project_headcount", org, "", header.generated_by, user_id, header, items,
        [](const ProjectHeadcountReportItem& it) { return utils::FormatUint(it.project_id); });
  return header;
}

std::vector<ProjectHeadcountReport> ListProjectHeadcount(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<ProjectHeadcountReport>(ctx, org_id, "project_headcount");
}

// Reading the detail back restores positions on the header and counts on the rows through their
// ReadExtraJson functions, so a change to the written JSON must still let reports saved earlier be
// read.
ProjectHeadcountReportDetail GetProjectHeadcount(UseCase& uc, const Ctx& ctx,
                                                 std::optional<uint64_t> org_id, uint64_t id) {
  return uc.getAggregateReportDetail<ProjectHeadcountReport, ProjectHeadcountReportItem>(
      ctx, org_id, "project_headcount", id);
}

}  // namespace tamrel::reporting
