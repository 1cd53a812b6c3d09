// The project import: a .csv or .xlsx table, one project per row under a header row,
// checked whole and written in one transaction, or not at all.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/projectcrud/grant.hpp"
#include "internal/usecase/projectcrud/import.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/utils/text.hpp"
#include "platform/csv/csv.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {

using model::Project;
using ucbase::ValidationError;

namespace {

// Returns an owned copy, so the result stays valid after the viewed text is changed or moved from.
std::string Trim(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// The separator goes in only once something has been written, so empty leading parts leave no
// mark: {"", "a"} gives "a".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The header names of each field, first match wins.
struct HeaderNames {
  std::string importProjectRow::*field;
  std::vector<std::string_view> names;
};
// This table drives both the reading of columns and the test for an empty row. A field missing
// here is neither filled from the sheet nor counted as content.
const std::vector<HeaderNames>& Headers() {
  using R = importProjectRow;
  static const std::vector<HeaderNames> h = {
      {&R::Code, {"项目编号", "项目编码"}},
      {&R::Name, {"项目名称"}},
      {&R::ApplyUnit, {"申请单位"}},
      {&R::CreditCode, {"信用代码", "统一社会信用代码"}},
      {&R::Province, {"省份", "省"}},
      {&R::City, {"城市", "市"}},
      {&R::District, {"区县", "区（县）", "区/县", "区县/市县"}},
      {&R::Address, {"详细地址", "地址"}},
      {&R::ApplyCategory, {"项目级别", "申请类别"}},
      {&R::Budget, {"项目总预算", "项目预算"}},
      {&R::FieldType, {"项目领域", "项目领域类型", "领域类型"}},
      {&R::ProjectType, {"项目类型"}},
      {&R::Owner, {"项目经理", "项目负责人", "负责人"}},
      {&R::Status, {"项目状态", "状态"}},
      {&R::StartTime, {"开始时间", "项目开始时间"}},
      {&R::EndTime, {"结束时间", "项目结束时间"}},
      {&R::Description, {"项目描述", "描述"}},
  };
  return h;
}

// A list of values of one of the sets, typed with any of the separators.
std::string normalizeSetList(std::string_view text, int row_no, const std::vector<std::string>& set,
                             std::string_view label) {
  std::string s = Trim(text);
  if (s.empty()) return "";
  // The separators become ASCII commas, so one split handles them all. The full-width ones take
  // three bytes in UTF-8 and shrink to one, which is why the search goes on at at + 1, just behind
  // the new comma.
  for (std::string_view sep : {"，", "、", "；", ";"}) {
    for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, at + 1)) {
      s.replace(at, sep.size(), ",");
    }
  }
  std::vector<std::string> kept;
  size_t start = 0;
  // The bound includes s.size(), so a trailing comma gives one last empty piece, which is skipped
  // below. After the last piece start becomes s.size() + 1 and the loop ends.
  while (start <= s.size()) {
    size_t cut = s.find(',', start);
    if (cut == std::string::npos) cut = s.size();
    std::string piece = Trim(std::string_view(s).substr(start, cut - start));
    start = cut + 1;
    // Empty pieces and repeats go before the set is consulted, and the typed order is kept: with A
    // and B in the set, "B，A、、B" gives "B,A".
    if (piece.empty() || std::find(kept.begin(), kept.end(), piece) != kept.end()) continue;
    if (std::find(set.begin(), set.end(), piece) == set.end()) {
      throw ValidationError(fmt::format("第{}行{}[{}]不合法，仅支持：{}", row_no, label, piece,
                                        Join(set, "、")));
    }
    kept.push_back(std::move(piece));
  }
  return Join(kept, ",");
}

}  // namespace

