// A project's customer order numbers: changing the list, and finding where its numbers
// are used (work logs, intangible assets, stored reports) so that a number still in use
// is never dropped.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "internal/constants/type.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {

using model::Project;

namespace {

constexpr std::string_view kWorkLogsKey = "work_logs";
constexpr std::string_view kIntangibleAssetsKey = "intangible_assets";
// The report type follows this prefix in a source's key. orderNumbersInUseError tells reports from
// other sources by it, so no other source key may begin this way.
constexpr std::string_view kReportKeyPrefix = "report:";

// key -> count
using KeyCounts = std::map<std::string, int64_t>;

// "(LOWER(col) LIKE ? ESCAPE '!' OR ...)", one term per number: a coarse filter that the
// exact match on the fetched values follows.
std::string likeAnyCondition(std::string_view column, size_t n) {
  // n must be at least 1, since 0 would give "()", which is no valid SQL; the callers return early
  // on an empty list. The column is pasted into the statement, so it must be a fixed name and
  // never input.
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += " OR ";
    out += fmt::format("LOWER({}) LIKE ? ESCAPE '!'", column);
  }
  out += ")";
  return out;
}

// Adds one pattern per number, to match the placeholders likeAnyCondition writes for the same
// list. Call it after the arguments of the scope, which stands earlier in the statement.
void likeAnyArgs(sql::Args& args, const std::vector<std::string>& numbers) {
  for (const std::string& n : numbers) args.emplace_back(ucbase::LikeContains(n));
}

// The scope "org_id = ?" of the project's organisation, or "org_id IS NULL" without one.
std::string orgScope(std::string_view column, const Project& p, sql::Args& args) {
  // An argument is added only in this branch, so the call must come when the scope's placeholder
  // is the next one to fill.
  if (p.org_id) {
    args.emplace_back(*p.org_id);
    return fmt::format("{} = ?", column);
  }
  return fmt::format("{} IS NULL", column);
}

// Counts, per wanted key, the values of `column` that name it: the whole value when its
// key is wanted, else each split part once. `from_where` selects the column's rows
// ("SELECT col FROM t WHERE <scope>") and takes `scope_args`.
KeyCounts countSplitColumn(const Ctx& ctx, sql::Executor& ex, const std::string& from_where,
                           sql::Args scope_args, std::string_view column,
                           const std::vector<std::string>& numbers) {
  KeyCounts out;
  if (numbers.empty()) return out;
  std::set<std::string> wanted;
  for (const std::string& n : numbers) wanted.insert(ucbase::OrderNumberKey(n));
  likeAnyArgs(scope_args, numbers);
  // The LIKE terms fetch too much on purpose: a search for "A1" also brings rows with "A12", which
  // the key comparison below drops.
  sql::Rows rows = ex.Query(
      ctx, from_where + " AND " + likeAnyCondition(column, numbers.size()), scope_args);
  for (const sql::Row& r : rows) {
    const std::string value = r.Get<std::optional<std::string>>(0).value_or("");
    // The whole value is tried first, so a number that itself contains a separator can still
    // match. Such a value is not split afterwards and counts for that one key.
    if (std::string whole = ucbase::OrderNumberKey(value); wanted.count(whole)) {
      out[whole]++;
      continue;
    }
    // A number repeated within one value counts once, so the result is a number of rows, not of
    // mentions.
    std::set<std::string> seen;
    for (const std::string& part : ucbase::SplitOrderNumbers(value)) {
      std::string key = ucbase::OrderNumberKey(part);
      if (wanted.count(key) && seen.insert(key).second) out[key]++;
    }
  }
  return out;
}

// Work logs carry their project's id, so neither the organisation nor the lists of other projects
// matter here.
KeyCounts countWorkLogOrderNumbers(const Ctx& ctx, sql::Executor& ex, const Project& p,
                                   const std::vector<std::string>& numbers) {
  return countSplitColumn(ctx, ex, "SELECT order_numbers FROM work_logs WHERE project_id = ?",
                          {p.id}, "order_numbers", numbers);
}

std::set<std::string> orderNumbersHeldByOtherProjects(const Ctx& ctx, sql::Executor& ex,
                                                      const Project& p,
                                                      const std::vector<std::string>& numbers) {
  // The project id goes in first because "id <> ?" stands before the scope in the statement. For a
  // project without an organisation, the others looked at are those without one too.
  sql::Args args{p.id};
  std::string scope = orgScope("org_id", p, args);
  std::set<std::string> held;
  for (const auto& [key, n] : countSplitColumn(
           ctx, ex, "SELECT order_numbers FROM projects WHERE id <> ? AND " + scope, args,
           "order_numbers", numbers)) {
    if (n > 0) held.insert(key);
  }
  return held;
}

