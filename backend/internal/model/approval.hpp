#pragma once
// Approval flows, their instances and the records of each step.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

// One step of a flow, an element of `nodes_json`.
struct ApprovalFlowNode {
  int64_t seq = 0;
  std::string approver_type;
  std::optional<uint64_t> approver_id;
  std::string approver_name;
};
// {"seq","approver_type","approver_id","approver_name"}, as stored in `nodes_json`.
void WriteJSON(json::Writer& w, const ApprovalFlowNode& n);

struct ApprovalFlow {
  uint64_t id = 0;
  std::string code;
  std::string name;
  std::string doc_type;
  std::string nodes_json;  // never in JSON
  Time created_at;
  Time updated_at;

  // The node list; empty when `nodes_json` is blank or not a JSON array of nodes.
  std::vector<ApprovalFlowNode> Nodes() const;
  // Stores the list as a JSON array ("[]" when empty).
  void SetNodes(const std::vector<ApprovalFlowNode>& nodes);

  static const orm::Table<ApprovalFlow>& Schema();
};

struct ApprovalInstance {
  uint64_t id = 0;
  std::optional<uint64_t> flow_id;
  std::string target_type;
  uint64_t target_id = 0;
  std::string status = "pending";
  int current_seq = 0;
  Time created_at;
  Time updated_at;

  static const orm::Table<ApprovalInstance>& Schema();
};

struct ApprovalRecord {
  uint64_t id = 0;
  uint64_t instance_id = 0;
  int seq = 0;
  std::string approver;
  std::string action;
  std::string comment;
  std::string acted_at;  // local "YYYY-MM-DD HH:MM:SS"

  static const orm::Table<ApprovalRecord>& Schema();
};

}  // namespace tamrel::model
