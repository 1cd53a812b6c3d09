/*
 * Turns the HTTP requests on work logs into calls on the WorkLogCrud use case and answers with its
 * result or an error code. A handler checks project access first where the route names a project
 * or a log, then the creator where the log is to be changed or deleted, then the body and its
 * fields, and only then calls the use case. The checks answer a refusal themselves, so a handler
 * that gets false just returns. Refusals of the business rules arrive as exceptions, which the
 * reply helpers turn into answers. RegisterWorkLogRoutes binds the paths to the methods of one
 * shared WorkLogHandler.
 */
#include "internal/handler/work_log_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/work_log.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {
namespace {

using worklogcrud::WorkLogInput;
using worklogcrud::WorkLogTaskInput;

// Create looks up the active template under this name and the routes gate their writes with it, so
// both speak of the same form.
constexpr std::string_view kFormWorkLog = "work_log";

// Returns false so that a check can answer and refuse in a single return statement.
bool invalid(http::Context& c, std::string_view message) {
  response::FailMsg(c, constants::kCodeInvalidParams, message);
  return false;
}

}  // namespace

// A log without a day would escape the month lock and the hour budget, so the day is
// required and must be a calendar date. The date is kept trimmed: a padded one would
// miss every later match on the day or month.
bool checkWorkDate(http::Context& c, std::string* date) {
  *date = std::string(utils::TrimSpace(*date));
  // The test runs on the trimmed text, so a date of blanks counts as missing and not as badly
  // written.
  if (date->empty()) return invalid(c, "请提供工作日期");
  if (!ucbase::IsISODate(*date)) return invalid(c, "工作日期格式不正确，请使用 YYYY-MM-DD");
  return true;
}

