#pragma once
// The operator's manual rollback: back to the version before the last successful upgrade
// to the current one, restoring that upgrade's pre-upgrade backup with the older program.
#include "internal/upgrade/store.hpp"
#include "platform/base/ctx.hpp"

namespace tamrel::upgrade {

// Returns the saved "rollback" record; throws with the reason otherwise.
Record RollbackLast(const Ctx& ctx);

}  // namespace tamrel::upgrade
