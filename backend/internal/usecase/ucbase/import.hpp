#pragma once
// What the spreadsheet imports share: the entry check, finding the project a row names
// (by name or by customer order number), the per-row access check, import dates, order
// numbers, id lists typed as text and byte counts shown to users.
//
//   ucbase::ValidateImportInput(org_id, bytes);           // throws ValidationError
//   ucbase::ProjectLookup projects{tx, org_id};
//   ucbase::ProjectAccessChecker access{tx, user_id, org_id};
//   auto p = projects.ByName(ctx, row.project_name);
//   access.Ensure(ctx, p ? &*p : nullptr, row_no);        // throws ValidationError
//
// The two caches belong to one import in one request; they are not shared.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/project.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

// Refuses an import without a current organisation (org_id 0) with "未找到当前公司，无法导入",
// then an empty file with "导入文件不能为空".
void ValidateImportInput(uint64_t org_id, std::string_view file);

// The project of the organisation with exactly that (trimmed) name; ValidationError
// "项目[<name>]不存在，不能导入" when there is none. Read errors propagate.
model::Project FindProjectByName(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                 std::string_view name);

// The organisation's projects (id, org_id, name, order_numbers only) as one import asks
// for them, with its answers remembered.
struct ProjectLookup {
  sql::Executor& DB;
  uint64_t OrgID = 0;
  std::map<std::string, std::optional<model::Project>, std::less<>> ByNameCache{};
  // Normalised order number to the projects holding it, ascending id; built on first use.
  std::optional<std::map<std::string, std::vector<model::Project>, std::less<>>> ByOrderNumberIndex{};

  // The project of that trimmed name, nothing for a blank name or no such project (misses
  // are remembered too). Read errors propagate and are not remembered.
  std::optional<model::Project> ByName(const Ctx& ctx, std::string_view name);
  // The projects holding the already normalised order number; empty when none.
  std::vector<model::Project> ByOrderNumber(const Ctx& ctx, std::string_view normalized);
};

// The one project of `found` for the order number as the row gave it; ValidationError
// for none ("订单号[%s]未匹配到项目，请先在项目档案里维护该订单号") and for several
// ("订单号[%s]同时匹配到项目[%s]，不能导入", names joined by "、").
model::Project MatchProjectByOrderNumber(const std::vector<model::Project>& found,
                                         std::string_view order_number);

// True when the user holds an authorised grant for the project and the project belongs
// to the organisation. No account is exempt.
bool HasProjectAccess(const Ctx& ctx, sql::Executor& ex, uint64_t user_id, uint64_t org_id,
                      uint64_t project_id);

enum class ProjectAccess : int { kAllowed = 0, kForbidden = 1, kNotFound = 2 };

// Whether the user may reach the project under the organisation: kNotFound for a project
// that is not there or not the organisation's, kForbidden without an authorised grant.
// The project and the grant are read by one statement, so that a project deleted while
// it is checked (its grants go with it) is never taken for one the user may not see.
ProjectAccess ProjectAccessOf(const Ctx& ctx, sql::Executor& ex, uint64_t user_id,
                              uint64_t org_id, uint64_t project_id);

// HasProjectAccess per project for one import, remembered per project id.
struct ProjectAccessChecker {
  sql::Executor& DB;
  uint64_t UserID = 0;
  uint64_t OrgID = 0;
  std::map<uint64_t, bool> Cache{};

  // No project passes; a project without access fails with ValidationError
  // "第<row>行项目[<name>]你没有访问权限，不能导入".
  void Ensure(const Ctx& ctx, const model::Project* project, int row_no);
};

// The numbers of an order-number list: cut at line breaks, ",", ";", "、", "，" and "；",
// trimmed, empty pieces and exact repeats dropped, in order of first appearance.
std::vector<std::string> SplitOrderNumbers(std::string_view text);
// Trimmed, spaces, tabs, "-", ".", "/", "\" and "_" removed, upper-cased: the form an
// import row's number is matched in.
std::string NormalizeOrderNumber(std::string_view text);
// Trimmed and upper-cased: the form numbers are matched in between records.
std::string OrderNumberKey(std::string_view text);

// A date typed into a spreadsheet as YYYY-MM-DD: year-month-day with "-", "/" or "."
// (one- or two-digit month and day), eight digits, or a serial number between 20000 and
// 2958465 (thousands commas allowed; the time of day dropped). Anything else comes back
// trimmed, for the caller to judge.
std::string NormalizeImportDate(std::string_view text);

// YYYY-MM-DD of a four-digit year, month and day of one or two digits, separated by the
// same "-", "/" or "." twice; nothing for other texts and for days the calendar lacks.
std::optional<std::string> ParseSeparatedDate(std::string_view text);
// A calendar date written exactly YYYY-MM-DD (two-digit month and day).
bool IsISODate(std::string_view text);
// The YYYY-MM-DD day of a spreadsheet serial (the fraction, the time of day, dropped).
std::string SerialDate(double serial);

// The UTC time of a spreadsheet serial: days after 1899-12-30, the fraction the time of
// day (cut to whole nanoseconds).
std::chrono::system_clock::time_point ExcelSerialDateTime(double serial);

// The decimal ids of a comma-separated text, in order, repeats kept; pieces that do not
// read are skipped.
std::vector<uint64_t> ParseIDList(std::string_view text);

// "%d B" below 1024, else "%.1f KB|MB|GB|TB".
std::string FormatFileSize(int64_t bytes);

}  // namespace tamrel::ucbase
