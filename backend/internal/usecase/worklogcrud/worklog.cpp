// The work log itself: list and read with rows and signer state, create with its RZ
// number, update, delete, effect, uneffect and the snapshot address.
#include "internal/usecase/ucbase/worklog.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "internal/model/identity.hpp"
#include "internal/usecase/membercrud/membercrud.hpp"
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/usecase/ucbase/batches.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

using model::WorkLog;
using model::WorkLogTask;
using ucbase::ValidationError;

// Row number in messages: the entered seq, or the 1-based position when there is none.
int rowNumber(const WorkLogTaskInput& t, size_t index) {
  // Zero and negative values count as not entered: seq 0 at index 2 is reported as row 3.
  return t.seq > 0 ? t.seq : static_cast<int>(index + 1);
}

// Attaches every log's rows (by work_log_id, seq) with one query.
void attachTasks(const Ctx& ctx, sql::Executor& ex, std::vector<WorkLog>& logs) {
  // With no logs there are no ids to ask for, so the query with its IN list is skipped.
  if (logs.empty()) return;
  std::vector<uint64_t> ids;
  std::map<uint64_t, size_t> index;
  for (size_t i = 0; i < logs.size(); ++i) {
    ids.push_back(logs[i].id);
    index[logs[i].id] = i;
    // Rows are appended below, so whatever the record already held is dropped first; otherwise a
    // second call would double them.
    logs[i].tasks.clear();
  }
  // The id breaks ties, so rows that share a seq still come back in a stable order.
  for (WorkLogTask& t : orm::From<WorkLogTask>(ctx, ex)
                             .Where("work_log_id IN ?", ids)
                             .Order("work_log_id asc, seq asc, id asc")
                             .Find()) {
    auto it = index.find(t.work_log_id);
    if (it != index.end()) logs[it->second].tasks.push_back(std::move(t));
  }
}

// Attaches the signers' state from the live sign tokens, with one query.
void attachSigners(const Ctx& ctx, sql::Executor& ex, std::vector<WorkLog>& logs,
                   bool with_signatures) {
  // Must run after attachTasks: the signers are derived from l.tasks, and a log without its rows
  // would report zero signers.
  if (logs.empty()) return;
  std::vector<uint64_t> ids;
  for (const WorkLog& l : logs) ids.push_back(l.id);
  // Per log and exact signer name, the newest live token.
  std::map<std::pair<uint64_t, std::string>, model::UserSignToken> live;
  for (model::UserSignToken& t :
       orm::From<model::UserSignToken>(ctx, ex)
           .Where("target_type = ?", std::string(signtoken::kTargetWorkLog))
           .Where("target_id IN ?", ids)
           .Where("revoked_at IS NULL")
           .Order("id asc")
           .Find()) {
    // Rows arrive by ascending id, so a later one overwrites an earlier: of live tokens 5 and 9
    // for one signer, 9 stays. The name is copied into the key before the row is moved, since the
    // move happens only in the assignment.
    live[{t.target_id, t.signer_name}] = std::move(t);
  }
  for (WorkLog& l : logs) {
    l.signer_total = 0;
    l.signer_signed = 0;
    l.signatures.clear();
    l.unsigned_signers.clear();
    // After this loop signer_total equals signer_signed plus the size of unsigned_signers. Expiry
    // plays no part: a link that ran out unused is simply unsigned, and one that was used in time
    // stays signed.
    for (const std::string& name : ucbase::WorkLogSigners(l.tasks)) {
      ++l.signer_total;
      auto it = live.find({l.id, name});
      if (it == live.end() || !it->second.used_at) {
        l.unsigned_signers.push_back(name);
        continue;
      }
      ++l.signer_signed;
      // A signer whose token has no stored signature is counted but adds no entry, so signatures
      // can be shorter than signer_signed. Without with_signatures the list stays empty and the
      // counts are still right.
      if (with_signatures && !it->second.signature.empty()) {
        l.signatures.push_back({name, it->second.signature, it->second.used_at});
      }
    }
  }
}

