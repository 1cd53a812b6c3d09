// The two yearly views of the dashboard.
#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <set>

#include "internal/usecase/dashboard/dashboard.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/ucbase/decimal_sum.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::dashboard {

namespace {

// Places kept when dividing, far more than the two shown, so that the later rounding or band
// comparison decides on a practically exact value.
constexpr int32_t kDivPlaces = 16;

// Compares bytes with '0' to '9' and so does not depend on the locale; a multi-byte digit fails
// the test.
bool isFourDigits(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One band of days, from from_days inclusive to to_days exclusive. A to_days of 0 means there is
// no upper end.
struct bandDef {
  const char* key;
  const char* label;
  int64_t from_days;
  int64_t to_days;
  bool reached;
};

// The labels carry the en dash U+2013 and the sign U+2265.
constexpr bandDef kBands[] = {
    {"0-30", "0\u201330 天", 0, 30, false},
    {"30-60", "30\u201360 天", 30, 60, false},
    {"60-90", "60\u201390 天", 60, 90, false},
    {"90-120", "90\u2013120 天", 90, 120, false},
    {"120-150", "120\u2013150 天", 120, 150, false},
    {"150-183", "150\u2013183 天", 150, 183, false},
    {"183+", "\u2265183 天", 183, 0, true},
};
// Band indexes are shared by the lookup, the counts and the buckets. The bands must stay in
// ascending order with the open, reached one last, because reached_count is read from the last
// index.
constexpr size_t kBandCount = sizeof(kBands) / sizeof(kBands[0]);

// Reads a NULL column as empty text, so callers need no separate null check.
std::string textAt(const sql::Row& r, size_t i) { return r.IsNull(i) ? "" : r.At(i).ToText(); }

}  // namespace

// Uses the server's local time zone, so the year changes at local midnight. localtime_r fills a
// caller-owned struct and is thus usable from several threads; tm_year counts from 1900.
std::string dashboardCurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04d}", local.tm_year + 1900);
}

// Unusable input is not an error: "24" or an empty text quietly selects the current year.
std::string dashboardPickYear(std::string_view text) {
  std::string_view t = utils::TrimSpace(text);
  if (isFourDigits(t)) return std::string(t);
  return dashboardCurrentYear();
}

std::vector<RDWorktimeProgressBucket> rdWorktimeBuckets() {
  std::vector<RDWorktimeProgressBucket> out;
  for (const bandDef& b : kBands) out.push_back({b.key, b.label, b.from_days, b.to_days, 0, b.reached});
  return out;
}

// Returns the first band whose upper end lies above days, without looking at from_days. For 30 the
// first band fails (30 > 30 is false) and the second matches; a negative value stops at the first.
size_t rdWorktimeBucketIndex(const Decimal& days) {
  for (size_t i = 0; i < kBandCount; ++i) {
    if (kBands[i].to_days == 0 || Decimal(kBands[i].to_days) > days) return i;
  }
  return kBandCount - 1;
}

// ---- R&D expense per project -------------------------------------------------------------

std::vector<std::string> UseCase::findRDJournalYears(const Ctx& ctx, uint64_t org,
                                                     const std::vector<std::string>& roots,
                                                     const std::vector<std::string>& carryover) {
  auto q = orm::From<model::JournalEntry>(ctx, db_);
  q.Where("org_id = ?", org);
  ucbase::ApplyCodePrefixFilter(q, "account_code", roots);
  ucbase::ExcludeCodePrefixes(q, "account_code", carryover);
  // DISTINCT reduces the journal to one row per four-character prefix of the date. The prefix may
  // still be no year, as in "20x1", and is checked below.
  q.Distinct().Select("SUBSTR(entry_date, 1, 4) AS entry_year");
  // Starting with the current year keeps the list from being empty, and the set drops duplicates
  // while sorting in descending order.
  std::set<std::string, std::greater<>> years{dashboardCurrentYear()};
  for (const sql::Row& r : q.RunSelect()) {
    std::string y(utils::TrimSpace(textAt(r, 0)));
    if (isFourDigits(y)) years.insert(std::move(y));
  }
  return {years.begin(), years.end()};
}

