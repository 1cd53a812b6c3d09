// Material documents: numbering, item lines, create, update, delete, effect, un-effect,
// snapshot, lists and details, and the range delete of imported receipts.
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"

#include <fmt/format.h>

#include <set>

#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {

namespace {

// Copies the trimmed view into a string of its own, so the result does not depend on how long the
// argument lives.
std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Reads without a lock, for the methods that only show a document; a method that writes the
// document back needs loadDocForUpdate.
MaterialDoc loadDoc(const Ctx& ctx, sql::Executor& ex, uint64_t id) {
  return orm::From<MaterialDoc>(ctx, ex).Where("id = ?", id).Take();
}

// The writes read the document locked, so an update, a delete and an effect of one
// document cannot interleave and write back a stale status or lines.
MaterialDoc loadDocForUpdate(const Ctx& ctx, sql::Executor& ex, uint64_t id) {
  return orm::From<MaterialDoc>(ctx, ex).Where("id = ?", id).ForUpdate().Take();
}

// Writes the members into an object the caller has already opened, so that further keys can follow
// on the same level.
void writeDocMembers(json::Writer& w, const MaterialDoc& d) {
  orm::WriteMembers(w, MaterialDoc::Schema(), &d);
}

// The key is written in either case: null when no list was set, an array when there is one.
void writeIssueDocs(json::Writer& w, const std::optional<std::vector<IssueDocRef>>& refs) {
  w.Key("issue_docs");
  if (!refs) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : *refs) WriteJSON(w, r);
  w.EndArray();
}

