/*
 * Undoes the last successful upgrade to the current version by running the older program to
 * restore the backup taken before it. All lookups and the restore come first and throw on failure;
 * only then are the current version, the pending upgrade, the hold and the history changed. A
 * refusal or failed restore thus leaves that state as it was.
 */
#include "internal/upgrade/rollback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/error.hpp"
#include "platform/process/run.hpp"

namespace tamrel::upgrade {

namespace fs = std::filesystem;

Record RollbackLast(const Ctx& ctx) {
  std::string current = ReadCurrent();
  if (current.empty()) {
    throw Error("this deployment is not managed by the launcher yet; nothing to roll back");
  }
  const Record* undo = nullptr;
  auto history = History();
  for (const auto& r : history) {
    // Rollback records are passed over because they lead the wrong way: after going from v1.2.0
    // back to v1.1.0, the record ending at v1.1.0 names v1.2.0 as its origin.
    if (r.result == "success" && r.to == current && r.source != "rollback") {
      undo = &r;
      break;
    }
  }
  if (undo == nullptr || undo->from.empty()) {
    throw Error(fmt::format("no successful upgrade to the current version {} is recorded", current));
  }
  const std::string previous = undo->from;
  const std::string program = ProgramPath(previous);
  std::error_code ec;
  if (!fs::exists(program, ec)) {
    throw Error(fmt::format("previous version {} is no longer installed ({})", previous, program));
  }
  const std::string backup = undo->backup_file;
  if (backup.empty() || !fs::exists(backup, ec)) {
    throw Error(fmt::format("pre-upgrade backup {} is missing", backup));
  }
  Time started = std::chrono::system_clock::now();
  // The older program restores its own backup itself (never handing the command on to
  // the current version); its messages go to our own standard streams.
  // The context's deadline, when it has one, ends the restore.
  std::chrono::milliseconds limit{0};
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) {
    // At least 1 ms, because an expired deadline would give zero or less, and zero is what stands
    // for no limit here.
    limit = std::max(std::chrono::milliseconds(1),
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         ctx.deadline - std::chrono::steady_clock::now()));
  }
  process::RunResult run;
  try {
    run = process::RunProgram({program, "restore", "--file", backup, "--force", "--replace-schema"},
                              {"TAMREL_DELEGATED=1"}, false, limit);
  } catch (const Error& e) {
    throw Error::Wrap(fmt::format("restore pre-upgrade backup with {}", previous), e);
  }
  if (run.exit_code != 0) {
    throw Error(fmt::format("restore pre-upgrade backup with {}: exit status {}", previous,
                            run.exit_code));
  }
  WriteCurrent(previous);
  try {
    ClearPending();
  } catch (const Error&) {
  }
  WriteHold(current);
  Record rec;
  rec.from = current;
  rec.to = previous;
  rec.source = "rollback";
  rec.result = "success";
  rec.backup_file = backup;
  rec.started_at = started;
  rec.finished_at = std::chrono::system_clock::now();
  // The switch has already happened, so a record that cannot be saved does not turn it into an
  // error.
  try {
    SaveRecord(rec);
  } catch (const Error&) {
  }
  return rec;
}

}  // namespace tamrel::upgrade
