#pragma once
// Inspection documents (检测单): the tests run on a trial product of a project, with the
// product, its materials and execution standards, and one row per test item. Documents
// are numbered by the organisation's code rules, edited as drafts and made effective
// only when complete; effective ones change only back to draft or by a new snapshot.
//
// No operation filters by organisation: the handlers check access to the document's
// project first. A missing document is orm::kErrRecordNotFound; refusals of input are
// ucbase::ValidationError or one of the fixed errors below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/inspection_doc.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::inspectiondoccrud {

inline const ErrorKind ErrInspectionDocReadOnly{"已生效检测单不能修改"};
inline const ErrorKind ErrInspectionDocEffective{"检测单已生效"};
inline const ErrorKind ErrInspectionDocDraft{"检测单已是草稿状态"};
inline const ErrorKind ErrInspectionDocNotEffective{"检测单未生效，不能保存底图"};

inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusEffective = "effective";
inline constexpr std::string_view kBizType = "inspection_doc";

struct ItemInput {
  int64_t seq = 0;  // not used: rows are numbered by their position
  std::string test_item;
  std::string test_standard;
  std::string conclusion;
};

// Create reads every field; update only those from doc_date on.
struct DocInput {
  std::optional<uint64_t> org_id;
  uint64_t project_id = 0;
  std::optional<uint64_t> creator_user_id;
  std::string template_key;
  std::string doc_date;
  std::optional<uint64_t> product_material_id;
  std::string product_model;
  int64_t sample_qty = 0;
  std::string batch_no;
  std::vector<std::string> materials;
  std::vector<std::string> exec_standards;
  std::vector<std::string> exec_standards_extra;
  std::vector<ItemInput> items;
};

struct SnapshotInput {
  std::string snapshot_url;
};

// The document with its rows and its three lists decoded (empty lists, never null).
struct InspectionDocDetail {
  model::InspectionDoc doc;
  std::vector<model::InspectionDocItem> items;
  std::vector<std::string> materials;
  std::vector<std::string> exec_standards;
  std::vector<std::string> exec_standards_extra;
};
void WriteJSON(json::Writer& w, const InspectionDocDetail& d);

// The checked selections of one save, encoded for the three list columns.
struct Selections {
  std::string materials;
  std::string exec_standards;
  std::string exec_standards_extra;
};

// The options chosen, each once, in the order of `options`; blank values skipped. A value
// outside the options fails with "<label>[<value>]不在可选范围内".
std::vector<std::string> normalizeSelections(const std::vector<std::string>& values,
                                             const std::vector<std::string_view>& options,
                                             std::string_view label);
// At most two free standards, trimmed, blank ones at the end dropped (a blank one before
// a filled one keeps its slot).
std::vector<std::string> normalizeCustoms(const std::vector<std::string>& values);
// Checks the rows' test items and conclusions against their options.
void validateItems(const std::vector<ItemInput>& items);
// All checks of a save, in order; the first failure is thrown.
Selections prepareSelections(const DocInput& in);
// A JSON array of the texts; '' for none.
std::string encodeStrings(const std::vector<std::string>& values);
// Blank: none; anything else must be a JSON array of texts (else the parse error).
std::vector<std::string> decodeStrings(std::string_view text);
// Throws the first gap that keeps the stored document from becoming effective.
void assertInspectionDocCompletable(const Ctx& ctx, sql::Executor& ex,
                                    const model::InspectionDoc& doc,
                                    const std::vector<model::InspectionDocItem>& items);

class InspectionDocCrud {
 public:
  explicit InspectionDocCrud(sql::DB& db) : db_(db) {}

  // The project's documents, newest first, without paging.
  std::vector<model::InspectionDoc> FindInspectionDocs(const Ctx& ctx, uint64_t project_id);
  InspectionDocDetail FindInspectionDoc(const Ctx& ctx, uint64_t id);
  model::InspectionDoc CreateInspectionDoc(const Ctx& ctx, const DocInput& in);
  model::InspectionDoc UpdateInspectionDoc(const Ctx& ctx, uint64_t id, const DocInput& in);
  void DeleteInspectionDoc(const Ctx& ctx, uint64_t id);
  model::InspectionDoc EffectInspectionDoc(const Ctx& ctx, uint64_t id);
  model::InspectionDoc UneffectInspectionDoc(const Ctx& ctx, uint64_t id);
  model::InspectionDoc SaveInspectionDocSnapshot(const Ctx& ctx, uint64_t id,
                                                 const SnapshotInput& in);
  // The document's creator (orm::kErrRecordNotFound for a missing document).
  std::optional<uint64_t> CreatorUserID(const Ctx& ctx, uint64_t id);

 private:
  sql::DB& db_;
};

inline InspectionDocCrud New(sql::DB& db) { return InspectionDocCrud(db); }

}  // namespace tamrel::inspectiondoccrud
