/*
 * Keeps an organisation's equipment records: paged listing, lookup, create, update, delete and a
 * spreadsheet import keyed by code. Reads run directly on db_, while each write does its database
 * checks and its changes in one transaction. Without an organisation the listing comes back empty,
 * and lookup, update and delete report the record as not found. Delete first looks for work-log
 * tasks and processes that use the equipment, then removes the rows together with their attachment
 * records, and touches the files on disk only after the transaction. The import reads and checks
 * the whole sheet before its transaction opens.
 */
#include "internal/usecase/equipmentcrud/equipmentcrud.hpp"

#include <fmt/format.h>

#include <set>

#include "internal/model/catalog.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/reference_guard.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::equipmentcrud {

using model::Equipment;
using ucbase::ValidationError;

namespace {

constexpr std::string_view kOwnerType = "equipment";
constexpr std::string_view kCodeLabel = "设备编码";

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Per given id, the processes of the organisation that list it; a process counts once
// however often it lists the id.
std::map<uint64_t, int64_t> findProcessReferences(const Ctx& ctx, sql::Executor& ex,
                                                  uint64_t org_id,
                                                  const std::vector<uint64_t>& ids) {
  const std::set<uint64_t> wanted(ids.begin(), ids.end());
  std::map<uint64_t, int64_t> counts;
  // A process holds its equipment as one text list, so the match is made here in memory over the
  // organisation's processes and not in the query.
  for (const model::Process& p :
       orm::From<model::Process>(ctx, ex).Where("org_id = ?", org_id).Find()) {
    std::vector<uint64_t> listed = ucbase::ParseIDList(p.equipment_ids);
    for (uint64_t id : std::set<uint64_t>(listed.begin(), listed.end())) {
      // An id that no process lists gets no entry at all, not a 0. The caller depends on this,
      // since it turns each entry into a blocking reference. With ids {7, 8} and lists "7,7" and
      // "9,7" the result is {7: 2}.
      if (wanted.count(id)) ++counts[id];
    }
  }
  return counts;
}

// Throws when anything still uses one of the ids, and otherwise returns without effect. It reads
// through the caller's executor, so the check and the delete that follows share a transaction. The
// message names only the blocked equipment and sums the counts per source over all ids.
void assertEquipmentsDeletable(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                               const std::vector<uint64_t>& ids) {
  static const std::vector<ucbase::RefSource> kTaskRefs = {
      {"研发日志派工", "work_log_tasks", "equipment_id", {}}};
  ucbase::References refs = ucbase::FindReferences(ctx, ex, ids, kTaskRefs);
  // Per id the work-log count comes first, then the processes.
  for (const auto& [id, n] : findProcessReferences(ctx, ex, org_id, ids)) {
    // Creates the entry when the id has no work-log reference, so equipment used only by processes
    // blocks as well.
    refs[id].push_back({"工序清单", n});
  }
  if (refs.empty()) return;
  std::vector<std::string> names = ucbase::DisplayNamesByID(ctx, ex, "equipments", "name", "code",
                                                            org_id, ucbase::BlockedIDs(refs));
  ucbase::DeleteBlockedError("研发设备", names, ucbase::AggregateRefCounts(refs),
                             kEquipmentDeleteHint);
}

}  // namespace

EquipmentPage EquipmentCrud::FindEquipments(const Ctx& ctx, std::optional<uint64_t> org_id,
                                            const ucbase::ListQuery& lq) {
  EquipmentPage page;
  if (!org_id) return page;
  auto q = orm::From<Equipment>(ctx, db_).Where("org_id = ?", *org_id);
  ucbase::ApplyLike(q, lq.filters, {"code", "name"});
  ucbase::ApplyKeywordLike(q, lq.filters, {"code", "name", "model", "asset_no"});
  // Runs after the filters are applied, so the total counts the matching rows and not the whole
  // register.
  page.total = ucbase::Paginate(q, lq, "created_at desc", page.items);
  return page;
}

Equipment EquipmentCrud::FindEquipment(const Ctx& ctx, std::optional<uint64_t> org_id,
                                       uint64_t id) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  // With the organisation in the condition, another organisation's id looks the same as one that
  // does not exist.
  return orm::From<Equipment>(ctx, db_).Where("id = ? AND org_id = ?", id, *org_id).First();
}

Equipment EquipmentCrud::CreateEquipment(const Ctx& ctx, const EquipmentInput& in) {
  Equipment base;
  base.org_id = in.OrgID;
  base.creator_user_id = in.CreatorUserID;
  base.code = Trimmed(in.Code);
  base.name = Trimmed(in.Name);
  base.model = in.Model;
  base.asset_no = in.AssetNo;
  // Decided once, after trimming, so a code of blanks is numbered too and a retry cannot mistake
  // an earlier attempt's number for one the user gave.
  const bool numbered = base.code.empty();
  // The retry wraps the transaction and not the insert alone: a new attempt reads the taken
  // numbers again and picks the next one. A code given by the user stays the same, so the new
  // attempt meets the uniqueness check and its readable message.
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      Equipment e = base;  // each attempt inserts afresh
      e.id = 0;
      if (numbered) e.code = ucbase::NextCode<Equipment>(ctx, tx, kCodePrefix, e.org_id);
      // The 0 stands where an update passes the record's own id; a new row has none to exempt.
      ucbase::EnsureUniqueCode<Equipment>(ctx, tx, e.org_id, e.code, 0, kCodeLabel);
      orm::Create(ctx, tx, e);
      return e;
    });
  });
}

