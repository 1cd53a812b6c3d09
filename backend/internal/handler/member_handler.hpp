#pragma once
// The routes of the R&D personnel register: the list and the single read for every
// signed-in user of the organisation, the writes, the import and the signing links for
// holders of master_data_members, and the two public routes of the phone page on which
// a member draws the reserved signature.
#include <string>

#include "internal/config/config.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/membercrud/membercrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class MemberHandler {
 public:
  MemberHandler(membercrud::MemberCrud& members, authn::UseCase& auth,
                const config::ServerConfig& server)
      : members_(members), auth_(auth), port_(server.port), public_base_url_(server.public_base_url) {}

  void List(http::Context& c);            // GET /members
  void Import(http::Context& c);          // POST /members/import
  void Create(http::Context& c);          // POST /members
  void Get(http::Context& c);             // GET /members/:id
  void Update(http::Context& c);          // PUT /members/:id
  void Delete(http::Context& c);          // DELETE /members/:id
  void IssueSignToken(http::Context& c);  // POST /members/:id/sign-tokens

  void H5SignInfo(http::Context& c);       // GET /h5/member-sign/info (public)
  void H5SaveSignature(http::Context& c);  // PUT /h5/member-sign (public)

 private:
  bool allowed(http::Context& c);

  membercrud::MemberCrud& members_;
  authn::UseCase& auth_;
  std::string port_;
  std::string public_base_url_;
};

inline MemberHandler NewMemberHandler(membercrud::MemberCrud& members, authn::UseCase& auth,
                                      const config::Config& cfg) {
  return MemberHandler(members, auth, cfg.server);
}

void RegisterMemberPublicRoutes(const http::Group& api, MemberHandler& h);
void RegisterMemberRoutes(const http::Group& gated, MemberHandler& h);

}  // namespace tamrel::handler
