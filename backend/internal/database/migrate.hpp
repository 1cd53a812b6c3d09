#pragma once
// The embedded SQL migration sets (one folder per dialect) and their runner. Applied
// versions are recorded in schema_migrations; on MySQL, which cannot roll DDL back, a
// migration under way is recorded as "running" first, and a row left "running" by a
// failed run stops every later run until an operator resolves it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::embed {
class Tree;
}

namespace tamrel::database {

struct migrationFile {
  int64_t version = 0;
  std::string name;  // the file name
  std::string sql;
};

// Applies every pending migration of the handle's dialect.
void RunMigrations(const Ctx& ctx, sql::DB& db);
// Applies the pending migrations up to `max_version` (which must be positive).
void RunMigrationsTo(const Ctx& ctx, sql::DB& db, int64_t max_version);
// The same inside the caller's transaction, so that a later failure takes the migrations
// back with everything else; only for dialects with transactional DDL (not "mysql").
void RunMigrationsToIn(const Ctx& ctx, sql::Executor& tx, int64_t max_version);
// The highest version among the dialect's up files; 0 when there are none.
int64_t LatestMigrationVersion(std::string_view dialect);
// The highest version recorded as applied; 0 without schema_migrations.
int64_t AppliedMigrationVersion(const Ctx& ctx, sql::Executor& db);
// False only for "mysql".
bool HasTransactionalDDL(std::string_view dialect);

// --- the steps, open for tests ---

// The up files of `dialect` in `tree`, ascending by version.
std::vector<migrationFile> loadMigrationFiles(const embed::Tree& tree, std::string_view dialect);
void ensureSchemaMigrations(const Ctx& ctx, sql::Executor& db);
void checkNoDirtyMigration(const Ctx& ctx, sql::Executor& db);
// The runner over the files of `tree`; `max_version` <= 0 means no maximum.
void runMigrations(const Ctx& ctx, sql::DB& db, const embed::Tree& tree, int64_t max_version);
void applyMigration(const Ctx& ctx, sql::DB& db, const migrationFile& f);
// Splits a migration's text into statements: comments dropped, quotes respected.
std::vector<std::string> splitStatements(std::string_view text);
bool canIgnoreDuplicateAddColumn(const Ctx& ctx, sql::Executor& ex, int64_t version,
                                 std::string_view stmt, const std::exception& err);
// The table and the first added column of an ALTER TABLE ... ADD COLUMN statement.
bool parseAddColumnTarget(std::string_view stmt, std::string& table, std::string& column);

}  // namespace tamrel::database
