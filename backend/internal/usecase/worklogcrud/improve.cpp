// The improve edit of a log of a closed month: everything but hours, times, operators
// and the set of rows. A change voids the printed picture and every signature.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "internal/model/project.hpp"
#include "internal/usecase/reportlock/reportlock.hpp"
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

using model::WorkLog;
using model::WorkLogTask;

// The detail goes in full-width brackets after the kind's own text, and the error keeps
// kErrTaskRowsFixed as its kind, so the three refusals below differ only in wording.
Error rowsFixed(std::string_view detail) {
  return Error(kErrTaskRowsFixed, fmt::format("{}（{}）", kErrTaskRowsFixed.text, detail));
}

// Takes the normalized order number instead of in.order_numbers, so that a mere difference in
// notation does not count as a change. An edited field that is not compared here would be dropped
// as "no change" when it is the only one edited.
bool sameHeader(const WorkLog& log, const WorkLogInput& in, const std::string& order_number) {
  return log.plan == in.plan && log.order_numbers == order_number &&
         log.product_id == in.product_id && log.product_code == in.product_code &&
         log.product_name == in.product_name && log.batch_no == in.batch_no &&
         log.dev_qty == in.dev_qty && log.work_content == in.work_content &&
         log.trial_purpose == in.trial_purpose &&
         log.process_requirements == in.process_requirements &&
         log.material_requisition == in.material_requisition &&
         log.trial_situation == in.trial_situation;
}

// Compares the same six fields that ImproveWorkLog writes back to a row. The two lists must stay
// in step: a field written there but missing here would be lost when it alone changes.
bool sameRow(const WorkLogTask& t, const WorkLogTaskInput& in) {
  return t.process_id == in.process_id && t.process == in.process &&
         t.equipment_id == in.equipment_id && t.equipment == in.equipment &&
         t.done_qty == in.done_qty && t.content == in.content;
}

}  // namespace

// The counterpart of mutateWorkLogWithLock: it demands that the month is locked, where the other
// refuses it. All checks come before the first write, and a throw from any of them ends the
// transaction with nothing stored.
WorkLog WorkLogCrud::ImproveWorkLog(const Ctx& ctx, uint64_t id, const WorkLogInput& in) {
  const orm::Time now = orm::Now();
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The row lock makes a second edit of this log wait, so the comparison below and the writes
    // after it work on the same state.
    WorkLog log = orm::From<WorkLog>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    const model::Project project = orm::From<model::Project>(ctx, tx)
                                       .Select("id, org_id")
                                       .Where("id = ?", log.project_id)
                                       .First();
    const std::string month = workLogMonthOf(log.work_date);
    // A date without a readable month counts as not closed: "2025-03-05" looks up the report of
    // "2025-03", while "2025-3-5" yields "" and is refused.
    if (month.empty() || !reportlock::FindLaborCostReport(ctx, tx, project.org_id, month)) {
      throw Error(kErrMonthNotClosed);
    }
    const std::vector<WorkLogTask> stored = orm::From<WorkLogTask>(ctx, tx)
                                                .Where("work_log_id = ?", id)
                                                .Order("seq asc, id asc")
                                                .Find();
    // Equal counts alone prove little; with the two checks in the loop below they prove that both
    // sides hold the same rows. Stored {4, 5} against sent {4, 4} passes here and fails at the
    // second 4.
    if (stored.size() != in.tasks.size()) {
      throw rowsFixed(fmt::format("当前 {} 行，提交 {} 行", stored.size(), in.tasks.size()));
    }
    std::set<uint64_t> stored_ids;
    for (const WorkLogTask& t : stored) stored_ids.insert(t.id);
    // Holds pointers into in.tasks, which outlives the transaction. Once the loop has passed, each
    // stored id has an entry, so the later sent.at calls cannot throw.
    std::map<uint64_t, const WorkLogTaskInput*> sent;
    for (const WorkLogTaskInput& t : in.tasks) {
      if (stored_ids.count(t.id) == 0) throw rowsFixed("派工行已被调整，请刷新后重试");
      if (!sent.emplace(t.id, &t).second) throw rowsFixed("同一派工行提交了两次");
    }
    const std::string order_number = normalizeOrderNumber(in.order_numbers);
    bool changed = !sameHeader(log, in, order_number);
    for (const WorkLogTask& t : stored) changed = changed || !sameRow(t, *sent.at(t.id));
    // Leaves only the lambda: sending identical content again writes nothing and keeps the picture
    // and the signatures, and the log is still returned below.
    if (!changed) return;

    for (const WorkLogTask& t : stored) {
      const WorkLogTaskInput& s = *sent.at(t.id);
      orm::From<WorkLogTask>(ctx, tx)
          .Where("id = ? AND work_log_id = ?", t.id, id)
          .Updates({{"process_id", s.process_id},
                    {"process", s.process},
                    {"equipment_id", s.equipment_id},
                    {"equipment", s.equipment},
                    {"done_qty", s.done_qty.ToString()},
                    {"content", s.content},
                    {"updated_at", now}});
    }
    applyContentFields(log, in, order_number);
    log.snapshot_url.clear();
    // Takes used and unused tokens alike, since used_at is not asked; tokens revoked earlier keep
    // their first revocation time.
    orm::From<model::UserSignToken>(ctx, tx)
        .Where("target_type = ? AND target_id = ? AND revoked_at IS NULL",
               std::string(signtoken::kTargetWorkLog), id)
        .Updates({{"revoked_at", now}, {"updated_at", now}});
    orm::Save(ctx, tx, log);
  });
  // Reads the log again after the transaction, so the reply shows what was stored.
  return findWorkLog(ctx, id, true);
}

}  // namespace tamrel::worklogcrud
