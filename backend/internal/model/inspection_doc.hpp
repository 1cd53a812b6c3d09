#pragma once
// Inspection documents of a project's trial products and their test rows.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct InspectionDoc {
  uint64_t id = 0;
  uint64_t org_id = 0;
  uint64_t project_id = 0;
  std::string code;  // unique within the organisation
  std::string doc_date;
  std::string status = "draft";
  std::string template_key;
  std::optional<uint64_t> product_material_id;
  std::string product_code;
  std::string product_model;
  int64_t sample_qty = 0;
  std::string batch_no;
  // JSON lists of texts, or '' when nothing is stored; never in JSON replies as texts.
  std::string materials;
  std::string exec_standards;
  std::string exec_standards_extra;
  std::string snapshot_url;
  std::optional<uint64_t> creator_user_id;
  std::string creator;
  Time created_at;
  Time updated_at;

  static const orm::Table<InspectionDoc>& Schema();
};

struct InspectionDocItem {
  uint64_t id = 0;
  uint64_t doc_id = 0;
  int64_t seq = 0;  // the row's position, 1..n
  std::string test_item;
  std::string test_standard;
  std::string conclusion;  // qualified, unqualified or empty

  static const orm::Table<InspectionDocItem>& Schema();
};

}  // namespace tamrel::model
