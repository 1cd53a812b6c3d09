/*
 * Holds the fixed catalog of project forms, with their categories, reports and layout templates,
 * and answers lookups on it. Build makes the list once, on the first call of All, and every lookup
 * goes through FindEntry, which scans that shared list. The public functions return copies or
 * empty results, so callers cannot alter the catalog. Sheet types and material document types are
 * separate short names that two small tables translate into form codes before the catalog is
 * consulted.
 */
#include "internal/formcatalog/formcatalog.hpp"

#include <utility>

#include "internal/utils/text.hpp"

namespace tamrel::formcatalog {
namespace {

// Every form has one template so far: the system's standard layout, "<code>_v1". The
// keys are stored on settings, projects and documents, so they never change.
Template StandardTemplate(std::string_view code) {
  // For "work_log" the key is "work_log_v1". Both flags are true, so the single template is
  // selectable and also the default.
  return Template{std::string(code) + "_v1", "标准版", "当前系统标准版式。", true, true};
}

Form Entry(std::string code, std::string name, std::string_view category, bool required, int sort,
           std::string description, std::vector<std::string> reports) {
  Form f;
  // The template must be made before the next line moves code away; afterwards the key would be
  // built from a moved-from string.
  f.templates.push_back(StandardTemplate(code));
  f.code = std::move(code);
  f.name = std::move(name);
  f.category = std::string(category);
  f.description = std::move(description);
  f.required = required;
  f.default_enabled = true;
  f.sort = sort;
  f.reports = std::move(reports);
  return f;
}

// Entries stand in ascending sort order, from 10 to 140 in steps of ten, which leaves room to
// insert a form without renumbering. All() keeps this order and does not sort by the field, so a
// new entry needs both a fitting number and the matching place.
std::vector<Form> Build() {
  const std::string_view app = kCategoryApplication, impl = kCategoryImplementation,
                         acc = kCategoryAcceptance;
  // Report names shared by several forms are spelled once here, so that the same report reads
  // identically under each of them.
  const std::string kStock = "存货进销存", kDestination = "各项目研发产品去向",
                    kOverIssue = "材料超领预警", kFromApplication = "立项报告自动带入",
                    kLedger = "研发费月度累计台账";
  return {
      Entry("project_application", "立项申请表", app, true, 10,
            "项目主档与立项申请信息,每项目一张。", {"自研项目列表", "仪表盘", kFromApplication}),
      Entry("project_members", "项目成员", app, false, 20, "项目参与人员及项目内职务。",
            {kFromApplication}),
      Entry("project_budget", "预算表", app, false, 30, "按标准研发费用科目编制的项目预算。",
            {"项目费用月度汇总与预算对比", kLedger, kFromApplication}),
      Entry("project_stage_targets", "阶段目标", app, false, 40, "项目各阶段的起止时间与目标。",
            {kFromApplication}),
      Entry("project_goals", "功能目标", app, false, 50, "项目预期实现的功能目标与预期效果。",
            {kFromApplication}),
      Entry("material_estimate", "研发预估", app, false, 60,
            "按产品填写的研发试制预估及 BOM 清单,每项目一张。",
            {"研发产品试制统计", kDestination, kOverIssue}),
      Entry("material_receipt", "收料单", impl, false, 70, "原材料收料单。",
            {kStock, "项目物料台账"}),
      Entry("material_issue", "发料单", impl, false, 80, "原材料发料单。",
            {kStock, "项目物料台账", kOverIssue}),
      Entry("material_inbound", "入库单", impl, false, 90, "库存商品入库单。",
            {kStock, kDestination}),
      Entry("material_outbound", "出库单", impl, false, 100, "库存商品出库单,含出库去向。",
            {kStock, kDestination}),
      Entry("inspection_doc", "检测单", impl, false, 110, "工艺检测抽样单。",
            {"研发项目试制合格率统计", "研发产品试制合格率汇总"}),
      Entry("work_log", "工作日志", impl, false, 120, "研发工作日志与试制派工,含 H5 签字。",
            {"项目月度工时统计", "研发月度人工成本分配统计", "月度研发人工成本汇总",
             "月度研发人员成本中心分摊", "各项目人数汇总", "研发人员涉及项目占比",
             "研发人员年度工时汇总", "期间设备使用时间"}),
      Entry("project_final_budget", "决算表", acc, false, 130, "项目验收阶段的决算表。",
            {"预算与实际对比", kLedger}),
      Entry("project_final_goals", "验收功能目标", acc, false, 140,
            "项目验收阶段的功能目标与实际结果。", {"项目验收资料"}),
  };
}

// The code is trimmed but compared exactly, including case. The pointer leads into the static
// list, which is never changed after it is built, so it stays valid; null means an unknown code.
const Form* FindEntry(std::string_view code) {
  code = utils::TrimSpace(code);
  for (const Form& f : All()) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

struct TypeForm {
  std::string_view type;
  std::string_view form;
};

// The right-hand values must equal codes in Build. A misspelt one would still be returned by the
// mapping, but looking it up in the catalog would then find nothing.
constexpr TypeForm kSheetTypes[] = {
    {"application", "project_application"},
    {"members", "project_members"},
    {"budget", "project_budget"},
    {"final_budget", "project_final_budget"},
    {"goals", "project_goals"},
    {"final_goals", "project_final_goals"},
    {"stage_targets", "project_stage_targets"},
};

// "estimate" differs from the other four: its form belongs to the application category, not to
// implementation.
constexpr TypeForm kMaterialDocTypes[] = {
    {"receipt", "material_receipt"},   {"issue", "material_issue"},
    {"inbound", "material_inbound"},   {"outbound", "material_outbound"},
    {"estimate", "material_estimate"},
};

// The array is taken by reference so that its length is deduced and a table can grow without a
// separate count. An unknown type gives nullopt, not an empty string.
template <size_t N>
std::optional<std::string> MapType(const TypeForm (&table)[N], std::string_view type) {
  type = utils::TrimSpace(type);
  for (const TypeForm& t : table) {
    if (t.type == type) return std::string(t.form);
  }
  return std::nullopt;
}

}  // namespace

// Writes members only, without opening or closing the object, so a caller can put members of its
// own beside them. An empty description is left out.
void WriteTemplateMembers(json::Writer& w, const Template& t) {
  w.Member("key", t.key).Member("name", t.name);
  if (!t.description.empty()) w.Member("description", t.description);
  w.Member("available", t.available).Member("default", t.is_default);
}

void WriteJSON(json::Writer& w, const Template& t) {
  w.BeginObject();
  WriteTemplateMembers(w, t);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Form& f) {
  w.BeginObject().Member("code", f.code).Member("name", f.name).Member("category", f.category);
  if (!f.description.empty()) w.Member("description", f.description);
  w.Member("required", f.required)
      .Member("default_enabled", f.default_enabled)
      .Member("sort", f.sort);
  // A form without reports has no "reports" member at all, whereas "templates" is written even
  // when it is an empty array.
  if (!f.reports.empty()) {
    w.Key("reports").BeginArray();
    for (const auto& r : f.reports) w.String(r);
    w.EndArray();
  }
  w.Key("templates").BeginArray();
  for (const auto& t : f.templates) WriteJSON(w, t);
  w.EndArray().EndObject();
}

// The static local is initialised once, even when several threads make the first call together,
// and is only read afterwards.
const std::vector<Form>& All() {
  static const std::vector<Form> forms = Build();
  return forms;
}

std::optional<Form> Find(std::string_view code) {
  const Form* f = FindEntry(code);
  if (f == nullptr) return std::nullopt;
  return *f;
}

// An unknown code and a form with no available template both give an empty list; use Find to tell
// them apart.
std::vector<Template> AvailableTemplates(std::string_view code) {
  std::vector<Template> out;
  if (const Form* f = FindEntry(code)) {
    for (const Template& t : f->templates) {
      if (t.available) out.push_back(t);
    }
  }
  return out;
}

// The available flag is not checked, so a stored key still resolves after its template is no
// longer offered. A key belonging to another form is not found.
std::optional<Template> FindTemplate(std::string_view code, std::string_view key) {
  const Form* f = FindEntry(code);
  if (f == nullptr) return std::nullopt;
  key = utils::TrimSpace(key);
  for (const Template& t : f->templates) {
    if (t.key == key) return t;
  }
  return std::nullopt;
}

std::optional<Template> DefaultTemplate(std::string_view code) {
  const Form* f = FindEntry(code);
  // The emptiness check also protects the front() call at the end.
  if (f == nullptr || f->templates.empty()) return std::nullopt;
  for (const Template& t : f->templates) {
    if (t.is_default) return t;
  }
  // With no template marked as default, the first in the list serves.
  return f->templates.front();
}

std::optional<std::string> FormCodeForSheetType(std::string_view sheet_type) {
  return MapType(kSheetTypes, sheet_type);
}

std::optional<std::string> FormCodeForMaterialDocType(std::string_view doc_type) {
  return MapType(kMaterialDocTypes, doc_type);
}

// "issue" maps to "material_issue", whose category is implementation, so the answer is true.
// "estimate" maps to a form of the application category and gives false, as does an unknown type.
// The category comes from the catalog, so moving a form there changes this answer too.
bool IsImplementationMaterialDocType(std::string_view doc_type) {
  std::optional<std::string> code = FormCodeForMaterialDocType(doc_type);
  if (!code) return false;
  const Form* f = FindEntry(*code);
  return f != nullptr && f->category == kCategoryImplementation;
}

}  // namespace tamrel::formcatalog
