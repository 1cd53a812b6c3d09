#pragma once
// Which company finance subjects stand for each standard R&D subject (level 3 and
// deeper under the roots "研发支出"), per organisation. The journal import resolves
// cost-element names through them and the labour-cost reports read them; both compare
// codes and paths in the forms of NormalizeSubjectCode and NormalizeSubject.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/account_subject_mapping.hpp"
#include "internal/model/mapped_subject.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::accountsubjectmappingcrud {

using model::MappedSubject;

struct MappingRow {
  uint64_t standard_subject_id = 0;
  std::string standard_subject_code;
  std::string standard_subject_name;
  std::string standard_subject_path;
  std::vector<MappedSubject> mapped_subjects;
  std::optional<orm::Time> updated_at;  // none: never mapped
};
void WriteJSON(json::Writer& w, const MappingRow& r);

struct standardSubject {
  uint64_t id = 0;
  std::string code;
  std::string name;
  int level = 0;
  std::string path;
};

// U+3000 to a space and U+FF01..U+FF5E to U+0021..U+007E; every other character as it is.
std::string toHalfWidth(std::string_view text);
// Half-width, then every white-space character removed.
std::string NormalizeSubjectCode(std::string_view text);
// Trimmed and half-width; the separators "—", "－", "/", "\", ">", "→", "|" read as "-";
// each level's white space collapsed to one space; empty levels dropped; joined by "-".
std::string NormalizeSubject(std::string_view text);

// The standard subjects of the organisation (0: none) with their paths, in list order.
std::vector<standardSubject> listStandardSubjects(const Ctx& ctx, sql::Executor& db, uint64_t org_id);

// Normalised items: blank pairs skipped, half-blank ones refused with their position,
// repeats dropped.
std::vector<MappedSubject> normalizeMappedSubjects(const std::vector<MappedSubject>& items);

class AccountSubjectMappingCrud {
 public:
  explicit AccountSubjectMappingCrud(sql::DB& db) : db_(db) {}

  std::vector<MappingRow> FindMappings(const Ctx& ctx, uint64_t org_id);
  std::vector<MappedSubject> SaveMappings(const Ctx& ctx, uint64_t org_id, uint64_t user_id,
                                          uint64_t standard_subject_id,
                                          const std::vector<MappedSubject>& items);
  void DeleteMappings(const Ctx& ctx, uint64_t org_id, uint64_t standard_subject_id);

 private:
  sql::DB& db_;
};

inline AccountSubjectMappingCrud New(sql::DB& db) { return AccountSubjectMappingCrud(db); }

}  // namespace tamrel::accountsubjectmappingcrud
