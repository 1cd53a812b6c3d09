// The project's R&D estimate and the bills of materials of its products.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {

namespace {

// The levels of the deepest branch of a posted tree (0 for an empty list).
int bomDepth(const std::vector<MaterialBomInput>& nodes) {
  int deepest = 0;
  for (const MaterialBomInput& n : nodes) deepest = std::max(deepest, 1 + bomDepth(n.children));
  return deepest;
}

// Inserts the posted nodes under `parent_id`, each node's subtree before its next
// sibling, so that every child row can name its parent's new id.
void writeBOMNodes(const Ctx& ctx, sql::Executor& ex, uint64_t item_id,
                   std::optional<uint64_t> org_id, std::optional<uint64_t> parent_id,
                   const std::vector<MaterialBomInput>& nodes) {
  for (const MaterialBomInput& in : nodes) {
    MaterialBomNode row;
    row.org_id = org_id;
    row.doc_item_id = item_id;
    row.parent_id = parent_id;
    row.seq = in.seq;
    row.material_id = in.material_id;
    row.material_code = in.material_code;
    row.material_name = in.material_name;
    row.spec = in.spec;
    row.unit = in.unit;
    row.qty = in.qty;
    orm::Create(ctx, ex, row);
    if (!in.children.empty()) writeBOMNodes(ctx, ex, item_id, org_id, row.id, in.children);
  }
}

void sortBOMTree(std::vector<MaterialBomNodeView>& views) {
  std::stable_sort(views.begin(), views.end(),
                   [](const MaterialBomNodeView& a, const MaterialBomNodeView& b) {
                     if (a.node.seq != b.node.seq) return a.node.seq < b.node.seq;
                     return a.node.id < b.node.id;
                   });
  for (MaterialBomNodeView& v : views) sortBOMTree(v.children);
}

// Rows to trees: a node whose parent is among the rows hangs under it, every other node
// is a top-level node. Nodes caught in a parent cycle (never written by this program)
// have no way up to a top-level node and are left out rather than looped over.
std::vector<MaterialBomNodeView> buildBOMTree(std::vector<MaterialBomNode> rows) {
  std::unordered_map<uint64_t, size_t> index;
  for (size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);
  std::vector<std::vector<size_t>> children(rows.size());
  std::vector<size_t> roots;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto parent = rows[i].parent_id ? index.find(*rows[i].parent_id) : index.end();
    if (parent == index.end() || parent->second == i) {
      roots.push_back(i);
    } else {
      children[parent->second].push_back(i);
    }
  }
  std::function<MaterialBomNodeView(size_t)> view = [&](size_t i) {
    MaterialBomNodeView v;
    v.node = std::move(rows[i]);
    v.children.reserve(children[i].size());
    for (size_t c : children[i]) v.children.push_back(view(c));
    return v;
  };
  std::vector<MaterialBomNodeView> out;
  out.reserve(roots.size());
  for (size_t r : roots) out.push_back(view(r));
  sortBOMTree(out);
  return out;
}

// Deletes the items and their BOM nodes.
void deleteEstimateItems(const Ctx& ctx, sql::Executor& ex, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  orm::From<MaterialBomNode>(ctx, ex).Where("doc_item_id IN ?", ids).Delete();
  orm::From<MaterialDocItem>(ctx, ex).Where("id IN ?", ids).Delete();
}

// Writes the posted products over the estimate's current items, keeping the rows (and
// with them their BOMs) that the input names by id or, without an id, by material code.
void replaceEstimateItems(const Ctx& ctx, sql::Executor& ex, MaterialDoc& doc,
                          const MaterialDocInput& in) {
  const std::map<std::string, uint64_t> material_ids =
      resolveMaterialIDs(ctx, ex, doc.org_id, in.Items);
  const std::vector<MaterialDocItem> current =
      orm::From<MaterialDocItem>(ctx, ex).Where("doc_id = ?", doc.id).Order("id asc").Find();
  std::set<uint64_t> unclaimed;
  std::map<std::string, std::deque<uint64_t>> by_code;
  for (const MaterialDocItem& it : current) {
    unclaimed.insert(it.id);
    by_code[it.material_code].push_back(it.id);
  }

  ItemRows built = buildItemRows(in.Items, doc.id, material_ids);
  std::vector<MaterialDocItem> fresh;
  std::vector<MaterialDocItem> kept;
  for (size_t i = 0; i < built.rows.size(); ++i) {
    MaterialDocItem row = std::move(built.rows[i]);
    const uint64_t wanted = i < in.Items.size() ? in.Items[i].id : 0;
    uint64_t claim = 0;
    if (wanted != 0) {
      if (unclaimed.count(wanted) != 0) claim = wanted;
    } else if (auto list = by_code.find(row.material_code); list != by_code.end()) {
      while (!list->second.empty() && claim == 0) {
        const uint64_t candidate = list->second.front();
        list->second.pop_front();
        if (unclaimed.count(candidate) != 0) claim = candidate;
      }
    }
    if (claim != 0) {
      unclaimed.erase(claim);
      row.id = claim;
      kept.push_back(std::move(row));
    } else {
      row.id = 0;
      fresh.push_back(std::move(row));
    }
  }

  orm::CreateBatch(ctx, ex, fresh, 200);
  for (MaterialDocItem& row : kept) orm::Save(ctx, ex, row);
  deleteEstimateItems(ctx, ex, std::vector<uint64_t>(unclaimed.begin(), unclaimed.end()));

  doc.doc_date = in.DocDate;
  doc.total_qty = built.total_qty;
  doc.total_amount = built.total_amount;
  orm::Save(ctx, ex, doc);
}

}  // namespace

