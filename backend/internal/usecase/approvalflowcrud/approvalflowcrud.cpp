/*
 * Stores approval flows and turns them into JSON. A flow's nodes live in the row as one JSON text:
 * create and update write it through SetNodes, while the detail and the list decode it again
 * through Nodes(), so the nodes shown and the count beside a list row come from the same column.
 * Creation alone runs in a retried transaction, because it must pick a free code.
 */
#include "internal/usecase/approvalflowcrud/approvalflowcrud.hpp"

#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::approvalflowcrud {

using model::ApprovalFlow;

void WriteJSON(json::Writer& w, const ApprovalFlowDTO& f) {
  w.BeginObject();
  orm::WriteMembers(w, ApprovalFlow::Schema(), static_cast<const ApprovalFlow*>(&f));
  w.Member("node_count", f.node_count);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ApprovalFlowDetail& f) {
  w.BeginObject();
  orm::WriteMembers(w, ApprovalFlow::Schema(), static_cast<const ApprovalFlow*>(&f));
  w.Key("nodes").BeginArray();
  for (const auto& n : f.nodes) model::WriteJSON(w, n);
  w.EndArray();
  w.EndObject();
}

ApprovalFlow ApprovalFlowCrud::CreateApprovalFlow(const Ctx& ctx, const ApprovalFlowInput& in) {
  // Filled once outside the retry; each attempt works on a copy, so an id or code from a failed
  // attempt never carries over.
  ApprovalFlow base;
  base.name = in.name;
  base.doc_type = in.doc_type;
  base.SetNodes(in.nodes);
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      ApprovalFlow f = base;
      // No organisation is given, so the numbers run across the whole installation.
      f.code = ucbase::NextCode<ApprovalFlow>(ctx, tx, kCodePrefix, std::nullopt);
      orm::Create(ctx, tx, f);
      return f;
    });
  });
}

ApprovalFlow ApprovalFlowCrud::UpdateApprovalFlow(const Ctx& ctx, uint64_t id,
                                                  const ApprovalFlowInput& in) {
  return ucbase::MutateByID<ApprovalFlow>(ctx, db_, id, [&](ApprovalFlow& f) {
    f.name = in.name;
    f.doc_type = in.doc_type;
    f.SetNodes(in.nodes);
  });
}

ApprovalFlowDetail ApprovalFlowCrud::FindApprovalFlow(const Ctx& ctx, uint64_t id) {
  ApprovalFlowDetail d;
  // Assigning through the base reference fills just the flow part of d; its nodes are decoded
  // next.
  static_cast<ApprovalFlow&>(d) = orm::From<ApprovalFlow>(ctx, db_).Where("id = ?", id).First();
  d.nodes = d.Nodes();
  return d;
}

void ApprovalFlowCrud::DeleteApprovalFlow(const Ctx& ctx, const std::vector<uint64_t>& ids) {
  // Without this return an empty list would reach DeleteOrNotFound, which throws when no row is
  // removed.
  if (ids.empty()) return;
  orm::From<ApprovalFlow>(ctx, db_).Where("id IN ?", ids).DeleteOrNotFound();
}

std::vector<ApprovalFlowDTO> ApprovalFlowCrud::FindApprovalFlows(const Ctx& ctx,
                                                                 const ucbase::ListQuery& lq,
                                                                 int64_t* total) {
  auto q = orm::From<ApprovalFlow>(ctx, db_);
  ucbase::ApplyLike(q, lq.filters, {"name"});
  // An empty doc_type means no filter, not flows whose kind is empty.
  if (auto it = lq.filters.find("doc_type"); it != lq.filters.end() && !it->second.empty()) {
    q.Where("doc_type = ?", it->second);
  }
  std::vector<ApprovalFlow> rows;
  *total = ucbase::Paginate(q, lq, "created_at desc", rows);
  std::vector<ApprovalFlowDTO> out;
  out.reserve(rows.size());
  for (auto& f : rows) {
    ApprovalFlowDTO dto;
    // f is spent after the move, so the count has to be taken from dto.
    static_cast<ApprovalFlow&>(dto) = std::move(f);
    dto.node_count = static_cast<int64_t>(dto.Nodes().size());
    out.push_back(std::move(dto));
  }
  return out;
}

}  // namespace tamrel::approvalflowcrud
