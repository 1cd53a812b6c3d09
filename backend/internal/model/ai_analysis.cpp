/*
 * Maps the analysis record to its table and turns a loaded record into its JSON reply. The raw
 * report, warnings and result file columns are hidden from the generated members. Hydrate derives
 * the reply-only fields from them, and WriteJSON reads just those derived fields. Hydrate
 * therefore has to run after a load or a change of these columns and before WriteJSON, or the
 * reply shows missing or stale values.
 */
#include "internal/model/ai_analysis.hpp"

#include <boost/json.hpp>

#include "internal/constants/type.hpp"
#include "platform/json/value.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::model {
namespace {

// The result is a view into the caller's text, so it must not outlive that text. For " null\n", b
// is 1 and the last kept position is 4, which gives a length of 4.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  // Blank text has to leave here, because substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// The descriptor is built once, on the first call, and shared afterwards. The inner quotes in the
// status default are SQL quotes, and the value matches the member's initialiser.
const orm::Table<AIAnalysis>& AIAnalysis::Schema() {
  // clang-format off
  static const auto t = orm::Table<AIAnalysis>("ai_analyses")
                            .Id(&AIAnalysis::id)
                            .Col("org_id", &AIAnalysis::org_id).Index()
                            .Col("analysis_type", &AIAnalysis::analysis_type)
                            .Col("project_name", &AIAnalysis::project_name)
                            .Col("title", &AIAnalysis::title)
                            .Col("content", &AIAnalysis::content)
                            .Col("status", &AIAnalysis::status).Default("'completed'")
                            .Col("source_name", &AIAnalysis::source_name)
                            .Col("external_task_id", &AIAnalysis::external_task_id).Index()
                            .Col("external_report_id", &AIAnalysis::external_report_id)
                            .Col("stage", &AIAnalysis::stage)
                            .Col("progress", &AIAnalysis::progress)
                            .Col("idempotency_key", &AIAnalysis::idempotency_key).Hidden().Index()
                            .Col("report_json", &AIAnalysis::report_json).Hidden()
                            .Col("warnings_json", &AIAnalysis::warnings_json).Text().Hidden()
                            .Col("error_message", &AIAnalysis::error_message).Text()
                            .Col("result_file", &AIAnalysis::result_file).Hidden()
                            .Col("result_file_name", &AIAnalysis::result_file_name)
                            .CreatedAt(&AIAnalysis::created_at).TypeFor(orm::kSqlite, "timestamp")
                            .UpdatedAt(&AIAnalysis::updated_at);
  // clang-format on
  return t;
}

void AIAnalysis::Hydrate() {
  // Cleared first, so that a second call does not keep a report whose column has since become
  // blank or unreadable.
  report.reset();
  const std::string_view rj = Trim(report_json);
  if (!rj.empty() && rj != "null") {
    try {
      boost::json::value v = json::Parse(rj);
      // Only text that was parsed and encoded again reaches the field, which is what allows
      // WriteJSON to insert it unquoted.
      if (!v.is_null()) report = json::Encode(v);
    } catch (const std::exception&) {
      // not JSON: no report in the reply
    }
  }
  // Unlike the report, warnings is not cleared first: blank, unreadable or non-array text keeps
  // the former list, while "[]" replaces it with an empty one.
  const std::string_view wj = Trim(warnings_json);
  if (!wj.empty()) {
    try {
      boost::json::value v = json::Parse(wj);
      if (v.is_array()) {
        // Gathered apart from the field, so that one element of another type rejects the whole
        // array: ["a", 1] does not leave "a" behind.
        std::vector<std::string> list;
        bool texts = true;
        for (const auto& e : v.as_array()) {
          if (!e.is_string()) {
            texts = false;
            break;
          }
          list.emplace_back(e.as_string());
        }
        if (texts) warnings = std::move(list);
      }
    } catch (const std::exception&) {
      // left as it was
    }
  }
  // Judged by the stored name alone; the disk is not consulted.
  has_result_file = !Trim(result_file).empty();
}

bool AIAnalysis::Terminal() const { return constants::IsTerminalAIAnalysisStatus(status); }

void WriteJSON(json::Writer& w, const AIAnalysis& a) {
  w.BeginObject();
  orm::WriteMembers(w, AIAnalysis::Schema(), &a);
  // The report is JSON text already, and writing it as a string would quote it a second time.
  if (a.report) w.Key("report").Raw(*a.report);
  if (!a.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const auto& s : a.warnings) w.String(s);
    w.EndArray();
  }
  w.Key("has_result_file").Bool(a.has_result_file);
  w.EndObject();
}

}  // namespace tamrel::model
