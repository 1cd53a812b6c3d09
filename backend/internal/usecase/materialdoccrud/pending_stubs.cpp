// Placeholders of the estimate, BOM, over-issue, ledger and inventory operations until
// their own files land; each refuses with an error so that nothing half-done answers.
#include "internal/usecase/materialdoccrud/inventory.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"

namespace tamrel::materialdoccrud {

namespace {
// Being noreturn, it lets the functions below that return a value end without a return statement.
// The argument is the operation's name and opens the error text.
[[noreturn]] void pending(std::string_view what) {
  throw Error(std::string(what) + " is not available yet");
}
}  // namespace

// Throws although the return type could express absence: an empty optional would read as a project
// that has no estimate.
std::optional<MaterialDocDetail> MaterialDocCrud::GetEstimate(const Ctx&, uint64_t) {
  pending("GetEstimate");
}
MaterialDoc MaterialDocCrud::SaveEstimate(const Ctx&, uint64_t, const MaterialDocInput&) {
  pending("SaveEstimate");
}
std::vector<MaterialBomNodeView> MaterialDocCrud::GetBOM(const Ctx&, uint64_t) {
  pending("GetBOM");
}
// Returns nothing, so the exception is the only sign to a caller that the nodes were not stored.
void MaterialDocCrud::SaveBOM(const Ctx&, uint64_t, const std::vector<MaterialBomInput>&) {
  pending("SaveBOM");
}
MaterialOverIssueAnalysis MaterialDocCrud::AnalyzeMaterialOverIssue(const Ctx&, uint64_t) {
  pending("AnalyzeMaterialOverIssue");
}
std::vector<MaterialLedgerRow> MaterialDocCrud::FindMaterialLedgerByQuery(
    const Ctx&, std::optional<uint64_t>, const MaterialLedgerQuery&) {
  pending("FindMaterialLedgerByQuery");
}
std::vector<MaterialLedgerRow> MaterialDocCrud::FindMaterialLedger(const Ctx&,
                                                                   std::optional<uint64_t>,
                                                                   std::string_view) {
  pending("FindMaterialLedger");
}
std::vector<MaterialLedgerRow> MaterialDocCrud::FindProjectMaterialLedger(
    const Ctx&, std::optional<uint64_t>, uint64_t, std::string_view, std::string_view,
    std::string_view, std::string_view, std::string_view) {
  pending("FindProjectMaterialLedger");
}
// A free function that the over-issue analysis calls through loadEstimateProducts. Throwing
// matters there, because an empty result would count as an estimate that requires nothing.
std::optional<MaterialDoc> findEstimateDoc(const Ctx&, sql::Executor&, uint64_t) {
  pending("findEstimateDoc");
}
std::string BuildMaterialLedgerExportXLSX(std::string_view, const std::vector<MaterialLedgerRow>&) {
  pending("BuildMaterialLedgerExportXLSX");
}
// These writers emit null and do not throw, so the JSON around them stays well formed.
void WriteJSON(json::Writer& w, const MaterialBomNodeView&) { w.Null(); }
void WriteJSON(json::Writer& w, const MaterialOverIssueAnalysis&) { w.Null(); }
void WriteJSON(json::Writer& w, const MaterialLedgerRow&) { w.Null(); }

}  // namespace tamrel::materialdoccrud

namespace tamrel::inventory {

// Throws directly, because pending sits in the unnamed namespace inside materialdoccrud and is not
// in scope here.
std::vector<InventoryRow> UseCase::FindInventory(const Ctx&, uint64_t) {
  throw Error("FindInventory is not available yet");
}
void WriteJSON(json::Writer& w, const InventoryRow&) { w.Null(); }

}  // namespace tamrel::inventory
