#pragma once
// The R&D auxiliary ledgers (one per project, expense type and year, "RX") and the
// company's yearly auxiliary summary with the deduction limits ("RA"). Both are
// rewritten in place when generated again.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/reporting/rd_journal.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::reporting {

// The amount field of a ledger line or summary row that an expense category adds to;
// none for another text.
template <class Row>
Decimal* rdAuxBucketField(Row& row, std::string_view bucket) {
  if (bucket == kBucketLabor) return &row.labor_amount;
  if (bucket == kBucketDirect) return &row.direct_input_amount;
  if (bucket == kBucketDepreciation) return &row.depreciation_amount;
  if (bucket == kBucketAmortization) return &row.amortization_amount;
  if (bucket == kBucketDesign) return &row.design_amount;
  if (bucket == kBucketOther) return &row.other_amount;
  if (bucket == kBucketDomestic) return &row.entrusted_domestic_amount;
  if (bucket == kBucketOverseas) return &row.entrusted_overseas_amount;
  return nullptr;
}

// "已完成" for a project whose trimmed status is "accepted", else "未完成".
std::string rdAuxCompletionStatus(std::string_view project_status);

// ---------------------------------------------------------------------------------------
// Auxiliary summary

struct RDAuxSummaryReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string year;
  std::string taxpayer_id;
  std::string taxpayer_name;
  std::string period;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDAuxSummaryReport>& Schema();
};

struct RDAuxSummaryReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  std::optional<uint64_t> project_id;
  std::string project_code;
  std::string project_name;
  std::string completion_status;
  std::string expense_type;
  Decimal allowed_deduction_total;
  Decimal labor_amount;
  Decimal direct_input_amount;
  Decimal depreciation_amount;
  Decimal amortization_amount;
  Decimal design_amount;
  Decimal first_five_subtotal;
  Decimal other_amount;
  Decimal other_limited_amount;
  Decimal entrusted_domestic_amount;
  Decimal entrusted_domestic_allowed_amount;
  Decimal entrusted_overseas_amount;
  Decimal entrusted_overseas_limited_amount;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDAuxSummaryReportItem>& Schema();
};

struct RDAuxSummaryAmounts {
  Decimal allowed_deduction_total;
  Decimal labor_amount;
  Decimal direct_input_amount;
  Decimal depreciation_amount;
  Decimal amortization_amount;
  Decimal design_amount;
  Decimal first_five_subtotal;
  Decimal other_amount;
  Decimal other_limited_amount;
  Decimal entrusted_domestic_amount;
  Decimal entrusted_domestic_allowed_amount;
  Decimal entrusted_overseas_amount;
  Decimal entrusted_overseas_limited_amount;
  static const orm::Table<RDAuxSummaryAmounts>& Schema();
};

struct RDAuxSummaryTotals {
  RDAuxSummaryAmounts capitalized;
  RDAuxSummaryAmounts expensed;
  RDAuxSummaryAmounts total;
};

struct RDAuxSummaryReportDetail {
  RDAuxSummaryReport report;
  std::vector<RDAuxSummaryReportItem> items;
  RDAuxSummaryTotals summary;
};
void WriteDetail(json::Writer& w, const RDAuxSummaryReportDetail& d);

struct RDAuxSummaryGenerateInput {
  std::string year;
};

// Adds the amount to the row's field of the bucket; another text adds nothing.
void applyRDAuxSummaryAmountBucket(RDAuxSummaryReportItem& row, std::string_view bucket,
                                   const Decimal& amount);
// The company-wide caps of other related costs and overseas entrustment, spread back
// over the rows (in their final order), and each row's allowed deduction total.
void applyRDAuxSummaryAdjustments(std::vector<RDAuxSummaryReportItem>& rows);
RDAuxSummaryTotals buildRDAuxSummaryTotals(const std::vector<RDAuxSummaryReportItem>& rows);

RDAuxSummaryReportDetail GenerateRDAuxSummary(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                              std::optional<uint64_t> org_id,
                                              std::string_view year);
std::vector<RDAuxSummaryReport> ListRDAuxSummary(UseCase& uc, const Ctx& ctx,
                                                 std::optional<uint64_t> org_id);
