#pragma once
// The draft or effective state of the seven project sheets. A draft may be edited; an
// effective sheet is read-only until it is reverted, and carries the template key it was
// made effective with and the address of a picture of it. A sheet without a stored
// state is a draft. Project access is the handlers' business.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/project_sheet.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectsheet {

// The fixed refusals; their texts reach users.
inline const ErrorKind kErrInvalidSheetType{"无效的单据类型"};
inline const ErrorKind kErrSheetImmutable{"已生效单据不能修改"};
inline const ErrorKind kErrSheetAlreadyEffective{"单据已生效"};
inline const ErrorKind kErrSheetAlreadyDraft{"单据已是草稿"};
inline const ErrorKind kErrSheetNotEffective{"单据未生效，不能保存底图"};

inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusEffective = "effective";

struct SnapshotInput {
  std::string snapshot_url;
};

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}

  // The stored state, or an unsaved draft (id 0, no key, no snapshot) when none is.
  model::ProjectSheetState GetState(const Ctx& ctx, uint64_t project_id,
                                    std::string_view sheet_type);
  // The edit gate of every sheet write: kErrSheetImmutable for an effective sheet.
  void AssertMutable(const Ctx& ctx, uint64_t project_id, std::string_view sheet_type);

  // Makes a draft effective (kErrSheetAlreadyEffective otherwise) and gives the saved
  // state. Effect records no template key; EffectWithTemplate records the key only
  // when the state has none yet; EffectWithTemplateOverride records any non-empty key.
  model::ProjectSheetState Effect(const Ctx& ctx, uint64_t project_id,
                                  std::string_view sheet_type);
  model::ProjectSheetState EffectWithTemplate(const Ctx& ctx, uint64_t project_id,
                                              std::string_view sheet_type,
                                              std::string_view template_key);
  model::ProjectSheetState EffectWithTemplateOverride(const Ctx& ctx, uint64_t project_id,
                                                      std::string_view sheet_type,
                                                      std::string_view template_key);
  // Reverts an effective sheet to draft and drops its snapshot (the key stays);
  // kErrSheetAlreadyDraft otherwise.
  model::ProjectSheetState Uneffect(const Ctx& ctx, uint64_t project_id,
                                    std::string_view sheet_type);
  // Stores the snapshot address of an effective sheet as given; kErrSheetNotEffective
  // otherwise.
  model::ProjectSheetState SaveSnapshot(const Ctx& ctx, uint64_t project_id,
                                        std::string_view sheet_type, const SnapshotInput& in);

 private:
  model::ProjectSheetState effect(const Ctx& ctx, uint64_t project_id,
                                  std::string_view sheet_type, std::string_view template_key,
                                  bool override_key);

  sql::DB& db_;
};

inline UseCase New(sql::DB& db) { return UseCase(db); }

}  // namespace tamrel::projectsheet