// An empty id together with an empty name stands for no known creator.
struct Creator {
  std::optional<uint64_t> id;
  std::string name;
};

// The session user as creator: none for 0; a missing user is "record not found".
Creator resolveCreator(const Ctx& ctx, sql::Executor& ex, uint64_t user_id) {
  if (user_id == 0) return {};
  const model::User u = orm::From<model::User>(ctx, ex)
                            .Select("id, name, account")
                            .Where("id = ?", user_id)
                            .First();
  // Falls back to the account when the user has no name.
  return {u.id, u.name.empty() ? u.account : u.name};
}

// The header fields that create and update take from the input.
void applyHeader(WorkLog& log, const WorkLogInput& in) {
  // The date is set here because applyContentFields leaves it alone. Project, code, status and
  // template are not touched by either, so an update keeps them.
  log.work_date = in.work_date;
  applyContentFields(log, in, normalizeOrderNumber(in.order_numbers));
}

// The row id and the times stay unset: each result is a new row, stamped later in
// createWorkLogTasks. Operator name and duty are copied as they are, so normalizeTaskOperators has
// to run on the input first.
WorkLogTask toTask(uint64_t log_id, const WorkLogTaskInput& in) {
  WorkLogTask t;
  t.work_log_id = log_id;
  t.seq = in.seq;
  t.process_id = in.process_id;
  t.process = in.process;
  t.equipment_id = in.equipment_id;
  t.equipment = in.equipment;
  t.done_qty = in.done_qty;
  t.start_time = in.start_time;
  t.end_time = in.end_time;
  t.hours = in.hours;
  t.operator_member_id = in.operator_member_id;
  t.operator_name = in.operator_name;
  t.duty_type = in.duty_type;
  t.content = in.content;
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared pieces

void applyContentFields(WorkLog& log, const WorkLogInput& in, std::string order_number) {
  // Blank input values overwrite stored ones as well, so the caller must pass the full content and
  // not just the changed fields. The order number comes separately because it is expected to be
  // normalized already.
  log.plan = in.plan;
  log.order_numbers = std::move(order_number);
  log.product_id = in.product_id;
  log.product_code = in.product_code;
  log.product_name = in.product_name;
  log.batch_no = in.batch_no;
  log.dev_qty = in.dev_qty;
  log.work_content = in.work_content;
  log.trial_purpose = in.trial_purpose;
  log.process_requirements = in.process_requirements;
  log.material_requisition = in.material_requisition;
  log.trial_situation = in.trial_situation;
}

// Keeps the first line that is not blank, trimmed, and drops the rest: " \n PO-7 \nPO-8" gives
// "PO-7". Text with no such line gives an empty string.
std::string normalizeOrderNumber(std::string_view text) {
  size_t start = 0;
  // A start equal to the size is still valid and yields an empty last line. After that line start
  // becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utils::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return "";
}

// Takes the year from the first four characters: "2025-01-10" builds 2, 20, 202, 2025. A short
// text, a non-digit as in "25-1-1", or a year below 2000 falls back to the current year, so a
// malformed date raises no error here.
int workLogCodeYear(std::string_view work_date) {
  std::string_view d = utils::TrimSpace(work_date);
  if (d.size() >= 4) {
    int year = 0;
    bool digits = true;
    for (char ch : d.substr(0, 4)) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      year = year * 10 + (ch - '0');
    }
    if (digits && year >= 2000 && year <= 9999) return year;
  }
  return ucbase::CurrentYear();
}

