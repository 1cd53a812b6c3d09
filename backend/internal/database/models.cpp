/*
 * Lists the descriptors of the record types and brings a database's tables in line with them.
 * AutoMigrate is the way in: on SQLite it first runs backfillNotNullDefaults, which walks the list
 * and repairs NULLs in existing rows, and on every dialect it then hands the same list to the
 * mapper's migration. Both passes use AllModels(), so a record type takes part in the migration
 * only once its Schema() is in that list.
 */
#include "internal/database/models.hpp"

#include <fmt/format.h>

#include <set>

#include "internal/model/account_subject.hpp"
#include "internal/model/account_subject_mapping.hpp"
#include "internal/model/ai_analysis.hpp"
#include "internal/model/approval.hpp"
#include "internal/model/archive.hpp"
#include "internal/model/attachment.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/document_template.hpp"
#include "internal/model/form_setting.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/inspection_doc.hpp"
#include "internal/model/intangible_asset.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_document.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/model/report.hpp"
#include "internal/model/sign_token.hpp"
#include "internal/model/work_log.hpp"
#include "platform/orm/migrate.hpp"

namespace tamrel::database {

// The vector holds addresses and owns nothing, so callers must not free the descriptors. Each call
// builds a new vector over them.
std::vector<const orm::TableDesc*> AllModels() {
  using namespace model;  // NOLINT
  // The fixed migration order; the types of the feature subsystems take their places
  // in it as they arrive.
  return {
      &User::Schema(),
      &Role::Schema(),
      &UserRole::Schema(),
      &RoleModulePermission::Schema(),
      &Organization::Schema(),
      &OrganizationUser::Schema(),
      &CodeRule::Schema(),
      &Project::Schema(),
      &ProjectBatch::Schema(),
      &IntangibleAsset::Schema(),
      &UserProjectPermission::Schema(),
      &OrgFormSetting::Schema(),
      &OrgDocumentTemplate::Schema(),
      &DocumentTemplate::Schema(),
      &ProjectSheetState::Schema(),
      &Member::Schema(),
      &Material::Schema(),
      &Equipment::Schema(),
      &Process::Schema(),
      &ProjectMember::Schema(),
      &ProjectBudgetItem::Schema(),
      &ProjectGoalItem::Schema(),
      &ProjectStageTarget::Schema(),
      &ProjectDocument::Schema(),
      &WorkLog::Schema(),
      &WorkLogTask::Schema(),
      &MaterialDoc::Schema(),
      &MaterialDocItem::Schema(),
      &MaterialBomNode::Schema(),
      &ApprovalFlow::Schema(),
      &ApprovalInstance::Schema(),
      &ApprovalRecord::Schema(),
      &AccountSubject::Schema(),
      &AccountSubjectMapping::Schema(),
      &JournalEntry::Schema(),
      &HRMonthlyRecord::Schema(),
      &AIAnalysis::Schema(),
      &AggregateReport::Schema(),
      &AggregateReportRow::Schema(),
      &AggregateReportRowSource::Schema(),
      &Archive::Schema(),
      &ArchiveDocument::Schema(),
      &UserSignToken::Schema(),
      &Attachment::Schema(),
      &InspectionDoc::Schema(),
      &InspectionDocItem::Schema(),
      &CodeLock::Schema(),
  };
}

// One UPDATE runs per qualifying column, so a failure midway leaves the earlier columns filled
// unless the caller has opened a transaction.
void backfillNotNullDefaults(const Ctx& ctx, sql::Executor& db) {
  const sql::Dialect d = db.dialect();
  for (const orm::TableDesc* t : AllModels()) {
    // On a new database no table exists yet, so every model is skipped here and the pass changes
    // nothing.
    if (!orm::HasTable(ctx, db, t->name())) continue;
    // The columns the table really has, which may be fewer than the descriptor lists. An UPDATE
    // naming a column not yet added would fail.
    std::set<std::string> have;
    for (const auto& c : orm::ListColumns(ctx, db, t->name())) have.insert(c.name);
    for (const auto& c : t->columns()) {
      // A nullable column may keep its NULLs, and an auto-increment column gets its numbers from
      // the database.
      if (!c.InDialect(d) || c.IsNullable(d) || c.auto_increment) continue;
      auto def = c.SqlDefault(d);
      if (!def || !have.count(c.name)) continue;
      try {
        // The default goes into the statement as SQL text, not as a bound value, so it must
        // already be a valid SQL expression. The IS NULL condition leaves filled rows alone and
        // makes a second run harmless.
        db.Exec(ctx, "UPDATE " + d.QuoteIdent(t->name()) + " SET " + d.QuoteIdent(c.name) + " = " +
                         *def + " WHERE " + d.QuoteIdent(c.name) + " IS NULL");
      } catch (const Error& e) {
        throw Error::Wrap(fmt::format("backfill {}.{}", t->name(), c.name), e);
      }
    }
  }
}

// The backfill has to come first, so that the mapper's migration meets rows that already satisfy
// the NOT NULL columns.
void AutoMigrate(const Ctx& ctx, sql::Executor& db) {
  if (db.dialect().kind() == orm::kSqlite) backfillNotNullDefaults(ctx, db);
  orm::AutoMigrate(ctx, db, AllModels());
}

}  // namespace tamrel::database
