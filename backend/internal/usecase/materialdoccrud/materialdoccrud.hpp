#pragma once
// Material documents of a project: receipts (收料单), issues (发料单, optionally drawn
// from a receipt), inbound (入库单) and outbound (出库单) documents of stock goods, and the
// project's one R&D estimate (研发预估) with a bill of materials per product. Documents
// are drafts that become effective within the project's stock; effective documents feed
// the stock checks, the ledgers, the inventory and the reports. Every material on a stock
// document gets its account subject under 原材料 or 库存商品.
//
// The operations are split over several files of this folder: documents and numbering
// (materialdoccrud.cpp), stock and receipt checks (stock.cpp), subject nodes
// (subjects.cpp), the receipt import (receipt_import.cpp), the estimate and BOM
// (estimate.cpp), the over-issue analysis and issue lines (over_issue.cpp) and the
// ledgers (ledger.cpp).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/account_subject.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/usecase/accountsubjectcrud/accountsubjectcrud.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {
class LengthRefusal;
}

namespace tamrel::ucbase {
class XLSXSheetWriter;
}  // namespace tamrel::ucbase

namespace tamrel::materialdoccrud {

using decimal::Decimal;
using model::MaterialBomNode;
using model::MaterialDoc;
using model::MaterialDocItem;

// ---------------------------------------------------------------------------------------
// Fixed errors (compared by identity; handlers answer them with 10001 and their text)

inline const ErrorKind kErrDocReadOnly{"已生效单据不能修改"};
inline const ErrorKind kErrDocAlreadyEffective{"单据已生效"};
inline const ErrorKind kErrDocAlreadyDraft{"单据已是草稿状态"};
inline const ErrorKind kErrDocSnapshotNotEffective{"单据未生效，不能保存底图"};
inline const ErrorKind kErrInvalidDestination{"出库单去向取值非法"};
inline const ErrorKind kErrReceiveSourceOnly{"仅收料单可以领料"};
inline const ErrorKind kErrReceiveNotEffective{"收料单生效后才能领料"};
inline const ErrorKind kErrIssueExceedsReceive{"领料数量超出收料单剩余数量"};
inline const ErrorKind kErrIssueExceedsStock{"发料数量超出可用库存"};
inline const ErrorKind kErrOutboundExceedsStock{"出库数量超出可用库存"};
inline const ErrorKind kErrDocItemNotFound{"单据明细行不存在"};
inline const ErrorKind kErrBOMEstimateOnly{"仅研发预估明细行可维护 BOM"};

// The document types and their fixed lists.
inline constexpr std::string_view kDocReceipt = "receipt";
inline constexpr std::string_view kDocIssue = "issue";
inline constexpr std::string_view kDocInbound = "inbound";
inline constexpr std::string_view kDocOutbound = "outbound";
inline constexpr std::string_view kDocEstimate = "estimate";
inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusEffective = "effective";

// Where an outbound document's goods went.
const std::vector<std::string>& outboundDestinations();

// ---------------------------------------------------------------------------------------
// Inputs and results

// One line of a request. `id` is read by the estimate save only; create and update write
// every line anew.
struct ItemInput {
  uint64_t id = 0;
  int64_t seq = 0;
  std::optional<uint64_t> material_id;
  std::string material_code, material_name, spec, unit;
  Decimal qty, price, amount;
  // Never read from JSON: internal callers that bring the line amount themselves.
  bool SkipAmountCalc = false;
};

struct MaterialDocInput {
  std::optional<uint64_t> OrgID;
  uint64_t ProjectID = 0;
  std::optional<uint64_t> CreatorUserID;
  std::string TemplateKey, DocType, Code, VoucherNo, DocDate, Status, Creator, Destination;
  std::optional<uint64_t> ParentID;
  std::vector<ItemInput> Items;
};

struct IssueDocRef {
  uint64_t id = 0;
  std::string code;
};

struct MaterialDocListItem {
  MaterialDoc doc;
  std::optional<std::vector<IssueDocRef>> issue_docs;  // null when none
};

struct MaterialDocDetail {
  MaterialDoc doc;
  std::vector<MaterialDocItem> items;
  std::string parent_code;
  std::optional<std::vector<IssueDocRef>> issue_docs;  // receipts only
  bool issue_remaining = false;
};

struct MaterialDocWriteMeta {
  std::string DocType;
  std::optional<uint64_t> CreatorUserID;
};

struct IssuePreviewItem {
  int64_t seq = 0;
  std::optional<uint64_t> material_id;
  std::string material_code, material_name, spec, unit;
  Decimal qty, price, amount;
};

struct IssuePreview {
  uint64_t source_id = 0;
  std::string source_code, source_doc_date;
  std::vector<IssuePreviewItem> items;  // never null
};

struct ItemQtyAggregate {
  std::string MaterialCode, MaterialName, Spec, Unit;
  Decimal Qty;
};

struct DeleteReceiveResult {
  int64_t deleted_count = 0;
  int64_t skipped_count = 0;
};

// Estimate and bill of materials.
struct MaterialBomInput {
  int64_t seq = 0;
  std::optional<uint64_t> material_id;
  std::string material_code, material_name, spec, unit;
  Decimal qty;
  std::vector<MaterialBomInput> children;
};

struct MaterialBomNodeView {
  MaterialBomNode node;
  std::vector<MaterialBomNodeView> children;  // JSON null when empty
};

// Over-issue analysis.
struct MaterialOverIssueItem {
  std::string material_code, material_name, spec, unit;
  Decimal bom_qty, required_qty;
};
struct MaterialOverIssueProduct {
  std::string product_code, product_name, spec, unit;
  Decimal qty;
  std::vector<MaterialOverIssueItem> items;
};
struct MaterialOverIssueRow {
  std::string material_code, material_name, spec, unit;
  Decimal required_qty, issued_qty, diff_qty;
  bool over_issued = false;
};
struct MaterialOverIssueAnalysis {
  std::vector<MaterialOverIssueProduct> products;
  std::vector<MaterialOverIssueRow> summary;
  std::string estimate_date;
};

// One item of an issue document, for the work log's requisition text.
struct IssueLine {
  uint64_t doc_id = 0;
  std::string material_code, material_name, spec, unit;
  Decimal qty;
};

// Ledgers.
struct MaterialLedgerRow {
  uint64_t doc_id = 0;
  std::string doc_type, doc_code, voucher_no, doc_date;
  uint64_t project_id = 0;
  std::string project_name;
  std::optional<uint64_t> material_id;
  std::string material_code, material_name, spec, unit;
  Decimal in_qty, in_price, in_amount, out_qty, out_price, out_amount;
  Decimal balance_qty, balance_price, balance_amount;
};
struct MaterialLedgerQuery {
  std::string AccountCode, StartDate, EndDate;
  std::optional<uint64_t> ProjectID;
};
// A project's ledger: the inventory subject and the choice of material, as requested.
struct ProjectLedgerQuery {
  std::string Subject, MaterialCode, MaterialName, StartDate, EndDate;
};
using MaterialLedgerFn = std::function<void(const MaterialLedgerRow&)>;

// Receipt import.
struct ImportReceiveMaterialDocsInput {
  uint64_t OrgID = 0;
  std::string TemplateKey;
  uint64_t CreatorUserID = 0;
  std::string FileName;  // not used
  std::string FileBytes;
};
struct ImportReceiveMaterialDocsResult {
  int64_t imported_doc_count = 0;
  int64_t imported_item_count = 0;
  int64_t created_material_count = 0;
  int64_t skipped_row_count = 0;
};

// One usable row of a receipt workbook.
struct importReceiveMaterialDocRow {
  int RowNo = 0;  // the sheet's row number; the header is row 1
  std::string VoucherNo, DocCode, DocDate, ProjectName, OrderNumber;
  std::string MaterialCode, MaterialName, Spec, Unit;
  Decimal Qty, Price, Amount;
  bool AmountFromFile = false;
  std::string ResolvedDate;
};

// JSON forms (records in declared order, lists and nested records as the client reads).
void WriteJSON(json::Writer& w, const IssueDocRef& r);
void WriteJSON(json::Writer& w, const MaterialDocListItem& r);
void WriteJSON(json::Writer& w, const MaterialDocDetail& r);
void WriteJSON(json::Writer& w, const IssuePreview& r);
void WriteJSON(json::Writer& w, const DeleteReceiveResult& r);
void WriteJSON(json::Writer& w, const MaterialBomNodeView& r);
void WriteJSON(json::Writer& w, const MaterialOverIssueAnalysis& r);
void WriteJSON(json::Writer& w, const MaterialLedgerRow& r);
void WriteJSON(json::Writer& w, const ImportReceiveMaterialDocsResult& r);

// ---------------------------------------------------------------------------------------
// The use case

class MaterialDocCrud {
 public:
  explicit MaterialDocCrud(sql::DB& db) : db_(db) {}