// The project's estimate refuses a second one at once, before a number is drawn.
void ensureNoSecondEstimate(const Ctx& ctx, sql::Executor& ex, const MaterialDocInput& in) {
  if (trimmed(in.DocType) != kDocEstimate) return;
  // Counts an estimate in whatever status, so a draft is enough to refuse the second one.
  if (orm::From<MaterialDoc>(ctx, ex)
          .Where("project_id = ? AND doc_type = ?", in.ProjectID, std::string(kDocEstimate))
          .Exists()) {
    throw ucbase::ValidationError("该项目已有研发预估，不能重复创建");
  }
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// validateDestination accepts exactly these texts.
const std::vector<std::string>& outboundDestinations() {
  static const std::vector<std::string> list = {"销售转出", "报废转出", "样品领用"};
  return list;
}

// Gives the key under which the numbering rule of a document type is found. " issue " gives
// "material_doc_issue"; an empty or unknown type falls back to the receipt's key. Locking and
// drawing a number must use the same key, which is why both call this.
std::string materialDocBizType(std::string_view doc_type) {
  const std::string t = trimmed(doc_type);
  if (t == kDocIssue || t == kDocInbound || t == kDocOutbound || t == kDocEstimate) {
    return "material_doc_" + t;
  }
  return "material_doc_receipt";
}

// Names the material that a line's quantity belongs to: the trimmed code, or the trimmed name if
// the code is blank. " M1 " gives "M1", and a line without a code named "螺栓" gives "螺栓". Letter
// case is kept, so "Ab-1" and "aB-1" are different keys.
std::string stockKey(std::string_view material_code, std::string_view material_name) {
  std::string_view code = utils::TrimSpace(material_code);
  if (!code.empty()) return std::string(code);
  return trimmed(material_name);
}

// A blank destination passes for every document type. A filled one passes only on an outbound
// document and only if it is in the list; the two refusals share one error code but differ in
// text.
void validateDestination(std::string_view doc_type, std::string_view destination) {
  const std::string dest = trimmed(destination);
  if (dest.empty()) return;
  if (doc_type == kDocOutbound) {
    for (const auto& d : outboundDestinations()) {
      if (d == dest) return;
    }
    throw Error(kErrInvalidDestination,
                fmt::format("{}:{}", kErrInvalidDestination.text, utils::Quote(dest)));
  }
  throw Error(kErrInvalidDestination,
              fmt::format("{}:仅出库单可填写去向", kErrInvalidDestination.text));
}

// The UPDATE changes no value but takes the row's write lock, which is held until the transaction
// ends. Issues drawn from one receipt thus wait for each other, and each checks the remaining
// quantity after the previous one has finished. Call it inside a transaction and before reading
// what is left.
void lockReceiveRow(const Ctx& ctx, sql::Executor& ex, uint64_t receipt_id) {
  ex.Exec(ctx, "UPDATE material_docs SET id = id WHERE id = ?", {receipt_id});
}

// ---------------------------------------------------------------------------------------
// Item lines

std::map<std::string, uint64_t> resolveMaterialIDs(const Ctx& ctx, sql::Executor& ex,
                                                   std::optional<uint64_t> org_id,
                                                   const std::vector<ItemInput>& items) {
  std::vector<std::string> codes;
  std::set<std::string> seen;
  for (const auto& it : items) {
    // An item that brings its own material id keeps it, and one without a code has nothing to look
    // up.
    if (it.material_id || it.material_code.empty()) continue;
    if (seen.insert(it.material_code).second) codes.push_back(it.material_code);
  }
  std::map<std::string, uint64_t> out;
  // Returns before the query, so that no IN with an empty list is sent.
  if (codes.empty()) return out;
  std::string sql = "SELECT id, code FROM materials WHERE code IN ?";
  sql::Args args{codes};
  // Without an organisation the codes are looked up across all of them.
  if (org_id) {
    sql += " AND org_id = ?";
    args.push_back(*org_id);
  }
  sql += " ORDER BY id ASC";
  for (const auto& row : ex.Query(ctx, sql, args)) {
    out.emplace(row.Text(1), row.Uint64(0));  // the first, lowest id stays
  }
  return out;
}

// Turns the input items into rows and adds up their totals without touching the database. The
// totals come from the rows' final amounts, so header and lines agree.
ItemRows buildItemRows(const std::vector<ItemInput>& items, uint64_t doc_id,
                       const std::map<std::string, uint64_t>& material_ids) {
  ItemRows out;
  out.rows.reserve(items.size());
  for (const auto& it : items) {
    MaterialDocItem row;
    row.doc_id = doc_id;
    row.seq = it.seq;
    if (it.material_id) {
      row.material_id = it.material_id;
    } else if (!it.material_code.empty()) {
      // Matches the exact text of the code. A code that is not found leaves the material id empty,
      // and the line is stored all the same with its code and name.
      if (auto f = material_ids.find(it.material_code); f != material_ids.end()) {
        row.material_id = f->second;
      }
    }
    row.material_code = it.material_code;
    row.material_name = it.material_name;
    row.spec = it.spec;
    row.unit = it.unit;
    row.qty = it.qty;
    row.price = it.price;
    // A zero amount counts as not given: 3 pieces at 2 with amount 0 become 6, while a given 5
    // stays 5. With SkipAmountCalc a zero stays zero.
    row.amount = (!it.SkipAmountCalc && it.amount.IsZero()) ? it.qty * it.price : it.amount;
    out.total_qty += row.qty;
    out.total_amount += row.amount;
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Stores the lines and returns their quantity and amount totals. It does not touch the document
// row, so the caller must put the totals there and save it. No items means no statement and two
// zeros.
std::pair<Decimal, Decimal> writeItems(const Ctx& ctx, sql::Executor& ex, uint64_t doc_id,
                                       std::optional<uint64_t> org_id,
                                       const std::vector<ItemInput>& items) {
  if (items.empty()) return {Decimal(), Decimal()};
  ItemRows rows = buildItemRows(items, doc_id, resolveMaterialIDs(ctx, ex, org_id, items));
  orm::CreateBatch(ctx, ex, rows.rows, 200);
  return {rows.total_qty, rows.total_amount};
}

// Removes the items that match the condition together with the BOM nodes hanging on them. The ids
// are read first because the nodes know an item only by its id; once the items were gone, their
// nodes could no longer be found. The condition becomes part of the SQL, so values belong in args.
void deleteItemsWithBOM(const Ctx& ctx, sql::Executor& ex, std::string_view cond,
                        const sql::Args& args) {
  std::string where(cond);
  std::vector<uint64_t> ids =
      orm::From<MaterialDocItem>(ctx, ex).Where(orm::Cond(where, args)).Pluck<uint64_t>("id");
  if (ids.empty()) return;
  orm::From<MaterialBomNode>(ctx, ex).Where("doc_item_id IN ?", ids).Delete();
  orm::From<MaterialDocItem>(ctx, ex).Where("id IN ?", ids).Delete();
}

// ---------------------------------------------------------------------------------------
// Create

MaterialDoc createMaterialDocTx(const Ctx& ctx, sql::Tx& tx, const MaterialDocInput& in,
                                MaterialSubjectCache* subjects) {
  // The organisation decides the numbering, the subjects and the material look-up, so null and 0
  // are both refused before anything is written.
  if (!in.OrgID || *in.OrgID == 0) {
    throw ucbase::ValidationError("未找到当前公司，无法创建单据");
  }
  // The items' texts are checked first: a material's subject is named after the item,
  // and a name too long is the item's field that the user typed, not the subject's.
  for (size_t i = 0; i < in.Items.size(); ++i) {
    // A scratch row with just the four texts filled in; it is measured against the schema and
    // never stored.
    MaterialDocItem row;
    row.material_code = in.Items[i].material_code;
    row.material_name = in.Items[i].material_name;
    row.spec = in.Items[i].spec;
    row.unit = in.Items[i].unit;
    orm::CheckLengths(MaterialDocItem::Schema(), &row, i);
  }
  // A caller that creates several documents can pass one cache for all of them; without one, a
  // cache that lasts for this call is used.
  MaterialSubjectCache own;
  if (!subjects) subjects = &own;
  ensureDocTypeSubjectNode(ctx, tx, in.OrgID, in.CreatorUserID, in.DocType, subjects);
  ensureMaterialSubjects(ctx, tx, in.OrgID, in.CreatorUserID, in.DocType, in.Items, subjects);

  std::string code = trimmed(in.Code);
  // A given code is kept and no number is drawn. Otherwise the number comes from the rule for this
  // type, and the caller should have taken the numbering lock already, as CreateMaterialDoc does.
  if (code.empty()) {
    code = coderulecrud::NextCode<MaterialDoc>(ctx, tx, in.OrgID, materialDocBizType(in.DocType));
  }
  MaterialDoc doc;
  doc.org_id = *in.OrgID;
  doc.project_id = in.ProjectID;
  doc.creator_user_id = in.CreatorUserID;
  doc.template_key = in.TemplateKey;
  doc.doc_type = in.DocType;
  doc.code = code;
  doc.voucher_no = trimmed(in.VoucherNo);
  doc.parent_id = in.ParentID;
  doc.doc_date = in.DocDate;
  // The caller's status is taken over after trimming; only a blank one becomes draft.
  doc.status = trimmed(in.Status);
  if (doc.status.empty()) doc.status = kStatusDraft;
  doc.destination = in.Destination;
  doc.creator = in.Creator;
  // The document is stored before its items because they need its id. Its totals are known only
  // once the items' amounts are worked out, hence the second write below.
  orm::Create(ctx, tx, doc);
  auto [qty, amount] = writeItems(ctx, tx, doc.id, in.OrgID, in.Items);
  doc.total_qty = qty;
  doc.total_amount = amount;
  orm::Save(ctx, tx, doc);
  return doc;
}

// Checks what needs no database first, then runs the rest as one transaction that is repeated when
// a duplicate key stops it. Within an attempt the order matters: numbering lock, estimate check,
// receipt lock, source check, then the writes, and last the check against the receipt.
MaterialDoc MaterialDocCrud::CreateMaterialDoc(const Ctx& ctx, const MaterialDocInput& in) {
  validateDestination(in.DocType, in.Destination);
  // Tells an issue drawn from a receipt from an ordinary document; a parent of null and one of 0
  // both mean there is no source.
  const bool drawn = in.ParentID && *in.ParentID != 0;
  if (drawn) {
    if (in.DocType != kDocIssue) throw ucbase::ValidationError("只有发料单可以关联来源收料单");
    if (in.Items.empty()) throw ucbase::ValidationError("领料单至少需要一条物料明细");
  }
  MaterialDocInput input = in;
  if (!drawn) input.ParentID.reset();  // parent 0 is an ordinary issue
  // The retry encloses the whole transaction, so a repeated attempt reads afresh and draws another
  // number rather than using the one that collided.
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      // Before the first read (why: ucbase::LockNumbering).
      if (trimmed(input.Code).empty()) {
        coderulecrud::LockNumbering<MaterialDoc>(ctx, tx, input.OrgID,
                                                 materialDocBizType(input.DocType));
      }
      // Checked inside every attempt: after a lost race of two first estimates, the
      // retry finds the winner's estimate and refuses at once.
      ensureNoSecondEstimate(ctx, tx, input);
      // The receipt is locked before it is checked, so that no other issue can take from it
      // between this check and the one after the lines are written.
      if (drawn) {
        lockReceiveRow(ctx, tx, *input.ParentID);
        validateIssueSourceForCreate(ctx, tx, *input.ParentID, input.ProjectID, input.OrgID);
      }
      MaterialDoc doc = createMaterialDocTx(ctx, tx, input);
      // Runs once the new lines are stored, so they are part of what is compared with the receipt;
      // an error here leaves the transaction without a commit.
      assertIssueWithinReceive(ctx, tx, doc);
      return doc;
    });
  });
}

