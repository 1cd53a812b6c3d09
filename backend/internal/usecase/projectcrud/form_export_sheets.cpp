// The project sheets of the form export: the application itself, the members, the two
// budget sheets, the stage targets and the two goal sheets.
#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/model/member.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/usecase/projectcrud/form_export.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::projectcrud {

using ucbase::XLSXCell;
using Row = std::vector<XLSXCell>;

namespace {

// The row's own value when it has one, else the register's.
XLSXCell RowElseRegister(const std::string& own, const std::string* reg) {
  // Both sides of the choice rest on the trimmed value, so an own value of blanks alone counts as
  // missing. With a null reg the cell is then simply empty.
  std::string_view v = utils::TrimSpace(own);
  if (v.empty() && reg != nullptr) return textCell(*reg);
  return textCell(v);
}

}  // namespace

// Needs no database handle, because every cell comes from the projects already loaded in the
// scope. An empty scope gives the headers alone, since the loop does not run.
ProjectFormExport buildApplicationFormExport(const FormExportScope& scope) {
  ProjectFormExport out;
  // The cells are pushed by position, so this order and the order of the pushes below have to
  // change together: two opening cells, seven texts, the budget and seven more make the 17
  // columns.
  out.headers = {"项目编码", "项目名称", "申请单位", "信用代码", "省份",   "城市",
                 "区县",     "详细地址", "项目级别", "项目总预算", "项目领域", "项目类型",
                 "项目状态", "项目经理", "开始时间", "结束时间", "项目描述"};
  for (const ProjectDTO& d : scope.projects) {
    const model::Project& p = d.project;
    Row r = openingCells(d);
    // Pointers keep the strings from being copied into the list. Their order is that of the
    // headers from 申请单位 to 项目级别, the last of which is filled from apply_category.
    for (const std::string* s : {&p.apply_unit, &p.credit_code, &p.province, &p.city, &p.district,
                                 &p.address, &p.apply_category}) {
      r.push_back(textCell(*s));
    }
    r.push_back(ucbase::XLSXDecimal(p.budget));
    r.push_back(textCell(p.field_type));
    r.push_back(textCell(p.project_type));
    r.push_back(textCell(statusLabel(p.status)));
    r.push_back(textCell(d.owner_name));
    r.push_back(textCell(p.start_time));
    r.push_back(textCell(p.end_time));
    r.push_back(textCell(p.description));
    out.rows.push_back(std::move(r));
  }
  return out;
}

// Reads the project's member rows first and then, in a second statement, the register entries they
// link to, so the number of statements does not grow with the projects or members.
ProjectFormExport buildMemberFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope) {
  ProjectFormExport out;
  out.headers = {"项目编码", "项目名称", "姓名", "性别",     "工作单位",           "职称",
                 "学历",     "职位",     "专业", "项目职务", "承担的主要研究内容", "投入时间(月)"};
  // An empty scope ends here with the headers in place and no statement run.
  if (scope.projects.empty()) return out;
  std::vector<model::ProjectMember> rows = orm::From<model::ProjectMember>(ctx, db)
                                               .Where(scope.In("project_members.project_id"))
                                               .Order("project_id asc, id asc")
                                               .Find();
  std::vector<uint64_t> ids;
  // A member can sit in several projects, so seen lets each id into the list once. A member_id of
  // 0 means no link to the register and is left out.
  std::set<uint64_t> seen;
  for (const auto& m : rows) {
    if (m.member_id != 0 && seen.insert(m.member_id).second) ids.push_back(m.member_id);
  }
  std::map<uint64_t, model::Member> reg;
  // With no linked member the second statement is skipped and reg stays empty, which the lookup
  // below treats like an id that was not found.
  if (!ids.empty()) {
    std::vector<model::Member> found;
    orm::From<model::Member>(ctx, db)
        .Select("id, name, gender, title, education, position, major")
        .Where("id IN ?", ids)
        .Scan(found);
    for (model::Member& m : found) reg[m.id] = std::move(m);
  }
  // rows is moved from here, so the ids have to be collected before this point.
  auto groups = ByProject(std::move(rows));
  // Walking the scope rather than the groups puts the rows in the scope's project order, not in
  // the project_id order of the query. A project without a group gives no row.
  for (const ProjectDTO& d : scope.projects) {
    auto g = groups.find(d.project.id);
    if (g == groups.end()) continue;
    for (const model::ProjectMember& m : g->second) {
      // Stays null for an unlinked row and for a link whose register entry was not found; such a
      // row shows its own values only. The pointer goes into reg, which must not change during the
      // walk.
      const model::Member* e = nullptr;
      if (m.member_id != 0) {
        if (auto it = reg.find(m.member_id); it != reg.end()) e = &it->second;
      }
      Row r = openingCells(d);
      r.push_back(RowElseRegister(m.name, e ? &e->name : nullptr));
      r.push_back(RowElseRegister(m.gender, e ? &e->gender : nullptr));
      // The work unit, project role, research content and months belong to this project's row and
      // have no fallback in the register.
      r.push_back(textCell(m.work_unit));
      r.push_back(RowElseRegister(m.title, e ? &e->title : nullptr));
      r.push_back(RowElseRegister(m.education, e ? &e->education : nullptr));
      r.push_back(RowElseRegister(m.position, e ? &e->position : nullptr));
      r.push_back(RowElseRegister(m.major, e ? &e->major : nullptr));
      r.push_back(textCell(m.project_role));
      r.push_back(textCell(m.research_content));
      r.push_back(textCell(m.invest_months));
      out.rows.push_back(std::move(r));
    }
  }
  return out;
}