// Rows of `table` in the project's organisation whose trimmed, upper-cased `column` is
// one of the numbers' keys, counted per key.
KeyCounts countExactOrderNumbers(const Ctx& ctx, sql::Executor& ex, std::string_view table,
                                 std::string_view column, const Project& p,
                                 const std::vector<std::string>& numbers) {
  KeyCounts out;
  std::set<std::string> wanted;
  for (const std::string& n : numbers) wanted.insert(ucbase::OrderNumberKey(n));
  if (wanted.empty()) return out;
  sql::Args args;
  std::string scope = orgScope("org_id", p, args);
  args.emplace_back(std::vector<std::string>(wanted.begin(), wanted.end()));
  sql::Rows rows = ex.Query(ctx,
                            fmt::format("SELECT {} FROM {} WHERE {} AND UPPER(TRIM({})) IN ?",
                                        column, table, scope, column),
                            args);
  for (const sql::Row& r : rows) {
    // The key is worked out again from the fetched value, because the database's TRIM, UPPER and
    // comparison need not agree with OrderNumberKey; a row whose key is not wanted is left out.
    std::string key = ucbase::OrderNumberKey(r.Get<std::optional<std::string>>(0).value_or(""));
    if (wanted.count(key)) out[key]++;
  }
  return out;
}

// (report type, key) -> the ids of the reports that mention the number.
using ReportMatches = std::map<std::string, std::map<std::string, std::set<uint64_t>>>;

// The ids form a set, so a report that mentions a number both in its own JSON and in several of
// its rows counts once.
void markReportMatch(ReportMatches& m, const std::string& report_type, const std::string& key,
                     uint64_t report_id) {
  m[report_type][key].insert(report_id);
}

// Walks one parsed JSON document and gathers the searched keys it uses. It refers to the caller's
// map and set without copying them, so it must not outlive them.
struct JSONMatch {
  const std::map<std::string, std::string>& numbers;  // key -> number text searched
  const std::set<std::string>& held;                  // keys other projects list
  uint64_t project_id = 0;
  std::set<std::string> found;  // keys

  void matchString(std::string_view text, std::optional<uint64_t> scope) {
    std::vector<std::string> keys;
    // A searched number may itself contain "/", so the whole text is tried first. If "A1/B2" is
    // searched, that key alone is taken; otherwise the slash becomes a line break and the pieces
    // are looked up.
    if (std::string whole = ucbase::OrderNumberKey(text); numbers.count(whole)) {
      keys.push_back(whole);
    } else {
      std::string lines(text);
      for (char& c : lines) {
        if (c == '/') c = '\n';
      }
      for (const std::string& part : ucbase::SplitOrderNumbers(lines)) {
        std::string key = ucbase::OrderNumberKey(part);
        if (numbers.count(key)) keys.push_back(std::move(key));
      }
    }
    for (std::string& key : keys) {
      // Without a project in scope the number counts only when no other project of
      // the organisation lists it.
      if (scope || !held.count(key)) found.insert(std::move(key));
    }
  }

  // The scope is the project that the values belong to, or nothing when unknown. It is passed by
  // value, so a project_id governs its own object and what lies below it, not the neighbours: in
  // [{"project_id":7},{}] the second object keeps the outer scope.
  void walk(const boost::json::value& v, std::optional<uint64_t> scope) {
    if (const boost::json::object* o = v.if_object()) {
      if (const boost::json::value* pid = o->if_contains("project_id")) {
        std::optional<uint64_t> id;
        // The parser may give a number as signed, unsigned or floating, so all three are read.
        // Zero, a negative number, null or a string sets no id, and the outer scope stays in
        // force.
        if (pid->is_int64() && pid->get_int64() > 0) id = static_cast<uint64_t>(pid->get_int64());
        if (pid->is_uint64() && pid->get_uint64() > 0) id = pid->get_uint64();
        // The upper bound lies below 2^64, about 1.845e19, because converting a larger double to
        // uint64_t is undefined. A fraction is cut off: 7.5 is read as 7.
        if (pid->is_double() && pid->get_double() >= 1 && pid->get_double() < 1.8e19) {
          id = static_cast<uint64_t>(pid->get_double());
        }
        if (id) scope = id;
      }
      // Another project's object is left with all it contains, even if a deeper object names this
      // project.
      if (scope && *scope != project_id) return;
      for (const auto& member : *o) {
        // Strings are read here; a value of another kind under these keys is passed over and not
        // walked.
        if (member.key() == "order_number" || member.key() == "order_numbers") {
          if (const boost::json::string* s = member.value().if_string()) {
            matchString(std::string_view(*s), scope);
          }
          continue;
        }
        walk(member.value(), scope);
      }
    } else if (const boost::json::array* a = v.if_array()) {
      for (const auto& e : *a) walk(e, scope);
    }
  }
};