namespace {

// Only the test uses the trimmed text; in.order_numbers itself keeps its padding, unlike the work
// date.
bool checkOrderNumber(http::Context& c, const WorkLogInput& in) {
  if (utils::TrimSpace(in.order_numbers).empty()) return invalid(c, "请选择订单号");
  return true;
}

// Reads one task row. The chain stops at the first member that cannot be read and leaves the later
// ones unset, so a row that gave false must be dropped.
bool readTask(const boost::json::object& o, WorkLogTaskInput* t) {
  // The row keeps a plain number while readID fills an optional, so an id that stays unset becomes
  // 0.
  std::optional<uint64_t> id;
  if (!readID(o, "id", &id)) return false;
  t->id = id.value_or(0);
  return readInt32(o, "seq", &t->seq) && readID(o, "process_id", &t->process_id) &&
         readText(o, "process", &t->process) && readID(o, "equipment_id", &t->equipment_id) &&
         readText(o, "equipment", &t->equipment) && readDecimal(o, "done_qty", &t->done_qty) &&
         readText(o, "start_time", &t->start_time) && readText(o, "end_time", &t->end_time) &&
         readDecimal(o, "hours", &t->hours) &&
         readID(o, "operator_member_id", &t->operator_member_id) &&
         readText(o, "operator", &t->operator_name) && readText(o, "duty_type", &t->duty_type) &&
         readText(o, "content", &t->content);
}

// Reads the header fields, then the task rows. On false the input may be half filled, with the
// rows before the bad one already appended, so callers must not use it.
bool readWorkLogInput(const boost::json::object& o, WorkLogInput* in) {
  if (!(readText(o, "work_date", &in->work_date) && readText(o, "plan", &in->plan) &&
        readText(o, "order_numbers", &in->order_numbers) &&
        readID(o, "product_id", &in->product_id) &&
        readText(o, "product_code", &in->product_code) &&
        readText(o, "product_name", &in->product_name) && readText(o, "batch_no", &in->batch_no) &&
        readDecimal(o, "dev_qty", &in->dev_qty) &&
        readText(o, "work_content", &in->work_content) &&
        readText(o, "trial_purpose", &in->trial_purpose) &&
        readText(o, "process_requirements", &in->process_requirements) &&
        readText(o, "material_requisition", &in->material_requisition) &&
        readText(o, "trial_situation", &in->trial_situation))) {
    return false;
  }
  const boost::json::value* tasks = o.if_contains("tasks");
  // A missing or null list means a log without rows; a value of another kind, such as a string or
  // an object, refuses the body.
  if (tasks == nullptr || tasks->is_null()) return true;
  if (!tasks->is_array()) return false;
  for (const boost::json::value& v : tasks->get_array()) {
    // One bad element refuses the whole body, so a log is never taken over with some of its rows
    // left out.
    if (!v.is_object()) return false;
    WorkLogTaskInput t;
    if (!readTask(v.get_object(), &t)) return false;
    in->tasks.push_back(std::move(t));
  }
  return true;
}

// Only the log's creator (when one is recorded) may change it.
bool assertCreator(http::Context& c, worklogcrud::WorkLogCrud& logs, uint64_t id) {
  // A failed read is kept and not answered here, because the shared owner check takes both the
  // creator and the error. An empty creator alone could mean either that none is recorded or that
  // the read failed; read_error tells the two apart.
  std::optional<uint64_t> creator;
  std::exception_ptr read_error;
  try {
    creator = logs.CreatorUserID(c.ctx(), id);
  } catch (const std::exception&) {
    read_error = std::current_exception();
  }
  return assertLoadedImplementationDocumentOwner(c, creator, read_error);
}

// Here fn runs as the argument of OK, inside the try, so a refusal it throws is caught before OK
// is entered. The known list names the error kinds that the route hands to failMapped as its
// expected refusals.
template <typename F>
void replyMapped(http::Context& c, std::initializer_list<const ErrorKind*> known, F&& fn) {
  try {
    response::OK(c, fn());
  } catch (const std::exception& e) {
    failMapped(c, e, known);
  }
}

// Any failure is 10005 with its text (the reads that refuse nothing of the user's).
template <typename F>
void replyInternal(http::Context& c, F&& fn) {
  try {
    response::OK(c, fn());
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

}  // namespace

bool bindWorkLogInput(http::Context& c, WorkLogInput* out) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  // The field readers only report false and send nothing, so the refusal goes out here; a failure
  // of bindObject has been answered by then.
  if (!readWorkLogInput(o, out)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return false;
  }
  return true;
}

void WorkLogHandler::DailyHours(http::Context& c) {
  // An own copy, because checkWorkDate trims the text in place.
  std::string work_date(c.Query("work_date"));
  if (!checkWorkDate(c, &work_date)) return;
  const std::string_view exclude = utils::TrimSpace(c.Query("exclude_work_log_id"));
  // Stays 0 when the parameter is absent or blank.
  uint64_t exclude_id = 0;
  if (!exclude.empty()) {
    exclude_id = ParseID(exclude);
    // Takes digits only, and accepts a parsed 0 only if the text is all zeros. "12a" fails the
    // first test, "000" passes as 0, and a number with another digit in it that still parses to 0
    // fails the second, so it cannot pass for a plain 0.
    if (exclude.find_first_not_of("0123456789") != std::string_view::npos ||
        (exclude_id == 0 && exclude.find_first_not_of('0') != std::string_view::npos)) {
      invalid(c, "exclude_work_log_id 参数错误");
      return;
    }
  }
  replyInternal(c, [&] {
    return logs_.DailyHours(c.ctx(), middleware::OrgID(c), work_date, exclude_id);
  });
}

// The lock belongs to the organisation, so there is no project to authorize. The month is handed
// on as it was sent, with no check in this method.
void WorkLogHandler::MonthLock(http::Context& c) {
  replyWith(c, [&] {
    return logs_.GetWorkLogMonthLock(c.ctx(), middleware::OrgID(c), c.Query("month"));
  });
}

void WorkLogHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  // The month is the leading part of the dates it selects.
  static const std::vector<TextFilter> kFilters = {
      ColumnFilter<model::WorkLog>("month", {"work_date"}, "月份")};
  // Runs before the stream is opened, so a bad month is answered as a plain refusal.
  if (!checkTextFilters(c, kFilters)) return;
  const std::string month(c.Query("month"));
  try {
    // EachWorkLog passes its rows on through emit, so this method gathers no list of them.
    response::OKStreamedArray(c, [&](const auto& emit) { logs_.EachWorkLog(c.ctx(), id, month, emit); });
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void WorkLogHandler::Create(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  WorkLogInput in;
  if (!bindWorkLogInput(c, &in)) return;
  // An empty result has been answered by the form gate already, so there is nothing more to send.
  std::optional<std::string> key = forms_.ActiveTemplate(c, kFormWorkLog);
  if (!key) return;
  if (!checkOrderNumber(c, in) || !checkWorkDate(c, &in.work_date)) return;
  // The key comes from the form settings on the server; the body reader does not fill this field.
  in.template_key = *key;
  replyMapped(c,
              {&worklogcrud::kErrMonthLocked, &worklogcrud::kErrOperatorRequired,
               &worklogcrud::kErrNoDailyAttendance, &worklogcrud::kErrDailyHoursExceeded},
              [&] {
                return logs_.CreateWorkLog(c.ctx(), id, middleware::OrgID(c),
                                           middleware::UserID(c), in);
              });
}

void WorkLogHandler::EffectiveWeekHours(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  const std::string week_start(utils::TrimSpace(c.Query("week_start")));
  // The same order as in checkWorkDate: trim, then blank, then format, with texts that name the
  // week start.
  if (week_start.empty()) {
    invalid(c, "请提供周起始日期");
    return;
  }
  if (!ucbase::IsISODate(week_start)) {
    invalid(c, "周起始日期格式不正确，请使用 YYYY-MM-DD");
    return;
  }
  replyWith(c, [&] {
    return logs_.EffectiveWeekHours(c.ctx(), middleware::OrgID(c), id, week_start);
  });
}

// Access and creator are settled before the body is read, so someone who may not change the log
// gets that refusal whatever the body holds. Unlike Create, it sets no template key on the input.
void WorkLogHandler::Update(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id) || !assertCreator(c, logs_, id)) return;
  WorkLogInput in;
  if (!bindWorkLogInput(c, &in)) return;
  if (!checkOrderNumber(c, in) || !checkWorkDate(c, &in.work_date)) return;
  replyMapped(c,
              {&worklogcrud::kErrWorkLogImmutable, &worklogcrud::kErrMonthLocked,
               &worklogcrud::kErrOperatorRequired, &worklogcrud::kErrNoDailyAttendance,
               &worklogcrud::kErrDailyHoursExceeded},
              [&] {
                return logs_.UpdateWorkLog(c.ctx(), id, middleware::OrgID(c),
                                           middleware::UserID(c), in);
              });
}

