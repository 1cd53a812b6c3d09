// The two regroupings of the month's salary allocation: the allocated amounts per order
// number with the subject numbers to book them on, and per cost centre of the people.
#include <algorithm>
#include <tuple>

#include "internal/usecase/accountsubjectmappingcrud/accountsubjectmappingcrud.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::reporting {
namespace {

// This text is written by the generator and passed again when listing and fetching, so changing it
// would cut the pages off from the reports already stored under the old value.
constexpr std::string_view kLaborType = "rd_labor_cost_summary";
constexpr std::string_view kCostCenterType = "rd_cost_center_allocation";
// Both nature texts serve twice in loadRDLaborCostSubjectNos: as keys of the returned map and as
// the first half of the text searched for in a subject path. The generator looks the map up by the
// same constants.
constexpr std::string_view kCapitalized = "资本化支出";
constexpr std::string_view kExpensed = "费用化支出";

// Returns an owned copy, so the result can be used as a map key or stored in an item after the
// viewed text is gone.
std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// The allocation items of a month, after the checks both generators share.
std::vector<RDSalaryAllocationReportItem> monthItems(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id,
                                                     const std::string& month) {
  // The organisation is checked first, and the short circuit keeps an empty optional from being
  // dereferenced. Callers rely on this throw: after monthItems returns they may use *org_id
  // without testing it again.
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  // Expects a month that is already trimmed; both generators trim before calling, and the same
  // trimmed text is later stored in the header.
  if (!validReportMonth(month)) throw ucbase::ValidationError("月份格式错误");
  return computeRDSalaryAllocationItems(uc, ctx, *org_id, month).items;
}

// Builds one aggregate report out of finished items and saves it in a single transaction, so
// header and rows are written together or not at all. It is a template because the two reports
// differ only in their item type. `keys` must run parallel to `items`: keys[i] is read without a
// bounds check.
template <typename Item>
RDMonthReportHeader storeMonthReport(UseCase& uc, const Ctx& ctx, std::string_view type,
                                     uint64_t user_id, std::optional<uint64_t> org_id,
                                     const std::string& month, const std::string& generated_by,
                                     std::vector<Item>& items,
                                     const std::vector<std::string>& keys) {
  RDMonthReportHeader header;
  header.org_id = org_id;
  header.report_month = month;
  header.generated_by = generated_by;
  // The header's fields are set before this call because the input is built from it.
  aggregateReportInput in = newReportInput(type, org_id, month, generated_by, user_id, header);
  for (size_t i = 0; i < items.size(); ++i) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    // The row key identifies the item within its report: the order number in one report, code plus
    // name of the cost centre in the other. The grouping done by the generators keeps these keys
    // distinct.
    r.RowKey = keys[i];
    r.ItemPtr = Payload(items[i]);
  }
  // The input is moved into the save and is spent afterwards; nothing below may read it.
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

}  // namespace

// Decides by prefix over the numbers in the text. A "12" number settles the answer at once, while
// a "14" number is only remembered, so capitalized wins whatever the order: 1405 followed by 1201
// gives "capitalized", 1405 alone "expensed", and 3001 alone or a blank text gives "".
std::string rdOrderNumberNature(std::string_view order_numbers) {
  bool expensed = false;
  for (const std::string& n : ucbase::SplitOrderNumbers(order_numbers)) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test;
    // "3120" does not count as a "12" number.
    if (n.rfind("12", 0) == 0) return "capitalized";
    if (n.rfind("14", 0) == 0) expensed = true;
  }
  return expensed ? "expensed" : "";
}

const orm::Table<RDMonthReportHeader>& RDMonthReportHeader::Schema() {
  using R = RDMonthReportHeader;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Column names are given as text, so renaming a member does not rename its column.
  static const auto t = orm::Table<R>("rd_month_report")
                            .Col("id", &R::id)
                            .Col("org_id", &R::org_id)
                            .Col("report_no", &R::report_no)
                            .Col("report_month", &R::report_month)
                            .Col("generated_by", &R::generated_by)
                            .Col("created_by", &R::created_by)
                            .Col("created_at", &R::created_at)
                            .Col("updated_at", &R::updated_at);
  return t;
}

const orm::Table<RDLaborCostSummaryReportItem>& RDLaborCostSummaryReportItem::Schema() {
  using I = RDLaborCostSummaryReportItem;
  // report_id ties an item to its header. The amounts and the subject numbers are separate columns
  // because an amount may have no subject to be booked on, in which case the number stays empty.
  static const auto t = orm::Table<I>("rd_labor_cost_summary_item")
                            .Col("id", &I::id)
                            .Col("report_id", &I::report_id)
                            .Col("order_number", &I::order_number)
                            .Col("salary_amount", &I::salary_amount)
                            .Col("salary_subject_no", &I::salary_subject_no)
                            .Col("social_amount", &I::social_amount)
                            .Col("social_subject_no", &I::social_subject_no)
                            .Col("housing_amount", &I::housing_amount)
                            .Col("housing_subject_no", &I::housing_subject_no)
                            .Col("created_at", &I::created_at)
                            .Col("updated_at", &I::updated_at);
  return t;
}

