#pragma once
// The one-shot tool commands of the executable: their names, flags, texts and exit codes.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tamrel::config {
struct Config;
}

namespace tamrel::cmd {

// The usage text printed by "help" and after an unknown command.
extern const char* const kUsage;

// Runs the tool command `name` with the arguments after it. Returns the exit code:
// 0 success, 1 the command failed ("失败: ..." on `err`), 2 no such command.
int RunCommand(config::Config& cfg, const std::string& name, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err);

// Re-runs a "backup", "restore", "upgrade", "version" or "rollback" command with the
// installed current version's program when that differs from this build (and this run
// is not itself a delegated one). Returns that program's exit code, or none when the
// command is this program's to run.
std::optional<int> Delegate(const std::vector<std::string>& args, std::ostream& err);
// Whether the configured database has been migrated by a server (so that a backup can
// take it). A SQLite file that does not exist is not created. Throws when the database
// cannot be reached.
bool HasMigratedDatabase(const config::Config& cfg);

}  // namespace tamrel::cmd
