#pragma once
// Files attached to members, stored reports, materials, equipment and inspection
// documents.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct Attachment {
  uint64_t id = 0;
  uint64_t org_id = 0;
  std::string owner_type;
  uint64_t owner_id = 0;
  std::string name;
  std::string file_url;
  int64_t size_bytes = 0;
  std::optional<uint64_t> creator_user_id;
  std::string creator;
  Time created_at;

  static const orm::Table<Attachment>& Schema();
};

}  // namespace tamrel::model
