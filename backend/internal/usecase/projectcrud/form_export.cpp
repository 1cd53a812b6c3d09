/*
 * Turns one catalogue form into the headers and rows of a sheet for the projects a user can list.
 * The form code and dates are checked first; then the projects are read and sorted, and the list's
 * query is kept as a subquery that ties table reads to the same projects. The code picks a
 * builder: dated forms push rows to a callback in batches, the others build all rows in memory and
 * then feed the same callback. Headers come from the same dispatch, run over an empty scope.
 */
#include "internal/usecase/projectcrud/form_export.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "internal/formcatalog/formcatalog.hpp"
#include "internal/utils/text.hpp"
#include "platform/html/html.hpp"

namespace tamrel::projectcrud {

using ucbase::ValidationError;
using ucbase::XLSXCell;

namespace {

// These codes must stay in step with eachFormRow, which hands the date window to the same six;
// checkedForm uses the list to demand both dates.
constexpr std::array<std::string_view, 6> kDatedForms = {
    "material_receipt", "material_issue", "material_inbound",
    "material_outbound", "inspection_doc", "work_log"};

// Only `s` is folded to lower case, and only for ASCII letters, so `word` has to be given in lower
// case. `i` must not exceed s.size(), or the unsigned subtraction wraps round and the length check
// passes wrongly.
bool StartsWithCI(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The white space of "\s" in the break tag: blank, tab, line feed, form feed, carriage
// return.
bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The length of a break tag (<br>, <br/>, <BR />, ...) at s[i], 0 when there is none.
size_t BreakTagAt(std::string_view s, size_t i) {
  if (!StartsWithCI(s, i, "<br")) return 0;
  // For "<br />" j starts at 3, passes the blank to 4 and the slash to 5, finds ">" there and
  // gives the length 6. A break tag with attributes gives 0 and is later dropped by RemoveTags
  // without a line feed.
  size_t j = i + 3;
  while (j < s.size() && IsTagSpace(s[j])) ++j;
  if (j < s.size() && s[j] == '/') ++j;
  return j < s.size() && s[j] == '>' ? j + 1 - i : 0;
}

// The length of the closing tag of a block (</p>, </DIV>, </h3>, ...) at s[i], else 0.
size_t BlockEndTagAt(std::string_view s, size_t i) {
  if (!StartsWithCI(s, i, "</")) return 0;
  static constexpr std::string_view kBlocks[] = {"div", "p",  "li", "tr", "h1",         "h2",
                                                 "h3",  "h4", "h5", "h6", "blockquote", "pre"};
  for (std::string_view b : kBlocks) {
    // The ">" must follow the name directly, so "p" does not match the start of "</pre>" and the
    // order of kBlocks does not matter.
    if (StartsWithCI(s, i + 2, b) && i + 2 + b.size() < s.size() && s[i + 2 + b.size()] == '>') {
      // Two characters for "</", the name, and one for ">": "</h3>" gives 2 + 3 = 5 with the name
      // "h3" counted as 2 and the ">" as 1.
      return b.size() + 3;
    }
  }
  return 0;
}

// Every tag that `at` finds replaced by `with`, scanning left to right.
template <typename F>
std::string ReplaceTags(std::string_view s, F at, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      // A length of 0 means no tag here, so the "<" is copied like ordinary text. Since a match is
      // at least one character long, the scan moves on in both cases.
      if (size_t n = at(s, i)) {
        out += with;
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Every "<...>" removed (a tag may span lines); a "<" without a later ">" stays.
std::string RemoveTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    size_t gt = s.find('>', lt + 1);
    // With no ">" after this "<", a later "<" cannot have one either, so the scan ends and the
    // rest is kept as it is.
    if (gt == std::string_view::npos) break;
    out.append(s.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

orm::Cond FormExportScope::In(std::string_view column) const {
  // The arguments are copied, so one scope can serve several queries. `column` goes into the SQL
  // text as it stands and must be a column name from the code, not user input.
  return orm::Cond(std::string(column) + " IN (" + subquery + ")", args);
}

bool IsDatedForm(std::string_view code) {
  return std::find(kDatedForms.begin(), kDatedForms.end(), code) != kDatedForms.end();
}

XLSXCell textCell(std::string_view text) { return XLSXCell{std::string(utils::TrimSpace(text)), {}}; }

// The number is held as a double, which is exact for whole numbers up to 2^53 in size.
XLSXCell integerCell(int64_t v) { return ucbase::XLSXNumber(static_cast<double>(v)); }

std::vector<XLSXCell> openingCells(const ProjectDTO& p) {
  return {textCell(p.project.code), textCell(p.project.name)};
}

std::string documentStatusLabel(std::string_view status) {
  if (status == "draft") return "草稿";
  if (status == "effective") return "已生效";
  return std::string(status);
}

std::string joinNonEmpty(std::string_view separator, const std::vector<std::string>& texts) {
  std::string out;
  bool first = true;
  for (const std::string& t : texts) {
    // Blank entries are skipped before the separator is written, so no doubled or leading
    // separator appears: " a ", "" and "b" joined by "、" give "a、b".
    std::string_view v = utils::TrimSpace(t);
    if (v.empty()) continue;
    if (!first) out += separator;
    out += v;
    first = false;
  }
  return out;
}

std::vector<std::string> decodeStringList(std::string_view text) {
  std::string_view t = utils::TrimSpace(text);
  if (t.empty()) return {};
  boost::system::error_code ec;
  // With the error code passed in, malformed text is reported through `ec` instead of an
  // exception, and the cell just stays empty.
  boost::json::value v = boost::json::parse(t, ec);
  if (ec || !v.is_array()) return {};
  std::vector<std::string> out;
  for (const boost::json::value& e : v.get_array()) {
    // One element that is not a string discards the whole list, including texts already collected:
    // ["a", 1] gives nothing.
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

std::string richTextToPlain(std::string_view text) {
  std::string_view t = utils::TrimSpace(text);
  if (t.empty()) return "";
  // Text with neither sign can hold no tag and no character reference, so it is returned just
  // trimmed; the line clean-up below applies to marked-up text.
  if (t.find('<') == std::string_view::npos && t.find('&') == std::string_view::npos) {
    return std::string(t);
  }
  // Breaks and block ends must become line feeds before RemoveTags deletes the remaining tags, or
  // separate lines would run together. "<p>a</p><p>b<br>c</p>" becomes "a", "b" and "c" on three
  // lines.
  std::string s = ReplaceTags(t, BreakTagAt, "\n");
  s = ReplaceTags(s, BlockEndTagAt, "\n");
  s = RemoveTags(s);
  // Decoding comes after the tags are gone, so a written "&lt;b&gt;" ends up as the visible text
  // "<b>" instead of being removed as a tag.
  s = html::UnescapeString(s);
  // No-break spaces become ordinary ones.
  std::string spaced;
  spaced.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bytes C2 A0 are the UTF-8 form of the no-break space. This runs after decoding to catch
    // those that came from references, and before the line ends are stripped so that they count as
    // blanks there.
    if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      spaced += ' ';
      ++i;
    } else {
      spaced += s[i];
    }
  }
  // Line ends stripped of blanks, tabs and carriage returns.
  std::string lines;
  lines.reserve(spaced.size());
  size_t start = 0;
  while (true) {
    size_t lf = spaced.find('\n', start);
    std::string_view line(spaced.data() + start,
                          (lf == std::string::npos ? spaced.size() : lf) - start);
    // Stripping has to come before empty lines are counted, since a line holding only blanks would
    // otherwise interrupt a run of line feeds.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    lines += line;
    if (lf == std::string::npos) break;
    lines += '\n';
    start = lf + 1;
  }
  // At most one empty line between texts.
  std::string out;
  out.reserve(lines.size());
  size_t run = 0;
  for (char c : lines) {
    if (c == '\n') {
      // Two line feeds in a row make one empty line, so the third and later ones are dropped: "a",
      // four line feeds and "b" keep two line feeds.
      if (++run <= 2) out += c;
      continue;
    }
    run = 0;
    out += c;
  }
  return std::string(utils::TrimSpace(out));
}

namespace {

// The catalogue's form of the code; ValidationError for an unknown code and for a dated
// form without both dates.
formcatalog::Form checkedForm(std::string_view form_code, std::string_view start_date,
                              std::string_view end_date) {
  std::optional<formcatalog::Form> form = formcatalog::Find(form_code);
  if (!form) throw ValidationError("不支持的表单，请重新选择");
  // Forms outside the dated list pass with or without dates.
  if (IsDatedForm(form->code) && (start_date.empty() || end_date.empty())) {
    throw ValidationError("该表单需要选择时间段");
  }
  return std::move(*form);
}

// The rows of the form over the scope handed to `fn` in order; gives the form's headers.
// Over an empty scope nothing is read. The dated forms read their documents in batches;
// the project sheets of the other forms hold a few dozen rows a project and are read for
// all projects at once.
std::vector<std::string> eachFormRow(const Ctx& ctx, sql::DB& db, const std::string& code,
                                     const FormExportScope& scope, const DateWindow& window,
                                     const FormRowFn& fn, size_t batch_rows) {
  if (code == "material_receipt" || code == "material_issue" || code == "material_inbound" ||
      code == "material_outbound") {
    const std::string_view type =
        std::string_view(code).substr(std::string_view("material_").size());
    eachMaterialDocFormRow(ctx, db, scope, type, window, fn, batch_rows);
    return materialDocFormHeaders(type);
  }
  if (code == "inspection_doc") {
    eachInspectionDocFormRow(ctx, db, scope, window, fn, batch_rows);
    return inspectionDocFormHeaders();
  }
  if (code == "work_log") {
    eachWorkLogFormRow(ctx, db, scope, window, fn, batch_rows);
    return workLogFormHeaders();
  }
  ProjectFormExport out;
  if (code == "project_application") {
    out = buildApplicationFormExport(scope);
  } else if (code == "project_members") {
    out = buildMemberFormExport(ctx, db, scope);
  } else if (code == "project_budget") {
    out = buildBudgetFormExport(ctx, db, scope, "budget");
  } else if (code == "project_final_budget") {
    out = buildBudgetFormExport(ctx, db, scope, "final_budget");
  } else if (code == "project_stage_targets") {
    out = buildStageTargetFormExport(ctx, db, scope);
  } else if (code == "project_goals") {
    out = buildGoalFormExport(ctx, db, scope, "goals", false);
  } else if (code == "project_final_goals") {
    out = buildGoalFormExport(ctx, db, scope, "final_goals", true);
  } else if (code == "material_estimate") {
    out = buildEstimateFormExport(ctx, db, scope);
  } else {
    // A code that the catalogue knows but that has no branch above ends here too, so a new form
    // needs its branch as well as its catalogue entry.
    throw ValidationError("不支持的表单，请重新选择");
  }
  // The callback gets a mutable row and may move its cells out; `out.rows` is not used again
  // afterwards.
  for (auto& row : out.rows) fn(row);
  return std::move(out.headers);
}

// Ends a walk over the rows once it has handed as many as were asked for.
struct enoughRows {};

}  // namespace

ProjectFormExport ProjectCrud::ProjectFormExportHead(const Ctx& ctx, std::string_view form_code,
                                                     std::string_view start_date,
                                                     std::string_view end_date) {
  const formcatalog::Form form = checkedForm(form_code, start_date, end_date);
  ProjectFormExport out;
  // The empty scope and the callback that does nothing leave just the headers. This relies on
  // builders filling in their headers even when there are no projects.
  out.headers = eachFormRow(
      ctx, db_, form.code, FormExportScope{}, {std::string(start_date), std::string(end_date)},
      [](std::vector<XLSXCell>&) {}, 0);
  // The builders give no sheet name, so the catalogue's name is set here.
  out.sheet_name = form.name;
  return out;
}

int64_t ProjectCrud::EachProjectFormExportRow(
    const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id, std::string_view form_code,
    std::string_view start_date, const ucbase::ListQuery& lq, std::string_view end_date,
    const FormRowFn& fn, size_t max_rows, size_t batch_rows) {
  const formcatalog::Form form = checkedForm(form_code, start_date, end_date);
  FormExportScope scope;
  scope.projects = ExportProjects(ctx, user_id, org_id, lq);
  // This order by code bytes and then id must match the SQL order in eachDocBatch, so that all
  // forms list the projects alike.
  std::stable_sort(scope.projects.begin(), scope.projects.end(),
                   [](const ProjectDTO& a, const ProjectDTO& b) {
                     if (a.project.code != b.project.code) return a.project.code < b.project.code;
                     return a.project.id < b.project.id;
                   });
  // The same user, organisation and list filters go into a second query narrowed to the id.
  // SelectSql fills scope.args with the values for the placeholders, so text and arguments have to
  // be kept together.
  auto sub = baseProjectQuery(ctx, db_, user_id, org_id, lq);
  sub.Select("projects.id");
  scope.subquery = sub.SelectSql(scope.args);

  int64_t n = 0;
  try {
    eachFormRow(
        ctx, db_, form.code, scope, {std::string(start_date), std::string(end_date)},
        [&](std::vector<XLSXCell>& row) {
          // The limit is tested before counting: with max_rows 2 the third row throws, `fn` has
          // seen two rows and n is 2. Throwing is the way out because the row callback has no
          // return value to stop the walk; 0 means no limit. Other exceptions pass through to the
          // caller.
          if (max_rows != 0 && static_cast<size_t>(n) >= max_rows) throw enoughRows{};
          ++n;
          fn(row);
        },
        batch_rows);
  } catch (const enoughRows&) {
  }
  return n;
}

ProjectFormExport ProjectCrud::BuildProjectFormExport(
    const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id, std::string_view form_code,
    std::string_view start_date, const ucbase::ListQuery& lq, std::string_view end_date,
    size_t batch_rows) {
  // The head is built first, so an unknown form or a missing date throws before any project is
  // read.
  ProjectFormExport out = ProjectFormExportHead(ctx, form_code, start_date, end_date);
  // The 0 asks for all rows without a limit. Each row is moved into the result, which is therefore
  // held in memory as a whole.
  EachProjectFormExportRow(
      ctx, user_id, org_id, form_code, start_date, lq, end_date,
      [&](std::vector<XLSXCell>& row) { out.rows.push_back(std::move(row)); }, 0, batch_rows);
  return out;
}

}  // namespace tamrel::projectcrud