void normalizeTaskOperators(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                            std::vector<WorkLogTaskInput>& tasks) {
  // Negative hours would lower the day's booked total and let other logs past the budget.
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].hours.Sign() < 0) {
      throw ValidationError(fmt::format("第 {} 行工时不能小于 0", rowNumber(tasks[i], i)));
    }
  }
  // Rows with zero hours may stay without an operator, and a typed name is kept even if the row
  // also has a member id.
  auto needs_operator = [](const WorkLogTaskInput& t) {
    return !t.hours.IsZero() && utils::TrimSpace(t.operator_name).empty();
  };
  std::vector<uint64_t> ids;
  for (const WorkLogTaskInput& t : tasks) {
    if (needs_operator(t) && t.operator_member_id) ids.push_back(*t.operator_member_id);
  }
  std::map<uint64_t, std::string> names;
  // One lookup serves all rows that lack a name; it is skipped when none of them has a member id.
  if (!ids.empty()) names = membercrud::FindMemberNamesByIDs(ctx, ex, org_id, ids);
  for (size_t i = 0; i < tasks.size(); ++i) {
    WorkLogTaskInput& t = tasks[i];
    if (!needs_operator(t)) continue;
    const int row = rowNumber(t, i);
    const std::string hours = t.hours.ToFixed(2);
    // Hours with neither a name nor a member id cannot be booked to anyone, so the save is refused
    // and the message names the row.
    if (!t.operator_member_id) {
      throw Error(kErrOperatorRequired, fmt::format("{}（第 {} 行 {}h 没有填写操作人员）",
                                                    kErrOperatorRequired.text, row, hours));
    }
    auto it = names.find(*t.operator_member_id);
    // An id without a match and a member with an empty name end the same way, since both would
    // leave the hours without a person.
    if (it == names.end() || it->second.empty()) {
      throw Error(kErrOperatorRequired,
                  fmt::format("{}（第 {} 行 {}h 关联的研发人员不存在或不属于当前公司）",
                              kErrOperatorRequired.text, row, hours));
    }
    // The register's name, kept as far as the task's column holds it.
    t.operator_name = orm::FitText(WorkLogTask::Schema().Get("operator"), it->second);
  }
  // Whatever duty the input carried is replaced. Position in the list decides, not seq: the first
  // row becomes the principal and the others collaborators.
  for (size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].duty_type = std::string(i == 0 ? kDutyPrincipal : kDutyCollaborator);
  }
}

void createWorkLogTasks(const Ctx& ctx, sql::Tx& tx, std::vector<WorkLogTask>& rows) {
  // The row count below also serves as the batch size, so an empty list has to leave before a
  // batch size of 0 is passed.
  if (rows.empty()) return;
  // Read once, so the rows saved together carry the same time.
  const orm::Time now = orm::Now();
  for (WorkLogTask& t : rows) {
    t.created_at = now;
    t.updated_at = now;
  }
  orm::CreateBatch(ctx, tx, rows, rows.size());
}

std::vector<WorkLogTask> replaceTasks(const Ctx& ctx, sql::Tx& tx, uint64_t log_id,
                                      const std::vector<WorkLogTaskInput>& tasks) {
  // Rows are not matched with the old ones but deleted and inserted anew, so task ids do not
  // survive an update. This runs on the caller's transaction, so a failed insert also brings the
  // old rows back. For a log just created the delete finds nothing.
  orm::From<WorkLogTask>(ctx, tx).Where("work_log_id = ?", log_id).Delete();
  std::vector<WorkLogTask> rows;
  rows.reserve(tasks.size());
  for (const WorkLogTaskInput& in : tasks) rows.push_back(toTask(log_id, in));
  createWorkLogTasks(ctx, tx, rows);
  return rows;
}

std::string nextWorkLogCode(const Ctx& ctx, sql::Executor& ex, int year) {
  return ucbase::NextCodeForYear<WorkLog>(ctx, ex, kCodePrefix, std::nullopt, year);
}

void lockOrganization(const Ctx& ctx, sql::Tx& tx, std::optional<uint64_t> org_id) {
  ucbase::LockOrganization(ctx, tx, org_id);
}

// ---------------------------------------------------------------------------------------
// Reads

std::vector<WorkLog> WorkLogCrud::ListWorkLogs(const Ctx& ctx, uint64_t project_id,
                                               std::string_view prefix) {
  // Collects a copy of each log, so the full result is in memory here; a caller that can work log
  // by log uses EachWorkLog directly.
  std::vector<WorkLog> logs;
  EachWorkLog(ctx, project_id, prefix, [&](const WorkLog& l) { logs.push_back(l); });
  return logs;
}

