// The quantity-and-amount ledgers (数量金额式明细账) of the stock accounts: the
// organisation's, chosen by an account subject, and a project's, chosen by an inventory
// subject; each line carries the running balance of its material.
#include <map>
#include <set>

#include "internal/model/account_subject.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/ucbase/batches.hpp"
#include "internal/usecase/ucbase/decimal_sum.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {

namespace {

using model::AccountSubject;

// One ledger line as read.
struct materialLedgerDBRow {
  // Doubles as the tie-breaker between documents of one date, ahead of the item number.
  uint64_t doc_id = 0;
  std::string doc_type, doc_code, voucher_no, doc_date;
  uint64_t project_id = 0;
  std::string project_name;
  // Stays empty for an item that is not linked to a material record; the ledger then goes by code
  // and name, and the JSON shows null.
  std::optional<uint64_t> material_id;
  std::string material_code, material_name, spec, unit;
  Decimal qty, price, amount;
  int64_t item_seq = 0;  // the rest of the ledger's order with doc_date and doc_id
  // The batch query has no ORDER BY, so its lines come back in no promised order; this id, handed
  // to EachOfIds, ties each line to its place among the listed ids.
  uint64_t item_id = 0;

  // Binds the fields to the column names that the batch SELECT in eachMaterialLedgerLine gives.
  // RowMapper pairs them by those names, so a column renamed or added there has to change here
  // too. The table is built once, on the first call.
  static const orm::Table<materialLedgerDBRow>& Schema() {
    static const auto t = orm::Table<materialLedgerDBRow>("material_ledger_lines")
                              .Col("doc_id", &materialLedgerDBRow::doc_id)
                              .Col("doc_type", &materialLedgerDBRow::doc_type)
                              .Col("doc_code", &materialLedgerDBRow::doc_code)
                              .Col("voucher_no", &materialLedgerDBRow::voucher_no)
                              .Col("doc_date", &materialLedgerDBRow::doc_date)
                              .Col("project_id", &materialLedgerDBRow::project_id)
                              .Col("project_name", &materialLedgerDBRow::project_name)
                              .Col("material_id", &materialLedgerDBRow::material_id)
                              .Col("material_code", &materialLedgerDBRow::material_code)
                              .Col("material_name", &materialLedgerDBRow::material_name)
                              .Col("spec", &materialLedgerDBRow::spec)
                              .Col("unit", &materialLedgerDBRow::unit)
                              .Col("qty", &materialLedgerDBRow::qty)
                              .Col("price", &materialLedgerDBRow::price)
                              .Col("amount", &materialLedgerDBRow::amount)
                              .Col("item_seq", &materialLedgerDBRow::item_seq)
                              .Col("item_id", &materialLedgerDBRow::item_id);
    return t;
  }
};

// Which documents a ledger reads.
struct ledgerCriteria {
  // Decides the sign twice: in the CASE of the opening sums and, line by line, for the received or
  // issued side of a row.
  std::vector<std::string> adding;      // received (收到)
  std::vector<std::string> subtracting;  // issued (发出)
  // Set by resolveLedgerCriteria alone, and matched against the item's trimmed name or its trimmed
  // code.
  std::optional<std::string> material_name;  // the material of a child subject
  // The list bound to the doc_type condition. As only these types are read, a line whose type is
  // not in `adding` must be an issue, which both the opening CASE and the line loop rely on.
  std::vector<std::string> types() const {
    std::vector<std::string> all = adding;
    all.insert(all.end(), subtracting.begin(), subtracting.end());
    return all;
  }
};

// What narrows a ledger beyond its document types. An empty text or an absent project means no
// limit; a material code takes precedence over a name, and both dates are inclusive.
struct ledgerFilter {
  uint64_t org_id = 0;
  std::optional<uint64_t> project_id;
  std::string material_code, material_name;  // trimmed; the project ledger's choice
  std::string start, end;
};

// An organisation's own subject goes before a shared one (org_id NULL), and the lowest id wins
// among equals. If code 1403 is held by a shared subject with id 5 and by the organisation's with
// id 9, the CASE ranks them 1 and 0, so id 9 is taken.
std::optional<AccountSubject> findSubjectByCode(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                                const std::string& code) {
  return orm::From<AccountSubject>(ctx, ex)
      .Where("code = ? AND (org_id = ? OR org_id IS NULL)", code, org_id)
      .Order("CASE WHEN org_id IS NULL THEN 1 ELSE 0 END asc, id asc")
      .TakeOptional();
}

// Climbs parent_id with one read per level and returns the name of the topmost subject: for 140301
// "Steel" below 1403 "原材料" that is "原材料". A subject without a parent is its own root.
std::string subjectRootName(const Ctx& ctx, sql::Executor& ex, const AccountSubject& subject) {
  AccountSubject at = subject;
  std::set<uint64_t> seen{at.id};
  while (at.parent_id) {
    // A parent that is gone is a broken tree, reported as the read error it is.
    AccountSubject parent = orm::From<AccountSubject>(ctx, ex).Where("id = ?", *at.parent_id).Take();
    // Ends the climb when the parents form a circle: with A below B and B below A, starting at A,
    // the second step meets A again and the name of B is returned instead of looping forever.
    if (!seen.insert(parent.id).second) break;
    at = std::move(parent);
  }
  return at.name;
}

// Turns an account code into document types by the name of its root subject. A blank code, an
// unknown code or a root other than the two stock accounts gives nullopt, which the caller turns
// into an empty ledger, not an error.
std::optional<ledgerCriteria> resolveLedgerCriteria(const Ctx& ctx, sql::Executor& ex,
                                                    uint64_t org_id, std::string_view account_code) {
  const std::string code(utils::TrimSpace(account_code));
  if (code.empty()) return std::nullopt;
  std::optional<AccountSubject> subject = findSubjectByCode(ctx, ex, org_id, code);
  if (!subject) return std::nullopt;
  const std::string root = subjectRootName(ctx, ex, *subject);
  ledgerCriteria c;
  if (root == "原材料") {
    c.adding = {std::string(kDocReceipt)};
    c.subtracting = {std::string(kDocIssue)};
  } else if (root == "库存商品") {
    c.adding = {std::string(kDocInbound)};
    c.subtracting = {std::string(kDocOutbound)};
  } else {
    return std::nullopt;
  }
  // The root itself covers all materials of its document types. Any subject below it narrows the
  // ledger to its own name, however deep it lies; a child that bears the root's name does not
  // narrow it.
  if (subject->parent_id && subject->name != root) c.material_name = subject->name;
  return c;
}

// The project's counterpart of resolveLedgerCriteria: the types come from the inventory scope
// table, the same one FindInventory reads, and material_name stays unset because the filter
// carries the material.
std::optional<ledgerCriteria> projectLedgerCriteria(std::string_view subject) {
  std::optional<ucbase::InventorySubjectScope> scope = ucbase::FindInventorySubject(subject);
  if (!scope) return std::nullopt;
  ledgerCriteria c;
  // Shared by both calls of `add`, so a type is taken once and the inbound side wins. Inbound {A,
  // B} with outbound {B, C} gives adding {A, B} and subtracting {C}; B would otherwise stand in
  // both lists.
  std::set<std::string> seen;
  auto add = [&](std::vector<std::string>& into, const std::vector<std::string>& types) {
    for (const std::string& t : types) {
      if (!t.empty() && seen.insert(t).second) into.push_back(t);
    }
  };
  add(c.adding, scope->InboundTypes);
  add(c.subtracting, scope->OutboundTypes);
  return c;
}

// The FROM and WHERE shared by the opening and the listing statements (dates are the
// callers').
std::string ledgerFromWhere(sql::Dialect d, const ledgerCriteria& c, const ledgerFilter& f,
                            sql::Args& args) {
  // The placeholders are filled by position, so each condition must append its arguments in the
  // order of its question marks. A document without an organisation counts through its project's;
  // the LEFT JOIN keeps documents that have no project but do have an organisation.
  std::string sql =
      " FROM material_doc_items i JOIN material_docs d ON d.id = i.doc_id"
      " LEFT JOIN projects p ON p.id = d.project_id"
      " WHERE (d.org_id = ? OR (d.org_id IS NULL AND p.org_id = ?))"
      " AND d.status = ? AND d.doc_type IN ?";
  args.emplace_back(f.org_id);
  args.emplace_back(f.org_id);
  args.emplace_back(std::string(kStatusEffective));
  args.emplace_back(c.types());
  if (f.project_id) {
    sql += " AND d.project_id = ?";
    args.emplace_back(*f.project_id);
  }
  // Codes and names by their exact text (MySQL's default collation of the name would
  // take "Steel" for "steel").
  if (!f.material_code.empty()) {
    sql += " AND i.material_code = ?";
    args.emplace_back(f.material_code);
  } else if (!f.material_name.empty()) {
    // The item's name is compared untrimmed here: choosing "Steel" leaves out an item written
    // "Steel ", which is a name of its own in this ledger.
    sql += " AND " + d.ExactText("i.material_name") + " = ?";
    args.emplace_back(f.material_name);
  } else if (c.material_name) {
    // A child subject may stand for a material by name or by code, so its name is bound twice.
    // Both sides of the item are trimmed first: subject "Steel" takes items named "Steel" and
    // "Steel ", but not "steel".
    sql += " AND (" + d.ExactText("TRIM(i.material_name)") + " = ? OR " +
           d.ExactText("TRIM(i.material_code)") + " = ?)";
    args.emplace_back(*c.material_name);
    args.emplace_back(*c.material_name);
  }
  return sql;
}

// The running totals of one material. No price is kept, since it follows from the two at each
// line.
struct ledgerBalance {
  Decimal qty, amount;
};

// The SELECT of the balances before the start, per material code and name (none without
// a start). Groups are formed per code and name (each by its exact text) and added up
// per material key, so that codes written with stray blanks, or materials without a
// code, each open with all of their own earlier lines.
ucbase::ListHead ledgerOpeningSelect(sql::Dialect d, const ledgerCriteria& c, const ledgerFilter& f) {
  ucbase::ListHead head;
  // An empty select tells that there is nothing to bring forward, so every material starts from
  // zero.
  if (f.start.empty()) return head;
  const std::string qty = ucbase::summableDecimal(d, "i.qty");
  const std::string amount = ucbase::summableDecimal(d, "i.amount");
  sql::Args& args = head.select.args;
  // The two CASE lists stand in the SELECT part, ahead of the WHERE, so their arguments must come
  // before those that ledgerFromWhere appends; the start date comes last.
  args = {c.adding, c.adding};
  const std::string name = d.ExactText("i.material_name");
  std::string& sql = head.select.sql;
  // Receipts count as plus and issues as minus: 10 received and 4 issued before the start open
  // with 6. The name is selected by the same expression that it is grouped by.
  sql = "SELECT i.material_code AS material_code, " + name +
        " AS material_name, COALESCE(SUM(CASE WHEN d.doc_type IN ? THEN " + qty + " ELSE -" + qty +
        " END), 0) AS qty, COALESCE(SUM(CASE WHEN d.doc_type IN ? THEN " + amount + " ELSE -" +
        amount + " END), 0) AS amount";
  sql += ledgerFromWhere(d, c, f, args);
  // Strictly before the start, while the listing takes dates from the start on, so a line of the
  // start day is counted once.
  sql += " AND d.doc_date < ? GROUP BY i.material_code, " + name;
  args.emplace_back(f.start);
  // Must equal the number of selected columns; the reader takes them by position: code, name,
  // quantity, amount.
  head.columns = 4;
  return head;
}

// The ledger's lines by date, document, item number and item, a batch at a time; each
// material's balance runs on from one batch to the next, so a ledger of any length holds
// one batch, its ids and a balance per material. A line is an item of a document: its
// id is the item's.
void eachMaterialLedgerLine(const Ctx& ctx, sql::Executor& ex, const ledgerCriteria& c,
                            const ledgerFilter& f, const MaterialLedgerFn& fn, size_t batch_rows) {
  const sql::Dialect d = ex.dialect();
  orm::Cond lines;
  // The aliases here are what the order passed to TakeListIds refers to. Only ids and sort columns
  // are read at this point; the full lines follow in batches.
  lines.sql = "SELECT i.id AS id, d.doc_date AS doc_date, d.id AS doc_id, i.seq AS item_seq";
  lines.sql += ledgerFromWhere(d, c, f, lines.args);
  if (!f.start.empty()) {
    lines.sql += " AND d.doc_date >= ?";
    lines.args.emplace_back(f.start);
  }
  if (!f.end.empty()) {
    lines.sql += " AND d.doc_date <= ?";
    lines.args.emplace_back(f.end);
  }
  // The balances brought forward are read by the statement that takes the ids: they and
  // the lines are of one moment.
  const ucbase::ListIds listed = ucbase::TakeListIds(
      ctx, ex, lines, "doc_date asc, doc_id asc, item_seq asc, id asc", ledgerOpeningSelect(d, c, f));
  // Keyed by stockKey for the openings and the lines alike; a different key in either place would
  // cut a material off from its balance brought forward.
  std::map<std::string, ledgerBalance> balances;
  for (const sql::Row& r : listed.head) {
    const std::string key = stockKey(r.At(0).ToText(), r.IsNull(1) ? "" : r.At(1).ToText());
    ledgerBalance& b = balances[key];
    // Added, not assigned, as several groups may share a key: "WL-1" with 5 and " WL-1 " with 3
    // open together at 8.
    b.qty += ucbase::decimalSum(d, r.At(2));
    b.amount += ucbase::decimalSum(d, r.At(3));
  }

  const std::set<std::string> adding(c.adding.begin(), c.adding.end());
  ucbase::EachOfIds<materialLedgerDBRow>(
      ctx, listed.ids, batch_rows,
      [&](const std::vector<uint64_t>& ids) {
        // The organisation, type and date conditions are not repeated, since the ids were already
        // chosen by them.
        sql::Rows rows = ex.Query(
            ctx,
            "SELECT d.id AS doc_id, d.doc_type, d.code AS doc_code, d.voucher_no, d.doc_date,"
            " d.project_id, p.name AS project_name, i.material_id, i.material_code,"
            " i.material_name, i.spec, i.unit, i.qty, i.price, i.amount, i.seq AS item_seq,"
            " i.id AS item_id FROM material_doc_items i JOIN material_docs d ON d.id = i.doc_id"
            " LEFT JOIN projects p ON p.id = d.project_id WHERE i.id IN ?",
            {sql::Arg(ids)});
        orm::RowMapper mapper(materialLedgerDBRow::Schema(), rows.columns());
        std::vector<materialLedgerDBRow> batch(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) mapper.Fill(&batch[i], rows[i]);
        return batch;
      },
      [](const materialLedgerDBRow& line) { return line.item_id; },
      [&](materialLedgerDBRow& line) {
        MaterialLedgerRow row;
        row.doc_id = line.doc_id;
        row.doc_type = line.doc_type;
        row.doc_code = line.doc_code;
        row.voucher_no = line.voucher_no;
        row.doc_date = line.doc_date;
        row.project_id = line.project_id;
        row.project_name = line.project_name;
        row.material_id = line.material_id;
        row.material_code = line.material_code;
        row.material_name = line.material_name;
        row.spec = line.spec;
        row.unit = line.unit;
        // Creates a zero balance for a material without earlier lines. The reference outlives the
        // line, so the totals carry over to the material's next one, even in a later batch.
        ledgerBalance& b = balances[stockKey(row.material_code, row.material_name)];
        if (adding.count(row.doc_type) != 0) {
          row.in_qty = line.qty;
          row.in_price = line.price;
          row.in_amount = line.amount;
          b.qty += line.qty;
          b.amount += line.amount;
        } else {
          // The line's own price and amount are used, not the average of the balance. The received
          // fields keep their defaults.
          row.out_qty = line.qty;
          row.out_price = line.price;
          row.out_amount = line.amount;
          b.qty -= line.qty;
          b.amount -= line.amount;
        }
        row.balance_qty = b.qty;
        row.balance_amount = b.amount;
        // An average price: an opening of 6 for 60 and a receipt of 4 for 50 make 10 for 110, so
        // 11. At a zero quantity there is nothing to divide by and the price keeps its default,
        // even if an amount is left.
        if (!b.qty.IsZero()) row.balance_price = b.amount.Div(b.qty, 16);
        // The row lives only for this call, so a callback that keeps it must copy it.
        fn(row);
      });
}

}  // namespace

