/*
 * Turns an uploaded worksheet into rows of cell text, and cell texts into dates, clocks, numbers
 * and HTML. parseWorkLogWorkbook has the reader split the file into rows and passes them to
 * buildImportWorkLogRows, which settles the header of each column through one constant table,
 * deals with overlong cells and then fills the row fields through member pointers. The date, clock
 * and number parsers take no part in this and work on a text alone. A missing header or an
 * unreadable file throws, while these parsers report a bad text through their return value. No
 * state is kept between calls.
 */
#include "internal/usecase/worklogcrud/import_columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::worklogcrud {
namespace {

using decimal::Decimal;

// Ties a header to the field it fills. Through the member pointer one loop can fill the fields and
// another can test them for emptiness, so a new column needs an entry in the table and a field in
// the row struct, not another branch.
struct importWorkLogColumn {
  std::string_view label;
  std::array<std::string_view, 4> aliases;  // the label first; unused slots empty
  bool required;
  std::string importWorkLogRow::*assign;
};

// In column order; aliases are looked up left to right.
constexpr importWorkLogColumn kColumns[] = {
    {"工作日期", {"工作日期", "日期", "试制日期"}, true, &importWorkLogRow::WorkDateRaw},
    {"责任人", {"责任人", "汇报人", "负责人"}, true, &importWorkLogRow::Owner},
    {"操作人员", {"操作人员", "作业人员", "人员"}, true, &importWorkLogRow::OperatorRaw},
    {"工序", {"工序", "工序名称"}, false, &importWorkLogRow::ProcessRaw},
    {"燃动设备", {"燃动设备", "设备", "设备名称"}, false, &importWorkLogRow::EquipmentRaw},
    {"报废数量", {"报废数量", "完成数量", "完成数"}, false, &importWorkLogRow::DoneQtyRaw},
    {"工作时间起", {"工作时间起", "开始时间", "试制起时", "起时"}, false, &importWorkLogRow::StartTimeRaw},
    {"工作时间止", {"工作时间止", "结束时间", "试制止时", "止时"}, false, &importWorkLogRow::EndTimeRaw},
    {"工时", {"工时", "工作时长", "研发工时"}, true, &importWorkLogRow::HoursRaw},
    {"工作内容", {"工作内容", "内容"}, false, &importWorkLogRow::ContentRaw},
    {"订单号", {"订单号", "订单编号"}, false, &importWorkLogRow::OrderNumber},
    {"产品编码", {"产品编码", "产品编号"}, false, &importWorkLogRow::ProductCode},
    {"产品名称", {"产品名称", "产品"}, false, &importWorkLogRow::ProductName},
    {"批次号", {"批次号", "批次"}, false, &importWorkLogRow::BatchNo},
    {"研发数量", {"研发数量", "试制数量"}, false, &importWorkLogRow::DevQtyRaw},
    {"项目阶段", {"项目阶段", "阶段"}, false, &importWorkLogRow::Plan},
    {"试制目的", {"试制目的", "目的"}, false, &importWorkLogRow::TrialPurpose},
    {"工艺要求", {"工艺要求", "工艺"}, false, &importWorkLogRow::ProcessRequirements},
    {"材料领用", {"材料领用", "领料"}, false, &importWorkLogRow::MaterialRequisition},
    {"试制情况", {"试制情况", "情况"}, false, &importWorkLogRow::TrialSituation},
    {"当天工作内容", {"当天工作内容", "整天工作内容", "整日工作内容"}, false,
     &importWorkLogRow::WorkContentRaw},
};
// Zero-based place of 当天工作内容 in kColumns, the last of the 21 entries. If a column is inserted
// before it, this number must move too, or the HTML formatting lands on another field.
constexpr size_t kWorkContentColumn = 20;

// Compares plain char values, so the bytes of Chinese characters, which can be negative as char,
// just fail the test.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number: an optional sign and ASCII digits (at most nine, plenty for dates).
std::optional<int> wholeNumber(std::string_view s) {
  s = utils::TrimSpace(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is gone by now, so a second one, as in "+-5", fails as a non-digit below. Nine digits
  // reach at most 999999999, which fits a 32-bit int, so the sum cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement is not itself replaced. `from`
  // must not be empty, because an empty text is found at every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// One or two ASCII digits at s[*i], advancing *i.
std::optional<int> oneOrTwoDigits(std::string_view s, size_t* i) {
  // Stops after two digits and leaves a third to the caller: "108:05" yields 10, and the caller
  // then meets 8 where it needs a separator. Without a digit *i stays where it was.
  size_t start = *i;
  while (*i < s.size() && *i - start < 2 && isDigit(s[*i])) ++*i;
  if (*i == start) return std::nullopt;
  int v = 0;
  for (size_t k = start; k < *i; ++k) v = v * 10 + (s[k] - '0');
  return v;
}

// H:M or H:M:S (seconds ignored), one or two digits each.
bool matchColonClock(std::string_view s, int* h, int* m) {
  // Checks the form only, so 8:60 matches here and normalizeImportWorkLogClock refuses it by
  // range. The outputs are written on success alone, which lets the caller try the other matcher
  // with the same variables.
  size_t i = 0;
  auto hh = oneOrTwoDigits(s, &i);
  if (!hh || i >= s.size() || s[i] != ':') return false;
  ++i;
  auto mm = oneOrTwoDigits(s, &i);
  if (!mm) return false;
  if (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    // After a second colon the seconds must be there and end the text, so "8:5:" does not match.
    if (!oneOrTwoDigits(s, &i) || i != s.size()) return false;
  }
  *h = *hh;
  *m = *mm;
  return true;
}

// H时M分, H点M, H点 (minute 0), one or two digits each.
bool matchChineseClock(std::string_view s, int* h, int* m) {
  size_t i = 0;
  auto hh = oneOrTwoDigits(s, &i);
  if (!hh) return false;
  std::string_view rest = s.substr(i);
  // Both characters take three bytes in UTF-8, so the length of one serves for removing either.
  if (rest.starts_with("时") || rest.starts_with("点")) {
    rest.remove_prefix(std::string_view("时").size());
  } else {
    return false;
  }
  int minute = 0;
  size_t j = 0;
  // Minutes and the closing 分 are each optional: "8点" keeps minute 0 and "8时05" gives 5.
  if (auto mm = oneOrTwoDigits(rest, &j)) minute = *mm;
  rest.remove_prefix(j);
  if (rest.starts_with("分")) rest.remove_prefix(std::string_view("分").size());
  if (!rest.empty()) return false;
  *h = *hh;
  *m = minute;
  return true;
}

// The pieces of `s` between white space and "T".
std::vector<std::string_view> clockPieces(std::string_view s) {
  // The pieces are views into `s`, so the text behind it must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  auto cut = [&](size_t end) {
    // Neighbouring separators enclose nothing and add no empty piece.
    if (end > start) out.push_back(s.substr(start, end - start));
  };
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = utils::DecodeRune(s, i, &cp);
    // A byte that cannot be decoded counts as one ordinary character; with a length of 0 the loop
    // would never move on.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    if (cp == U'T' || utils::IsSpaceRune(cp)) {
      cut(i);
      start = i + n;
    }
    i += n;
  }
  cut(s.size());
  return out;
}

