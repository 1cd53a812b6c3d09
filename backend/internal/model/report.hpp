#pragma once
// The stored reports: a header per generated report, its rows and each row's sources.
// The report's and the rows' own fields are JSON inside report_json and row_json.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct AggregateReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_type;
  std::string report_no;  // PREFIX-YYYY-NN, unique per organisation
  std::optional<uint64_t> project_id;
  std::string project_code;
  std::string project_name;
  std::string period_value;
  std::string expense_type;
  std::string generated_by;
  std::optional<uint64_t> created_by;
  std::string report_json;  // never in JSON
  Time created_at;
  Time updated_at;

  static const orm::Table<AggregateReport>& Schema();
};

struct AggregateReportRow {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  std::string row_key;
  std::string row_json;  // never in JSON
  Time created_at;
  Time updated_at;

  static const orm::Table<AggregateReportRow>& Schema();
};

struct AggregateReportRowSource {
  uint64_t id = 0;
  uint64_t report_row_id = 0;
  std::string source_type;
  std::optional<uint64_t> source_id;
  std::string source_sub_id;
  std::string source_code;
  std::string meta_json;
  Time created_at;
  Time updated_at;

  static const orm::Table<AggregateReportRowSource>& Schema();
};

}  // namespace tamrel::model
