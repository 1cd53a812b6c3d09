#pragma once
// The approval-flow routes under "/approval-flows": list, create, read, update and delete
// flows. Every route needs the module key permission_management, checked by the
// operation before it touches anything.
#include <cstdint>

#include "internal/usecase/approvalflowcrud/approvalflowcrud.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of a flow's request body (a name, a kind and the node list).
inline constexpr uint64_t kApprovalFlowBodyLimit = 1u << 20;

class ApprovalFlowHandler {
 public:
  ApprovalFlowHandler(approvalflowcrud::ApprovalFlowCrud& flows, authn::UseCase& auth)
      : flows_(flows), auth_(auth) {}

  // GET "/approval-flows": {"items": rows with "node_count", "total"}.
  void List(http::Context& c);
  // POST "/approval-flows": {"name","doc_type","nodes"} -> the new flow.
  void Create(http::Context& c);
  // GET "/approval-flows/:id": the flow with "nodes"; 19000 when it cannot be read.
  void Get(http::Context& c);
  // PUT "/approval-flows/:id": same body -> the saved flow.
  void Update(http::Context& c);
  // DELETE "/approval-flows/:id": {"deleted": true}, also for a flow that did not exist.
  void Delete(http::Context& c);

 private:
  bool requirePermission(http::Context& c);

  approvalflowcrud::ApprovalFlowCrud& flows_;
  authn::UseCase& auth_;
};

inline ApprovalFlowHandler NewApprovalFlowHandler(approvalflowcrud::ApprovalFlowCrud& flows,
                                                  authn::UseCase& auth) {
  return ApprovalFlowHandler(flows, auth);
}

// The five routes on the gated API group.
void RegisterApprovalFlowRoutes(const http::Group& gated, ApprovalFlowHandler& h);

// Reads a flow body: "name" and "doc_type" non-empty texts, "nodes" absent, null or an
// array of node objects. False for anything else (not JSON, a missing text, a member of
// the wrong type).
bool bindApprovalFlowReq(std::string_view body, approvalflowcrud::ApprovalFlowInput* out);

}  // namespace tamrel::handler
