// The requisition text a work log proposes from the day's issue documents.
#include <set>

#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::worklogcrud {

// Empty parts are skipped together with their space, so no double blanks arise, and the unit
// follows the quantity directly: " M-02 ", " 铝锭 ", "", 4 and " 块 " give "M-02 铝锭 4块".
std::string formatIssueLine(std::string_view code, std::string_view name, std::string_view spec,
                            const decimal::Decimal& qty, std::string_view unit) {
  std::string out;
  for (std::string_view part : {code, name, spec}) {
    part = utils::TrimSpace(part);
    if (part.empty()) continue;
    out += part;
    out += ' ';
  }
  out += qty.ToString();
  out += utils::TrimSpace(unit);
  return out;
}

MaterialRequisition WorkLogCrud::MaterialRequisitionForDate(const Ctx& ctx,
                                                            std::optional<uint64_t> org_id,
                                                            uint64_t project_id,
                                                            std::string_view work_date) {
  MaterialRequisition r;
  r.work_date = std::string(utils::TrimSpace(work_date));
  // Without a project or a date no query runs; the reply carries the trimmed date, an empty text
  // and the counts untouched.
  if (project_id == 0 || r.work_date.empty()) return r;
  std::set<uint64_t> docs;
  for (const auto& line :
       materialdoccrud::FindIssueLinesByDate(ctx, db_, project_id, r.work_date, org_id)) {
    // The old count decides the line break: none before the first item, one before each later
    // item, so the text never ends in a break.
    if (r.item_count++ > 0) r.text += '\n';
    r.text +=
        formatIssueLine(line.material_code, line.material_name, line.spec, line.qty, line.unit);
    // A set, because a document with several items yields several lines but counts once.
    docs.insert(line.doc_id);
  }
  r.doc_count = static_cast<int64_t>(docs.size());
  return r;
}

void WriteJSON(json::Writer& w, const MaterialRequisition& r) {
  w.BeginObject()
      .Member("work_date", r.work_date)
      .Member("text", r.text)
      .Member("doc_count", r.doc_count)
      .Member("item_count", r.item_count)
      .EndObject();
}

}  // namespace tamrel::worklogcrud