// ---------------------------------------------------------------------------------------
// Update, delete, effect, un-effect, snapshot

MaterialDoc MaterialDocCrud::UpdateMaterialDoc(const Ctx& ctx, uint64_t id,
                                               const MaterialDocInput& in) {
  // Takes only the date, the destination and the lines from the input. Type, number, project,
  // parent and status stay as stored, and an effective document is refused.
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    MaterialDoc doc = loadDocForUpdate(ctx, tx, id);
    if (doc.status == kStatusEffective) throw Error(kErrDocReadOnly);
    // Judged by the stored type, since the type in the input is not taken over.
    validateDestination(doc.doc_type, in.Destination);
    // Locks the document first and its receipt second, in the same order as EffectMaterialDoc;
    // opposite orders could let two transactions wait for each other.
    if (doc.parent_id && *doc.parent_id != 0) lockReceiveRow(ctx, tx, *doc.parent_id);
    // The lines are replaced and not matched with the old ones: the new lines get new ids, and BOM
    // nodes attached to the old lines go with them.
    deleteItemsWithBOM(ctx, tx, "doc_id = ?", {doc.id});
    auto [qty, amount] = writeItems(ctx, tx, doc.id, doc.org_id, in.Items);
    ensureMaterialSubjects(ctx, tx, doc.org_id, doc.creator_user_id, doc.doc_type, in.Items);
    doc.doc_date = in.DocDate;
    doc.destination = in.Destination;
    doc.total_qty = qty;
    doc.total_amount = amount;
    // Comes after the new lines are written, so it judges them and not the replaced ones.
    assertIssueWithinReceive(ctx, tx, doc);
    orm::Save(ctx, tx, doc);
    return doc;
  });
}

