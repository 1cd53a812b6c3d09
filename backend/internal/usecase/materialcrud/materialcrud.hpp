#pragma once
// The material catalogue of an organisation: the raw materials, parts and products that
// material documents, bills of materials, inspection documents and journal entries point
// at by id. Codes are unique within the organisation, and so are names that are not
// empty; the journal and receipt imports add rows of their own (WL codes).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/catalog.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/reference_guard.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::materialcrud {

struct MaterialInput {
  std::optional<uint64_t> OrgID;
  std::optional<uint64_t> CreatorUserID;
  std::string Code, Name, Category, Seq, Spec, Unit, ImageURL;
};

struct ImportMaterialsInput {
  uint64_t OrgID = 0;
  uint64_t CreatorUserID = 0;
  std::string FileName;  // not used by the import
  std::string FileBytes;
};

using ImportMaterialsResult = ucbase::ImportCounts;

struct MaterialPage {
  std::vector<model::Material> items;
  int64_t total = 0;
};

// One data row of an import file, its cells trimmed.
struct importMaterialRow {
  int RowNo = 0;  // the row's number in the sheet
  std::string Code, Name, Spec, Unit, Category;
};

// The import's headers, in the order they are checked.
const std::vector<std::string>& ImportHeaders();

// The data rows of a first sheet: the header row checked ("导入模板缺少表头[%s]"), rows
// whose cells are all blank left out.
// A cell too long to hold is refused, or held in `held` (ucbase::ReadCatalogueRows).
std::vector<importMaterialRow> buildImportMaterialRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                       ucbase::LengthRefusal* held = nullptr);

// The places that refer to materials, as (label, table, column). Each table joins this
// list with the feature that creates it, so that the guard never counts in a table the
// schema does not have yet.
const std::vector<ucbase::RefSource>& MaterialRefSources();
inline constexpr std::string_view kMaterialDeleteHint =
    "请先在材料单据/BOM/检测单中解除该物料的引用后再删除。";

class MaterialCrud {
 public:
  explicit MaterialCrud(sql::DB& db) : db_(db) {}

  // The organisation's materials; filters "code", "name" and "keyword" (code, name,
  // spec, unit, category). Empty without an organisation.
  MaterialPage FindMaterials(const Ctx& ctx, std::optional<uint64_t> org_id,
                             const ucbase::ListQuery& lq);
  // orm::kErrRecordNotFound without an organisation or when it has no such material.
  model::Material FindMaterial(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);
  // Code required and unique, a non-empty name unique, within the input's organisation.
  model::Material CreateMaterial(const Ctx& ctx, const MaterialInput& in);
  // Replaces the seven texts; organisation and creator stay.
  model::Material UpdateMaterial(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                                 const MaterialInput& in);
  // Refused as a whole while any id is referenced; ids of no material of the organisation
  // are ignored. Attachment files go after the commit.
  void DeleteMaterial(const Ctx& ctx, std::optional<uint64_t> org_id,
                      const std::vector<uint64_t>& ids);
  // Creates or updates by code, all rows or none.
  ImportMaterialsResult ImportMaterials(const Ctx& ctx, const ImportMaterialsInput& in);

 private:
  sql::DB& db_;
};

inline MaterialCrud New(sql::DB& db) { return MaterialCrud(db); }

}  // namespace tamrel::materialcrud