// The keys of the searched numbers that the JSON text uses for this project.
std::set<std::string> matchOrderNumbersInJSON(std::string_view text,
                                              const std::map<std::string, std::string>& numbers,
                                              uint64_t project_id,
                                              std::optional<uint64_t> start_scope,
                                              const std::set<std::string>& held) {
  if (utils::TrimSpace(text).empty()) return {};
  // With an error code, parse reports bad text through ec and does not throw, so one unreadable
  // stored value cannot stop the whole search.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return {};  // a stored text that is no JSON mentions nothing
  JSONMatch m{numbers, held, project_id, {}};
  m.walk(v, start_scope);
  // A plain return would copy, since a member of a local object is not moved on its own.
  return std::move(m.found);
}

ReportMatches countReportOrderNumbers(const Ctx& ctx, sql::Executor& ex, const Project& p,
                                      const std::map<std::string, std::string>& numbers,
                                      const std::set<std::string>& held) {
  ReportMatches out;
  if (numbers.empty()) return out;
  std::vector<std::string> texts;
  for (const auto& [key, text] : numbers) texts.push_back(text);

  // Runs once over the reports' own JSON and once over their separately stored rows, both feeding
  // out. Reports without a project are fetched as well, because objects inside them may name this
  // one; walk settles that.
  auto scan = [&](const std::string& select, std::string_view json_column,
                  std::string_view org_column) {
    // The arguments must follow the placeholders: the project id, the organisation if there is
    // one, then the patterns.
    sql::Args args{p.id};
    std::string scope = orgScope(org_column, p, args);
    likeAnyArgs(args, texts);
    sql::Rows rows = ex.Query(
        ctx,
        select + " WHERE (aggregate_reports.project_id IS NULL OR aggregate_reports.project_id = ?)"
                 " AND " + scope + " AND " + likeAnyCondition(json_column, texts.size()),
        args);
    for (const sql::Row& r : rows) {
      const uint64_t report_id = r.Get<uint64_t>(0);
      const std::string type = r.Get<std::optional<std::string>>(1).value_or("");
      std::optional<uint64_t> report_project = r.Get<std::optional<uint64_t>>(2);
      if (report_project && *report_project == 0) report_project.reset();
      const std::string json = r.Get<std::optional<std::string>>(3).value_or("");
      for (const std::string& key :
           matchOrderNumbersInJSON(json, numbers, p.id, report_project, held)) {
        markReportMatch(out, type, key, report_id);
      }
    }
  };
  scan("SELECT aggregate_reports.id, aggregate_reports.report_type, "
       "aggregate_reports.project_id, aggregate_reports.report_json FROM aggregate_reports",
       "aggregate_reports.report_json", "aggregate_reports.org_id");
  scan("SELECT aggregate_report_rows.report_id, aggregate_reports.report_type, "
       "aggregate_reports.project_id, aggregate_report_rows.row_json FROM aggregate_report_rows "
       "LEFT JOIN aggregate_reports ON aggregate_reports.id = aggregate_report_rows.report_id",
       "aggregate_report_rows.row_json", "aggregate_reports.org_id");
  return out;
}

}  // namespace

void WriteJSON(json::Writer& w, const OrderNumberUsageSource& s) {
  w.BeginObject()
      .Member("key", s.key)
      .Member("label", s.label)
      .Member("count", s.count)
      .Member("unit", s.unit)
      .EndObject();
}

void WriteJSON(json::Writer& w, const OrderNumberUsage& u) {
  w.BeginObject().Member("order_number", u.order_number).Key("sources").BeginArray();
  for (const auto& s : u.sources) WriteJSON(w, s);
  w.EndArray().EndObject();
}

