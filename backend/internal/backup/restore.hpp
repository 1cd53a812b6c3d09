#pragma once
// Restore: brings one backup file back into a stopped installation. Everything that can
// refuse the backup (the port, the archive's checks, the database kind and schema, the
// target's contents) runs before anything changes; whatever is replaced then goes into
// ./data/before-restore-<stamp>. A restore is all or nothing at every instant: the
// replacements wait beside their targets until the database side is committed, a journal
// in ./data records how far it got, and a restore that fails or is killed ends with the
// database and the stored files either both as before or both the backup's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/archive.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::config {
struct Config;
}

namespace tamrel::backup {

struct RestoreResult {
  Manifest manifest;
  std::string moved_aside;      // the aside folder
  std::string config_restored;  // where the backup's config.yaml was placed; empty when none
  // The summary the command prints (no final line feed).
  std::string Describe() const;
};

RestoreResult Restore(const Ctx& ctx, const config::Config& cfg, const std::string& file,
                      std::string_view passphrase, bool force, bool replace_schema);

// --- the steps, open for tests ---

// Refuses while something listens on the server's port (an empty port passes).
void checkServiceStopped(const std::string& port);
// `current` is the configured database's dialect name.
void checkCompatible(const std::string& current, const Manifest& m);
// What a restore leaves free besides what it writes: a tenth of that, at least
// kRestoreMinMargin, so that a small installation can restore a small backup and a large
// restore keeps room in proportion.
inline constexpr uint64_t kRestoreMinMargin = uint64_t{64} << 20;
uint64_t restoreMargin(uint64_t needed);
// True when writing `needed` bytes into `free` ones leaves restoreMargin(needed).
bool leavesEnoughSpace(uint64_t free, uint64_t needed);
// Refuses, naming the folder, when unpacking `needed` bytes into `dir` would not leave
// enough free space.
void checkFreeSpace(const std::string& dir, uint64_t needed);
// What a restore writes, by folder to check: every listed file into the work folder
// `work_dir`, and for SQLite the database once more beside `sqlite_path`, where it is
// copied while the old file is only moved aside. One folder when both are on one file
// system.
std::vector<std::pair<std::string, uint64_t>> restoreSpaceNeeds(const Manifest& m, const std::string& work_dir,
                                                                const std::string& sqlite_path);
// Refuses an unpacked database file that does not open read-only, fails quick_check or
// lacks a table that the program's migrations up to `migration_version` create.
void checkRestoredSQLite(const std::string& path, int64_t migration_version);
void dropAllTables(const Ctx& ctx, sql::DB& db, sql::Executor& ex);
void checkTargetEmpty(const Ctx& ctx, sql::Executor& ex, const Manifest& m, bool force);
void checkImportable(const Ctx& ctx, sql::Executor& ex, const std::string& dump_dir,
                     const std::vector<TableInfo>& tables);

// A command's hold on its installation (./data): the server keeps one for its whole life
// and a command-line backup for its run, and any number of them go together. A restore
// refuses while one is held, and it holds the installation alone while it runs. The hold
// goes with the process however it ends.
class InstallationHold {
 public:
  InstallationHold() = default;
  explicit InstallationHold(int fd) : fd_(fd) {}
  InstallationHold(InstallationHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstallationHold& operator=(InstallationHold&& o) noexcept;
  InstallationHold(const InstallationHold&) = delete;
  InstallationHold& operator=(const InstallationHold&) = delete;
  ~InstallationHold();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How long a start waits for a restore that is running before it refuses: a large
// restore unpacks and copies gigabytes.
inline constexpr std::chrono::seconds kRestoreWaitLimit{600};
extern const ErrorKind kErrRestoreRunning;

// Opens the installation for a command that works beside others (serve, backup). While a
// restore runs it waits for its end, saying so in the log, and refuses with
// kErrRestoreRunning once `wait_limit` has passed. Then it brings a restore that was
// interrupted (killed, or the machine lost power) to one side: it finishes one whose
// database side was committed and otherwise takes back what it had prepared, so that
// database and stored files are both the backup's or both as before; and it removes the
// work folders of earlier restores. Keep the hold for as long as the command uses the
// installation. Throws when an interrupted restore cannot be brought to one side (the
// command then must not go on).
InstallationHold OpenInstallation(const Ctx& ctx, const config::Config& cfg,
                                  std::chrono::milliseconds wait_limit = kRestoreWaitLimit);

// Called at named points of the restore, in this order: "extract <entry name>" before
// an entry is written to the work folder; "sqlite copy" for every piece of the database
// file copied beside the live one; "stage <archive name>" before a folder is put beside
// the one it replaces; "commit"; "committed"; "place <archive name>" before an item is
// renamed into place (the SQLite file and its companions as "db/<file name>"); "finish".
// Tests make it throw there to prove the undo, or watch what is written when. Unset in
// the program. The same names in TAMREL_RESTORE_KILL_AT make the process kill itself
// there, for tests of what a start finds after a restore was interrupted; in
// TAMREL_RESTORE_STOP_AT they make it stop (SIGSTOP) there until it is continued or
// killed, for tests of what a start does while a restore runs.
extern std::function<void(std::string_view point)> restoreFaultForTest;

}  // namespace tamrel::backup