std::vector<ucbase::XLSXRow> parseProjectCSV(std::string_view bytes) {
  std::vector<csv::Record> records;
  try {
    records = csv::ReadAll(bytes);
  } catch (const csv::NotUTF8Error& e) {
    // A spreadsheet program's plain "CSV" on a Chinese system is GBK: say what to choose.
    throw ValidationError(fmt::format(
        "第{}行不是 UTF-8 编码的文字，请将文件另存为 CSV UTF-8 后再导入", e.record()));
  } catch (const std::exception& e) {
    throw ValidationError(std::string("读取 csv 文件失败：") + e.what());
  }
  std::vector<ucbase::XLSXRow> rows;
  rows.reserve(records.size());
  for (auto& r : records) {
    // Trimmed before the length check below, so blanks around a value do not count towards the
    // limit.
    for (auto& f : r) f = Trim(f);
    ucbase::XLSXRow row(std::move(r));
    // Fields are held to what a spreadsheet keeps, as cells of a workbook are.
    for (size_t c = 0; c < row.size(); ++c) {
      // A UTF-8 text never has more characters than bytes, so the cheap byte test spares the count
      // for short fields, and a Chinese text over the limit in bytes alone still passes.
      if (row[c].size() > ucbase::kMaxCellChars &&
          utils::RuneCount(row[c]) > ucbase::kMaxCellChars) {
        // The cell is marked and nothing is thrown yet: buildProjectImportRows decides whether to
        // refuse at once or hold the refusal.
        row.MarkTooLong(static_cast<int>(c));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ucbase::XLSXRow> parseProjectImportFile(std::string_view file_name,
                                                              std::string_view bytes) {
  std::string_view name = file_name;
  const size_t dot = name.rfind('.');
  const size_t slash = name.find_last_of("/\\");
  std::string ext;
  // A dot before the last slash belongs to a folder name: "v1.csv/data" has no extension and goes
  // to the workbook reader.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || slash < dot)) {
    ext = utils::LowerASCII(Trim(name.substr(dot)));
  }
  if (ext == ".csv") return parseProjectCSV(bytes);
  return ucbase::ParseXLSXFirstSheet(bytes);
}

// Looks only at the fields listed in Headers(), so a row with text solely in unknown columns
// counts as empty, and RowNo plays no part.
bool isEmptyProjectImportRow(const importProjectRow& r) {
  for (const HeaderNames& h : Headers()) {
    if (!(r.*h.field).empty()) return false;
  }
  return true;
}

std::vector<importProjectRow> buildProjectImportRows(const std::vector<ucbase::XLSXRow>& rows,
                                                     ucbase::LengthRefusal* held) {
  std::vector<importProjectRow> out;
  if (rows.empty()) return out;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < rows[0].size(); ++i) index[Trim(rows[0][i])] = i;  // later wins
  // Checked before the cell lengths, so a table of the wrong kind is told about its header first.
  if (!index.count("项目名称")) throw ValidationError("表头缺少[项目名称]列");
  if (held != nullptr) {
    *held = ucbase::LengthRefusal(rows);
  } else {
    ucbase::RefuseTooLongCells(rows);
  }
  // The columns are settled once for the whole sheet. With both "项目编号" and "项目编码" present, the
  // first is read and the other ignored, wherever they stand.
  std::vector<std::pair<std::string importProjectRow::*, size_t>> columns;
  for (const HeaderNames& h : Headers()) {
    for (std::string_view n : h.names) {
      if (auto it = index.find(n); it != index.end()) {
        columns.emplace_back(h.field, it->second);
        break;
      }
    }
  }
  for (size_t i = 1; i < rows.size(); ++i) {
    importProjectRow r;
    r.RowNo = static_cast<int>(ucbase::RowNumber(rows, i));
    if (held != nullptr && !held->Reads(r.RowNo)) continue;
    for (const auto& [field, col] : columns) {
      // A row may be shorter than the header; the fields past its end stay empty.
      if (col < rows[i].size()) r.*field = Trim(rows[i][col]);
    }
    if (!isEmptyProjectImportRow(r)) out.push_back(std::move(r));
  }
  return out;
}

std::string normalizeProjectApplyCategory(std::string_view text, int row_no) {
  return normalizeSetList(text, row_no, levelSet(), "项目级别");
}

std::string normalizeProjectFieldType(std::string_view text, int row_no) {
  return normalizeSetList(text, row_no, fieldSet(), "项目领域");
}

// Takes a single value, unlike the level and field cells: the whole trimmed text must be in the
// set, so two types joined by a comma are refused unless the set holds that very text.
std::string normalizeProjectType(std::string_view text, int row_no) {
  std::string t = Trim(text);
  if (t.empty()) return "";
  const auto& set = typeSet();
  if (std::find(set.begin(), set.end(), t) == set.end()) {
    throw ValidationError(
        fmt::format("第{}行项目类型[{}]不合法，仅支持：{}", row_no, t, Join(set, "、")));
  }
  return t;
}

// Drops ASCII commas wherever they stand, so "1,234.5" and "12,34.5" both become 1234.5. The
// caller skips blank budgets before coming here.
std::optional<decimal::Decimal> parseProjectNumber(std::string_view text) {
  std::string s;
  for (char ch : text) {
    if (ch != ',') s += ch;
  }
  return decimal::Decimal::TryParse(utils::TrimSpace(s));
}

std::optional<std::string> parseProjectExcelDate(std::string_view text) {
  const std::string s = Trim(text);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so end must reach the end of the text:
  // "45000x" is no serial. It also accepts "inf" and "nan", which the finite test below turns
  // away.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Serials outside 0 (1899-12-30) to 9999-12-31 name no date of four-digit years.
  if (!std::isfinite(v) || v < 0 || v >= 2958466) return std::nullopt;
  return ucbase::SerialDate(v);
}

// Has three outcomes that callers must tell apart: "" for a blank cell, a date, or nothing for a
// bad text. Separated dates are tried first; a bare number such as 45000 is then read as a day
// serial, 2023-03-15.
std::optional<std::string> normalizeProjectImportDate(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return std::string();
  if (auto d = ucbase::ParseSeparatedDate(t)) return d;
  return parseProjectExcelDate(t);
}

std::optional<uint64_t> resolveOrgMemberID(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                           std::string_view text, int row_no,
                                           std::string_view label) {
  const std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  // Each of the four matches is exact (letter case and trailing blanks count) on every
  // back end, not as MySQL's collations of the name and account columns would compare.
  const sql::Dialect d = ex.dialect();
  // The LEFT JOIN keeps members without a user, who can still match by their own name or code. The
  // arguments follow the placeholders: the organisation, then the same text four times.
  sql::Rows rows = ex.Query(
      ctx,
      "SELECT DISTINCT members.id FROM members LEFT JOIN users ON users.id = members.user_id "
      "WHERE members.org_id = ? AND (" +
          d.ExactText("members.name") + " = ? OR " + d.ExactText("members.code") + " = ? OR " +
          d.ExactText("users.account") + " = ? OR " + d.ExactText("users.code") +
          " = ?) ORDER BY members.id asc",
      {org_id, t, t, t, t});
  // No match is not an error here: ImportProjects then stores the project without an owner.
  if (rows.empty()) return std::nullopt;
  // One person's name may be another's code, so several matches are refused rather than the lowest
  // id taken.
  if (rows.size() > 1) {
    throw ValidationError(fmt::format(
        "第{}行{}[{}] 匹配到多个研发人员，请改用唯一的姓名、账号或编码后重试", row_no, label, t));
  }
  return rows[0].Get<uint64_t>(0);
}

std::vector<std::string> findExistingProjectNames(const Ctx& ctx, sql::Executor& ex,
                                                  uint64_t org_id,
                                                  const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // Names compare by their exact text on every back end ("alpha" is free beside an
  // existing "Alpha", whatever MySQL's collation of the column folds together) and are
  // listed in the order of their bytes, not of a database's collation.
  std::set<std::string> found;
  for (const std::string& n :
       orm::From<Project>(ctx, ex)
           .Where("org_id = ? AND " + ex.dialect().ExactText("name") + " IN ?", org_id, names)
           .Pluck<std::string>("name")) {
    std::string t = Trim(n);
    if (!t.empty()) found.insert(std::move(t));
  }
  return {found.begin(), found.end()};
}

// Unlike the names, codes are looked up without an organisation, so a code used by any
// organisation's project blocks the import.
std::vector<std::string> findExistingProjectCodes(const Ctx& ctx, sql::Executor& ex,
                                                  const std::vector<std::string>& codes) {
  if (codes.empty()) return {};
  return orm::From<Project>(ctx, ex)
      .Where("code IN ?", codes)
      .Order("code asc")
      .Pluck<std::string>("code");
}

ImportProjectsResult ProjectCrud::ImportProjects(const Ctx& ctx, const ImportProjectsInput& in) {
  ucbase::ValidateImportInput(in.org_id, in.file_bytes);
  std::vector<importProjectRow> rows;
  ucbase::LengthRefusal held;
  try {
    rows = buildProjectImportRows(parseProjectImportFile(in.file_name, in.file_bytes), &held);
  } catch (const ValidationError&) {
    // Refusals already worded for the user pass unchanged; the next handler turns other reader
    // failures into the same type, so a broken file is reported as bad input.
    throw;
  } catch (const std::exception& e) {
    throw ValidationError(e.what());
  }
  return held.Run([&] {
    // The list is also empty when the over-long cell stands in the first data row, since only rows
    // before it are read.
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");

    ImportProjectsResult result;
    // The numbering is locked while the codes are drawn, not while the rows go in.
    coderulecrud::CodeBlock numbering(db_, in.org_id, "project", Project::Schema());
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      // Each map keeps the row that first used a code or name, so the message for a repeat can
      // name both rows.
      std::map<std::string, int> code_rows, name_rows;
      std::vector<std::string> names, codes;
      // This first pass compares the rows with each other before the database is asked. A blank
      // name is refused, while any number of rows may leave the code blank.
      for (const importProjectRow& r : rows) {
        if (r.Name.empty()) throw ValidationError(fmt::format("第{}行项目名称为空，不能导入", r.RowNo));
        if (!r.Code.empty()) {
          if (auto it = code_rows.find(r.Code); it != code_rows.end()) {
            throw ValidationError(fmt::format("第{}行项目编号[{}]与第{}行重复，不能导入", r.RowNo,
                                              r.Code, it->second));
          }
          code_rows.emplace(r.Code, r.RowNo);
          codes.push_back(r.Code);
        }
        if (auto it = name_rows.find(r.Name); it != name_rows.end()) {
          throw ValidationError(fmt::format("第{}行项目名称[{}]与第{}行重复，不能导入", r.RowNo,
                                            r.Name, it->second));
        }
        name_rows.emplace(r.Name, r.RowNo);
        names.push_back(r.Name);
      }
      if (auto taken = findExistingProjectNames(ctx, tx, in.org_id, names); !taken.empty()) {
        throw ValidationError("以下项目名称在当前公司已存在，不能重复导入：" + Join(taken, "、"));
      }
      if (auto taken = findExistingProjectCodes(ctx, tx, codes); !taken.empty()) {
        throw ValidationError("以下项目编号已存在，不能重复导入：" + Join(taken, "、"));
      }
      std::vector<std::string> given;
      given.reserve(rows.size());
      // One entry per row, "" for a blank code, so that drawn[i] belongs to rows[i]. The list
      // codes cannot serve here because it leaves blanks out: for "A", "", "B" it holds two
      // entries, given three.
      for (const importProjectRow& r : rows) given.push_back(r.Code);
      const std::vector<std::string> drawn = numbering.Draw(ctx, tx, given);
      // Rows are checked and inserted one by one, so a bad row 5 is found after rows 2 to 4 went
      // in; the exception leaves the transaction and undoes them.
      for (size_t i = 0; i < rows.size(); ++i) {
        const importProjectRow& r = rows[i];
        std::optional<std::string> status = statusKeyOf(r.Status);
        if (!status) {
          throw ValidationError(fmt::format(
              "第{}行项目状态[{}]不合法，仅支持：立项中、实施中、验收中、已验收", r.RowNo, r.Status));
        }
        Project p;
        p.status = *status;
        p.apply_category = normalizeProjectApplyCategory(r.ApplyCategory, r.RowNo);
        p.project_type = normalizeProjectType(r.ProjectType, r.RowNo);
        p.field_type = normalizeProjectFieldType(r.FieldType, r.RowNo);
        // A blank budget leaves the field at the model's own default.
        if (!r.Budget.empty()) {
          auto budget = parseProjectNumber(r.Budget);
          if (!budget) throw ValidationError(fmt::format("第{}行项目总预算[{}]格式不正确", r.RowNo, r.Budget));
          p.budget = *budget;
        }
        auto start = normalizeProjectImportDate(r.StartTime);
        if (!start) {
          throw ValidationError(fmt::format(
              "第{}行开始时间格式不正确，仅支持 yyyy-mm-dd / yyyy/mm/dd / Excel 日期", r.RowNo));
        }
        auto end = normalizeProjectImportDate(r.EndTime);
        if (!end) {
          throw ValidationError(fmt::format(
              "第{}行结束时间格式不正确，仅支持 yyyy-mm-dd / yyyy/mm/dd / Excel 日期", r.RowNo));
        }
        // Texts of the form YYYY-MM-DD sort as their dates do, so a plain string comparison is
        // enough. Equal dates pass, and a blank on either side skips the check.
        if (!start->empty() && !end->empty() && *end < *start) {
          throw ValidationError(fmt::format("第{}行结束时间不能早于开始时间", r.RowNo));
        }
        p.owner_id = resolveOrgMemberID(ctx, tx, in.org_id, r.Owner, r.RowNo, "项目经理");
        p.code = drawn[i];
        p.org_id = in.org_id;
        p.template_key = in.template_key;
        // A creator id of 0 means no creator: the field stays unset and no grant is saved below.
        if (in.creator_user_id != 0) p.creator_user_id = in.creator_user_id;
        p.name = r.Name;
        p.apply_unit = r.ApplyUnit;
        p.credit_code = r.CreditCode;
        p.province = r.Province;
        p.city = r.City;
        p.district = r.District;
        p.address = r.Address;
        p.description = r.Description;
        p.start_time = *start;
        p.end_time = *end;
        ucbase::AtRow(r.RowNo, [&] { orm::Create(ctx, tx, p); });
        // Must follow the insert, because the grant needs the new row's p.id.
        if (in.creator_user_id != 0) saveGrant(ctx, tx, in.creator_user_id, p.id);
        ++result.imported_count;
      }
      // Stands after the loop, so errors in the rows before the over-long cell are reported first,
      // and inside the transaction, so a refusal here also undoes those rows.
      held.Throw();
    });
    // Reached only when the transaction returned without an exception.
    numbering.Release(ctx, true);
    return result;
  });
}

}  // namespace tamrel::projectcrud
