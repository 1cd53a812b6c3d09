#pragma once
// The account routes: log-in (public), "me", and the signed-in user's own password and
// account changes (behind the session gate). The handler only reads the request, calls
// the authentication use case and maps its result to the reply envelope.
#include <cstdint>

#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"

namespace tamrel::handler {

// The byte limit of the account routes' request bodies ("me" reads none).
inline constexpr uint64_t kAuthBodyLimit = 64 * 1024;

class AuthHandler {
 public:
  explicit AuthHandler(authn::UseCase& auth) : auth_(auth) {}

  // POST "/api/v1/auth/login": {"account","password"} -> {"token","user"}.
  void Login(http::Context& c);
  // GET "/api/v1/auth/me": {"user","roles","modules","organization","organizations"}.
  void Me(http::Context& c);
  // PUT "/api/v1/auth/me/account": {"account"} -> {"account"}.
  void ChangeAccount(http::Context& c);
  // PUT "/api/v1/auth/me/password": {"old_password","new_password"} -> {"changed","token"}.
  void ChangePassword(http::Context& c);

  authn::UseCase& usecase() const { return auth_; }

 private:
  authn::UseCase& auth_;
};

inline AuthHandler NewAuthHandler(authn::UseCase& auth) { return AuthHandler(auth); }

}  // namespace tamrel::handler