// Streams the lines to `fn` in ledger order. Without an organisation, or with an account that
// resolves to no stock root, it returns without calling `fn`.
void MaterialDocCrud::EachMaterialLedgerByQuery(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                const MaterialLedgerQuery& q,
                                                const MaterialLedgerFn& fn, size_t batch_rows) {
  if (!org_id) return;
  std::optional<ledgerCriteria> c = resolveLedgerCriteria(ctx, db_, *org_id, q.AccountCode);
  if (!c) return;
  ledgerFilter f;
  f.org_id = *org_id;
  f.project_id = q.ProjectID;
  // Trimmed so that a date of blanks counts as none; an empty start also means no balances brought
  // forward.
  f.start = std::string(utils::TrimSpace(q.StartDate));
  f.end = std::string(utils::TrimSpace(q.EndDate));
  eachMaterialLedgerLine(ctx, db_, *c, f, fn, batch_rows);
}

// Gathers the streamed lines, so here the whole ledger is in memory; long ledgers are better read
// through the callback form.
std::vector<MaterialLedgerRow> MaterialDocCrud::FindMaterialLedgerByQuery(
    const Ctx& ctx, std::optional<uint64_t> org_id, const MaterialLedgerQuery& q) {
  std::vector<MaterialLedgerRow> out;
  EachMaterialLedgerByQuery(ctx, org_id, q, [&](const MaterialLedgerRow& r) { out.push_back(r); });
  return out;
}

