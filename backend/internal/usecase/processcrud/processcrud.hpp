#pragma once
// The register of an organisation's production and test processes: a code unique within
// the organisation, a name, the equipment the process runs on (ids of the equipment
// register, in the order chosen, repeats kept) and a base time in minutes. Work-log task
// rows point at a process; the equipment register refuses to delete equipment a process
// lists.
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

namespace tamrel::processcrud {

struct ProcessInput {
  std::optional<uint64_t> OrgID;          // create only
  std::optional<uint64_t> CreatorUserID;  // create only
  std::string Code, Name;
  std::vector<uint64_t> EquipmentIDs;
  int64_t BaseMinutes = 0;
};

struct ImportProcessesInput {
  uint64_t OrgID = 0;
  uint64_t CreatorUserID = 0;
  std::string FileName;  // not used by the import
  std::string FileBytes;
};

using ImportProcessesResult = ucbase::ImportCounts;

struct ProcessPage {
  // With their equipment information.
  std::vector<model::Process> items;
  int64_t total = 0;
};

struct importProcessRow {
  int RowNo = 0;  // the row's number in the sheet
  std::string Code, Name, EquipmentCodes, BaseMinutes;
};

const std::vector<std::string>& ImportHeaders();
// A cell too long to hold is refused, or held in `held` (ucbase::ReadCatalogueRows).
std::vector<importProcessRow> buildImportProcessRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                     ucbase::LengthRefusal* held = nullptr);

// The ids as decimals joined by ",", in order, repeats kept.
std::string joinEquipmentIDList(const std::vector<uint64_t>& ids);
// The equipment codes of an import cell: cut at ",", ";", "、", "，" and "；", trimmed,
// empty parts dropped.
std::vector<std::string> splitEquipmentCodes(std::string_view cell);
// An empty cell is 0; otherwise a decimal integer with an optional sign, else nothing.
std::optional<int64_t> parseBaseMinutes(std::string_view cell);

inline constexpr std::string_view kProcessDeleteHint =
    "请先删除相关研发日志或改掉派工行上的工序后再删除。";

class ProcessCrud {
 public:
  explicit ProcessCrud(sql::DB& db) : db_(db) {}

  // Filters "code", "name", "keyword" (code, name); the order "equipment_names asc|desc"
  // sorts by the equipment names in memory. Empty without an organisation.
  ProcessPage FindProcesses(const Ctx& ctx, std::optional<uint64_t> org_id,
                            const ucbase::ListQuery& lq);
  model::Process FindProcess(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);
  model::Process CreateProcess(const Ctx& ctx, const ProcessInput& in);
  model::Process UpdateProcess(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                               const ProcessInput& in);
  // Refused while a work-log task row uses any of the organisation's processes among the
  // ids; other ids are ignored.
  void DeleteProcess(const Ctx& ctx, std::optional<uint64_t> org_id,
                     const std::vector<uint64_t>& ids);
  ImportProcessesResult ImportProcesses(const Ctx& ctx, const ImportProcessesInput& in);

 private:
  sql::DB& db_;
};

inline ProcessCrud New(sql::DB& db) { return ProcessCrud(db); }

}  // namespace tamrel::processcrud
