#pragma once
// Material documents of a project (receipts, issues, inbound and outbound documents and
// the one R&D estimate), their item lines and the bill-of-materials trees of the
// estimate's items.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Decimal;
using orm::Time;

struct MaterialDoc {
  uint64_t id = 0;
  uint64_t org_id = 0;
  uint64_t project_id = 0;
  std::optional<uint64_t> creator_user_id;
  std::string doc_type;               // receipt, issue, inbound, outbound or estimate
  std::string code;                   // unique within the organisation
  std::string voucher_no;             // accounting voucher of an imported receipt
  std::optional<uint64_t> parent_id;  // the source receipt of an issue
  std::string doc_date;
  std::string status = "draft";
  std::string template_key;
  std::string destination;  // outbound documents only
  std::string snapshot_url;
  std::string creator;
  Decimal total_qty;
  Decimal total_amount;
  Time created_at;
  Time updated_at;

  static const orm::Table<MaterialDoc>& Schema();
};

struct MaterialDocItem {
  uint64_t id = 0;
  uint64_t doc_id = 0;
  int64_t seq = 0;
  std::optional<uint64_t> material_id;
  std::string material_code;
  std::string material_name;
  std::string spec;
  std::string unit;
  Decimal qty;
  Decimal price;
  Decimal amount;

  static const orm::Table<MaterialDocItem>& Schema();
};

struct MaterialBomNode {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  uint64_t doc_item_id = 0;
  std::optional<uint64_t> parent_id;
  int64_t seq = 0;
  std::optional<uint64_t> material_id;
  std::string material_code;
  std::string material_name;
  std::string spec;
  std::string unit;
  Decimal qty;
  Time created_at;
  Time updated_at;

  static const orm::Table<MaterialBomNode>& Schema();
};

}  // namespace tamrel::model
