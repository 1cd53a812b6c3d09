#pragma once
// The R&D projects of the organisations: list, options, create, read, update, status,
// delete, the access question the project gates ask, the project import and the CSV
// downloads of the list.
//
// Reaching a project needs an authorised grant row of the user in
// user_project_permissions; no account, role or module is exempt. The operations that
// take a project id (FindProject, UpdateProject, UpdateProjectStatus, TemplateKey,
// DeleteProject) check neither organisation nor grant: their callers pass the project
// through the access gate first.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/project.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectcrud {

// ---------------------------------------------------------------------------------------
// Fixed tables

inline constexpr std::string_view kStatusApplying = "applying";
inline constexpr std::string_view kStatusImplementing = "implementing";
inline constexpr std::string_view kStatusAccepting = "accepting";
inline constexpr std::string_view kStatusAccepted = "accepted";

// The trimmed text; a key or label of the four statuses becomes its key; any other text
// stays as it is (trimmed).
std::string normalizeProjectStatus(std::string_view status);
// The key of an alias (the keys, the labels, and "" for "applying"); nothing otherwise.
std::optional<std::string> statusKeyOf(std::string_view trimmed);
// The Chinese label of a key; the text itself for any other text.
std::string statusLabel(std::string_view status);

// 项目级别, 项目领域 and 项目类型, in the order users see them.
const std::vector<std::string>& levelSet();
const std::vector<std::string>& fieldSet();
const std::vector<std::string>& typeSet();

// ---------------------------------------------------------------------------------------
// Shapes

// A list row: every project column, then owner_name and has_access.
struct ProjectDTO {
  model::Project project;
  std::string owner_name;
  bool has_access = false;
};
void WriteJSON(json::Writer& w, const ProjectDTO& p);

// One project: every column, then owner_name.
struct ProjectDetail {
  model::Project project;
  std::string owner_name;
};
void WriteJSON(json::Writer& w, const ProjectDetail& p);

struct ProjectOption {
  uint64_t id = 0;
  std::string code;
  std::string name;
  std::optional<uint64_t> org_id;
};
void WriteJSON(json::Writer& w, const ProjectOption& p);

struct ProjectPage {
  std::vector<ProjectDTO> items;
  int64_t total = 0;
};
struct OptionPage {
  std::vector<ProjectOption> items;
  int64_t total = 0;
};

// What users type for a project, the same on create and update.
struct ProjectFields {
  std::string name, apply_unit, credit_code, province, city, district, address;
  std::string apply_category;  // level values joined by ","
  decimal::Decimal budget;
  std::string field_type;  // field values joined by ","
  std::string project_type;
  std::optional<uint64_t> owner_id;
  std::string start_time, end_time, description;
};

struct CreateProjectInput : ProjectFields {
  std::optional<uint64_t> org_id;
  uint64_t creator_user_id = 0;  // 0 when unknown
  std::string template_key;
  std::string status;
  std::string other_participating_units, expected_papers_patents;
};

struct UpdateProjectInput : ProjectFields {
  // Absent keeps the stored text; present (also "") replaces it.
  std::optional<std::string> other_participating_units, expected_papers_patents;
};

using ProjectAccess = ucbase::ProjectAccess;

struct ImportProjectsInput {
  uint64_t org_id = 0;
  uint64_t creator_user_id = 0;
  std::string template_key;
  std::string file_name;
  std::string file_bytes;
};
struct ImportProjectsResult {
  int64_t imported_count = 0;
};
void WriteJSON(json::Writer& w, const ImportProjectsResult& r);

// Where one order number of a project is used: "work_logs" (工时记录),
// "intangible_assets" (无形资产登记) or "report:<type>" (the report type's title).
struct OrderNumberUsageSource {
  std::string key;
  std::string label;
  int64_t count = 0;  // at least 1
  std::string unit;   // "条" or "张"
};
// A number in use, as the project's list writes it; its sources are never empty.
struct OrderNumberUsage {
  std::string order_number;
  std::vector<OrderNumberUsageSource> sources;
};
void WriteJSON(json::Writer& w, const OrderNumberUsageSource& s);
void WriteJSON(json::Writer& w, const OrderNumberUsage& u);

// One form of the catalogue over many projects: the sheet's name, its column titles and
// its data rows (one cell per column; the header row is not among them).
struct ProjectFormExport {
  std::string sheet_name;
  std::vector<std::string> headers;
  std::vector<std::vector<ucbase::XLSXCell>> rows;
};

// ---------------------------------------------------------------------------------------
// The use case

class ProjectCrud {
 public:
  explicit ProjectCrud(sql::DB& db) : db_(db) {}

  // The page of projects the user is granted (or, with project_scope_all, every project
  // of the organisation, has_access marking the granted ones); nothing without an
  // organisation. Filters "status" (a label filters by its key) and "keyword" (code or
  // name contains).
  ProjectPage FindProjects(const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id,
                           const ucbase::ListQuery& lq);
  // The same rows without paging; has_access is false in every row.
  std::vector<ProjectDTO> ExportProjects(const Ctx& ctx, uint64_t user_id,
                                         std::optional<uint64_t> org_id,
                                         const ucbase::ListQuery& lq);
  // Every project of the named organisations, else of the current one; nothing with
  // neither. No grant is needed.
  OptionPage FindProjectOptions(const Ctx& ctx, std::optional<uint64_t> org_id,
                                const std::vector<uint64_t>& org_ids, const ucbase::ListQuery& lq);

