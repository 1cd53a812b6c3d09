/*
 * Serves the R&D personnel register over HTTP: it binds the request, calls the member use case
 * with the request's current organisation, and turns the result or exception into a response. The
 * writes, the import and the issuing of signing links pass `allowed` first; the list and the
 * single read do not. The two H5 methods run without a session and find their member through a
 * token made by IssueSignToken. Registration is split accordingly between a gated group and the
 * public one.
 */
#include "internal/handler/member_handler.hpp"

#include <boost/json.hpp>

#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/signature.hpp"

namespace tamrel::handler {
namespace {

// The body of a create or update; false (nothing answered) when it does not bind, the
// name is missing or empty, or the contract count is negative.
bool ReadMemberBody(const boost::json::object& b, membercrud::MemberInput* in) {
  // The first field that does not bind ends the read, so `in` may be left partly filled; it must
  // not be used after a false result.
  if (!requireText(b, "name", &in->name) || !readID(b, "user_id", &in->user_id)) return false;
  // Pairs each optional text's JSON key with the string it fills, so another plain text field
  // needs only a further pair here. The signature is read apart, after the contract count.
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"category", &in->category},
           {"gender", &in->gender},
           {"phone", &in->phone},
           {"id_card", &in->id_card},
           {"title", &in->title},
           {"position", &in->position},
           {"cost_center_code", &in->cost_center_code},
           {"cost_center_name", &in->cost_center_name},
           {"education", &in->education},
           {"major", &in->major},
           {"hire_date", &in->hire_date},
           {"first_contract_date", &in->first_contract_date},
           {"contract_expire_date", &in->contract_expire_date},
           {"leave_date", &in->leave_date},
           {"remark", &in->remark}}) {
    if (!readText(b, key, field)) return false;
  }
  // The count is compared only once it has been read; 0 is accepted, -1 is not.
  if (!readInt(b, "contract_count", &in->contract_count) || in->contract_count < 0) return false;
  return readText(b, "signature", &in->signature);
}

// ReadMemberBody answers nothing itself, so its refusal is answered here. When bindObject fails
// the method returns without sending a further answer.
bool BindMember(http::Context& c, membercrud::MemberInput* in) {
  boost::json::object body;
  if (!bindObject(c, &body)) return false;
  if (!ReadMemberBody(body, in)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return false;
  }
  return true;
}

// A member that is not the organisation's answers 10004; what the user must mend (a
// refused image, an identity card another member holds, any other refusal of the input)
// answers 10001 with its text; anything else 10005.
void FailSave(http::Context& c, const std::exception& e) {
  failMapped(c, e, {&utils::kErrInvalidPNGDataURL});
}

}  // namespace

// On false requireModule has already answered, with the forbidden code or the lookup's error, so
// callers return without writing anything more.
bool MemberHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), "master_data_members");
}

