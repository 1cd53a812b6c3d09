#pragma once
// A migrated database for the use-case tests on every back end: SQLite in memory always,
// PostgreSQL and MariaDB when their servers are configured for the tests (see
// platform/orm/orm_test_util.hpp). Every table of the record list is dropped and then
// built again by the automatic migration.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/database/statements_testing.hpp"
#include "internal/logger/logger.hpp"
#include "platform/orm/orm_test_util.hpp"

namespace tamrel::database::testing {

using orm::testing::Backend;
using orm::testing::BackendName;
using orm::testing::Backends;
using orm::testing::TestDatabase;

// False (no database) when the back end's server is not configured.
inline TestDatabase OpenMigrated(const Backend& b) {
  std::vector<std::string> tables;
  for (const orm::TableDesc* t : AllModels()) tables.push_back(t->name());
  TestDatabase out = orm::testing::OpenEmpty(b, tables);
  if (out) AutoMigrate(Ctx::Background(), *out);
  return out;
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