  // Documents.
  std::vector<MaterialDocListItem> ListByProject(const Ctx& ctx, uint64_t project_id,
                                                 std::string_view doc_type);
  MaterialDocDetail FindMaterialDoc(const Ctx& ctx, uint64_t id);
  MaterialDocWriteMeta DocWriteMeta(const Ctx& ctx, uint64_t id);
  std::string DocType(const Ctx& ctx, uint64_t id);
  std::string DocTypeByItemID(const Ctx& ctx, uint64_t item_id);
  MaterialDoc CreateMaterialDoc(const Ctx& ctx, const MaterialDocInput& in);
  // Only DocDate, Destination and Items of the input are used.
  MaterialDoc UpdateMaterialDoc(const Ctx& ctx, uint64_t id, const MaterialDocInput& in);
  void DeleteMaterialDoc(const Ctx& ctx, const std::vector<uint64_t>& ids);
  MaterialDoc EffectMaterialDoc(const Ctx& ctx, uint64_t id);
  MaterialDoc UneffectMaterialDoc(const Ctx& ctx, uint64_t id);
  MaterialDoc SaveSnapshot(const Ctx& ctx, uint64_t id, std::string_view snapshot_url);
  // Receipts of the organisation dated within the range; the user's own and those
  // without a creator user go, the others are counted as skipped.
  DeleteReceiveResult DeleteReceiveDocsByDateRange(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                   uint64_t user_id, std::string_view start_date,
                                                   std::string_view end_date);
  IssuePreview PreviewIssueFromReceive(const Ctx& ctx, uint64_t receipt_id,
                                       std::optional<uint64_t> org_id);

