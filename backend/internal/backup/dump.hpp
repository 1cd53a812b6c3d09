#pragma once
// The database part of a backup. SQLite is copied whole ("VACUUM INTO" on a connection of
// its own, then "PRAGMA quick_check"); every other back end is dumped as one JSON-lines
// file per table, all read in one read-only snapshot, and loaded back by the import.
//
// A dump file holds a header line {"table":…,"columns":[…]} and one JSON array per row;
// every line ends with a line feed, so a file of N rows has N + 1 of them. Bytes that are
// not UTF-8 travel as {"$b": base64}, points in time as {"$t": RFC 3339}; numbers are
// read back as their text unless they are plain 64-bit integers, so no digit of a
// decimal is lost on the way.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/backup/archive.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::config {
struct Config;
}

namespace tamrel::backup {

// Writes a consistent copy of the configured SQLite database to `target` (which must not
// exist yet) and checks it. `db` is the server's handle; the copy is read through a
// second connection opened on the same file (cfg.database.dsn), never through the
// server's own.
void DumpSQLite(const Ctx& ctx, sql::DB& db, const config::Config& cfg, const std::string& target);
// Opens the file read-only and runs "PRAGMA quick_check"; anything but "ok" throws
// "sqlite quick_check: <answer>".
void CheckSQLiteFile(const std::string& path);
// The tables of the SQLite file at `path`, opened read-only, sorted.
std::vector<std::string> SQLiteFileTables(const std::string& path);
// The tables that the program's SQLite migrations up to `version` create, applied to an
// empty database in memory, sorted ("schema_migrations" among them when `version` > 0).
std::vector<std::string> SQLiteMigrationTables(int64_t version);

// Dumps every table but schema_migrations into `folder` (which must exist), one
// "<table>.jsonl" each, in byte order of the names; returns {name, rows} in that order,
// what the manifest's "tables" lists.
std::vector<TableInfo> DumpTables(const Ctx& ctx, sql::DB& db, const std::string& folder);
// The tables a dump covers, sorted.
std::vector<std::string> DataTables(const Ctx& ctx, sql::Executor& ex);
// Writes one dump file; returns the rows written. Generated columns are left out: the
// database computes them again when the rows go back in.
int64_t DumpTable(const Ctx& ctx, sql::Executor& ex, const std::string& table,
                  const std::string& path);

// Empties every listed table, then fills each from "<folder>/<table>.jsonl" and checks the
// count against the list; on PostgreSQL the id sequences are moved past the imported ids.
// Run it inside one transaction: a failure leaves tables emptied or half filled.
void ImportTables(const Ctx& ctx, sql::Executor& ex, const std::string& folder,
                  const std::vector<TableInfo>& tables);
struct ImportedTable {
  int64_t rows = 0;
  std::vector<std::string> columns;
};
// Loads one dump file into `table` in inserts of 200 rows. Columns of the file that are
// generated in `table` (older dumps carry them) are not written.
ImportedTable ImportTable(const Ctx& ctx, sql::Executor& ex, const std::string& table,
                          const std::string& path);
// PostgreSQL: the sequence serving "id" of `table` hands out max(id) + 1 next (1 when the
// table is empty). A table without one is left alone.
void ResetPGSequence(const Ctx& ctx, sql::Executor& ex, const std::string& table);
// PostgreSQL: makes the id sequence of every table of the schema hand out no less than
// max(id) + 1, nor less than what it would hand out now, nor less than `floors` names for
// its table; a sequence only ever moves up. Returns, by table, the value each hands out
// next; `raised` gets the tables whose sequence had to move up. Sequences
// are not transactional, so a rolled-back import leaves them where it set them; the
// restore and every start of the server run this.
std::map<std::string, int64_t> RaisePGSequences(const Ctx& ctx, sql::Executor& ex,
                                                const std::map<std::string, int64_t>& floors = {},
                                                std::vector<std::string>* raised = nullptr);
std::string QuoteIdent(const sql::Executor& ex, const std::string& name);
// The header's columns, without reading the rows.
std::vector<std::string> ReadColumns(const std::string& path);
int64_t CountRows(const Ctx& ctx, sql::Executor& ex, const std::string& table);

// One cell as it goes into a row line, and back.
std::string EncodeValue(const sql::Value& v);
// `json` is one element of a row line.
sql::Value DecodeValue(std::string_view json);

}  // namespace tamrel::backup
