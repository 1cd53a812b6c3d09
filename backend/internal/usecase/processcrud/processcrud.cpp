/*
 * Lists, edits, deletes and imports the processes of one organisation. Each process stores its
 * equipment as a comma-joined string of ids; writes check or resolve the equipment before building
 * that string, and reads parse it back and add names and codes from the equipment table. Single
 * writes go through the same code and equipment checks, while the import parses the sheet first
 * and then stores all rows in one transaction. Without an organisation the list is empty, and
 * finding, updating or deleting reports a missing record.
 */
#include "internal/usecase/processcrud/processcrud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "internal/model/catalog.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/reference_guard.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::processcrud {

using model::Equipment;
using model::Process;
using ucbase::ValidationError;

namespace {

// Used by both the uniqueness check and the import's check for repeats, so the two name the field
// alike.
constexpr std::string_view kCodeLabel = "工序编号";

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// The distinct ids must all be equipment of the organisation; without one only an empty
// list passes.
void validateEquipmentIDs(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                          const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  // An IN query returns a row once however often its id is listed, so the count is compared with
  // the distinct ids: [4, 4, 7] passes when two rows match.
  const std::set<uint64_t> distinct(ids.begin(), ids.end());
  if (org_id) {
    const std::vector<uint64_t> list(distinct.begin(), distinct.end());
    const int64_t n =
        orm::From<Equipment>(ctx, ex).Where("org_id = ? AND id IN ?", *org_id, list).Count();
    if (n == static_cast<int64_t>(distinct.size())) return;
  }
  throw ValidationError("所选设备不存在或不属于当前组织");
}

// The parsed id lists of the processes and, when any lists equipment, their names and
// codes, read in one query. A failed read leaves names and codes unset.
std::vector<Process> fillEquipmentInfos(const Ctx& ctx, sql::Executor& ex,
                                        std::optional<uint64_t> org_id, std::vector<Process> out) {
  if (!org_id || out.empty()) return out;
  std::set<uint64_t> all;
  for (Process& v : out) {
    std::vector<uint64_t> ids = ucbase::ParseIDList(v.equipment_ids);
    // A process without equipment keeps its id list unset. It still gets empty name and code lists
    // below when another process in the batch has equipment.
    if (ids.empty()) continue;
    // The union over all processes, so equipment shared by several of them is read once.
    all.insert(ids.begin(), ids.end());
    v.equipment_id_list = std::move(ids);
  }
  if (all.empty()) return out;
  std::map<uint64_t, Equipment> by_id;
  try {
    const std::vector<uint64_t> list(all.begin(), all.end());
    for (Equipment& e :
         orm::From<Equipment>(ctx, ex).Where("org_id = ? AND id IN ?", *org_id, list).Find()) {
      by_id.emplace(e.id, std::move(e));
    }
  } catch (const std::exception&) {
    return out;  // the reply stands without names and codes
  }
  for (Process& v : out) {
    std::vector<std::string> names, codes;
    // Names and codes stay parallel to the id list. An id that was not found gets empty strings
    // instead of being skipped: ids 4, 9, 4 with 9 missing give A, "", A.
    for (uint64_t id : v.equipment_id_list.value_or(std::vector<uint64_t>{})) {
      auto it = by_id.find(id);
      names.push_back(it == by_id.end() ? "" : it->second.name);
      codes.push_back(it == by_id.end() ? "" : it->second.code);
    }
    v.equipment_names = std::move(names);
    v.equipment_codes = std::move(codes);
  }
  return out;
}

// Wraps a single process in a list so that it takes the same path as a page of them.
Process fillOne(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id, Process p) {
  std::vector<Process> one;
  one.push_back(std::move(p));
  return std::move(fillEquipmentInfos(ctx, ex, org_id, std::move(one)).front());
}

// All matching processes sorted by their equipment-name lists (element by element as
// bytes, a prefix first), reversed for "desc", ties by code and id ascending; then the
// page is cut in memory.
ProcessPage findProcessesByEquipment(const Ctx& ctx, sql::Executor& ex,
                                     std::optional<uint64_t> org_id, orm::Query<Process> q,
                                     const ucbase::ListQuery& lq) {
  const bool desc = lq.order.rfind("equipment_names desc", 0) == 0;
  // The names are not in the process row, only ids inside a string, so all matching rows are
  // loaded and filled before they can be sorted.
  std::vector<Process> all = fillEquipmentInfos(ctx, ex, org_id, q.Find());
  static const std::vector<std::string> kNone;
  std::stable_sort(all.begin(), all.end(), [desc](const Process& a, const Process& b) {
    // An unset list sorts like an empty one, so processes without names come first in ascending
    // order.
    const auto& na = a.equipment_names ? *a.equipment_names : kNone;
    const auto& nb = b.equipment_names ? *b.equipment_names : kNone;
    // Only the name comparison turns round for "desc". The ties end at the id, which gives a fixed
    // order, so consecutive pages of unchanged data neither repeat nor drop a row.
    if (na != nb) return desc ? nb < na : na < nb;
    if (a.code != b.code) return a.code < b.code;
    return a.id < b.id;
  });
  const int64_t page = std::max<int64_t>(lq.page, 1);
  int64_t size = lq.page_size < 1 ? ucbase::kDefaultPageSize : lq.page_size;
  size = std::min(size, ucbase::kMaxPageSize);
  const int64_t total = static_cast<int64_t>(all.size());
  // Both bounds are capped at the total. With 45 rows and size 20, page 3 covers 40 to 45, and
  // page 4 starts and ends at 45 and is empty.
  const int64_t start = std::min(total, (page - 1) * size);
  const int64_t end = std::min(total, start + size);
  ProcessPage out;
  out.total = total;
  out.items.assign(std::make_move_iterator(all.begin() + start),
                   std::make_move_iterator(all.begin() + end));
  return out;
}

}  // namespace

