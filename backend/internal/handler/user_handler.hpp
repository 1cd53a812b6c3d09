#pragma once
// The user routes: the list and the options (open to every signed-in user, as other
// pages look users up in them), the user administration (permission_management), the
// signed-in user's own signature, and the phone-signing links of users with their two
// public routes.
#include <exception>
#include <functional>
#include <string>

#include "internal/config/config.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/usercrud/usercrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class UserHandler {
 public:
  UserHandler(usercrud::UserCrud& users, authn::UseCase& auth, const config::ServerConfig& server)
      : users_(users), auth_(auth), port_(server.port), public_base_url_(server.public_base_url) {}

  void List(http::Context& c);               // GET /users
  void Options(http::Context& c);            // GET /users/options
  void Get(http::Context& c);                // GET /users/:id
  void Signature(http::Context& c);          // GET /users/:id/signature
  void Create(http::Context& c);             // POST /users
  void Update(http::Context& c);             // PUT /users/:id
  void ResetPassword(http::Context& c);      // POST /users/:id/reset-password
  void Delete(http::Context& c);             // DELETE /users/:id
  void GetMySignature(http::Context& c);     // GET /auth/me/signature
  void UpdateMySignature(http::Context& c);  // PUT /auth/me/signature

  void IssueSignToken(http::Context& c);   // POST /users/:id/sign-tokens
  void H5SignInfo(http::Context& c);       // GET /h5/sign/info (public)
  void H5SaveSignature(http::Context& c);  // PUT /h5/sign (public)

 private:
  usercrud::UserCrud& users_;
  authn::UseCase& auth_;
  std::string port_;
  std::string public_base_url_;
};

inline UserHandler NewUserHandler(usercrud::UserCrud& users, authn::UseCase& auth,
                                  const config::Config& cfg) {
  return UserHandler(users, auth, cfg.server);
}

// The answers to a refused signing link, shared by every phone-signing route: 12004
// expired, 12006 replaced, 12005 used, 12003 anything else.
void failSignToken(http::Context& c, const std::exception& e);
// The answers to a failed signature save: 10001 with the text for a refused image or an
// empty signature, failSignToken for a refused link, 10005 with the text otherwise.
void respondSignTokenSaveError(http::Context& c, const std::exception& e);
// The reply to a new signing link: {"expires_at", "lan_only", "sign_url", "token"}, the
// address being the sign-link base + `page_path` + "?token=" + the token.
void replySignLink(http::Context& c, std::string_view public_base, std::string_view port,
                   std::string_view page_path, const model::UserSignToken& t);
// The reply of a phone page's first read: the signer's name and signature state, keys
// in ascending order.
void replySignerInfo(http::Context& c, std::string_view name, const signtoken::SignatureInfo& info);

// Who signs through a phone link.
struct H5Signer {
  uint64_t id = 0;
  std::string name;
};
// The first read of a phone page: the link's signer (its refusal through failSignToken),
// then replySignerInfo; a signer gone meanwhile is an invalid link.
void serveH5SignInfo(http::Context& c, const std::function<H5Signer(std::string_view token)>& signer,
                     const std::function<signtoken::SignatureInfo(uint64_t id)>& info);
// The save of a phone page: the body's "signature" through the link (its refusal through
// respondSignTokenSaveError), then the signer's signature state.
void serveH5SaveSignature(
    http::Context& c,
    const std::function<uint64_t(std::string_view token, std::string_view signature)>& consume,
    const std::function<signtoken::SignatureInfo(uint64_t id)>& info);

void RegisterUserPublicRoutes(const http::Group& api, UserHandler& h);
void RegisterUserRoutes(const http::Group& gated, UserHandler& h);

}  // namespace tamrel::handler
