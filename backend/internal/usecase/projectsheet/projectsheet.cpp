/*
 * Moves a project sheet between draft and effective and stores the result. Reads go through
 * GetState, which answers with a made-up draft when no row exists, while the changes all run
 * through ChangeStored: check the type, load the row in a transaction, let a callback refuse or
 * alter it, save. A refusal is a thrown error, so it leaves before the save. Rows come into being
 * with the first effect alone.
 */
#include "internal/usecase/projectsheet/projectsheet.hpp"

#include <optional>

#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectsheet {
namespace {

using model::ProjectSheetState;

void CheckSheetType(std::string_view sheet_type) {
  if (!sheetutil::IsSheetType(sheet_type)) throw Error(kErrInvalidSheetType);
}

// Takes an Executor so that the same query serves a plain read on the database and a read inside a
// transaction.
std::optional<ProjectSheetState> FindState(const Ctx& ctx, sql::Executor& ex,
                                           uint64_t project_id, std::string_view sheet_type) {
  return orm::From<ProjectSheetState>(ctx, ex)
      .Where("project_id = ? AND sheet_type = ?", project_id, std::string(sheet_type))
      .FirstOptional();
}

// Loads the stored state in a transaction, lets `change` refuse or alter it, saves it.
template <typename F>
ProjectSheetState ChangeStored(const Ctx& ctx, sql::DB& db, uint64_t project_id,
                               std::string_view sheet_type, F&& change) {
  // Checked before the transaction opens, so an unknown type costs no database work.
  CheckSheetType(sheet_type);
  return db.Transaction(ctx, [&](sql::Tx& tx) {
    std::optional<ProjectSheetState> row = FindState(ctx, tx, project_id, sheet_type);
    // The callback gets the optional itself, because what a missing row means differs between
    // callers. It must throw or leave the row filled, as the next line dereferences it.
    change(row);
    orm::Save(ctx, tx, *row);
    return *row;
  });
}

}  // namespace

ProjectSheetState UseCase::GetState(const Ctx& ctx, uint64_t project_id,
                                    std::string_view sheet_type) {
  CheckSheetType(sheet_type);
  if (auto row = FindState(ctx, db_, project_id, sheet_type)) return *row;
  // Built in memory and not saved, so asking for a state adds no row.
  ProjectSheetState draft;
  draft.project_id = project_id;
  draft.sheet_type = std::string(sheet_type);
  draft.status = std::string(kStatusDraft);
  return draft;
}

void UseCase::AssertMutable(const Ctx& ctx, uint64_t project_id, std::string_view sheet_type) {
  if (GetState(ctx, project_id, sheet_type).status == kStatusEffective) {
    throw Error(kErrSheetImmutable);
  }
}

ProjectSheetState UseCase::Effect(const Ctx& ctx, uint64_t project_id,
                                  std::string_view sheet_type) {
  return effect(ctx, project_id, sheet_type, "", false);
}

ProjectSheetState UseCase::EffectWithTemplate(const Ctx& ctx, uint64_t project_id,
                                              std::string_view sheet_type,
                                              std::string_view template_key) {
  return effect(ctx, project_id, sheet_type, template_key, false);
}

ProjectSheetState UseCase::EffectWithTemplateOverride(const Ctx& ctx, uint64_t project_id,
                                                      std::string_view sheet_type,
                                                      std::string_view template_key) {
  return effect(ctx, project_id, sheet_type, template_key, true);
}

ProjectSheetState UseCase::effect(const Ctx& ctx, uint64_t project_id,
                                  std::string_view sheet_type, std::string_view template_key,
                                  bool override_key) {
  // Trimmed first, so a key of blanks counts as no key and cannot replace a stored one.
  const std::string key(utils::TrimSpace(template_key));
  return ChangeStored(ctx, db_, project_id, sheet_type, [&](std::optional<ProjectSheetState>& row) {
    if (!row) {
      // The first effect adds the row; the unique index lets only one of two
      // concurrent first effects through.
      row.emplace();
      row->project_id = project_id;
      row->sheet_type = std::string(sheet_type);
      row->status = std::string(kStatusDraft);
      row->template_key = key;
    }
    // Comes after the row is filled in, so a new row, set to draft above, passes the same check as
    // a stored one.
    if (row->status == kStatusEffective) throw Error(kErrSheetAlreadyEffective);
    // A sheet made effective with "A" keeps "A" when it is reverted. Making it effective again
    // with "B" still leaves "A", unless override_key is set; an empty key leaves it in both cases.
    if (!key.empty() && (override_key || row->template_key.empty())) row->template_key = key;
    row->status = std::string(kStatusEffective);
  });
}

ProjectSheetState UseCase::Uneffect(const Ctx& ctx, uint64_t project_id,
                                    std::string_view sheet_type) {
  return ChangeStored(ctx, db_, project_id, sheet_type, [&](std::optional<ProjectSheetState>& row) {
    // A missing row counts as a draft, in line with GetState, so there is nothing to revert.
    if (!row || row->status != kStatusEffective) throw Error(kErrSheetAlreadyDraft);
    row->status = std::string(kStatusDraft);
    // The picture shows the sheet as it was while effective; once edits are possible again it
    // would no longer match.
    row->snapshot_url.clear();
  });
}

ProjectSheetState UseCase::SaveSnapshot(const Ctx& ctx, uint64_t project_id,
                                        std::string_view sheet_type, const SnapshotInput& in) {
  return ChangeStored(ctx, db_, project_id, sheet_type, [&](std::optional<ProjectSheetState>& row) {
    // Also keeps this path from creating a row: without a stored effective state it ends here.
    if (!row || row->status != kStatusEffective) throw Error(kErrSheetNotEffective);
    row->snapshot_url = in.snapshot_url;
  });
}

}  // namespace tamrel::projectsheet