std::string joinEquipmentIDList(const std::vector<uint64_t>& ids) {
  std::string out;
  for (uint64_t id : ids) {
    if (!out.empty()) out += ',';
    out += utils::FormatUint(id);
  }
  return out;
}

std::vector<std::string> splitEquipmentCodes(std::string_view cell) {
  // The full-width separators take several bytes in UTF-8, so a match moves on by the separator's
  // own length. Testing at every byte is sound because a UTF-8 character never begins in the
  // middle of another.
  static const std::vector<std::string_view> kSeparators = {",", ";", "、", "，", "；"};
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  // Adds the part from `start` up to `end`; adjacent separators leave an empty part, which is
  // dropped, so "E1，E2;;" gives E1 and E2.
  auto flush = [&](size_t end) {
    std::string part = Trimmed(cell.substr(start, end - start));
    if (!part.empty()) out.push_back(std::move(part));
  };
  while (i < cell.size()) {
    size_t matched = 0;
    for (std::string_view sep : kSeparators) {
      if (cell.substr(i, sep.size()) == sep) {
        matched = sep.size();
        break;
      }
    }
    if (matched == 0) {
      ++i;
      continue;
    }
    flush(i);
    i += matched;
    start = i;
  }
  // The last part has no separator behind it and is added here.
  flush(cell.size());
  return out;
}

std::optional<int64_t> parseBaseMinutes(std::string_view cell) {
  std::string_view s = utils::TrimSpace(cell);
  if (s.empty()) return 0;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    // The sign is taken off by hand because from_chars does not accept a leading "+".
    s.remove_prefix(1);
  }
  // Refuses a lone sign, "1.5" and also "+-5", whose remaining "-5" from_chars alone would accept.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for int64_t gives nothing instead of a wrapped value. The magnitude is
  // parsed as a positive number, so negating it cannot overflow.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

ProcessPage ProcessCrud::FindProcesses(const Ctx& ctx, std::optional<uint64_t> org_id,
                                       const ucbase::ListQuery& lq) {
  if (!org_id) return {};
  auto q = orm::From<Process>(ctx, db_).Where("org_id = ?", *org_id);
  ucbase::ApplyLike(q, lq.filters, {"code", "name"});
  ucbase::ApplyKeywordLike(q, lq.filters, {"code", "name"});
  // This order names no column of the process table, so it has to branch off before the database
  // sorts and pages. The filters are already in `q` and hold for both ways.
  if (lq.order.rfind("equipment_names ", 0) == 0) {
    return findProcessesByEquipment(ctx, db_, org_id, q, lq);
  }
  std::vector<Process> rows;
  ProcessPage page;
  page.total = ucbase::Paginate(q, lq, "created_at desc", rows);
  page.items = fillEquipmentInfos(ctx, db_, org_id, std::move(rows));
  return page;
}

Process ProcessCrud::FindProcess(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  // The organisation is part of the condition, so another organisation's process looks the same as
  // an unknown id.
  Process p = orm::From<Process>(ctx, db_).Where("id = ? AND org_id = ?", id, *org_id).First();
  return fillOne(ctx, db_, org_id, std::move(p));
}

