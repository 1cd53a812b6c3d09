// The archive options and the lookups the generators share.
#include "internal/usecase/reporting/lookup.hpp"

#include <fmt/format.h>

#include <ctime>

#include "internal/constants/type.hpp"
#include "internal/model/attachment.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {

// The options are assembled in memory by ListArchiveReportOptions from AggregateReport headers;
// this mapping names their fields.
const orm::Table<ArchiveReportOption>& ArchiveReportOption::Schema() {
  // clang-format off
  static const auto t = orm::Table<ArchiveReportOption>("archive_report_options")
      .Col("id", &ArchiveReportOption::id)
      .Col("report_type", &ArchiveReportOption::report_type)
      .Col("report_type_label", &ArchiveReportOption::report_type_label)
      .Col("report_no", &ArchiveReportOption::report_no)
      .Col("project_code", &ArchiveReportOption::project_code)
      .Col("project_name", &ArchiveReportOption::project_name)
      .Col("period_value", &ArchiveReportOption::period_value)
      .Col("expense_type", &ArchiveReportOption::expense_type)
      .Col("generated_by", &ArchiveReportOption::generated_by)
      .Col("created_at", &ArchiveReportOption::created_at)
      .Col("bindable_count", &ArchiveReportOption::bindable_count);
  // clang-format on
  return t;
}

std::vector<ArchiveReportOption> ListArchiveReportOptions(UseCase& uc, const Ctx& ctx,
                                                          std::optional<uint64_t> org_id) {
  if (!org_id || *org_id == 0) return {};
  // The id breaks ties between reports created at the same moment, so the list keeps a stable
  // order.
  std::vector<AggregateReport> headers = orm::From<AggregateReport>(ctx, uc.db())
                                             .Where("org_id = ?", *org_id)
                                             .Order("created_at desc, id desc")
                                             .Find();
  if (headers.empty()) return {};
  // The ids are gathered so that the attachments of the whole list come from one call instead of
  // one per report.
  std::vector<uint64_t> ids;
  ids.reserve(headers.size());
  for (const AggregateReport& h : headers) ids.push_back(h.id);
  std::map<uint64_t, int64_t> counts;
  for (const model::Attachment& a :
       attachmentcrud::ListByOwners(ctx, uc.db(), kAttachmentOwnerReport, ids, *org_id)) {
    // An empty file type means the attachment cannot be bound, so it is not counted. A report with
    // two bindable files and one other gets 2.
    if (!attachmentcrud::BindableDocumentFileType(a.name, a.file_url).empty()) ++counts[a.owner_id];
  }
  std::vector<ArchiveReportOption> out;
  out.reserve(headers.size());
  for (const AggregateReport& h : headers) {
    ArchiveReportOption& o = out.emplace_back();
    o.id = h.id;
    o.report_type = h.report_type;
    o.report_type_label = constants::ReportTypeName(h.report_type);
    o.report_no = h.report_no;
    o.project_code = h.project_code;
    o.project_name = h.project_name;
    o.period_value = h.period_value;
    o.expense_type = h.expense_type;
    o.generated_by = h.generated_by;
    o.created_at = h.created_at;
    // Reports without a bindable attachment have no entry in `counts` and show 0.
    auto it = counts.find(h.id);
    o.bindable_count = it == counts.end() ? 0 : it->second;
  }
  return out;
}

OrganizationHead findOrganization(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("未找到当前公司");
  model::Organization o =
      orm::From<model::Organization>(ctx, uc.db()).Where("id = ?", *org_id).First();
  return {o.id, o.name, o.credit_code};
}

// Only a blank year is replaced; other text is returned trimmed but unchecked, so "24" comes back
// as "24" and is left for validReportYear to refuse.
std::string normalizeReportYear(const UseCase& uc, std::string_view year) {
  std::string y(utils::TrimSpace(year));
  if (!y.empty()) return y;
  const std::time_t tt = std::chrono::system_clock::to_time_t(uc.Now());
  std::tm tm{};
  // localtime_r writes into the caller's buffer, whereas localtime shares a static one between
  // threads.
  localtime_r(&tt, &tm);
  // tm_year counts from 1900, so 124 becomes "2024".
  return fmt::format("{:04d}", tm.tm_year + 1900);
}

