/*
 * Answers look-ups and uniqueness checks from one vector of materials and two hash indexes that
 * hold positions in it, so growth of the vector leaves the indexes valid. The constructor feeds
 * every row through Add, the same path later inserts take. A name has to change through Rename,
 * which moves the position between name lists; writing the field directly would leave the index
 * stale.
 */
#include "internal/usecase/ucbase/material_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/orm/query.hpp"

namespace tamrel::ucbase {

ValidationError MaterialTaken(std::string_view label, std::string_view value) {
  return ValidationError(fmt::format("{}[{}]已存在，不能重复保存", label, value));
}

MaterialCatalogue::MaterialCatalogue(const Ctx& ctx, sql::Executor& ex, uint64_t org_id) {
  for (model::Material& m :
       orm::From<model::Material>(ctx, ex).Where("org_id = ?", org_id).Order("id asc").Find()) {
    Add(std::move(m));
  }
}

void MaterialCatalogue::EnsureUnique(const std::string& code, const std::string& name,
                                     uint64_t exclude_id) const {
  // The code is checked first, so when both are taken the error names the code.
  if (UsedByOther(by_code_, code, exclude_id)) throw MaterialTaken(kMaterialCodeLabel, code);
  if (!name.empty() && UsedByOther(by_name_, name, exclude_id)) {
    throw MaterialTaken(kMaterialNameLabel, name);
  }
}

void MaterialCatalogue::Add(model::Material m) {
  const size_t at = materials_.size();
  // Both keys are copied out of m before the move at the end.
  by_code_[m.code].push_back(at);
  if (!m.name.empty()) by_name_[m.name].push_back(at);
  materials_.push_back(std::move(m));
}

void MaterialCatalogue::Rename(model::Material& m, const std::string& name) {
  if (m.name == name) return;
  // m must be an element of materials_, as ByCode and ByName return; the address of a copy gives
  // no valid position.
  const size_t at = static_cast<size_t>(&m - materials_.data());
  if (auto it = by_name_.find(m.name); it != by_name_.end()) {
    std::erase(it->second, at);
    if (it->second.empty()) by_name_.erase(it);
  }
  if (!name.empty()) by_name_[name].push_back(at);
  m.name = name;
}

model::Material* MaterialCatalogue::Lowest(const Index& index, const std::string& value) {
  auto it = index.find(value);
  if (it == index.end()) return nullptr;
  // A renamed material joins its new name's list at the end, out of id order.
  const size_t at =
      *std::min_element(it->second.begin(), it->second.end(),
                        [&](size_t a, size_t b) { return materials_[a].id < materials_[b].id; });
  return &materials_[at];
}

bool MaterialCatalogue::UsedByOther(const Index& index, const std::string& value,
                                    uint64_t exclude_id) const {
  auto it = index.find(value);
  if (it == index.end()) return false;
  // One value can have several holders: with ids 3 and 8 and exclude_id 3, the value still
  // conflicts through 8.
  for (size_t at : it->second) {
    if (materials_[at].id != exclude_id) return true;
  }
  return false;
}

}  // namespace tamrel::ucbase
