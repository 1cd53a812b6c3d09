#pragma once
// The approval engine: a document (named by a target type and id) is submitted under an
// approval flow, and the approvers named by the flow's nodes approve or reject it step by
// step; every submission and action is recorded. Instances and records carry no
// organisation: the target alone names the document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/approval.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::approval {

// Acting on an instance that is already approved or rejected.
inline const ErrorKind kErrApprovalNotPending{"审批已结束"};
// Acting on a step whose approver is someone else.
inline const ErrorKind kErrNotApprover{"非当前审批人"};

// The approver types a flow's nodes may name.
inline constexpr std::string_view kApproverInitiator = "initiator";
inline constexpr std::string_view kApproverMember = "member";
inline constexpr std::string_view kApproverRole = "role";

inline constexpr std::string_view kActionSubmit = "submit";
inline constexpr std::string_view kActionApprove = "approve";
inline constexpr std::string_view kActionReject = "reject";

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusRejected = "rejected";

// The latest instance of a target with its records; both null when there is none.
struct ApprovalDetail {
  std::optional<model::ApprovalInstance> instance;
  std::optional<std::vector<model::ApprovalRecord>> records;
};

// {"instance", "records"}.
void WriteJSON(json::Writer& w, const ApprovalDetail& d);

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}

  // Starts a new pending instance at step 1 with its "submit" record, in one transaction.
  // Neither the flow nor the target is looked up; earlier instances of the target stay.
  model::ApprovalInstance Submit(const Ctx& ctx, std::string_view target_type, uint64_t target_id,
                                 std::optional<uint64_t> flow_id, std::string_view submitter);

  // Records the action on the instance's current step and moves it on ("approve"),
  // ends it ("reject") or leaves it where it is (any other action). The instance row
  // is locked from its read to the commit, so actions on one instance run one after
  // the other. Throws orm::kErrRecordNotFound for a missing instance,
  // kErrApprovalNotPending for a finished one and kErrNotApprover when the step names
  // someone else; nothing is written then.
  model::ApprovalInstance Act(const Ctx& ctx, uint64_t instance_id, uint64_t user_id,
                              std::string_view user_name, std::string_view action,
                              std::string_view comment);

  // The target's latest instance (highest id) and its records by step, then id.
  ApprovalDetail GetByTarget(const Ctx& ctx, std::string_view target_type, uint64_t target_id);

  // The display name of a user, as recorded on submissions and actions. Throws
  // orm::kErrRecordNotFound for an unknown user.
  std::string UserName(const Ctx& ctx, uint64_t user_id);

 private:
  sql::DB& db_;
};

inline UseCase New(sql::DB& db) { return UseCase(db); }

}  // namespace tamrel::approval
