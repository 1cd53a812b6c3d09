/*
 * Records whether an organisation uses a form and with which template; a new object starts
 * enabled, with no template key and no updating user.
 */
#pragma once
// An organisation's decision about one catalogue form.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct OrgFormSetting {
  uint64_t id = 0;
  uint64_t org_id = 0;
  std::string form_code;
  bool enabled = true;
  std::string template_key;
  std::optional<uint64_t> updated_by;
  Time created_at;
  Time updated_at;

  static const orm::Table<OrgFormSetting>& Schema();
};

}  // namespace tamrel::model
