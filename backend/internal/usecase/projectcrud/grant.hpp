#pragma once
// The creator's grant of a new project, shared by create and import.
#include <cstdint>

#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectcrud {

// Inserts the authorised grant row, or authorises an existing row of the same key.
void saveGrant(const Ctx& ctx, sql::Executor& ex, uint64_t user_id, uint64_t project_id);

}  // namespace tamrel::projectcrud
