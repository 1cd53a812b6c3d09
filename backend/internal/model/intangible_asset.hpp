#pragma once
// A capitalised intangible asset of an organisation, registered against a customer
// order number that one of the organisation's projects lists.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct IntangibleAsset {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string order_number;
  std::string description;
  std::string asset_name;
  std::string asset_code;
  orm::Decimal amount;              // two decimal places, never negative
  std::string capitalization_date;  // YYYY-MM-DD
  Time created_at;
  Time updated_at;

  static const orm::Table<IntangibleAsset>& Schema();
};

}  // namespace tamrel::model