void MemberHandler::List(http::Context& c) {
  ucbase::ListQuery lq;
  if (!readList(c, kMemberList, &lq)) return;
  try {
    int64_t total = 0;
    // FindMembers fills `total` through the pointer, so it must be a statement of its own before
    // `total` is read for the response.
    auto items = members_.FindMembers(c.ctx(), middleware::OrgID(c), lq, &total);
    response::List(c, items, total);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void MemberHandler::Import(http::Context& c) {
  // The module is checked before the upload is bound, so a user without it is refused before the
  // file is looked at.
  if (!allowed(c)) return;
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
  replyWith(c, [&] {
    // The file's bytes are moved out of `up`, so this callback must not be run twice and `up.Data`
    // must not be used after it.
    return members_.ImportMembers(c.ctx(), {up.OrgID, up.FileName, std::move(up.Data)});
  });
}

void MemberHandler::Create(http::Context& c) {
  if (!allowed(c)) return;
  membercrud::MemberInput in;
  if (!BindMember(c, &in)) return;
  try {
    // The organisation comes from the request's identity and not from the body, so a caller cannot
    // name another one in the form.
    response::OK(c, members_.CreateMember(c.ctx(), middleware::OrgID(c), in));
  } catch (const std::exception& e) {
    FailSave(c, e);
  }
}

void MemberHandler::Get(http::Context& c) {
  try {
    response::OK(c, members_.FindMember(c.ctx(), middleware::OrgID(c), pathID(c)));
  } catch (const std::exception& e) {
    response::FailError(c, constants::kCodeNotFound, e);
  }
}

void MemberHandler::Update(http::Context& c) {
  if (!allowed(c)) return;
  membercrud::MemberInput in;
  if (!BindMember(c, &in)) return;
  try {
    // The path supplies the id and the body the whole MemberInput; BindMember is the same as for a
    // create, so an update must also carry the name.
    response::OK(c, members_.UpdateMember(c.ctx(), middleware::OrgID(c), pathID(c), in));
  } catch (const std::exception& e) {
    FailSave(c, e);
  }
}

void MemberHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  try {
    // An id that names no member of the organisation is answered as not found.
    members_.FindMember(c.ctx(), middleware::OrgID(c), pathID(c));
    // The use case takes a list of ids; one element limits the deletion to this member. It is
    // reached only when the lookup above did not throw.
    members_.DeleteMember(c.ctx(), middleware::OrgID(c), {pathID(c)});
    replyDeleted(c);
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void MemberHandler::IssueSignToken(http::Context& c) {
  if (!allowed(c)) return;
  try {
    // The token is issued for the member in the path, while the last argument passes on the
    // session user who asked for it.
    model::UserSignToken t = members_.IssueMemberSignatureToken(c.ctx(), middleware::OrgID(c),
                                                                pathID(c), middleware::UserID(c));
    replySignLink(c, public_base_url_, port_, "/h5/member-sign", t);
  } catch (const std::exception& e) {
    // Only a missing record becomes not found; any other failure is reported as internal.
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
  }
}

// No organisation or user id is read here, because the route is public: the token yields the
// member's id and name, and the second callback loads signature details by id alone.
void MemberHandler::H5SignInfo(http::Context& c) {
  serveH5SignInfo(
      c,
      [&](std::string_view token) {
        membercrud::SignTokenMember m = members_.FindMemberSignatureToken(c.ctx(), token);
        return H5Signer{m.member_id, std::move(m.name)};
      },
      [&](uint64_t id) { return members_.FindMemberSignatureInfo(c.ctx(), id); });
}

void MemberHandler::H5SaveSignature(http::Context& c) {
  serveH5SaveSignature(
      c,
      [&](std::string_view token, std::string_view signature) {
        // Token and signature go to the use case in one call, so this handler never holds a token
        // that is spent but has no signature stored with it.
        return members_.ConsumeMemberSignatureToken(c.ctx(), token, signature);
      },
      [&](uint64_t id) { return members_.FindMemberSignatureInfo(c.ctx(), id); });
}

void RegisterMemberRoutes(const http::Group& gated, MemberHandler& h) {
  // Room for a 512 KiB signature image in base64 in the form's body.
  const http::RouteOptions json{.body_limit = kJSONBodyLimit};
  // Wraps a member function as a route callback. `fn` is copied because it is a parameter of this
  // lambda, but `h` is held by reference, so the handler must outlive the routes.
  auto op = [&h](void (MemberHandler::*fn)(http::Context&)) {
    return [&h, fn](http::Context& c) { (h.*fn)(c); };
  };
  gated.GET("/members", {{"MemberHandler.List", op(&MemberHandler::List)}});
  // The upload has its own body limit instead of the one for JSON forms.
  gated.POST("/members/import", {{"MemberHandler.Import", op(&MemberHandler::Import)}},
             http::RouteOptions{kImportBodyLimit});
  gated.POST("/members", {{"MemberHandler.Create", op(&MemberHandler::Create)}}, json);
  gated.GET("/members/:id", {{"MemberHandler.Get", op(&MemberHandler::Get)}});
  gated.PUT("/members/:id", {{"MemberHandler.Update", op(&MemberHandler::Update)}}, json);
  gated.DELETE("/members/:id", {{"MemberHandler.Delete", op(&MemberHandler::Delete)}});
  gated.POST("/members/:id/sign-tokens",
             {{"MemberHandler.IssueSignToken", op(&MemberHandler::IssueSignToken)}});
}

// These go on `api` and not on the gated group, since the phone page has no session. The PUT needs
// the larger JSON limit because its body carries the signature image.
void RegisterMemberPublicRoutes(const http::Group& api, MemberHandler& h) {
  api.GET("/h5/member-sign/info",
          {{"MemberHandler.H5SignInfo", [&h](http::Context& c) { h.H5SignInfo(c); }}});
  api.PUT("/h5/member-sign",
          {{"MemberHandler.H5SaveSignature", [&h](http::Context& c) { h.H5SaveSignature(c); }}},
          http::RouteOptions{.body_limit = kJSONBodyLimit});
}

}  // namespace tamrel::handler
