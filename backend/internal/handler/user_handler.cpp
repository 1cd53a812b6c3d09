/*
 * Translates the user routes into calls on the user use case and its results or exceptions into
 * replies. An administration handler first checks the module permission, then reads the path id or
 * body, then calls users_; each of these steps can end the request, and a helper that returns
 * false has to have answered already. The list, the options and the caller's own signature skip
 * the permission check. The two register functions at the end bind the handlers to a gated group
 * and to a public one.
 */
#include "internal/handler/user_handler.hpp"

#include <boost/json.hpp>

#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/model/identity.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/signature.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {
namespace {

// On false the handlers return without replying, so the refusal must have been sent by then.
bool requireUserAdmin(http::Context& c, authn::UseCase& auth) {
  return requireModule(c, auth, middleware::UserID(c), "permission_management");
}

// A query number: 0 when absent or not a number.
int64_t QueryInt(const http::Context& c, std::string_view key) {
  return ParseQueryInt(c.Query(key));
}

// "role_ids", "organization_ids" and "project_ids" of a user body.
template <typename In>
bool ReadLinkLists(const boost::json::object& body, In* in) {
  // Stops at the first list that cannot be read, leaving `in` partly filled; callers must drop it
  // on false. Works for the create and the update input alike, as both carry these three fields.
  return readIDs(body, "role_ids", &in->role_ids) &&
         readIDs(body, "organization_ids", &in->organization_ids) &&
         readIDs(body, "project_ids", &in->project_ids);
}

}  // namespace

void UserHandler::List(http::Context& c) {
  ucbase::ListQuery lq;
  if (!readList(c, kUserList, &lq)) return;
  replyList(c, [&](int64_t* total) { return users_.FindUsers(c.ctx(), lq, total); });
}

void UserHandler::Options(http::Context& c) {
  static const std::vector<TextFilter> kFilters = {KeywordFilter<model::User>({"name", "account"})};
  if (!checkTextFilters(c, kFilters)) return;
  // HasQuery tells an absent number from an unreadable one: no "page" means 1, but "page=abc" goes
  // on as 0. The same holds for "page_size", with 10 as its default.
  int64_t page = c.HasQuery("page") ? QueryInt(c, "page") : 1;
  int64_t size = c.HasQuery("page_size") ? QueryInt(c, "page_size") : 10;
  replyList(c, [&](int64_t* total) {
    return users_.FindUserOptions(c.ctx(), c.Query("keyword"), page, size, total);
  });
}

void UserHandler::Get(http::Context& c) {
  if (!requireUserAdmin(c, auth_)) return;
  try {
    response::OK(c, users_.FindUserDetail(c.ctx(), pathID(c)));
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeUserNotFound);
  }
}

void UserHandler::Signature(http::Context& c) {
  if (!requireUserAdmin(c, auth_)) return;
  try {
    response::OK(c, users_.FindUserSignatureInfo(c.ctx(), pathID(c)));
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeUserNotFound);
  }
}

void UserHandler::Create(http::Context& c) {
  if (!requireUserAdmin(c, auth_)) return;
  boost::json::object body;
  if (!bindObject(c, &body)) return;
  usercrud::CreateUserInput in;
  // The chain stops at the first field that fails, and the reply does not say which one it was.
  if (!requireText(body, "account", &in.account) || !requireText(body, "password", &in.password) ||
      !requireText(body, "name", &in.name) || !readText(body, "status", &in.status) ||
      !ReadLinkLists(body, &in)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    response::OK(c, users_.CreateUser(c.ctx(), in));
  } catch (const std::exception& e) {
    // Two kinds of refusal share one code: a project outside the chosen organizations gets the
    // code's standard text, the others the error's own text, which tells the administrator what to
    // change. Anything unexpected is an internal error.
    if (errors::Is(e, usercrud::kErrProjectNotInOrganization)) {
      response::Fail(c, constants::kCodeInvalidParams);
    } else if (errors::Is(e, usercrud::kErrPasswordLength) ||
               errors::Is(e, usercrud::kErrAccountCharacters) ||
               errors::Is(e, usercrud::kErrAccountTaken)) {
      // An account another user holds is the administrator's to change, as a bad password is.
      response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    } else {
      response::FailInternal(c, e);
    }
  }
}

void UserHandler::Update(http::Context& c) {
  if (!requireUserAdmin(c, auth_)) return;
  boost::json::object body;
  if (!bindObject(c, &body)) return;
  usercrud::UpdateUserInput in;
  // The password is read with readText here and not with requireText as in Create, so an update
  // need not set one. "account" is not read at all, so this route cannot change it.
  if (!readText(body, "password", &in.password) || !requireText(body, "name", &in.name) ||
      !readText(body, "status", &in.status) || !readText(body, "signature", &in.signature) ||
      !ReadLinkLists(body, &in)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    response::OK(c, users_.UpdateUser(c.ctx(), pathID(c), in));
  } catch (const std::exception& e) {
    // The missing user has to be sorted out first: failNotFound returns true once it has answered,
    // and a second reply from failMapped must not follow.
    if (failNotFound(c, e, constants::kCodeUserNotFound)) return;
    failMapped(c, e,
               {&usercrud::kErrProjectNotInOrganization, &usercrud::kErrPasswordLength,
                &utils::kErrInvalidPNGDataURL});
  }
}

