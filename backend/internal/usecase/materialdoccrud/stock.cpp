// Stock checks on effect, issues drawn from a receipt (source, remaining quantities,
// preview, the within-receipt check) and the per-material sums they share.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {

namespace {

// Guards material stock by comparing what a document's stored lines need with what is left, and
// supplies the data for issuing goods from a receipt. Lines are grouped by the key from stockKey,
// and lines with an empty key are left out of the sums. Two limits exist: the project's effective
// stock, and the remainder of the receipt that an issue points to through parent_id. Both subtract
// what other documents take, leave out the document being checked, and go through one comparison
// that throws on the first shortfall. The checks read lines from the database, so a document's
// lines must be written before it is checked.
std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Says which document types add to and draw from the stock a document is checked against, the word
// put before the needed quantity in the message, and the error kind to throw.
struct StockScope {
  std::vector<std::string> inbound, outbound;
  std::string action;
  const ErrorKind* error;
};

// Issues are checked against receipts and outbound documents against inbound ones, so the two
// stocks never mix. Other types give nullptr, which callers must read as "no stock limit". The
// scopes are function statics, so the returned pointers stay valid.
const StockScope* stockScope(std::string_view doc_type) {
  static const StockScope issue{{"receipt"}, {"issue"}, "发", &kErrIssueExceedsStock};
  static const StockScope outbound{{"inbound"}, {"outbound"}, "出库", &kErrOutboundExceedsStock};
  if (doc_type == kDocIssue) return &issue;
  if (doc_type == kDocOutbound) return &outbound;
  return nullptr;
}

struct Needed {
  std::map<std::string, Decimal> qty;
  std::map<std::string, std::string> names;
};

// The needed quantity per stock key and its display name: the first non-empty name of
// the key's lines as stored, else the key.
Needed aggregateStockLines(const std::vector<MaterialDocItem>& items) {
  Needed n;
  for (const auto& it : items) {
    const std::string key = stockKey(it.material_code, it.material_name);
    if (key.empty()) continue;
    // Lines that share a key are summed before any comparison. With 6 available, two lines of 4
    // need 8 and fail, though either one alone would pass.
    n.qty[key] += it.qty;
    auto& name = n.names[key];
    if (name.empty()) name = it.material_name;
  }
  for (auto& [key, name] : n.names) {
    if (name.empty()) name = key;
  }
  return n;
}

// The first key (in byte order) whose need exceeds what is allowed, reported by `fail`.
template <typename F>
void assertWithinQuota(const Needed& need, const std::map<std::string, Decimal>& allowed,
                       F&& fail) {
  for (const auto& [key, qty] : need.qty) {  // std::map walks in byte order
    Decimal have;
    if (auto f = allowed.find(key); f != allowed.end()) have = f->second;
    if (qty > have) {
      const std::string& name = need.names.at(key);
      fail(name.empty() ? key : name, have, qty);
    }
  }
}

std::vector<MaterialDocItem> docItems(const Ctx& ctx, sql::Executor& ex, uint64_t doc_id) {
  return orm::From<MaterialDocItem>(ctx, ex)
      .Where("doc_id = ?", doc_id)
      .Order("seq asc")
      .Order("id asc")
      .Find();
}

}  // namespace

