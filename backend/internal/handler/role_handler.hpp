#pragma once
// The role routes; every one needs permission_management (the role page is shown by it).
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/rolecrud/rolecrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class RoleHandler {
 public:
  RoleHandler(rolecrud::RoleCrud& roles, authn::UseCase& auth) : roles_(roles), auth_(auth) {}

  void List(http::Context& c);      // GET /roles
  void Get(http::Context& c);       // GET /roles/:id
  void Create(http::Context& c);    // POST /roles
  void Update(http::Context& c);    // PUT /roles/:id
  void Delete(http::Context& c);    // DELETE /roles/:id
  void SetUsers(http::Context& c);  // PUT /roles/:id/users

 private:
  rolecrud::RoleCrud& roles_;
  authn::UseCase& auth_;
};

inline RoleHandler NewRoleHandler(rolecrud::RoleCrud& roles, authn::UseCase& auth) {
  return RoleHandler(roles, auth);
}

void RegisterRoleRoutes(const http::Group& gated, RoleHandler& h);

}  // namespace tamrel::handler
