#pragma once
// Daily R&D work logs of a project: the header and its task rows, numbered RZ-YYYY-NN
// over all organisations, kept within each person's attendance hours of the day and out
// of months closed by a stored labour-cost report, made effective, signed on phones by
// every operator, imported from a dispatch sheet, and completed in closed months by the
// improve edit that never touches hours.
//
//   worklogcrud::WorkLogCrud logs(db);
//   model::WorkLog log = logs.CreateWorkLog(ctx, project_id, org_id, user_id, in);
//   // Error(kErrDailyHoursExceeded) "当天研发工时合计超过考勤工时（张三 工作日期 …）"
//
// Writes of one organisation's logs (create, update, import) take the organisation's
// row first inside their transaction, so that one day's hour budget is read and booked
// by one request at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/sign_token.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/worklogcrud/month_lock.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::worklogcrud {

// ---------------------------------------------------------------------------------------
// Fixed errors, compared by identity; details are added in full-width parentheses.
// kErrMonthLocked is in month_lock.hpp.

inline const ErrorKind kErrWorkLogImmutable{"已生效单据不能修改"};
inline const ErrorKind kErrWorkLogAlreadyEffective{"单据已生效"};
inline const ErrorKind kErrWorkLogAlreadyDraft{"单据已是草稿"};
inline const ErrorKind kErrWorkLogNotEffective{"单据未生效，不能保存底图"};
inline const ErrorKind kErrSignerNotListed{"该签字人不在本单据的研发人员名单内"};
inline const ErrorKind kErrNoDailyAttendance{"工作日期当天缺少考勤记录"};
inline const ErrorKind kErrDailyHoursExceeded{"当天研发工时合计超过考勤工时"};
inline const ErrorKind kErrOperatorRequired{"有工时的派工行必须填写操作人员"};
inline const ErrorKind kErrMonthNotClosed{"该月尚未结账，不能使用「完善」"};
inline const ErrorKind kErrTaskRowsFixed{"该月已结账，不能增删派工行"};

inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusEffective = "effective";
inline constexpr std::string_view kDutyPrincipal = "principal";
inline constexpr std::string_view kDutyCollaborator = "collaborator";
inline constexpr std::string_view kCodePrefix = "RZ";

// ---------------------------------------------------------------------------------------
// Inputs

struct WorkLogTaskInput {
  uint64_t id = 0;  // read only by the improve edit
  int seq = 0;
  std::optional<uint64_t> process_id;
  std::string process;
  std::optional<uint64_t> equipment_id;
  std::string equipment;
  orm::Decimal done_qty;
  std::string start_time;
  std::string end_time;
  orm::Decimal hours;
  std::optional<uint64_t> operator_member_id;
  std::string operator_name;  // JSON "operator"
  std::string duty_type;      // ignored: the first row is the principal's
  std::string content;
};

struct WorkLogInput {
  std::string template_key;  // set by the handler, never read from the body
  std::string work_date;
  std::string plan;
  std::string order_numbers;
  std::optional<uint64_t> product_id;
  std::string product_code;
  std::string product_name;
  std::string batch_no;
  orm::Decimal dev_qty;
  std::string work_content;
  std::string trial_purpose;
  std::string process_requirements;
  std::string material_requisition;
  std::string trial_situation;
  std::vector<WorkLogTaskInput> tasks;
};

struct WorkLogSnapshotInput {
  std::string snapshot_url;
};

// ---------------------------------------------------------------------------------------
// The day's hours of one person

// One person's day, built per check: attendance and hours already booked.
struct personHours {
  std::optional<uint64_t> memberID;
  std::string name;
  std::string startTime;  // earliest attendance start
  std::string endTime;    // latest attendance end
  orm::Decimal workHours;  // attendance hours, 2 places
  bool hasAttendance = false;
  orm::Decimal usedHours;  // booked hours, 2 places
  std::string lastEndTime;
};

// What the log page shows per person of the day.
struct DailyHoursItem {
  std::optional<uint64_t> member_id;
  std::string name;
  std::string start_time;
  std::string end_time;
  orm::Decimal work_hours;
  orm::Decimal used_hours;
  std::string last_end_time;
};
void WriteJSON(json::Writer& w, const DailyHoursItem& item);