// Sums line quantities per stock key over one project's documents of the given types. An empty
// `statuses` means no status filter, and an `exclude_doc_id` of 0 excludes nothing. Project 0 or
// an empty type list returns an empty map without running a query.
std::map<std::string, ItemQtyAggregate> AggregateProjectItemQty(
    const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
    const std::vector<std::string>& doc_types, const std::vector<std::string>& statuses,
    uint64_t exclude_doc_id) {
  std::map<std::string, ItemQtyAggregate> out;
  if (project_id == 0 || doc_types.empty()) return out;
  std::string docs = "SELECT id FROM material_docs WHERE project_id = ? AND doc_type IN ?";
  // Values are bound by position, so each optional condition must append its placeholder and its
  // argument together and in the same order.
  sql::Args args{project_id, doc_types};
  if (!statuses.empty()) {
    docs += " AND status IN ?";
    args.emplace_back(statuses);
  }
  if (exclude_doc_id != 0) {
    docs += " AND id <> ?";
    args.emplace_back(exclude_doc_id);
  }
  // Groups of (code, name) as written, with the greatest spec and unit; the sums are
  // taken here so that no decimal passes through a floating-point SUM.
  struct Group {
    std::string spec, unit;
    Decimal qty;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (const auto& it : orm::From<MaterialDocItem>(ctx, ex)
                            .Where(orm::Cond("doc_id IN (" + docs + ")", args))
                            .Find()) {
    Group& g = groups[{it.material_code, it.material_name}];
    g.spec = std::max(g.spec, it.spec);
    g.unit = std::max(g.unit, it.unit);
    g.qty += it.qty;
  }
  // Keeps the first value that is not blank after trimming. A field holding only spaces stays
  // empty, so a later group of the same key can still fill it.
  auto fill = [](std::string& field, std::string_view v) {
    if (field.empty()) field = trimmed(v);
  };
  // Several (code, name) pairs may lead to one stock key, so quantities add up here a second time.
  // Groups come in byte order of code, then name, which makes the choice of descriptive fields
  // repeatable.
  for (const auto& [cn, g] : groups) {
    const std::string key = stockKey(cn.first, cn.second);
    if (key.empty()) continue;
    ItemQtyAggregate& a = out[key];
    a.Qty += g.qty;
    fill(a.MaterialCode, cn.first);
    fill(a.MaterialName, cn.second);
    fill(a.Spec, g.spec);
    fill(a.Unit, g.unit);
  }
  return out;
}

// Available stock is effective incoming less effective outgoing quantity in the project. With 10
// received and 4 issued by other documents, 6 are available: a need of 6 passes and 7 throws.
void assertDocWithinStock(const Ctx& ctx, sql::Executor& ex, const MaterialDoc& doc) {
  const StockScope* scope = stockScope(doc.doc_type);
  if (scope == nullptr) return;
  Needed need = aggregateStockLines(docItems(ctx, ex, doc.id));
  if (need.qty.empty()) return;
  const std::vector<std::string> effective{std::string(kStatusEffective)};
  // The document itself is left out of both sums, because its need is compared separately. If it
  // were already effective, counting it here would subtract its quantity twice.
  auto in = AggregateProjectItemQty(ctx, ex, doc.project_id, scope->inbound, effective, doc.id);
  auto out = AggregateProjectItemQty(ctx, ex, doc.project_id, scope->outbound, effective, doc.id);
  std::map<std::string, Decimal> available;
  // Only keys with incoming stock get an entry. A material that has only gone out is therefore
  // treated by assertWithinQuota as zero, not as a negative amount.
  for (const auto& [key, a] : in) {
    Decimal v = a.Qty;
    if (auto f = out.find(key); f != out.end()) v -= f->second.Qty;
    available[key] = v;
  }
  assertWithinQuota(
      need, available, [&](const std::string& name, const Decimal& have, const Decimal& want) {
        throw Error(*scope->error,
                    fmt::format("{}:物料“{}”可用库存 {},本单需{} {}", scope->error->text, name,
                                have.ToString(), scope->action, want.ToString()));
      });
}

// Loads a receipt that may serve as an issue's source: it must belong to the organisation, have
// the receipt type and be effective. Type is tested before status, so another kind of document
// gets the source error whatever its status.
MaterialDoc findReceiveSource(const Ctx& ctx, sql::Executor& ex, uint64_t receipt_id,
                              std::optional<uint64_t> org_id) {
  auto q = orm::From<MaterialDoc>(ctx, ex).Where("id = ?", receipt_id);
  if (org_id) {
    q.Where("org_id = ?", *org_id);
  } else {
    // Without an organisation the condition matches no row, so a missing org_id cannot widen the
    // search to other organisations' receipts.
    q.Where("1 = 0");
  }
  MaterialDoc doc = q.Take();
  if (doc.doc_type != kDocReceipt) throw Error(kErrReceiveSourceOnly);
  if (doc.status != kStatusEffective) throw Error(kErrReceiveNotEffective);
  return doc;
}

void validateIssueSourceForCreate(const Ctx& ctx, sql::Executor& ex, uint64_t receipt_id,
                                  uint64_t project_id, std::optional<uint64_t> org_id) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("未找到当前公司，无法创建单据");
  MaterialDoc receipt = findReceiveSource(ctx, ex, receipt_id, org_id);
  if (receipt.project_id != project_id) {
    throw Error(kErrReceiveSourceOnly,
                fmt::format("{}:来源收料单不属于当前项目", kErrReceiveSourceOnly.text));
  }
}

// Gives received less issued quantity per key. Issues pointing at the receipt count whatever their
// status, so one that is not yet effective already reduces the remainder. Receipt lines of 6 and 4
// with 3 issued leave 7. A result can be negative, also for a key that only the issues have. Pass
// 0 as `exclude_issue_id` to count all issues.
std::map<std::string, Decimal> receiveRemainingQty(const Ctx& ctx, sql::Executor& ex,
                                                   const MaterialDoc& receipt,
                                                   uint64_t exclude_issue_id) {
  std::map<std::string, Decimal> out;
  for (const auto& it : docItems(ctx, ex, receipt.id)) {
    const std::string key = stockKey(it.material_code, it.material_name);
    if (!key.empty()) out[key] += it.qty;
  }
  std::string issues = "SELECT id FROM material_docs WHERE doc_type = ? AND parent_id = ?";
  sql::Args args{std::string(kDocIssue), receipt.id};
  if (exclude_issue_id != 0) {
    issues += " AND id <> ?";
    args.emplace_back(exclude_issue_id);
  }
  for (const auto& it : orm::From<MaterialDocItem>(ctx, ex)
                            .Where(orm::Cond("doc_id IN (" + issues + ")", args))
                            .Find()) {
    const std::string key = stockKey(it.material_code, it.material_name);
    if (!key.empty()) out[key] -= it.qty;
  }
  return out;
}

