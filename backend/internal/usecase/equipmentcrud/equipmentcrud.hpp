#pragma once
// The register of an organisation's R&D equipment. Work-log task rows and processes name
// the equipment they use; equipment created without a code is numbered SB-YYYY-NN within
// its organisation. Codes are unique per organisation (the database holds that too);
// names need not be.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/catalog.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::equipmentcrud {

inline constexpr std::string_view kCodePrefix = "SB";

struct EquipmentInput {
  std::optional<uint64_t> OrgID;          // create only
  std::optional<uint64_t> CreatorUserID;  // create only
  std::string Code, Name, Model, AssetNo;
};

struct ImportEquipmentsInput {
  uint64_t OrgID = 0;
  uint64_t CreatorUserID = 0;
  std::string FileName;  // not used by the import
  std::string FileBytes;
};

using ImportEquipmentsResult = ucbase::ImportCounts;

struct EquipmentPage {
  std::vector<model::Equipment> items;
  int64_t total = 0;
};

struct importEquipmentRow {
  int RowNo = 0;  // the row's number in the sheet
  std::string Code, Name, Model, AssetNo;
};

const std::vector<std::string>& ImportHeaders();
// A cell too long to hold is refused, or held in `held` (ucbase::ReadCatalogueRows).
std::vector<importEquipmentRow> buildImportEquipmentRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                         ucbase::LengthRefusal* held = nullptr);

inline constexpr std::string_view kEquipmentDeleteHint =
    "请先在工序清单里去掉该设备，或删除相关研发日志后再删除。";

class EquipmentCrud {
 public:
  explicit EquipmentCrud(sql::DB& db) : db_(db) {}

  // Filters "code", "name" and "keyword" (code, name, model, asset_no); empty without an
  // organisation.
  EquipmentPage FindEquipments(const Ctx& ctx, std::optional<uint64_t> org_id,
                               const ucbase::ListQuery& lq);
  model::Equipment FindEquipment(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);
  // Numbers a blank code; retried as a whole when a concurrent create took the number.
  model::Equipment CreateEquipment(const Ctx& ctx, const EquipmentInput& in);
  model::Equipment UpdateEquipment(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                                   const EquipmentInput& in);
  // Refused while work-log tasks or processes use any of the ids.
  void DeleteEquipment(const Ctx& ctx, std::optional<uint64_t> org_id,
                       const std::vector<uint64_t>& ids);
  // Checks every row before writing any; creates or updates by code.
  ImportEquipmentsResult ImportEquipments(const Ctx& ctx, const ImportEquipmentsInput& in);

 private:
  sql::DB& db_;
};

inline EquipmentCrud New(sql::DB& db) { return EquipmentCrud(db); }

}  // namespace tamrel::equipmentcrud