  // Numbers the project with the organisation's "project" code rule and grants it to its
  // creator, in one transaction retried on code clashes.
  model::Project CreateProject(const Ctx& ctx, const CreateProjectInput& in);
  // Throws orm::kErrRecordNotFound when there is no such project.
  ProjectDetail FindProject(const Ctx& ctx, uint64_t id);
  // Code, status, template key, order numbers, organisation and creator are kept.
  model::Project UpdateProject(const Ctx& ctx, uint64_t id, const UpdateProjectInput& in);
  // ValidationError "请选择项目状态" for a blank status.
  model::Project UpdateProjectStatus(const Ctx& ctx, uint64_t id, std::string_view status);
  // The projects and their grants, in one transaction; the records that refer to them stay.
  void DeleteProject(const Ctx& ctx, const std::vector<uint64_t>& ids);
  std::string TemplateKey(const Ctx& ctx, uint64_t id);
  // The project_id of the work log; orm::kErrRecordNotFound when there is no such log.
  uint64_t ProjectIDByWorkLogID(const Ctx& ctx, uint64_t log_id);

  // Whether the user may reach the project under the organisation: forbidden without an
  // organisation or grant, not found for a missing project or one of another (or no)
  // organisation. Read errors other than a missing row propagate.
  ProjectAccess CheckProjectAccess(const Ctx& ctx, uint64_t user_id,
                                   std::optional<uint64_t> org_id, uint64_t project_id);

  // The project of a material document, of a material-document item (through its
  // document) and of an inspection document, by primary key alone: organisations and
  // grants are the gates' business. orm::kErrRecordNotFound for a missing row.
  uint64_t ProjectIDByMaterialDocID(const Ctx& ctx, uint64_t id);
  uint64_t ProjectIDByMaterialDocItemID(const Ctx& ctx, uint64_t item_id);
  uint64_t ProjectIDByInspectionDocID(const Ctx& ctx, uint64_t id);
  // The project of a project document, likewise.
  uint64_t ProjectIDByDocumentID(const Ctx& ctx, uint64_t id);

  // The whole file checked, then every project written in one transaction, or none.
  ImportProjectsResult ImportProjects(const Ctx& ctx, const ImportProjectsInput& in);

  // Replaces the project's order-number text exactly as given, unless a number that
  // the new text drops (by trimmed, upper-cased key) is still used: then nothing is
  // written and the ValidationError names every use. Throws orm::kErrRecordNotFound
  // for a missing project.
  void UpdateProjectOrderNumbers(const Ctx& ctx, uint64_t id, const std::string& text);
  // The uses of each of the project's numbers, in list order; unused numbers left out.
  std::vector<OrderNumberUsage> OrderNumberUsages(const Ctx& ctx, uint64_t id);

  // One form (catalogue code) over the projects the list query selects, the dated forms
  // over the inclusive window [start_date, end_date]. ValidationError
  // "不支持的表单，请重新选择" for a code outside the catalogue and "该表单需要选择时间段"
  // for a dated form without both dates; read errors propagate.
  ProjectFormExport BuildProjectFormExport(const Ctx& ctx, uint64_t user_id,
                                           std::optional<uint64_t> org_id,
                                           std::string_view form_code, std::string_view start_date,
                                           const ucbase::ListQuery& lq, std::string_view end_date,
                                           size_t batch_rows = 0);
  // The same export for replies that are written while they are read: the sheet's name
  // and headers (no rows; nothing read, the same refusals), then the rows handed to `fn`
  // in order, at most `max_rows` of them (0: all), the documents of the dated forms read
  // `batch_rows` at a time (0: the usual batch); gives the number of rows handed on.
  ProjectFormExport ProjectFormExportHead(const Ctx& ctx, std::string_view form_code,
                                          std::string_view start_date, std::string_view end_date);
  int64_t EachProjectFormExportRow(const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id,
                                   std::string_view form_code, std::string_view start_date,
                                   const ucbase::ListQuery& lq, std::string_view end_date,
                                   const std::function<void(std::vector<ucbase::XLSXCell>&)>& fn,
                                   size_t max_rows = 0, size_t batch_rows = 0);

  sql::DB& db() const { return db_; }

 private:
  std::vector<ProjectDTO> withOwnerNames(const Ctx& ctx, std::vector<model::Project> rows);

  sql::DB& db_;
};

inline ProjectCrud New(sql::DB& db) { return ProjectCrud(db); }

// The uses of the given numbers of the project (id, org_id and order_numbers read), in
// the order given, numbers without use left out. Reads work logs, intangible assets and
// stored reports; a number counts for an asset, or for a report without project, only
// when no other project of the organisation lists it.
std::vector<OrderNumberUsage> orderNumberUsages(const Ctx& ctx, sql::Executor& ex,
                                                const model::Project& p,
                                                const std::vector<std::string>& numbers);
// The refusal of a change that would drop the numbers of `usages`.
ucbase::ValidationError orderNumbersInUseError(const std::vector<OrderNumberUsage>& usages);

// The bytes of the CSV export of the rows and of the empty import template (BOM, LF).
std::string buildProjectExportCSV(const std::vector<ProjectDTO>& rows);
std::string buildProjectImportTemplateCSV();

}  // namespace tamrel::projectcrud