// Does nothing for other document types or for an issue without a parent. The parent must be a
// receipt of the same project and organisation before quantities are compared.
void assertIssueWithinReceive(const Ctx& ctx, sql::Executor& ex, const MaterialDoc& doc) {
  if (doc.doc_type != kDocIssue || !doc.parent_id || *doc.parent_id == 0) return;
  auto parent = orm::From<MaterialDoc>(ctx, ex).Where("id = ?", *doc.parent_id).TakeOptional();
  if (!parent) return;  // a deleted receipt limits nothing any more
  if (parent->doc_type != kDocReceipt) {
    throw Error(kErrReceiveSourceOnly,
                fmt::format("{}:来源单据不是收料单", kErrReceiveSourceOnly.text));
  }
  if (parent->project_id != doc.project_id || parent->org_id != doc.org_id) {
    throw Error(kErrReceiveSourceOnly,
                fmt::format("{}:来源收料单不属于当前项目", kErrReceiveSourceOnly.text));
  }
  // The issue's own stored lines are excluded since they form the need. With 10 received, 4 issued
  // elsewhere and 5 here, 6 remain and the check passes; counting this issue too would leave 1 and
  // reject it.
  auto remaining = receiveRemainingQty(ctx, ex, *parent, doc.id);
  Needed need = aggregateStockLines(docItems(ctx, ex, doc.id));
  assertWithinQuota(
      need, remaining, [&](const std::string& name, const Decimal& have, const Decimal& want) {
        throw Error(kErrIssueExceedsReceive,
                    fmt::format("{}:物料“{}”剩余可领 {},本次领料 {}", kErrIssueExceedsReceive.text,
                                name, have.ToString(), want.ToString()));
      });
}

IssuePreview MaterialDocCrud::PreviewIssueFromReceive(const Ctx& ctx, uint64_t receipt_id,
                                                      std::optional<uint64_t> org_id) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("未找到当前公司，无法领料");
  MaterialDoc receipt = findReceiveSource(ctx, db_, receipt_id, org_id);
  IssuePreview p;
  p.source_id = receipt.id;
  p.source_code = receipt.code;
  p.source_doc_date = receipt.doc_date;
  auto remaining = receiveRemainingQty(ctx, db_, receipt, 0);
  std::set<std::string> seen;
  for (const auto& it : docItems(ctx, db_, receipt.id)) {
    const std::string key = stockKey(it.material_code, it.material_name);
    // Only the first receipt line of a key yields a preview line, because `remaining` already
    // holds the key's whole quantity. Lines of 6 and 4 with 3 issued become one line of 7, with
    // the first line's price and details.
    if (key.empty() || !seen.insert(key).second) continue;
    const Decimal left = remaining[key];
    if (left.Sign() <= 0) continue;
    IssuePreviewItem line;
    // Numbered by position in the preview, so skipped receipt lines leave no gaps.
    line.seq = static_cast<int64_t>(p.items.size()) + 1;
    line.material_id = it.material_id;
    line.material_code = it.material_code;
    line.material_name = it.material_name;
    line.spec = it.spec;
    line.unit = it.unit;
    line.price = it.price;
    line.qty = left;
    line.amount = left * it.price;
    p.items.push_back(std::move(line));
  }
  return p;
}

std::vector<IssueDocRef> findIssueDocsByParent(const Ctx& ctx, sql::Executor& ex,
                                               uint64_t receipt_id) {
  std::vector<IssueDocRef> out;
  for (const auto& d :
       orm::From<MaterialDoc>(ctx, ex)
           .Where("doc_type = ? AND parent_id = ?", std::string(kDocIssue), receipt_id)
           .Order("id asc")
           .Find()) {
    out.push_back({d.id, d.code});
  }
  return out;
}

// Lists issue lines of one project and day, whatever the documents' status. The trimmed date is
// matched for equality with doc_date, and a blank date or project 0 gives an empty list. An absent
// org_id adds no condition here, unlike in findReceiveSource.
std::vector<IssueLine> FindIssueLinesByDate(const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
                                            std::string_view date, std::optional<uint64_t> org_id) {
  std::vector<IssueLine> out;
  const std::string day = trimmed(date);
  if (project_id == 0 || day.empty()) return out;
  std::string docs =
      "SELECT id FROM material_docs WHERE project_id = ? AND doc_type = ? AND doc_date = ?";
  sql::Args args{project_id, std::string(kDocIssue), day};
  if (org_id) {
    docs += " AND org_id = ?";
    args.emplace_back(*org_id);
  }
  for (const auto& it : orm::From<MaterialDocItem>(ctx, ex)
                            .Where(orm::Cond("doc_id IN (" + docs + ")", args))
                            .Order("doc_id asc")
                            .Order("seq asc")
                            .Order("id asc")
                            .Find()) {
    out.push_back({it.doc_id, it.material_code, it.material_name, it.spec, it.unit, it.qty});
  }
  return out;
}

}  // namespace tamrel::materialdoccrud