std::vector<MaterialLedgerRow> MaterialDocCrud::FindMaterialLedger(const Ctx& ctx,
                                                                   std::optional<uint64_t> org_id,
                                                                   std::string_view account_code) {
  // No dates and no project: the account's entire history, with balances that start from zero.
  return FindMaterialLedgerByQuery(ctx, org_id, {std::string(account_code), "", "", std::nullopt});
}

// Same path as the account ledger, but the subject name picks the document types and the project
// is mandatory. If both a code and a name are given, ledgerFromWhere uses the code and ignores the
// name.
void MaterialDocCrud::EachProjectMaterialLedger(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                uint64_t project_id, const ProjectLedgerQuery& q,
                                                const MaterialLedgerFn& fn, size_t batch_rows) {
  if (!org_id) return;
  std::optional<ledgerCriteria> c = projectLedgerCriteria(q.Subject);
  if (!c) return;
  ledgerFilter f;
  f.org_id = *org_id;
  f.project_id = project_id;
  f.material_code = std::string(utils::TrimSpace(q.MaterialCode));
  f.material_name = std::string(utils::TrimSpace(q.MaterialName));
  f.start = std::string(utils::TrimSpace(q.StartDate));
  f.end = std::string(utils::TrimSpace(q.EndDate));
  eachMaterialLedgerLine(ctx, db_, *c, f, fn, batch_rows);
}

