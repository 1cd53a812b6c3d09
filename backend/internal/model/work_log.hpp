#pragma once
// Daily R&D work logs of a project and their task rows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Decimal;
using orm::Time;

struct WorkLogTask {
  uint64_t id = 0;
  uint64_t work_log_id = 0;
  int seq = 0;
  std::optional<uint64_t> process_id;
  std::string process;
  std::optional<uint64_t> equipment_id;
  std::string equipment;
  Decimal done_qty;
  std::string start_time;  // HH:mm
  std::string end_time;
  Decimal hours;
  std::optional<uint64_t> operator_member_id;
  std::string operator_name;  // column "operator"
  std::string duty_type;      // "principal" on the first row, "collaborator" after
  std::string content;
  Time created_at;
  Time updated_at;

  static const orm::Table<WorkLogTask>& Schema();
};

// One signature shown with a work log (built from its sign tokens; not stored).
struct WorkLogSignature {
  std::string signer_name;
  std::string signature;  // PNG data URL
  std::optional<Time> signed_at;
};

struct WorkLog {
  uint64_t id = 0;
  uint64_t project_id = 0;
  std::optional<uint64_t> creator_user_id;
  std::string code;  // RZ-YYYY-NN
  std::string work_date;
  std::string plan;
  std::string order_numbers;
  std::optional<uint64_t> product_id;
  std::string product_code;
  std::string product_name;
  std::string batch_no;
  Decimal dev_qty;
  std::string work_content;
  std::string trial_purpose;
  std::string process_requirements;
  std::string material_requisition;
  std::string trial_situation;
  std::string status = "draft";
  std::string template_key;
  std::string snapshot_url;
  std::string creator;
  Time created_at;
  Time updated_at;

  // Not stored: the task rows and the signing state.
  std::vector<WorkLogTask> tasks;
  int64_t signer_total = 0;
  int64_t signer_signed = 0;
  std::vector<WorkLogSignature> signatures;
  std::vector<std::string> unsigned_signers;

  static const orm::Table<WorkLog>& Schema();
};

// {"signer_name","signature","signed_at"}.
void WriteJSON(json::Writer& w, const WorkLogSignature& s);
// The stored columns in their order, then "tasks", "signer_total", "signer_signed", and
// "signatures" and "unsigned_signers" when they are not empty.
void WriteJSON(json::Writer& w, const WorkLog& log);

}  // namespace tamrel::model
