// Placeholders while the core operations are written.
#include "internal/usecase/worklogcrud/worklogcrud.hpp"

namespace tamrel::worklogcrud {
namespace {
// One shared error, so the refusals below carry the same text whichever operation was called.
const ErrorKind kErrWip{"功能尚未开放"};
}  // namespace

// Writes a null instead of nothing, so an enclosing array or object still receives a value in this
// position.
void WriteJSON(json::Writer& w, const DailyHoursItem&) { w.Null(); }
// The answer is -1 for any input, a value outside the range of minutes in a day.
int clockMinutes(std::string_view) { return -1; }
// Returns a copy of its first argument without comparing: "09:00" and "08:00" give "09:00".
// laterClock does the same.
std::string earlierClock(std::string_view c, std::string_view) { return std::string(c); }
std::string laterClock(std::string_view c, std::string_view) { return std::string(c); }
size_t mergePerson(std::vector<personHours>&, std::optional<uint64_t>, std::string_view) {
  throw Error(kErrWip);
}
// The null pointer means no entry, whatever the list holds, so a caller must test the result
// before it reads through it.
const personHours* findPersonHours(const std::vector<personHours>&, std::optional<uint64_t>,
                                   std::string_view) {
  return nullptr;
}
// Throws before the executor is used, so no query runs and the optional result is not produced.
std::optional<std::vector<personHours>> dailyPeople(const Ctx&, sql::Executor&,
                                                    std::optional<uint64_t>, std::string_view,
                                                    uint64_t) {
  throw Error(kErrWip);
}
// Throws for an empty task list as well; the arguments are not looked at.
void assertDailyHourBudgets(const std::optional<std::vector<personHours>>&, std::string_view,
                            const std::vector<WorkLogTaskInput>&) {
  throw Error(kErrWip);
}
void WriteJSON(json::Writer& w, const EffectiveWeekProjectHours&) { w.Null(); }
void WriteJSON(json::Writer& w, const EffectiveWeekWorkPeriod&) { w.Null(); }
void WriteJSON(json::Writer& w, const EffectiveWeekDay&) { w.Null(); }
void WriteJSON(json::Writer& w, const EffectiveWeekMember&) { w.Null(); }
void WriteJSON(json::Writer& w, const EffectiveWeek&) { w.Null(); }
std::string normalizeWeekStart(std::string_view) { throw Error(kErrWip); }
void WriteJSON(json::Writer& w, const WorkLogSheet&) { w.Null(); }
std::string WorkLogReporter(const model::WorkLog&) { throw Error(kErrWip); }

// Like the other members here, it throws as its first action. Nothing has been read or written by
// then, so there is no partial change to undo.
std::vector<model::WorkLog> WorkLogCrud::ListWorkLogs(const Ctx&, uint64_t, std::string_view) {
  throw Error(kErrWip);
}
model::WorkLog WorkLogCrud::FindWorkLog(const Ctx&, uint64_t) { throw Error(kErrWip); }
// Stands alone: FindWorkLog above throws by itself and does not pass through here.
model::WorkLog WorkLogCrud::findWorkLog(const Ctx&, uint64_t, bool) { throw Error(kErrWip); }
model::WorkLog WorkLogCrud::CreateWorkLog(const Ctx&, uint64_t, std::optional<uint64_t>, uint64_t,
                                          const WorkLogInput&) {
  throw Error(kErrWip);
}
model::WorkLog WorkLogCrud::UpdateWorkLog(const Ctx&, uint64_t, std::optional<uint64_t>, uint64_t,
                                          const WorkLogInput&) {
  throw Error(kErrWip);
}
// An empty id list is refused too, not treated as nothing to do.
void WorkLogCrud::DeleteWorkLog(const Ctx&, const std::vector<uint64_t>&) { throw Error(kErrWip); }
model::WorkLog WorkLogCrud::EffectWorkLog(const Ctx&, uint64_t) { throw Error(kErrWip); }
model::WorkLog WorkLogCrud::UneffectWorkLog(const Ctx&, uint64_t) { throw Error(kErrWip); }
model::WorkLog WorkLogCrud::SaveSnapshot(const Ctx&, uint64_t, std::string_view) {
  throw Error(kErrWip);
}
std::optional<uint64_t> WorkLogCrud::CreatorUserID(const Ctx&, uint64_t) { throw Error(kErrWip); }
std::vector<DailyHoursItem> WorkLogCrud::DailyHours(const Ctx&, std::optional<uint64_t>,
                                                    std::string_view, uint64_t) {
  throw Error(kErrWip);
}
WorkLogMonthLock WorkLogCrud::GetWorkLogMonthLock(const Ctx&, std::optional<uint64_t>,
                                                  std::string_view) {
  throw Error(kErrWip);
}
EffectiveWeek WorkLogCrud::EffectiveWeekHours(const Ctx&, std::optional<uint64_t>, uint64_t,
                                              std::string_view) {
  throw Error(kErrWip);
}
// The target of the pointer is left as the caller passed it.
void WorkLogCrud::Project(const Ctx&, uint64_t, model::Project*) { throw Error(kErrWip); }
std::string WorkLogCrud::OrganizationName(const Ctx&, uint64_t) { throw Error(kErrWip); }
WorkLogSheet WorkLogCrud::workLogSheet(const Ctx&, const model::WorkLog&) { throw Error(kErrWip); }
model::WorkLog WorkLogCrud::ImproveWorkLog(const Ctx&, uint64_t, const WorkLogInput&) {
  throw Error(kErrWip);
}
std::string normalizeOrderNumber(std::string_view) { throw Error(kErrWip); }
int workLogCodeYear(std::string_view) { throw Error(kErrWip); }
void normalizeTaskOperators(const Ctx&, sql::Executor&, std::optional<uint64_t>,
                            std::vector<WorkLogTaskInput>&) {
  throw Error(kErrWip);
}
// Throws before deleting anything, so a log's existing rows stay in place.
std::vector<model::WorkLogTask> replaceTasks(const Ctx&, sql::Tx&, uint64_t,
                                             const std::vector<WorkLogTaskInput>&) {
  throw Error(kErrWip);
}
void createWorkLogTasks(const Ctx&, sql::Tx&, std::vector<model::WorkLogTask>&) {
  throw Error(kErrWip);
}
// No number is drawn, so a refused call leaves no gap in the numbering.
std::string nextWorkLogCode(const Ctx&, sql::Executor&, int) { throw Error(kErrWip); }
// The exception comes before any statement on the transaction, so no lock is held afterwards.
void lockOrganization(const Ctx&, sql::Tx&, std::optional<uint64_t>) { throw Error(kErrWip); }

}  // namespace tamrel::worklogcrud
