#include "internal/handler/approval_handler.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "internal/constants/errcode.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/json/value.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {
namespace {

// The body as a JSON object; null when it is not one.
std::optional<boost::json::object> ParseObject(std::string_view body) {
  try {
    boost::json::value doc = json::Parse(body);
    if (boost::json::object* o = doc.if_object()) return std::move(*o);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A member that must be a text when present; null and absence leave `out` empty.
bool OptionalText(const boost::json::object& o, std::string_view key, std::string* out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  const boost::json::string* s = v->if_string();
  if (s == nullptr) return false;
  out->assign(s->data(), s->size());
  return true;
}

// A member that must be an unsigned number when present.
bool OptionalID(const boost::json::object& o, std::string_view key, std::optional<uint64_t>* out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_uint64()) {
    *out = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    *out = static_cast<uint64_t>(v->get_int64());
  } else {
    return false;
  }
  return true;
}

// The request body, or 10001 "参数错误" (also for a body over the route's limit).
template <typename Req, typename Bind>
bool BindBody(http::Context& c, Bind bind, Req* out) {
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
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

void SendInstance(http::Context& c, const model::ApprovalInstance& inst) {
  response::OK(c, [&](json::Writer& w) { orm::WriteJson(w, inst); });
}

}  // namespace

bool bindSubmitReq(std::string_view body, submitReq* out) {
  auto o = ParseObject(body);
  if (!o || !OptionalText(*o, "target_type", &out->target_type) || out->target_type.empty()) {
    return false;
  }
  std::optional<uint64_t> target;
  if (!OptionalID(*o, "target_id", &target) || !target || *target == 0) return false;
  out->target_id = *target;
  return OptionalID(*o, "flow_id", &out->flow_id);
}

bool bindActReq(std::string_view body, actReq* out) {
  auto o = ParseObject(body);
  return o && OptionalText(*o, "action", &out->action) && !out->action.empty() &&
         OptionalText(*o, "comment", &out->comment);
}

void ApprovalHandler::Submit(http::Context& c) {
  submitReq req;
  if (!BindBody(c, bindSubmitReq, &req)) return;
  try {
    std::string name = approvals_.UserName(c.ctx(), middleware::UserID(c));
    SendInstance(c, approvals_.Submit(c.ctx(), req.target_type, req.target_id, req.flow_id, name));
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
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
    if (errors::Is(e, approval::kErrApprovalNotPending)) {
      response::Fail(c, constants::kCodeInvalidParams);
    } else if (errors::Is(e, approval::kErrNotApprover)) {
      response::Fail(c, constants::kCodeForbidden);
    } else {
      response::FailMsg(c, constants::kCodeInternal, e.what());
    }
  }
}

void ApprovalHandler::GetByTarget(http::Context& c) {
  std::string_view type = c.Query("target_type");
  std::optional<uint64_t> id = PositiveID(c.Query("target_id"));
  if (type.empty() || !id) {
    response::Fail(c, constants::kCodeTargetRequired);
    return;
  }
  try {
    response::OK(c, approvals_.GetByTarget(c.ctx(), type, *id));
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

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
