#pragma once
// The organisation's materials as one import sees them: read once at its start and kept
// up to date with every row it writes, so that a row's look-up by code or name and the
// uniqueness checks of its code and name ask no query (asked of the table per row, they
// made an import of n rows read the organisation's materials n times or more). Codes and
// names compare exactly, as the checks of create and update do on SQLite and PostgreSQL.
//
//   ucbase::MaterialCatalogue catalogue(ctx, tx, org_id);
//   if (model::Material* m = catalogue.ByCode(code)) { ... }
//   orm::Create(ctx, tx, fresh);
//   catalogue.Add(fresh);
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/model/catalog.hpp"
#include "internal/usecase/ucbase/validation.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

inline constexpr std::string_view kMaterialCodeLabel = "物料编码";
inline constexpr std::string_view kMaterialNameLabel = "物料名称";

// The refusal of a code or name that another material of the organisation holds:
// "<label>[<value>]已存在，不能重复保存".
ValidationError MaterialTaken(std::string_view label, std::string_view value);

class MaterialCatalogue {
 public:
  MaterialCatalogue(const Ctx& ctx, sql::Executor& ex, uint64_t org_id);

  // The material of this code, or of this name, with the lowest id, or null; the
  // pointer holds until the next Add.
  model::Material* ByCode(const std::string& code) { return Lowest(by_code_, code); }
  model::Material* ByName(const std::string& name) { return Lowest(by_name_, name); }

  // Refuses, as MaterialTaken, a code or a given name that a material other than
  // `exclude_id` (0: none) holds.
  void EnsureUnique(const std::string& code, const std::string& name, uint64_t exclude_id) const;

  // A material just inserted; its id is above all held.
  void Add(model::Material m);

  // Gives a held material a new name, freeing its old one for later rows.
  void Rename(model::Material& m, const std::string& name);

 private:
  using Index = std::unordered_map<std::string, std::vector<size_t>>;

  model::Material* Lowest(const Index& index, const std::string& value);
  bool UsedByOther(const Index& index, const std::string& value, uint64_t exclude_id) const;

  std::vector<model::Material> materials_;  // in id order; the indexes hold positions in it
  Index by_code_;
  Index by_name_;
};

}  // namespace tamrel::ucbase
