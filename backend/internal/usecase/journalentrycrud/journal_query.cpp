/*
 * Reads a company's journal lines as a ledger with an opening row and a running balance, deletes
 * its lines in a date range, and writes the ledger as a spreadsheet. A read first settles the ids
 * in list order together with the opening sum, then loads the rows batch by batch and hands them
 * to a callback. The balance is carried from row to row, so the callback must get them in that
 * order. The same filters go into the id list and the opening sum; if they differed, the balances
 * would not add up.
 */
#include <fmt/format.h>

#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/ucbase/batches.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::journalentrycrud {

void WriteJSON(json::Writer& w, const ImportJournalEntriesResult& r) {
  w.BeginObject()
      .Member("imported_count", r.ImportedCount)
      .Member("created_subject_count", r.CreatedSubjectCount)
      .Member("created_material_count", r.CreatedMaterialCount)
      .EndObject();
}

std::string balanceDirection(const Decimal& balance) {
  const int sign = balance.Round(2).Sign();
  return sign > 0 ? "借" : sign < 0 ? "贷" : "平";
}

namespace {

// "column <> 0", then the bounds present, joined with AND.
std::string amountRangeCondition(std::string_view column, const JournalEntryQuery& q,
                                 sql::Args& args) {
  // The side of a line that is zero must not match by itself: with only a maximum of 100, a line
  // with debit 0 and credit 200 would otherwise pass through its debit.
  std::string out = std::string(column) + " <> 0";
  if (q.AmountMin) {
    out += " AND " + std::string(column) + " >= ?";
    args.emplace_back(*q.AmountMin);
  }
  if (q.AmountMax) {
    out += " AND " + std::string(column) + " <= ?";
    args.emplace_back(*q.AmountMax);
  }
  return out;
}

// The filters both statements of the query share (the dates are the callers').
void applyJournalEntryFilters(orm::QueryBase& qb, const JournalEntryQuery& q) {
  // A prefix match takes in the whole branch below an account: "4301" finds 43010201 as well as
  // 43010202.
  std::string_view code = utils::TrimSpace(q.AccountCode);
  if (!code.empty()) {
    qb.AddWhere(orm::Cond("journal_entries.account_code LIKE ?", {sql::Value(std::string(code) + "%")}),
                false);
  }
  // Substring match regardless of case. The pattern comes from LikeContains, whose escape
  // character has to be the '!' named here. A blank filter adds no condition.
  auto contains = [&](const char* column, std::string_view value) {
    value = utils::TrimSpace(value);
    if (value.empty()) return;
    qb.AddWhere(orm::Cond(fmt::format("LOWER({}) LIKE ? ESCAPE '!'", column),
                          {sql::Value(ucbase::LikeContains(value))}),
                false);
  };
  contains("journal_entries.voucher_no", q.VoucherNo);
  contains("journal_entries.order_number", q.OrderNumber);
  // Names a column of projects, so the calling statement must have joined that table whenever this
  // filter is set.
  contains("projects.name", q.ProjectName);
  if (q.AmountMin || q.AmountMax) {
    sql::Args args;
    // Built in two statements because the arguments must land in the order of the placeholders:
    // for 100 to 200 they are 100, 200 for debit, then 100, 200 for credit. Inside one expression
    // the order of the two calls would not be fixed.
    std::string debit = amountRangeCondition("journal_entries.debit", q, args);
    std::string credit = amountRangeCondition("journal_entries.credit", q, args);
    qb.AddWhere(orm::Cond("((" + debit + ") OR (" + credit + "))", std::move(args)), false);
  }
}

// Base of the opening sum: own and shared lines in one condition, the project joined in case its
// name is filtered on. The date bound is added by the caller.
orm::Query<JournalEntry> scopedQuery(const Ctx& ctx, sql::Executor& db, uint64_t org_id,
                                     const JournalEntryQuery& q) {
  auto qb = orm::From<JournalEntry>(ctx, db)
                .Joins("LEFT JOIN projects ON projects.id = journal_entries.project_id")
                .Where("(journal_entries.org_id = ? OR journal_entries.org_id IS NULL)", org_id);
  applyJournalEntryFilters(qb, q);
  return qb;
}

// Checks the shape only, not the calendar: 2024-02-31 passes, 2024-1-31 does not. The fixed width
// is what lets dates be compared as text.
bool isISODate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

void JournalEntryCrud::EachJournalEntry(const Ctx& ctx, std::optional<uint64_t> org_id,
                                        const JournalEntryQuery& q,
                                        const std::function<void(const JournalEntry&)>& fn,
                                        size_t page_rows) {
  // Without an organisation the callback is not called at all, not even for an opening row.
  if (!org_id) return;
  const std::string start(utils::TrimSpace(q.StartDate));
  const std::string end(utils::TrimSpace(q.EndDate));
  const bool sqlite = db_.dialect().kind() == orm::kSqlite;

  // The ids of the lines by date and id. The organisation's lines and the shared ones
  // (without organisation) are taken apart, each along the index of organisation and
  // date: one condition with OR reads every line of the table.
  sql::Args args;
  // Each call appends its arguments to the shared `args`, so it may run just once per half of the
  // union.
  auto run = [&](bool own) {
    auto lines = orm::From<JournalEntry>(ctx, db_).Select(
        "journal_entries.id AS id, journal_entries.entry_date AS entry_date");
    if (!utils::TrimSpace(q.ProjectName).empty()) {  // only its filter needs the project
      lines.Joins("LEFT JOIN projects ON projects.id = journal_entries.project_id");
    }
    if (own) {
      lines.Where("journal_entries.org_id = ?", *org_id);
    } else {
      lines.Where("journal_entries.org_id IS NULL");
    }
    applyJournalEntryFilters(lines, q);
    if (!start.empty()) lines.Where("journal_entries.entry_date >= ?", start);
    if (!end.empty()) lines.Where("journal_entries.entry_date <= ?", end);
    return lines.SelectSql(args);
  };
  // In this order: the arguments of both follow each other in `args`.
  std::string own = run(true);
  const std::string shared = run(false);
  const orm::Cond lines(std::move(own) + " UNION ALL " + shared, std::move(args));

  // The opening balance: the lines before the start under the same filters, read by the
  // statement that takes the ids, so that the opening and the lines are of one moment (a
  // voucher imported meanwhile is in both or in neither). The sum is exact on every back
  // end: SQLite keeps the amounts as REAL, so there they are summed as whole
  // ten-thousandths (the column's four places).
  ucbase::ListHead head;
  if (!start.empty()) {
    // ROUND comes before CAST because CAST cuts off the fraction, and a REAL product may lie just
    // under the whole number. COALESCE turns the NULL sum of no lines into 0.
    auto before = scopedQuery(ctx, db_, *org_id, q)
                      .Select(sqlite ? "COALESCE(SUM(CAST(ROUND(journal_entries.debit * 10000) AS INTEGER) - "
                                       "CAST(ROUND(journal_entries.credit * 10000) AS INTEGER)), 0) AS net"
                                     : "COALESCE(SUM(journal_entries.debit - journal_entries.credit), 0) AS net")
                      .Where("journal_entries.entry_date < ?", start);
    head.select.sql = before.SelectSql(head.select.args);
    head.columns = 1;
  }
  // The id breaks ties between lines of one date, which makes the order, and with it each running
  // balance, repeatable.
  const ucbase::ListIds listed = ucbase::TakeListIds(ctx, db_, lines, "entry_date asc, id asc", head);

  Decimal opening;
  if (!start.empty()) {
    if (!listed.head.empty() && !listed.head[0].IsNull(0)) {
      const sql::Value& v = listed.head[0].At(0);
      // On SQLite 60.1 and 39.9 arrive as 601000 + 399000 = 1000000, which with four places is
      // 100.
      opening = sqlite ? Decimal::FromScaled(v.ToInt64(), 4) : Decimal::Parse(utils::TrimSpace(v.ToText()));
    }
    opening = opening.Round(2);
    // A made-up row, not a stored line: it is handed on first whenever a start date is given, even
    // if no line follows.
    JournalEntry o;
    o.entry_date = start;
    o.summary = "期初余额";
    o.balance = opening;
    o.direction = balanceDirection(opening);
    o.is_opening = true;
    fn(o);
  }

  // The lines a batch at a time: a company-year of lines is never held whole, and the
  // balance runs on from one batch to the next.
  Decimal balance = opening;
  // The select below sets no order of its own; the id getter lets the rows be matched to the
  // listed ids.
  ucbase::EachOfIds<JournalEntry>(
      ctx, listed.ids, page_rows,
      [&](const std::vector<uint64_t>& ids) {
        sql::Rows rows = orm::From<JournalEntry>(ctx, db_)
                             .Joins("LEFT JOIN projects ON projects.id = journal_entries.project_id")
                             .Select("journal_entries.*, projects.name AS project_name")
                             .Where("journal_entries.id IN ?", ids)
                             .RunSelect();
        std::vector<JournalEntry> batch(rows.size());
        // All lines of a batch may have been deleted since the ids were taken, and rows[0] below
        // needs a row.
        if (rows.empty()) return batch;
        orm::RowMapper mapper(JournalEntry::Schema(), rows.columns());
        const size_t name_col = rows[0].Index("project_name");
        for (size_t i = 0; i < rows.size(); ++i) {
          mapper.Fill(&batch[i], rows[i]);
          // NULL here means that the left join found no project; the name then keeps its initial
          // value.
          if (!rows[i].IsNull(name_col)) batch[i].project_name = rows[i].At(name_col).ToText();
        }
        return batch;
      },
      [](const JournalEntry& e) { return e.id; },
      [&](JournalEntry& e) {
        // Rounds after every line, not once at the end: a credit of 0.004 leaves 0, and a debit of
        // 0.005 after it gives 0.01, though the unrounded sum is 0.001.
        balance = (balance + e.debit - e.credit).Round(2);
        e.balance = balance;
        e.direction = balanceDirection(balance);
        fn(e);
      });
}

// Holds the whole result in memory, opening row included; long lists are better read through
// EachJournalEntry.
std::vector<JournalEntry> JournalEntryCrud::FindJournalEntriesByQuery(const Ctx& ctx,
                                                                     std::optional<uint64_t> org_id,
                                                                     const JournalEntryQuery& q) {
  std::vector<JournalEntry> out;
  EachJournalEntry(ctx, org_id, q, [&](const JournalEntry& e) { out.push_back(e); });
  return out;
}

// Answers 0 without touching the database when an argument does not qualify. Both dates are
// inclusive, and the deletes share one transaction, so a failing chunk does not leave half the
// range gone.
int64_t JournalEntryCrud::DeleteJournalEntriesByDateRange(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                          std::string_view account_code,
                                                          std::string_view start_date,
                                                          std::string_view end_date) {
  const std::string code(utils::TrimSpace(account_code));
  // An empty code is refused because its pattern would be a bare "%", matching every account. The
  // order test on text is sound only after both dates have passed the shape check.
  if (!org_id || code.empty() || !isISODate(start_date) || !isISODate(end_date) ||
      start_date > end_date) {
    return 0;
  }
  return db_.Transaction(ctx, [&](sql::Tx& tx) -> int64_t {
    // Only the organisation's own lines: lines without organisation are seen by every
    // company and are not one company's to delete.
    std::vector<uint64_t> ids =
        orm::From<JournalEntry>(ctx, tx)
            .Where("org_id = ?", *org_id)
            .Where("account_code LIKE ?", code + "%")
            .Where("entry_date >= ? AND entry_date <= ?", std::string(start_date), std::string(end_date))
            .Order("account_code asc, entry_date asc, id asc")
            .Pluck<uint64_t>("id");
    // Keeps the number of bound ids per statement bounded: 1200 ids go in chunks of 500, 500 and
    // 200.
    constexpr size_t kChunk = 500;
    for (size_t i = 0; i < ids.size(); i += kChunk) {
      std::vector<uint64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                 ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kChunk)));
      orm::From<JournalEntry>(ctx, tx).Where("id IN ?", part).Delete();
    }
    return static_cast<int64_t>(ids.size());
  });
}

