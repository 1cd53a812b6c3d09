/*
 * Four report families follow one pattern: Generate gathers source rows, stores a new numbered
 * header with its items and returns the header, List gives the headers of an organisation, and Get
 * joins one header with its items. The destination, trial and summary headers are a single C++
 * type under three names, so the compiler cannot tell their ids apart. The caller has to pass an
 * id to the Get of the family that generated it. The organisation id limits what a call can see,
 * and the per-project pass rate also depends on a grant for the user.
 */
#pragma once
// The product reports (destination of the products, trial statistics) and the trial
// pass-rate reports (per project, and the organisation's summary over the standard test
// items). They read the material documents, the journal and the inspection documents
// straight from their tables, drafts and effective documents alike.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/value.hpp"

namespace tamrel::reporting {

using decimal::Decimal;

// A value read from a decimal(18,4) column, taken to the column's four places (half away
// from zero), as the server back ends store it; SQLite keeps whatever was written.
Decimal decimalColumn(const sql::Value& v);

// ---- product destination --------------------------------------------------------------

struct RDProductDestinationReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  // The prefix tells the families that share this struct apart: PD- for destination, RP- for trial
  // and RR- for the summary. A second run gets a different number.
  std::string report_no;
  // The user's name with surrounding blanks removed, so " 张三 " is stored as "张三".
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDProductDestinationReport>& Schema();
};

// One row per project, sorted by project code rather than by id.
struct RDProductDestinationReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  // Shown beside the other quantities but no part of the remaining quantity.
  Decimal estimated_qty;
  Decimal inbound_qty;
  // Outbound lines reach one of the next three columns only through the destination text of their
  // document. An empty or different text lands in none of them.
  Decimal sample_qty;
  Decimal sale_qty;
  Decimal scrap_qty;
  // Inbound less sample, sale and scrap: 100 - 5 - 60 - 2 = 33. It goes negative when a project
  // has outbound documents only, for example 0 - 4 = -4.
  Decimal remaining_qty;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDProductDestinationReportItem>& Schema();
};

using RDProductDestinationReportDetail =
    UseCase::Detail<RDProductDestinationReport, RDProductDestinationReportItem>;

// Refuses a missing organisation first, and then an organisation whose own projects have no
// material data. Every successful run adds a report and leaves earlier ones in place.
RDProductDestinationReport GenerateRDProductDestination(UseCase& uc, const Ctx& ctx,
                                                        uint64_t user_id,
                                                        std::optional<uint64_t> org_id);
// Without an organisation the list is empty; it is not a refusal as in Generate.
std::vector<RDProductDestinationReport> ListRDProductDestination(UseCase& uc, const Ctx& ctx,
                                                                 std::optional<uint64_t> org_id);
// An id that belongs to another organisation is answered with "record not found", the same as an
// unknown id.
RDProductDestinationReportDetail GetRDProductDestination(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id,
                                                         uint64_t id);

// ---- product trial --------------------------------------------------------------------

using RDProductTrialReport = RDProductDestinationReport;

// One row per project with material cost, largest cost first.
struct RDProductTrialReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  std::string project_type;
  // Counts the estimate lines that have a material code or a name; a line where both are blank is
  // not counted.
  int64_t rd_form_count = 0;
  Decimal trial_product_qty;
  // Debit less credit over the journal entries whose cost element name contains 材料费: (120.5 -
  // 20.5) + 50 = 150.
  Decimal material_cost;
  // The project's share of the summed material cost, to six places: costs of 1 and 2 give 0.333333
  // and 0.666667. When the costs add up to zero, as with 100 and -100, each ratio is 0 instead of
  // a division by zero.
  Decimal ratio;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDProductTrialReportItem>& Schema();
};

using RDProductTrialReportDetail = UseCase::Detail<RDProductTrialReport, RDProductTrialReportItem>;

