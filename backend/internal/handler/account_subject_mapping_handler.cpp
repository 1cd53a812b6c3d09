/*
 * Lists, replaces and clears the company subjects mapped onto one standard subject. Each handler
 * first passes gate, which yields the organisation that every use-case call is scoped to; Save and
 * Delete then read the standard subject from the path. Save and Delete answer in one shared JSON
 * shape, so a client can treat a cleared mapping as a saved empty one.
 */
#include "internal/handler/account_subject_mapping_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {

namespace {

using accountsubjectmappingcrud::MappedSubject;

// ":standardSubjectId"; 0 after answering 10001 "标准科目不能为空".
uint64_t standardSubjectID(http::Context& c) {
  // ParseID gives 0 for an id it cannot use, so 0 serves as the failure value here and callers
  // stop on it without answering again.
  uint64_t id = ParseID(c.Param("standardSubjectId"));
  if (id == 0) response::FailMsg(c, constants::kCodeInvalidParams, "标准科目不能为空");
  return id;
}

// {"mapped_subjects": [{"code", "path"}, ...]}; absent or null is an empty list.
bool readMappedSubjects(const boost::json::object& o, std::vector<MappedSubject>* out) {
  // False means that the member is not an array, or that an entry is not an object or has a code
  // or path that readText refuses. Entries read before the bad one stay in out, so the caller must
  // drop the list on false, as Save does.
  const boost::json::value* v = o.if_contains("mapped_subjects");
  if (v == nullptr || v->is_null()) return true;
  const boost::json::array* a = v->if_array();
  if (a == nullptr) return false;
  for (const boost::json::value& e : *a) {
    const boost::json::object* item = e.if_object();
    if (item == nullptr) return false;
    MappedSubject m;
    if (!readText(*item, "code", &m.code) || !readText(*item, "path", &m.path)) return false;
    out->push_back(std::move(m));
  }
  return true;
}

void writeSaved(json::Writer& w, uint64_t id, const std::vector<MappedSubject>& items) {
  // Writes the id and the items in the order given; an empty vector yields "mapped_subjects":[]
  // rather than leaving the member out.
  w.BeginObject().Member("standard_subject_id", id).Key("mapped_subjects").BeginArray();
  for (const MappedSubject& m : items) w.BeginObject().Member("code", m.code).Member("path", m.path).EndObject();
  w.EndArray().EndObject();
}

}  // namespace

std::optional<uint64_t> AccountSubjectMappingHandler::gate(http::Context& c) {
  if (!requireModule(c, auth_, middleware::UserID(c), constants::kModuleMasterDataSubjectMappings)) {
    return std::nullopt;
  }
  // The module is checked first, so a user without it gets that refusal even when the organisation
  // is missing too.
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) response::Fail(c, constants::kCodeForbidden);
  return org;
}

void AccountSubjectMappingHandler::List(http::Context& c) {
  std::optional<uint64_t> org = gate(c);
  if (!org) return;
  try {
    response::OKStreamed(c, mappings_.FindMappings(c.ctx(), *org));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void AccountSubjectMappingHandler::Save(http::Context& c) {
  std::optional<uint64_t> org = gate(c);
  if (!org) return;
  const uint64_t id = standardSubjectID(c);
  if (id == 0) return;
  boost::json::object o;
  if (!bindObject(c, &o)) return;
  std::vector<MappedSubject> items;
  // An absent or null list passes as empty, so such a body reaches SaveMappings with no items
  // instead of being refused.
  if (!readMappedSubjects(o, &items)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    // The reply is built from what the use case returns, not from the items sent, so the client
    // sees the mapping as the use case reports it.
    std::vector<MappedSubject> saved =
        mappings_.SaveMappings(c.ctx(), *org, middleware::UserID(c), id, items);
    response::OK(c, [&](json::Writer& w) { writeSaved(w, id, saved); });
  } catch (const std::exception& e) {
    // Save and Delete report errors through failUsecase, whereas List treats every exception as
    // internal.
    failUsecase(c, e);
  }
}

void AccountSubjectMappingHandler::Delete(http::Context& c) {
  std::optional<uint64_t> org = gate(c);
  if (!org) return;
  const uint64_t id = standardSubjectID(c);
  if (id == 0) return;
  try {
    mappings_.DeleteMappings(c.ctx(), *org, id);
    // Answers like a Save of no items: the standard subject's id with an empty list.
    response::OK(c, [&](json::Writer& w) { writeSaved(w, id, {}); });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void RegisterAccountSubjectMappingRoutes(const http::Group& gated, AccountSubjectMappingHandler& h) {
  gated.GET("/account-subject-mappings",
            {{"AccountSubjectMappingHandler.List", [&h](http::Context& c) { h.List(c); }}});
  gated.PUT("/account-subject-mappings/:standardSubjectId",
            {{"AccountSubjectMappingHandler.Save", [&h](http::Context& c) { h.Save(c); }}},
            http::RouteOptions{kJSONBodyLimit});
  gated.DELETE("/account-subject-mappings/:standardSubjectId",
               {{"AccountSubjectMappingHandler.Delete", [&h](http::Context& c) { h.Delete(c); }}});
}

}  // namespace tamrel::handler
