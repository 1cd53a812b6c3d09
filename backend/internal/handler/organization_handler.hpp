#pragma once
// The organisation routes. The list is open to every signed-in user (the user form
// offers organisations from it); the other routes need system_config.
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class OrganizationHandler {
 public:
  OrganizationHandler(organizationcrud::OrganizationCrud& orgs, authn::UseCase& auth)
      : orgs_(orgs), auth_(auth) {}

  void List(http::Context& c);      // GET /organizations
  void Get(http::Context& c);       // GET /organizations/:id
  void Create(http::Context& c);    // POST /organizations
  void Update(http::Context& c);    // PUT /organizations/:id
  void Delete(http::Context& c);    // DELETE /organizations/:id
  void SetUsers(http::Context& c);  // PUT /organizations/:id/users

 private:
  organizationcrud::OrganizationCrud& orgs_;
  authn::UseCase& auth_;
};

inline OrganizationHandler NewOrganizationHandler(organizationcrud::OrganizationCrud& orgs,
                                                  authn::UseCase& auth) {
  return OrganizationHandler(orgs, auth);
}

void RegisterOrganizationRoutes(const http::Group& gated, OrganizationHandler& h);

}  // namespace tamrel::handler
