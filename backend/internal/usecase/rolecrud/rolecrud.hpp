#pragma once
// Roles: named sets of module permissions. What a user may see and do is the union of
// the enabled modules of all its roles; changes take effect on the user's next request.
#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::rolecrud {

// A list row: the role and the number of its users.
struct RoleDTO {
  model::Role role;
  int64_t user_count = 0;
};
void WriteJSON(json::Writer& w, const RoleDTO& r);

struct RoleDetail {
  model::Role role;
  std::vector<model::RoleModulePermission> permissions;
  std::vector<uint64_t> user_ids;
};
void WriteJSON(json::Writer& w, const RoleDetail& r);

struct RoleInput {
  std::string name;
  // Only module and enabled are taken, in the given order.
  std::vector<model::RoleModulePermission> permissions;
};

class RoleCrud {
 public:
  explicit RoleCrud(sql::DB& db) : db_(db) {}

  // A new role with the next code ROL-<year>-NN. A module named twice breaks the unique
  // key; like a code clash it is retried, then fails.
  model::Role CreateRole(const Ctx& ctx, const RoleInput& in);
  // Unknown id: orm::kErrRecordNotFound. The permissions are replaced as a whole.
  model::Role UpdateRole(const Ctx& ctx, uint64_t id, const RoleInput& in);
  RoleDetail FindRole(const Ctx& ctx, uint64_t id);
  // Removes the roles from their users as well; unknown ids delete nothing.
  void DeleteRole(const Ctx& ctx, const std::vector<uint64_t>& ids);
  std::vector<RoleDTO> FindRoles(const Ctx& ctx, const ucbase::ListQuery& lq, int64_t* total);
  // Gives the role to exactly these users; a repeated id breaks the key and changes
  // nothing.
  void SetUsers(const Ctx& ctx, uint64_t role_id, const std::vector<uint64_t>& user_ids);

 private:
  sql::DB& db_;
};

}  // namespace tamrel::rolecrud
