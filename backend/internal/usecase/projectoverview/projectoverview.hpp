#pragma once
// The overview of one project: counts of its sheets, work logs and their signing,
// documents and material and inspection documents, a time line of its records, and the
// material over-issue analysis. Read through the features' own use cases; it does not
// check access (the caller does).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/model/project_document.hpp"
#include "internal/usecase/inspectiondoccrud/inspectiondoccrud.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/projectbudgetcrud/projectbudgetcrud.hpp"
#include "internal/usecase/projectgoalcrud/projectgoalcrud.hpp"
#include "internal/usecase/projectmembercrud/projectmembercrud.hpp"
#include "internal/usecase/stagetargetcrud/stagetargetcrud.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectoverview {

using decimal::Decimal;

struct WorkLogCounts {
  int64_t total = 0;
  int64_t effective = 0;
  Decimal hours;  // every task row of every log, whatever its status
};

struct UnsignedSigner {
  uint64_t log_id = 0;
  std::string code;
  std::string work_date;
  std::string signer_name;
};

struct SigningCounts {
  int64_t total = 0;  // signers of the effective logs
  int64_t signed_count = 0;
  std::vector<UnsignedSigner> unsigned_signers;
};

struct SheetCounts {
  int64_t rows = 0;
  Decimal total;
};

struct Counts {
  int64_t members = 0;
  WorkLogCounts work_logs;
  SigningCounts signing;
  int64_t stage_targets = 0;
  int64_t goals = 0;
  int64_t final_goals = 0;
  int64_t inspection_docs = 0;
  SheetCounts budget;
  SheetCounts final_budget;
  std::map<std::string, int64_t> material_docs;  // always the four types
  std::map<std::string, int64_t> documents;      // only categories with documents
};

struct Event {
  std::string date;
  std::string kind;
  std::string category;  // left out of the JSON when empty
};

struct OverviewDTO {
  Counts counts;
  std::vector<Event> events;
  materialdoccrud::MaterialOverIssueAnalysis over_issue;
};

void WriteJSON(json::Writer& w, const OverviewDTO& o);

// The project's documents, newest first.
using DocumentSource = std::function<std::vector<model::ProjectDocument>(const Ctx&, uint64_t)>;
// The documents read from their table (created_at, then id, descending).
DocumentSource DocumentsFromTable(sql::DB& db);

class UseCase {
 public:
  UseCase(projectmembercrud::ProjectMemberCrud& members, worklogcrud::WorkLogCrud& work_logs,
          stagetargetcrud::StageTargetCrud& stage_targets, projectgoalcrud::ProjectGoalCrud& goals,
          projectbudgetcrud::ProjectBudgetCrud& budgets, DocumentSource documents,
          materialdoccrud::MaterialDocCrud& material_docs,
          inspectiondoccrud::InspectionDocCrud& inspection_docs)
      : members_(members),
        work_logs_(work_logs),
        stage_targets_(stage_targets),
        goals_(goals),
        budgets_(budgets),
        documents_(std::move(documents)),
        material_docs_(material_docs),
        inspection_docs_(inspection_docs) {}

  OverviewDTO Summary(const Ctx& ctx, uint64_t project_id);

 private:
  projectmembercrud::ProjectMemberCrud& members_;
  worklogcrud::WorkLogCrud& work_logs_;
  stagetargetcrud::StageTargetCrud& stage_targets_;
  projectgoalcrud::ProjectGoalCrud& goals_;
  projectbudgetcrud::ProjectBudgetCrud& budgets_;
  DocumentSource documents_;
  materialdoccrud::MaterialDocCrud& material_docs_;
  inspectiondoccrud::InspectionDocCrud& inspection_docs_;
};

}  // namespace tamrel::projectoverview