const orm::Table<RDCostCenterAllocationReportItem>& RDCostCenterAllocationReportItem::Schema() {
  using I = RDCostCenterAllocationReportItem;
  // Has the same amount and subject columns as the labor cost item, but
  // GenerateRDCostCenterAllocation fills only the centre and the amounts, leaving the subject
  // numbers at their defaults.
  static const auto t = orm::Table<I>("rd_cost_center_allocation_item")
                            .Col("id", &I::id)
                            .Col("report_id", &I::report_id)
                            .Col("cost_center_code", &I::cost_center_code)
                            .Col("cost_center_name", &I::cost_center_name)
                            .Col("salary_subject_no", &I::salary_subject_no)
                            .Col("salary_amount", &I::salary_amount)
                            .Col("social_subject_no", &I::social_subject_no)
                            .Col("social_amount", &I::social_amount)
                            .Col("housing_subject_no", &I::housing_subject_no)
                            .Col("housing_amount", &I::housing_amount)
                            .Col("created_at", &I::created_at)
                            .Col("updated_at", &I::updated_at);
  return t;
}

// Returns two lists of three subject numbers, one list per nature, in the order salary, social
// insurance, housing fund. A slot without a matching mapping stays an empty string.
std::map<std::string, std::vector<std::string>> loadRDLaborCostSubjectNos(UseCase& uc,
                                                                          const Ctx& ctx,
                                                                          uint64_t org_id) {
  static const std::string_view kComponents[] = {"工资", "社会保险", "住房公积金"};
  // Both natures are entered up front with three empty slots, so callers can use at() and the
  // indexes 0 to 2 even when the organisation has no mappings.
  std::map<std::string, std::vector<std::string>> out = {
      {std::string(kCapitalized), std::vector<std::string>(3)},
      {std::string(kExpensed), std::vector<std::string>(3)}};
  accountsubjectmappingcrud::AccountSubjectMappingCrud mappings(uc.db());
  for (const auto& row : mappings.FindMappings(ctx, org_id)) {
    // Other standard subjects may have paths with similar endings; only those mapped to personnel
    // costs count here.
    if (row.standard_subject_name != "人员人工费用") continue;
    for (const model::MappedSubject& s : row.mapped_subjects) {
      const std::string code = accountsubjectmappingcrud::NormalizeSubjectCode(s.code);
      const std::string path = accountsubjectmappingcrud::NormalizeSubject(s.path);
      // An empty code must not reach the slots, since empty is the mark for "not found yet" in the
      // test below.
      if (code.empty() || path.empty()) continue;
      for (std::string_view nature : {kCapitalized, kExpensed}) {
        std::vector<std::string>& nos = out[std::string(nature)];
        // Looks for nature, hyphen and component inside the normalized path. A path containing
        // 资本化支出-工资 puts its code in slot 0 of the capitalized list, one containing 费用化支出-住房公积金 in
        // slot 2 of the expensed list. The first match keeps the slot, so the order of the
        // mappings decides between several candidates.
        for (size_t i = 0; i < 3; ++i) {
          const std::string want = std::string(nature) + "-" + std::string(kComponents[i]);
          if (nos[i].empty() && path.find(want) != std::string::npos) nos[i] = code;
        }
      }
    }
  }
  return out;
}

// Without an organisation the map is empty rather than an error. Unlike findMemberDirectoryByName
// it passes no list of names, and it trims code and name so that padded variants of one centre
// fall into the same group.
std::map<std::string, memberCostCenter, std::less<>> findMemberCostCenters(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  std::map<std::string, memberCostCenter, std::less<>> out;
  if (!org_id || *org_id == 0) return out;
  ucbase::MemberDirectory dir = ucbase::LoadMemberDirectory(ctx, uc.db(), org_id, {}, {});
  for (const auto& [name, m] : dir.ByName) {
    out[name] = {trimmed(m.CostCenterCode), trimmed(m.CostCenterName)};
  }
  return out;
}