std::vector<OrderNumberUsage> orderNumberUsages(const Ctx& ctx, sql::Executor& ex,
                                                const Project& p,
                                                const std::vector<std::string>& numbers) {
  std::vector<OrderNumberUsage> out;
  if (numbers.empty()) return out;
  std::map<std::string, std::string> by_key;
  // Numbers that share a key keep the last spelling, which serves only for the LIKE search;
  // matches are recorded by key.
  for (const std::string& n : numbers) by_key[ucbase::OrderNumberKey(n)] = n;

  KeyCounts work_logs = countWorkLogOrderNumbers(ctx, ex, p, numbers);
  // Needed before the assets and the reports, which both use it to leave out numbers that another
  // project lists. Work logs need no such step.
  std::set<std::string> held = orderNumbersHeldByOtherProjects(ctx, ex, p, numbers);
  KeyCounts assets = countExactOrderNumbers(ctx, ex, "intangible_assets", "order_number", p, numbers);
  // An asset belongs to this project only when no other project lists its number.
  for (const std::string& key : held) assets.erase(key);
  ReportMatches reports = countReportOrderNumbers(ctx, ex, p, by_key, held);

  // The result follows the order of the given numbers and leaves out the unused ones, so an empty
  // result means that nothing is in use. UpdateProjectOrderNumbers relies on that.
  for (const std::string& n : numbers) {
    const std::string key = ucbase::OrderNumberKey(n);
    OrderNumberUsage u;
    u.order_number = n;
    if (auto it = work_logs.find(key); it != work_logs.end() && it->second > 0) {
      u.sources.push_back({std::string(kWorkLogsKey), "工时记录", it->second, "条"});
    }
    if (auto it = assets.find(key); it != assets.end() && it->second > 0) {
      u.sources.push_back({std::string(kIntangibleAssetsKey), "无形资产登记", it->second, "条"});
    }
    for (const auto& [type, per_key] : reports) {  // the map keeps the types in byte order
      auto it = per_key.find(key);
      if (it == per_key.end() || it->second.empty()) continue;
      u.sources.push_back({std::string(kReportKeyPrefix) + type, constants::ReportTypeName(type),
                           static_cast<int64_t>(it->second.size()), "张"});
    }
    if (!u.sources.empty()) out.push_back(std::move(u));
  }
  return out;
}

// Builds the error and leaves the throwing to the caller. A number with three work logs and one
// asset gives "订单号[A1]已被工时记录 3 条、无形资产登记 1 条填写"; further numbers follow after "；".
ucbase::ValidationError orderNumbersInUseError(const std::vector<OrderNumberUsage>& usages) {
  std::string lines;
  bool any_report = false;
  for (const OrderNumberUsage& u : usages) {
    std::string parts;
    for (const OrderNumberUsageSource& s : u.sources) {
      if (!parts.empty()) parts += "、";
      parts += fmt::format("{} {} {}", s.label, s.count, s.unit);
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test.
      if (s.key.rfind(kReportKeyPrefix, 0) == 0) any_report = true;
    }
    if (!lines.empty()) lines += "；";
    lines += fmt::format("订单号[{}]已被{}填写", u.order_number, parts);
  }
  std::string text = fmt::format("{}，不能删除；请先修改这些单据", lines);
  if (any_report) text += "（已生成的报表需先删除报表）";
  return ucbase::ValidationError(fmt::format("{}，再删除订单号。", text));
}

void ProjectCrud::UpdateProjectOrderNumbers(const Ctx& ctx, uint64_t id, const std::string& text) {
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Locked, so that two edits of one list do not both pass the check on stale text.
    Project p = orm::From<Project>(ctx, tx)
                    .Select("id, org_id, order_numbers")
                    .Where("id = ?", id)
                    .ForUpdate()
                    .First();
    // Old and new lists are compared by key, so a number that was merely respelled, say "a1" to
    // "A1", counts as kept.
    std::set<std::string> kept;
    for (const std::string& n : ucbase::SplitOrderNumbers(text)) kept.insert(ucbase::OrderNumberKey(n));
    std::vector<std::string> removed;
    for (const std::string& n : ucbase::SplitOrderNumbers(p.order_numbers)) {
      if (!kept.count(ucbase::OrderNumberKey(n))) removed.push_back(n);
    }
    // Only dropped numbers are searched for; adding or reordering numbers costs no look-up.
    if (!removed.empty()) {
      std::vector<OrderNumberUsage> used = orderNumberUsages(ctx, tx, p, removed);
      if (!used.empty()) throw orderNumbersInUseError(used);
    }
    // The text is stored as it was given, in the transaction that holds the row lock, so no other
    // edit of the list comes between check and write.
    orm::From<Project>(ctx, tx).Where("id = ?", id).Updates({{"order_numbers", text}});
  });
}

// Reads without a lock, so the answer may be out of date when it is used;
// UpdateProjectOrderNumbers therefore searches again inside its own transaction.
std::vector<OrderNumberUsage> ProjectCrud::OrderNumberUsages(const Ctx& ctx, uint64_t id) {
  // Just the fields the searches read are loaded. A search that needs another one must have it
  // added here and in UpdateProjectOrderNumbers.
  Project p = orm::From<Project>(ctx, db_)
                  .Select("id, org_id, order_numbers")
                  .Where("id = ?", id)
                  .First();
  return orderNumberUsages(ctx, db_, p, ucbase::SplitOrderNumbers(p.order_numbers));
}

}  // namespace tamrel::projectcrud
