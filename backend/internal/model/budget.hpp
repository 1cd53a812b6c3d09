#pragma once
// The budget-subject vocabulary shared by the budget sheets, the final-budget
// generation, the budget comparison and the document tables.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel::model {

// The R&D budget subjects, in order.
const std::vector<std::string>& RDBudgetFinalSubjects();
// Preset detail items of the two subjects whose amount is the sum of details, in order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& RDBudgetDetailItems();
// The catch-all detail item of a subject ("其他" / "其他费"), or "" for other subjects.
std::string_view RDBudgetOtherDetailItem(std::string_view subject);
// Row names of the annual R&D expense summary, by row key, in order.
const std::vector<std::pair<std::string, std::string>>& RDAnnualExpenseSummaryItemNames();

bool IsRDBudgetFinalSubject(std::string_view subject);
bool IsRDBudgetDetailSubject(std::string_view subject, std::string_view detail);
std::string RDAnnualExpenseSummaryProjectTypeRowKey(std::string_view project_type);
std::string RDAnnualExpenseSummaryProjectTypeRowName(std::string_view project_type);

}  // namespace tamrel::model