  // Receipt import: one transaction, all rows or none.
  ImportReceiveMaterialDocsResult ImportReceiveMaterialDocs(
      const Ctx& ctx, const ImportReceiveMaterialDocsInput& in);

  // Estimate and bill of materials. GetEstimate gives none without an estimate.
  std::optional<MaterialDocDetail> GetEstimate(const Ctx& ctx, uint64_t project_id);
  MaterialDoc SaveEstimate(const Ctx& ctx, uint64_t project_id, const MaterialDocInput& in);
  std::vector<MaterialBomNodeView> GetBOM(const Ctx& ctx, uint64_t item_id);
  void SaveBOM(const Ctx& ctx, uint64_t item_id, const std::vector<MaterialBomInput>& nodes);

  // Over-issue analysis.
  MaterialOverIssueAnalysis AnalyzeMaterialOverIssue(const Ctx& ctx, uint64_t project_id);

  // Ledgers.
  std::vector<MaterialLedgerRow> FindMaterialLedgerByQuery(const Ctx& ctx,
                                                           std::optional<uint64_t> org_id,
                                                           const MaterialLedgerQuery& q);
  std::vector<MaterialLedgerRow> FindMaterialLedger(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                    std::string_view account_code);
  std::vector<MaterialLedgerRow> FindProjectMaterialLedger(
      const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t project_id, std::string_view subject,
      std::string_view material_code, std::string_view material_name, std::string_view start_date,
      std::string_view end_date);
  // The same lines handed to `fn` one by one, read `batch_rows` at a time (0: the usual
  // batch), for replies that are written while they are read.
  void EachMaterialLedgerByQuery(const Ctx& ctx, std::optional<uint64_t> org_id,
                                 const MaterialLedgerQuery& q, const MaterialLedgerFn& fn,
                                 size_t batch_rows = 0);
  void EachProjectMaterialLedger(const Ctx& ctx, std::optional<uint64_t> org_id,
                                 uint64_t project_id, const ProjectLedgerQuery& q,
                                 const MaterialLedgerFn& fn, size_t batch_rows = 0);