Process ProcessCrud::CreateProcess(const Ctx& ctx, const ProcessInput& in) {
  Process p;
  p.org_id = in.OrgID;
  p.creator_user_id = in.CreatorUserID;
  p.code = Trimmed(in.Code);
  p.name = Trimmed(in.Name);
  // Checked on the trimmed code, so " A1 " and "A1" count as the same.
  ucbase::EnsureUniqueCode<Process>(ctx, db_, p.org_id, p.code, 0, kCodeLabel);
  validateEquipmentIDs(ctx, db_, p.org_id, in.EquipmentIDs);
  p.equipment_ids = joinEquipmentIDList(in.EquipmentIDs);
  p.base_minutes = in.BaseMinutes;
  orm::Create(ctx, db_, p);
  // Copied beforehand because the next call moves `p`, and the order in which arguments are
  // evaluated is not fixed.
  const std::optional<uint64_t> org_id = p.org_id;
  return fillOne(ctx, db_, org_id, std::move(p));
}

Process ProcessCrud::UpdateProcess(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                                   const ProcessInput& in) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  Process p = db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The row is read for update, so another writer cannot change it between this read and the
    // save.
    Process p =
        orm::From<Process>(ctx, tx).Where("id = ? AND org_id = ?", id, *org_id).ForUpdate().First();
    const std::string code = Trimmed(in.Code);
    // Passing the process's own id lets it keep its code without clashing with itself. The
    // organisation comes from the stored row, not from the input.
    ucbase::EnsureUniqueCode<Process>(ctx, tx, p.org_id, code, p.id, kCodeLabel);
    validateEquipmentIDs(ctx, tx, p.org_id, in.EquipmentIDs);
    p.code = code;
    p.name = Trimmed(in.Name);
    p.equipment_ids = joinEquipmentIDList(in.EquipmentIDs);
    p.base_minutes = in.BaseMinutes;
    orm::Save(ctx, tx, p);
    return p;
  });
  // The names are read after the commit, so a failure there cannot undo the update.
  return fillOne(ctx, db_, org_id, std::move(p));
}

void ProcessCrud::DeleteProcess(const Ctx& ctx, std::optional<uint64_t> org_id,
                                const std::vector<uint64_t>& ids) {
  // Tested before the empty list, so a call without an organisation is an error even when it names
  // no ids.
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  if (ids.empty()) return;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Only the organisation's own processes take part, so a foreign id is never refused
    // for references it may have.
    const std::vector<uint64_t> own = orm::From<Process>(ctx, tx)
                                          .Where("org_id = ? AND id IN ?", *org_id, ids)
                                          .Order("id asc")
                                          .Pluck<uint64_t>("id");
    // Reached when every id is unknown or belongs to another organisation; a mixed list goes on
    // with the organisation's own ids.
    if (own.empty()) throw Error(orm::kErrRecordNotFound);
    static const std::vector<ucbase::RefSource> kTaskRefs = {
        {"研发日志派工", "work_log_tasks", "process_id", {}}};
    ucbase::References refs = ucbase::FindReferences(ctx, tx, own, kTaskRefs);
    // One referenced process refuses the whole request: with ids 1, 2 and 3 and a task row on 2,
    // nothing is deleted and the message names only 2.
    if (!refs.empty()) {
      std::vector<std::string> names = ucbase::DisplayNamesByID(
          ctx, tx, "processes", "name", "code", *org_id, ucbase::BlockedIDs(refs));
      ucbase::DeleteBlockedError("工序", names, ucbase::AggregateRefCounts(refs),
                                 kProcessDeleteHint);
    }
    // Deletes exactly the ids that were checked above, not the raw input.
    orm::From<Process>(ctx, tx).Where("org_id = ? AND id IN ?", *org_id, own).DeleteOrNotFound();
  });
}

// ---------------------------------------------------------------------------------------
// Import

const std::vector<std::string>& ImportHeaders() {
  // The order matters: buildImportProcessRows takes the cell values by position in this list.
  static const std::vector<std::string> headers = {"工序编号", "工序名称", "所用设备号",
                                                   "基础用时(分)"};
  return headers;
}

std::vector<importProcessRow> buildImportProcessRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                     ucbase::LengthRefusal* held) {
  std::vector<importProcessRow> out;
  for (ucbase::CatalogueRow& r : ucbase::ReadCatalogueRows(sheet, ImportHeaders(), held)) {
    auto& v = r.values;
    // Positions 0 to 3 are code, name, equipment codes and base minutes, as in ImportHeaders. The
    // last two stay text here and are parsed during the import.
    out.push_back({r.row_no, std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3])});
  }
  return out;
}