std::string clockText(int h, int m) { return fmt::format("{:02d}:{:02d}", h, m); }

}  // namespace

// Goes through the column table and leaves RowNo out, since that is set on blank rows too. A row
// with text only under unknown headers counts as empty.
bool isEmptyImportWorkLogRow(const importWorkLogRow& row) {
  for (const importWorkLogColumn& col : kColumns) {
    if (!(row.*col.assign).empty()) return false;
  }
  return true;
}

// The order of the steps decides which error the user sees: a missing required header is reported
// before an overlong cell. A sheet without any row gives an empty result and no header error.
std::vector<importWorkLogRow> buildImportWorkLogRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                     ucbase::LengthRefusal* held) {
  std::vector<importWorkLogRow> out;
  if (sheet.empty()) return out;
  ucbase::HeaderIndex index;
  for (size_t c = 0; c < sheet[0].size(); ++c) {
    // A header written twice: the later column counts.
    index[std::string(utils::TrimSpace(sheet[0][c]))] = static_cast<int>(c);
  }
  // The header each column is read under; empty for an optional column that is missing.
  std::array<std::string_view, std::size(kColumns)> found{};
  for (size_t k = 0; k < std::size(kColumns); ++k) {
    for (std::string_view alias : kColumns[k].aliases) {
      // The order of the aliases decides, not the order in the sheet: with both 内容 and 工作内容
      // present, 工作内容 is read even if it stands further right.
      if (!alias.empty() && index.contains(alias)) {
        found[k] = alias;
        break;
      }
    }
    if (found[k].empty() && kColumns[k].required) {
      throw ucbase::ValidationError(fmt::format("导入模板缺少表头[{}]", kColumns[k].label));
    }
  }
  // With `held` an overlong cell does not end the call here; the loop below asks `held` about each
  // row instead.
  if (held != nullptr) {
    *held = ucbase::LengthRefusal(sheet);
  } else {
    ucbase::RefuseTooLongCells(sheet);
  }
  out.reserve(sheet.size() - 1);
  for (size_t i = 1; i < sheet.size(); ++i) {
    importWorkLogRow row;
    // The sheet's own row number, so that rows the file leaves out keep the numbers
    // after them where the user sees them.
    row.RowNo = static_cast<int>(ucbase::RowNumber(sheet, i));
    // Asks by sheet number, not by index, because the two drift apart when the file leaves rows
    // out.
    if (held != nullptr && !held->Reads(row.RowNo)) continue;
    for (size_t k = 0; k < std::size(kColumns); ++k) {
      // The field stays empty, so later code cannot tell a missing optional column from a blank
      // cell.
      if (found[k].empty()) continue;
      std::string v = ucbase::RowValue(sheet[i], index, found[k]);
      // This one column leaves here as HTML while the others stay as typed. Formatting it again
      // would turn "&lt;" into "&amp;lt;".
      row.*kColumns[k].assign = k == kWorkContentColumn ? formatImportWorkLogContent(v) : std::move(v);
    }
    if (isEmptyImportWorkLogRow(row)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<importWorkLogRow> parseWorkLogWorkbook(std::string_view file,
                                                   ucbase::LengthRefusal* held) {
  std::vector<ucbase::XLSXRow> sheet;
  // Only the reader runs inside the try, so a missing-header error from building the rows passes
  // out unchanged.
  try {
    sheet = ucbase::ParseXLSXFirstSheet(file);
  } catch (const Error& e) {
    // The server being busy stays what it is; every other reader failure is the file's.
    if (errors::Is(e, ucbase::kErrValidation) || errors::Is(e, ucbase::kErrServerBusy)) throw;
    throw ucbase::ValidationError(e.what());
  }
  return buildImportWorkLogRows(sheet, held);
}

std::string formatImportWorkLogDate(std::string_view year, std::string_view month,
                                    std::string_view day) {
  auto y = wholeNumber(year), m = wholeNumber(month), d = wholeNumber(day);
  // The ranges are checked before the casts below, as chrono's month and day are only specified
  // for values up to 255.
  if (!y || !m || !d || *y < 1900 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return "";
  const std::chrono::year_month_day ymd{std::chrono::year{*y},
                                        std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Catches what the ranges let through, such as 2024-02-30 or February 29 outside a leap year.
  if (!ymd.ok()) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", *y, *m, *d);
}

std::string parseImportWorkLogDate(std::string_view text) {
  std::string_view s = utils::TrimSpace(text);
  if (s.empty()) return "";
  // Must come before the number branch: 20240105 is also a plain number and would be refused there
  // as too large a serial day.
  if (s.size() == 8 && std::all_of(s.begin(), s.end(), isDigit)) {
    return formatImportWorkLogDate(s.substr(0, 4), s.substr(4, 2), s.substr(6, 2));
  }
  if (std::optional<Decimal> serial = Decimal::TryParse(s)) {
    const double day = std::floor(serial->ToDouble());
    // Whatever reads as a number is settled here and never tried as a written date, so "2024.1"
    // floors to 2024 and gives "". For 45296.75 the floor drops the time and leaves 45296.
    if (day < 20000 || day > 2958465) return "";
    return ucbase::SerialDate(day);
  }
  // A date followed by a time: only the date counts.
  const size_t cut = s.find_first_of("T \t");
  if (cut != std::string_view::npos && cut > 0) s = s.substr(0, cut);
  std::string t(s);
  // With one separator left a single split handles every form: 2024年1月5日 becomes 2024-1-5.
  for (std::string_view sep : {"/", ".", "年", "月"}) replaceAll(t, sep, "-");
  replaceAll(t, "日", "");
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  // Takes three parts and ignores what follows a third dash, so "2024-1-5-x" reads as 2024, 1 and
  // 5.
  while (parts.size() < 3) {
    const size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() < 3) return "";
  return formatImportWorkLogDate(parts[0], parts[1], parts[2]);
}

std::pair<std::string, bool> formatImportWorkLogClockNumber(const Decimal& x) {
  if (x.Sign() < 0 || x >= Decimal(24)) return {"", false};
  // Rounding to whole minutes absorbs shortened fractions: 0.3368 * 1440 = 484.992 and 8.0833 * 60
  // = 484.998 both give 485, which is 08:05. Exactly 1 counts as one hour, not as a full day.
  Decimal minutes = x < Decimal(1) ? (x * Decimal(1440)).Round(0) : (x * Decimal(60)).Round(0);
  int64_t total = static_cast<int64_t>(minutes.ToDouble());
  // Rounding can reach midnight of the next day: 0.99999 * 1440 = 1439.9856 becomes 1440, which is
  // kept at 23:59.
  if (total >= 1440) total = 1439;
  return {clockText(static_cast<int>(total / 60), static_cast<int>(total % 60)), true};
}

std::pair<std::string, bool> normalizeImportWorkLogClock(std::string_view text) {
  std::string_view s = utils::TrimSpace(text);
  if (s.empty()) return {"", true};
  // Plain numbers end here, so "8" is 08:00 while "8 PM" goes on and is refused, as a bare hour
  // fits neither clock form.
  if (std::optional<Decimal> x = Decimal::TryParse(s)) return formatImportWorkLogClockNumber(*x);
  // A final AM or PM, in any case.
  int half = 0;  // 1 AM, 2 PM
  if (s.size() >= 2) {
    const std::string tail = utils::LowerASCII(s.substr(s.size() - 2));
    if (tail == "am" || tail == "pm") {
      half = tail == "am" ? 1 : 2;
      s = utils::TrimSpace(s.substr(0, s.size() - 2));
    }
  }
  std::vector<std::string_view> pieces = clockPieces(s);
  // Happens when nothing but a separator or an AM or PM was typed.
  if (pieces.empty()) return {"", false};
  // A date before the time: only the last piece is the clock.
  std::string_view piece = pieces.back();
  int h = 0, m = 0;
  if (!matchColonClock(piece, &h, &m) && !matchChineseClock(piece, &h, &m)) return {"", false};
  if (half != 0) {
    // The hour is checked before it is shifted, so 13:00 PM and 0:00 AM are refused. 12 is the
    // special case: 12:30 AM becomes 00:30 and 12:30 PM stays 12:30.
    if (h < 1 || h > 12) return {"", false};
    if (half == 2 && h < 12) h += 12;
    if (half == 1 && h == 12) h = 0;
  }
  if (h < 0 || h > 23 || m < 0 || m > 59) return {"", false};
  return {clockText(h, m), true};
}

std::optional<Decimal> parseImportWorkLogDecimal(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    // Commas go wherever they stand; the grouping is not checked.
    if (c != ',') plain.push_back(c);
  }
  std::string_view s = utils::TrimSpace(plain);
  // An empty cell returns a real zero, which keeps it apart from the missing value that marks a
  // text as no number.
  if (s.empty()) return Decimal();
  return Decimal::TryParse(s);
}

// Reads the source once and never rescans the output, so the "&" of an entity it has just written
// is not escaped again. Bytes of multi-byte characters match no case and are copied as they are.
std::string formatImportWorkLogContent(std::string_view text) {
  std::string_view s = utils::TrimSpace(text);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\r':
        // Skips the line feed of a CR LF pair, which would otherwise give two breaks.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "<br>";
        break;
      case '\n': out += "<br>"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tamrel::worklogcrud
