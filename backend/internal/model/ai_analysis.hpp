#pragma once
// One AI analysis of an organisation: a canned analysis written at once, or a review of
// uploaded documents by the outside review service, with its task, progress, report,
// summary and result PDF. No operation deletes one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct AIAnalysis {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;  // a record without one is visible to nobody
  std::string analysis_type;
  std::string project_name;
  std::string title;
  orm::LongText content;
  std::string status = "completed";
  std::string source_name;
  std::string external_task_id;
  std::string external_report_id;
  std::string stage;
  int64_t progress = 0;
  std::string idempotency_key;  // the submission's request id; never in JSON
  orm::LongText report_json;    // the service's report as received; never in JSON
  std::string warnings_json;    // a JSON array of texts; never in JSON
  std::string error_message;
  std::string result_file;  // file name under the result directory; never in JSON
  std::string result_file_name;
  Time created_at;
  Time updated_at;

  // Reply-only fields, filled by Hydrate from the stored columns.
  std::optional<std::string> report;  // encoded JSON
  std::vector<std::string> warnings;
  bool has_result_file = false;

  // Fills the reply-only fields after a read or write.
  void Hydrate();
  // True for the final statuses, which are never polled again.
  bool Terminal() const;

  static const orm::Table<AIAnalysis>& Schema();
};

// The record's columns in order, then "report" (when present), "warnings" (when not
// empty) and "has_result_file".
void WriteJSON(json::Writer& w, const AIAnalysis& a);

}  // namespace tamrel::model