// Replaces code, name, model and asset number. The organisation and creator in the input are not
// read, so a record keeps both.
Equipment EquipmentCrud::UpdateEquipment(const Ctx& ctx, std::optional<uint64_t> org_id,
                                         uint64_t id, const EquipmentInput& in) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The row is locked from this read until the save, so two updates of one record run one after
    // the other.
    Equipment e = orm::From<Equipment>(ctx, tx)
                      .Where("id = ? AND org_id = ?", id, *org_id)
                      .ForUpdate()
                      .First();
    const std::string code = Trimmed(in.Code);
    // Passing e.id lets a record keep its own code. A blank code is refused here; only create
    // assigns numbers.
    ucbase::EnsureUniqueCode<Equipment>(ctx, tx, e.org_id, code, e.id, kCodeLabel);
    e.code = code;
    e.name = Trimmed(in.Name);
    e.model = in.Model;
    e.asset_no = in.AssetNo;
    orm::Save(ctx, tx, e);
    return e;
  });
}

void EquipmentCrud::DeleteEquipment(const Ctx& ctx, std::optional<uint64_t> org_id,
                                    const std::vector<uint64_t>& ids) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  if (ids.empty()) return;
  std::vector<std::string> files = db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Only the organisation's own equipment takes part (see the material delete).
    const std::vector<uint64_t> own = orm::From<Equipment>(ctx, tx)
                                          .Where("org_id = ? AND id IN ?", *org_id, ids)
                                          .Order("id asc")
                                          .Pluck<uint64_t>("id");
    if (own.empty()) throw Error(orm::kErrRecordNotFound);
    // Checks the filtered ids, not the ones passed in, so references to another organisation's
    // equipment neither block the delete nor show up in the message.
    assertEquipmentsDeletable(ctx, tx, *org_id, own);
    orm::From<Equipment>(ctx, tx).Where("org_id = ? AND id IN ?", *org_id, own).DeleteOrNotFound();
    // Attachment records go in the same transaction, but their files are only returned: a file
    // removed here could not come back on a rollback.
    return attachmentcrud::DeleteByOwnerTx(ctx, tx, kOwnerType, own, *org_id);
  });
  if (files.empty()) return;
  // The records are already gone, so a failure here is left as a warning and does not fail the
  // delete.
  ucbase::WarnOnFailure(ctx, [&] { attachmentcrud::RemoveFiles(files); },
                        "remove equipment attachment files failed");
}

// ---------------------------------------------------------------------------------------
// Import

const std::vector<std::string>& ImportHeaders() {
  // The order fixes the value positions that buildImportEquipmentRows reads as v[0] to v[3], so a
  // change here must be made there too.
  static const std::vector<std::string> headers = {"设备编码", "名称", "型号", "资产编号"};
  return headers;
}

std::vector<importEquipmentRow> buildImportEquipmentRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                         ucbase::LengthRefusal* held) {
  std::vector<importEquipmentRow> out;
  for (ucbase::CatalogueRow& r : ucbase::ReadCatalogueRows(sheet, ImportHeaders(), held)) {
    auto& v = r.values;
    out.push_back({r.row_no, std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3])});
  }
  return out;
}

ImportEquipmentsResult EquipmentCrud::ImportEquipments(const Ctx& ctx,
                                                       const ImportEquipmentsInput& in) {
  ucbase::ValidateImportInput(in.OrgID, in.FileBytes);
  ucbase::LengthRefusal held;
  std::vector<importEquipmentRow> rows =
      buildImportEquipmentRows(ucbase::ParseXLSXFirstSheet(in.FileBytes), &held);

  // Every row is checked before anything is written; the import never numbers.
  ucbase::RepeatedCodeCheck repeated{std::string(kCodeLabel)};
  std::vector<std::string> codes;
  held.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");
    for (const importEquipmentRow& row : rows) {
      if (row.Code.empty()) {
        throw ValidationError(fmt::format("第{}行设备编码为空，不能导入", row.RowNo));
      }
      if (row.Name.empty()) {
        throw ValidationError(fmt::format("第{}行设备名称为空，不能导入", row.RowNo));
      }
      // A code may appear once per sheet. The map of existing records below is not extended by
      // created rows, so a second row with a new code would be inserted again.
      repeated.Check(row.RowNo, row.Code);
      codes.push_back(row.Code);
    }
  });
  // A length refusal held back while reading is raised here at the latest, before the transaction
  // opens.
  held.Throw();

  // A creator id of 0 means none and is stored as null.
  const std::optional<uint64_t> creator =
      in.CreatorUserID == 0 ? std::nullopt : std::optional<uint64_t>(in.CreatorUserID);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    std::map<std::string, Equipment, std::less<>> existing;
    for (Equipment& e : orm::From<Equipment>(ctx, tx)
                            .Where("org_id = ? AND code IN ?", in.OrgID, codes)
                            .Order("id asc")
                            .Find()) {
      existing.emplace(e.code, std::move(e));  // the lowest id of a code
    }
    ImportEquipmentsResult result;
    for (const importEquipmentRow& row : rows) {
      if (auto it = existing.find(row.Code); it != existing.end()) {
        // Code, organisation and creator stay as they were; an empty model or asset number in the
        // sheet overwrites the stored one.
        Equipment& e = it->second;
        e.name = row.Name;
        e.model = row.Model;
        e.asset_no = row.AssetNo;
        ucbase::AtRow(row.RowNo, [&] { orm::Save(ctx, tx, e); });
        ++result.updated_count;
      } else {
        Equipment e;
        e.org_id = in.OrgID;
        e.creator_user_id = creator;
        e.code = row.Code;
        e.name = row.Name;
        e.model = row.Model;
        e.asset_no = row.AssetNo;
        ucbase::AtRow(row.RowNo, [&] { orm::Create(ctx, tx, e); });
        ++result.created_count;
      }
      ++result.imported_count;
    }
    return result;
  });
}

}  // namespace tamrel::equipmentcrud
