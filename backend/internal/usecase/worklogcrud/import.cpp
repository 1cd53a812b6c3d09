// The work-log import: the sheet's rows grouped by work date and owner, the people,
// processes and equipment looked up in the registers, then every log written in one
// transaction.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "internal/model/catalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/worklogcrud/import_columns.hpp"
#include "internal/usecase/worklogcrud/month_lock.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {

using decimal::Decimal;
using ucbase::ValidationError;

// The array is written even when there are no dates, so a reader gets an empty list and not an
// absent key. Dates come out in the order ImportWorkLogs collected them, which is their first
// appearance in the sheet and not calendar order.
void WriteJSON(json::Writer& w, const ImportWorkLogsResult& r) {
  w.BeginObject().Member("imported_count", r.imported_count).Member("task_count", r.task_count);
  w.Key("work_dates").BeginArray();
  for (const std::string& d : r.work_dates) w.String(d);
  w.EndArray().EndObject();
}

namespace {

// The placeholders are, in order, the later row, the field label, the later value, the row that
// gave the value first, and that first value. Both setters below pass their arguments in this
// order.
constexpr std::string_view kMergeConflict =
    "第{}行{}[{}]与第{}行[{}]不一致：同一「工作日期 + 责任人」的多行会合并成一张日志，单据头信息必须一致";

// The header fields of one future log, with the row that first gave each a value.
struct workLogImportHeader {
  // An empty string stands for "no row has given this yet", so no separate flag is kept.
  std::string Plan, OrderNumber, ProductCode, ProductName, BatchNo;
  Decimal DevQty;
  std::string TrialPurpose, ProcessRequirements, MaterialRequisition, TrialSituation, WorkContent;
  // The keys are views and own no text. That holds because the labels passed in are string
  // literals, which live as long as the program.
  std::map<std::string_view, int> rows;

