/*
 * Turns a project and its sheets into the rows of the five report tables. The table functions lay
 * out cells and take their texts from small helpers, which trim stored values and put a dash or a
 * blank where nothing usable is stored. The application and member tables both look up the owner
 * with findOwner, so they agree on who that is. Nothing is read from the database here and no
 * state is kept; in each row the column spans must add up to the number of widths the table starts
 * with.
 */
#include "internal/usecase/projectreportfill/tables.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "internal/model/budget.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::projectreportfill {

namespace {

using docx::Cell;
using docx::Row;
using docx::Table;
using docx::VMergeContinue;
using docx::VMergeRestart;

std::string Trim(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Label, Centered and Plain differ in the three trailing flags of Cell: Label sets them all,
// Centered just the middle one, and Plain leaves the defaults.
Cell Label(std::string text, int span = 1, int vmerge = docx::VMergeNone) {
  return Cell{std::move(text), span, vmerge, true, true, true};
}
Cell Centered(std::string text) {
  return Cell{std::move(text), 1, docx::VMergeNone, false, true, false};
}
Cell Plain(std::string text, int span = 1) { return Cell{std::move(text), span}; }
// Stands in the column of a VMergeRestart label in the row above. Leaving it out would shift the
// remaining cells one column to the left.
Cell Continued() { return Cell{"", 1, VMergeContinue}; }

Row HeaderRow(std::initializer_list<const char*> labels) {
  Row r{{}, true};
  for (const char* l : labels) r.Cells.push_back(Label(l));
  return r;
}

// Fills up to a total number of rows, header included, and leaves a longer table alone. `cells`
// must be the table's column count, as each blank cell takes one column.
void PadRows(Table& t, size_t rows, size_t cells) {
  while (t.Rows.size() < rows) t.Rows.push_back(Row{std::vector<Cell>(cells)});
}

// A JSON text field: strings are taken, null and absence leave it empty, anything else
// makes the element unreadable.
bool TextField(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// All or nothing: one unreadable element rejects the whole list, so that the caller can show the
// text as written instead of losing part of it. A valid "[]" is an empty list and not a failure.
std::optional<std::vector<otherUnit>> DecodeUnits(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<otherUnit> units;
  for (const auto& e : v.as_array()) {
    otherUnit u;
    // Gives a blank unit, which parseOtherUnits drops again.
    if (e.is_null()) {
      units.push_back(u);
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    const auto& o = e.as_object();
    if (const auto* seq = o.if_contains("seq"); seq != nullptr && !seq->is_null()) {
      // Boost.JSON reads 1.0 as a double, so it is refused just like 1.5.
      if (seq->is_int64()) {
        u.seq = seq->as_int64();
      } else {
        return std::nullopt;  // fractions, strings and numbers beyond 64 bits
      }
    }
    if (!TextField(o, "unit_name", u.unit_name) || !TextField(o, "duty", u.duty))
      return std::nullopt;
    units.push_back(std::move(u));
  }
  return units;
}

}  // namespace

// Text that is not a readable JSON list is kept whole as the name of unit 1, so "某研究院" gives {1,
// "某研究院", ""}.
std::vector<otherUnit> parseOtherUnits(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return {};
  std::vector<otherUnit> units;
  if (auto decoded = DecodeUnits(t)) {
    units = std::move(*decoded);
  } else {
    units.push_back(otherUnit{1, t, ""});  // plain text names one unit
  }
  // A unit with a duty but no name stays. The remaining units keep their stored numbers, so gaps
  // are possible.
  std::erase_if(
      units, [](const otherUnit& u) { return Trim(u.unit_name).empty() && Trim(u.duty).empty(); });
  return units;
}

std::vector<Row> otherUnitRows(std::string_view text) {
  // At least two unit rows are shown, blank if need be. The spans 1 + 1 + 3 + 2 fit the seven
  // columns of applicationTable, which takes these rows in.
  std::vector<otherUnit> units = parseOtherUnits(text);
  while (units.size() < 2) units.emplace_back();
  std::vector<Row> rows;
  rows.push_back(Row{{Label("其他主要单位", 1, VMergeRestart), Label("序号"), Label("单位名称", 3),
                      Label("在项目中的分工", 2)}});
  for (size_t k = 0; k < units.size(); ++k) {
    const otherUnit& u = units[k];
    // A stored number of 1 or more is shown as it is; otherwise the place counts, so a unit with 0
    // in second place shows "2".
    std::string seq = std::to_string(u.seq >= 1 ? u.seq : static_cast<int64_t>(k + 1));
    rows.push_back(Row{{Continued(), Centered(seq), Plain(u.unit_name, 3), Plain(u.duty, 2)}});
  }
  return rows;
}

// Gives a pointer into `members`, valid while that vector is unchanged. A set owner_id decides
// alone: if no line has it, the name is not tried, so a namesake is not taken for the owner.
const Member* findOwner(const projectcrud::ProjectDetail& p, const std::vector<Member>& members) {
  if (p.project.owner_id) {
    for (const Member& m : members) {
      // Lines with member_id 0 belong to no registered member and must not match by id.
      if (m.member_id != 0 && m.member_id == *p.project.owner_id) return &m;
    }
    return nullptr;
  }
  std::string owner = Trim(p.owner_name);
  // Without this check an empty owner name would match the first member line with a blank name.
  if (owner.empty()) return nullptr;
  for (const Member& m : members) {
    if (Trim(m.name) == owner) return &m;
  }
  return nullptr;
}

std::string positionTitle(const Member& m) {
  std::string position = Trim(m.position), title = Trim(m.title);
  if (position.empty() || title.empty()) return position + title;
  return position + "/" + title;
}

// Shows all options in their own order and ticks the chosen ones. With options A, B, C the text
// "C, A,X" ticks A and C; X equals no option and is dropped.
std::string checkedOptionsText(std::string_view chosen, const std::vector<std::string>& options) {
  std::vector<std::string> parts;
  // `<=` lets the last piece be handled even when it is empty. At the end `comma` becomes the
  // size, so `from` passes it and the loop stops; an empty text makes one pass and adds nothing.
  for (size_t from = 0; from <= chosen.size();) {
    size_t comma = chosen.find(',', from);
    if (comma == std::string_view::npos) comma = chosen.size();
    std::string part = Trim(chosen.substr(from, comma - from));
    if (!part.empty()) parts.push_back(std::move(part));
    from = comma + 1;
  }
  std::string out;
  for (const std::string& o : options) {
    if (!out.empty()) out += "    ";
    bool checked = std::find(parts.begin(), parts.end(), o) != parts.end();
    out += (checked ? "√" : "□") + o;
  }
  return out;
}

std::string fullAddress(const model::Project& p) {
  return Trim(p.province) + Trim(p.city) + Trim(p.district) + Trim(p.address);
}

std::string dateRangeText(std::string_view start, std::string_view end) {
  std::string s = Trim(start), e = Trim(end);
  if (s.empty() && e.empty()) return "-";
  if (s.empty()) return e;
  if (e.empty()) return s;
  return s + " 至 " + e;
}

// Rounds while the value is still a decimal, because a double cannot hold most hundredths exactly:
// 1234567.005 becomes 1234567.01 first and then prints as "1,234,567.01".
std::string formatAmount(const decimal::Decimal& d) {
  return docx::FormatAmount(d.Round(2).ToDouble());
}

std::string expectedText(std::string_view json_text) {
  std::string values[4];
  // The order has to match the placeholders of the sentence below, since values are passed by
  // position.
  static constexpr const char* kKeys[4] = {"paper_count", "patent_count", "invention_patent_count",
                                           "software_copyright_count"};
  std::string t = Trim(json_text);
  if (!t.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(t, ec);
    if (!ec && v.is_object()) {
      for (int i = 0; i < 4; ++i) {
        const auto* x = v.as_object().if_contains(kKeys[i]);
        // Just strings are taken; a number such as 3, an absent key or unreadable JSON leaves the
        // value empty, and it becomes "-" below.
        if (x != nullptr && x->is_string()) values[i] = std::string(x->as_string());
      }
    }
  }
  for (auto& s : values) {
    s = Trim(s);
    if (s.empty()) s = "-";
  }
  return fmt::format("论文数量：{}，专利数量：{}，其中发明专利：{}，软著数量：{}。", values[0],
                     values[1], values[2], values[3]);
}

Table applicationTable(const projectcrud::ProjectDetail& d, const std::vector<Member>& members) {
  const model::Project& p = d.project;
  const Member* owner = findOwner(d, members);
  // The project's own owner name goes before the one on the member line. The phone has no such
  // second source: without a member line it is "-".
  std::string owner_name = utils::FirstNonEmpty(d.owner_name, owner ? owner->name : "");
  if (owner_name.empty()) owner_name = "-";
  std::string owner_phone = owner ? Trim(owner->phone) : "";
  if (owner_phone.empty()) owner_phone = "-";

  // Seven column widths adding up to 100. The spans of each row below add up to 7, for example 1 +
  // 1 + 2 + 1 + 2 in the manager row.
  Table t{{10, 8, 20, 8, 14, 12, 28}, {}};
  t.Rows.push_back(Row{{Label("项目基本信息", 1, VMergeRestart), Label("编码"), Plain(p.code),
                        Label("名称"), Plain(p.name, 3)}});
  t.Rows.push_back(Row{{Continued(), Label("预算"), Plain(p.budget.ToString() + " 万元"),
                        Label("周期"), Plain(dateRangeText(p.start_time, p.end_time), 3)}});
  t.Rows.push_back(Row{{Label("项目承担单位", 1, VMergeRestart), Label("名称"),
                        Plain(p.apply_unit, 3), Label("信用代码"), Plain(p.credit_code)}});
  t.Rows.push_back(Row{{Continued(), Label("地址"), Plain(fullAddress(p), 5)}});
  // These rows open with their own VMergeRestart, which ends the merged label of the applying unit
  // above.
  for (Row& r : otherUnitRows(p.other_participating_units)) t.Rows.push_back(std::move(r));
  t.Rows.push_back(Row{{Label("项目\n级别"),
                        Plain(checkedOptionsText(p.apply_category, projectcrud::levelSet()), 6)}});
  t.Rows.push_back(Row{
      {Label("项目\n领域"), Plain(checkedOptionsText(p.field_type, projectcrud::fieldSet()), 6)}});
  t.Rows.push_back(Row{
      {Label("项目\n类型"), Plain(checkedOptionsText(p.project_type, projectcrud::typeSet()), 6)}});
  t.Rows.push_back(Row{{Label("项目\n经理"), Label("姓名"), Plain(owner_name, 2), Label("电话"),
                        Plain(owner_phone, 2)}});
  t.Rows.push_back(Row{{Label("实施目标和主要内容（500字内）", 2), Plain(Trim(p.description), 5)}});
  t.Rows.push_back(Row{{Label("预期"), Plain(expectedText(p.expected_papers_patents), 6)}});
  return t;
}

Table stageTargetTable(const std::vector<model::ProjectStageTarget>& stages) {
  Table t{{8, 16, 16, 60}, {HeaderRow({"序号", "开始时间", "结束时间", "阶段目标"})}};
  for (const auto& s : stages) {
    t.Rows.push_back(Row{{Centered(std::to_string(s.seq)), Centered(s.start_time),
                          Centered(s.end_time), Plain(s.target)}});
  }
  // The header and at least three rows; a fourth stage simply makes the table longer.
  PadRows(t, 4, 4);
  return t;
}

Table goalTable(const std::vector<model::ProjectGoalItem>& goals) {
  Table t{{8, 46, 46}, {HeaderRow({"序号", "目标", "预期效果"})}};
  for (const auto& g : goals) {
    t.Rows.push_back(
        Row{{Centered(std::to_string(g.seq)), Plain(g.goal), Plain(g.expected_effect)}});
  }
  PadRows(t, 4, 3);
  return t;
}

// The rows come from the fixed list of subjects and their preset details, not from the stored
// items, so the table has the same shape for an empty budget. Stored items supply just the
// amounts.
Table budgetTable(const std::vector<model::ProjectBudgetItem>& rows) {
  sheetutil::BudgetSheet sheet = sheetutil::NewBudgetSheet(rows);
  Table t{{8, 46, 24, 22}, {HeaderRow({"序号", "预算科目名称", "总经费（万元）", "备注"})}};
  int j = 0;
  for (const std::string& subject : model::RDBudgetFinalSubjects()) {
    ++j;
    t.Rows.push_back(Row{{Centered(std::to_string(j)), Plain(subject),
                          Centered(formatAmount(sheet.SubjectTotal(subject))), Plain("")}});
    const std::vector<std::string>* details = sheetutil::PresetDetails(subject);
    // A subject without preset details is a single row.
    if (details == nullptr) continue;
    int k = 0;
    for (const std::string& detail : *details) {
      ++k;
      // Details are numbered under their subject, so the first detail of the second subject is
      // "2.1"; the leading blanks indent its name.
      t.Rows.push_back(
          Row{{Centered(fmt::format("{}.{}", j, k)), Plain("    " + detail),
               Centered(formatAmount(sheet.DetailAmount(subject, detail))), Plain("")}});
    }
  }
  return t;
}

Row memberRow(std::string_view apply_unit, const Member& m) {
  return Row{{Centered(m.name), Centered(m.gender),
              Plain(utils::FirstNonEmpty(m.work_unit, apply_unit)), Centered(positionTitle(m)),
              Plain(m.major), Plain(m.project_role), Centered(m.invest_months)}};
}

Table memberTable(const projectcrud::ProjectDetail& d, const std::vector<Member>& members) {
  const Member* owner = findOwner(d, members);
  Table t{{12, 7, 18, 16, 13, 19, 15},
          {HeaderRow({"姓名", "性别", "工作单位", "职务/职称", "从事专业", "项目职责分工",
                      "计划工时（人月）"})}};
  t.Rows.push_back(Row{{Label("项目经理", 7)}});
  if (owner != nullptr) {
    t.Rows.push_back(memberRow(d.project.apply_unit, *owner));
  } else {
    // An owner without a member line still gets a row, with the name alone; memberRow fills the
    // work unit from the applying unit.
    Member only_name;
    only_name.name = Trim(d.owner_name);
    t.Rows.push_back(memberRow(d.project.apply_unit, only_name));
  }
  t.Rows.push_back(Row{{Label("主要参加人员", 7)}});
  // Four rows stand here: header, two section labels and the owner. Padding to first + 3 = 7 thus
  // leaves at least three participant rows.
  size_t first = t.Rows.size();
  for (const Member& m : members) {
    // Compares the line's id and not member_id: an owner found by name may have member_id 0, and
    // comparing that would drop the other external people as well.
    if (owner != nullptr && m.id == owner->id) continue;
    t.Rows.push_back(memberRow(d.project.apply_unit, m));
  }
  PadRows(t, first + 3, 7);
  return t;
}

}  // namespace tamrel::projectreportfill