std::vector<MaterialLedgerRow> MaterialDocCrud::FindProjectMaterialLedger(
    const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t project_id, std::string_view subject,
    std::string_view material_code, std::string_view material_name, std::string_view start_date,
    std::string_view end_date) {
  std::vector<MaterialLedgerRow> out;
  // The braces fill ProjectLedgerQuery by position, so their order has to follow its fields.
  EachProjectMaterialLedger(
      ctx, org_id, project_id,
      {std::string(subject), std::string(material_code), std::string(material_name),
       std::string(start_date), std::string(end_date)},
      [&](const MaterialLedgerRow& r) { out.push_back(r); });
  return out;
}

// The 18 titles must stay in step with the 18 cells of AddMaterialLedgerRow, as nothing but their
// order links them.
void AddMaterialLedgerHeaderRow(ucbase::XLSXSheetWriter& sheet) {
  using ucbase::XLSXCell;
  std::vector<XLSXCell> header;
  for (const char* h : {"日期", "单据类型", "单据号", "凭证编号", "项目名称", "物料编码", "物料名称", "规格",
                        "单位", "收到数量", "收到单价", "收到金额", "发出数量", "发出单价", "发出金额",
                        "结存数量", "结存单价", "结存金额"}) {
    header.push_back({h, std::nullopt});
  }
  sheet.AddRow(header);
}

