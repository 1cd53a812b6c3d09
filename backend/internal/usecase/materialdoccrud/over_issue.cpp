// Whether a project issued more material than its estimate's bills of materials
// require.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {

namespace {

// The display fields of one material key: each keeps the first non-blank value offered.
struct overIssueLabel {
  std::string Code, Name, Spec, Unit;

  // Each field is settled on its own, so one label can mix sources. Offering code M1 with unit kg,
  // then M1 with name Steel and unit t, leaves M1, Steel, a blank spec and kg.
  void fill(std::string_view code, std::string_view name, std::string_view spec,
            std::string_view unit) {
    auto keep = [](std::string& field, std::string_view v) {
      v = utils::TrimSpace(v);
      if (field.empty() && !v.empty()) field = std::string(v);
    };
    keep(Code, code);
    keep(Name, name);
    keep(Spec, spec);
    keep(Unit, unit);
  }
};

// Both sides of the comparison, under one material key. A key may stand in required alone, in
// issued alone or in both. The maps are ordered, which gives the summary a repeatable starting
// order before it is sorted.
struct overIssueTotals {
  std::map<std::string, Decimal> required, issued;
  std::map<std::string, overIssueLabel> labels;

  // Creates an empty label on first use. Whoever adds a quantity also calls this for the same key,
  // which is why the analysis can walk labels alone and still meet each material of either side.
  overIssueLabel& label(const std::string& key) { return labels[key]; }
};

struct estimateProducts {
  std::vector<MaterialOverIssueProduct> products;
  std::string date;
};

// Reads the estimate in two queries, its items and then the nodes of all items together, and adds
// the needs to totals as it builds the products. Without an estimate totals stays untouched, so
// any positive issued quantity then counts as over-issued.
estimateProducts loadEstimateProducts(const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
                                      overIssueTotals& totals) {
  estimateProducts out;
  std::optional<MaterialDoc> doc = findEstimateDoc(ctx, ex, project_id);
  if (!doc) return out;
  out.date = std::string(utils::TrimSpace(doc->doc_date));
  // A blank document date falls back to the creation time, which is a full timestamp and not a
  // bare date. An unset creation time leaves the date empty.
  if (out.date.empty() && doc->created_at != orm::Time{}) out.date = orm::FormatRfc3339(doc->created_at);

  const std::vector<MaterialDocItem> items =
      orm::From<MaterialDocItem>(ctx, ex).Where("doc_id = ?", doc->id).Order("seq asc, id asc").Find();
  // An estimate without items still returns its date, and the node query below never gets an empty
  // id list.
  if (items.empty()) return out;
  std::vector<uint64_t> item_ids;
  item_ids.reserve(items.size());
  for (const MaterialDocItem& it : items) item_ids.push_back(it.id);
  std::unordered_map<uint64_t, std::vector<MaterialBomNode>> nodes_by_item;
  for (MaterialBomNode& n : orm::From<MaterialBomNode>(ctx, ex)
                                .Where("doc_item_id IN ?", item_ids)
                                .Order("doc_item_id asc, seq asc, id asc")
                                .Find()) {
    // Appending keeps the query's seq order within each item.
    nodes_by_item[n.doc_item_id].push_back(std::move(n));
  }

  for (const MaterialDocItem& it : items) {
    MaterialOverIssueProduct p;
    p.product_code = it.material_code;
    p.product_name = it.material_name;
    p.spec = it.spec;
    p.unit = it.unit;
    p.qty = it.qty;
    // Every node counts with its own quantity, at any depth: a child's quantity is
    // per product, not per unit of its parent.
    for (const MaterialBomNode& n : nodes_by_item[it.id]) {
      const std::string key = stockKey(n.material_code, n.material_name);
      // A node that yields no key cannot be matched with an issue, so it enters neither the totals
      // nor the product's list.
      if (key.empty()) continue;
      // Ten products with 2.5 of a material each need 25.
      const Decimal need = it.qty * n.qty;
      totals.required[key] += need;
      totals.label(key).fill(n.material_code, n.material_name, n.spec, n.unit);
      // A material found twice in one product becomes one line. Quantities 2 and 3 under a product
      // quantity of 10 give bom_qty 5 and required_qty 50, while the texts stay those of the first
      // node.
      auto same = std::find_if(p.items.begin(), p.items.end(), [&](const MaterialOverIssueItem& m) {
        return stockKey(m.material_code, m.material_name) == key;
      });
      if (same != p.items.end()) {
        same->bom_qty += n.qty;
        same->required_qty += need;
      } else {
        p.items.push_back({n.material_code, n.material_name, n.spec, n.unit, n.qty, need});
      }
    }
    out.products.push_back(std::move(p));
  }
  return out;
}

// Runs after the estimate is loaded, so the estimate's texts win in a label and the issues only
// fill what is still blank. An issue meets its need only when its key equals the one stockKey gave
// the node.
void accumulateIssued(const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
                      overIssueTotals& totals) {
  // Drafts count too: what is being issued already eats into the estimate.
  for (const auto& [key, agg] :
       AggregateProjectItemQty(ctx, ex, project_id, {std::string(kDocIssue)}, {}, 0)) {
    if (key.empty()) continue;
    totals.issued[key] += agg.Qty;
    totals.label(key).fill(agg.MaterialCode, agg.MaterialName, agg.Spec, agg.Unit);
  }
}

}  // namespace

