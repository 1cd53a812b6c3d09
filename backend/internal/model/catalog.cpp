// The descriptors of the catalogue records.
#include "internal/model/catalog.hpp"

#include "platform/orm/json.hpp"

namespace tamrel::model {

using orm::kMysql;
using orm::kPostgres;

// NULLIF turns an empty code into NULL, and a unique index accepts repeated NULLs. Two materials
// of organisation 5 may therefore both lack a code, while two with "M-1" clash. The PostgreSQL
// index gets the same effect by leaving empty codes out through its condition. Both indexes share
// one name, but each is declared for a single database. The binary no-pad collation treats codes
// that differ in case or trailing spaces as different.
const orm::Table<Material>& Material::Schema() {
  // clang-format off
  static const auto t = orm::Table<Material>("materials")
                            .Id(&Material::id)
                            .Col("org_id", &Material::org_id)
                            .Col("creator_user_id", &Material::creator_user_id).Index()
                            .Col("code", &Material::code).Label("物料编码").Exact()
                            .Col("name", &Material::name).Label("物料名称")
                            .Col("category", &Material::category).Label("分类")
                            .Col("seq", &Material::seq).Label("序号")
                            .Col("spec", &Material::spec).Label("规格")
                            .Col("unit", &Material::unit).Label("单位")
                            .Col("image_url", &Material::image_url).Label("图片")
                            .Timestamps(&Material::created_at, &Material::updated_at)
                            // the lists' default order within the organisation
                            .Index("idx_materials_org_created", {"org_id", "created_at", "id"})
                            // One non-empty code per organisation on the servers, so that
                            // two concurrent numberings clash visibly; MySQL has no
                            // partial index and keys a generated column instead.
                            .Generated("uniq_code", "varchar(255) COLLATE utf8mb4_nopad_bin GENERATED ALWAYS AS (NULLIF(`code`, '')) VIRTUAL", kMysql)
                            .Unique("idx_materials_org_code", {"org_id", "uniq_code"}, kMysql)
                            .PartialUnique("idx_materials_org_code", {"org_id", "code"}, "\"code\" <> ''", kPostgres);
  // clang-format on
  return t;
}

// org_id and code name the same unique index, so it is the pair that must be unique, not either
// column alone. Unlike for materials, empty codes are not exempt: a second equipment row with an
// empty code in the same organisation is refused.
const orm::Table<Equipment>& Equipment::Schema() {
  // clang-format off
  static const auto t = orm::Table<Equipment>(Equipment::TableName())
                            .Id(&Equipment::id)
                            .Col("org_id", &Equipment::org_id).Unique("idx_equipments_org_code")
                            .Col("creator_user_id", &Equipment::creator_user_id).Index()
                            .Col("code", &Equipment::code).Label("设备编码").Exact().Unique("idx_equipments_org_code")
                            .Col("name", &Equipment::name).Label("设备名称")
                            .Col("model", &Equipment::model).Label("型号")
                            .Col("asset_no", &Equipment::asset_no).Label("资产编号")
                            .Timestamps(&Equipment::created_at, &Equipment::updated_at)
                            // the lists' default order within the organisation
                            .Index("idx_equipments_org_created", {"org_id", "created_at", "id"});
  // clang-format on
  return t;
}

// Code uniqueness works as for equipment, through one index name on two columns. The stored id
// text is hidden from JSON, because the reply carries the ids as a list instead. The three list
// members are not mapped here, so a query cannot select or filter by them.
const orm::Table<Process>& Process::Schema() {
  // clang-format off
  static const auto t = orm::Table<Process>("processes")
                            .Id(&Process::id)
                            .Col("org_id", &Process::org_id).Unique("idx_processes_org_code")
                            .Col("creator_user_id", &Process::creator_user_id).Index()
                            .Col("code", &Process::code).Label("工序编号").Exact().Unique("idx_processes_org_code")
                            .Col("name", &Process::name).Label("工序名称")
                            .Col("equipment_ids", &Process::equipment_ids).Hidden()
                            .Col("base_minutes", &Process::base_minutes)
                            .Timestamps(&Process::created_at, &Process::updated_at)
                            // the lists' default order within the organisation
                            .Index("idx_processes_org_created", {"org_id", "created_at", "id"});
  // clang-format on
  return t;
}

namespace {

// Writes the key in every case and keeps two states apart: an unset list becomes null, an empty
// one becomes [].
template <typename T>
void WriteOptionalList(json::Writer& w, std::string_view key,
                       const std::optional<std::vector<T>>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& x : *v) {
    // Decided at compile time, so that for ids the String call is never compiled, and for texts
    // the Uint call is not.
    if constexpr (std::is_same_v<T, uint64_t>) {
      w.Uint(x);
    } else {
      w.String(x);
    }
  }
  w.EndArray();
}

}  // namespace

// Writes the mapped columns first, then the three lists. It does not derive the lists from
// equipment_ids: a process whose lists were not filled beforehand gives three nulls, even when
// equipment_ids holds "3,7".
void WriteJSON(json::Writer& w, const Process& p) {
  w.BeginObject();
  orm::WriteMembers(w, Process::Schema(), &p);
  WriteOptionalList(w, "equipment_id_list", p.equipment_id_list);
  WriteOptionalList(w, "equipment_names", p.equipment_names);
  WriteOptionalList(w, "equipment_codes", p.equipment_codes);
  w.EndObject();
}

}  // namespace tamrel::model
