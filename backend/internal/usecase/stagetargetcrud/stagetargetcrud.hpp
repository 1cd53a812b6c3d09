#pragma once
// The stage targets sheet of a project: the time span and target of each stage. Saving
// replaces the whole sheet.
#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/project_sheet.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::stagetargetcrud {

inline constexpr const char* kSheetType = "stage_targets";

// One line of a save request.
struct StageTargetRow {
  int seq = 0;
  std::string start_time;
  std::string end_time;
  std::string target;
};

class StageTargetCrud {
 public:
  explicit StageTargetCrud(sql::DB& db) : db_(db) {}

  // The project's lines by seq (then id).
  std::vector<model::ProjectStageTarget> FindStageTargets(const Ctx& ctx, uint64_t project_id);
  // Replaces the sheet with the lines as sent, in one transaction.
  void Replace(const Ctx& ctx, uint64_t project_id, const std::vector<StageTargetRow>& rows);

 private:
  sql::DB& db_;
};

inline StageTargetCrud New(sql::DB& db) { return StageTargetCrud(db); }

}  // namespace tamrel::stagetargetcrud
