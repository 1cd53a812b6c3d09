/*
 * Gathers one project's figures from the other use cases and writes them as JSON. Summary visits
 * each source in turn, fills its count and appends its events to one shared list in the same pass.
 * The events are therefore grouped by source, in the order of the calls, and are not sorted by
 * date overall. WriteJSON then walks the finished result without reading any more data.
 */
#include "internal/usecase/projectoverview/projectoverview.hpp"

#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/utils/timex.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectoverview {

namespace {

constexpr const char* kMaterialTypes[] = {"receipt", "issue", "inbound", "outbound"};

// Record times become RFC 3339 text, while work and document dates are passed on as they are, so
// event dates come in more than one form.
std::string createdAt(const orm::Time& t) { return utils::FormatRFC3339(t); }

}  // namespace

// The returned function keeps a reference to db, which must outlive it. The id breaks ties between
// documents created at the same moment.
DocumentSource DocumentsFromTable(sql::DB& db) {
  return [&db](const Ctx& ctx, uint64_t project_id) {
    return orm::From<model::ProjectDocument>(ctx, db)
        .Where("project_id = ?", project_id)
        .Order("created_at desc")
        .Order("id desc")
        .Find();
  };
}

OverviewDTO UseCase::Summary(const Ctx& ctx, uint64_t project_id) {
  OverviewDTO out;
  Counts& c = out.counts;
  auto event = [&](std::string date, const char* kind, std::string category = {}) {
    out.events.push_back({std::move(date), kind, std::move(category)});
  };

  const auto members = members_.FindProjectMembers(ctx, project_id);
  c.members = static_cast<int64_t>(members.size());
  for (const auto& m : members) event(createdAt(m.created_at), "member");

  for (const model::WorkLog& log : work_logs_.ListWorkLogs(ctx, project_id, "")) {
    ++c.work_logs.total;
    for (const auto& t : log.tasks) c.work_logs.hours += t.hours;
    event(log.work_date, "work_log");
    // The total, the hours and the event come before this check, so a draft counts there. The
    // effective count and the signing figures below leave it out.
    if (log.status != "effective") continue;
    ++c.work_logs.effective;
    c.signing.total += log.signer_total;
    c.signing.signed_count += log.signer_signed;
    for (const std::string& name : log.unsigned_signers) {
      // Repeats the log's id, code and date for each name, so an entry can be shown without
      // looking up its log.
      c.signing.unsigned_signers.push_back({log.id, log.code, log.work_date, name});
    }
  }

  const auto targets = stage_targets_.FindStageTargets(ctx, project_id);
  c.stage_targets = static_cast<int64_t>(targets.size());
  for (const auto& t : targets) event(createdAt(t.created_at), "stage_target");

  const auto goals = goals_.FindProjectGoalItems(ctx, project_id, "goals");
  c.goals = static_cast<int64_t>(goals.size());
  for (const auto& g : goals) event(createdAt(g.created_at), "goal");
  const auto final_goals = goals_.FindProjectGoalItems(ctx, project_id, "final_goals");
  c.final_goals = static_cast<int64_t>(final_goals.size());
  for (const auto& g : final_goals) event(createdAt(g.created_at), "final_goal");

  // The type serves both as the sheet to read and as the kind of its events.
  auto sheet = [&](const char* type, SheetCounts& counts) {
    const auto rows = budgets_.FindProjectBudgetItems(ctx, project_id, type);
    counts.rows = static_cast<int64_t>(rows.size());
    counts.total = sheetutil::NewBudgetSheet(rows).Total();
    for (const auto& r : rows) {
      // Rows under a parent count in rows but give no event: two top rows with three details make
      // five rows and two events.
      if (!r.parent_id) event(createdAt(r.created_at), type);
    }
  };
  sheet("budget", c.budget);
  sheet("final_budget", c.final_budget);

  for (const model::ProjectDocument& d : documents_(ctx, project_id)) {
    ++c.documents[d.category];
    event(createdAt(d.created_at), "document", d.category);
  }

  for (const char* type : kMaterialTypes) {
    const auto docs = material_docs_.ListByProject(ctx, project_id, type);
    // Set outside the loop over the documents, so a type without documents still gets its 0.
    c.material_docs[type] = static_cast<int64_t>(docs.size());
    for (const auto& d : docs) event(d.doc.doc_date, "material_doc", type);
  }

  const auto inspections = inspection_docs_.FindInspectionDocs(ctx, project_id);
  c.inspection_docs = static_cast<int64_t>(inspections.size());
  for (const auto& d : inspections) event(d.doc_date, "inspection_doc");

  out.over_issue = material_docs_.AnalyzeMaterialOverIssue(ctx, project_id);
  // Without an estimate date there is no point on the time line to mark.
  if (!out.over_issue.estimate_date.empty()) event(out.over_issue.estimate_date, "estimate");
  return out;
}

namespace {

// A std::map iterates in key order, so the material types come out as inbound, issue, outbound,
// receipt, whatever the order in kMaterialTypes.
void writeCountMap(json::Writer& w, const std::map<std::string, int64_t>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Member(k, v);
  w.EndObject();
}

void writeSheet(json::Writer& w, const SheetCounts& s) {
  w.BeginObject().Member("rows", s.rows).Key("total");
  decimal::WriteJson(w, s.total);
  w.EndObject();
}

}  // namespace

// Keys are written in a fixed order with over_issue last. The test compares the text before
// over_issue literally, so moving or renaming a key breaks it.
void WriteJSON(json::Writer& w, const OverviewDTO& o) {
  const Counts& c = o.counts;
  w.BeginObject();
  w.Key("counts").BeginObject();
  w.Member("members", c.members);
  w.Key("work_logs").BeginObject().Member("total", c.work_logs.total).Member("effective", c.work_logs.effective);
  // The key and its value are separate calls because decimals go through decimal::WriteJson. The
  // value must follow its key directly.
  w.Key("hours");
  decimal::WriteJson(w, c.work_logs.hours);
  w.EndObject();
  w.Key("signing").BeginObject().Member("total", c.signing.total).Member("signed", c.signing.signed_count);
  w.Key("unsigned").BeginArray();
  for (const UnsignedSigner& u : c.signing.unsigned_signers) {
    w.BeginObject()
        .Member("log_id", u.log_id)
        .Member("code", u.code)
        .Member("work_date", u.work_date)
        .Member("signer_name", u.signer_name)
        .EndObject();
  }
  // Closes the unsigned array and then the signing object around it.
  w.EndArray().EndObject();
  w.Member("stage_targets", c.stage_targets).Member("goals", c.goals).Member("final_goals", c.final_goals);
  w.Member("inspection_docs", c.inspection_docs);
  w.Key("budget");
  writeSheet(w, c.budget);
  w.Key("final_budget");
  writeSheet(w, c.final_budget);
  w.Key("material_docs");
  writeCountMap(w, c.material_docs);
  w.Key("documents");
  writeCountMap(w, c.documents);
  w.EndObject();
  w.Key("events").BeginArray();
  for (const Event& e : o.events) {
    w.BeginObject().Member("date", e.date).Member("kind", e.kind);
    if (!e.category.empty()) w.Member("category", e.category);
    w.EndObject();
  }
  w.EndArray();
  w.Key("over_issue");
  materialdoccrud::WriteJSON(w, o.over_issue);
  w.EndObject();
}

}  // namespace tamrel::projectoverview