// Unlike Update it does not check the work date, so in.work_date reaches the use case as it was
// sent. The refusals differ too: a month that is not closed and fixed task rows, where Update maps
// a locked month.
void WorkLogHandler::Improve(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id) || !assertCreator(c, logs_, id)) return;
  WorkLogInput in;
  if (!bindWorkLogInput(c, &in)) return;
  if (!checkOrderNumber(c, in)) return;
  replyMapped(c, {&worklogcrud::kErrMonthNotClosed, &worklogcrud::kErrTaskRowsFixed},
              [&] { return logs_.ImproveWorkLog(c.ctx(), id, in); });
}

// Deletes the logs listed in the body, or the one in the path when the body lists none.
void WorkLogHandler::Delete(http::Context& c) {
  std::vector<uint64_t> ids;
  boost::json::object o;
  bool parsed = false;
  try {
    parsed = parseObject(c.BodyText(), &o);
  } catch (const std::exception&) {
    parsed = false;  // over the limit: as no body
  }
  // The path id counts only if the body is unreadable or its list is bad or empty. With
  // {"ids":[3,4]} sent to /worklogs/7, logs 3 and 4 are deleted and 7 is not. The assignment also
  // drops whatever a failed readIDs left in the list.
  if (!parsed || !readIDs(o, "ids", &ids) || ids.empty()) ids = {wlID(c)};
  // Every id is checked before the delete is called, so one refused log stops the whole batch with
  // nothing deleted.
  for (uint64_t id : ids) {
    if (!authorizeWorkLog(c, projects_, id) || !assertCreator(c, logs_, id)) return;
  }
  try {
    logs_.DeleteWorkLog(c.ctx(), ids);
  } catch (const std::exception& e) {
    failMapped(c, e, {&worklogcrud::kErrWorkLogImmutable, &worklogcrud::kErrMonthLocked});
    return;
  }
  replyDeleted(c);
}