void AddMaterialLedgerRow(ucbase::XLSXSheetWriter& sheet, const MaterialLedgerRow& r) {
  using ucbase::XLSXCell;
  using ucbase::XLSXDecimal;
  // Texts go in as they are, quantities, prices and amounts through XLSXDecimal. The side that a
  // line does not use still gets its cells, so that the columns after it do not shift.
  const XLSXCell row[] = {{r.doc_date, std::nullopt},      {r.doc_type, std::nullopt},
                          {r.doc_code, std::nullopt},      {r.voucher_no, std::nullopt},
                          {r.project_name, std::nullopt},  {r.material_code, std::nullopt},
                          {r.material_name, std::nullopt}, {r.spec, std::nullopt},
                          {r.unit, std::nullopt},          XLSXDecimal(r.in_qty),
                          XLSXDecimal(r.in_price),         XLSXDecimal(r.in_amount),
                          XLSXDecimal(r.out_qty),          XLSXDecimal(r.out_price),
                          XLSXDecimal(r.out_amount),       XLSXDecimal(r.balance_qty),
                          XLSXDecimal(r.balance_price),    XLSXDecimal(r.balance_amount)};
  sheet.AddRow(row);
}

// An empty ledger still gets its header row.
void WriteMaterialLedgerExport(ucbase::XLSXSheetWriter& sheet,
                               const std::vector<MaterialLedgerRow>& rows) {
  AddMaterialLedgerHeaderRow(sheet);
  for (const MaterialLedgerRow& r : rows) AddMaterialLedgerRow(sheet, r);
}