  // A blank cell neither sets nor contradicts a field, so a value may stand on whichever row of
  // the group. With "A" on row 3, blank on row 4 and "B" on row 5, row 4 passes and row 5 is
  // refused against row 3.
  void set(int row_no, std::string_view label, std::string* field, const std::string& value) {
    if (value.empty()) return;
    if (field->empty()) {
      *field = value;
      rows[label] = row_no;
      return;
    }
    if (*field != value) {
      throw ValidationError(fmt::format(kMergeConflict, row_no, label, value, rows[label], *field));
    }
  }
  // Same rule as set, with zero in the role of the blank cell: 0, 5, 0 across three rows keeps 5,
  // while 5 then 6 is refused. Negative quantities are refused in buildWorkLogImportGroups before
  // they could be skipped here.
  void setDevQty(int row_no, const Decimal& value) {
    constexpr std::string_view kLabel = "研发数量";
    if (value.Sign() <= 0) return;
    if (DevQty.IsZero()) {
      DevQty = value;
      rows[kLabel] = row_no;
      return;
    }
    if (DevQty != value) {
      throw ValidationError(fmt::format(kMergeConflict, row_no, kLabel, value.ToString(),
                                        rows[kLabel], DevQty.ToString()));
    }
  }
};

// One row of the future log's task list. The raw cells are kept as typed until
// resolveWorkLogImportMasters turns them into ids and register names; an id left unset means the
// cell was blank.
struct importWorkLogTask {
  int RowNo = 0;
  std::string OperatorName;
  uint64_t OperatorMemberID = 0;
  std::string ProcessRaw, EquipmentRaw;
  std::optional<uint64_t> ProcessID;
  std::string Process;
  std::optional<uint64_t> EquipmentID;
  std::string Equipment;
  Decimal DoneQty;
  std::string StartTime, EndTime;
  // Rows read from the sheet have more than zero hours here; zero occurs on the row
  // assignWorkLogImportPrincipal adds for the owner.
  Decimal Hours;
  std::string Content;
};

// One future log: the rows sharing a work date and owner. RowNo is the first sheet row of the
// group and is what refusals about the whole log point at.
struct workLogImportGroup {
  int RowNo = 0;
  std::string WorkDate;
  std::string Owner;
  uint64_t OwnerMemberID = 0;
  std::optional<uint64_t> OwnerUserID;
  workLogImportHeader Header;
  std::vector<importWorkLogTask> Tasks;
};

// Moves the owner's row to the front, naming the owner on the one row without an
// operator, or adding an hour-less row for the owner when no row is theirs.
void assignWorkLogImportPrincipal(workLogImportGroup& g) {
  // The owner's name is never empty, since buildWorkLogImportGroups refuses that, so no task can
  // land in both lists.
  std::vector<size_t> empty, owner;
  for (size_t i = 0; i < g.Tasks.size(); ++i) {
    if (g.Tasks[i].OperatorName.empty()) empty.push_back(i);
    if (g.Tasks[i].OperatorName == g.Owner) owner.push_back(i);
  }
  // One blank operator can be read as the owner; with two there is no telling which row is the
  // owner's, so both row numbers are reported.
  if (empty.size() >= 2) {
    throw ValidationError(fmt::format(
        "第{}行与第{}行操作人员为空：同一张日志最多只能有一行不填操作人员（责任人行），请补全其余行的操作人员",
        g.Tasks[empty[0]].RowNo, g.Tasks[empty[1]].RowNo));
  }
  size_t principal = 0;
  // A blank row stands for the owner only if the owner is not already named on another row;
  // otherwise the sheet would give two candidates for the principal row.
  if (empty.size() == 1) {
    if (!owner.empty()) {
      throw ValidationError(fmt::format(
          "第{}行操作人员为空：同一张日志里已有责任人[{}]的派工行，请补全该行的操作人员",
          g.Tasks[empty[0]].RowNo, g.Owner));
    }
    principal = empty[0];
    g.Tasks[principal].OperatorName = g.Owner;
  } else if (!owner.empty()) {
    // An owner with several rows gets the first as principal; the others stay in place and become
    // collaborator rows.
    principal = owner[0];
  } else {
    importWorkLogTask t;
    // The added row borrows the group's first row number, so a refusal about its operator still
    // points into the sheet.
    t.RowNo = g.RowNo;
    t.OperatorName = g.Owner;
    g.Tasks.push_back(std::move(t));
    principal = g.Tasks.size() - 1;
  }
  // Rotating moves one element to the front and keeps the order of the rest: for A, B, C, D with
  // principal 2 the result is C, A, B, D. buildImportWorkLogTasks relies on this, as it makes
  // index 0 the principal.
  std::rotate(g.Tasks.begin(), g.Tasks.begin() + static_cast<std::ptrdiff_t>(principal),
              g.Tasks.begin() + static_cast<std::ptrdiff_t>(principal) + 1);
}

// Checks the rows one by one and stops at the first bad one, then collects them into groups in
// order of first appearance. Rows of one group need not be adjacent: a date and owner that return
// further down join the group already made.
std::vector<workLogImportGroup> buildWorkLogImportGroups(const std::vector<importWorkLogRow>& rows) {
  std::vector<workLogImportGroup> groups;
  // Holds positions in groups and not pointers, because push_back may move the elements.
  std::map<std::pair<std::string, std::string>, size_t> by_key;
  std::string last_date, last_owner;
  for (const importWorkLogRow& row : rows) {
    const int n = row.RowNo;
    // A blank date or owner takes the last value seen above it, each on its own. After a row with
    // 2024-03-05 and owner A, a row giving just owner B belongs to 2024-03-05 and B.
    if (!row.WorkDateRaw.empty()) last_date = row.WorkDateRaw;
    if (!row.Owner.empty()) last_owner = row.Owner;
    // Because values carry down, these two refusals can fire only above the first row that fills
    // the column.
    if (last_date.empty()) throw ValidationError(fmt::format("第{}行工作日期为空，不能导入", n));
    if (last_owner.empty()) throw ValidationError(fmt::format("第{}行责任人为空，不能导入", n));
    const std::string date = parseImportWorkLogDate(last_date);
    // Plain string comparison orders dates correctly in the YYYY-MM-DD form: "1999-12-31" sorts
    // below the limit and is refused.
    if (date.empty() || date < "2000-01-01") {
      throw ValidationError(
          fmt::format("第{}行工作日期[{}]不是有效日期，请使用 YYYY-MM-DD", n, last_date));
    }
    std::optional<Decimal> hours = parseImportWorkLogDecimal(row.HoursRaw);
    if (!hours) throw ValidationError(fmt::format("第{}行工时[{}]不是有效数字", n, row.HoursRaw));
    if (hours->Sign() <= 0) throw ValidationError(fmt::format("第{}行工时必须大于 0，不能导入", n));
    auto [start, start_ok] = normalizeImportWorkLogClock(row.StartTimeRaw);
    if (!start_ok) {
      throw ValidationError(
          fmt::format("第{}行工作时间起[{}]格式不正确，请使用 HH:mm", n, row.StartTimeRaw));
    }
    auto [end, end_ok] = normalizeImportWorkLogClock(row.EndTimeRaw);
    if (!end_ok) {
      throw ValidationError(fmt::format("第{}行工作时间止[{}]格式不正确，请使用 HH:mm", n, row.EndTimeRaw));
    }
    std::optional<Decimal> done = parseImportWorkLogDecimal(row.DoneQtyRaw);
    if (!done || done->Sign() < 0) {
      throw ValidationError(fmt::format("第{}行报废数量[{}]不是有效的非负数字", n, row.DoneQtyRaw));
    }
    std::optional<Decimal> dev = parseImportWorkLogDecimal(row.DevQtyRaw);
    if (!dev || dev->Sign() < 0) {
      throw ValidationError(fmt::format("第{}行研发数量[{}]不是有效的非负数字", n, row.DevQtyRaw));
    }

    // The key uses the parsed date, so different spellings of one day meet in one group.
    // groups.size() is the position the new group is about to take; if the key exists, try_emplace
    // ignores it and returns the old position.
    auto [it, fresh] = by_key.try_emplace({date, last_owner}, groups.size());
    if (fresh) {
      workLogImportGroup g;
      g.RowNo = n;
      g.WorkDate = date;
      g.Owner = last_owner;
      groups.push_back(std::move(g));
    }
    // Taken after the push_back above, which could have invalidated an earlier reference.
    workLogImportGroup& g = groups[it->second];
    workLogImportHeader& h = g.Header;
    h.set(n, "订单号", &h.OrderNumber, row.OrderNumber);
    h.set(n, "产品编码", &h.ProductCode, row.ProductCode);
    h.set(n, "产品名称", &h.ProductName, row.ProductName);
    h.set(n, "批次号", &h.BatchNo, row.BatchNo);
    h.set(n, "项目阶段", &h.Plan, row.Plan);
    h.set(n, "试制目的", &h.TrialPurpose, row.TrialPurpose);
    h.set(n, "工艺要求", &h.ProcessRequirements, row.ProcessRequirements);
    h.set(n, "材料领用", &h.MaterialRequisition, row.MaterialRequisition);
    h.set(n, "试制情况", &h.TrialSituation, row.TrialSituation);
    h.set(n, "当天工作内容", &h.WorkContent, row.WorkContentRaw);
    h.setDevQty(n, *dev);

    importWorkLogTask t;
    t.RowNo = n;
    t.OperatorName = row.OperatorRaw;
    t.ProcessRaw = row.ProcessRaw;
    t.EquipmentRaw = row.EquipmentRaw;
    t.DoneQty = *done;
    t.StartTime = std::move(start);
    t.EndTime = std::move(end);
    t.Hours = *hours;
    t.Content = formatImportWorkLogContent(row.ContentRaw);
    g.Tasks.push_back(std::move(t));
  }
  // Runs once all rows are in, because the owner's own row may come last in the sheet.
  for (workLogImportGroup& g : groups) assignWorkLogImportPrincipal(g);
  return groups;
}

struct importWorkLogMasterRow {
  uint64_t ID = 0;
  std::string Code, Name;

