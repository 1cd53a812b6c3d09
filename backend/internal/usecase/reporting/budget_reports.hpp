#pragma once
// The project budget reports read from a project's R&D journal: the monthly budget
// compare (budget sheet against booked spending, in ten-thousand yuan), the cost compare
// (the spending's shares over the third-level subjects, in yuan) and the proposed rows
// of the final budget sheet. They share the project journal rows, the budget-subject
// classification of a subject path and the month of an entry date.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/usecase/reporting/rd_journal.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/table.hpp"

namespace boost::json {
class object;
}

namespace tamrel::reporting {

using decimal::Decimal;

// ---------------------------------------------------------------------------------------
// Shared pieces

// The project's entries under the organisation's R&D roots, carry-over subjects left
// out, by entry date, voucher number, summary, account code and id. No root: nothing
// (and no query).
std::vector<rdAuxLedgerJournalRow> findProjectJournalSourceRows(UseCase& uc, const Ctx& ctx,
                                                                std::optional<uint64_t> org_id,
                                                                uint64_t project_id);

// The position of the budget subject in a subject path: the element after the first
// one (not the last) naming "资本化" or "费用化"; -1 when there is none.
int findBudgetCompareSubjectIndex(const std::vector<std::string>& path);

struct budgetCompareClass {
  std::string subject;  // "" when the path is not classified
  std::string detail;   // a preset detail of the subject, or "" for subjects without
  bool classified() const { return !subject.empty(); }
};
// The budget subject of a path and, for the two subjects with preset details, the
// detail the next element names (else the subject's catch-all detail).
budgetCompareClass classifyBudgetCompareJournalRow(const std::vector<std::string>& path);

struct budgetCompareEntryClass {
  budgetCompareClass cls;
  Decimal amount;  // yuan, 2 places
};
// The class of a journal row with the amount it counts: equipment bought as direct
// input (a cost element naming "设备") counts its debit under "设备费".
budgetCompareEntryClass classifyBudgetCompareEntry(const std::vector<std::string>& path,
                                                   const rdAuxLedgerJournalRow& row);

// The month "YYYYMM" of an entry date written in one of the accepted date forms; none
// for a blank or unreadable text.
std::optional<std::string> budgetCompareEntryMonth(std::string_view text);

// ---------------------------------------------------------------------------------------
// Budget compare

struct BudgetCompareReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  std::vector<std::string> months;  // "YYYYMM", ascending

  static const orm::Table<BudgetCompareReport>& Schema();
  static void WriteExtraJson(json::Writer& w, const BudgetCompareReport& v);
  static void ReadExtraJson(const boost::json::object& o, BudgetCompareReport& v);
};

struct BudgetCompareReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  int parent_seq = 0;
  std::string subject;
  Decimal budget_num;
  Decimal actual_num;
  Decimal diff_num;
  Decimal booked_num;  // only in rows stored by earlier versions
  orm::Time created_at;
  orm::Time updated_at;
  std::map<std::string, Decimal> monthly;  // "YYYYMM" -> actual, ten-thousands

  static const orm::Table<BudgetCompareReportItem>& Schema();
  static void WriteExtraJson(json::Writer& w, const BudgetCompareReportItem& v);
  static void ReadExtraJson(const boost::json::object& o, BudgetCompareReportItem& v);
};

using BudgetCompareReportDetail = UseCase::Detail<BudgetCompareReport, BudgetCompareReportItem>;

struct BudgetCompareGenerateInput {
  std::optional<uint64_t> project_id;
};

struct budgetCompareBudget {
  std::map<std::string, Decimal, std::less<>> Totals;
  std::map<std::string, std::vector<aggregateReportRowSourceInput>, std::less<>> Sources;
};
struct budgetCompareActual {
  std::map<std::string, std::map<std::string, Decimal>, std::less<>> Monthly;
  std::vector<std::string> Months;
  std::map<std::string, std::vector<aggregateReportRowSourceInput>, std::less<>> SourcesBySubject;
};
struct budgetCompareRowSpec {
  std::string subject;
  int parentSeq = 0;
};
struct budgetCompareComputation {
  model::Project project;
  budgetCompareBudget budget;
  budgetCompareActual actual;
  std::vector<BudgetCompareReportItem> items;
  bool hasSource = false;
};