RDAuxSummaryReportDetail GetRDAuxSummary(UseCase& uc, const Ctx& ctx,
                                         std::optional<uint64_t> org_id, uint64_t id);

// ---------------------------------------------------------------------------------------
// Auxiliary ledgers

struct RDAuxLedger {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string year;
  std::optional<uint64_t> project_id;
  std::string project_code;
  std::string project_name;
  std::string completion_status;
  std::string expense_type;
  std::string taxpayer_id;
  std::string taxpayer_name;
  std::string period;
  std::string end_time;
  std::string creator;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDAuxLedger>& Schema();
};

struct RDAuxLedgerItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  std::string entry_date;
  std::string voucher_type;
  std::string voucher_no;
  std::string summary;
  Decimal accounting_amount;
  Decimal tax_amount;
  Decimal labor_amount;
  Decimal direct_input_amount;
  Decimal depreciation_amount;
  Decimal amortization_amount;
  Decimal design_amount;
  Decimal other_amount;
  Decimal entrusted_domestic_amount;
  Decimal entrusted_overseas_amount;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDAuxLedgerItem>& Schema();
};

struct RDAuxLedgerAmounts {
  Decimal accounting_amount;
  Decimal tax_amount;
  Decimal labor_amount;
  Decimal direct_input_amount;
  Decimal depreciation_amount;
  Decimal amortization_amount;
  Decimal design_amount;
  Decimal other_amount;
  Decimal entrusted_domestic_amount;
  Decimal entrusted_overseas_amount;
  static const orm::Table<RDAuxLedgerAmounts>& Schema();
};

struct RDAuxReportDetail {
  RDAuxLedger report;
  std::vector<RDAuxLedgerItem> items;
  RDAuxLedgerAmounts total;
};
void WriteDetail(json::Writer& w, const RDAuxReportDetail& d);

struct RDAuxGenerateInput {
  std::optional<uint64_t> project_id;
  std::string year;
  std::optional<uint64_t> preferred_project_id;
  std::string preferred_expense_type;
};

struct RDAuxGenerateResult {
  std::vector<RDAuxLedger> reports;
  uint64_t target_id = 0;
};

// The trimmed entry date, voucher number and summary joined by the unit separator.
std::string buildRDAuxLedgerItemKey(std::string_view entry_date, std::string_view voucher_no,
                                    std::string_view summary);
void applyRDAuxLedgerItemBucket(RDAuxLedgerItem& line, std::string_view bucket,
                                const Decimal& amount);
RDAuxLedgerAmounts buildRDAuxLedgerTotals(const std::vector<RDAuxLedgerItem>& lines);

// The R&D journal lines of the company's projects of the year (of one project when
// given and not 0), in no particular order.
std::vector<rdAuxLedgerJournalRow> readRDAuxLedgerJournalRows(UseCase& uc, const Ctx& ctx,
                                                              uint64_t org_id,
                                                              std::string_view year,
                                                              std::optional<uint64_t> project_id);
// The same lines in ledger order.
std::vector<rdAuxLedgerJournalRow> findRDAuxLedgerJournalRows(UseCase& uc, const Ctx& ctx,
                                                              uint64_t org_id,
                                                              std::string_view year,
                                                              std::optional<uint64_t> project_id);

struct rdAuxLedgerBuild {
  std::vector<RDAuxLedger> ledgers;  // in order
  std::map<std::string, std::vector<RDAuxLedgerItem>> lines;  // by ledger key, in order
  // By ledger key, the sources of each of its lines (in the order of `lines`).
  std::map<std::string, std::vector<std::vector<aggregateReportRowSourceInput>>> sources;
};
rdAuxLedgerBuild buildRDAuxLedgers(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                   std::string_view year, std::optional<uint64_t> project_id);

RDAuxGenerateResult GenerateRDAux(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                  std::optional<uint64_t> org_id,
                                  std::optional<uint64_t> project_id, std::string_view year,
                                  std::optional<uint64_t> preferred_project_id,
                                  std::string_view preferred_expense_type);
std::vector<RDAuxLedger> ListRDAux(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);
RDAuxReportDetail GetRDAux(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                           uint64_t id);

}  // namespace tamrel::reporting
