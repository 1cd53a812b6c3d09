#pragma once
// The master-data catalogues of an organisation: materials, R&D equipment and the
// processes that run on that equipment.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct Material {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> creator_user_id;
  std::string code;  // unique within the organisation
  std::string name;  // unique within the organisation when not empty
  std::string category;
  std::string seq;
  std::string spec;
  std::string unit;
  std::string image_url;
  Time created_at;
  Time updated_at;

  static const orm::Table<Material>& Schema();
};

struct Equipment {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> creator_user_id;
  std::string code;  // SB-YYYY-NN when numbered; unique within the organisation
  std::string name;
  std::string model;
  std::string asset_no;
  Time created_at;
  Time updated_at;

  // The table keeps the name it always had, not the derived plural.
  static constexpr const char* TableName() { return "equipments"; }
  static const orm::Table<Equipment>& Schema();
};

struct Process {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> creator_user_id;
  std::string code;  // unique within the organisation
  std::string name;
  std::string equipment_ids;  // ids joined by ",", in the order given; never in JSON
  int64_t base_minutes = 0;
  Time created_at;
  Time updated_at;

  // Not stored: filled on every read from equipment_ids and the equipment register.
  std::optional<std::vector<uint64_t>> equipment_id_list;
  std::optional<std::vector<std::string>> equipment_names;
  std::optional<std::vector<std::string>> equipment_codes;

  static const orm::Table<Process>& Schema();
};

}  // namespace tamrel::model