RDLaborCostSummaryReport GenerateRDLaborCostSummary(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                    std::optional<uint64_t> org_id,
                                                    std::string_view report_month) {
  // Trimmed once here, so validation, computation and the stored month all see the same text.
  const std::string month = trimmed(report_month);
  const std::vector<RDSalaryAllocationReportItem> allocation = monthItems(uc, ctx, org_id, month);
  const std::string generated_by = findUserName(uc, ctx, user_id);
  std::vector<RDLaborCostSummaryReportItem> items;
  // Maps an order text to its position in `items`. Positions are used instead of pointers because
  // the vector may reallocate as it grows; they become meaningless once the items are sorted.
  std::map<std::string, size_t> at;
  for (const RDSalaryAllocationReportItem& a : allocation) {
    const std::string order = trimmed(a.order_number);
    // items.size() is the position a new row will take. For an order seen before, emplace changes
    // nothing and returns the old position. The whole trimmed text is the key, so a text holding
    // several numbers forms one row.
    auto [it, fresh] = at.emplace(order, items.size());
    if (fresh) items.emplace_back().order_number = order;
    RDLaborCostSummaryReportItem& item = items[it->second];
    // Flagged rows carry zero amounts.
    item.salary_amount += a.rd_salary;
    item.social_amount += a.rd_social_insurance;
    item.housing_amount += a.rd_housing_fund;
  }
  const auto subject_nos = loadRDLaborCostSubjectNos(uc, ctx, *org_id);
  for (RDLaborCostSummaryReportItem& item : items) {
    // Rounding waits until the sums are complete: three parts of 0.004 add up to 0.012 and give
    // 0.01, while rounding them one by one would give 0.
    item.salary_amount = item.salary_amount.Round(2);
    item.social_amount = item.social_amount.Round(2);
    item.housing_amount = item.housing_amount.Round(2);
    const std::string nature = rdOrderNumberNature(item.order_number);
    // Stays null for an order that is neither capitalized nor expensed; such a row keeps its
    // amounts but gets no subject numbers.
    const std::vector<std::string>* nos = nullptr;
    if (nature == "capitalized") nos = &subject_nos.at(std::string(kCapitalized));
    if (nature == "expensed") nos = &subject_nos.at(std::string(kExpensed));
    if (nos != nullptr) {
      item.salary_subject_no = (*nos)[0];
      item.social_subject_no = (*nos)[1];
      item.housing_subject_no = (*nos)[2];
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    // false sorts before true, so the row without an order number goes last instead of first. The
    // flags are named variables because std::tie binds only to lvalues.
    const bool ea = a.order_number.empty(), eb = b.order_number.empty();
    return std::tie(ea, a.order_number) < std::tie(eb, b.order_number);
  });
  // Collected after the sort, so that keys[i] belongs to items[i].
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.order_number);
  return storeMonthReport(uc, ctx, kLaborType, user_id, org_id, month, generated_by, items, keys);
}

RDCostCenterAllocationReport GenerateRDCostCenterAllocation(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            std::string_view report_month) {
  const std::string month = trimmed(report_month);
  const std::vector<RDSalaryAllocationReportItem> allocation = monthItems(uc, ctx, org_id, month);
  const auto centers = findMemberCostCenters(uc, ctx, org_id);
  const std::string generated_by = findUserName(uc, ctx, user_id);
  std::vector<RDCostCenterAllocationReportItem> items;
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const RDSalaryAllocationReportItem& a : allocation) {
    // A person missing from the directory keeps an empty code and name. The amounts then go to the
    // blank centre, so the report's totals still cover the whole allocation.
    memberCostCenter cc;
    if (auto it = centers.find(trimmed(a.member_name)); it != centers.end()) cc = it->second;
    // Code and name together form the key: one code recorded with two names gives two rows.
    auto [it, fresh] = at.emplace(std::pair{cc.Code, cc.Name}, items.size());
    if (fresh) {
      RDCostCenterAllocationReportItem& item = items.emplace_back();
      item.cost_center_code = cc.Code;
      item.cost_center_name = cc.Name;
    }
    RDCostCenterAllocationReportItem& item = items[it->second];
    item.salary_amount += a.rd_salary;
    item.social_amount += a.rd_social_insurance;
    item.housing_amount += a.rd_housing_fund;
  }
  for (RDCostCenterAllocationReportItem& item : items) {
    item.salary_amount = item.salary_amount.Round(2);
    item.social_amount = item.social_amount.Round(2);
    item.housing_amount = item.housing_amount.Round(2);
  }
  // Rows without a code go last; the name separates rows that share a code. Since the pairs are
  // distinct, the order is fully determined.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const bool ea = a.cost_center_code.empty(), eb = b.cost_center_code.empty();
    return std::tie(ea, a.cost_center_code, a.cost_center_name) <
           std::tie(eb, b.cost_center_code, b.cost_center_name);
  });
  std::vector<std::string> keys;
  // The unit separator keeps the two parts apart: code "A1" with name "2" and code "A" with name
  // "12" would otherwise both give "A12".
  for (const auto& item : items)
    keys.push_back(item.cost_center_code + "\x1f" + item.cost_center_name);
  return storeMonthReport(uc, ctx, kCostCenterType, user_id, org_id, month, generated_by, items,
                          keys);
}

std::vector<RDLaborCostSummaryReport> ListRDLaborCostSummary(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDLaborCostSummaryReport>(ctx, org_id, kLaborType);
}

std::vector<RDCostCenterAllocationReport> ListRDCostCenterAllocation(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDCostCenterAllocationReport>(ctx, org_id, kCostCenterType);
}

RDLaborCostSummaryReportDetail GetRDLaborCostSummary(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id, uint64_t id) {
  return uc.getAggregateReportDetail<RDLaborCostSummaryReport, RDLaborCostSummaryReportItem>(
      ctx, org_id, kLaborType, id);
}

RDCostCenterAllocationReportDetail GetRDCostCenterAllocation(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id) {
  return uc
      .getAggregateReportDetail<RDCostCenterAllocationReport, RDCostCenterAllocationReportItem>(
          ctx, org_id, kCostCenterType, id);
}

}  // namespace tamrel::reporting
