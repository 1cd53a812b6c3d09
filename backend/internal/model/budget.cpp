/*
 * Holds the fixed names of budget subjects, detail items and summary rows, and answers membership
 * questions about them. The lists are built on first use and returned by reference. Names are
 * compared byte for byte, so a changed character or an added space no longer matches.
 */
#include "internal/model/budget.hpp"

#include <algorithm>

namespace tamrel::model {

const std::vector<std::string>& RDBudgetFinalSubjects() {
  static const std::vector<std::string> v = {"人员人工费用", "直接投入费用",   "折旧费用",
                                             "无形资产摊销", "新产品设计费等", "其他相关费用",
                                             "委托研发"};
  return v;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& RDBudgetDetailItems() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> v = {
      {"直接投入费用", {"设备费", "材料费", "测试化验加工费", "燃料动力费", "其他"}},
      {"其他相关费用",
       {"出版/文献/信息传播/知识产权事务费", "差旅/会议/国际合作与交流费", "其他费"}},
  };
  return v;
}

// Has to agree with RDBudgetDetailItems, where each name returned here is the last item of its
// subject.
std::string_view RDBudgetOtherDetailItem(std::string_view subject) {
  if (subject == "直接投入费用") return "其他";
  if (subject == "其他相关费用") return "其他费";
  return "";
}

const std::vector<std::pair<std::string, std::string>>& RDAnnualExpenseSummaryItemNames() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"capitalized", "资本化"},
      {"expensed", "费用化"},
      {"equipment", "研发设备"},
      {"total_with_equipment", "合计（含设备）"},
      {"total_without_equipment", "合计（不含设备）"},
  };
  return v;
}

bool IsRDBudgetFinalSubject(std::string_view subject) {
  const auto& v = RDBudgetFinalSubjects();
  return std::find(v.begin(), v.end(), subject) != v.end();
}

bool IsRDBudgetDetailSubject(std::string_view subject, std::string_view detail) {
  for (const auto& [s, items] : RDBudgetDetailItems()) {
    // The first entry with this subject decides. A subject without preset items, such as "折旧费用",
    // falls through to false for every detail.
    if (s == subject) return std::find(items.begin(), items.end(), detail) != items.end();
  }
  return false;
}

// The prefix keeps these keys apart from the fixed ones: a type called "capitalized" becomes
// "project_type:capitalized".
std::string RDAnnualExpenseSummaryProjectTypeRowKey(std::string_view project_type) {
  return "project_type:" + std::string(project_type);
}

std::string RDAnnualExpenseSummaryProjectTypeRowName(std::string_view project_type) {
  return "项目类型：" + std::string(project_type);
}

}  // namespace tamrel::model