// Minutes after midnight of "H:MM" (hours 0-23, minutes 0-59, blanks allowed around
// either part), else -1: "8:30" gives 510; "24:00", "8:30:00", "8" give -1.
int clockMinutes(std::string_view clock);
// The earlier (later) of the current clock text and a valid candidate, the candidate
// trimmed; an invalid candidate never replaces anything.
std::string earlierClock(std::string_view current, std::string_view candidate);
std::string laterClock(std::string_view current, std::string_view candidate);

// The person with the same member id (both present), else the same non-empty trimmed
// name. mergePerson appends an unmatched person and fills a matched person's missing
// name or member id; it gives the index of the person in `people`.
size_t mergePerson(std::vector<personHours>& people, std::optional<uint64_t> member_id,
                   std::string_view name);
const personHours* findPersonHours(const std::vector<personHours>& people,
                                   std::optional<uint64_t> member_id, std::string_view name);

// The organisation's people of the (trimmed) date: attendance first, then people booked
// only in task rows (of every project and status), the log `exclude_log_id` (0: none)
// left out. None without an organisation or with a blank date. One attendance query
// and one task-row query.
std::optional<std::vector<personHours>> dailyPeople(const Ctx& ctx, sql::Executor& ex,
                                                    std::optional<uint64_t> org_id,
                                                    std::string_view work_date,
                                                    uint64_t exclude_log_id);
// Refuses the first person of the rows who has no attendance that day
// (kErrNoDailyAttendance) or whose booked hours with the rows' hours would exceed the
// attendance (kErrDailyHoursExceeded). No list: nothing is checked.
void assertDailyHourBudgets(const std::optional<std::vector<personHours>>& people,
                            std::string_view work_date,
                            const std::vector<WorkLogTaskInput>& tasks);

// ---------------------------------------------------------------------------------------
// The week of a project

struct EffectiveWeekProjectHours {
  uint64_t project_id = 0;
  std::string project_name;
  orm::Decimal hours;
  orm::Decimal effective_hours;
  orm::Decimal draft_hours;
  bool is_current = false;
};

struct EffectiveWeekWorkPeriod {
  std::string start_time;
  std::string end_time;
  uint64_t project_id = 0;
  std::string project_name;
  orm::Decimal hours;
  bool is_current = false;
};

struct EffectiveWeekDay {
  std::string date;
  bool has_attendance = false;
  orm::Decimal available_hours;
  std::string start_time;
  std::string end_time;
  orm::Decimal used_hours;
  orm::Decimal effective_hours;
  orm::Decimal draft_hours;
  orm::Decimal remaining_hours;
  std::vector<EffectiveWeekProjectHours> projects;
  std::vector<EffectiveWeekWorkPeriod> work_periods;
};

struct EffectiveWeekMember {
  uint64_t project_member_id = 0;
  std::optional<uint64_t> member_id;
  std::string member_source;
  std::string name;
  std::string project_role;
  bool has_attendance = false;
  int64_t attendance_days = 0;
  orm::Decimal available_hours;
  orm::Decimal used_hours;
  orm::Decimal effective_hours;
  orm::Decimal draft_hours;
  orm::Decimal remaining_hours;
  orm::Decimal current_project_hours;
  orm::Decimal other_project_hours;
  std::vector<EffectiveWeekProjectHours> projects;
  std::vector<EffectiveWeekDay> days;  // Monday to Sunday
};

struct EffectiveWeek {
  std::string week_start;
  std::string week_end;
  uint64_t project_id = 0;
  std::string project_name;
  std::vector<EffectiveWeekMember> members;
  orm::Decimal total_available_hours;
  orm::Decimal total_used_hours;
  orm::Decimal total_effective_hours;
  orm::Decimal total_draft_hours;
  orm::Decimal total_remaining_hours;
};

void WriteJSON(json::Writer& w, const EffectiveWeekProjectHours& p);
void WriteJSON(json::Writer& w, const EffectiveWeekWorkPeriod& p);
void WriteJSON(json::Writer& w, const EffectiveWeekDay& d);
void WriteJSON(json::Writer& w, const EffectiveWeekMember& m);
void WriteJSON(json::Writer& w, const EffectiveWeek& week);

// The Monday on or before the (trimmed) YYYY-MM-DD date; ValidationError
// "周起始日期格式不正确，请使用 YYYY-MM-DD" otherwise.
std::string normalizeWeekStart(std::string_view week_start);

// ---------------------------------------------------------------------------------------
// Import

struct ImportWorkLogsInput {
  uint64_t OrgID = 0;
  uint64_t ProjectID = 0;
  uint64_t CreatorUserID = 0;
  std::string TemplateKey;
  std::string FileName;
  std::string FileBytes;
};

