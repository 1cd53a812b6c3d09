#pragma once
// A migrated database for the use-case tests on every back end: SQLite in memory always,
// PostgreSQL and MariaDB when their servers are configured for the tests (see
// platform/orm/orm_test_util.hpp). Every table of the record list is dropped and then
// built again by the automatic migration.
#include <string>
#include <vector>

#include "internal/database/models.hpp"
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

}  // namespace tamrel::database::testing
