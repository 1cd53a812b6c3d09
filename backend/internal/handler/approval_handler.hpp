#pragma once
// The approval routes: submit a target for approval, act on an instance's current step,
// and read a target's latest instance with its records.
#include <cstdint>
#include <optional>
#include <string>

#include "internal/usecase/approval/approval.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of the approval routes' request bodies.
inline constexpr uint64_t kApprovalBodyLimit = 64 * 1024;

struct submitReq {
  std::string target_type;
  uint64_t target_id = 0;
  std::optional<uint64_t> flow_id;
};

struct actReq {
  std::string action;
  std::string comment;
};

// "target_type" a non-empty text, "target_id" a non-zero unsigned number, "flow_id" an
// unsigned number or null. False for anything else.
bool bindSubmitReq(std::string_view body, submitReq* out);
// "action" a non-empty text, "comment" a text or absent. False for anything else.
bool bindActReq(std::string_view body, actReq* out);

class ApprovalHandler {
 public:
  explicit ApprovalHandler(approval::UseCase& approvals) : approvals_(approvals) {}

  // POST "/approvals/submit": submitReq -> the new instance; the session user submits.
  void Submit(http::Context& c);
  // POST "/approvals/:instanceId/act": actReq -> the saved instance.
  void Act(http::Context& c);
  // GET "/approvals?target_type=&target_id=": {"instance","records"}.
  void GetByTarget(http::Context& c);

 private:
  approval::UseCase& approvals_;
};

inline ApprovalHandler NewApprovalHandler(approval::UseCase& approvals) {
  return ApprovalHandler(approvals);
}

// The three routes on the gated API group.
void RegisterApprovalRoutes(const http::Group& gated, ApprovalHandler& h);

}  // namespace tamrel::handler