struct ImportWorkLogsResult {
  int64_t imported_count = 0;
  int64_t task_count = 0;
  std::vector<std::string> work_dates;
};
void WriteJSON(json::Writer& w, const ImportWorkLogsResult& r);

// ---------------------------------------------------------------------------------------
// Signing

// One signer's state: "none", "pending" (with token and expiry), "expired" or "signed"
// (with the time).
struct WorkLogSignTask {
  std::string signer_name;
  std::string status;
  std::string token;
  std::optional<orm::Time> expires_at;
  std::optional<orm::Time> signed_at;
  bool reset = false;  // issuing reused the signer's existing task
};
void WriteJSON(json::Writer& w, const WorkLogSignTask& t);

// The header of the printed sheet.
struct WorkLogSheet {
  std::string company_name;
  std::string project_code;
  std::string project_name;
  std::string order_numbers;
  std::string reporter;
};
void WriteJSON(json::Writer& w, const WorkLogSheet& s);

// The trimmed operator of the first principal row that has one, else the log's creator.
std::string WorkLogReporter(const model::WorkLog& log);

// ---------------------------------------------------------------------------------------
// The use case

// The proposed requisition text of a work date.
struct MaterialRequisition {
  std::string work_date;
  std::string text;  // lines joined by "\n"
  int64_t doc_count = 0;
  int64_t item_count = 0;
};
void WriteJSON(json::Writer& w, const MaterialRequisition& r);
// "<code> <name> <spec> <qty><unit>": the non-empty trimmed parts joined by one blank.
std::string formatIssueLine(std::string_view code, std::string_view name, std::string_view spec,
                            const decimal::Decimal& qty, std::string_view unit);

class WorkLogCrud {
 public:
  explicit WorkLogCrud(sql::DB& db) : db_(db) {}

  // The project's logs whose work date begins with `prefix` (untrimmed; empty: all), by
  // work date and id descending, with rows and signer counts but no signature images.
  std::vector<model::WorkLog> ListWorkLogs(const Ctx& ctx, uint64_t project_id,
                                           std::string_view prefix);
  // The same logs handed to `fn` one by one, read `page_rows` at a time (0: the usual
  // page), for replies that are written while they are read.
  void EachWorkLog(const Ctx& ctx, uint64_t project_id, std::string_view prefix,
                   const std::function<void(const model::WorkLog&)>& fn, size_t page_rows = 0);
  // One log with rows, signer counts and signatures; orm::kErrRecordNotFound when missing.
  model::WorkLog FindWorkLog(const Ctx& ctx, uint64_t id);
  model::WorkLog findWorkLog(const Ctx& ctx, uint64_t id, bool with_signatures);

  // A draft log numbered RZ-<year of the work date>-NN, its rows after the operator rule
  // and the hour budget; refuses a locked month.
  model::WorkLog CreateWorkLog(const Ctx& ctx, uint64_t project_id, std::optional<uint64_t> org_id,
                               uint64_t user_id, const WorkLogInput& in);
  // The header and rows of a draft log replaced; its own stored rows do not count
  // against the day's budget. Project, code, status, template key and snapshot stay.
  model::WorkLog UpdateWorkLog(const Ctx& ctx, uint64_t id, std::optional<uint64_t> org_id,
                               uint64_t user_id, const WorkLogInput& in);
  // The logs and their rows, in one transaction; any effective log or locked month
  // refuses all. Unknown ids are ignored.
  void DeleteWorkLog(const Ctx& ctx, const std::vector<uint64_t>& ids);
  // The saved header (no rows). Uneffect empties the snapshot.
  model::WorkLog EffectWorkLog(const Ctx& ctx, uint64_t id);
  model::WorkLog UneffectWorkLog(const Ctx& ctx, uint64_t id);
  // The address of the picture of an effective log; no month lock.
  model::WorkLog SaveSnapshot(const Ctx& ctx, uint64_t id, std::string_view snapshot_url);
  // The log's creator_user_id; orm::kErrRecordNotFound when missing.
  std::optional<uint64_t> CreatorUserID(const Ctx& ctx, uint64_t id);

  // The day's figures per person for the log page (read without a lock).
  std::vector<DailyHoursItem> DailyHours(const Ctx& ctx, std::optional<uint64_t> org_id,
                                         std::string_view work_date, uint64_t exclude_log_id);
  WorkLogMonthLock GetWorkLogMonthLock(const Ctx& ctx, std::optional<uint64_t> org_id,
                                       std::string_view month);

