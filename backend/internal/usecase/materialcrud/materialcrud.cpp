/*
 * Keeps an organisation's materials: lists, reads, creates, updates, deletes and imports them from
 * a workbook. Single creates and updates check code and name with queries before they write, while
 * the import asks a MaterialCatalogue made for its transaction. Updates, deletes and imports each
 * run in one transaction, so an exception leaves the tables as they were. Attachment files lie
 * outside the database and are removed only once the delete has committed.
 */
#include "internal/usecase/materialcrud/materialcrud.hpp"

#include <fmt/format.h>

#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/material_catalogue.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialcrud {

using model::Material;
using ucbase::ValidationError;

namespace {

// The owner type under which attachments of materials are looked up when their owner is deleted.
constexpr std::string_view kOwnerType = "material";

using ucbase::kMaterialCodeLabel;
using ucbase::kMaterialNameLabel;

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// "物料编码" must be given; both it and a given name must be unused by the other
// materials of the organisation (org_id IS NULL without one).
void ensureUniqueMaterialField(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                               std::string_view field, const std::string& value,
                               std::string_view label, uint64_t exclude_id) {
  // An empty name is not compared at all, so several materials may go without one.
  if (value.empty()) {
    if (field == "code") throw ValidationError("物料编码不能为空");
    return;
  }
  auto q = orm::From<Material>(ctx, ex);
  // `field` is "code" or "name", never request text.
  q.Where(std::string(field) + " = ?", value);
  if (org_id) {
    q.Where("org_id = ?", *org_id);
  } else {
    // In SQL "org_id = NULL" matches no row, so materials without an organisation need their own
    // condition.
    q.Where("org_id IS NULL");
  }
  // 0 stands for a material not yet stored. An update passes its own id; otherwise saving an
  // unchanged code would clash with itself.
  if (exclude_id != 0) q.Where("id <> ?", exclude_id);
  if (q.Count() > 0) throw ucbase::MaterialTaken(label, value);
}

// The code goes first, so when both are taken the refusal names the code.
void ensureUniqueCodeAndName(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                             const std::string& code, const std::string& name,
                             uint64_t exclude_id) {
  ensureUniqueMaterialField(ctx, ex, org_id, "code", code, kMaterialCodeLabel, exclude_id);
  ensureUniqueMaterialField(ctx, ex, org_id, "name", name, kMaterialNameLabel, exclude_id);
}

void assertMaterialsDeletable(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                              const std::vector<uint64_t>& ids) {
  // Names are looked up only when something refers to the materials, and only for the blocked ids,
  // so the usual delete is spared that query.
  ucbase::References refs = ucbase::FindReferences(ctx, ex, ids, MaterialRefSources());
  if (refs.empty()) return;
  std::vector<std::string> names = ucbase::DisplayNamesByID(ctx, ex, "materials", "name", "code",
                                                            org_id, ucbase::BlockedIDs(refs));
  ucbase::DeleteBlockedError("物料", names, ucbase::AggregateRefCounts(refs), kMaterialDeleteHint);
}

// Inserts the input as a new material after the code and name checks; code and name are
// trimmed, the other texts stored as given.
Material createMaterialTx(const Ctx& ctx, sql::Executor& ex, const MaterialInput& in) {
  Material m;
  m.org_id = in.OrgID;
  m.creator_user_id = in.CreatorUserID;
  m.code = Trimmed(in.Code);
  m.name = Trimmed(in.Name);
  m.category = in.Category;
  m.seq = in.Seq;
  m.spec = in.Spec;
  m.unit = in.Unit;
  m.image_url = in.ImageURL;
  // Checks the trimmed values, the same ones that are stored; otherwise " A1" could slip in beside
  // "A1".
  ensureUniqueCodeAndName(ctx, ex, m.org_id, m.code, m.name, 0);
  orm::Create(ctx, ex, m);
  return m;
}

}  // namespace

const std::vector<ucbase::RefSource>& MaterialRefSources() {
  // The references in the order their counts are named in the refusal.
  static const std::vector<ucbase::RefSource> sources = {
      {"材料单据", "material_doc_items", "material_id", {}},
      {"BOM 清单", "material_bom_nodes", "material_id", {}},
      {"检测单", "inspection_docs", "product_material_id", {}},
      {"序时账", "journal_entries", "material_id", {}},
  };
  return sources;
}