// Needs project access but not the creator, as does Uneffect. A log that is already effective is a
// mapped refusal, not a silent success.
void WorkLogHandler::Effect(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id)) return;
  replyMapped(c, {&worklogcrud::kErrMonthLocked, &worklogcrud::kErrWorkLogAlreadyEffective},
              [&] { return logs_.EffectWorkLog(c.ctx(), id); });
}

void WorkLogHandler::Uneffect(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id)) return;
  replyMapped(c, {&worklogcrud::kErrMonthLocked, &worklogcrud::kErrWorkLogAlreadyDraft},
              [&] { return logs_.UneffectWorkLog(c.ctx(), id); });
}

// Loads the log in a step of its own, so that a missing log is answered as not found while a
// failure to build the sheet is an internal error.
void WorkLogHandler::Get(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id)) return;
  model::WorkLog log;
  try {
    log = logs_.findWorkLog(c.ctx(), id, true);
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
    return;
  }
  replyInternal(c, [&] {
    worklogcrud::WorkLogSheet sheet = logs_.workLogSheet(c.ctx(), log);
    // The sheet is local to the outer lambda, so it is moved into the writer that outlives it. The
    // log belongs to Get and lives until the reply is done, so a reference is enough.
    return [sheet = std::move(sheet), &log](json::Writer& w) {
      w.BeginObject().Key("sheet");
      WriteJSON(w, sheet);
      w.Key("work_log");
      WriteJSON(w, log);
      w.EndObject();
    };
  });
}

void RegisterWorkLogRoutes(const http::Group& gated, WorkLogHandler& h, FormGate& forms) {
  // 4u << 20 is 4,194,304 bytes; create, update and improve take this limit, the other routes here
  // pass no options.
  const http::RouteOptions body{kWorkLogBodyLimit};
  // Wraps a method as a route step. The step holds a reference to the handler, which must
  // therefore outlive the routes, and its own copy of the method pointer.
  auto step = [&h](const char* name, void (WorkLogHandler::*fn)(http::Context&)) {
    return http::Step{name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  const std::string form(kFormWorkLog);
  gated.GET("/worklogs/daily-hours", {step("WorkLogHandler.DailyHours", &WorkLogHandler::DailyHours)});
  gated.GET("/worklogs/month-lock", {step("WorkLogHandler.MonthLock", &WorkLogHandler::MonthLock)});
  gated.GET("/projects/:id/worklogs", {step("WorkLogHandler.List", &WorkLogHandler::List)});
  // The form gate stands before the handler in the list, as on the other writes below, and must
  // stay there to refuse a write before the handler acts.
  gated.POST("/projects/:id/worklogs",
             {forms.RequireWrite(form), step("WorkLogHandler.Create", &WorkLogHandler::Create)},
             body);
  gated.GET("/projects/:id/worklogs/effective-hours",
            {step("WorkLogHandler.EffectiveWeekHours", &WorkLogHandler::EffectiveWeekHours)});
  gated.PUT("/worklogs/:wlId",
            {forms.RequireWrite(form), step("WorkLogHandler.Update", &WorkLogHandler::Update)},
            body);
  gated.PUT("/worklogs/:wlId/improve",
            {forms.RequireWrite(form), step("WorkLogHandler.Improve", &WorkLogHandler::Improve)},
            body);
  gated.DELETE("/worklogs/:wlId",
               {forms.RequireWrite(form), step("WorkLogHandler.Delete", &WorkLogHandler::Delete)});
  gated.POST("/worklogs/:wlId/effect",
             {forms.RequireWrite(form), step("WorkLogHandler.Effect", &WorkLogHandler::Effect)});
  gated.POST("/worklogs/:wlId/uneffect",
             {forms.RequireWrite(form), step("WorkLogHandler.Uneffect", &WorkLogHandler::Uneffect)});
  gated.GET("/worklogs/:wlId", {step("WorkLogHandler.Get", &WorkLogHandler::Get)});
}

}  // namespace tamrel::handler