  // Falls back to the code when the name is blank or only spaces, so the text stored on the task
  // is not empty for an entry found by its code.
  std::string display() const {
    std::string_view name = utils::TrimSpace(Name);
    return std::string(name.empty() ? utils::TrimSpace(Code) : name);
  }
};

// A register looked up by code, else by a name only one of its rows carries.
struct importWorkLogMasterIndex {
  std::string_view label;
  std::string_view hint;
  // The transparent comparator lets resolve search with a string_view without building a string.
  std::map<std::string, importWorkLogMasterRow, std::less<>> byCode;
  std::map<std::string, std::vector<importWorkLogMasterRow>, std::less<>> byName;

  // Codes go first: a cell that equals one row's code and another row's name means the row with
  // that code. The returned reference points into this index, so it must not outlive it.
  const importWorkLogMasterRow& resolve(int row_no, std::string_view cell) const {
    std::string_view text = utils::TrimSpace(cell);
    if (auto it = byCode.find(text); it != byCode.end()) return it->second;
    auto it = byName.find(text);
    if (it == byName.end() || it->second.empty()) {
      throw ValidationError(fmt::format("第{}行{}[{}]不存在，{}", row_no, label, text, hint));
    }
    // A shared name is refused, not settled by order. If P1 and P2 are both named X, the cell "X"
    // fails while "P1" finds its row.
    if (it->second.size() > 1) {
      throw ValidationError(
          fmt::format("第{}行{}[{}]有多条同名记录，请改填{}编号", row_no, label, text, label));
    }
    return it->second.front();
  }
};

importWorkLogMasterIndex newImportWorkLogMasterIndex(std::string_view label, std::string_view hint,
                                                     const std::vector<importWorkLogMasterRow>& rows) {
  importWorkLogMasterIndex idx{label, hint, {}, {}};
  for (const importWorkLogMasterRow& r : rows) {
    // Keys are trimmed here and the cell is trimmed in resolve, so spaces around either do not
    // prevent a match. Blank codes and names are not indexed.
    std::string code(utils::TrimSpace(r.Code)), name(utils::TrimSpace(r.Name));
    if (!code.empty()) idx.byCode.insert_or_assign(std::move(code), r);  // the later row wins
    if (!name.empty()) idx.byName[std::move(name)].push_back(r);
  }
  return idx;
}

// T must have id, code and name columns and an org_id to filter on. The id order decides which row
// wins when two share a code: the one with the higher id.
template <typename T>
std::vector<importWorkLogMasterRow> loadMasterRows(const Ctx& ctx, sql::Executor& ex, uint64_t org_id) {
  std::vector<importWorkLogMasterRow> out;
  for (const T& r :
       orm::From<T>(ctx, ex).Select("id, code, name").Where("org_id = ?", org_id).Order("id asc").Find()) {
    out.push_back({r.id, r.code, r.name});
  }
  return out;
}

importWorkLogMasterIndex loadImportProcessIndex(const Ctx& ctx, sql::Executor& ex, uint64_t org_id) {
  return newImportWorkLogMasterIndex("工序", "请先在「基础资料-工序」中添加",
                                     loadMasterRows<model::Process>(ctx, ex, org_id));
}

importWorkLogMasterIndex loadImportEquipmentIndex(const Ctx& ctx, sql::Executor& ex, uint64_t org_id) {
  return newImportWorkLogMasterIndex("燃动设备", "请先在「基础资料-设备」中添加",
                                     loadMasterRows<model::Equipment>(ctx, ex, org_id));
}

// The enabled accounts of the organisation among the names and ids: their ids, and the
// lowest id per trimmed account name.
struct importOrgUsers {
  std::set<uint64_t> ids;
  std::map<std::string, uint64_t, std::less<>> byName;
};

importOrgUsers loadImportOrgUsers(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                  const std::vector<std::string>& names,
                                  const std::vector<uint64_t>& ids) {
  importOrgUsers out;
  // With nothing to look for there is no valid filter to build, so the query is skipped.
  if (names.empty() && ids.empty()) return out;
  std::string sql =
      "SELECT u.id, TRIM(u.name) AS name FROM users AS u JOIN organization_users AS ou ON "
      "ou.user_id = u.id WHERE ou.org_id = ? AND u.status = ? AND ";
  sql::Args args{org_id, std::string("enabled")};
  // Each list gets its IN clause only when it has entries, so an empty list is never bound. The
  // arguments must be appended in the order of their question marks.
  if (!names.empty() && !ids.empty()) {
    sql += "(TRIM(u.name) IN ? OR u.id IN ?)";
    args.emplace_back(names);
    args.emplace_back(ids);
  } else if (!names.empty()) {
    sql += "TRIM(u.name) IN ?";
    args.emplace_back(names);
  } else {
    sql += "u.id IN ?";
    args.emplace_back(ids);
  }
  sql += " ORDER BY u.id ASC";
  for (const sql::Row& r : ex.Query(ctx, sql, args)) {
    const uint64_t id = r.Get<uint64_t>(0);
    out.ids.insert(id);
    // try_emplace keeps the first entry, and the query sorts by id, which is how the lowest id
    // wins for a shared name.
    out.byName.try_emplace(r.Get<std::string>(1), id);
  }
  return out;
}

// Keeps first-appearance order, which a set would lose; the linear search suits the short lists
// built here.
template <typename T>
void addDistinct(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Replaces the typed names with register entries, in place. People, processes and equipment are
// loaded once for the whole sheet, then each group is resolved in memory.
void resolveWorkLogImportMasters(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                 std::vector<workLogImportGroup>& groups) {
  std::vector<std::string> names;
  for (const workLogImportGroup& g : groups) {
    addDistinct(names, std::string(utils::TrimSpace(g.Owner)));
    for (const importWorkLogTask& t : g.Tasks) addDistinct(names, std::string(utils::TrimSpace(t.OperatorName)));
  }
  const ucbase::MemberDirectory members = ucbase::LoadMemberDirectory(ctx, ex, org_id, {}, names);
  const importWorkLogMasterIndex processes = loadImportProcessIndex(ctx, ex, org_id);
  const importWorkLogMasterIndex equipments = loadImportEquipmentIndex(ctx, ex, org_id);

  std::vector<std::string> account_names;
  std::vector<uint64_t> account_ids;
  for (const workLogImportGroup& g : groups) {
    auto m = members.ByName.find(utils::TrimSpace(g.Owner));
    // An unknown owner is passed over here because the loop below refuses it with its row number.
    if (m == members.ByName.end()) continue;
    addDistinct(account_names, m->second.Name);
    if (m->second.UserID) addDistinct(account_ids, *m->second.UserID);
  }
  const importOrgUsers users = loadImportOrgUsers(ctx, ex, org_id, account_names, account_ids);

  std::vector<std::string> without_account;
  for (workLogImportGroup& g : groups) {
    auto m = members.ByName.find(utils::TrimSpace(g.Owner));
    if (m == members.ByName.end()) {
      throw ValidationError(fmt::format(
          "第{}行责任人[{}]不在本公司研发人员档案中，请先在「基础资料-研发人员」中添加", g.RowNo, g.Owner));
    }
    // From here on Owner is the register's spelling; the account lookup below and the duplicate
    // check by name both depend on it.
    g.Owner = m->second.Name;
    g.OwnerMemberID = m->second.ID;
    // The account linked to the member is preferred, but only if it is enabled in this
    // organisation. If the link is absent or its account is not in the set, an enabled account
    // with the same name is used.
    if (m->second.UserID && users.ids.contains(*m->second.UserID)) {
      g.OwnerUserID = m->second.UserID;
    } else if (auto u = users.byName.find(g.Owner); u != users.byName.end()) {
      g.OwnerUserID = u->second;
    } else {
      // Collected instead of thrown at once, so one message can name all owners without an
      // account.
      addDistinct(without_account, g.Owner);
    }
    for (importWorkLogTask& t : g.Tasks) {
      auto op = members.ByName.find(utils::TrimSpace(t.OperatorName));
      if (op == members.ByName.end()) {
        throw ValidationError(fmt::format(
            "第{}行操作人员[{}]不在本公司研发人员档案中，请先在「基础资料-研发人员」中添加", t.RowNo,
            t.OperatorName));
      }
      t.OperatorName = op->second.Name;
      t.OperatorMemberID = op->second.ID;
      // Process and equipment are optional: a blank cell leaves the id unset and the text empty,
      // and only a filled cell must match the register.
      if (!t.ProcessRaw.empty()) {
        const importWorkLogMasterRow& p = processes.resolve(t.RowNo, t.ProcessRaw);
        t.ProcessID = p.ID;
        t.Process = p.display();
      }
      if (!t.EquipmentRaw.empty()) {
        const importWorkLogMasterRow& e = equipments.resolve(t.RowNo, t.EquipmentRaw);
        t.EquipmentID = e.ID;
        t.Equipment = e.display();
      }
    }
  }
  if (!without_account.empty()) {
    std::string joined;
    for (const std::string& n : without_account) joined += (joined.empty() ? "" : "、") + n;
    throw ValidationError(fmt::format(
        "责任人[{}]没有本公司可用的登录账号，不能导入；请先在「系统管理-用户管理」中创建账号并加入本公司（账号的「姓名」与研发人员一致）后再导入",
        joined));
  }
}

// Locks the project row until the transaction ends, so two imports into one project take turns.
// The duplicate check must come after it, or both could find no existing log and write the same
// date and owner.
void lockWorkLogImportProject(const Ctx& ctx, sql::Tx& tx, uint64_t project_id) {
  orm::From<model::Project>(ctx, tx).Select("id").Where("id = ?", project_id).ForUpdate().First();
}

// Refuses the first group whose date and owner already have a log in the project.
void assertWorkLogImportNotDuplicated(const Ctx& ctx, sql::Tx& tx, uint64_t project_id,
                                      const std::vector<workLogImportGroup>& groups) {
  // Logs whose principal task has a member id are indexed by that id; the rest by name, for want
  // of anything better.
  std::map<std::pair<std::string, uint64_t>, std::string> by_member;
  std::map<std::pair<std::string, std::string>, std::string> by_name;
  // The LEFT JOIN keeps logs that have no principal task; their operator columns are null and the
  // creator's name is used below.
  const sql::Rows rows = tx.Query(
      ctx,
      "SELECT w.code, w.work_date, w.creator, t.operator, t.operator_member_id FROM work_logs AS w "
      "LEFT JOIN work_log_tasks AS t ON t.work_log_id = w.id AND t.duty_type = ? "
      "WHERE w.project_id = ? ORDER BY w.id, t.id",
      {std::string(kDutyPrincipal), project_id});
  for (const sql::Row& r : rows) {
    const std::string code = r.Get<std::optional<std::string>>(0).value_or("");
    const std::string stored(utils::TrimSpace(r.Get<std::optional<std::string>>(1).value_or("")));
    std::string date = parseImportWorkLogDate(stored);
    // A stored date that does not parse, or lies before 2000, is kept as its raw text.
    if (date.empty() || date < "2000-01-01") date = stored;
    const std::optional<uint64_t> member = r.Get<std::optional<uint64_t>>(4);
    if (!date.empty() && member && *member > 0) {
      by_member[{date, *member}] = code;
      // A log with a member id is not indexed by name as well, so a namesake with another member
      // id is not mistaken for its owner.
      continue;
    }
    std::string name(utils::TrimSpace(r.Get<std::optional<std::string>>(3).value_or("")));
    if (name.empty()) name = utils::TrimSpace(r.Get<std::optional<std::string>>(2).value_or(""));
    // Without a date or a name there is nothing to compare with, so such a log takes no part in
    // the check.
    if (date.empty() || name.empty()) continue;
    by_name[{date, name}] = code;
  }
  for (const workLogImportGroup& g : groups) {
    const std::string* code = nullptr;
    // The member id is tried first, the name only when no log carries that id on that date.
    if (auto it = by_member.find({g.WorkDate, g.OwnerMemberID}); it != by_member.end()) {
      code = &it->second;
    } else if (auto jt = by_name.find({g.WorkDate, g.Owner}); jt != by_name.end()) {
      code = &jt->second;
    }
    if (code == nullptr) continue;
    throw ValidationError(fmt::format(
        "第{}行 工作日期 {} 责任人 {} 在该项目已有研发日志[{}]，不能重复导入；该单据在 {} 年，把列表年份切到该年份或「全部年份」即可看到，如需调整请直接打开原单据",
        g.RowNo, g.WorkDate, g.Owner, *code, g.WorkDate.substr(0, 4)));
  }
}

// Makes exactly one row per task in the same order; the error handling in ImportWorkLogs uses a
// position in this list to find the sheet row. log_id must come from a log already created.
std::vector<model::WorkLogTask> buildImportWorkLogTasks(uint64_t log_id, const workLogImportGroup& g) {
  std::vector<model::WorkLogTask> out;
  out.reserve(g.Tasks.size());
  for (size_t i = 0; i < g.Tasks.size(); ++i) {
    const importWorkLogTask& t = g.Tasks[i];
    model::WorkLogTask row;
    row.work_log_id = log_id;
    row.seq = static_cast<int>(i) + 1;
    // Position alone decides the duty, so assignWorkLogImportPrincipal must have run first.
    row.duty_type = i == 0 ? kDutyPrincipal : kDutyCollaborator;
    row.operator_name = t.OperatorName;
    row.operator_member_id = t.OperatorMemberID;
    row.process_id = t.ProcessID;
    row.process = t.Process;
    row.equipment_id = t.EquipmentID;
    row.equipment = t.Equipment;
    row.done_qty = t.DoneQty;
    row.start_time = t.StartTime;
    row.end_time = t.EndTime;
    row.hours = t.Hours;
    row.content = t.Content;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Parsing, grouping and register lookups run before the transaction, so a faulty sheet is refused
// before a lock is taken or a number drawn. Locks, the checks against stored logs, numbering and
// inserts then share one transaction: either every log goes in or none does.
ImportWorkLogsResult WorkLogCrud::ImportWorkLogs(const Ctx& ctx, const ImportWorkLogsInput& in) {
  sql::DB& db = db_;
  ucbase::ValidateImportInput(in.OrgID, in.FileBytes);
  if (in.ProjectID == 0) throw ValidationError("未指定项目，无法导入");
  ucbase::LengthRefusal held;
  const std::vector<importWorkLogRow> rows = parseWorkLogWorkbook(in.FileBytes, &held);
  return held.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");
    std::vector<workLogImportGroup> groups = buildWorkLogImportGroups(rows);
    resolveWorkLogImportMasters(ctx, db, in.OrgID, groups);

    std::vector<std::string> dates;
    // Each day is listed once, both for the month check and for the result.
    for (const workLogImportGroup& g : groups) addDistinct(dates, g.WorkDate);

    ImportWorkLogsResult result;
    // The body may run more than once, so it only reads groups and dates, which were prepared
    // outside.
    ucbase::RetryOnDuplicate([&] {
      // Starts each attempt from zero; otherwise logs counted before a rolled-back attempt failed
      // would be counted again.
      result = {};
      // The RZ numbers are drawn ahead: the numbering is locked while they are drawn, not
      // while the logs go in.
      ucbase::CodeBlock numbering(db, model::WorkLog::Schema(), std::string(kCodePrefix),
                                  std::nullopt);
      db.Transaction(ctx, [&](sql::Tx& tx) {
        // Both locks come before the checks, so what the checks find still holds when the logs are
        // written. Keep the order project, then organisation: code taking the same two locks the
        // other way round could deadlock with this.
        lockWorkLogImportProject(ctx, tx, in.ProjectID);
        lockOrganization(ctx, tx, in.OrgID);
        assertWorkLogImportNotDuplicated(ctx, tx, in.ProjectID, groups);
        assertProjectMonthsUnlocked(ctx, tx, in.ProjectID, dates);
        // A length refusal held since parsing is raised only here, after the duplicate and month
        // checks, so those are reported ahead of it, and before any number is drawn.
        held.Throw();
        std::vector<ucbase::CodeBlockRow> numbered;
        numbered.reserve(groups.size());
        // One entry per group in group order, so that codes[i] below belongs to groups[i]. The
        // year comes from the work date, not from the day of the import.
        for (const workLogImportGroup& g : groups) numbered.push_back({workLogCodeYear(g.WorkDate), ""});
        const std::vector<std::string> codes = numbering.Draw(ctx, tx, numbered);
        for (size_t i = 0; i < groups.size(); ++i) {
          const workLogImportGroup& g = groups[i];
          const workLogImportHeader& h = g.Header;
          model::WorkLog log;
          log.project_id = in.ProjectID;
          log.template_key = in.TemplateKey;
          // Set for every group by now, as resolveWorkLogImportMasters refuses the import if an
          // owner has no account.
          log.creator_user_id = g.OwnerUserID;
          log.creator = g.Owner;
          log.work_date = g.WorkDate;
          log.plan = h.Plan;
          log.order_numbers = normalizeOrderNumber(h.OrderNumber);
          log.product_code = h.ProductCode;
          log.product_name = h.ProductName;
          log.batch_no = h.BatchNo;
          log.dev_qty = h.DevQty;
          log.work_content = h.WorkContent;
          log.trial_purpose = h.TrialPurpose;
          log.process_requirements = h.ProcessRequirements;
          log.material_requisition = h.MaterialRequisition;
          log.trial_situation = h.TrialSituation;
          log.code = codes[i];
          // Ties a failure of this insert to the group's first row. The insert has to precede the
          // tasks, which need log.id.
          ucbase::AtRow(g.RowNo, [&] { orm::Create(ctx, tx, log); });
          std::vector<model::WorkLogTask> tasks = buildImportWorkLogTasks(log.id, g);
          try {
            createWorkLogTasks(ctx, tx, tasks);
          } catch (const orm::ValueTooLong& e) {
            // a task added for the owner carries no row of its own: the group's
            const int row = g.Tasks[e.index()].RowNo;
            throw ucbase::RowTooLong(row != 0 ? row : g.RowNo, e.column());
          }
          result.imported_count++;
          // Rows added for owners are counted too: a sheet with a single row by another operator
          // gives one log and two tasks.
          result.task_count += static_cast<int64_t>(tasks.size());
        }
      });
      // Reached only after the transaction has returned; an exception from it skips this line.
      numbering.Release(ctx);
    });
    // Moved only after the retries are over, because each attempt passes dates to the month check.
    result.work_dates = std::move(dates);
    return result;
  });
}

}  // namespace tamrel::worklogcrud
