#pragma once
// One imported line of the company's R&D accounting journal. The balance, its direction
// and the opening-row mark are worked out per query and never stored; the project name
// comes from the joined project.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Decimal;
using orm::Time;

struct JournalEntry {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> project_id;
  std::optional<uint64_t> account_subject_id;
  std::optional<uint64_t> material_id;
  std::optional<uint64_t> creator_user_id;
  std::string account_code;
  std::string entry_date;  // YYYY-MM-DD
  std::string voucher_no;
  std::string summary;
  std::string counter_account;
  std::string order_number;       // as written in the imported file
  std::string cost_element_name;  // as written in the imported file
  std::string material_name;      // as written in the imported file
  Decimal qty;
  Decimal debit;
  Decimal credit;
  Time created_at;
  Time updated_at;

  // Not columns.
  std::string project_name;
  std::string direction;
  Decimal balance;
  bool is_opening = false;

  static const orm::Table<JournalEntry>& Schema();
};

// The reply form: the columns in declared order with "project_name" after "project_id"
// and "direction", "balance" and (only when true) "is_opening" after "credit".
void WriteJSON(json::Writer& w, const JournalEntry& e);

}  // namespace tamrel::model
