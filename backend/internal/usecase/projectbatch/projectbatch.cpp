/*
 * Hands out batch numbers and reports which sequences of a prefix and year are taken or free.
 * Generate and Availability pass their input through the same two normalisers, so what is stored
 * and what is looked up are spelled alike. Free ranges are computed in memory from the sorted used
 * sequences. A clash is not searched for beforehand but recognised from the failed insert, which
 * leaves no gap between check and write.
 */
#include "internal/usecase/projectbatch/projectbatch.hpp"

#include <fmt/format.h>

#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::projectbatch {

using model::ProjectBatch;
using ucbase::ValidationError;

void WriteJSON(json::Writer& w, const Availability& a) {
  w.BeginObject().Member("prefix", a.prefix).Member("year", a.year).Key("used").BeginArray();
  for (int64_t s : a.used) w.Int(s);
  w.EndArray().Key("available").BeginArray();
  for (const SeqRange& r : a.available) {
    w.BeginObject().Member("start", r.start).Member("end", r.end).EndObject();
  }
  w.EndArray().Member("used_count", a.used_count).Member("available_count", a.available_count);
  w.EndObject();
}

std::string normalizePrefix(std::string_view prefix) {
  std::string p(utils::TrimSpace(prefix));
  for (char& ch : p) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (p != "SN" && p != "SC") throw ValidationError("批次号前缀仅支持 SN 或 SC");
  return p;
}

std::string normalizeYear(std::string_view year) {
  std::string_view y = utils::TrimSpace(year);
  // The size counts bytes, so a full-width digit cannot pass, and testing it first keeps y[0] and
  // y[1] in range.
  if (y.size() != 2 || y[0] < '0' || y[0] > '9' || y[1] < '0' || y[1] > '9') {
    throw ValidationError("年份必须是两位数字，例如 26");
  }
  return std::string(y);
}

// Sweeps upwards with next as the lowest sequence not yet dealt with. For {1, 2, 5} it reaches 3,
// emits 3-4 on meeting 5, and adds 6-999 after the loop. The input must be ascending.
std::vector<SeqRange> freeRanges(const std::vector<int64_t>& used) {
  std::vector<SeqRange> out;
  int64_t next = 1;
  for (int64_t s : used) {
    // Passes over repeats and values below 1, which would otherwise move next backwards.
    if (s < next) continue;
    if (s > next) out.push_back({next, s - 1});
    next = s + 1;
  }
  // With 999 used, next is 1000 and there is no last range.
  if (next <= kMaxSeq) out.push_back({next, kMaxSeq});
  return out;
}

std::vector<ProjectBatch> UseCase::List(const Ctx& ctx, uint64_t project_id) {
  return orm::From<ProjectBatch>(ctx, db_).Where("project_id = ?", project_id).Order("id asc").Find();
}

projectbatch::Availability UseCase::Availability(const Ctx& ctx, uint64_t org_id,
                                                 std::string_view prefix, std::string_view year) {
  projectbatch::Availability a;
  a.prefix = normalizePrefix(prefix);
  a.year = normalizeYear(year);
  if (org_id == 0) throw ValidationError("未找到当前公司，无法查询批次号");
  // Limiting seq to 1..999 keeps the subtraction for available_count in step with the ranges.
  a.used = orm::From<ProjectBatch>(ctx, db_)
               .Where("org_id = ? AND prefix = ? AND year = ?", org_id, a.prefix, a.year)
               .Where("seq BETWEEN 1 AND ?", kMaxSeq)
               .Order("seq asc")
               .Pluck<int64_t>("seq");
  a.available = freeRanges(a.used);
  a.used_count = static_cast<int64_t>(a.used.size());
  a.available_count = kMaxSeq - a.used_count;
  return a;
}

ProjectBatch UseCase::Generate(const Ctx& ctx, const GenerateInput& in) {
  ProjectBatch b;
  b.prefix = normalizePrefix(in.prefix);
  b.year = normalizeYear(in.year);
  if (in.seq < 1 || in.seq > kMaxSeq) throw ValidationError("编号必须是 001-999 之间的三位数字");
  if (in.org_id == 0) throw ValidationError("未找到当前公司，无法生成批次号");
  if (in.project_id == 0) throw ValidationError("未找到项目，无法生成批次号");
  b.org_id = in.org_id;
  b.project_id = in.project_id;
  b.seq = in.seq;
  // SN, 26 and 7 give "SN26007"; the padding keeps sequences at three digits.
  b.code = fmt::format("{}{}{:03d}", b.prefix, b.year, in.seq);
  if (in.created_by != 0) b.created_by = in.created_by;
  try {
    orm::Create(ctx, db_, b);
  } catch (const std::exception& e) {
    // Only the unique violation becomes a message for the user; other errors go on unchanged.
    if (sql::IsUniqueViolation(e)) {
      throw ValidationError(fmt::format("批次号 {} 已被使用，请换一个编号", b.code));
    }
    throw;
  }
  return b;
}

}  // namespace tamrel::projectbatch