void MaterialDocCrud::DeleteMaterialDoc(const Ctx& ctx, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // One effective document among the ids refuses the whole call, and nothing is deleted. The
    // rows stay locked, so none can become effective between this check and the delete.
    for (const auto& d : orm::From<MaterialDoc>(ctx, tx).Where("id IN ?", ids).ForUpdate().Find()) {
      if (d.status == kStatusEffective) throw Error(kErrDocReadOnly);
    }
    // The items go before their documents, as they are found through doc_id.
    deleteItemsWithBOM(ctx, tx, "doc_id IN ?", {ids});
    orm::From<MaterialDoc>(ctx, tx).Where("id IN ?", ids).DeleteOrNotFound();
  });
}

// Makes a document effective after checking stock and receipt. Locks are taken in the order
// document, receipt, project, and the status is written last, so a failed check leaves the
// document as it was.
MaterialDoc MaterialDocCrud::EffectMaterialDoc(const Ctx& ctx, uint64_t id) {
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    MaterialDoc doc = loadDocForUpdate(ctx, tx, id);
    if (doc.status == kStatusEffective) throw Error(kErrDocAlreadyEffective);
    if (doc.parent_id && *doc.parent_id != 0) lockReceiveRow(ctx, tx, *doc.parent_id);
    // Two issues of one project made effective at once would each see the stock
    // without the other and together take it below zero: the project row serialises
    // the stock checks.
    tx.Exec(ctx, "UPDATE projects SET id = id WHERE id = ?", {doc.project_id});
    assertDocWithinStock(ctx, tx, doc);
    assertIssueWithinReceive(ctx, tx, doc);
    ensureDocItemSubjects(ctx, tx, doc);
    doc.status = kStatusEffective;
    orm::Save(ctx, tx, doc);
    return doc;
  });
}

