#pragma once
// The check before deleting master records that other records point to (members,
// materials, equipment, processes): count the referencing rows per id and kind, and
// refuse the whole delete with one message naming the blocked records.
//
//   auto refs = ucbase::FindReferences(ctx, tx, ids, kMaterialRefSources);
//   if (!refs.empty()) {
//     auto blocked = ucbase::BlockedIDs(refs);
//     auto names = ...display names of `blocked` in the organisation...;
//     ucbase::DeleteBlockedError("材料", names, ucbase::AggregateRefCounts(refs),
//                                kMaterialDeleteHint);  // throws
//   }
//
// The guard only reads. Passing the delete's own transaction as the executor makes the
// check see what the delete will see.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

// One place that refers to a record type. Table, column and label are program constants,
// never request text.
struct RefSource {
  std::string label;   // the referencing records for users: "材料单据"
  std::string table;   // "material_doc_items"
  std::string column;  // the column holding the referenced id: "material_id"
  // Narrows the count when not empty, e.g.
  // {"project_id IN (SELECT id FROM projects WHERE org_id = ?)", {org_id}}.
  orm::Cond scope;
};

struct RefCount {
  std::string label;
  int64_t count = 0;
  bool operator==(const RefCount&) const = default;
};

// Referenced id to its counts, in source order; ids without references have no entry.
using References = std::map<uint64_t, std::vector<RefCount>>;

// One grouped count per source, in order. No query runs for an empty id list; the first
// failing query propagates.
References FindReferences(const Ctx& ctx, sql::Executor& ex, const std::vector<uint64_t>& ids,
                          const std::vector<RefSource>& sources);

// The referenced ids, ascending.
std::vector<uint64_t> BlockedIDs(const References& refs);

// The counts summed per label, each label once, in the order first met walking the ids
// ascending and their counts in source order.
std::vector<RefCount> AggregateRefCounts(const References& refs);

// "<subject>已被引用，不能删除：<label> <n> 条、...。" followed by the hint; empty when no
// count is above zero. The subject names up to five of the (trimmed, de-duplicated)
// names: 材料「A、B」, with " 等 <all names> 项" after the fifth; the record type name
// alone when no name is left.
std::string DeleteBlockedMessage(std::string_view type_name, const std::vector<std::string>& names,
                                 const std::vector<RefCount>& counts, std::string_view hint);

// Throws a ValidationError holding DeleteBlockedMessage when it is not empty.
void DeleteBlockedError(std::string_view type_name, const std::vector<std::string>& names,
                        const std::vector<RefCount>& counts, std::string_view hint);

}  // namespace tamrel::ucbase
