// Placeholders of the import and signing operations until they are written.
#include "internal/usecase/worklogcrud/worklogcrud.hpp"

namespace tamrel::worklogcrud {
namespace {
// Thrown by each operation below, so callers see one and the same refusal.
const ErrorKind kErrNotAvailable{"功能尚未开放"};
}  // namespace

// Both writers ignore their argument and give an empty object.
void WriteJSON(json::Writer& w, const ImportWorkLogsResult&) { w.BeginObject().EndObject(); }
void WriteJSON(json::Writer& w, const WorkLogSignTask&) { w.BeginObject().EndObject(); }

// Throws before any input is read, so nothing is imported or stored.
ImportWorkLogsResult WorkLogCrud::ImportWorkLogs(const Ctx&, const ImportWorkLogsInput&) {
  throw Error(kErrNotAvailable);
}
// An error instead of an empty list, which would read as a log without signers.
std::vector<WorkLogSignTask> WorkLogCrud::ListWorkLogSignTasks(const Ctx&, uint64_t) {
  throw Error(kErrNotAvailable);
}
WorkLogSignTask WorkLogCrud::IssueWorkLogSignTask(const Ctx&, uint64_t, std::string_view, uint64_t) {
  throw Error(kErrNotAvailable);
}
model::UserSignToken WorkLogCrud::FindSignTaskByToken(const Ctx&, std::string_view) {
  throw Error(kErrNotAvailable);
}
// Likewise throws instead of returning nullopt, which a caller could take for "no such member".
std::optional<model::Member> WorkLogCrud::FindSignerMember(const Ctx&, const model::WorkLog&,
                                                           std::string_view) {
  throw Error(kErrNotAvailable);
}
model::UserSignToken WorkLogCrud::SignWorkLogByToken(const Ctx&, std::string_view, std::string_view,
                                                     std::string_view) {
  throw Error(kErrNotAvailable);
}

}  // namespace tamrel::worklogcrud