  // Draft logs from an .xlsx dispatch sheet, all or nothing.
  ImportWorkLogsResult ImportWorkLogs(const Ctx& ctx, const ImportWorkLogsInput& in);

  // Each member of the project's members sheet over the week that holds `week_start`.
  EffectiveWeek EffectiveWeekHours(const Ctx& ctx, std::optional<uint64_t> org_id,
                                   uint64_t project_id, std::string_view week_start);

  // One task per signer in signer order; orm::kErrRecordNotFound for a missing log.
  std::vector<WorkLogSignTask> ListWorkLogSignTasks(const Ctx& ctx, uint64_t id);
  // A fresh 24-hour link for the signer of an effective log (the signer's live task is
  // reset in place when there is one).
  WorkLogSignTask IssueWorkLogSignTask(const Ctx& ctx, uint64_t id, std::string_view signer_name,
                                       uint64_t issued_by);
  // The work-log task with that token, after the link checks (signtoken errors).
  model::UserSignToken FindSignTaskByToken(const Ctx& ctx, std::string_view token);
  // The register's member of a signer of the loaded log (rows attached), or none.
  std::optional<model::Member> FindSignerMember(const Ctx& ctx, const model::WorkLog& log,
                                                std::string_view signer_name);
  // Claims the link and stores the signature (and the snapshot address when given). After
  // the commit, the file of a snapshot address it replaced is removed when no record names
  // it any more; a failure of that is only logged.
  model::UserSignToken SignWorkLogByToken(const Ctx& ctx, std::string_view token,
                                          std::string_view signature,
                                          std::string_view snapshot_url);
  // The project record; orm::kErrRecordNotFound when missing.
  void Project(const Ctx& ctx, uint64_t project_id, model::Project* out);
  std::string OrganizationName(const Ctx& ctx, uint64_t org_id);
  // The sheet header of the log: company (organisation name, else the project's
  // apply_unit, else "-"), project code and name, order number and reporter. A missing
  // project leaves its fields empty; other read errors propagate.
  WorkLogSheet workLogSheet(const Ctx& ctx, const model::WorkLog& log);

  // The non-hour fields of a log of a closed month; a change empties the snapshot and
  // revokes every sign task. Gives the reloaded log with signatures.
  model::WorkLog ImproveWorkLog(const Ctx& ctx, uint64_t id, const WorkLogInput& in);

  // The proposed 材料领用 text of a log: one line per item of the project's issue
  // documents dated `work_date` (any status), in document and item order.
  MaterialRequisition MaterialRequisitionForDate(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                 uint64_t project_id, std::string_view work_date);

  sql::DB& db() const { return db_; }

 private:
  sql::DB& db_;
};

inline WorkLogCrud New(sql::DB& db) { return WorkLogCrud(db); }

// ---------------------------------------------------------------------------------------
// Pieces shared by create, update, import and improve

// The first non-blank line (CR LF counts as LF), trimmed; "" when none.
std::string normalizeOrderNumber(std::string_view text);
// The year that begins the trimmed work date when it is 2000-9999, else the current year.
int workLogCodeYear(std::string_view work_date);

// Sets the header fields that carry no hours (all but the day) from the input, with the
// order number already normalised.
void applyContentFields(model::WorkLog& log, const WorkLogInput& in, std::string order_number);

// The operator rule: a row with hours and no operator text takes the name of its
// member id (kErrOperatorRequired naming the row when there is none); then the first row
// becomes "principal" and the others "collaborator". Refuses negative hours.
void normalizeTaskOperators(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                            std::vector<WorkLogTaskInput>& tasks);

// Deletes the log's rows and inserts the inputs as its rows.
std::vector<model::WorkLogTask> replaceTasks(const Ctx& ctx, sql::Tx& tx, uint64_t log_id,
                                             const std::vector<WorkLogTaskInput>& tasks);
// Inserts the rows in one statement, all with one time stamp; nothing for no rows.
void createWorkLogTasks(const Ctx& ctx, sql::Tx& tx, std::vector<model::WorkLogTask>& rows);

// The next RZ code of the year over every organisation's logs.
std::string nextWorkLogCode(const Ctx& ctx, sql::Executor& ex, int year);
// Takes the organisation's row for the rest of the transaction (nothing for none).
void lockOrganization(const Ctx& ctx, sql::Tx& tx, std::optional<uint64_t> org_id);

}  // namespace tamrel::worklogcrud
