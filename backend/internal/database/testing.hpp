#pragma once
// A migrated database for the use-case tests on every back end: SQLite in memory always,
// PostgreSQL and MariaDB when their servers are configured for the tests (see
// platform/orm/orm_test_util.hpp). Every test finds the tables of the record list as the
// automatic migration makes them, and empty.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/database/statements_testing.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/code_rule.hpp"
#include "platform/orm/query.hpp"
#include "platform/orm/orm_test_util.hpp"

namespace tamrel::database::testing {

using orm::testing::Backend;
using orm::testing::BackendName;
using orm::testing::Backends;
using orm::testing::TestDatabase;

namespace detail {

// The columns, indexes, constraints and triggers of `tables` in a server's database, one
// line each: what the automatic migration made of them, or what a test changed since.
inline std::string SchemaOf(sql::DB& db, const std::set<std::string>& tables) {
  const bool pg = db.dialect().kind() == sql::Dialect::Kind::kPostgres;
  const std::vector<const char*> queries =
      pg ? std::vector<const char*>{
               "SELECT table_name, concat_ws(' ', column_name, data_type, "
               "coalesce(character_maximum_length::text, '-'), is_nullable, coalesce(column_default, '-'), "
               "coalesce(collation_name, '-')) FROM information_schema.columns "
               "WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position",
               "SELECT tablename, indexdef FROM pg_indexes WHERE schemaname = current_schema() "
               "ORDER BY tablename, indexname",
               "SELECT c.relname, k.conname || ' ' || pg_get_constraintdef(k.oid) FROM pg_constraint k "
               "JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
               "WHERE n.nspname = current_schema() ORDER BY c.relname, k.conname",
               "SELECT event_object_table, trigger_name || ' ' || event_manipulation FROM "
               "information_schema.triggers WHERE trigger_schema = current_schema() "
               "ORDER BY event_object_table, trigger_name, event_manipulation"}
         : std::vector<const char*>{
               "SELECT TABLE_NAME, CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, "
               "IFNULL(COLUMN_DEFAULT, '-'), EXTRA, IFNULL(COLLATION_NAME, '-')) FROM information_schema.COLUMNS "
               "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION",
               "SELECT TABLE_NAME, CONCAT_WS(' ', INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME, "
               "IFNULL(SUB_PART, '-')) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
               "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX",
               "SELECT EVENT_OBJECT_TABLE, TRIGGER_NAME FROM information_schema.TRIGGERS "
               "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY EVENT_OBJECT_TABLE, TRIGGER_NAME"};
  const Ctx ctx = Ctx::Background();
  std::string out;
  for (const char* q : queries) {
    for (const sql::Row& r : db.Query(ctx, q)) {
      const std::string table = r.Text(0);
      if (tables.count(table) == 0) continue;
      out += table + ' ' + r.Text(1) + '\n';
    }
  }
  return out;
}

// Empties `tables` (also given as `names`) and has their ids counted from 1 again, as
// after a migration.
inline void EmptyTables(sql::DB& db, const std::vector<std::string>& tables, const std::set<std::string>& names) {
  const Ctx ctx = Ctx::Background();
  const sql::Dialect& d = db.dialect();
  if (d.kind() == sql::Dialect::Kind::kPostgres) {
    // One statement, which also restarts the sequences that the tables' ids own.
    std::string list;
    for (const auto& t : tables) list += (list.empty() ? "" : ", ") + d.QuoteIdent(t);
    db.Exec(ctx, "TRUNCATE " + list + " RESTART IDENTITY");
    return;
  }
  for (const auto& t : tables) db.Exec(ctx, "DELETE FROM " + d.QuoteIdent(t));
  for (const sql::Row& r : db.Query(ctx,
                                    "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                    "DATABASE() AND AUTO_INCREMENT > 1")) {
    const std::string t = r.Text(0);
    if (names.count(t) != 0) db.Exec(ctx, "ALTER TABLE " + d.QuoteIdent(t) + " AUTO_INCREMENT = 1");
  }
}

}  // namespace detail

// False (no database) when the back end's server is not configured.
//
// Making and dropping every table is slow on the servers (on MariaDB every index is a
// statement of its own: a second or more for the whole list), and the tests of all
// programs wait for one another there. So the first test of a program on a server
// migrates, and each later one only empties the tables and has their ids counted from 1
// again, as long as their columns, indexes, constraints and triggers are still what that
// migration made (another test may have changed them); otherwise it drops and migrates.
inline TestDatabase OpenMigrated(const Backend& b) {
  std::vector<std::string> tables;
  for (const orm::TableDesc* t : AllModels()) tables.push_back(t->name());
  if (b.env.empty()) {
    TestDatabase out = orm::testing::OpenEmpty(b, tables);
    if (out) AutoMigrate(Ctx::Background(), *out);
    return out;
  }
  TestDatabase out = orm::testing::OpenEmpty(b, {});
  if (!out) return out;
  const std::set<std::string> names(tables.begin(), tables.end());
  static std::map<std::string, std::string> migrated;  // by driver: the schema a migration made
  auto it = migrated.find(b.driver);
  if (it != migrated.end() && detail::SchemaOf(*out, names) == it->second) {
    detail::EmptyTables(*out, tables, names);
    return out;
  }
  orm::testing::DropTables(*out, tables);
  AutoMigrate(Ctx::Background(), *out);
  migrated[b.driver] = detail::SchemaOf(*out, names);
  return out;
}

// Empties the tables so that no trace of their former rows is left: on MariaDB, where the
// tests empty tables by DELETE, the index entries of deleted rows stay until they are
// purged, and an insert beside such an entry locks the gap before it for the rest of its
// transaction, so that another transaction's insert into that gap waits. (For the tests
// of what two transactions do at once.)
inline void TruncateTables(sql::DB& db, const std::vector<std::string>& tables) {
  const Ctx ctx = Ctx::Background();
  const sql::Dialect& d = db.dialect();
  for (const std::string& t : tables) {
    db.Exec(ctx, (d.kind() == sql::Dialect::Kind::kSqlite ? "DELETE FROM " : "TRUNCATE TABLE ") +
                     d.QuoteIdent(t));
  }
}

// An enabled code rule of organisation 1 for `biz_type`: `prefix`, a separator "-" and a
// serial of three digits, with no date and no reset ("XM-001").
inline void AddCodeRule(sql::DB& db, std::string_view biz_type, std::string_view prefix) {
  model::CodeRule rule;
  rule.org_id = 1;
  rule.biz_type = std::string(biz_type);
  rule.prefix = std::string(prefix);
  rule.date_mode = "none";
  rule.seq_digits = 3;
  rule.reset_mode = "none";
  rule.separator = "-";
  rule.enabled = true;
  orm::Create(Ctx::Background(), db, rule);
}

// The text of what `fn` throws; "" when it throws nothing.
template <typename F>
std::string Refusal(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A test over one back end (the parameter) with a freshly migrated database and the
// log silenced; skipped when the back end is not configured. Derived fixtures build
// their use cases after MigratedTest::SetUp unless IsSkipped().
class MigratedTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    logger::SetSink([](std::string_view) {});
    test_db_ = OpenMigrated(GetParam());
    if (!test_db_) GTEST_SKIP() << GetParam().driver << " is not configured";
    db_ = test_db_.db.get();
  }
  void TearDown() override { logger::SetSink(nullptr); }

  Ctx ctx_ = Ctx::Background();
  TestDatabase test_db_;
  sql::DB* db_ = nullptr;
};

}  // namespace tamrel::database::testing
