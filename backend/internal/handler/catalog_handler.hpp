#pragma once
// What the three master-data catalogue handler sets (materials, equipment, processes)
// share: reading is open to every signed-in user, writing needs the catalogue's module
// key; the six routes answer alike and differ only in their bodies and use cases.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of a catalogue record's create and update body.
inline constexpr uint64_t kCatalogueBodyLimit = 64 * 1024;

// The list reply of the page `find(org, list query)` gives (items and total); an error
// answers 10005 with its text.
template <typename F>
void catalogueList(http::Context& c, const ListParams& params, F&& find) {
  ucbase::ListQuery lq = parseList(c, params);
  try {
    auto page = find(middleware::OrgID(c), lq);
    response::List(c, page.items, page.total);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

// The record `find(org, path id)` gives; any error answers 10004 with its text.
template <typename F>
void catalogueGet(http::Context& c, F&& find) {
  try {
    auto rec = find(middleware::OrgID(c), pathID(c));
    response::OK(c, rec);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeNotFound, e.what());
  }
}

// {"deleted": true} after `remove(org, {path id})`, also when no record had the id;
// errors as failUsecase (a delete guard's refusal is 10001 with its text).
template <typename F>
void catalogueDelete(http::Context& c, F&& remove) {
  try {
    remove(middleware::OrgID(c), std::vector<uint64_t>{pathID(c)});
    replyDeleted(c);
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

// The counts of `run(upload)` for the multipart "file" of the request.
template <typename F>
void catalogueImport(http::Context& c, F&& run) {
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
  replyWith(c, [&] { return run(up); });
}

// The session user as an optional creator (none when unknown).
std::optional<uint64_t> catalogueCreator(const http::Context& c);

// The six routes of a catalogue under `base` ("/materials"), named "<set>.<operation>".
// `H` has List, Import, Create, Get, Update and Delete taking the request.
template <typename H>
void RegisterCatalogueRoutes(const http::Group& gated, std::string_view base,
                             std::string_view set, H& h) {
  const std::string b(base), with_id = b + "/:id", s(set);
  const http::RouteOptions body{kCatalogueBodyLimit};
  gated.GET(b, {{s + ".List", [&h](http::Context& c) { h.List(c); }}});
  gated.POST(b + "/import", {{s + ".Import", [&h](http::Context& c) { h.Import(c); }}},
             http::RouteOptions{kImportBodyLimit});
  gated.POST(b, {{s + ".Create", [&h](http::Context& c) { h.Create(c); }}}, body);
  gated.GET(with_id, {{s + ".Get", [&h](http::Context& c) { h.Get(c); }}});
  gated.PUT(with_id, {{s + ".Update", [&h](http::Context& c) { h.Update(c); }}}, body);
  gated.DELETE(with_id, {{s + ".Delete", [&h](http::Context& c) { h.Delete(c); }}});
}

}  // namespace tamrel::handler