std::string BuildMaterialLedgerExportXLSX(std::string_view title,
                                          const std::vector<MaterialLedgerRow>& rows) {
  // Gathers in memory what the sheet writer puts out, for callers who want the finished workbook
  // as one string.
  struct Collect : io::Writer {
    void Write(std::string_view data) override { bytes.append(data); }
    std::string bytes;
  } out;
  ucbase::XLSXSheetWriter sheet(title, out);
  WriteMaterialLedgerExport(sheet, rows);
  // Has to come before the bytes are taken, as it completes the workbook.
  sheet.Finish();
  // A member of a local is not moved on return by itself; without std::move the whole workbook
  // would be copied.
  return std::move(out.bytes);
}

void WriteJSON(json::Writer& w, const MaterialLedgerRow& r) {
  // Writes the key and its decimal together, so that all nine figures share one number format.
  auto dec = [&](std::string_view k, const Decimal& d) {
    w.Key(k);
    decimal::WriteJson(w, d);
  };
  w.BeginObject()
      .Member("doc_id", r.doc_id)
      .Member("doc_type", r.doc_type)
      .Member("doc_code", r.doc_code)
      .Member("voucher_no", r.voucher_no)
      .Member("doc_date", r.doc_date)
      .Member("project_id", r.project_id)
      .Member("project_name", r.project_name)
      .Key("material_id");
  // The key is already written, so a value must follow: null for an item without a material
  // record.
  if (r.material_id) {
    w.Uint(*r.material_id);
  } else {
    w.Null();
  }
  w.Member("material_code", r.material_code)
      .Member("material_name", r.material_name)
      .Member("spec", r.spec)
      .Member("unit", r.unit);
  dec("in_qty", r.in_qty);
  dec("in_price", r.in_price);
  dec("in_amount", r.in_amount);
  dec("out_qty", r.out_qty);
  dec("out_price", r.out_price);
  dec("out_amount", r.out_amount);
  dec("balance_qty", r.balance_qty);
  dec("balance_price", r.balance_price);
  dec("balance_amount", r.balance_amount);
  w.EndObject();
}

}  // namespace tamrel::materialdoccrud
