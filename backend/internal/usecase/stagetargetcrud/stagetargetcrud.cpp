/*
 * Reads and saves one project's rows of a single sheet type; both paths use kSheetType, so the
 * read finds what a save wrote.
 */
#include "internal/usecase/stagetargetcrud/stagetargetcrud.hpp"

#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::stagetargetcrud {

using model::ProjectStageTarget;

std::vector<ProjectStageTarget> StageTargetCrud::FindStageTargets(const Ctx& ctx,
                                                                  uint64_t project_id) {
  // Lines sent with equal seq are told apart by id, which keeps their order the same from read to
  // read.
  return orm::From<ProjectStageTarget>(ctx, db_)
      .Where("project_id = ? AND sheet_type = ?", project_id, std::string(kSheetType))
      .Order("seq asc, id asc")
      .Find();
}

void StageTargetCrud::Replace(const Ctx& ctx, uint64_t project_id,
                              const std::vector<StageTargetRow>& rows) {
  std::vector<ProjectStageTarget> items;
  items.reserve(rows.size());
  for (const StageTargetRow& r : rows) {
    ProjectStageTarget item;
    // Project and sheet type come from here, since a request line carries neither.
    item.project_id = project_id;
    item.sheet_type = kSheetType;
    item.seq = r.seq;
    item.start_time = r.start_time;
    item.end_time = r.end_time;
    item.target = r.target;
    items.push_back(std::move(item));
  }
  // Reached for an empty request too, with no items.
  sheetutil::ReplaceRows(ctx, db_, project_id, kSheetType, std::move(items));
}

}  // namespace tamrel::stagetargetcrud
