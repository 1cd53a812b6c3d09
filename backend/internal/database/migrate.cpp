/*
 * Brings a schema up to date from the embedded SQL files of its dialect. pendingMigrations loads
 * the files in version order, prepares the schema_migrations table, refuses a half-done state and
 * drops versions already applied; the run functions then execute and record what is left. Where
 * DDL can be rolled back, statements and record share one transaction; elsewhere a "running" row
 * marks the work until it is finished. RunMigrationsToIn does its work inside a transaction that
 * the caller owns.
 */
#include "internal/database/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "internal/logger/logger.hpp"
#include "platform/embed/trees.hpp"
#include "platform/orm/migrate.hpp"

namespace tamrel::database {

namespace {

// Versions whose ADD COLUMN statements may meet a column that exists already.
const std::set<int64_t> kDuplicateColumnVersions = {33, 34, 42, 44, 49, 50, 52, 56,
                                                    58, 59, 61, 63, 68, 71, 72};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // may have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument and is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string VersionList(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

// Version is the primary key, so recording a version that already has a row fails, whatever its
// status.
void recordMigration(const Ctx& ctx, sql::Executor& ex, const migrationFile& f,
                     const char* status) {
  try {
    ex.Exec(ctx, "INSERT INTO schema_migrations (version, status) VALUES (?, ?)",
            {f.version, status});
  } catch (const Error& e) {
    throw Error::Wrap(fmt::format("record migration {}", f.name), e);
  }
}

// Stops at the first error that cannot be ignored. Statements run before it stay in effect unless
// a surrounding transaction is rolled back.
void RunStatements(const Ctx& ctx, sql::Executor& ex, const migrationFile& f) {
  for (const auto& stmt : splitStatements(f.sql)) {
    try {
      ex.Exec(ctx, stmt);
    } catch (const Error& e) {
      if (canIgnoreDuplicateAddColumn(ctx, ex, f.version, stmt, e)) {
        logger::L().Warn("column already exists, skipping",
                         {{"migration", f.name}, {"stmt", stmt}});
        continue;
      }
      throw Error::Wrap(fmt::format("migration {}", f.name), e);
    }
  }
}

}  // namespace

// Decides how applyMigration records its work and whether RunMigrationsToIn may run at all.
bool HasTransactionalDDL(std::string_view dialect) { return dialect != "mysql"; }

std::vector<migrationFile> loadMigrationFiles(const embed::Tree& tree, std::string_view dialect) {
  if (!tree.IsDir(dialect)) {
    throw Error(
        fmt::format("no migrations for dialect {}: migrations/{}/ has not been generated yet",
                    sql::Quote(dialect), dialect));
  }
  // A name such as 0033_add_code.up.sql yields version 33; names with another ending, such as
  // .down.sql, do not match.
  static const std::regex kUp(R"(^(\d+)_.+\.up\.sql$)");
  std::vector<migrationFile> out;
  const std::string prefix = std::string(dialect) + "/";
  for (const auto& path : tree.Files(dialect)) {
    std::string name = path.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;  // not a direct entry
    std::smatch m;
    if (!std::regex_match(name, m, kUp)) continue;
    int64_t version = 0;
    try {
      version = std::stoll(m[1].str());
    } catch (const std::exception&) {
      // The pattern admits digits only, so this is reached when the number overflows; the file is
      // then passed over.
      continue;
    }
    // Compares numbers, not names: 033_a.up.sql and 33_b.up.sql clash, as the table can hold just
    // one row for version 33.
    for (const auto& f : out) {
      if (f.version == version) {
        throw Error(fmt::format("duplicate migration version {}: {} and {}", version,
                                sql::Quote(f.name), sql::Quote(name)));
      }
    }
    auto data = tree.File(path);
    if (!data) throw Error(fmt::format("read {}/{}: file not found", dialect, name));
    out.push_back({version, name, std::string(*data)});
  }
  // Numeric order puts 9 before 10 even without leading zeros, where order by name would not.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.version < b.version; });
  return out;
}

int64_t LatestMigrationVersion(std::string_view dialect) {
  auto files = loadMigrationFiles(embed::migrations(), dialect);
  // The list is sorted, so its last entry has the highest version.
  return files.empty() ? 0 : files.back().version;
}

void ensureSchemaMigrations(const Ctx& ctx, sql::Executor& db) {
  try {
    db.Exec(ctx,
            "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at "
            "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, status VARCHAR(16) NOT NULL DEFAULT "
            "'applied')");
  } catch (const Error& e) {
    throw Error::Wrap("bootstrap schema_migrations", e);
  }
  try {
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so an older one without the
    // status column needs this second step.
    if (!orm::HasColumn(ctx, db, "schema_migrations", "status")) {
      // A table of an older program: its rows all count as applied.
      db.Exec(
          ctx,
          "ALTER TABLE schema_migrations ADD COLUMN status VARCHAR(16) NOT NULL DEFAULT 'applied'");
    }
  } catch (const Error& e) {
    throw Error::Wrap("add schema_migrations.status", e);
  }
}

// A "running" row survives only where applyMigration worked without a transaction and did not
// reach its final update. Going on from there could repeat statements that already took effect, so
// an operator has to settle it first.
void checkNoDirtyMigration(const Ctx& ctx, sql::Executor& db) {
  std::vector<int64_t> dirty;
  try {
    for (const auto& r :
         db.Query(ctx, "SELECT version FROM schema_migrations WHERE status = ? ORDER BY version",
                  {"running"})) {
      dirty.push_back(r.Int64(0));
    }
  } catch (const Error& e) {
    throw Error::Wrap("query dirty migrations", e);
  }
  if (dirty.empty()) return;
  throw Error(fmt::format(
      "migration(s) {} left the schema in a dirty state (a previous run failed partway and this "
      "driver cannot roll DDL back). Inspect the schema, finish or undo the statements by hand, "
      "then "
      "run: UPDATE schema_migrations SET status='{}' WHERE version IN (...) -- or DELETE the row "
      "to retry",
      VersionList(dirty), "applied"));
}

int64_t AppliedMigrationVersion(const Ctx& ctx, sql::Executor& db) {
  try {
    // Unlike the run functions, this one creates nothing: a database without the table simply
    // reports 0.
    if (!orm::HasTable(ctx, db, "schema_migrations")) return 0;
    auto row = db.QueryRow(ctx, "SELECT MAX(version) FROM schema_migrations WHERE status = ?",
                           {"applied"});
    // MAX over no rows still returns one row, holding NULL.
    if (!row || row->IsNull(0)) return 0;
    return row->Int64(0);
  } catch (const Error& e) {
    throw Error::Wrap("query applied migration version", e);
  }
}

void applyMigration(const Ctx& ctx, sql::DB& db, const migrationFile& f) {
  if (HasTransactionalDDL(db.dialect().Name())) {
    // Any error rolls back the statements and leaves no row: the next run tries again.
    db.Transaction(ctx, [&](sql::Tx& tx) {
      RunStatements(ctx, tx, f);
      recordMigration(ctx, tx, f, "applied");
    });
    return;
  }
  // The row goes in before the first statement. If a statement throws, the update below is never
  // reached, and the row left as "running" stops the next run in checkNoDirtyMigration.
  recordMigration(ctx, db, f, "running");
  RunStatements(ctx, db, f);
  db.Exec(ctx, "UPDATE schema_migrations SET status = ? WHERE version = ?", {"applied", f.version});
}

namespace {

// The dialect's migrations not yet applied, up to `max_version` (0: all), in order, after
// the bookkeeping table is there and no migration is left half done.
struct PendingMigrations {
  std::vector<migrationFile> files;
  size_t applied = 0;
};

PendingMigrations pendingMigrations(const Ctx& ctx, sql::Executor& db, const embed::Tree& tree,
                                    int64_t max_version) {
  // Loading comes first so that a missing dialect folder or a duplicate version throws before the
  // database is touched. The table must then exist with its status column before the two queries
  // that filter on it.
  auto files = loadMigrationFiles(tree, db.dialect().Name());
  ensureSchemaMigrations(ctx, db);
  checkNoDirtyMigration(ctx, db);
  std::set<int64_t> applied;
  try {
    for (const auto& r :
         db.Query(ctx, "SELECT version FROM schema_migrations WHERE status = ? ORDER BY version",
                  {"applied"})) {
      applied.insert(r.Int64(0));
    }
  } catch (const Error& e) {
    throw Error::Wrap("query applied migrations", e);
  }
  PendingMigrations out;
  // Counts recorded rows, including versions that no longer have a file.
  out.applied = applied.size();
  for (auto& f : files) {
    // Each version is checked on its own, not against the highest one applied. With 1 and 3
    // applied, files 1 to 4 and a maximum of 3, only 2 is left to run.
    if (applied.count(f.version)) continue;
    if (max_version > 0 && f.version > max_version) continue;
    out.files.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Each migration is completed separately, so a failure keeps the earlier ones, and a later run
// starts at the one that failed.
void runMigrations(const Ctx& ctx, sql::DB& db, const embed::Tree& tree, int64_t max_version) {
  PendingMigrations pending = pendingMigrations(ctx, db, tree, max_version);
  for (const auto& f : pending.files) {
    logger::L().Info("applying migration", {{"migration", f.name}});
    applyMigration(ctx, db, f);
  }
  if (pending.files.empty())
    logger::L().Info("migrations up to date", {{"applied", static_cast<int64_t>(pending.applied)}});
}

void RunMigrations(const Ctx& ctx, sql::DB& db) { runMigrations(ctx, db, embed::migrations(), 0); }

void RunMigrationsTo(const Ctx& ctx, sql::DB& db, int64_t max_version) {
  // Zero means "no limit" to runMigrations, so letting it through would apply everything.
  if (max_version <= 0) {
    throw Error(fmt::format("RunMigrationsTo: maxVersion must be positive, got {}", max_version));
  }
  runMigrations(ctx, db, embed::migrations(), max_version);
}

void RunMigrationsToIn(const Ctx& ctx, sql::Executor& tx, int64_t max_version) {
  if (max_version <= 0) {
    throw Error(fmt::format("RunMigrationsTo: maxVersion must be positive, got {}", max_version));
  }
  // MySQL commits implicitly on DDL, which would end the caller's transaction midway.
  if (!HasTransactionalDDL(tx.dialect().Name())) {
    throw Error(fmt::format("{} cannot run migrations inside a transaction", tx.dialect().Name()));
  }
  // The loop binds to a member of the returned temporary, which keeps the whole object alive until
  // the loop ends.
  for (const auto& f : pendingMigrations(ctx, tx, embed::migrations(), max_version).files) {
    logger::L().Info("applying migration", {{"migration", f.name}});
    // No transaction is opened here. An error reaches the caller, whose rollback undoes all
    // migrations of this call together.
    RunStatements(ctx, tx, f);
    recordMigration(ctx, tx, f, "applied");
  }
}

// Cuts the text at semicolons outside quotes and comments, and drops comments and empty
// statements. For example, "a; -- b;" followed by a line "c" gives "a" and "c".
std::vector<std::string> splitStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view t = Trim(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      size_t nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) break;  // a comment at the end ends the text
      // The newline is kept so that the words before and after the comment do not run together;
      // the space for a block comment does the same.
      cur += '\n';
      i = nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;  // swallows the rest
      cur += ' ';
      i = close + 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted text is copied unchanged, so a semicolon or comment sign in it has no effect. In
      // 'it''s; ok' the doubled quote is copied as two characters and the scan goes on to the last
      // quote.
      cur += c;
      ++i;
      while (i < n) {
        if (text[i] == c) {
          if (i + 1 < n && text[i + 1] == c) {  // a doubled quote stays inside
            cur += c;
            cur += c;
            i += 2;
            continue;
          }
          break;
        }
        cur += text[i++];
      }
      if (i < n) {
        cur += c;  // the closing quote
        ++i;
      }
      continue;
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    cur += c;
    ++i;
  }
  // The last statement needs no semicolon; text gathered before an unclosed comment is also kept.
  flush();
  return out;
}

// ALTER TABLE `users` ADD COLUMN `code` TEXT gives users and code, in any letter case and with or
// without backticks. Without a match both outputs stay untouched.
bool parseAddColumnTarget(std::string_view stmt, std::string& table, std::string& column) {
  static const std::regex kPattern(
      R"(^\s*alter\s+table\s+`?([^`\s]+)`?\s+add\s+column\s+`?([^`\s]+)`?)",
      std::regex::icase | std::regex::ECMAScript);
  std::cmatch m;
  if (!std::regex_search(stmt.data(), stmt.data() + stmt.size(), m, kPattern)) return false;
  table = m[1].str();
  column = m[2].str();
  return true;
}

// An error is ignored only if the version is listed, the statement adds a column, the message
// speaks of a duplicate and the column is really there. The text checks come first, so the schema
// is queried only for likely cases.
bool canIgnoreDuplicateAddColumn(const Ctx& ctx, sql::Executor& ex, int64_t version,
                                 std::string_view stmt, const std::exception& err) {
  if (!kDuplicateColumnVersions.count(version)) return false;
  std::string s = Lower(Trim(stmt));
  if (s.rfind("alter table", 0) != 0 || s.find(" add column ") == std::string::npos) return false;
  std::string msg = Lower(err.what());
  // SQLite and MySQL say "duplicate column name", PostgreSQL "already exists". The latter also
  // fits other objects, hence the column lookup below.
  if (msg.find("duplicate column name") == std::string::npos &&
      msg.find("already exists") == std::string::npos) {
    return false;
  }
  std::string table, column;
  if (!parseAddColumnTarget(stmt, table, column)) return false;
  try {
    return orm::HasColumn(ctx, ex, table, column);
  } catch (const std::exception&) {
    return false;  // the schema cannot be asked (an aborted PostgreSQL transaction)
  }
}

}  // namespace tamrel::database