MaterialDoc MaterialDocCrud::UneffectMaterialDoc(const Ctx& ctx, uint64_t id) {
  return ucbase::MutateByID<MaterialDoc>(ctx, db_, id, [](MaterialDoc& doc) {
    // Whatever is not effective is reported as already being a draft.
    if (doc.status != kStatusEffective) throw Error(kErrDocAlreadyDraft);
    doc.status = kStatusDraft;
    // The snapshot belongs to the effective state, and SaveSnapshot accepts one only then; keeping
    // it would leave a draft with the picture of lines that may now change.
    doc.snapshot_url.clear();
  });
}

// Stores the address of a snapshot on an effective document and replaces an earlier one.
// MutateByID loads the document, runs the check and saves the change.
MaterialDoc MaterialDocCrud::SaveSnapshot(const Ctx& ctx, uint64_t id,
                                          std::string_view snapshot_url) {
  return ucbase::MutateByID<MaterialDoc>(ctx, db_, id, [&](MaterialDoc& doc) {
    if (doc.status != kStatusEffective) throw Error(kErrDocSnapshotNotEffective);
    doc.snapshot_url = std::string(snapshot_url);
  });
}

// ---------------------------------------------------------------------------------------
// Reads

std::vector<MaterialDocListItem> MaterialDocCrud::ListByProject(const Ctx& ctx, uint64_t project_id,
                                                                std::string_view doc_type) {
  // Lists the newest date first, with the higher id first within one date, so that documents of
  // the same day keep a steady order.
  std::vector<MaterialDocListItem> out;
  for (auto& d : orm::From<MaterialDoc>(ctx, db_)
                     .Where("project_id = ? AND doc_type = ?", project_id, std::string(doc_type))
                     .Order("doc_date desc")
                     .Order("id desc")
                     .Find()) {
    out.push_back({std::move(d), std::nullopt});
  }
  // Only receipts have issues drawn from them; for the other types issue_docs stays unset and is
  // written as null.
  if (doc_type != kDocReceipt || out.empty()) return out;
  // One query fetches the drawn issues of the whole project and groups them by receipt, in place
  // of a query per receipt.
  std::map<uint64_t, std::vector<IssueDocRef>> by_parent;
  for (const auto& d : orm::From<MaterialDoc>(ctx, db_)
                           .Where("project_id = ? AND doc_type = ? AND parent_id IS NOT NULL",
                                  project_id, std::string(kDocIssue))
                           .Order("id asc")
                           .Find()) {
    // The query leaves out null parents, so the dereference is valid; the ascending id order
    // carries over into each receipt's list.
    by_parent[*d.parent_id].push_back({d.id, d.code});
  }
  for (auto& item : out) {
    // A receipt without issues keeps an unset list, which the JSON shows as null and not as an
    // empty array.
    if (auto f = by_parent.find(item.doc.id); f != by_parent.end()) item.issue_docs = f->second;
  }
  return out;
}

