#pragma once
// What several report generators share: the archive options, the current organisation,
// the generating user's display name, projects and members by id or name, the report
// year, a task's clock-time range, and the decimal constants.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::reporting {

using decimal::Decimal;

// Puts `v` in the order of `less`, which must tell every two records apart (no two
// have equal keys), so that the order is fully determined. A year of journal lines
// or work logs is 10^5 records of many texts: their positions are sorted, and each
// record is moved once.
// The same with the order given on positions in `v`, for keys kept beside the records.
template <typename T, typename LessAt>
void sortRecordsByPosition(std::vector<T>& v, LessAt less_at) {
  std::vector<uint32_t> order(v.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), less_at);
  std::vector<T> out;
  out.reserve(v.size());
  for (uint32_t i : order) out.push_back(std::move(v[i]));
  v = std::move(out);
}

template <typename T, typename Less>
void sortRecordsByKey(std::vector<T>& v, Less less) {
  sortRecordsByPosition(v, [&](uint32_t a, uint32_t b) { return less(v[a], v[b]); });
}

// One stored report offered for binding into an archive.
struct ArchiveReportOption {
  uint64_t id = 0;
  std::string report_type;
  std::string report_type_label;
  std::string report_no;
  std::string project_code;
  std::string project_name;
  std::string period_value;
  std::string expense_type;
  std::string generated_by;
  orm::Time created_at;
  int64_t bindable_count = 0;

  static const orm::Table<ArchiveReportOption>& Schema();
};

// Every stored report of the organisation, newest first, with the count of its PDF and
// image attachments; [] without an organisation.
std::vector<ArchiveReportOption> ListArchiveReportOptions(UseCase& uc, const Ctx& ctx,
                                                          std::optional<uint64_t> org_id);

struct OrganizationHead {
  uint64_t id = 0;
  std::string name;
  std::string credit_code;
};
// The current organisation; without one the validation error "未找到当前公司".
OrganizationHead findOrganization(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);

// The trimmed year, or this year (local clock of the use case) when blank.
std::string normalizeReportYear(const UseCase& uc, std::string_view year);
// True for a four-digit year (the generators refuse others with "年份格式错误").
bool validReportYear(std::string_view year);

// A report of one project shows what its own pages show: the user needs the project's
// grant. Throws kErrNoProjectAccess without one, and kErrProjectNotFound for a project
// that is not (or no longer) the organisation's, also one deleted since it was read.
void requireProjectGrant(UseCase& uc, const Ctx& ctx, uint64_t user_id, uint64_t org_id,
                         uint64_t project_id);

// The user's trimmed name, else trimmed account; a missing user: kErrNotFound.
std::string findUserName(UseCase& uc, const Ctx& ctx, uint64_t user_id);

// The organisation's projects among the ids, by id; no ids: no read.
std::map<uint64_t, model::Project> findOrgProjects(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                                   const std::vector<uint64_t>& project_ids);

struct memberDirectoryRow {
  uint64_t ID = 0;
  std::string Code;
  std::string Position;
  std::string Name;  // trimmed
};
// The organisation's members by trimmed name (the lowest id per name); no names: no read.
std::map<std::string, memberDirectoryRow, std::less<>> findMemberDirectoryByName(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
    const std::vector<std::string>& names);

// "08:30-12:00"; the end alone when the start is blank; the start alone when the end is.
std::string buildTimeRange(std::string_view start, std::string_view end);

// Decimal constants shared by the generators.
const Decimal& kDecimal08();      // 0.8
const Decimal& kDecimal01();      // 0.1
const Decimal& kDecimal09();      // 0.9
const Decimal& kDecimalTwoThirds();  // 2 ÷ 3 at 16 places
const Decimal& kDecimal100();
const Decimal& kDecimal10000();
// Places of every division in the reports (rounded half away from zero).
inline constexpr int32_t kDivisionPlaces = 16;

}  // namespace tamrel::reporting
