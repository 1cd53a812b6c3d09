#pragma once
// The record types of the system, in migration order, and the automatic migration that
// completes the schema from their descriptors after the SQL migrations.
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::database {

// The descriptors of every record type, in the fixed migration order.
std::vector<const orm::TableDesc*> AllModels();

// On SQLite first fills NULLs of NOT NULL columns with their defaults, then completes
// the schema (missing tables, columns, indexes; never foreign keys, never drops).
void AutoMigrate(const Ctx& ctx, sql::Executor& db);

// SQLite only: for each NOT NULL column with a default, sets the default where an older
// row holds NULL, without touching updated_at. Throws "backfill <table>.<column>: ...".
void backfillNotNullDefaults(const Ctx& ctx, sql::Executor& db);

}  // namespace tamrel::database
