#include "internal/usecase/materialdoccrud/inventory.hpp"

#include <algorithm>
#include <compare>
#include <map>

#include "internal/usecase/ucbase/decimal_sum.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::inventory {

namespace {

using decimal::Decimal;

struct inventoryAgg {
  std::string Subject, MaterialCode, MaterialName, Unit;
  Decimal Qty;
};

// The project's effective items of the types, summed per trimmed code (items without a
// code per trimmed name), with the largest name and unit of each group. The database
// only sums items of the very same code, name and unit (exact bytes on every back end);
// the trim and the largest texts are taken here, so that the group is the one that the
// row shows: SQL's TRIM cuts spaces alone, not the tabs or U+3000 that TrimSpace cuts.
std::vector<inventoryAgg> aggregate(const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
                                    const std::string& subject, const std::vector<std::string>& types) {
  std::vector<inventoryAgg> out;
  if (types.empty()) return out;
  const sql::Dialect d = ex.dialect();
  const std::string sql =
      "SELECT MAX(i.material_code), MAX(i.material_name), MAX(i.unit), COALESCE(SUM(" +
      ucbase::summableDecimal(d, "i.qty") +
      "), 0) FROM material_doc_items i JOIN material_docs d ON d.id = i.doc_id"
      " WHERE d.project_id = ? AND d.doc_type IN ? AND d.status = ?"
      " GROUP BY " +
      d.ExactText("i.material_code") + ", " + d.ExactText("i.material_name") + ", " +
      d.ExactText("i.unit");
  std::map<std::string, size_t> index;  // stock key to its place in `out`
  for (const sql::Row& r :
       ex.Query(ctx, sql, {project_id, types, std::string(materialdoccrud::kStatusEffective)})) {
    const std::string code(utils::TrimSpace(r.IsNull(0) ? "" : r.At(0).ToText()));
    const std::string name = r.IsNull(1) ? "" : r.At(1).ToText();
    const std::string unit = r.IsNull(2) ? "" : r.At(2).ToText();
    auto [it, fresh] = index.emplace(materialdoccrud::stockKey(code, name), out.size());
    if (fresh) out.push_back({subject, code, name, unit, {}});
    inventoryAgg& a = out[it->second];
    a.MaterialName = std::max(a.MaterialName, name);
    a.Unit = std::max(a.Unit, unit);
    a.Qty += ucbase::decimalSum(d, r.At(3));
  }
  return out;
}

}  // namespace

std::vector<InventoryRow> UseCase::FindInventory(const Ctx& ctx, uint64_t project_id) {
  std::vector<InventoryRow> rows;
  std::vector<int> rank;  // per row: the place of its subject in the scope table
  int subject_rank = 0;
  std::map<std::string, size_t> index;
  auto rowFor = [&](const inventoryAgg& a) -> InventoryRow& {
    const std::string key = a.Subject + "::" + materialdoccrud::stockKey(a.MaterialCode, a.MaterialName);
    auto [it, fresh] = index.emplace(key, rows.size());
    if (fresh) {
      rows.push_back({a.Subject, a.MaterialCode, a.MaterialName, a.Unit, {}, 0, {}});
      rank.push_back(subject_rank);
    }
    InventoryRow& r = rows[it->second];
    if (r.subject.empty()) r.subject = a.Subject;
    if (r.material_name.empty()) r.material_name = a.MaterialName;
    if (r.unit.empty()) r.unit = a.Unit;
    return r;
  };
  for (const char* subject : {"原材料", "库存商品"}) {
    ++subject_rank;
    std::optional<ucbase::InventorySubjectScope> scope = ucbase::FindInventorySubject(subject);
    if (!scope) continue;
    for (const inventoryAgg& a : aggregate(ctx, db_, project_id, scope->Subject, scope->InboundTypes)) {
      rowFor(a).balance_qty += a.Qty;
    }
    for (const inventoryAgg& a : aggregate(ctx, db_, project_id, scope->Subject, scope->OutboundTypes)) {
      InventoryRow& r = rowFor(a);
      r.issued_qty += a.Qty;
      r.balance_qty -= a.Qty;
    }
  }
  struct SortKey {
    int rank;
    bool no_code;
    std::string_view code, name;
    auto operator<=>(const SortKey&) const = default;
  };
  auto keyOf = [&](size_t i) {
    const std::string_view code = utils::TrimSpace(rows[i].material_code);
    return SortKey{rank[i], code.empty(), code, utils::TrimSpace(rows[i].material_name)};
  };
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keyOf(a) < keyOf(b); });
  std::vector<InventoryRow> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

void WriteJSON(json::Writer& w, const InventoryRow& r) {
  w.BeginObject()
      .Member("subject", r.subject)
      .Member("material_code", r.material_code)
      .Member("material_name", r.material_name)
      .Member("unit", r.unit)
      .Key("issued_qty");
  decimal::WriteJson(w, r.issued_qty);
  w.Member("used_qty", r.used_qty).Key("balance_qty");
  decimal::WriteJson(w, r.balance_qty);
  w.EndObject();
}

}  // namespace tamrel::inventory
