#pragma once
// One organisation's mapping of a standard R&D subject onto the company finance
// subjects that stand for it in the company's own chart of accounts.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct AccountSubjectMapping {
  uint64_t id = 0;
  uint64_t org_id = 0;
  uint64_t standard_subject_id = 0;
  // JSON array of MappedSubject (mapped_subject.hpp); never part of a reply.
  std::string mapped_subjects_json = "[]";
  std::optional<uint64_t> creator_user_id;
  Time created_at;
  Time updated_at;

  static const orm::Table<AccountSubjectMapping>& Schema();
};

}  // namespace tamrel::model