ProjectRDRatioDTO UseCase::ProjectRDRatio(const Ctx& ctx, std::optional<uint64_t> org_id,
                                          std::string_view year_text) {
  ProjectRDRatioDTO out;
  out.year = dashboardPickYear(year_text);
  // The early returns below leave a usable result: without an organisation or R&D root the year
  // list holds just the chosen year.
  out.years = {out.year};
  if (!org_id) return out;
  const uint64_t org = *org_id;
  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, db_, org);
  if (roots.empty()) return out;
  const std::vector<std::string> carryover = rdsubject::CarryoverCodes(ctx, db_, org, roots);
  out.years = findRDJournalYears(ctx, org, roots, carryover);

  struct project {
    uint64_t id;
    std::string code, name;
  };
  // The names and the sums come from two queries joined in memory by project id, so the aggregate
  // query can group by the id alone.
  std::vector<project> projects;
  for (const sql::Row& r : scopedAllProjects(ctx, org)
                               .Select("projects.id, projects.code, projects.name")
                               .Order("projects.id asc")
                               .RunSelect()) {
    projects.push_back({r.Uint64(0), textAt(r, 1), textAt(r, 2)});
  }
  if (projects.empty()) return out;

  const sql::Dialect d = db_.dialect();
  auto q = scopedAllProjects(ctx, org);
  // The organisation is tested on the line as well as on the project, which keeps out a line
  // another company booked on this project. As an inner join it also leaves out projects without
  // lines and lines without a project.
  q.Joins("JOIN journal_entries j ON j.project_id = projects.id AND j.org_id = ?", org);
  q.Where("SUBSTR(j.entry_date, 1, 4) = ?", out.year);
  ucbase::ApplyCodePrefixFilter(q, "j.account_code", roots);
  ucbase::ExcludeCodePrefixes(q, "j.account_code", carryover);
  // The dialect passed here must be the one given to decimalSum below, since the two together
  // carry the decimal through SUM.
  q.Select("projects.id, COALESCE(SUM(" + ucbase::summableDecimal(d, "j.debit") + " - " +
           ucbase::summableDecimal(d, "j.credit") + "), 0) AS total");
  q.Group("projects.id");
  std::map<uint64_t, Decimal> sums;
  for (const sql::Row& r : q.RunSelect()) sums[r.Uint64(0)] = ucbase::decimalSum(d, r.At(1));

  Decimal total;
  for (const project& p : projects) {
    auto it = sums.find(p.id);
    const Decimal raw = it == sums.end() ? Decimal() : it->second;
    // The raw amount is added before rounding and before small items are dropped. Three projects
    // with 49 each show no item, yet the total is 147 / 10000 = 0.0147, shown as 0.01.
    total += raw;
    const Decimal amount = raw.Div(kMoneyUnit, kDivPlaces).Round(2);
    if (!amount.IsZero()) out.items.push_back({p.id, p.code, p.name, amount});
  }
  // Sorts on the rounded amounts, so 30000 and 30001 both count as 3.00 and are ordered by code.
  // Equal codes keep their id order.
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const ProjectRDExpenseItem& a, const ProjectRDExpenseItem& b) {
                     if (a.amount != b.amount) return a.amount > b.amount;
                     return a.project_code < b.project_code;
                   });
  out.total = total.Div(kMoneyUnit, kDivPlaces).Round(2);
  return out;
}

// ---- worktime progress ------------------------------------------------------------------------

std::vector<int64_t> UseCase::countWorkLogPeopleByDays(const Ctx& ctx, uint64_t org,
                                                       const std::string& year, int64_t* people) {
  const sql::Dialect d = db_.dialect();
  // A person is told apart by the first name recorded: the operator, the log's
  // creator, the creator's user name.
  const std::string person =
      "COALESCE(NULLIF(TRIM(t.operator), ''), NULLIF(TRIM(w.creator), ''), "
      "NULLIF(TRIM(u.name), ''), '未填写')";
  // The same expression is selected and grouped by, so one name adds up across projects; two
  // people sharing a name also count as one.
  auto q = scopedWorkLogTaskHours(ctx, org);
  // A LEFT JOIN keeps logs without a creator user; an inner join would lose their hours.
  q.Joins("LEFT JOIN users u ON u.id = w.creator_user_id");
  q.Where("w.status = ?", "effective").Where("SUBSTR(w.work_date, 1, 4) = ?", year);
  q.Select(person + " AS person, COALESCE(SUM(" + ucbase::summableDecimal(d, "t.hours") + "), 0) AS hours");
  q.Group(person);
  std::vector<int64_t> counts(kBandCount, 0);
  *people = 0;
  for (const sql::Row& r : q.RunSelect()) {
    // Hours are summed per person before the division, so 1000 and 464 hours give 1464 / 8 = 183
    // days.
    const Decimal days = ucbase::decimalSum(d, r.At(1)).Div(kHoursPerDay, kDivPlaces);
    ++counts[rdWorktimeBucketIndex(days)];
    ++*people;
  }
  return counts;
}

RDWorktimeProgressDTO UseCase::RDWorktimeProgress(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                  std::string_view year_text) {
  RDWorktimeProgressDTO out;
  out.year = dashboardPickYear(year_text);
  out.buckets = rdWorktimeBuckets();
  // The buckets are filled in before this check, so a caller without an organisation still
  // receives all bands with zero counts.
  if (!org_id || *org_id == 0) return out;
  int64_t people = 0;
  const std::vector<int64_t> counts = countWorkLogPeopleByDays(ctx, *org_id, out.year, &people);
  // Counts and buckets both follow the order of kBands, which makes the plain index match correct.
  for (size_t i = 0; i < kBandCount; ++i) out.buckets[i].count = counts[i];
  out.staff_count = scopedActiveEmployeeMembers(ctx, org_id).Count();
  out.log_person_count = people;
  out.reached_count = counts[kBandCount - 1];
  return out;
}

// ---- JSON ---------------------------------------------------------------------------------

void WriteJSON(json::Writer& w, const ProjectRDRatioDTO& d) {
  w.BeginObject();
  w.Member("year", d.year);
  w.Key("years").BeginArray();
  for (const std::string& y : d.years) w.String(y);
  w.EndArray();
  w.Key("total");
  decimal::WriteJson(w, d.total);
  w.Key("items").BeginArray();
  for (const ProjectRDExpenseItem& i : d.items) {
    w.BeginObject();
    w.Member("project_id", i.project_id).Member("project_code", i.project_code).Member("project_name", i.project_name);
    w.Key("amount");
    decimal::WriteJson(w, i.amount);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const RDWorktimeProgressDTO& d) {
  w.BeginObject();
  w.Member("year", d.year)
      .Member("target_days", d.target_days)
      .Member("hours_per_day", d.hours_per_day)
      .Member("staff_count", d.staff_count)
      .Member("log_person_count", d.log_person_count)
      .Member("reached_count", d.reached_count);
  w.Key("buckets").BeginArray();
  // The last band goes out with its to_days of 0, so a reader has to use reached, not the upper
  // end, to recognise it.
  for (const RDWorktimeProgressBucket& b : d.buckets) {
    w.BeginObject();
    w.Member("key", b.key)
        .Member("label", b.label)
        .Member("from_days", b.from_days)
        .Member("to_days", b.to_days)
        .Member("count", b.count)
        .Member("reached", b.reached);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace tamrel::dashboard
