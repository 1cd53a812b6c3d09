/*
 * Turns counts of referencing rows into one refusal text. FindReferences files the counts under
 * each referenced id; BlockedIDs and AggregateRefCounts reduce that map, one to the ids whose
 * names the caller looks up, the other to totals per label. DeleteBlockedMessage joins names and
 * totals, and DeleteBlockedError throws the result. An empty map or an empty text means that no
 * reference was found.
 */
#include "internal/usecase/ucbase/reference_guard.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::ucbase {

References FindReferences(const Ctx& ctx, sql::Executor& ex, const std::vector<uint64_t>& ids,
                          const std::vector<RefSource>& sources) {
  References refs;
  if (ids.empty()) return refs;
  for (const RefSource& src : sources) {
    const orm::TableDesc table(src.table);
    orm::QueryBase q(ctx, ex, table);
    q.SetSelect(orm::Cond(src.column + " AS ref_id, COUNT(*) AS ref_count"));
    sql::Args in;
    in.emplace_back(ids);
    q.AddWhere(orm::Cond(src.column + " IN ?", std::move(in)), false);
    q.AddWhere(src.scope, false);  // an empty scope adds nothing
    // Grouping gives one row per id that is referenced, so an id without references yields no row
    // and gets no entry in refs.
    q.SetGroup(src.column);
    for (const auto& row : q.RunSelect()) {
      const auto id = row.Get<std::optional<uint64_t>>(0);
      const int64_t n = row.Int64(1);
      if (!id || n == 0) continue;
      // The first count of an id creates its entry; later sources append to it, which keeps its
      // list in source order.
      refs[*id].push_back({src.label, n});
    }
  }
  return refs;
}

std::vector<uint64_t> BlockedIDs(const References& refs) {
  std::vector<uint64_t> out;
  out.reserve(refs.size());
  for (const auto& [id, counts] : refs) out.push_back(id);  // the map keeps ids ascending
  return out;
}

std::vector<RefCount> AggregateRefCounts(const References& refs) {
  std::vector<RefCount> out;
  for (const auto& [id, counts] : refs) {
    for (const RefCount& c : counts) {
      // Searching the output itself keeps labels in the order first met. Ids 7 with {A 3, B 1} and
      // 9 with {B 2} give A 3, B 3.
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const RefCount& o) { return o.label == c.label; });
      if (it == out.end()) {
        out.push_back(c);
      } else {
        it->count += c.count;
      }
    }
  }
  return out;
}

std::string DeleteBlockedMessage(std::string_view type_name, const std::vector<std::string>& names,
                                 const std::vector<RefCount>& counts, std::string_view hint) {
  std::vector<std::string> parts;
  for (const RefCount& c : counts) {
    if (c.count > 0) parts.push_back(fmt::format("{} {} 条", c.label, c.count));
  }
  // Without a positive count nothing blocks, whatever names and hint were passed.
  if (parts.empty()) return "";

  std::vector<std::string> clean;
  std::set<std::string, std::less<>> seen;
  for (const auto& name : names) {
    std::string_view n = utils::TrimSpace(name);
    // The std::less<> comparator lets the set be searched by view, so a string is built just for
    // names that are kept.
    if (n.empty() || seen.count(n)) continue;
    seen.emplace(n);
    clean.emplace_back(n);
  }

  constexpr size_t kShownNames = 5;
  std::string subject(type_name);
  if (!clean.empty()) {
    // Bounds the range copied below when there are fewer than five names. With seven distinct
    // names, five are shown and the suffix says 7.
    const size_t shown = std::min(clean.size(), kShownNames);
    std::vector<std::string> first(clean.begin(),
                                   clean.begin() + static_cast<std::ptrdiff_t>(shown));
    std::string suffix = clean.size() > kShownNames ? fmt::format(" 等 {} 项", clean.size()) : "";
    subject = fmt::format("{}「{}」{}", type_name, fmt::join(first, "、"), suffix);
  }
  std::string msg = fmt::format("{}已被引用，不能删除：{}。", subject, fmt::join(parts, "、"));
  msg += hint;
  return msg;
}

void DeleteBlockedError(std::string_view type_name, const std::vector<std::string>& names,
                        const std::vector<RefCount>& counts, std::string_view hint) {
  std::string msg = DeleteBlockedMessage(type_name, names, counts, hint);
  if (!msg.empty()) throw ValidationError(std::move(msg));
}

}  // namespace tamrel::ucbase