RDProductTrialReport GenerateRDProductTrial(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                            std::optional<uint64_t> org_id);
std::vector<RDProductTrialReport> ListRDProductTrial(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id);
RDProductTrialReportDetail GetRDProductTrial(UseCase& uc, const Ctx& ctx,
                                             std::optional<uint64_t> org_id, uint64_t id);

// ---- trial pass rate of one project ---------------------------------------------------

struct RDProductTrialPassRateReport {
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
  static const orm::Table<RDProductTrialPassRateReport>& Schema();
};

// One row per pair of canonical test item and standard, so the same item under two standards gives
// two rows.
struct RDProductTrialPassRateReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  std::string test_item;
  std::string test_standard;
  // Counts only the lines concluded as qualified or unqualified; an empty or other conclusion is
  // left out of all three counts.
  int64_t test_qty = 0;
  int64_t qualified_qty = 0;
  int64_t unqualified_qty = 0;
  // Qualified over tested, a fraction and not a percentage: 2 of 3 gives 0.666667.
  Decimal pass_rate;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDProductTrialPassRateReportItem>& Schema();
};

using RDProductTrialPassRateReportDetail =
    UseCase::Detail<RDProductTrialPassRateReport, RDProductTrialPassRateReportItem>;

struct RDProductTrialPassRateGenerateInput {
  std::optional<uint64_t> project_id;
};

// The position of the canonical item among the 12 standard test items, 12 for others.
int inspectionTestItemRank(std::string_view canonical_item);
// The position of a standard among all standards of the items, 16 for others.
int inspectionTestStandardRank(std::string_view standard);

// The checks run in a fixed order: organisation, project id not 0, project found in the
// organisation, the user's grant, and last the presence of concluded tests. A project of another
// organisation gets the same answer as one that does not exist.
RDProductTrialPassRateReport GenerateRDProductTrialPassRate(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            uint64_t project_id);
std::vector<RDProductTrialPassRateReport> ListRDProductTrialPassRate(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);
RDProductTrialPassRateReportDetail GetRDProductTrialPassRate(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id);

// ---- pass-rate summary ----------------------------------------------------------------

using RDProductTrialPassRateSummaryReport = RDProductDestinationReport;

// One row per project with at least one concluded test. A project tested only on items outside the
// twelve still has its row, with every rate empty.
struct RDProductTrialPassRateSummaryReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  // One rate per standard test item, in the items' order; none without a result.
  std::optional<Decimal> stretch_pass_rate;
  // An empty rate means no result and differs from 0, which means that no test passed.
  std::optional<Decimal> bend_pass_rate;
  std::optional<Decimal> impact_pass_rate;
  std::optional<Decimal> metallographic_pass_rate;
  std::optional<Decimal> bottom_section_pass_rate;
  std::optional<Decimal> hydrostatic_burst_pass_rate;
  std::optional<Decimal> winding_tensile_pass_rate;
  std::optional<Decimal> winding_layer_shear_pass_rate;
  std::optional<Decimal> ambient_pressure_cycle_pass_rate;
  std::optional<Decimal> chemical_composition_pass_rate;
  std::optional<Decimal> macro_pass_rate;
  std::optional<Decimal> cylinder_leak_pass_rate;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDProductTrialPassRateSummaryReportItem>& Schema();
};

using RDProductTrialPassRateSummaryReportDetail =
    UseCase::Detail<RDProductTrialPassRateSummaryReport, RDProductTrialPassRateSummaryReportItem>;

// Unlike the per-project report, this one is generated without a project grant for the user.
RDProductTrialPassRateSummaryReport GenerateRDProductTrialPassRateSummary(
    UseCase& uc, const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id);
std::vector<RDProductTrialPassRateSummaryReport> ListRDProductTrialPassRateSummary(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);
RDProductTrialPassRateSummaryReportDetail GetRDProductTrialPassRateSummary(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);

}  // namespace tamrel::reporting
