/*
 * Moves a document through its approval steps and reads the outcome back. Submit inserts an
 * instance and its first record; Act then locks that instance, loads the flow's nodes, checks the
 * user against the current node, adds a record and advances or ends the instance. Progress lives
 * in status and in current_seq, a 1-based position in the node list. The nodes are read again on
 * each action, so a change to a flow also affects instances already under way.
 */
#include "internal/usecase/approval/approval.hpp"

#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "internal/utils/timex.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::approval {

using model::ApprovalFlow;
using model::ApprovalFlowNode;
using model::ApprovalInstance;
using model::ApprovalRecord;

// Both keys are written in every case: an absent value becomes null, while a present but empty
// record list becomes [].
void WriteJSON(json::Writer& w, const ApprovalDetail& d) {
  w.BeginObject().Key("instance");
  if (d.instance) {
    orm::WriteJson(w, *d.instance);
  } else {
    w.Null();
  }
  w.Key("records");
  if (d.records) {
    w.BeginArray();
    for (const auto& r : *d.records) orm::WriteJson(w, r);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

namespace {

// The steps of the instance's flow: none without a flow or when the flow is gone.
// Database errors propagate, so a failing read never lets an unnamed user act.
std::vector<ApprovalFlowNode> FlowNodes(const Ctx& ctx, sql::Tx& tx,
                                        const std::optional<uint64_t>& flow_id) {
  if (!flow_id) return {};
  auto flow = orm::From<ApprovalFlow>(ctx, tx).Where("id = ?", *flow_id).FirstOptional();
  if (!flow) return {};
  return flow->Nodes();
}

// How many approving steps the instance has: 1 without a flow or nodes.
int64_t nodeCount(const std::vector<ApprovalFlowNode>& nodes) {
  return nodes.empty() ? 1 : static_cast<int64_t>(nodes.size());
}

// Whether the acting user is the approver that `node` names.
bool IsApprover(const Ctx& ctx, sql::Tx& tx, const ApprovalFlowNode& node,
                const ApprovalInstance& inst, uint64_t user_id, std::string_view user_name) {
  if (node.approver_type == kApproverMember) {
    // A node without an id is refused before any query. A member row whose user_id is NULL matches
    // nobody, because SQL equality with NULL is not true.
    return node.approver_id && orm::From<model::Member>(ctx, tx)
                                   .Where("id = ? AND user_id = ?", *node.approver_id, user_id)
                                   .Exists();
  }
  if (node.approver_type == kApproverRole) {
    return node.approver_id && orm::From<model::UserRole>(ctx, tx)
                                   .Where("user_id = ? AND role_id = ?", user_id, *node.approver_id)
                                   .Exists();
  }
  if (node.approver_type == kApproverInitiator) {
    auto submit = orm::From<ApprovalRecord>(ctx, tx)
                      .Where("instance_id = ? AND action = ?", inst.id, std::string(kActionSubmit))
                      .FirstOptional();
    // Submit stores the submitter's name in this record's approver field, so user_name must be the
    // same text that was given there.
    return submit && submit->approver == user_name;
  }
  // A type the engine does not know names nobody it could check: nobody may act on it.
  return false;
}

}  // namespace

ApprovalInstance UseCase::Submit(const Ctx& ctx, std::string_view target_type, uint64_t target_id,
                                 std::optional<uint64_t> flow_id, std::string_view submitter) {
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    ApprovalInstance inst;
    inst.flow_id = flow_id;
    inst.target_type = std::string(target_type);
    inst.target_id = target_id;
    inst.status = std::string(kStatusPending);
    inst.current_seq = 1;
    // The instance goes in first because the record below needs its generated id.
    orm::Create(ctx, tx, inst);
    ApprovalRecord rec;
    rec.instance_id = inst.id;
    rec.seq = 1;
    rec.approver = std::string(submitter);
    rec.action = std::string(kActionSubmit);
    rec.acted_at = utils::Now();
    orm::Create(ctx, tx, rec);
    return inst;
  });
}

ApprovalInstance UseCase::Act(const Ctx& ctx, uint64_t instance_id, uint64_t user_id,
                              std::string_view user_name, std::string_view action,
                              std::string_view comment) {
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The lock has to come before the status check. Otherwise two approvals could both read the
    // same pending step and both pass.
    ApprovalInstance inst =
        orm::From<ApprovalInstance>(ctx, tx).Where("id = ?", instance_id).ForUpdate().First();
    if (inst.status != kStatusPending) throw Error(kErrApprovalNotPending);

    const std::vector<ApprovalFlowNode> nodes = FlowNodes(ctx, tx, inst.flow_id);
    // Step 2 of a two-node flow reads nodes[1]. With an empty node list the condition is false and
    // no approver is checked.
    if (inst.current_seq >= 1 && static_cast<size_t>(inst.current_seq) <= nodes.size()) {
      const ApprovalFlowNode& node = nodes[static_cast<size_t>(inst.current_seq) - 1];
      if (!IsApprover(ctx, tx, node, inst, user_id, user_name)) throw Error(kErrNotApprover);
    }

    ApprovalRecord rec;
    rec.instance_id = inst.id;
    // Taken before the increment below, so the record carries the step that was acted on.
    rec.seq = inst.current_seq;
    rec.approver = std::string(user_name);
    rec.action = std::string(action);
    rec.comment = std::string(comment);
    rec.acted_at = utils::Now();
    orm::Create(ctx, tx, rec);

    if (action == kActionReject) {
      inst.status = std::string(kStatusRejected);
    } else if (action == kActionApprove) {
      inst.current_seq++;
      // With three nodes, approvals move current_seq to 2, 3 and then 4, and 4 > 3 finishes the
      // instance. Without nodes the count is 1, so the first approval (1 to 2) finishes it.
      if (inst.current_seq > nodeCount(nodes)) inst.status = std::string(kStatusApproved);
    }
    orm::Save(ctx, tx, inst);
    return inst;
  });
}

ApprovalDetail UseCase::GetByTarget(const Ctx& ctx, std::string_view target_type,
                                    uint64_t target_id) {
  ApprovalDetail d;
  d.instance = orm::From<ApprovalInstance>(ctx, db_)
                   .Where("target_type = ? AND target_id = ?", std::string(target_type), target_id)
                   .Order("id desc")
                   .TakeOptional();
  if (!d.instance) return d;
  // The submission and the first action both have seq 1, so id decides their order.
  d.records = orm::From<ApprovalRecord>(ctx, db_)
                  .Where("instance_id = ?", d.instance->id)
                  .Order("seq asc, id asc")
                  .Find();
  return d;
}

std::string UseCase::UserName(const Ctx& ctx, uint64_t user_id) {
  return orm::From<model::User>(ctx, db_).Where("id = ?", user_id).First().name;
}

}  // namespace tamrel::approval
