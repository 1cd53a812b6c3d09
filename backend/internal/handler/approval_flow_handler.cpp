/*
 * Serves the approval-flow routes by turning each HTTP request into one or two calls on the flow
 * use case and its result into the JSON envelope. Each operation passes the permission gate first,
 * then reads its query or body, and only then calls the use case inside a try block. A helper that
 * gives false has already sent the answer, so the caller must return without writing another.
 * Thrown errors are mapped to response codes at the end of each operation.
 */
#include "internal/handler/approval_flow_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {
namespace {

// Reading stops at the first member that does not fit. An absent member passes, so {"seq":9} is a
// node, while 1 or null as the item is refused because if_object gives a null pointer.
bool BindNode(const boost::json::value& v, model::ApprovalFlowNode* n) {
  const boost::json::object* o = v.if_object();
  // a fraction or a number beyond 64 bits is no step number
  return o != nullptr && readInt(*o, "seq", &n->seq) &&
         readID(*o, "approver_id", &n->approver_id) &&
         readText(*o, "approver_type", &n->approver_type) &&
         readText(*o, "approver_name", &n->approver_name);
}

}  // namespace

// `out` is filled as reading goes on, so after false it may hold the texts and the nodes before
// the bad one, as with "nodes":[{"seq":1},1]. Use it only after true.
bool bindApprovalFlowReq(std::string_view body, approvalflowcrud::ApprovalFlowInput* out) {
  boost::json::object doc;
  if (!parseObject(body, &doc)) return false;
  const boost::json::object* o = &doc;
  if (!requireText(*o, "name", &out->name) || !requireText(*o, "doc_type", &out->doc_type)) {
    return false;
  }
  const boost::json::value* nodes = o->if_contains("nodes");
  // Returning here leaves out->nodes as it came in, which is empty for the fresh input both
  // callers pass.
  if (nodes == nullptr || nodes->is_null()) return true;
  const boost::json::array* items = nodes->if_array();
  if (items == nullptr) return false;
  for (const boost::json::value& item : *items) {
    model::ApprovalFlowNode n;
    if (!BindNode(item, &n)) return false;
    out->nodes.push_back(std::move(n));
  }
  return true;
}

namespace {

// The flow body of the request; answers 10001 "参数错误" and gives false when it does not
// read (also for a body over the route's limit).
bool BindFlow(http::Context& c, approvalflowcrud::ApprovalFlowInput* in) {
  // BodyText throws when the body cannot be had, so the read sits in its own try and ends in the
  // same answer as a malformed body.
  std::string body;
  try {
    body = c.BodyText();
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeInvalidParams);
    return false;
  }
  if (!bindApprovalFlowReq(body, in)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return false;
  }
  return true;
}

// Writes the flow record alone, without the node list; a client that wants the nodes reads the
// flow by its id.
void SendFlow(http::Context& c, const model::ApprovalFlow& f) {
  response::OK(c, [&](json::Writer& w) { orm::WriteJson(w, f); });
}

}  // namespace

bool ApprovalFlowHandler::requirePermission(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModulePermissionManagement);
}

void ApprovalFlowHandler::List(http::Context& c) {
  if (!requirePermission(c)) return;
  ucbase::ListQuery lq;
  if (!readList(c, kApprovalFlowList, &lq)) return;
  try {
    int64_t total = 0;
    std::vector<approvalflowcrud::ApprovalFlowDTO> rows =
        flows_.FindApprovalFlows(c.ctx(), lq, &total);
    response::List(c, rows, total);
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void ApprovalFlowHandler::Create(http::Context& c) {
  // The gate comes before the body is read, so a user without the key gets the refusal even when
  // the body is malformed too.
  if (!requirePermission(c)) return;
  approvalflowcrud::ApprovalFlowInput in;
  if (!BindFlow(c, &in)) return;
  try {
    SendFlow(c, flows_.CreateApprovalFlow(c.ctx(), in));
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void ApprovalFlowHandler::Get(http::Context& c) {
  if (!requirePermission(c)) return;
  try {
    approvalflowcrud::ApprovalFlowDetail d = flows_.FindApprovalFlow(c.ctx(), pathID(c));
    response::OK(c, d);
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeApprovalFlowNotFound);
  }
}

void ApprovalFlowHandler::Update(http::Context& c) {
  if (!requirePermission(c)) return;
  approvalflowcrud::ApprovalFlowInput in;
  if (!BindFlow(c, &in)) return;
  try {
    SendFlow(c, flows_.UpdateApprovalFlow(c.ctx(), pathID(c), in));
  } catch (const std::exception& e) {
    // failNotFound gives true once it has answered for a missing flow; any other error is still
    // unanswered and goes on to failUsecase.
    if (!failNotFound(c, e, constants::kCodeApprovalFlowNotFound)) failUsecase(c, e);
  }
}

void ApprovalFlowHandler::Delete(http::Context& c) {
  if (!requirePermission(c)) return;
  try {
    flows_.FindApprovalFlow(c.ctx(), pathID(c));  // an unknown id answers as its read does
    // The use case takes a list of ids, and the one-element list keeps the deletion to the flow in
    // the path.
    flows_.DeleteApprovalFlow(c.ctx(), {pathID(c)});
    response::OK(c, std::map<std::string, bool>{{"deleted", true}});
  } catch (const std::exception& e) {
    if (!failNotFound(c, e, constants::kCodeApprovalFlowNotFound)) failUsecase(c, e);
  }
}

// The lambdas hold `h` by reference, so the handler must outlive the routes registered here.
void RegisterApprovalFlowRoutes(const http::Group& gated, ApprovalFlowHandler& h) {
  // The limit also keeps bodies sent with the reading routes from being spooled.
  const http::RouteOptions limit{.body_limit = kApprovalFlowBodyLimit};
  gated.GET("/approval-flows",
            {{"ApprovalFlowHandler.List", [&h](http::Context& c) { h.List(c); }}}, limit);
  gated.POST("/approval-flows",
             {{"ApprovalFlowHandler.Create", [&h](http::Context& c) { h.Create(c); }}}, limit);
  gated.GET("/approval-flows/:id",
            {{"ApprovalFlowHandler.Get", [&h](http::Context& c) { h.Get(c); }}}, limit);
  gated.PUT("/approval-flows/:id",
            {{"ApprovalFlowHandler.Update", [&h](http::Context& c) { h.Update(c); }}}, limit);
  gated.DELETE("/approval-flows/:id",
               {{"ApprovalFlowHandler.Delete", [&h](http::Context& c) { h.Delete(c); }}}, limit);
}

}  // namespace tamrel::handler
