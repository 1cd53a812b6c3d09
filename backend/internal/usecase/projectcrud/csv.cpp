// The two CSV downloads of the project list: the export and the import template.
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/csv/csv.hpp"

namespace tamrel::projectcrud {

namespace {

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

std::string buildProjectImportTemplateCSV() {
  csv::Writer w;
  // These eleven columns are the export's columns without the six for the applying unit, its
  // credit code and its address, in the same order.
  w.Write({"项目编码", "项目名称", "项目级别", "项目总预算", "项目领域", "项目类型", "项目状态",
           "项目经理", "开始时间", "结束时间", "项目描述"});
  return w.Take();
}

std::string buildProjectExportCSV(const std::vector<ProjectDTO>& rows) {
  csv::Writer w;
  // The headings go out before the loop, so an empty list still gives a file with its heading row.
  w.Write({"项目编码", "项目名称", "申请单位", "信用代码", "省份", "城市", "区县", "详细地址",
           "项目级别", "项目总预算", "项目领域", "项目类型", "项目状态", "项目经理", "开始时间",
           "结束时间", "项目描述"});
  for (const ProjectDTO& d : rows) {
    const model::Project& p = d.project;
    // Cells meet their headings by position, seventeen in both lists, so a column has to be added
    // or moved in both. The status is trimmed first so that statusLabel gets it without stray
    // blanks.
    w.Write({Trimmed(p.code), Trimmed(p.name), Trimmed(p.apply_unit), Trimmed(p.credit_code),
             Trimmed(p.province), Trimmed(p.city), Trimmed(p.district), Trimmed(p.address),
             Trimmed(p.apply_category), p.budget.ToString(), Trimmed(p.field_type),
             Trimmed(p.project_type), statusLabel(utils::TrimSpace(p.status)),
             Trimmed(d.owner_name), Trimmed(p.start_time), Trimmed(p.end_time),
             Trimmed(p.description)});
  }
  return w.Take();
}

}  // namespace tamrel::projectcrud