bool validReportYear(std::string_view year) {
  // The length is in bytes and the loop accepts ASCII digits only, so full-width digits are
  // refused.
  if (year.size() != 4) return false;
  for (char ch : year) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

void requireProjectGrant(UseCase& uc, const Ctx& ctx, uint64_t user_id, uint64_t org_id,
                         uint64_t project_id) {
  // Only kAllowed returns. kForbidden leaves the switch and reaches the throw below it, as would a
  // value not listed here, so access is refused by default.
  switch (ucbase::ProjectAccessOf(ctx, uc.db(), user_id, org_id, project_id)) {
    case ucbase::ProjectAccess::kAllowed:
      return;
    case ucbase::ProjectAccess::kNotFound:
      throw Error(kErrProjectNotFound);
    case ucbase::ProjectAccess::kForbidden:
      break;
  }
  throw Error(kErrNoProjectAccess);
}

std::string findUserName(UseCase& uc, const Ctx& ctx, uint64_t user_id) {
  model::User u = orm::From<model::User>(ctx, uc.db()).Where("id = ?", user_id).First();
  std::string name(utils::TrimSpace(u.name));
  // The account stands in for a blank name; the result is empty only when both are blank.
  return name.empty() ? std::string(utils::TrimSpace(u.account)) : name;
}

std::map<uint64_t, model::Project> findOrgProjects(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                                   const std::vector<uint64_t>& project_ids) {
  std::map<uint64_t, model::Project> out;
  if (project_ids.empty()) return out;
  // Filtering by organisation as well as id drops ids that belong to another organisation, so a
  // requested id may be absent from the result and callers must look it up with care.
  for (model::Project& p : orm::From<model::Project>(ctx, uc.db())
                               .Where("org_id = ? AND id IN ?", org_id, project_ids)
                               .Find()) {
    // The id is copied out before the project is moved, so the key does not depend on the
    // moved-from record.
    const uint64_t id = p.id;
    out.emplace(id, std::move(p));
  }
  return out;
}

std::map<std::string, memberDirectoryRow, std::less<>> findMemberDirectoryByName(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
    const std::vector<std::string>& names) {
  std::map<std::string, memberDirectoryRow, std::less<>> out;
  if (names.empty()) return out;
  ucbase::MemberDirectory dir = ucbase::LoadMemberDirectory(ctx, uc.db(), org_id, {}, names);
  for (const auto& [name, m] : dir.ByName) out[name] = {m.ID, m.Code, m.Position, m.Name};
  return out;
}

// When both ends are blank the first test returns the blank end, so the result is empty and no
// lone hyphen appears.
std::string buildTimeRange(std::string_view start, std::string_view end) {
  const std::string_view s = utils::TrimSpace(start), e = utils::TrimSpace(end);
  if (s.empty()) return std::string(e);
  if (e.empty()) return std::string(s);
  return fmt::format("{}-{}", s, e);
}

// This and the constants below are function-local statics: created on first use, which is
// thread-safe in C++, and usable from other files' static initialisers without depending on
// initialisation order.
const Decimal& kDecimal08() {
  static const Decimal d = Decimal::FromScaled(8, 1);
  return d;
}
const Decimal& kDecimal01() {
  static const Decimal d = Decimal::FromScaled(1, 1);
  return d;
}
const Decimal& kDecimal09() {
  static const Decimal d = Decimal::FromScaled(9, 1);
  return d;
}
const Decimal& kDecimalTwoThirds() {
  // Gives 0.6666666666666667, not an exact two thirds; multiplying by it carries that last-place
  // rounding along, so 3 times it is 2.0000000000000001.
  static const Decimal d = Decimal(2).Div(Decimal(3), kDivisionPlaces);
  return d;
}
const Decimal& kDecimal100() {
  static const Decimal d(100);
  return d;
}
const Decimal& kDecimal10000() {
  static const Decimal d(10000);
  return d;
}

}  // namespace tamrel::reporting