// The column order here has to stay in step with both row forms in AddJournalEntryRow.
void AddJournalEntryHeaderRow(ucbase::XLSXSheetWriter& sheet) {
  using ucbase::XLSXCell;
  std::vector<XLSXCell> header;
  for (const char* h : {"日期", "凭证号数", "摘要", "订单号", "成本要素名称", "项目名称", "借方", "贷方", "方向", "余额"}) {
    header.push_back({h, std::nullopt});
  }
  sheet.AddRow(header);
}

void AddJournalEntryRow(ucbase::XLSXSheetWriter& sheet, const JournalEntry& e) {
  using ucbase::XLSXCell;
  // The opening row fills only summary, direction and balance. Debit and credit stay blank instead
  // of 0, as it records no movement.
  if (e.is_opening) {
    const XLSXCell row[] = {{}, {}, {e.summary, std::nullopt}, {}, {}, {}, {}, {},
                            {e.direction, std::nullopt}, ucbase::XLSXDecimal(e.balance)};
    sheet.AddRow(row);
    return;
  }
  const XLSXCell row[] = {{e.entry_date, std::nullopt},
                          {e.voucher_no, std::nullopt},
                          {e.summary, std::nullopt},
                          {e.order_number, std::nullopt},
                          {e.cost_element_name, std::nullopt},
                          {e.project_name, std::nullopt},
                          ucbase::XLSXDecimal(e.debit),
                          ucbase::XLSXDecimal(e.credit),
                          {e.direction, std::nullopt},
                          ucbase::XLSXDecimal(e.balance)};
  sheet.AddRow(row);
}

std::string BuildJournalEntryExportXLSX(std::string_view sheet_name,
                                        const std::vector<JournalEntry>& entries) {
  struct Collect : io::Writer {
    void Write(std::string_view data) override { bytes.append(data); }
    std::string bytes;
  } out;
  ucbase::XLSXSheetWriter sheet(sheet_name, out);
  AddJournalEntryHeaderRow(sheet);
  for (const JournalEntry& e : entries) AddJournalEntryRow(sheet, e);
  // Must come before the bytes are taken, since the writer still has output to complete.
  sheet.Finish();
  return std::move(out.bytes);
}

}  // namespace tamrel::journalentrycrud
