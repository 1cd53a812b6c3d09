// The product destination and trial reports and the trial pass-rate reports.
#include "internal/usecase/reporting/product_reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/constants/inspection.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/sql/rows.hpp"

namespace tamrel::reporting {

using ucbase::ValidationError;

namespace {

// Builds four kinds of report from material documents, journal entries and inspection documents,
// and stores each as a header with rows. The generators share one course: require an organisation,
// read the source rows, group them in memory, fail with a validation error if nothing is left,
// then order the rows and save everything in one transaction. The list and get functions only read
// back what was stored, under the type constant the generator saved it with. Both pass-rate
// reports share the conclusion counter and the test item ranking, which orders the rows of one and
// picks the column in the other.
constexpr std::string_view kDestinationType = "rd_product_destination";
constexpr std::string_view kTrialType = "rd_product_trial";
constexpr std::string_view kPassRateType = "rd_product_trial_pass_rate";
constexpr std::string_view kPassRateSummaryType = "rd_product_trial_pass_rate_summary";

// These three are compared with the destination text of outbound documents, so they have to match
// the recorded wording exactly.
constexpr std::string_view kSample = "样品领用";
constexpr std::string_view kSale = "销售转出";
constexpr std::string_view kScrap = "报废转出";
// Searched for as a part of the cost element's name, not as the whole name.
constexpr std::string_view kMaterialCostElement = "材料费";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }
// NULL becomes an empty string, so callers can compare the text or use it as a map key without a
// check of their own.
std::string textOf(const sql::Row& r, size_t i) { return r.IsNull(i) ? std::string() : r.Text(i); }

// Once this returns, callers may dereference org_id and rely on it being non-zero.
void requireOrg(const std::optional<uint64_t>& org_id) {
  if (!org_id || *org_id == 0) throw ValidationError("缺少组织信息");
}

// Quantities of the organisation's project documents of one type, per project.
std::map<uint64_t, Decimal> sumQtyByProject(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                            std::string_view doc_type) {
  std::map<uint64_t, Decimal> out;
  // The conditions on d remove items without a document, despite the LEFT JOIN. A project whose
  // quantities are all zero still gets an entry, so it counts as having data.
  for (const sql::Row& r : uc.db().Query(
           ctx,
           "SELECT d.project_id, i.qty FROM material_doc_items i "
           "LEFT JOIN material_docs d ON d.id = i.doc_id "
           "WHERE d.org_id = ? AND d.project_id IS NOT NULL AND d.project_id <> 0 AND d.doc_type = ?",
           {org_id, std::string(doc_type)})) {
    // operator[] starts a new project at zero. Each quantity passes through decimalColumn before
    // it is added, so the sum is made in decimals and not in floating point.
    out[r.Uint64(0)] += decimalColumn(r.At(1));
  }
  return out;
}

}  // namespace

// The same column can arrive as an integer, a double or text, and all of them end as a decimal.
// NULL counts as zero and integers are taken exactly. Doubles and text are rounded to four places,
// which drops binary noise: 0.30000000000000004 becomes 0.3, and 1.23456 becomes 1.2346.
Decimal decimalColumn(const sql::Value& v) {
  Decimal d;
  switch (v.type()) {
    case sql::Value::Type::kNull:
      return d;
    case sql::Value::Type::kInt:
      return Decimal(v.int_value());
    case sql::Value::Type::kUint:
      return Decimal(v.uint_value());
    case sql::Value::Type::kDouble:
      d = Decimal::FromDouble(v.double_value());
      break;
    default:
      d = Decimal::Parse(trimmed(v.ToText()));
  }
  return d.Round(4);
}