void WorkLogCrud::EachWorkLog(const Ctx& ctx, uint64_t project_id, std::string_view prefix,
                              const std::function<void(const WorkLog&)>& fn, size_t page_rows) {
  // Newest first, a batch at a time: a project's year of logs and their tasks is never
  // held whole.
  auto q = orm::From<WorkLog>(ctx, db_).Select("id, work_date").Where("project_id = ?", project_id);
  // A prefix such as "2025-01" selects the days of that month; an empty one applies no date
  // filter.
  if (!prefix.empty()) q.Where("work_date LIKE ?", std::string(prefix) + "%");
  // The ids are taken first and the logs are then loaded from that list, so a log added during the
  // run does not shift later batches.
  const ucbase::ListIds listed = ucbase::TakeListIds(q, "work_date desc, id desc");
  ucbase::EachOfIds<WorkLog>(
      ctx, listed.ids, page_rows,
      [&](const std::vector<uint64_t>& ids) {
        // This query sets no order of its own. The listed ids carry it, and the id accessor passed
        // below lets a loaded row be matched to its place.
        std::vector<WorkLog> batch = orm::From<WorkLog>(ctx, db_).Where("id IN ?", ids).Find();
        attachTasks(ctx, db_, batch);
        // Signature images are left out of lists; the signer counts are still filled.
        attachSigners(ctx, db_, batch, false);
        return batch;
      },
      [](const WorkLog& l) { return l.id; }, fn);
}

WorkLog WorkLogCrud::findWorkLog(const Ctx& ctx, uint64_t id, bool with_signatures) {
  // Wrapped in a vector of one so that the batch helpers can be reused. A missing id throws from
  // First before they run.
  std::vector<WorkLog> one{orm::From<WorkLog>(ctx, db_).Where("id = ?", id).First()};
  attachTasks(ctx, db_, one);
  attachSigners(ctx, db_, one, with_signatures);
  // front() returns a reference, so without the move the log and its rows would be copied.
  return std::move(one.front());
}

WorkLog WorkLogCrud::FindWorkLog(const Ctx& ctx, uint64_t id) { return findWorkLog(ctx, id, true); }

std::optional<uint64_t> WorkLogCrud::CreatorUserID(const Ctx& ctx, uint64_t id) {
  return ucbase::CreatorUserID(ctx, db_, "work_logs", id);
}

WorkLogMonthLock WorkLogCrud::GetWorkLogMonthLock(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                  std::string_view month) {
  // The namespace is needed: inside the class the bare name would find this member and not the
  // free function.
  return worklogcrud::GetWorkLogMonthLock(ctx, db_, org_id, month);
}

// ---------------------------------------------------------------------------------------
// Writes

WorkLog WorkLogCrud::CreateWorkLog(const Ctx& ctx, uint64_t project_id,
                                   std::optional<uint64_t> org_id, uint64_t user_id,
                                   const WorkLogInput& input) {
  // A locked month is refused before names are resolved or a number is drawn.
  assertProjectMonthsUnlocked(ctx, db_, project_id, {input.work_date});
  // A working copy, because normalizing fills in operator names and replaces duties while the
  // caller's input is const.
  WorkLogInput in = input;
  normalizeTaskOperators(ctx, db_, org_id, in.tasks);
  const Creator creator = resolveCreator(ctx, db_, user_id);

  WorkLog header;
  // A new log starts as a draft whatever the input says; EffectWorkLog changes that later.
  header.status = std::string(kStatusDraft);
  header.project_id = project_id;
  header.template_key = in.template_key;
  header.creator_user_id = creator.id;
  header.creator = creator.name;
  applyHeader(header, in);
  // The year comes from the work date and not from the day of entry, so a log dated 2024-12-31 but
  // entered in 2025 is numbered under 2024.
  const int year = workLogCodeYear(in.work_date);

  // The retry wraps the whole transaction, so a duplicate number abandons that attempt and the
  // next one begins a new transaction and draws again.
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      // Taken before the day's hours are read, so two saves for one organization cannot both check
      // the budget against the same old total.
      lockOrganization(ctx, tx, org_id);
      // Drawn before anything is read: the numbering's lock comes before the
      // transaction's first read (why: ucbase::LockNumbering).
      WorkLog log = header;  // a fresh record on every try
      log.code = nextWorkLogCode(ctx, tx, year);
      // Checked before the insert; the last argument is 0 because the new log has no id yet, where
      // UpdateWorkLog passes its own.
      assertDailyHourBudgets(dailyPeople(ctx, tx, org_id, in.work_date, 0), in.work_date, in.tasks);
      orm::Create(ctx, tx, log);
      // Has to follow Create, which supplies the id that the task rows refer to.
      log.tasks = replaceTasks(ctx, tx, log.id, in.tasks);
      return log;
    });
  });
}

