#pragma once
// Restore: brings one backup file back into a stopped installation. Everything that can
// refuse the backup (the port, the archive's checks, the database kind and schema, the
// target's contents) runs before anything changes; whatever is replaced then goes into
// ./data/before-restore-<stamp>, from which a failed restore puts it back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/archive.hpp"
#include "platform/base/ctx.hpp"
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

// Moves items into the aside folder and, on failure, puts them back.
class swapper {
 public:
  explicit swapper(std::string aside) : aside_(std::move(aside)) {}
  const std::string& aside() const { return aside_; }
  // Moves what is at `path` to aside/`rel`; nothing there is no move.
  void moveAside(const std::string& path, const std::string& rel);
  // moveAside, then `put` puts the new item at `path` (recorded first, so that the undo
  // also clears a half-written result).
  void replace(const std::string& path, const std::string& rel, const std::function<void()>& put);
  // Undoes every move, newest first, and returns the error to report. `db_note`, when
  // not empty, says what of the database could not be undone; the undo then does not
  // claim that everything is back.
  Error fail(const std::exception& cause, const std::string& db_note = "");

 private:
  struct movedPath {
    std::string orig;
    std::string aside;
  };
  std::string aside_;
  std::vector<movedPath> moves_;
  std::vector<std::string> placed_;
};

// Called at named points of the restore ("extract <entry name>" before an entry is
// written to the work folder, "sqlite copy", "place <archive name>", "commit"); tests
// make it throw there to prove the undo, or watch what is written when. Unset in the
// program.
extern std::function<void(std::string_view point)> restoreFaultForTest;

}  // namespace tamrel::backup
