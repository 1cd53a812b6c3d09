#pragma once
// Approval flows: named, numbered lists of approval steps for one kind of document. Flows
// belong to the whole installation, not to an organisation; the approval engine reads a
// flow's nodes to know how many steps an instance has and who acts on each.
#include <cstdint>
#include <vector>

#include "internal/model/approval.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::approvalflowcrud {

// The code prefix of flows: APF-<year>-NN.
inline constexpr std::string_view kCodePrefix = "APF";

// What create and update take; the nodes replace the flow's whole list, in order.
struct ApprovalFlowInput {
  std::string name;
  std::string doc_type;
  std::vector<model::ApprovalFlowNode> nodes;
};

// A list row: the flow and the number of its nodes.
struct ApprovalFlowDTO : model::ApprovalFlow {
  int64_t node_count = 0;
};

// One flow with its decoded nodes ([] when none or unreadable).
struct ApprovalFlowDetail : model::ApprovalFlow {
  std::vector<model::ApprovalFlowNode> nodes;
};

// The flow's own members, then "node_count" / "nodes".
void WriteJSON(json::Writer& w, const ApprovalFlowDTO& f);
void WriteJSON(json::Writer& w, const ApprovalFlowDetail& f);

class ApprovalFlowCrud {
 public:
  explicit ApprovalFlowCrud(sql::DB& db) : db_(db) {}

  // Inserts the flow with the next APF code of the year; a clash on the unique code
  // reruns the whole transaction (ucbase::RetryOnDuplicate).
  model::ApprovalFlow CreateApprovalFlow(const Ctx& ctx, const ApprovalFlowInput& in);
  // Replaces name, document kind and the whole node list; code and created_at stay.
  // Throws orm::kErrRecordNotFound for a missing flow.
  model::ApprovalFlow UpdateApprovalFlow(const Ctx& ctx, uint64_t id, const ApprovalFlowInput& in);
  // Throws orm::kErrRecordNotFound for a missing flow.
  ApprovalFlowDetail FindApprovalFlow(const Ctx& ctx, uint64_t id);
  // Deletes the flows of the list; ids that do not exist are no error. Instances that
  // name a deleted flow stay as they are.
  void DeleteApprovalFlow(const Ctx& ctx, const std::vector<uint64_t>& ids);
  // The filter "name" contains (case-insensitive), "doc_type" exactly; default order
  // "created_at desc". Gives the page and the total.
  std::vector<ApprovalFlowDTO> FindApprovalFlows(const Ctx& ctx, const ucbase::ListQuery& lq,
                                                 int64_t* total);

 private:
  sql::DB& db_;
};

inline ApprovalFlowCrud New(sql::DB& db) { return ApprovalFlowCrud(db); }

}  // namespace tamrel::approvalflowcrud
