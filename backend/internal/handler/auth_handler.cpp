/*
 * Turns login, profile and credential requests into calls on authn::UseCase, and the errors it
 * throws into reply codes. The handlers with a body read it through BindTexts, which has already
 * replied when it gives false. Apart from Login, they take the user's id from the session
 * middleware and not from the request, so users can change only their own account.
 */
#include "internal/handler/auth_handler.hpp"

#include <boost/json.hpp>
#include <initializer_list>
#include <map>

#include "internal/auth/password.hpp"
#include "internal/handler/bind.hpp"
#include "internal/logger/logger.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/ucbase/current_org.hpp"

namespace tamrel::handler {
namespace {

// Reads the body as a JSON object whose `names` are all non-empty texts; other members
// are ignored. Answers 10001 "参数错误" and gives false otherwise (also for a body over
// the route's limit).
bool BindTexts(http::Context& ctx, std::initializer_list<std::string_view> names,
               std::map<std::string, std::string, std::less<>>* out) {
  boost::json::object body;
  if (!bindObject(ctx, &body)) return false;
  for (std::string_view name : names) {
    // Indexing creates the entry that requireText then fills, so after a success each requested
    // name is present for the caller. After a failure the map may be partly filled and must not be
    // used.
    if (!requireText(body, name, &(*out)[std::string(name)])) {
      response::Fail(ctx, constants::kCodeInvalidParams);
      return false;
    }
  }
  return true;
}

}  // namespace

void AuthHandler::Login(http::Context& ctx) {
  std::map<std::string, std::string, std::less<>> body;
  if (!BindTexts(ctx, {"account", "password"}, &body)) return;
  try {
    authn::LoginResult r =
        auth_.Login(ctx.ctx(), body["account"], body["password"], ctx.ClientIP());
    response::OK(ctx, r);
  } catch (const std::exception& e) {
    // Wrong credentials and too many attempts share one code and differ only in their text.
    if (errors::Is(e, authn::kErrInvalidCredentials) || errors::Is(e, authn::kErrTooManyAttempts)) {
      response::FailMsg(ctx, constants::kCodeInvalidCredentials, e.what());
      return;
    }
    // Kept apart from wrong credentials: the password was not judged, so the client is told to
    // slow down and not that its input was wrong.
    if (errors::Is(e, auth::kErrHashingBusy)) {
      response::Fail(ctx, constants::kCodeTooManyRequests);
      return;
    }
    // The cause is for the operator only.
    logger::FromContext(ctx.ctx()).Error("login failed", {logger::Err(e)});
    response::Fail(ctx, constants::kCodeInternal);
  }
}

void AuthHandler::Me(http::Context& ctx) {
  try {
    // The session gate has read the user and the memberships for this request already.
    const model::User* user = middleware::SessionUser(ctx);
    const std::vector<model::Organization>* orgs = middleware::Organizations(ctx);
    // The values already read serve only if both are there and the user's id is the session's;
    // otherwise the other overload starts from the id alone. The null checks must stay in front,
    // since user is dereferenced right after them.
    authn::MeResult r = user != nullptr && orgs != nullptr && user->id == middleware::UserID(ctx)
                            ? auth_.Me(ctx.ctx(), *user, *orgs, middleware::OrgID(ctx))
                            : auth_.Me(ctx.ctx(), middleware::UserID(ctx), middleware::OrgID(ctx));
    response::OK(ctx, r);
  } catch (const std::exception& e) {
    // A user without access to an organisation gets 10003; any other error here answers with the
    // user-not-found code.
    if (errors::Is(e, ucbase::kErrNoOrganizationAccess)) {
      response::Fail(ctx, constants::kCodeForbidden);
      return;
    }
    response::Fail(ctx, constants::kCodeUserNotFound);
  }
}

void AuthHandler::ChangePassword(http::Context& ctx) {
  std::map<std::string, std::string, std::less<>> body;
  if (!BindTexts(ctx, {"old_password", "new_password"}, &body)) return;
  try {
    // The change yields a token, which goes back in the reply beside the changed flag for the
    // client to use from then on.
    std::string token = auth_.ChangePassword(ctx.ctx(), middleware::UserID(ctx),
                                             body["old_password"], body["new_password"]);
    response::OK(ctx, [&](json::Writer& w) {
      w.BeginObject().Member("changed", true).Member("token", token).EndObject();
    });
  } catch (const std::exception& e) {
    // These three are mistakes in the input, so their own text is shown with 10001; the rest goes
    // through FailInternal.
    if (errors::Is(e, authn::kErrOldPasswordMismatch) ||
        errors::Is(e, authn::kErrNewPasswordLength) || errors::Is(e, authn::kErrSamePassword)) {
      response::FailMsg(ctx, constants::kCodeInvalidParams, e.what());
      return;
    }
    response::FailInternal(ctx, e);
  }
}

void AuthHandler::ChangeAccount(http::Context& ctx) {
  std::map<std::string, std::string, std::less<>> body;
  if (!BindTexts(ctx, {"account"}, &body)) return;
  try {
    // The reply carries the account as the use case returned it, not the text that was sent.
    std::string account = auth_.ChangeAccount(ctx.ctx(), middleware::UserID(ctx), body["account"]);
    response::OK(ctx,
                 [&](json::Writer& w) { w.BeginObject().Member("account", account).EndObject(); });
  } catch (const std::exception& e) {
    // A malformed account and a taken one get different codes, so a client can tell them apart
    // without reading the text.
    if (errors::Is(e, authn::kErrAccountInvalid) || errors::Is(e, authn::kErrAccountCharacters)) {
      response::FailMsg(ctx, constants::kCodeInvalidParams, e.what());
    } else if (errors::Is(e, authn::kErrAccountTaken)) {
      response::FailMsg(ctx, constants::kCodeUserExists, e.what());
    } else {
      response::FailInternal(ctx, e);
    }
  }
}

}  // namespace tamrel::handler