std::optional<MaterialDoc> findEstimateDoc(const Ctx& ctx, sql::Executor& ex, uint64_t project_id) {
  return orm::From<MaterialDoc>(ctx, ex)
      .Where("project_id = ? AND doc_type = ?", project_id, std::string(kDocEstimate))
      .Order("id asc")
      .TakeOptional();
}

std::optional<MaterialDocDetail> MaterialDocCrud::GetEstimate(const Ctx& ctx, uint64_t project_id) {
  std::optional<MaterialDoc> doc = findEstimateDoc(ctx, db_, project_id);
  if (!doc) return std::nullopt;
  MaterialDocDetail out;
  out.items =
      orm::From<MaterialDocItem>(ctx, db_).Where("doc_id = ?", doc->id).Order("seq asc, id asc").Find();
  out.doc = std::move(*doc);
  return out;
}

MaterialDoc MaterialDocCrud::SaveEstimate(const Ctx& ctx, uint64_t project_id,
                                          const MaterialDocInput& in) {
  // Two first saves that run at once meet at the unique index on the project's
  // estimate; the loser's retry finds the winner's estimate and replaces its items.
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) -> MaterialDoc {
      // Before the first read, in case the estimate is new (why: ucbase::LockNumbering).
      coderulecrud::LockNumbering<MaterialDoc>(ctx, tx, in.OrgID, materialDocBizType(kDocEstimate));
      if (std::optional<MaterialDoc> doc = findEstimateDoc(ctx, tx, project_id)) {
        if (doc->status == kStatusEffective) throw Error(kErrDocReadOnly);
        replaceEstimateItems(ctx, tx, *doc, in);
        return std::move(*doc);
      }
      MaterialDocInput create = in;
      create.ProjectID = project_id;
      create.DocType = std::string(kDocEstimate);
      create.Status.clear();
      create.Code.clear();
      create.VoucherNo.clear();
      create.Destination.clear();
      create.ParentID.reset();
      return createMaterialDocTx(ctx, tx, create);
    });
  });
}

std::vector<MaterialBomNodeView> MaterialDocCrud::GetBOM(const Ctx& ctx, uint64_t item_id) {
  return buildBOMTree(orm::From<MaterialBomNode>(ctx, db_)
                          .Where("doc_item_id = ?", item_id)
                          .Order("seq asc, id asc")
                          .Find());
}

void MaterialDocCrud::SaveBOM(const Ctx& ctx, uint64_t item_id,
                              const std::vector<MaterialBomInput>& nodes) {
  // Checked before anything is read or written: a deeper tree is refused whole.
  if (bomDepth(nodes) > kMaxBOMDepth) {
    throw ucbase::ValidationError("BOM 层级不能超过 " + std::to_string(kMaxBOMDepth) + " 层");
  }
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    std::optional<MaterialDocItem> item =
        orm::From<MaterialDocItem>(ctx, tx).Where("id = ?", item_id).TakeOptional();
    if (!item) throw Error(kErrDocItemNotFound);
    std::optional<MaterialDoc> doc =
        orm::From<MaterialDoc>(ctx, tx).Where("id = ?", item->doc_id).TakeOptional();
    if (!doc) throw Error(kErrDocItemNotFound);
    if (doc->doc_type != kDocEstimate) throw Error(kErrBOMEstimateOnly);
    if (doc->status == kStatusEffective) throw Error(kErrDocReadOnly);
    orm::From<MaterialBomNode>(ctx, tx).Where("doc_item_id = ?", item_id).Delete();
    writeBOMNodes(ctx, tx, item_id, doc->org_id, std::nullopt, nodes);
  });
}

void WriteJSON(json::Writer& w, const MaterialBomNodeView& r) {
  w.BeginObject();
  orm::WriteMembers(w, MaterialBomNode::Schema(), &r.node);
  w.Key("children");
  if (r.children.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const MaterialBomNodeView& c : r.children) WriteJSON(w, c);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace tamrel::materialdoccrud