WorkLog WorkLogCrud::UpdateWorkLog(const Ctx& ctx, uint64_t id, std::optional<uint64_t> org_id,
                                   uint64_t user_id, const WorkLogInput& input) {
  const WorkLog current =
      orm::From<WorkLog>(ctx, db_).Select("id, status").Where("id = ?", id).First();
  // An early refusal that saves the name lookup and the transaction. It does not replace the check
  // under the row lock below, since the log may become effective in between.
  if (current.status == kStatusEffective) throw Error(kErrWorkLogImmutable);
  WorkLogInput in = input;
  normalizeTaskOperators(ctx, db_, org_id, in.tasks);

  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    lockOrganization(ctx, tx, org_id);
    // The log is read again in full and held, so the status checked next cannot change before the
    // save.
    WorkLog log = orm::From<WorkLog>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    if (log.status == kStatusEffective) throw Error(kErrWorkLogImmutable);
    // Both dates count: moving a log from 2025-01-31 to 2025-02-01 changes January and February.
    // It must come before applyHeader, which overwrites the old date. The log keeps its code even
    // if the new date falls in another year.
    assertProjectMonthsUnlocked(ctx, tx, log.project_id, {log.work_date, in.work_date});
    assertDailyHourBudgets(dailyPeople(ctx, tx, org_id, in.work_date, id), in.work_date, in.tasks);
    applyHeader(log, in);
    // Fills whichever part of the creator is missing and leaves a known one alone, so editing does
    // not change who created the log. With user id 0 the gaps remain.
    if (!log.creator_user_id || log.creator.empty()) {
      const Creator creator = resolveCreator(ctx, tx, user_id);
      if (!log.creator_user_id) log.creator_user_id = creator.id;
      if (log.creator.empty()) log.creator = creator.name;
    }
    orm::Save(ctx, tx, log);
    log.tasks = replaceTasks(ctx, tx, log.id, in.tasks);
    return log;
  });
}

void WorkLogCrud::DeleteWorkLog(const Ctx& ctx, const std::vector<uint64_t>& ids) {
  // An empty list is no error and returns before the final delete, which would report that nothing
  // was found.
  if (ids.empty()) return;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Locked for the rest of the transaction, so none of these logs can become effective between
    // the check and the delete.
    const std::vector<WorkLog> logs =
        orm::From<WorkLog>(ctx, tx).Where("id IN ?", ids).ForUpdate().Find();
    for (const WorkLog& l : logs) {
      // One effective log refuses the whole request; the drafts listed with it stay as well.
      if (l.status == kStatusEffective) throw Error(kErrWorkLogImmutable);
    }
    assertWorkLogsUnlocked(ctx, tx, logs);
    // Task rows go before their logs, so no row refers to a log that is already gone.
    orm::From<WorkLogTask>(ctx, tx).Where("work_log_id IN ?", ids).Delete();
    orm::From<WorkLog>(ctx, tx).Where("id IN ?", ids).DeleteOrNotFound();
  });
}

WorkLog WorkLogCrud::EffectWorkLog(const Ctx& ctx, uint64_t id) {
  return mutateWorkLogWithLock(ctx, db_, id, [](WorkLog& log) {
    // Making an effective log effective again is an error and not a silent success, so a repeated
    // request is visible to the caller.
    if (log.status == kStatusEffective) throw Error(kErrWorkLogAlreadyEffective);
    log.status = std::string(kStatusEffective);
  });
}