// Gathers a document with its items in number order, the id deciding between equal numbers. An
// issue also gets its receipt's code, and a receipt gets its issues and whether anything is left
// to draw.
MaterialDocDetail MaterialDocCrud::FindMaterialDoc(const Ctx& ctx, uint64_t id) {
  MaterialDocDetail out;
  out.doc = loadDoc(ctx, db_, id);
  out.items = orm::From<MaterialDocItem>(ctx, db_)
                  .Where("doc_id = ?", id)
                  .Order("seq asc")
                  .Order("id asc")
                  .Find();
  if (out.doc.parent_id && *out.doc.parent_id != 0) {
    auto codes = orm::From<MaterialDoc>(ctx, db_)
                     .Where("id = ?", *out.doc.parent_id)
                     .Pluck<std::string>("code");
    // The code is plucked as a list, so a parent that no longer exists leaves parent_code empty
    // and the document can still be shown.
    if (!codes.empty()) out.parent_code = codes.front();
  }
  if (out.doc.doc_type == kDocReceipt) {
    out.issue_docs = findIssueDocsByParent(ctx, db_, out.doc.id);
    for (const auto& [key, qty] : receiveRemainingQty(ctx, db_, out.doc, 0)) {
      // One material with something left is enough: with 0 of M1 and 3 of M2 remaining the flag is
      // set and the loop ends.
      if (qty.Sign() > 0) {
        out.issue_remaining = true;
        break;
      }
    }
  }
  return out;
}

// Returns just the type and the creator, without reading the items.
MaterialDocWriteMeta MaterialDocCrud::DocWriteMeta(const Ctx& ctx, uint64_t id) {
  MaterialDoc d = loadDoc(ctx, db_, id);
  return {d.doc_type, d.creator_user_id};
}

std::string MaterialDocCrud::DocType(const Ctx& ctx, uint64_t id) {
  auto types = orm::From<MaterialDoc>(ctx, db_).Where("id = ?", id).Pluck<std::string>("doc_type");
  // Pluck gives an empty list for an unknown id, so the not-found error has to be raised here.
  if (types.empty()) throw Error(orm::kErrRecordNotFound);
  return types.front();
}

// Goes from the item to its document and from there to the type. An unknown item and an item whose
// document is gone both end in the same not-found error.
std::string MaterialDocCrud::DocTypeByItemID(const Ctx& ctx, uint64_t item_id) {
  auto docs =
      orm::From<MaterialDocItem>(ctx, db_).Where("id = ?", item_id).Pluck<uint64_t>("doc_id");
  if (docs.empty()) throw Error(orm::kErrRecordNotFound);
  return DocType(ctx, docs.front());
}

// ---------------------------------------------------------------------------------------
// Range delete of receipts

DeleteReceiveResult MaterialDocCrud::DeleteReceiveDocsByDateRange(const Ctx& ctx,
                                                                  std::optional<uint64_t> org_id,
                                                                  uint64_t user_id,
                                                                  std::string_view start_date,
                                                                  std::string_view end_date) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  const std::string start = trimmed(start_date), end = trimmed(end_date);
  if (start.empty() || end.empty()) throw ucbase::ValidationError("请选择要删除的时间阶段");
  if (!ucbase::IsISODate(start)) throw ucbase::ValidationError("开始日期格式不正确");
  if (!ucbase::IsISODate(end)) throw ucbase::ValidationError("结束日期格式不正确");
  // ISO dates have a fixed width, so comparing them as text gives the order of the calendar:
  // "2024-02-01" sorts before "2024-10-01". Equal dates pass and mean a single day.
  if (start > end) throw ucbase::ValidationError("开始日期不能晚于结束日期");
  // Choosing and deleting share one transaction. With one receipt of the user's own, a second in
  // an accepted project and a third by another user, the result is 1 deleted and 2 skipped.
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    DeleteReceiveResult r;
    // Receipts of projects that are accepted, or that the user holds no grant of, stay
    // and count as skipped like other users' receipts: an undo of one's own import must
    // not reach into documents one may not change.
    const std::string sql =
        "SELECT d.id, d.creator_user_id, p.status, p.id, "
        "(SELECT COUNT(*) FROM user_project_permissions g WHERE g.project_id = d.project_id "
        "AND g.user_id = ? AND g.authorized = ?) "
        "FROM material_docs d LEFT JOIN projects p ON p.id = d.project_id "
        "WHERE d.org_id = ? AND d.doc_type = ? AND d.doc_date >= ? AND d.doc_date <= ? "
        "ORDER BY d.doc_date ASC, d.id ASC";
    std::vector<uint64_t> ids;
    for (const auto& row :
         tx.Query(ctx, sql, {user_id, true, *org_id, std::string(kDocReceipt), start, end})) {
      // A receipt without a recorded creator counts as the user's own.
      const bool own = row.IsNull(1) || row.Uint64(1) == user_id;
      // The LEFT JOIN keeps receipts whose project is missing, so they are counted as skipped. The
      // null test must come first, because the status of such a row is null as well. Column 4 is
      // the number of grants the user holds on the project.
      const bool writable = !row.IsNull(3) && row.Text(2) != "accepted" && row.Int64(4) > 0;
      if (own && writable) {
        ids.push_back(row.Uint64(0));
      } else {
        ++r.skipped_count;
      }
    }
    if (!ids.empty()) {
      deleteItemsWithBOM(ctx, tx, "doc_id IN ?", {ids});
      orm::From<MaterialDoc>(ctx, tx).Where("id IN ?", ids).Delete();
    }
    // Counts the receipts picked for deletion, not the items removed with them.
    r.deleted_count = static_cast<int64_t>(ids.size());
    return r;
  });
}