// Gives one row per item of the chosen sheet_type. The items of a project are walked twice: once
// to number the subjects, which are the items without a parent, and once to write the rows in
// their stored order.
ProjectFormExport buildBudgetFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                                        std::string_view sheet_type) {
  ProjectFormExport out;
  out.headers = {"项目编码", "项目名称", "序号", "科目", "明细", "金额"};
  if (scope.projects.empty()) return out;
  auto groups = ByProject(orm::From<model::ProjectBudgetItem>(ctx, db)
                              .Where(scope.In("project_budget_items.project_id"))
                              .Where("sheet_type = ?", std::string(sheet_type))
                              .Order("project_id asc, seq asc, id asc")
                              .Find());
  for (const ProjectDTO& d : scope.projects) {
    auto g = groups.find(d.project.id);
    if (g == groups.end()) continue;
    const std::vector<model::ProjectBudgetItem>& items = g->second;
    // Built from all of the project's items before any row is written, because a subject's total
    // can depend on details that come later in the walk.
    const sheetutil::BudgetSheet sheet = sheetutil::NewBudgetSheet(items);
    // Subject numbers are fixed before the walk, so a detail read before its subject is
    // still numbered under it.
    struct Subject {
      int number;
      std::string name;
    };
    std::map<uint64_t, Subject> subjects;
    int next = 0;
    // Only subjects advance the counter: the order subject, detail, detail, subject numbers the
    // two subjects 1 and 2.
    for (const auto& it : items) {
      if (!it.parent_id) subjects[it.id] = {++next, std::string(utils::TrimSpace(it.subject))};
    }
    // Counts the details seen so far under each parent id, starting from zero at the first use of
    // a key.
    std::map<uint64_t, int> details;
    for (const auto& it : items) {
      Row r = openingCells(d);
      if (!it.parent_id) {
        const Subject& s = subjects[it.id];
        r.push_back(textCell(std::to_string(s.number)));
        r.push_back(textCell(s.name));
        r.push_back(textCell(""));
        // The figure is looked up by name in the sheet and can differ from the stored amount of
        // the row. A subject without a name has nothing to look up and shows 0.
        r.push_back(ucbase::XLSXDecimal(s.name.empty() ? decimal::Decimal() : sheet.SubjectTotal(s.name)));
      } else {
        // A parent that is not among this project's subjects gives the number 0 and an empty
        // subject name, so the first such detail is numbered 0.1 and keeps its own amount.
        auto parent = subjects.find(*it.parent_id);
        const int number = parent == subjects.end() ? 0 : parent->second.number;
        r.push_back(textCell(fmt::format("{}.{}", number, ++details[*it.parent_id])));
        r.push_back(textCell(parent == subjects.end() ? "" : parent->second.name));
        r.push_back(textCell(it.subject));
        r.push_back(ucbase::XLSXDecimal(it.amount));
      }
      out.rows.push_back(std::move(r));
    }
  }
  return out;
}

// Follows the same path as the goal sheets, with the sheet type fixed in the query.
ProjectFormExport buildStageTargetFormExport(const Ctx& ctx, sql::DB& db,
                                             const FormExportScope& scope) {
  ProjectFormExport out;
  out.headers = {"项目编码", "项目名称", "序号", "开始时间", "结束时间", "阶段目标"};
  if (scope.projects.empty()) return out;
  auto groups = ByProject(orm::From<model::ProjectStageTarget>(ctx, db)
                              .Where(scope.In("project_stage_targets.project_id"))
                              .Where("sheet_type = ?", "stage_targets")
                              .Order("project_id asc, seq asc, id asc")
                              .Find());
  for (const ProjectDTO& d : scope.projects) {
    auto g = groups.find(d.project.id);
    if (g == groups.end()) continue;
    for (const auto& t : g->second) {
      Row r = openingCells(d);
      // The stored seq is shown as it is, not counted anew, so gaps in it remain visible.
      r.push_back(integerCell(t.seq));
      r.push_back(textCell(t.start_time));
      r.push_back(textCell(t.end_time));
      r.push_back(textCell(t.target));
      out.rows.push_back(std::move(r));
    }
  }
  return out;
}

// Serves both goal sheets. sheet_type picks the items and final_sheet picks the columns; the two
// are not checked against each other, so the caller has to pass a matching pair.
ProjectFormExport buildGoalFormExport(const Ctx& ctx, sql::DB& db, const FormExportScope& scope,
                                      std::string_view sheet_type, bool final_sheet) {
  ProjectFormExport out;
  out.headers = {"项目编码", "项目名称", "序号", "目标", "预期效果"};
  // The same flag guards the extra cell below, which keeps the rows as wide as the headers.
  if (final_sheet) out.headers.push_back("实际结果");
  if (scope.projects.empty()) return out;
  auto groups = ByProject(orm::From<model::ProjectGoalItem>(ctx, db)
                              .Where(scope.In("project_goal_items.project_id"))
                              .Where("sheet_type = ?", std::string(sheet_type))
                              .Order("project_id asc, seq asc, id asc")
                              .Find());
  for (const ProjectDTO& d : scope.projects) {
    auto g = groups.find(d.project.id);
    if (g == groups.end()) continue;
    for (const auto& t : g->second) {
      Row r = openingCells(d);
      r.push_back(integerCell(t.seq));
      r.push_back(textCell(t.goal));
      r.push_back(textCell(t.expected_effect));
      if (final_sheet) r.push_back(textCell(t.actual_result));
      out.rows.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace tamrel::projectcrud
