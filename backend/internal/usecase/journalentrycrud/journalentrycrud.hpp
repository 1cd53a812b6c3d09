#pragma once
// The R&D expenditure journal: lines imported from the finance software's journal
// exports, queried with an opening row and a running balance, deleted per subject over
// a period, and exported as a workbook the import reads again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/journal_entry.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {
class LengthRefusal;
}

namespace tamrel::ucbase {
class XLSXSheetWriter;
}  // namespace tamrel::ucbase

namespace tamrel::journalentrycrud {

using decimal::Decimal;
using model::JournalEntry;

// Every text may be empty; the handler has checked dates and amounts.
struct JournalEntryQuery {
  std::string AccountCode;
  std::string StartDate;
  std::string EndDate;
  std::string OrderNumber;
  std::string ProjectName;
  std::string VoucherNo;
  std::optional<double> AmountMin;
  std::optional<double> AmountMax;
};

struct ImportJournalEntriesInput {
  uint64_t OrgID = 0;
  uint64_t CreatorUserID = 0;
  std::string FileName;
  std::string FileBytes;
};

struct ImportJournalEntriesResult {
  int64_t ImportedCount = 0;
  int64_t CreatedSubjectCount = 0;
  int64_t CreatedMaterialCount = 0;
};
void WriteJSON(json::Writer& w, const ImportJournalEntriesResult& r);

// One data row of an imported workbook.
struct importJournalRow {
  int RowNo = 0;  // the row's number in the sheet (the header is row 1)
  std::string VoucherNo;
  std::string EntryDate;  // as written in the cell
  std::string Summary;
  std::string SubjectName;
  std::string ProjectName;
  std::string OrderNumber;
  std::string CostElementName;
  Decimal Debit;
  Decimal Credit;
  std::string Material;
  Decimal Qty;
  bool SubjectFromCostElement = false;
};

// The data rows of the workbook's first sheet, its columns found by their accepted
// header names. Unreadable workbooks and incomplete headers fail with plain errors, a
// non-blank amount or quantity that is no number with a ValidationError. A cell too long
// to hold is refused, or, given `held`, held there and only the rows before it are read.
std::vector<importJournalRow> parseJournalWorkbook(std::string_view file,
                                                   ucbase::LengthRefusal* held = nullptr);

// YYYY-MM-DD of a date typed as year, month and day (separated by "-", "/" or ".") or
// of a spreadsheet day number; other texts trimmed as they are.
std::string normalizeDate(std::string_view text);
// Trimmed levels of a subject path cut at "-", "—", "－", "/", "\", ">" and "→".
std::vector<std::string> splitSubjectPath(std::string_view text);
// Rounds half away from zero to cents; the direction of a balance: "借", "贷" or "平".
std::string balanceDirection(const Decimal& balance);

// The sheet of the export; the header row of ten columns, then one row per line (the
// opening row with only 摘要, 方向 and 余额).
std::string BuildJournalEntryExportXLSX(std::string_view sheet_name,
                                        const std::vector<JournalEntry>& entries);
// The same sheet written while the lines come: the header row, then AddJournalEntryRow for
// each line.
void AddJournalEntryHeaderRow(ucbase::XLSXSheetWriter& sheet);
void AddJournalEntryRow(ucbase::XLSXSheetWriter& sheet, const JournalEntry& e);

class JournalEntryCrud {
 public:
  explicit JournalEntryCrud(sql::DB& db) : db_(db) {}

  // The organisation's lines and the lines without organisation that pass the filters,
  // by date and id, each with its running balance; with a start date an opening row
  // first. Nothing without an organisation.
  std::vector<JournalEntry> FindJournalEntriesByQuery(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                      const JournalEntryQuery& q);
  // The same lines handed to `fn` one by one, read `page_rows` at a time (0: the usual
  // page), for replies that are written while they are read.
  void EachJournalEntry(const Ctx& ctx, std::optional<uint64_t> org_id, const JournalEntryQuery& q,
                        const std::function<void(const JournalEntry&)>& fn, size_t page_rows = 0);
  // Deletes the organisation's lines of the code (and the codes under it) dated in the
  // range, both ends included; 0 for missing or malformed input.
  int64_t DeleteJournalEntriesByDateRange(const Ctx& ctx, std::optional<uint64_t> org_id,
                                          std::string_view account_code, std::string_view start_date,
                                          std::string_view end_date);
  // The whole file in one transaction, or nothing.
  ImportJournalEntriesResult ImportJournalEntries(const Ctx& ctx, const ImportJournalEntriesInput& in);

 private:
  sql::DB& db_;
};

inline JournalEntryCrud New(sql::DB& db) { return JournalEntryCrud(db); }

}  // namespace tamrel::journalentrycrud
