/*
 * Serves the approval routes: submitting a target for approval, acting on an instance, and looking
 * an approval up by its target. Bodies are bound into small request structs before the use case is
 * called, so malformed input never reaches it. Submit and Act first look up the acting user's name
 * and hand it to the use case, which makes the decisions; the handlers only translate its errors
 * into response codes.
 */
#include "internal/handler/approval_handler.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {
namespace {

// The request body, or 10001 "参数错误" (also for a body over the route's limit).
template <typename Req, typename Bind>
bool BindBody(http::Context& c, Bind bind, Req* out) {
  // Stays false when BodyText throws, so an unreadable body and one that does not bind share the
  // single answer below.
  bool ok = false;
  try {
    ok = bind(c.BodyText(), out);
  } catch (const std::exception&) {
  }
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

// A positive unsigned decimal of up to 64 bits, digits only.
std::optional<uint64_t> PositiveID(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Each test catches a different input: "12x" stops before the end, "-1" and "" do not parse,
  // 18446744073709551616 overflows, and "0" parses but is no id. Leading zeros pass, so "007"
  // gives 7.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0 || v > kMaxRecordID) {
    return std::nullopt;
  }
  return v;
}

void SendInstance(http::Context& c, const model::ApprovalInstance& inst) {
  response::OK(c, [&](json::Writer& w) { orm::WriteJson(w, inst); });
}

}  // namespace

bool bindSubmitReq(std::string_view body, submitReq* out) {
  boost::json::object o;
  if (!parseObject(body, &o) || !requireText(o, "target_type", &out->target_type)) return false;
  std::optional<uint64_t> target;
  // An absent or null id reads as an empty optional, so it has to be refused here along with 0.
  // For "flow_id" below, empty is allowed and is passed on to the use case.
  if (!readID(o, "target_id", &target) || !target || *target == 0) return false;
  out->target_id = *target;
  return readID(o, "flow_id", &out->flow_id);
}

// Only "action" is required, and its value is not checked here; "comment" may be absent.
bool bindActReq(std::string_view body, actReq* out) {
  boost::json::object o;
  return parseObject(body, &o) && requireText(o, "action", &out->action) &&
         readText(o, "comment", &out->comment);
}

void ApprovalHandler::Submit(http::Context& c) {
  submitReq req;
  if (!BindBody(c, bindSubmitReq, &req)) return;
  try {
    // The name is looked up before submitting, so if that lookup throws, nothing has been
    // submitted.
    std::string name = approvals_.UserName(c.ctx(), middleware::UserID(c));
    SendInstance(c, approvals_.Submit(c.ctx(), req.target_type, req.target_id, req.flow_id, name));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ApprovalHandler::Act(http::Context& c) {
  actReq req;
  if (!BindBody(c, bindActReq, &req)) return;
  const uint64_t id = instanceID(c);
  try {
    const uint64_t user_id = middleware::UserID(c);
    std::string name = approvals_.UserName(c.ctx(), user_id);
    SendInstance(c, approvals_.Act(c.ctx(), id, user_id, name, req.action, req.comment));
  } catch (const std::exception& e) {
    // The two approval errors get their own codes, then failNotFound tries a missing record;
    // whatever is left answers as an internal error.
    if (errors::Is(e, approval::kErrApprovalNotPending)) {
      response::Fail(c, constants::kCodeInvalidParams);
    } else if (errors::Is(e, approval::kErrNotApprover)) {
      response::Fail(c, constants::kCodeForbidden);
    } else if (!failNotFound(c, e)) {
      response::FailInternal(c, e);
    }
  }
}

void ApprovalHandler::GetByTarget(http::Context& c) {
  std::string_view type = c.Query("target_type");
  std::optional<uint64_t> id = PositiveID(c.Query("target_id"));
  // A missing type and an unusable id share one code, so "target_id=0" answers as if the id had
  // not been sent.
  if (type.empty() || !id) {
    response::Fail(c, constants::kCodeTargetRequired);
    return;
  }
  try {
    response::OK(c, approvals_.GetByTarget(c.ctx(), type, *id));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

// The routes keep a reference to `h`, which must therefore live as long as they do.
void RegisterApprovalRoutes(const http::Group& gated, ApprovalHandler& h) {
  const http::RouteOptions limit{.body_limit = kApprovalBodyLimit};
  gated.POST("/approvals/submit",
             {{"ApprovalHandler.Submit", [&h](http::Context& c) { h.Submit(c); }}}, limit);
  gated.POST("/approvals/:instanceId/act",
             {{"ApprovalHandler.Act", [&h](http::Context& c) { h.Act(c); }}}, limit);
  gated.GET("/approvals",
            {{"ApprovalHandler.GetByTarget", [&h](http::Context& c) { h.GetByTarget(c); }}}, limit);
}

}  // namespace tamrel::handler
