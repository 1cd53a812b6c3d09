#pragma once
// The two forms of the finance menu, kept in the report store: the monthly equipment fee
// form (filled by hand, one per organisation and month) and the monthly fuel-and-power
// report (the month's water, electricity and gas fees shared out to the effective work-log
// tasks that name equipment, by their hours).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::reporting {

using decimal::Decimal;

// ---- monthly equipment fee form -------------------------------------------------------

inline constexpr size_t kMaxEquipmentFeeLines = 500;

struct MonthlyEquipmentFeeItemInput {
  std::string voucher_no;
  Decimal contract_amount;
  Decimal amount;
  Decimal original_value;
  Decimal input_tax;
  std::string supplier;
  std::string voucher_summary;
  std::optional<uint64_t> project_id;
  std::string remark;
  std::string asset_code;
  std::string account_subject;
};

struct MonthlyEquipmentFeeSaveInput {
  std::string report_month;
  std::vector<MonthlyEquipmentFeeItemInput> items;
};

struct MonthlyEquipmentFeeReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string filled_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  std::string report_month;
  static const orm::Table<MonthlyEquipmentFeeReport>& Schema();
};

struct MonthlyEquipmentFeeItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  orm::Time created_at;
  orm::Time updated_at;
  std::string voucher_no;
  Decimal contract_amount;
  Decimal amount;
  Decimal original_value;
  Decimal input_tax;
  std::string supplier;
  std::string voucher_summary;
  std::optional<uint64_t> project_id;
  std::string project_name;
  std::string remark;
  std::string asset_code;
  std::string account_subject;
  static const orm::Table<MonthlyEquipmentFeeItem>& Schema();
};

using MonthlyEquipmentFeeReportDetail =
    UseCase::Detail<MonthlyEquipmentFeeReport, MonthlyEquipmentFeeItem>;

// One entry of the form list.
struct MonthlyEquipmentFeeSummary {
  uint64_t id = 0;
  std::string report_no;
  std::string report_month;
  std::string filled_by;
  int64_t item_count = 0;
  Decimal amount_total;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<MonthlyEquipmentFeeSummary>& Schema();
};

// Creates the month's form; a form of the month without lines is taken over.
MonthlyEquipmentFeeReport SaveMonthlyEquipmentFee(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                  std::optional<uint64_t> org_id,
                                                  std::string_view report_month,
                                                  const std::vector<MonthlyEquipmentFeeItemInput>& items);
// Rewrites the form `id` with all its lines; id 0 or a form the organisation does not hold:
// kErrNotFound.
MonthlyEquipmentFeeReport UpdateMonthlyEquipmentFee(
    UseCase& uc, const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id, uint64_t id,
    std::string_view report_month, const std::vector<MonthlyEquipmentFeeItemInput>& items);
std::vector<MonthlyEquipmentFeeSummary> ListMonthlyEquipmentFee(UseCase& uc, const Ctx& ctx,
                                                                std::optional<uint64_t> org_id);
MonthlyEquipmentFeeReportDetail GetMonthlyEquipmentFee(UseCase& uc, const Ctx& ctx,
                                                       std::optional<uint64_t> org_id, uint64_t id);

// ---- monthly fuel-and-power report ----------------------------------------------------

struct MonthlyBurnGenerateInput {
  std::string report_month;
  Decimal burn_total_hours;
  Decimal total_water_fee;
  Decimal total_electric_fee;
  Decimal total_gas_fee;
};

struct MonthlyBurnReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string report_month;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  Decimal burn_total_hours;
  Decimal total_water_fee;
  Decimal total_electric_fee;
  Decimal total_gas_fee;
  Decimal rd_total_hours;
  Decimal rd_water_fee;
  Decimal rd_electric_fee;
  Decimal rd_gas_fee;
  Decimal ratio;
  static const orm::Table<MonthlyBurnReport>& Schema();
};

struct MonthlyBurnReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  orm::Time created_at;
  orm::Time updated_at;
  std::string order_numbers;
  std::string project_name;
  std::string equipment;
  Decimal used_hours;
  Decimal used_ratio;
  Decimal water_fee;
  Decimal electric_fee;
  Decimal gas_fee;
  Decimal subtotal;
  static const orm::Table<MonthlyBurnReportItem>& Schema();
};

using MonthlyBurnReportDetail = UseCase::Detail<MonthlyBurnReport, MonthlyBurnReportItem>;

// The numbers of an order-number list joined with "/".
std::string normalizeOrderNumbers(std::string_view text);

MonthlyBurnReport GenerateMonthlyBurn(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                      std::optional<uint64_t> org_id, std::string_view report_month,
                                      const Decimal& burn_total_hours, const Decimal& water_fee,
                                      const Decimal& electric_fee, const Decimal& gas_fee);
std::vector<MonthlyBurnReport> ListMonthlyBurn(UseCase& uc, const Ctx& ctx,
                                               std::optional<uint64_t> org_id);
MonthlyBurnReportDetail GetMonthlyBurn(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                       uint64_t id);

}  // namespace tamrel::reporting