// The budget sheet's totals per subject and preset detail, and its lines as sources.
budgetCompareBudget summarizeBudgetCompareBudget(const std::vector<model::ProjectBudgetItem>& rows);
aggregateReportRowSourceInput buildBudgetCompareBudgetSource(const model::ProjectBudgetItem& row);
// The actual spending per row name and month, from the project journal rows.
budgetCompareActual buildBudgetCompareActualTotals(UseCase& uc, const Ctx& ctx,
                                                   std::optional<uint64_t> org_id,
                                                   uint64_t project_id);
// The 15 standard rows, then the extra names with a non-zero budget or actual.
std::vector<budgetCompareRowSpec> budgetCompareRowSpecs(
    const std::map<std::string, Decimal, std::less<>>& budget_totals,
    const std::map<std::string, std::map<std::string, Decimal>, std::less<>>& monthly);
std::map<std::string, Decimal> budgetCompareRowMonthly(
    const std::map<std::string, std::map<std::string, Decimal>, std::less<>>& monthly,
    std::string_view name);
Decimal budgetCompareMonthlyTotal(const std::map<std::string, Decimal>& monthly);

budgetCompareComputation computeBudgetCompare(UseCase& uc, const Ctx& ctx,
                                              std::optional<uint64_t> org_id, uint64_t project_id);

// Stores a new numbered report; the user needs a grant on the project.
BudgetCompareReport GenerateBudgetCompare(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                          std::optional<uint64_t> org_id, uint64_t project_id);
std::vector<BudgetCompareReport> ListBudgetCompare(UseCase& uc, const Ctx& ctx,
                                                   std::optional<uint64_t> org_id);
// Rows stored by earlier versions show their booked yuan as the actual amount.
BudgetCompareReportDetail GetBudgetCompare(UseCase& uc, const Ctx& ctx,
                                           std::optional<uint64_t> org_id, uint64_t id);
// The same computation, not stored (id 0, no number, no user); the caller checks the
// user's access to the project first.
BudgetCompareReportDetail PreviewBudgetCompare(UseCase& uc, const Ctx& ctx,
                                               std::optional<uint64_t> org_id,
                                               uint64_t project_id);

// ---------------------------------------------------------------------------------------
// Cost compare

struct CostCompareReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;

  static const orm::Table<CostCompareReport>& Schema();
};

struct CostCompareReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  std::string subject;
  Decimal amount;  // yuan, 2 places
  Decimal ratio;   // share of the total, 4 places
  orm::Time created_at;
  orm::Time updated_at;

  static const orm::Table<CostCompareReportItem>& Schema();
};

using CostCompareReportDetail = UseCase::Detail<CostCompareReport, CostCompareReportItem>;

struct CostCompareGenerateInput {
  std::optional<uint64_t> project_id;
};

struct costCompareItems {
  std::vector<CostCompareReportItem> items;
  Decimal total;
  std::map<std::string, std::vector<aggregateReportRowSourceInput>, std::less<>> sources;
};

// The subject a row counts under: the third element of its subject path (the level
// below the expense type), else the last of a shorter path; "" for no path.
std::string extractCostCompareSubject(std::string_view account_code,
                                      const rdAuxSummarySubjectLookup& lookup);
costCompareItems buildCostCompareItems(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                       uint64_t project_id);

CostCompareReport GenerateCostCompare(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                      std::optional<uint64_t> org_id, uint64_t project_id);
std::vector<CostCompareReport> ListCostCompare(UseCase& uc, const Ctx& ctx,
                                               std::optional<uint64_t> org_id);
CostCompareReportDetail GetCostCompare(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                       uint64_t id);

// ---------------------------------------------------------------------------------------
// Final budget rows

// One proposed line of the final budget sheet, in ten-thousand yuan.
struct FinalBudgetGeneratedRow {
  int seq = 0;
  std::string subject;
  Decimal amount;
  int parent_seq = 0;

  static const orm::Table<FinalBudgetGeneratedRow>& Schema();
};

// The 15 standard lines filled from the project's R&D journal; nothing is stored. The
// caller checks the user's access to the project first.
std::vector<FinalBudgetGeneratedRow> GenerateFinalBudgetRows(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t project_id);

}  // namespace tamrel::reporting