MaterialPage MaterialCrud::FindMaterials(const Ctx& ctx, std::optional<uint64_t> org_id,
                                         const ucbase::ListQuery& lq) {
  MaterialPage page;
  if (!org_id) return page;
  auto q = orm::From<Material>(ctx, db_).Where("org_id = ?", *org_id);
  ucbase::ApplyLike(q, lq.filters, {"code", "name"});
  ucbase::ApplyKeywordLike(q, lq.filters, {"code", "name", "spec", "unit", "category"});
  // Fills page.items through its last argument and returns the total.
  page.total = ucbase::Paginate(q, lq, "created_at desc", page.items);
  return page;
}

Material MaterialCrud::FindMaterial(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  // The organisation is part of the condition, so another organisation's id ends exactly like an
  // id that does not exist.
  return orm::From<Material>(ctx, db_).Where("id = ? AND org_id = ?", id, *org_id).First();
}

Material MaterialCrud::CreateMaterial(const Ctx& ctx, const MaterialInput& in) {
  return createMaterialTx(ctx, db_, in);
}

Material MaterialCrud::UpdateMaterial(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                                      const MaterialInput& in) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    // ForUpdate locks the row until the transaction ends, so two updates of the same material run
    // one after the other.
    Material m = orm::From<Material>(ctx, tx)
                     .Where("id = ? AND org_id = ?", id, *org_id)
                     .ForUpdate()
                     .First();
    const std::string code = Trimmed(in.Code);
    const std::string name = Trimmed(in.Name);
    // Uses the organisation of the stored row, not in.OrgID, which an update ignores.
    ensureUniqueCodeAndName(ctx, tx, m.org_id, code, name, m.id);
    m.code = code;
    m.name = name;
    // Every text is overwritten, so a field left empty in the input clears the stored one.
    m.category = in.Category;
    m.seq = in.Seq;
    m.spec = in.Spec;
    m.unit = in.Unit;
    m.image_url = in.ImageURL;
    orm::Save(ctx, tx, m);
    return m;
  });
}

void MaterialCrud::DeleteMaterial(const Ctx& ctx, std::optional<uint64_t> org_id,
                                  const std::vector<uint64_t>& ids) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  // An empty list is a quiet no-op, whereas a list with none of the organisation's ids in it ends
  // as not found below.
  if (ids.empty()) return;
  // The transaction hands out the file list instead of removing the files itself: a rollback could
  // restore the rows but not the files.
  std::vector<std::string> files = db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Only the organisation's own materials take part, so a foreign id is never refused
    // for references it may have; checked inside the deleting transaction, so that the
    // check sees what the delete sees.
    const std::vector<uint64_t> own = orm::From<Material>(ctx, tx)
                                          .Where("org_id = ? AND id IN ?", *org_id, ids)
                                          .Order("id asc")
                                          .Pluck<uint64_t>("id");
    if (own.empty()) throw Error(orm::kErrRecordNotFound);
    // Works on own, not ids: for ids 3 and 9 with 9 belonging to another organisation, only 3 is
    // checked and deleted.
    assertMaterialsDeletable(ctx, tx, *org_id, own);
    orm::From<Material>(ctx, tx).Where("org_id = ? AND id IN ?", *org_id, own).DeleteOrNotFound();
    // The attachments go in the same transaction as their materials, so neither is left without
    // the other.
    return attachmentcrud::DeleteByOwnerTx(ctx, tx, kOwnerType, own, *org_id);
  });
  if (files.empty()) return;
  // The materials are already gone at this point, so a failed removal is only warned about and the
  // delete still counts as done.
  ucbase::WarnOnFailure(
      ctx, [&] { attachmentcrud::RemoveFiles(files); }, "remove material attachment files failed");
}

// ---------------------------------------------------------------------------------------
// Import

const std::vector<std::string>& ImportHeaders() {
  // buildImportMaterialRows takes the values by position in this list, so a change of order here
  // must be made there too.
  static const std::vector<std::string> headers = {"物料编码", "物料名称", "规格", "单位", "分类"};
  return headers;
}

