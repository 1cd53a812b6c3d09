#pragma once
// The monthly personnel data of an organisation: attendance days and salary months.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Decimal;
using orm::Time;

struct HRMonthlyRecord {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> member_id;
  std::string record_type;  // "attendance" or "social_security"
  std::string name;
  std::string position;    // stored empty; lists fill it from the member register
  std::string month;       // YYYY-MM
  std::string work_date;   // attendance: YYYY-MM-DD
  std::string start_time;  // attendance: HH:mm or empty
  std::string end_time;
  Decimal work_hours;
  std::string project_name;  // kept for the table's shape; no operation writes it
  std::string content;       // likewise
  std::string remark;
  Decimal salary;
  Decimal social_insurance;
  Decimal housing_fund;
  Time created_at;
  Time updated_at;

  static const orm::Table<HRMonthlyRecord>& Schema();
};

}  // namespace tamrel::model