MaterialOverIssueAnalysis MaterialDocCrud::AnalyzeMaterialOverIssue(const Ctx& ctx,
                                                                    uint64_t project_id) {
  overIssueTotals totals;
  estimateProducts est = loadEstimateProducts(ctx, db_, project_id, totals);
  accumulateIssued(ctx, db_, project_id, totals);

  MaterialOverIssueAnalysis out;
  out.products = std::move(est.products);
  out.estimate_date = std::move(est.date);
  for (const auto& [key, label] : totals.labels) {
    auto req = totals.required.find(key);
    auto iss = totals.issued.find(key);
    // label() creates entries on access, so a label by itself does not prove that there is a
    // quantity.
    if (req == totals.required.end() && iss == totals.issued.end()) continue;
    MaterialOverIssueRow r;
    r.material_code = label.Code;
    r.material_name = label.Name;
    r.spec = label.Spec;
    r.unit = label.Unit;
    if (req != totals.required.end()) r.required_qty = req->second;
    if (iss != totals.issued.end()) r.issued_qty = iss->second;
    // Required 100 and issued 120 give a difference of 20 and an over-issue; issued 80 gives -20.
    // Exactly 100 is not over-issued.
    r.diff_qty = r.issued_qty - r.required_qty;
    r.over_issued = r.issued_qty > r.required_qty;
    out.summary.push_back(std::move(r));
  }
  // Over-issued rows come first, the largest excess leading; the others follow by code, then name.
  // Rows that still tie keep the key order of the labels map, because the sort is stable.
  std::stable_sort(out.summary.begin(), out.summary.end(),
                   [](const MaterialOverIssueRow& a, const MaterialOverIssueRow& b) {
                     if (a.over_issued != b.over_issued) return a.over_issued;
                     if (a.over_issued) return a.diff_qty > b.diff_qty;
                     if (a.material_code != b.material_code) return a.material_code < b.material_code;
                     return a.material_name < b.material_name;
                   });
  return out;
}

namespace {

// The chain stops at a Key wherever a decimal follows, since decimals go through
// decimal::WriteJson. Each such key must be followed at once by its value.
void writeOverIssueItem(json::Writer& w, const MaterialOverIssueItem& m) {
  w.BeginObject()
      .Member("material_code", m.material_code)
      .Member("material_name", m.material_name)
      .Member("spec", m.spec)
      .Member("unit", m.unit)
      .Key("bom_qty");
  decimal::WriteJson(w, m.bom_qty);
  w.Key("required_qty");
  decimal::WriteJson(w, m.required_qty);
  w.EndObject();
}

void writeOverIssueProduct(json::Writer& w, const MaterialOverIssueProduct& p) {
  w.BeginObject()
      .Member("product_code", p.product_code)
      .Member("product_name", p.product_name)
      .Member("spec", p.spec)
      .Member("unit", p.unit)
      .Key("qty");
  decimal::WriteJson(w, p.qty);
  w.Key("items").BeginArray();
  for (const MaterialOverIssueItem& m : p.items) writeOverIssueItem(w, m);
  w.EndArray().EndObject();
}

void writeOverIssueRow(json::Writer& w, const MaterialOverIssueRow& r) {
  w.BeginObject()
      .Member("material_code", r.material_code)
      .Member("material_name", r.material_name)
      .Member("spec", r.spec)
      .Member("unit", r.unit)
      .Key("required_qty");
  decimal::WriteJson(w, r.required_qty);
  w.Key("issued_qty");
  decimal::WriteJson(w, r.issued_qty);
  w.Key("diff_qty");
  decimal::WriteJson(w, r.diff_qty);
  w.Member("over_issued", r.over_issued).EndObject();
}

}  // namespace

// Both arrays are written even when empty, and estimate_date is an empty string when there is no
// estimate or it has no date.
void WriteJSON(json::Writer& w, const MaterialOverIssueAnalysis& r) {
  w.BeginObject().Key("products").BeginArray();
  for (const MaterialOverIssueProduct& p : r.products) writeOverIssueProduct(w, p);
  w.EndArray().Key("summary").BeginArray();
  for (const MaterialOverIssueRow& s : r.summary) writeOverIssueRow(w, s);
  w.EndArray().Member("estimate_date", r.estimate_date).EndObject();
}

}  // namespace tamrel::materialdoccrud
