#pragma once
// The form export: one form of the catalogue over every project the user may see, as the
// rows of one sheet. Every builder reads each table of its form once for all projects,
// bound to the project list's own query, and lays the rows out in project order (code,
// then id).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/project.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "platform/base/ctx.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectcrud {

// The projects of the list (organisation, grant, "status" and "keyword" filters), without
// order; the form export narrows it to "projects.id".
orm::Query<model::Project> baseProjectQuery(const Ctx& ctx, sql::Executor& ex, uint64_t user_id,
                                            std::optional<uint64_t> org_id,
                                            const ucbase::ListQuery& lq);

// What one builder reads its rows with: "<column> IN (<project ids>)" and the projects
// in output order.
struct FormExportScope {
  std::vector<ProjectDTO> projects;
  std::string subquery;  // "SELECT projects.id FROM ..." with "?" placeholders
  sql::Args args;
  // "<column> IN (<subquery>)" with the subquery's arguments.
  orm::Cond In(std::string_view column) const;
};

// The six forms whose records are dated and that need a date window.
bool IsDatedForm(std::string_view code);

// Each element trimmed, the empty ones dropped, the rest joined by `separator`.
std::string joinNonEmpty(std::string_view separator, const std::vector<std::string>& texts);
// The texts of a JSON array of strings; anything else (blank, other JSON, broken text)
// gives none.
std::vector<std::string> decodeStringList(std::string_view text);
// Plain text from the rich text of the editor: line breaks and closed blocks become line
// feeds, other tags go, character references are decoded, line ends are stripped and at
// most one empty line is kept between texts.
std::string richTextToPlain(std::string_view text);

// "draft" 草稿, "effective" 已生效, anything else as stored.
std::string documentStatusLabel(std::string_view status);

// The builders, one per kind of form; each gives headers and rows, without sheet name.
using DateWindow = std::pair<std::string, std::string>;  // start, end (inclusive)

ProjectFormExport buildApplicationFormExport(const FormExportScope& scope);
ProjectFormExport buildMemberFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope);
ProjectFormExport buildBudgetFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                                        std::string_view sheet_type);
ProjectFormExport buildStageTargetFormExport(const Ctx& ctx, sql::DB& db,
                                             const FormExportScope& scope);
ProjectFormExport buildGoalFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                                      std::string_view sheet_type, bool final_sheet);
ProjectFormExport buildEstimateFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope);
// The dated forms, whose rows grow with the window: their headers, and their rows handed
// to `fn` while the documents are read in batches of `batch_rows` (0: the usual batch)
// along the export's order.
using FormRowFn = std::function<void(std::vector<ucbase::XLSXCell>&)>;
std::vector<std::string> materialDocFormHeaders(std::string_view doc_type);
void eachMaterialDocFormRow(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                            std::string_view doc_type, const DateWindow& window,
                            const FormRowFn& fn, size_t batch_rows);
std::vector<std::string> inspectionDocFormHeaders();
void eachInspectionDocFormRow(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                              const DateWindow& window, const FormRowFn& fn, size_t batch_rows);
std::vector<std::string> workLogFormHeaders();
void eachWorkLogFormRow(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                        const DateWindow& window, const FormRowFn& fn, size_t batch_rows);

// A text cell of the trimmed text.
ucbase::XLSXCell textCell(std::string_view text);
// A number cell of a whole number.
ucbase::XLSXCell integerCell(int64_t v);
// The cells every row of a form begins with: the project's code and name.
std::vector<ucbase::XLSXCell> openingCells(const ProjectDTO& p);

// Rows grouped by the id in `parent`, each group in read order.
template <typename T>
std::map<uint64_t, std::vector<T>> ByParent(std::vector<T> rows, uint64_t T::*parent) {
  std::map<uint64_t, std::vector<T>> out;
  for (T& r : rows) out[r.*parent].push_back(std::move(r));
  return out;
}
// Rows of one table grouped by project id, each group in read order.
template <typename T>
std::map<uint64_t, std::vector<T>> ByProject(std::vector<T> rows) {
  return ByParent(std::move(rows), &T::project_id);
}

}  // namespace tamrel::projectcrud
