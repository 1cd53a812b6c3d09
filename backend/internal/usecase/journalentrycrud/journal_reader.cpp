// The journal workbooks of the finance software: column titles differ from one product
// to the next, so columns are found by lists of accepted header names.
#include <fmt/format.h>

#include <array>

#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::journalentrycrud {

namespace {

using ucbase::XLSXRow;

// The values index both the header table and Columns, so a new column needs its enumerator before
// kKeyCount and its list at the same position in acceptedHeaders.
enum Key { kVoucher, kDate, kSummary, kSubject, kProject, kOrder, kCostElem, kDebit, kCredit, kCurrency, kMaterial, kQty, kKeyCount };

// Accepted header names per column, the first preferred.
const std::array<std::vector<std::string_view>, kKeyCount>& acceptedHeaders() {
  static const std::array<std::vector<std::string_view>, kKeyCount> t = {{
      {"凭证号码", "凭证编号", "凭证号", "凭证号数"},
      {"日期", "过账日期", "过帐日期", "记账日期", "记帐日期"},
      {"摘要", "凭证抬头文本"},
      {"科目", "科目名称", "会计科目"},
      {"项目名称"},
      {"订单号", "订单编号", "订单"},
      {"成本要素名称", "成本要素", "成本要素名"},
      {"借方", "借方金额"},
      {"贷方", "贷方金额"},
      {"报表货币值", "报表货币值(本位币)", "报表货币值（本位币）", "货币值"},
      {"材料", "物料描述", "物料名称"},
      {"数量", "全部数量"},
  }};
  return t;
}

// A column the sheet lacks keeps index -1. For a found one, header is the accepted name that
// matched, which number() quotes in its refusals.
struct Column {
  int index = -1;
  std::string header;
  bool present() const { return index >= 0; }
};

using Columns = std::array<Column, kKeyCount>;

// An empty result means the header is complete. The "]、[" separator fits the one pair of brackets
// in the caller's message, so two gaps read as "[a]、[b]".
std::string missingImportHeaders(const Columns& cols) {
  std::vector<std::string_view> missing;
  if (!cols[kVoucher].present()) missing.push_back("凭证号码(凭证编号)");
  if (!cols[kDate].present()) missing.push_back("日期(过账日期)");
  if (!cols[kSubject].present()) missing.push_back("科目(或成本要素名称)");
  if (!cols[kProject].present() && !cols[kOrder].present()) missing.push_back("项目名称或订单号");
  // One amount column is enough: debit alone, credit alone or the signed currency value.
  if (!cols[kDebit].present() && !cols[kCredit].present() && !cols[kCurrency].present()) {
    missing.push_back("借方/贷方或报表货币值");
  }
  return fmt::format("{}", fmt::join(missing, "]、["));
}

std::string cell(const XLSXRow& row, const Column& c) {
  // A row may hold fewer cells than the header; the cells it lacks read as empty text.
  if (!c.present() || static_cast<size_t>(c.index) >= row.size()) return "";
  return std::string(utils::TrimSpace(row[static_cast<size_t>(c.index)]));
}

// A number cell of a column in use: blank is 0, anything else must read.
Decimal number(const XLSXRow& row, const Column& c, int row_no) {
  std::string text = cell(row, c);
  std::optional<Decimal> v = ucbase::TryParseAmount(text);
  if (!v) {
    throw ucbase::ValidationError(
        fmt::format("第{}行{}[{}]不是有效数字，不能导入", row_no, c.header, text));
  }
  return *v;
}

// The choice is made by column, not by cell: once a debit or credit column exists, the currency
// column is ignored, even in rows where both sides are blank.
void resolveRowAmount(const XLSXRow& row, const Columns& cols, int row_no, importJournalRow& out) {
  if (cols[kDebit].present() || cols[kCredit].present()) {
    if (cols[kDebit].present()) out.Debit = number(row, cols[kDebit], row_no);
    if (cols[kCredit].present()) out.Credit = number(row, cols[kCredit], row_no);
    return;
  }
  // The header check guarantees the currency column here. Its sign picks the side: 20 becomes
  // debit 20, -1234.5 becomes credit 1234.5, and 0 leaves both sides at zero.
  Decimal v = number(row, cols[kCurrency], row_no);
  if (v.Sign() > 0) {
    out.Debit = v;
  } else if (v.Sign() < 0) {
    out.Credit = -v;
  }
}

// RowNo and SubjectFromCostElement are left out of the test because they are set even for a blank
// row.
bool isEmptyImportRow(const importJournalRow& r) {
  return r.VoucherNo.empty() && r.EntryDate.empty() && r.Summary.empty() && r.SubjectName.empty() &&
         r.ProjectName.empty() && r.OrderNumber.empty() && r.CostElementName.empty() &&
         r.Material.empty() && r.Debit.IsZero() && r.Credit.IsZero() && r.Qty.IsZero();
}

// Keeps the opening balance line of an exported workbook from coming back as an entry. Subject,
// material and quantity are not looked at, so a line that fills only those besides the summary is
// still skipped.
bool isExportOpeningRow(const importJournalRow& r) {
  return r.Summary == "期初余额" && r.VoucherNo.empty() && r.EntryDate.empty() &&
         r.ProjectName.empty() && r.OrderNumber.empty() && r.CostElementName.empty() &&
         r.Debit.IsZero() && r.Credit.IsZero();
}

std::vector<importJournalRow> buildImportRows(const std::vector<XLSXRow>& rows,
                                             ucbase::LengthRefusal* held) {
  // Also protects rows[0] and the rows.size() - 1 below, which would wrap around for an empty
  // sheet.
  if (rows.empty()) return {};
  ucbase::HeaderIndex index;
  for (size_t i = 0; i < rows[0].size(); ++i) {
    std::string h(utils::TrimSpace(rows[0][i]));
    if (!h.empty()) index[h] = static_cast<int>(i);  // a repeated title: the later column
  }
  Columns cols;
  for (int k = 0; k < kKeyCount; ++k) {
    // The order of the accepted names decides, not the order in the sheet: with "凭证号" in column 0
    // and "凭证号码" in column 1, column 1 is taken.
    for (std::string_view name : acceptedHeaders()[static_cast<size_t>(k)]) {
      if (auto it = index.find(name); it != index.end()) {
        cols[static_cast<size_t>(k)] = {it->second, std::string(name)};
        break;
      }
    }
  }
  bool from_cost_element = false;
  // Must come before the header check, which asks only for a subject. The cost element column
  // stays in use too, so the same text fills both SubjectName and CostElementName.
  if (!cols[kSubject].present() && cols[kCostElem].present()) {
    cols[kSubject] = cols[kCostElem];
    from_cost_element = true;
  }
  if (std::string missing = missingImportHeaders(cols); !missing.empty()) {
    throw Error(fmt::format(
        "表头缺少[{}]列：第一行须包含{}", missing,
        "凭证号码(或凭证编号)/日期(或过账日期)/科目(或成本要素名称)，以及项目名称与订单号二选一、借方与贷方或报表货币值二选一"));
  }
  // Cell lengths are looked at only after the headers, so an incomplete header is reported first.
  if (held != nullptr) {
    *held = ucbase::LengthRefusal(rows);
  } else {
    ucbase::RefuseTooLongCells(rows);
  }
  std::vector<importJournalRow> out;
  out.reserve(rows.size() - 1);
  for (size_t i = 1; i < rows.size(); ++i) {
    const XLSXRow& row = rows[i];
    importJournalRow r;
    r.RowNo = static_cast<int>(ucbase::RowNumber(rows, i));
    // Skipped before its numbers are parsed, so an unreadable amount in such a row cannot hide the
    // held refusal.
    if (held != nullptr && !held->Reads(r.RowNo)) continue;
    r.VoucherNo = cell(row, cols[kVoucher]);
    r.EntryDate = cell(row, cols[kDate]);
    r.Summary = cell(row, cols[kSummary]);
    r.SubjectName = cell(row, cols[kSubject]);
    r.ProjectName = cell(row, cols[kProject]);
    r.OrderNumber = cell(row, cols[kOrder]);
    r.CostElementName = cell(row, cols[kCostElem]);
    r.Material = cell(row, cols[kMaterial]);
    r.SubjectFromCostElement = from_cost_element;
    resolveRowAmount(row, cols, r.RowNo, r);
    if (cols[kQty].present()) r.Qty = number(row, cols[kQty], r.RowNo);
    // Tested after the amounts are read: an otherwise blank row with an unreadable number is
    // refused, not dropped.
    if (isEmptyImportRow(r) || isExportOpeningRow(r)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The reader leaves EntryDate as typed; this conversion is a separate step for its callers.
std::string normalizeDate(std::string_view text) { return ucbase::NormalizeImportDate(text); }

std::vector<std::string> splitSubjectPath(std::string_view text) {
  std::string s(utils::TrimSpace(text));
  for (std::string_view sep : {"—", "－", "/", "\\", ">", "→"}) {
    // Separators are matched as whole UTF-8 sequences and shrink to one byte, so the search goes
    // on at p + 1, just past the new "-".
    for (size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, p + 1)) s.replace(p, sep.size(), "-");
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('-', start);
    std::string_view seg = utils::TrimSpace(
        std::string_view(s).substr(start, p == std::string::npos ? std::string::npos : p - start));
    // Doubled, leading or trailing separators give blank pieces, which are dropped: "a--b" yields
    // a and b.
    if (!seg.empty()) out.emplace_back(seg);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::vector<importJournalRow> parseJournalWorkbook(std::string_view file,
                                                   ucbase::LengthRefusal* held) {
  return buildImportRows(ucbase::ParseXLSXFirstSheet(file), held);
}

}  // namespace tamrel::journalentrycrud
