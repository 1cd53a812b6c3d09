// The descriptors of the work-log records.
#include "internal/model/work_log.hpp"

#include "platform/orm/json.hpp"

namespace tamrel::model {

using orm::kMysql;
using orm::kPostgres;

// The descriptor is a function-local static: the first call builds it, and later calls return the
// same object. WriteJSON walks it, so the order of the columns is also the order of the JSON
// members, and moving a line here changes the reply. Both servers get a unique index of one name,
// made differently: MySQL has it on a generated column where '' becomes NULL, and a unique index
// accepts many NULLs; PostgreSQL leaves the '' rows out. So two logs with code '' can coexist,
// while two with the same non-empty code collide.
const orm::Table<WorkLog>& WorkLog::Schema() {
  // clang-format off
  static const auto t = orm::Table<WorkLog>("work_logs")
                            .Id(&WorkLog::id)
                            .Col("project_id", &WorkLog::project_id).Index()
                            .Col("creator_user_id", &WorkLog::creator_user_id).Index()
                            .Col("code", &WorkLog::code).Exact()
                            // The day's hour budget looks up the logs of a day.
                            .Col("work_date", &WorkLog::work_date).Label("工作日期").Index()
                            .Col("plan", &WorkLog::plan).Label("项目阶段")
                            .Col("order_numbers", &WorkLog::order_numbers).Label("订单号")
                            .Col("product_id", &WorkLog::product_id)
                            .Col("product_code", &WorkLog::product_code).Label("产品编码")
                            .Col("product_name", &WorkLog::product_name).Label("产品名称")
                            .Col("batch_no", &WorkLog::batch_no).Label("批次号")
                            .Col("dev_qty", &WorkLog::dev_qty)
                            .Col("work_content", &WorkLog::work_content).Text()
                            .Col("trial_purpose", &WorkLog::trial_purpose).Text()
                            .Col("process_requirements", &WorkLog::process_requirements).Text()
                            .Col("material_requisition", &WorkLog::material_requisition).Text()
                            .Col("trial_situation", &WorkLog::trial_situation).Text()
                            .Col("status", &WorkLog::status).Default("'draft'").Index()
                            .Col("template_key", &WorkLog::template_key).Size(64)
                            .Col("snapshot_url", &WorkLog::snapshot_url)
                            .Col("creator", &WorkLog::creator).Label("责任人")
                            .Timestamps(&WorkLog::created_at, &WorkLog::updated_at)
                            // A project's logs of a period, in date order.
                            .Index("idx_work_logs_project_date", {"project_id", "work_date"})
                            // One non-empty code overall on the servers (SQLite's single
                            // connection serialises the numbering instead).
                            .Generated("uniq_code", "varchar(255) COLLATE utf8mb4_nopad_bin GENERATED ALWAYS AS (NULLIF(`code`, '')) VIRTUAL", kMysql)
                            .Unique("idx_work_logs_code", {"uniq_code"}, kMysql)
                            .PartialUnique("idx_work_logs_code", {"code"}, "\"code\" <> ''", kPostgres);
  // clang-format on
  return t;
}

// Built once on the first call, like the table of WorkLog. The field operator_name maps to the
// column "operator", because that word is reserved in C++ and cannot name a member.
const orm::Table<WorkLogTask>& WorkLogTask::Schema() {
  // clang-format off
  static const auto t = orm::Table<WorkLogTask>("work_log_tasks")
                            .Id(&WorkLogTask::id)
                            .Col("work_log_id", &WorkLogTask::work_log_id).Index()
                            .Col("seq", &WorkLogTask::seq)
                            .Col("process_id", &WorkLogTask::process_id)
                            .Col("process", &WorkLogTask::process).Label("工序")
                            .Col("equipment_id", &WorkLogTask::equipment_id)
                            .Col("equipment", &WorkLogTask::equipment).Label("设备")
                            .Col("done_qty", &WorkLogTask::done_qty)
                            .Col("start_time", &WorkLogTask::start_time).Label("开始时间")
                            .Col("end_time", &WorkLogTask::end_time).Label("结束时间")
                            .Col("hours", &WorkLogTask::hours)
                            .Col("operator_member_id", &WorkLogTask::operator_member_id)
                            .Col("operator", &WorkLogTask::operator_name).Label("操作人员")
                            .Col("duty_type", &WorkLogTask::duty_type)
                            .Col("content", &WorkLogTask::content).Text()
                            .Timestamps(&WorkLogTask::created_at, &WorkLogTask::updated_at);
  // clang-format on
  return t;
}

// A signature has no table descriptor, so its members are written by hand. "signed_at" is present
// in each object, as an RFC 3339 string or as null when the optional is unset, so readers can rely
// on the key.
void WriteJSON(json::Writer& w, const WorkLogSignature& s) {
  w.BeginObject().Member("signer_name", s.signer_name).Member("signature", s.signature).Key("signed_at");
  if (s.signed_at) {
    w.String(orm::FormatRfc3339(*s.signed_at));
  } else {
    w.Null();
  }
  w.EndObject();
}

// Builds one object from three sources: the columns through the descriptor, the task rows, and the
// unstored signing state by hand. The caller has to fill the tasks, counts and lists beforehand,
// since nothing is loaded here.
void WriteJSON(json::Writer& w, const WorkLog& log) {
  w.BeginObject();
  orm::WriteMembers(w, WorkLog::Schema(), &log);
  w.Key("tasks").BeginArray();
  // Tasks go through orm::WriteJson, whereas the signatures below use the WriteJSON overload
  // above; the two spellings are different functions.
  for (const WorkLogTask& t : log.tasks) orm::WriteJson(w, t);
  w.EndArray();
  w.Member("signer_total", log.signer_total).Member("signer_signed", log.signer_signed);
  // With no signatures the key is left out altogether, unlike "tasks", which is written as [] when
  // empty.
  if (!log.signatures.empty()) {
    w.Key("signatures").BeginArray();
    for (const WorkLogSignature& s : log.signatures) WriteJSON(w, s);
    w.EndArray();
  }
  if (!log.unsigned_signers.empty()) {
    w.Key("unsigned_signers").BeginArray();
    for (const std::string& n : log.unsigned_signers) w.String(n);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace tamrel::model
