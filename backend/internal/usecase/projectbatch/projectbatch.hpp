#pragma once
// The batch numbers of the projects: a prefix "SN" or "SC", a two-digit year and a
// sequence 001-999 the user picks, unique within the organisation whichever project
// holds it. Numbers are never changed or deleted.
//
// Two users picking the same number at once are separated by the unique index over
// (org_id, code): one insert wins, the other gets the "已被使用" message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/project.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectbatch {

inline constexpr int64_t kMaxSeq = 999;

struct SeqRange {
  int64_t start = 0;
  int64_t end = 0;  // inclusive
  bool operator==(const SeqRange&) const = default;
};

struct Availability {
  std::string prefix;
  std::string year;
  std::vector<int64_t> used;  // ascending
  std::vector<SeqRange> available;
  int64_t used_count = 0;
  int64_t available_count = 0;
};
void WriteJSON(json::Writer& w, const Availability& a);

struct GenerateInput {
  uint64_t org_id = 0;
  uint64_t project_id = 0;
  std::string prefix;
  std::string year;
  int64_t seq = 0;
  uint64_t created_by = 0;  // 0 when unknown
};

// Trimmed and upper-cased; ValidationError "批次号前缀仅支持 SN 或 SC" unless SN or SC.
std::string normalizePrefix(std::string_view prefix);
// Trimmed; ValidationError "年份必须是两位数字，例如 26" unless two ASCII digits.
std::string normalizeYear(std::string_view year);
// The free ranges of 1..999 around the ascending used sequences.
std::vector<SeqRange> freeRanges(const std::vector<int64_t>& used);

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}

  // The project's numbers in the order they were made.
  std::vector<model::ProjectBatch> List(const Ctx& ctx, uint64_t project_id);
  // Which sequences of the prefix and year the organisation has used and which are free.
  projectbatch::Availability Availability(const Ctx& ctx, uint64_t org_id,
                                          std::string_view prefix, std::string_view year);
  // Stores the number; ValidationError "批次号 <code> 已被使用，请换一个编号" when the
  // organisation holds it already.
  model::ProjectBatch Generate(const Ctx& ctx, const GenerateInput& in);

 private:
  sql::DB& db_;
};

inline UseCase New(sql::DB& db) { return UseCase(db); }

}  // namespace tamrel::projectbatch