// ---------------------------------------------------------------------------------------
// JSON

void WriteJSON(json::Writer& w, const IssueDocRef& r) {
  w.BeginObject().Member("id", r.id).Member("code", r.code).EndObject();
}

// The document's own fields and issue_docs stand side by side in one object, with no nested "doc".
void WriteJSON(json::Writer& w, const MaterialDocListItem& r) {
  w.BeginObject();
  writeDocMembers(w, r.doc);
  writeIssueDocs(w, r.issue_docs);
  w.EndObject();
}

// Flat like the list entry, with the items as an array that is present even when empty.
void WriteJSON(json::Writer& w, const MaterialDocDetail& r) {
  w.BeginObject();
  writeDocMembers(w, r.doc);
  w.Key("items").BeginArray();
  for (const auto& it : r.items) orm::WriteJson(w, it);
  w.EndArray();
  w.Member("parent_code", r.parent_code);
  writeIssueDocs(w, r.issue_docs);
  w.Member("issue_remaining", r.issue_remaining);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const IssuePreview& r) {
  w.BeginObject()
      .Member("source_id", r.source_id)
      .Member("source_code", r.source_code)
      .Member("source_doc_date", r.source_doc_date);
  w.Key("items").BeginArray();
  for (const auto& it : r.items) {
    w.BeginObject().Member("seq", it.seq).Key("material_id");
    // The key is already written, so a missing id must still write a value; null keeps the object
    // valid.
    if (it.material_id) {
      w.Uint(*it.material_id);
    } else {
      w.Null();
    }
    w.Member("material_code", it.material_code)
        .Member("material_name", it.material_name)
        .Member("spec", it.spec)
        .Member("unit", it.unit);
    w.Key("qty");
    decimal::WriteJson(w, it.qty);
    w.Key("price");
    decimal::WriteJson(w, it.price);
    w.Key("amount");
    decimal::WriteJson(w, it.amount);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

// Together the two counts make up the receipts found in the date range.
void WriteJSON(json::Writer& w, const DeleteReceiveResult& r) {
  w.BeginObject()
      .Member("deleted_count", r.deleted_count)
      .Member("skipped_count", r.skipped_count)
      .EndObject();
}

void WriteJSON(json::Writer& w, const ImportReceiveMaterialDocsResult& r) {
  w.BeginObject()
      .Member("imported_doc_count", r.imported_doc_count)
      .Member("imported_item_count", r.imported_item_count)
      .Member("created_material_count", r.created_material_count)
      .Member("skipped_row_count", r.skipped_row_count)
      .EndObject();
}

}  // namespace tamrel::materialdoccrud
