// tamrel_schema_ddl <sqlite|mysql|postgres> [table ...]
// Prints the CREATE TABLE and CREATE INDEX statements of the record types (all, or the
// named tables) as the automatic migration would run them on an empty database.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/database/models.hpp"

int main(int argc, char** argv) {
  using namespace tamrel;  // NOLINT
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s sqlite|mysql|postgres [table ...]\n", argv[0]);
    return 2;
  }
  std::string name = argv[1];
  sql::Dialect d = name == "mysql"      ? sql::Dialect::Mysql()
                   : name == "postgres" ? sql::Dialect::Postgres()
                                        : sql::Dialect::Sqlite();
  std::vector<std::string> only(argv + 2, argv + argc);
  for (const orm::TableDesc* t : database::AllModels()) {
    if (!only.empty() && std::find(only.begin(), only.end(), t->name()) == only.end()) continue;
    std::printf("%s;\n", t->CreateTableSql(d).c_str());
    for (const auto& ix : t->indexes()) {
      if (ix.InDialect(d)) std::printf("%s;\n", t->CreateIndexSql(d, ix).c_str());
    }
  }
  return 0;
}