WorkLog WorkLogCrud::UneffectWorkLog(const Ctx& ctx, uint64_t id) {
  return mutateWorkLogWithLock(ctx, db_, id, [](WorkLog& log) {
    if (log.status != kStatusEffective) throw Error(kErrWorkLogAlreadyDraft);
    log.status = std::string(kStatusDraft);
    // The snapshot shows the log as it was when effective. As a draft it can be edited again, so
    // the old picture no longer belongs to it.
    log.snapshot_url.clear();
  });
}

WorkLog WorkLogCrud::SaveSnapshot(const Ctx& ctx, uint64_t id, std::string_view snapshot_url) {
  return ucbase::MutateByID<WorkLog>(ctx, db_, id, [&](WorkLog& log) {
    // Drafts are refused, which fits with UneffectWorkLog clearing the address on the way back to
    // draft.
    if (log.status != kStatusEffective) throw Error(kErrWorkLogNotEffective);
    log.snapshot_url = std::string(snapshot_url);
  });
}

// ---------------------------------------------------------------------------------------
// The printed sheet's header

void WriteJSON(json::Writer& w, const WorkLogSheet& s) {
  // Blank fields are written too, so a reader finds the same five keys for any sheet.
  w.BeginObject()
      .Member("company_name", s.company_name)
      .Member("project_code", s.project_code)
      .Member("project_name", s.project_name)
      .Member("order_numbers", s.order_numbers)
      .Member("reporter", s.reporter)
      .EndObject();
}

// Takes the trimmed name of the first principal row that has one: " A " gives "A". If the
// principal rows are blank or there are none, the creator's name is used, which may itself be
// empty.
std::string WorkLogReporter(const WorkLog& log) {
  for (const WorkLogTask& t : log.tasks) {
    if (t.duty_type != kDutyPrincipal) continue;
    std::string_view op = utils::TrimSpace(t.operator_name);
    if (!op.empty()) return std::string(op);
  }
  return log.creator;
}

// Throws when the project does not exist, and *out then keeps its former value because the
// assignment is not reached.
void WorkLogCrud::Project(const Ctx& ctx, uint64_t project_id, model::Project* out) {
  *out = orm::From<model::Project>(ctx, db_).Where("id = ?", project_id).First();
}

std::string WorkLogCrud::OrganizationName(const Ctx& ctx, uint64_t org_id) {
  return orm::From<model::Organization>(ctx, db_)
      .Select("id, name")
      .Where("id = ?", org_id)
      .First()
      .name;
}

// The company name is settled in steps: the organization's name, then the project's apply_unit,
// then "-". A deleted project therefore still gives a printable sheet, with blank project fields
// and "-" as the company.
WorkLogSheet WorkLogCrud::workLogSheet(const Ctx& ctx, const WorkLog& log) {
  WorkLogSheet s;
  s.order_numbers = log.order_numbers;
  model::Project p;
  bool found = true;
  try {
    Project(ctx, log.project_id, &p);
  } catch (const std::exception& e) {
    // A missing project is tolerated, but other failures such as a lost connection go on to the
    // caller with their original type.
    if (!errors::Is(e, orm::kErrRecordNotFound)) throw;
    found = false;
  }
  if (found) {
    s.project_code = p.code;
    s.project_name = p.name;
    // An organization id of 0 is treated like none, so no lookup is made for it.
    if (p.org_id && *p.org_id != 0) {
      try {
        s.company_name = OrganizationName(ctx, *p.org_id);
      } catch (const std::exception&) {
        s.company_name.clear();  // the project's own unit stands in
      }
    }
    if (s.company_name.empty()) s.company_name = p.apply_unit;
  }
  // Reached with an empty name when the project was not found or when its apply_unit is blank too.
  if (s.company_name.empty()) s.company_name = "-";
  s.reporter = WorkLogReporter(log);
  return s;
}

}  // namespace tamrel::worklogcrud
