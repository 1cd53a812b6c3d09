#pragma once
// The chart of accounts: system-wide standard subjects (org_id NULL) and subjects of
// one organisation.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct AccountSubject {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> creator_user_id;
  std::string code;
  std::string name;
  std::optional<uint64_t> parent_id;
  int level = 0;
  Time created_at;
  Time updated_at;

  static const orm::Table<AccountSubject>& Schema();
};

}  // namespace tamrel::model