std::vector<importMaterialRow> buildImportMaterialRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                       ucbase::LengthRefusal* held) {
  std::vector<importMaterialRow> out;
  for (ucbase::CatalogueRow& r : ucbase::ReadCatalogueRows(sheet, ImportHeaders(), held)) {
    auto& v = r.values;
    // Positions follow ImportHeaders: 0 code, 1 name, 2 spec, 3 unit, 4 category. The texts are
    // moved out, as the rows read are not used again.
    out.push_back({r.row_no, std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]),
                   std::move(v[4])});
  }
  return out;
}

ImportMaterialsResult MaterialCrud::ImportMaterials(const Ctx& ctx,
                                                    const ImportMaterialsInput& in) {
  ucbase::ValidateImportInput(in.OrgID, in.FileBytes);
  // Holds a refusal for a too long cell while the rows before it are still processed, so that an
  // error in an earlier row is reported first.
  ucbase::LengthRefusal held;
  std::vector<importMaterialRow> rows =
      buildImportMaterialRows(ucbase::ParseXLSXFirstSheet(in.FileBytes), &held);
  return held.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");

    const std::optional<uint64_t> org_id = in.OrgID;
    // A creator id of 0 means none and is stored as null, not as a reference to user 0.
    const std::optional<uint64_t> creator =
        in.CreatorUserID == 0 ? std::nullopt : std::optional<uint64_t>(in.CreatorUserID);
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      ImportMaterialsResult result;
      ucbase::RepeatedCodeCheck codes{std::string(kMaterialCodeLabel)};
      // Answers the lookups by code and the uniqueness checks for the whole file. It has to be
      // kept in step with each write below, or later rows would be judged by old data.
      ucbase::MaterialCatalogue catalogue(ctx, tx, in.OrgID);
      for (const importMaterialRow& row : rows) {
        if (row.Code.empty()) {
          throw ValidationError(fmt::format("第{}行物料编码为空，不能导入", row.RowNo));
        }
        // Stricter than CreateMaterial, which accepts an empty name.
        if (row.Name.empty()) {
          throw ValidationError(fmt::format("第{}行物料名称为空，不能导入", row.RowNo));
        }
        // Without this, a second row with the same code would find the material made by the first
        // and silently overwrite it.
        codes.Check(row.RowNo, row.Code);
        // The code alone decides: a known one updates its material, an unknown one creates a new
        // material.
        if (Material* found = catalogue.ByCode(row.Code); found == nullptr) {
          catalogue.EnsureUnique(row.Code, row.Name, 0);
          Material m;
          m.org_id = org_id;
          m.creator_user_id = creator;
          m.code = row.Code;
          m.name = row.Name;
          m.category = row.Category;
          m.spec = row.Spec;
          m.unit = row.Unit;
          // AtRow ties a failed write to the sheet row that caused it.
          ucbase::AtRow(row.RowNo, [&] { orm::Create(ctx, tx, m); });
          // Added after the insert, so later rows are checked against this material as well. m has
          // been moved from and must not be used afterwards.
          catalogue.Add(std::move(m));
          ++result.created_count;
        } else {
          // Leaves out the material's own id, or its unchanged code would count as taken.
          catalogue.EnsureUnique(row.Code, row.Name, found->id);
          // The name is changed through the catalogue, not by assignment, so that its checks by
          // name know the new one. This must follow EnsureUnique.
          catalogue.Rename(*found, row.Name);
          // Only the columns of the template are replaced; seq and image_url keep their stored
          // values.
          found->category = row.Category;
          found->spec = row.Spec;
          found->unit = row.Unit;
          ucbase::AtRow(row.RowNo, [&] { orm::Save(ctx, tx, *found); });
          ++result.updated_count;
        }
        // Counts both branches: two new codes and one known code give created 2, updated 1,
        // imported 3.
        ++result.imported_count;
      }
      // Stands inside the transaction and after the loop: a held refusal comes up only when the
      // rows before it passed, and throwing here rolls their writes back.
      held.Throw();
      return result;
    });
  });
}

}  // namespace tamrel::materialcrud
