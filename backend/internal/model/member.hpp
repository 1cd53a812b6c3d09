#pragma once
// A person of the R&D personnel register of one organisation: employees and external
// staff whose hours go into work logs. An approval step may name a member; the member's
// linked login user is the one who acts on it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct Member {
  uint64_t id = 0;
  std::string code;  // MBR-YYYY-NN, or the code given in an import
  std::optional<uint64_t> org_id;
  std::string name;
  std::string gender;
  std::string phone;
  std::optional<uint64_t> user_id;    // the login user this person is
  std::string category = "employee";  // "employee" or "external"
  std::string id_card;
  std::string title;
  std::string position;
  std::string cost_center_code;
  std::string cost_center_name;
  std::string education;
  std::string major;
  std::string hire_date;  // YYYY-MM-DD
  std::string first_contract_date;
  int64_t contract_count = 0;
  std::string contract_expire_date;
  std::string leave_date;
  std::string remark;
  std::string signature;  // reserved signature, a PNG data URL; never in JSON
  std::optional<Time> signature_signed_at;
  Time created_at;
  Time updated_at;

  static const orm::Table<Member>& Schema();
};

}  // namespace tamrel::model
