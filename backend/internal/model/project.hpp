#pragma once
// The R&D project of one organisation; work logs, sheets, documents and reports hang on
// it by its id.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct Project {
  uint64_t id = 0;
  std::string code;
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> creator_user_id;
  std::string name;
  std::string apply_unit;
  std::string credit_code;
  std::string province;
  std::string city;
  std::string district;
  std::string address;
  std::string apply_category;
  orm::Decimal budget;
  std::string field_type;
  std::string project_type;
  std::string status = "applying";
  std::string template_key;
  std::optional<uint64_t> owner_id;
  std::string start_time;
  std::string end_time;
  orm::LongText description;
  orm::LongText other_participating_units;
  orm::LongText expected_papers_patents;
  orm::LongText order_numbers;
  Time created_at;
  Time updated_at;

  static const orm::Table<Project>& Schema();
};

// One batch number of a project: prefix "SN" or "SC", two-digit year and a three-digit
// sequence (SN26007); unique within the organisation, whichever project holds it.
struct ProjectBatch {
  uint64_t id = 0;
  uint64_t org_id = 0;
  uint64_t project_id = 0;
  std::string code;
  std::string prefix;
  std::string year;
  int64_t seq = 0;
  std::optional<uint64_t> created_by;
  Time created_at;

  static const orm::Table<ProjectBatch>& Schema();
};

}  // namespace tamrel::model
