#pragma once
// Seed data: the first administrator of a fresh database and the standard account-subject
// trees that the subject mappings, the journal import and the R&D reports refer to. The
// migrations never insert these rows; this is their only source.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::seed {

// The account, name and role of the first administrator.
inline constexpr std::string_view kAdminAccount = "admin";
inline constexpr std::string_view kAdminName = "系统管理员";
// Migrations that introduce a new module key find this role by its exact name.
inline constexpr std::string_view kSuperAdminRoleName = "超级管理员";

// One entry of a standard subject tree; a parent comes earlier in the same tree.
struct SubjectEntry {
  std::string_view code;
  std::string_view name;
  std::string_view parent_code;  // empty for a root
  int level = 0;
};

// The standard trees, in the order they are ensured: 1001 (one entry), 4301 (23 entries).
const std::vector<std::vector<SubjectEntry>>& StandardSubjectTrees();

// The seed step of the server start: the administrator while `users` is empty, then the
// standard subjects; logs "standard subject baseline ensured" with "subjects" when any
// subject was created. Errors: "count users: ..." and those of the two steps below.
// `shown_to` is where the initial password goes (standard error when null).
void SeedIfEmpty(const Ctx& ctx, sql::DB& db, std::FILE* shown_to = nullptr);

// Creates the administrator (a random initial password, shown once on standard error
// after the commit, and the forced change at first login), the super-administrator role
// with every module key granted, and the link, in one transaction. `shown_to` receives
// the line that names the password (standard error when null).
void BootstrapAdmin(const Ctx& ctx, sql::DB& db, std::FILE* shown_to = nullptr);

// Creates the missing global standard subjects of every tree in one transaction; gives
// the number created. Existing subjects keep their name, parent and level.
int EnsureStandardSubjects(const Ctx& ctx, sql::DB& db);

// The missing subjects of one tree in the scope (none: the global subjects); gives the
// number created. Throws "standard subject <code>: parent <code> not found in the same
// tree" for a tree whose parent is neither stored nor earlier in the tree.
int ensureSubjectTree(const Ctx& ctx, sql::Executor& tx, std::optional<uint64_t> org_id,
                      const std::vector<SubjectEntry>& entries);

// The scope in messages: "global" for none, else the id in decimal.
std::string formatOrgID(std::optional<uint64_t> org_id);

}  // namespace tamrel::seed