// clang-format off
const orm::Table<RDProductDestinationReport>& RDProductDestinationReport::Schema() {
  using T = RDProductDestinationReport;
  // Each Schema function builds its table once, on the first call, and returns the same object
  // afterwards.
  static const auto t = orm::Table<T>("rd_product_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("generated_by", &T::generated_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<RDProductDestinationReportItem>& RDProductDestinationReportItem::Schema() {
  using T = RDProductDestinationReportItem;
  static const auto t = orm::Table<T>("rd_product_destination_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("project_id", &T::project_id)
      .Col("project_code", &T::project_code).Col("project_name", &T::project_name)
      .Col("estimated_qty", &T::estimated_qty).Col("inbound_qty", &T::inbound_qty)
      .Col("sample_qty", &T::sample_qty).Col("sale_qty", &T::sale_qty)
      .Col("scrap_qty", &T::scrap_qty).Col("remaining_qty", &T::remaining_qty)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<RDProductTrialReportItem>& RDProductTrialReportItem::Schema() {
  using T = RDProductTrialReportItem;
  static const auto t = orm::Table<T>("rd_product_trial_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("project_id", &T::project_id)
      .Col("project_code", &T::project_code).Col("project_name", &T::project_name)
      .Col("project_type", &T::project_type).Col("rd_form_count", &T::rd_form_count)
      .Col("trial_product_qty", &T::trial_product_qty).Col("material_cost", &T::material_cost)
      .Col("ratio", &T::ratio)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<RDProductTrialPassRateReport>& RDProductTrialPassRateReport::Schema() {
  using T = RDProductTrialPassRateReport;
  static const auto t = orm::Table<T>("rd_product_trial_pass_rate_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("project_id", &T::project_id).Col("project_code", &T::project_code)
      .Col("project_name", &T::project_name)
      .Col("generated_by", &T::generated_by).Col("created_by", &T::created_by)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<RDProductTrialPassRateReportItem>& RDProductTrialPassRateReportItem::Schema() {
  using T = RDProductTrialPassRateReportItem;
  static const auto t = orm::Table<T>("rd_product_trial_pass_rate_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("test_item", &T::test_item).Col("test_standard", &T::test_standard)
      .Col("test_qty", &T::test_qty).Col("qualified_qty", &T::qualified_qty)
      .Col("unqualified_qty", &T::unqualified_qty).Col("pass_rate", &T::pass_rate)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<RDProductTrialPassRateSummaryReportItem>& RDProductTrialPassRateSummaryReportItem::Schema() {
  using T = RDProductTrialPassRateSummaryReportItem;
  // The twelve rate columns stand for one test item each; kSummaryRates further down decides which
  // item fills which field.
  static const auto t = orm::Table<T>("rd_product_trial_pass_rate_summary_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("project_id", &T::project_id).Col("project_code", &T::project_code)
      .Col("project_name", &T::project_name)
      .Col("stretch_pass_rate", &T::stretch_pass_rate)
      .Col("bend_pass_rate", &T::bend_pass_rate)
      .Col("impact_pass_rate", &T::impact_pass_rate)
      .Col("metallographic_pass_rate", &T::metallographic_pass_rate)
      .Col("bottom_section_pass_rate", &T::bottom_section_pass_rate)
      .Col("hydrostatic_burst_pass_rate", &T::hydrostatic_burst_pass_rate)
      .Col("winding_tensile_pass_rate", &T::winding_tensile_pass_rate)
      .Col("winding_layer_shear_pass_rate", &T::winding_layer_shear_pass_rate)
      .Col("ambient_pressure_cycle_pass_rate", &T::ambient_pressure_cycle_pass_rate)
      .Col("chemical_composition_pass_rate", &T::chemical_composition_pass_rate)
      .Col("macro_pass_rate", &T::macro_pass_rate)
      .Col("cylinder_leak_pass_rate", &T::cylinder_leak_pass_rate)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}
// clang-format on

// ---- product destination --------------------------------------------------------------

RDProductDestinationReport GenerateRDProductDestination(UseCase& uc, const Ctx& ctx,
                                                        uint64_t user_id,
                                                        std::optional<uint64_t> org_id) {
  requireOrg(org_id);
  // Used twice below: when no document names a project, and when none of the named projects is
  // found.
  static const std::string kNoData = "当前公司的研发预估、入库单、出库单均无数据，无法统计";
  const std::map<uint64_t, Decimal> estimated = sumQtyByProject(uc, ctx, *org_id, "estimate");
  const std::map<uint64_t, Decimal> inbound = sumQtyByProject(uc, ctx, *org_id, "inbound");
  // Outbound quantities per project and destination text.
  std::map<uint64_t, std::map<std::string, Decimal, std::less<>>> outbound;
  for (const sql::Row& r : uc.db().Query(
           ctx,
           "SELECT d.project_id, d.destination, i.qty FROM material_doc_items i "
           "LEFT JOIN material_docs d ON d.id = i.doc_id "
           "WHERE d.org_id = ? AND d.project_id IS NOT NULL AND d.project_id <> 0 "
           "AND d.doc_type = 'outbound'",
           {*org_id})) {
    // A document without a destination is added under the empty text. It brings its project into
    // the report but fills none of the three outbound columns.
    outbound[r.Uint64(0)][textOf(r, 1)] += decimalColumn(r.At(2));
  }

  // A project needs figures in only one of the three sources to appear. The set removes duplicates
  // across them.
  std::set<uint64_t> ids;
  for (const auto& [id, q] : estimated) ids.insert(id);
  for (const auto& [id, q] : inbound) ids.insert(id);
  for (const auto& [id, q] : outbound) ids.insert(id);
  if (ids.empty()) throw ValidationError(kNoData);
  const std::map<uint64_t, model::Project> projects =
      findOrgProjects(uc, ctx, *org_id, std::vector<uint64_t>(ids.begin(), ids.end()));
  const std::string generated_by = findUserName(uc, ctx, user_id);

  // Sums are added up at four places and rounded to two only here: 1.2346 twice gives 2.4692,
  // shown as 2.47. A project missing from a source counts as zero, not as an error.
  auto sumOf = [](const std::map<uint64_t, Decimal>& m, uint64_t id) {
    auto it = m.find(id);
    return it == m.end() ? Decimal() : it->second.Round(2);
  };
  std::vector<RDProductDestinationReportItem> items;
  for (uint64_t id : ids) {
    auto p = projects.find(id);
    // Ids without a project in the lookup's result are left out, so the list can end up empty even
    // though ids was not.
    if (p == projects.end()) continue;
    RDProductDestinationReportItem& it = items.emplace_back();
    it.project_id = id;
    it.project_code = p->second.code;
    it.project_name = p->second.name;
    it.estimated_qty = sumOf(estimated, id);
    it.inbound_qty = sumOf(inbound, id);
    if (auto o = outbound.find(id); o != outbound.end()) {
      auto dest = [&](std::string_view d) {
        // The map's transparent comparator lets a string_view be looked up without building a
        // string. The text is neither trimmed nor otherwise adapted.
        auto x = o->second.find(d);
        return x == o->second.end() ? Decimal() : x->second.Round(2);
      };
      it.sample_qty = dest(kSample);
      it.sale_qty = dest(kSale);
      it.scrap_qty = dest(kScrap);
    }
    // Worked out from the rounded columns so that the row adds up as displayed: 100 in, less 5
    // samples, 60 sold and 3 scrapped, leaves 32. The estimate plays no part. Nothing holds the
    // result at zero: 5 sold without any inbound gives -5.
    it.remaining_qty = (it.inbound_qty - it.sample_qty - it.sale_qty - it.scrap_qty).Round(2);
  }
  if (items.empty()) throw ValidationError(kNoData);
  // The project id settles equal codes, which keeps the order the same from run to run.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.project_code != b.project_code) return a.project_code < b.project_code;
    return a.project_id < b.project_id;
  });

  RDProductDestinationReport header;
  header.org_id = org_id;
  header.generated_by = generated_by;
  // The period is empty, as this report covers all documents and no particular month.
  aggregateReportInput in = newReportInput(kDestinationType, org_id, "", generated_by, user_id, header);
  for (RDProductDestinationReportItem& it : items) {
    // The project id can serve as the row key because each project has exactly one row.
    in.Rows.push_back({utils::FormatUint(it.project_id), Payload(it), {}});
  }
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<RDProductDestinationReport> ListRDProductDestination(UseCase& uc, const Ctx& ctx,
                                                                 std::optional<uint64_t> org_id) {
  // The type constant is what separates these reports from the others in the shared store; the
  // list and get functions below work the same way.
  return uc.listAggregateReportItems<RDProductDestinationReport>(ctx, org_id, kDestinationType);
}

RDProductDestinationReportDetail GetRDProductDestination(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id,
                                                         uint64_t id) {
  return uc.getAggregateReportDetail<RDProductDestinationReport, RDProductDestinationReportItem>(
      ctx, org_id, kDestinationType, id);
}

// ---- product trial --------------------------------------------------------------------

RDProductTrialReport GenerateRDProductTrial(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                            std::optional<uint64_t> org_id) {
  requireOrg(org_id);
  // Thrown both when no journal line matches and when no matching line's project is found.
  const std::string no_data = fmt::format("序时账中没有成本要素名称含「{}」的数据，无法统计",
                                          kMaterialCostElement);
  // Debit minus credit of every journal line whose cost element names material cost, of
  // any account subject, per project (ascending id, as the grouped sum gives them).
  std::map<uint64_t, Decimal> costs;
  // The name only has to contain the words, so an element called 直接材料费 matches as well.
  for (const sql::Row& r : uc.db().Query(
           ctx,
           "SELECT project_id, debit, credit FROM journal_entries "
           "WHERE org_id = ? AND project_id IS NOT NULL AND project_id <> 0 "
           "AND cost_element_name LIKE ?",
           {*org_id, "%" + std::string(kMaterialCostElement) + "%"})) {
    // Credits reduce the cost: 500 debit and 120 credit give 380. A project can end at zero or
    // below and still keeps its entry.
    costs[r.Uint64(0)] += decimalColumn(r.At(1)) - decimalColumn(r.At(2));
  }
  // Also makes sure that the id list used in the IN condition further down is not empty.
  if (costs.empty()) throw ValidationError(no_data);
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : costs) ids.push_back(id);
  const std::map<uint64_t, model::Project> projects = findOrgProjects(uc, ctx, *org_id, ids);

  std::map<uint64_t, int64_t> form_counts;
  for (const sql::Row& r : uc.db().Query(
           ctx,
           "SELECT d.project_id, i.material_code, i.material_name FROM material_doc_items i "
           "LEFT JOIN material_docs d ON d.id = i.doc_id "
           "WHERE d.org_id = ? AND d.project_id IN ? AND d.doc_type = 'estimate'",
           {*org_id, ids})) {
    // Item lines are counted here, not documents: an estimate document with three filled lines
    // adds 3. A line with neither a material code nor a material name is skipped.
    if (trimmed(textOf(r, 1)).empty() && trimmed(textOf(r, 2)).empty()) continue;
    ++form_counts[r.Uint64(0)];
  }
  std::map<uint64_t, Decimal> inbound = sumQtyByProject(uc, ctx, *org_id, "inbound");
  const std::string generated_by = findUserName(uc, ctx, user_id);

  std::vector<RDProductTrialReportItem> items;
  // Collects the costs of the reported projects only; a project skipped below must not weigh on
  // the ratios of the others.
  Decimal total;
  for (const auto& [id, cost] : costs) {
    auto p = projects.find(id);
    if (p == projects.end()) continue;
    RDProductTrialReportItem& it = items.emplace_back();
    it.project_id = id;
    it.project_code = p->second.code;
    it.project_name = p->second.name;
    it.project_type = p->second.project_type;
    it.material_cost = cost.Round(2);
    // A project without estimate lines or inbound documents keeps the field's initial value; it is
    // the journal cost alone that brings it into the report.
    if (auto f = form_counts.find(id); f != form_counts.end()) it.rd_form_count = f->second;
    if (auto q = inbound.find(id); q != inbound.end()) it.trial_product_qty = q->second.Round(2);
    // The rounded cost is added, so the total equals the sum of the displayed column.
    total += it.material_cost;
  }
  if (items.empty()) throw ValidationError(no_data);
  const Decimal total2 = total.Round(2);
  // Guards the division: costs of 100 and -100 cancel out, and then no ratio is set.
  if (!total2.IsZero()) {
    for (RDProductTrialReportItem& it : items) {
      // A fraction, not a percentage: 750 of 1000 is 0.75. The ratios are rounded one by one, so
      // three equal shares of 0.333333 add up to 0.999999. This needs a second pass because the
      // total is known only after all costs are in.
      it.ratio = it.material_cost.Div(total2, kDivisionPlaces).Round(6);
    }
  }
  // Highest cost first, then by code. The sort is stable and the items were added by ascending
  // project id, so the id decides any tie that remains.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.material_cost != b.material_cost) return a.material_cost > b.material_cost;
    return a.project_code < b.project_code;
  });

  RDProductTrialReport header;
  header.org_id = org_id;
  header.generated_by = generated_by;
  aggregateReportInput in = newReportInput(kTrialType, org_id, "", generated_by, user_id, header);
  for (RDProductTrialReportItem& it : items) {
    in.Rows.push_back({utils::FormatUint(it.project_id), Payload(it), {}});
  }
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<RDProductTrialReport> ListRDProductTrial(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDProductTrialReport>(ctx, org_id, kTrialType);
}

RDProductTrialReportDetail GetRDProductTrial(UseCase& uc, const Ctx& ctx,
                                             std::optional<uint64_t> org_id, uint64_t id) {
  return uc.getAggregateReportDetail<RDProductTrialReport, RDProductTrialReportItem>(ctx, org_id,
                                                                                     kTrialType, id);
}

// ---- pass rates ---------------------------------------------------------------------

int inspectionTestItemRank(std::string_view canonical_item) {
  // The position in the constant list. An item that is not listed gets the list's length and so
  // ranks behind all listed ones. The name must already be canonical, as the comparison is exact.
  const auto& items = constants::TestItems();
  auto it = std::find(items.begin(), items.end(), canonical_item);
  return static_cast<int>(it - items.begin());
}

int inspectionTestStandardRank(std::string_view standard) {
  const auto& standards = constants::TestStandards();
  // The same scheme as for items: unlisted standards, including an empty one, share the rank after
  // the last listed standard.
  auto it = std::find(standards.begin(), standards.end(), standard);
  return static_cast<int>(it - standards.begin());
}

namespace {

// Tally of one group; the two fields together are the group's number of tests.
struct conclusionCount {
  int64_t qualified = 0;
  int64_t unqualified = 0;
};

void countConclusion(conclusionCount& c, std::string_view conclusion) {
  // Everything other than qualified counts as unqualified. Callers therefore have to select only
  // the two known conclusions, or blank ones would lower the rate.
  if (conclusion == "qualified") {
    ++c.qualified;
  } else {
    ++c.unqualified;
  }
}

Decimal passRate(const conclusionCount& c) {
  // The caller has to make sure at least one test was counted, since the sum is the divisor. The
  // result is a fraction: 47 qualified and 3 unqualified give 0.94, and 2 of 3 give 0.666667.
  return Decimal(c.qualified).Div(Decimal(c.qualified + c.unqualified), kDivisionPlaces).Round(6);
}

}  // namespace

RDProductTrialPassRateReport GenerateRDProductTrialPassRate(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            uint64_t project_id) {
  requireOrg(org_id);
  if (project_id == 0) throw ValidationError("项目不能为空");
  // Searching by id and organisation together gives a project of another organisation the same
  // answer as an unknown one.
  std::optional<model::Project> project = orm::From<model::Project>(ctx, uc.db())
                                              .Where("id = ? AND org_id = ?", project_id, *org_id)
                                              .FirstOptional();
  if (!project) throw ValidationError("项目不存在");
  // The report shows the project's test results: the same grant as its documents.
  requireProjectGrant(uc, ctx, user_id, *org_id, project_id);

  // Test rows grouped by canonical item and the standard as recorded, in the order the
  // rows come by item and standard; an alias joins its standard item's group.
  struct group {
    std::string item, standard;
    conclusionCount count;
  };
  std::vector<group> groups;
  // Holds positions rather than pointers, because the groups vector may move its elements while it
  // grows.
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const sql::Row& r : uc.db().Query(
           ctx,
           "SELECT i.test_item, i.test_standard, i.conclusion FROM inspection_doc_items i "
           "LEFT JOIN inspection_docs d ON d.id = i.doc_id "
           "WHERE d.org_id = ? AND d.project_id = ? AND i.conclusion IN ('qualified', 'unqualified') "
           "ORDER BY i.test_item, i.test_standard, i.id",
           {*org_id, project_id})) {
    // Converted before grouping, so that results recorded under different names of one test item
    // are counted together.
    std::string item = constants::CanonicalInspectionTestItemName(textOf(r, 0));
    std::string standard = textOf(r, 1);
    // The offered position is the one the next push_back will fill, so index and vector stay in
    // step. For a known key nothing is inserted and the old position comes back.
    auto [it, fresh] = index.try_emplace({item, standard}, groups.size());
    // Moving is fine here: the map key holds its own copies of both strings.
    if (fresh) groups.push_back({std::move(item), std::move(standard), {}});
    countConclusion(groups[it->second].count, textOf(r, 2));
  }
  static const std::string kNoData = "所选项目暂无填写试验结论的检测单明细，无法统计";
  if (groups.empty()) throw ValidationError(kNoData);
  const std::string generated_by = findUserName(uc, ctx, user_id);

  std::vector<RDProductTrialPassRateReportItem> items;
  for (const group& g : groups) {
    const int64_t total = g.count.qualified + g.count.unqualified;
    // Keeps the divisor in passRate above zero.
    if (total <= 0) continue;
    RDProductTrialPassRateReportItem& it = items.emplace_back();
    it.test_item = g.item;
    it.test_standard = g.standard;
    it.test_qty = total;
    it.qualified_qty = g.count.qualified;
    it.unqualified_qty = g.count.unqualified;
    it.pass_rate = passRate(g.count);
  }
  if (items.empty()) throw ValidationError(kNoData);
  // Listed items come first in list order. Unlisted ones share a rank, so their names are compared
  // next; without that step the rows of two unlisted items could mix. Standards within an item are
  // ordered the same way, by rank and then by text.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const int ra = inspectionTestItemRank(a.test_item), rb = inspectionTestItemRank(b.test_item);
    if (ra != rb) return ra < rb;
    if (a.test_item != b.test_item) return a.test_item < b.test_item;
    const int sa = inspectionTestStandardRank(a.test_standard);
    const int sb = inspectionTestStandardRank(b.test_standard);
    if (sa != sb) return sa < sb;
    return a.test_standard < b.test_standard;
  });
  // Numbered only after sorting, so that seq follows the displayed order; it also becomes the row
  // key below.
  for (size_t i = 0; i < items.size(); ++i) items[i].seq = static_cast<int>(i + 1);

  RDProductTrialPassRateReport header;
  header.org_id = org_id;
  header.project_id = project->id;
  header.project_code = project->code;
  header.project_name = project->name;
  header.generated_by = generated_by;
  aggregateReportInput in = newReportInput(kPassRateType, org_id, "", generated_by, user_id, header);
  // The project is set on the stored report as well as in the header, using the values just read
  // from the database.
  in.ProjectID = project->id;
  in.ProjectCode = project->code;
  in.ProjectName = project->name;
  for (RDProductTrialPassRateReportItem& it : items) {
    in.Rows.push_back({std::to_string(it.seq), Payload(it), {}});
  }
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<RDProductTrialPassRateReport> ListRDProductTrialPassRate(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDProductTrialPassRateReport>(ctx, org_id, kPassRateType);
}

RDProductTrialPassRateReportDetail GetRDProductTrialPassRate(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id) {
  return uc.getAggregateReportDetail<RDProductTrialPassRateReport, RDProductTrialPassRateReportItem>(
      ctx, org_id, kPassRateType, id);
}

namespace {

// The rate field of each standard test item, in the items' order.
using summaryRate = std::optional<Decimal> RDProductTrialPassRateSummaryReportItem::*;
// Indexed by inspectionTestItemRank, so the entries must stay in the order of
// constants::TestItems(). An item added to or moved in only one of the two would put rates into
// the wrong columns.
constexpr summaryRate kSummaryRates[] = {
    &RDProductTrialPassRateSummaryReportItem::stretch_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::bend_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::impact_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::metallographic_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::bottom_section_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::hydrostatic_burst_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::winding_tensile_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::winding_layer_shear_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::ambient_pressure_cycle_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::chemical_composition_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::macro_pass_rate,
    &RDProductTrialPassRateSummaryReportItem::cylinder_leak_pass_rate,
};

void applyInspectionPassRate(RDProductTrialPassRateSummaryReportItem& row, std::string_view item,
                             const Decimal& rate) {
  // The bound check keeps the index inside the table. An item ranked beyond it has no column, and
  // its rate is silently dropped.
  const size_t rank = static_cast<size_t>(inspectionTestItemRank(item));
  if (rank < std::size(kSummaryRates)) row.*kSummaryRates[rank] = rate;
}

}  // namespace

RDProductTrialPassRateSummaryReport GenerateRDProductTrialPassRateSummary(
    UseCase& uc, const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id) {
  requireOrg(org_id);
  // One group per project and test item. Unlike the single-project report, standards are merged: 9
  // of 10 under one standard and 1 of 2 under another give 10 of 12, a rate of 0.833333, not the
  // mean of the two rates.
  struct group {
    uint64_t project_id = 0;
    std::string code, name, item;
    conclusionCount count;
  };
  std::vector<group> groups;
  std::map<std::pair<uint64_t, std::string>, size_t> index;
  // Both the document and its project must belong to the organisation; the condition on p also
  // removes documents whose project does not exist, in spite of the LEFT JOIN.
  for (const sql::Row& r : uc.db().Query(
           ctx,
           "SELECT d.project_id, p.code, p.name, i.test_item, i.conclusion FROM inspection_doc_items i "
           "LEFT JOIN inspection_docs d ON d.id = i.doc_id "
           "LEFT JOIN projects p ON p.id = d.project_id "
           "WHERE d.org_id = ? AND p.org_id = ? AND i.conclusion IN ('qualified', 'unqualified') "
           "ORDER BY d.project_id, i.test_item, i.id",
           {*org_id, *org_id})) {
    const uint64_t pid = r.Uint64(0);
    std::string item = constants::CanonicalInspectionTestItemName(textOf(r, 3));
    auto [it, fresh] = index.try_emplace({pid, item}, groups.size());
    // Code and name are taken from the first row of the group; they are the same on its other
    // rows, since they come from the one project.
    if (fresh) groups.push_back({pid, textOf(r, 1), textOf(r, 2), std::move(item), {}});
    countConclusion(groups[it->second].count, textOf(r, 4));
  }
  // Rows are created in the order in which projects first appear, so this sort fixes the order of
  // the report. Comparing the id keeps projects that share a code apart.
  std::stable_sort(groups.begin(), groups.end(), [](const group& a, const group& b) {
    if (a.code != b.code) return a.code < b.code;
    return a.project_id < b.project_id;
  });
  std::vector<RDProductTrialPassRateSummaryReportItem> items;
  // Leads from a project to its row, so each further group of that project fills another column
  // instead of adding a row.
  std::map<uint64_t, size_t> row_of;
  for (const group& g : groups) {
    if (g.count.qualified + g.count.unqualified <= 0) continue;
    auto [it, fresh] = row_of.try_emplace(g.project_id, items.size());
    if (fresh) {
      RDProductTrialPassRateSummaryReportItem& row = items.emplace_back();
      row.project_id = g.project_id;
      row.project_code = g.code;
      row.project_name = g.name;
    }
    // Items the project was never tested on keep an empty rate, which is different from a rate of
    // 0, where every test failed. A project tested only on items without a column still has its
    // row, with all rates empty.
    applyInspectionPassRate(items[it->second], g.item, passRate(g.count));
  }
  if (items.empty()) throw ValidationError("暂无填写试验结论的检测单明细，无法统计");
  // Groups were already sorted, so numbering in creation order gives the displayed order.
  for (size_t i = 0; i < items.size(); ++i) items[i].seq = static_cast<int>(i + 1);
  const std::string generated_by = findUserName(uc, ctx, user_id);

  RDProductTrialPassRateSummaryReport header;
  header.org_id = org_id;
  header.generated_by = generated_by;
  aggregateReportInput in =
      newReportInput(kPassRateSummaryType, org_id, "", generated_by, user_id, header);
  for (RDProductTrialPassRateSummaryReportItem& it : items) {
    // The sequence number is the row key here, as in the single-project report, whereas the
    // destination and trial reports use the project id.
    in.Rows.push_back({std::to_string(it.seq), Payload(it), {}});
  }
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<RDProductTrialPassRateSummaryReport> ListRDProductTrialPassRateSummary(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDProductTrialPassRateSummaryReport>(ctx, org_id,
                                                                           kPassRateSummaryType);
}

RDProductTrialPassRateSummaryReportDetail GetRDProductTrialPassRateSummary(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id) {
  // The two types tell the shared reader how to decode the header and the rows, so they have to be
  // the ones the generator stored under this report type.
  return uc.getAggregateReportDetail<RDProductTrialPassRateSummaryReport,
                                     RDProductTrialPassRateSummaryReportItem>(
      ctx, org_id, kPassRateSummaryType, id);
}

}  // namespace tamrel::reporting
