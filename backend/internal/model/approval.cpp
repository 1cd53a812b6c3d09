/*
 * Converts the steps of an approval flow between a vector and the JSON text kept in the flow's
 * row. SetNodes writes each step through WriteJSON, and Nodes reads the same four keys back, so a
 * key changed on one side must change on the other. Array order is kept both ways; seq is not used
 * for sorting.
 */
#include "internal/model/approval.hpp"

#include <boost/json.hpp>

#include "platform/json/writer.hpp"

namespace tamrel::model {

namespace {

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

std::vector<ApprovalFlowNode> ApprovalFlow::Nodes() const {
  std::vector<ApprovalFlowNode> out;
  if (Blank(nodes_json)) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(nodes_json, ec);
  // Broken JSON gives the same empty list as blank text, so a caller cannot tell the two apart.
  if (ec || !v.is_array()) return {};
  for (const auto& el : v.as_array()) {
    // A node that does not read as one makes the whole list unreadable.
    if (!el.is_object()) return {};
    const auto& o = el.as_object();
    ApprovalFlowNode n;
    // A missing or null key keeps the member's default, here 0; a value such as "1" or 1.5 rejects
    // the whole list.
    if (auto* s = o.if_contains("seq")) {
      if (s->is_int64())
        n.seq = s->get_int64();
      else if (s->is_uint64())
        n.seq = static_cast<int64_t>(s->get_uint64());
      else if (!s->is_null())
        return {};
    }
    if (auto* s = o.if_contains("approver_type")) {
      if (s->is_string())
        n.approver_type = std::string(s->get_string());
      else if (!s->is_null())
        return {};
    }
    // The parser stores 7 as a signed number and uses the unsigned kind only above the signed
    // range, so both are accepted. A negative id rejects the list.
    if (auto* s = o.if_contains("approver_id")) {
      if (s->is_uint64())
        n.approver_id = s->get_uint64();
      else if (s->is_int64() && s->get_int64() >= 0)
        n.approver_id = static_cast<uint64_t>(s->get_int64());
      else if (!s->is_null())
        return {};
    }
    if (auto* s = o.if_contains("approver_name")) {
      if (s->is_string())
        n.approver_name = std::string(s->get_string());
      else if (!s->is_null())
        return {};
    }
    out.push_back(std::move(n));
  }
  return out;
}

void WriteJSON(json::Writer& w, const ApprovalFlowNode& n) {
  w.BeginObject();
  w.Member("seq", n.seq);
  w.Member("approver_type", n.approver_type);
  w.Key("approver_id");
  // An unset approver is written as null, which Nodes reads back as unset; 0 would come back as an
  // id.
  if (n.approver_id) {
    w.Uint(*n.approver_id);
  } else {
    w.Null();
  }
  w.Member("approver_name", n.approver_name);
  w.EndObject();
}

void ApprovalFlow::SetNodes(const std::vector<ApprovalFlowNode>& nodes) {
  json::Writer w;
  w.BeginArray();
  for (const auto& n : nodes) WriteJSON(w, n);
  w.EndArray();
  nodes_json = w.Take();
}

}  // namespace tamrel::model
