#pragma once
// One-time signing links of users, members and work logs.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct UserSignToken {
  uint64_t id = 0;
  std::string target_type;  // "user", "member" or "worklog"
  uint64_t target_id = 0;
  std::string signer_name;
  std::string signature;
  std::string token;  // the link's secret
  std::optional<Time> expires_at;
  std::optional<Time> used_at;
  std::optional<Time> revoked_at;
  uint64_t created_by = 0;
  Time created_at;
  Time updated_at;

  static const orm::Table<UserSignToken>& Schema();
};

}  // namespace tamrel::model