 private:
  sql::DB& db_;
};

inline MaterialDocCrud New(sql::DB& db) { return MaterialDocCrud(db); }

// ---------------------------------------------------------------------------------------
// Package functions shared between the files of this folder and their tests

// The business type of the numbering: material_doc_<type>; every unknown type, receipt
// included, numbers as a receipt.
std::string materialDocBizType(std::string_view doc_type);
// The trimmed code, else the trimmed name; empty lines belong to no material.
std::string stockKey(std::string_view material_code, std::string_view material_name);
// Throws kErrInvalidDestination (wrapped with the detail) for a bad destination.
void validateDestination(std::string_view doc_type, std::string_view destination);

// What one transaction has learnt of the material subjects, so that a writer of many
// documents (an import) reads each thing once instead of once a document or a material:
// the root of each rule, the children known to exist by parent and name, and the child
// codes by parent. It holds only while the transaction writes no account subjects but
// through it.
struct MaterialSubjectCache {
  std::map<std::string, model::AccountSubject> roots;  // by the rule's code
  std::set<std::pair<uint64_t, std::string>> children;
  std::map<uint64_t, accountsubjectcrud::ChildCodeSequence> codes;
};

// Creates the document and its items inside the caller's transaction; `subjects` (none:
// the call's own) is the cache of its subject steps.
MaterialDoc createMaterialDocTx(const Ctx& ctx, sql::Tx& tx, const MaterialDocInput& in,
                                MaterialSubjectCache* subjects = nullptr);

struct ItemRows {
  std::vector<MaterialDocItem> rows;
  Decimal total_qty, total_amount;
};
// Code -> lowest material id of the organisation, for the lines without a material id.
std::map<std::string, uint64_t> resolveMaterialIDs(const Ctx& ctx, sql::Executor& ex,
                                                   std::optional<uint64_t> org_id,
                                                   const std::vector<ItemInput>& items);
ItemRows buildItemRows(const std::vector<ItemInput>& items, uint64_t doc_id,
                       const std::map<std::string, uint64_t>& material_ids);
// Writes the lines (batches of 200); gives the totals.
std::pair<Decimal, Decimal> writeItems(const Ctx& ctx, sql::Executor& ex, uint64_t doc_id,
                                       std::optional<uint64_t> org_id,
                                       const std::vector<ItemInput>& items);
// Deletes the items matching `cond` on doc_id (for example "doc_id = ?") and their BOM
// nodes first.
void deleteItemsWithBOM(const Ctx& ctx, sql::Executor& ex, std::string_view cond,
                        const sql::Args& args);

// Stock: per material key over the project's documents of the types (and statuses when
// given), leaving out one document (0: none).
std::map<std::string, ItemQtyAggregate> AggregateProjectItemQty(
    const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
    const std::vector<std::string>& doc_types, const std::vector<std::string>& statuses,
    uint64_t exclude_doc_id);
// Effect's stock check of issue and outbound documents.
void assertDocWithinStock(const Ctx& ctx, sql::Executor& ex, const MaterialDoc& doc);
// An issue drawn from a receipt stays within the receipt's remaining quantities.
void assertIssueWithinReceive(const Ctx& ctx, sql::Executor& ex, const MaterialDoc& doc);
void validateIssueSourceForCreate(const Ctx& ctx, sql::Executor& ex, uint64_t receipt_id,
                                  uint64_t project_id, std::optional<uint64_t> org_id);
MaterialDoc findReceiveSource(const Ctx& ctx, sql::Executor& ex, uint64_t receipt_id,
                              std::optional<uint64_t> org_id);
std::map<std::string, Decimal> receiveRemainingQty(const Ctx& ctx, sql::Executor& ex,
                                                   const MaterialDoc& receipt,
                                                   uint64_t exclude_issue_id);
std::vector<IssueDocRef> findIssueDocsByParent(const Ctx& ctx, sql::Executor& ex,
                                               uint64_t receipt_id);
// The no-op update that serialises the checks of issues drawn from one receipt.
void lockReceiveRow(const Ctx& ctx, sql::Executor& ex, uint64_t receipt_id);

// Subject nodes of the materials on stock documents.
void ensureDocTypeSubjectNode(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                              std::optional<uint64_t> creator_user_id, std::string_view doc_type,
                              MaterialSubjectCache* subjects = nullptr);
void ensureMaterialSubjects(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                            std::optional<uint64_t> creator_user_id, std::string_view doc_type,
                            const std::vector<ItemInput>& items,
                            MaterialSubjectCache* subjects = nullptr);
void ensureDocItemSubjects(const Ctx& ctx, sql::Executor& ex, const MaterialDoc& doc);

// Estimate: the project's first estimate by id, or none.
std::optional<MaterialDoc> findEstimateDoc(const Ctx& ctx, sql::Executor& ex, uint64_t project_id);
// The most levels a BOM tree may have.
inline constexpr int kMaxBOMDepth = 10;

// The items of the project's issue documents dated `date` (any status), by document id,
// item seq and id; restricted to the organisation when one is given.
std::vector<IssueLine> FindIssueLinesByDate(const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
                                            std::string_view date, std::optional<uint64_t> org_id);

// The ledger export: one sheet of 18 columns.
std::string BuildMaterialLedgerExportXLSX(std::string_view title,
                                          const std::vector<MaterialLedgerRow>& rows);
// The same sheet written to `sheet` (the header row, then the rows).
void WriteMaterialLedgerExport(ucbase::XLSXSheetWriter& sheet,
                               const std::vector<MaterialLedgerRow>& rows);
// The same sheet written while the lines come: the header row, then AddMaterialLedgerRow
// for each line.
void AddMaterialLedgerHeaderRow(ucbase::XLSXSheetWriter& sheet);
void AddMaterialLedgerRow(ucbase::XLSXSheetWriter& sheet, const MaterialLedgerRow& r);

// Receipt import parts, exposed for their tests.
struct ReceiveWorkbook {
  std::vector<importReceiveMaterialDocRow> rows;
  int64_t skipped = 0;
};
// A cell too long to hold is refused, or, given `held`, held there and only the rows
// before it are read.
ReceiveWorkbook parseReceiveMaterialWorkbook(const std::string& bytes,
                                             ucbase::LengthRefusal* held = nullptr);
// YYYY-MM-DD from a date cell (serial days, 2024/1/5, ...); unparseable text as it is.
std::string normalizeDate(std::string_view cell);

}  // namespace tamrel::materialdoccrud