ImportProcessesResult ProcessCrud::ImportProcesses(const Ctx& ctx, const ImportProcessesInput& in) {
  ucbase::ValidateImportInput(in.OrgID, in.FileBytes);
  // An overlong cell can be recorded here instead of being refused at once, which lets the checks
  // below report their own errors first.
  ucbase::LengthRefusal held;
  std::vector<importProcessRow> rows =
      buildImportProcessRows(ucbase::ParseXLSXFirstSheet(in.FileBytes), &held);
  return held.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");

    ucbase::RepeatedCodeCheck repeated{std::string(kCodeLabel)};
    std::vector<std::string> codes;
    std::vector<std::vector<std::string>> equipment_codes;
    std::vector<std::string> all_equipment_codes;
    for (const importProcessRow& row : rows) {
      if (row.Code.empty()) {
        throw ValidationError(fmt::format("第{}行工序编号为空，不能导入", row.RowNo));
      }
      if (row.Name.empty()) {
        throw ValidationError(fmt::format("第{}行工序名称为空，不能导入", row.RowNo));
      }
      // A code may occur once per sheet. `existing` is filled before the first write and not
      // extended, so a second row with a new code would be taken for another creation.
      repeated.Check(row.RowNo, row.Code);
      codes.push_back(row.Code);
      // One entry is pushed per row, even an empty one, so equipment_codes[i] belongs to rows[i].
      equipment_codes.push_back(splitEquipmentCodes(row.EquipmentCodes));
      all_equipment_codes.insert(all_equipment_codes.end(), equipment_codes.back().begin(),
                                 equipment_codes.back().end());
    }

    // 0 stands for no creator and is stored as unset.
    const std::optional<uint64_t> creator =
        in.CreatorUserID == 0 ? std::nullopt : std::optional<uint64_t>(in.CreatorUserID);
    // All rows share this transaction, so a refusal at a late row also takes back the rows written
    // before it.
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      std::map<std::string, Process, std::less<>> existing;
      for (Process& p : orm::From<Process>(ctx, tx)
                            .Where("org_id = ? AND code IN ?", in.OrgID, codes)
                            .Order("id asc")
                            .Find()) {
        // Should a code be stored more than once, the lowest id wins: rows arrive by id and
        // emplace keeps the first entry.
        existing.emplace(p.code, std::move(p));
      }
      // loadEquipmentIDsByCode: nothing is read when no row names equipment.
      std::map<std::string, uint64_t, std::less<>> equipment_ids;
      if (!all_equipment_codes.empty()) {
        for (const Equipment& e :
             orm::From<Equipment>(ctx, tx)
                 .Where("org_id = ? AND code IN ?", in.OrgID, all_equipment_codes)
                 .Order("id asc")
                 .Find()) {
          equipment_ids.emplace(e.code, e.id);
        }
      }
      ImportProcessesResult result;
      for (size_t i = 0; i < rows.size(); ++i) {
        const importProcessRow& row = rows[i];
        // Built in the order of the cell with repeats kept, like the ids of a process entered
        // singly.
        std::vector<uint64_t> ids;
        for (const std::string& code : equipment_codes[i]) {
          auto it = equipment_ids.find(code);
          if (it == equipment_ids.end()) {
            throw ValidationError(
                fmt::format("第{}行所用设备号[{}]在设备清单中不存在，不能导入", row.RowNo, code));
          }
          ids.push_back(it->second);
        }
        // An empty cell is a valid 0, so it resets the base time of an existing process.
        std::optional<int64_t> minutes = parseBaseMinutes(row.BaseMinutes);
        if (!minutes) {
          throw ValidationError(
              fmt::format("第{}行基础用时(分)[{}]不是数字，不能导入", row.RowNo, row.BaseMinutes));
        }
        // A known code updates that process and leaves its creator as it was. An empty equipment
        // cell clears its equipment, as joining no ids gives an empty string.
        if (auto it = existing.find(row.Code); it != existing.end()) {
          Process& p = it->second;
          p.name = row.Name;
          p.equipment_ids = joinEquipmentIDList(ids);
          p.base_minutes = *minutes;
          // Runs the save under the row's number, so a failure can be tied to its place in the
          // sheet.
          ucbase::AtRow(row.RowNo, [&] { orm::Save(ctx, tx, p); });
          ++result.updated_count;
        } else {
          Process p;
          p.org_id = in.OrgID;
          p.creator_user_id = creator;
          p.code = row.Code;
          p.name = row.Name;
          p.equipment_ids = joinEquipmentIDList(ids);
          p.base_minutes = *minutes;
          ucbase::AtRow(row.RowNo, [&] { orm::Create(ctx, tx, p); });
          ++result.created_count;
        }
        // Equals created plus updated: three rows with one known code give 1 updated, 2 created, 3
        // imported.
        ++result.imported_count;
      }
      // Comes after the last row but still inside the transaction, so a held refusal raised here
      // also undoes the writes.
      held.Throw();
      return result;
    });
  });
}

}  // namespace tamrel::processcrud