void UserHandler::ResetPassword(http::Context& c) {
  if (!requireUserAdmin(c, auth_)) return;
  try {
    // The use case returns the new password as text, and this reply is how it reaches the
    // administrator.
    std::string password = users_.ResetPassword(c.ctx(), pathID(c));
    response::OK(
        c, [&](json::Writer& w) { w.BeginObject().Member("password", password).EndObject(); });
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeUserNotFound);
    } else {
      response::FailInternal(c, e);
    }
  }
}

void UserHandler::Delete(http::Context& c) {
  if (!requireUserAdmin(c, auth_)) return;
  try {
    users_.FindUserDetail(c.ctx(), pathID(c));  // an unknown id answers as its read does
    users_.DeleteUser(c.ctx(), {pathID(c)});
    replyDeleted(c);
  } catch (const std::exception& e) {
    if (!failNotFound(c, e, constants::kCodeUserNotFound)) {
      response::FailInternal(c, e);
    }
  }
}

// The id comes from the signed-in session and not from the path, so users reach just their own
// signature and no module permission is asked for.
void UserHandler::GetMySignature(http::Context& c) {
  try {
    response::OK(c, users_.FindUserSignatureInfo(c.ctx(), middleware::UserID(c)));
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeUserNotFound);
  }
}

// Saves, then reads the stored state back for the reply. The two steps have separate handlers
// because a refused image is the client's error, while a failed read after a successful save is
// internal. In that second case the signature is already stored.
void UserHandler::UpdateMySignature(http::Context& c) {
  std::string signature;
  if (!bindSignature(c, &signature)) return;
  const uint64_t uid = middleware::UserID(c);
  try {
    users_.SaveUserSignature(c.ctx(), uid, signature);
  } catch (const std::exception& e) {
    failMapped(c, e, {&utils::kErrInvalidPNGDataURL});
    return;
  }
  try {
    response::OK(c, users_.FindUserSignatureInfo(c.ctx(), uid));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void RegisterUserRoutes(const http::Group& gated, UserHandler& h) {
  const http::RouteOptions json{.body_limit = kJSONBodyLimit};
  // Wraps a member function as a route handler. The closure copies the member pointer but refers
  // to `h`, so the UserHandler must live as long as the routes.
  auto op = [&h](void (UserHandler::*fn)(http::Context&)) {
    return [&h, fn](http::Context& c) { (h.*fn)(c); };
  };
  gated.GET("/auth/me/signature",
            {{"UserHandler.GetMySignature", op(&UserHandler::GetMySignature)}}, json);
  gated.PUT("/auth/me/signature",
            {{"UserHandler.UpdateMySignature", op(&UserHandler::UpdateMySignature)}}, json);
  gated.GET("/users", {{"UserHandler.List", op(&UserHandler::List)}}, json);
  // This path also fits "/users/:id"; the fixed one has to win, or "options" would be taken for an
  // id.
  gated.GET("/users/options", {{"UserHandler.Options", op(&UserHandler::Options)}}, json);
  gated.GET("/users/:id", {{"UserHandler.Get", op(&UserHandler::Get)}}, json);
  gated.GET("/users/:id/signature", {{"UserHandler.Signature", op(&UserHandler::Signature)}}, json);
  gated.POST("/users", {{"UserHandler.Create", op(&UserHandler::Create)}}, json);
  gated.PUT("/users/:id", {{"UserHandler.Update", op(&UserHandler::Update)}}, json);
  gated.POST("/users/:id/reset-password",
             {{"UserHandler.ResetPassword", op(&UserHandler::ResetPassword)}}, json);
  gated.DELETE("/users/:id", {{"UserHandler.Delete", op(&UserHandler::Delete)}}, json);
  gated.POST("/users/:id/sign-tokens",
             {{"UserHandler.IssueSignToken", op(&UserHandler::IssueSignToken)}}, json);
}

// Nobody is signed in on these routes, so they belong on a group without the login gate; the token
// in the query says whose signature it is.
void RegisterUserPublicRoutes(const http::Group& api, UserHandler& h) {
  const http::RouteOptions json{.body_limit = kJSONBodyLimit};
  api.GET("/h5/sign/info",
          {{"UserHandler.H5SignInfo", [&h](http::Context& c) { h.H5SignInfo(c); }}}, json);
  api.PUT("/h5/sign",
          {{"UserHandler.H5SaveSignature", [&h](http::Context& c) { h.H5SaveSignature(c); }}},
          json);
}

}  // namespace tamrel::handler
