#pragma once
// What the three master-data catalogue handler sets (materials, equipment, processes)
// share: reading is open to every signed-in user, writing needs the catalogue's module
// key; the six routes answer alike and differ only in their bodies and use cases.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/constants/errcode.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of a catalogue record's create and update body.
inline constexpr uint64_t kCatalogueBodyLimit = 64 * 1024;

// The session user as an optional creator (none when unknown).
std::optional<uint64_t> catalogueCreator(const http::Context& c);

// The handler set of one catalogue. `Catalogue` names the catalogue's use case and input,
// its base path, handler-set name, module key and list, binds the request body
// (Bind(c, &input), answering 10001 itself when it does not bind) and forwards each
// operation to the use case (Find, Get, Create, Update, Delete, Import).
template <typename Catalogue>
class CatalogueHandler {
 public:
  using UseCase = typename Catalogue::UseCase;
  CatalogueHandler(UseCase& uc, authn::UseCase& auth) : uc_(uc), auth_(auth) {}

  // GET: the list reply of the organisation's records; a filter too long for its column
  // answers 10001, an error 10005 (as FailInternal: never with the database's words).
  void List(http::Context& c) {
    ucbase::ListQuery lq;
    if (!readList(c, Catalogue::Params(), &lq)) return;
    try {
      auto page = Catalogue::Find(uc_, c.ctx(), middleware::OrgID(c), lq);
      response::List(c, page.items, page.total);
    } catch (const std::exception& e) {
      response::FailInternal(c, e);
    }
  }

  // POST ".../import" (multipart "file"): the import counts.
  void Import(http::Context& c) {
    if (!allowed(c)) return;
    importUpload up;
    if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
    replyWith(c, [&] { return Catalogue::Import(uc_, c.ctx(), up); });
  }

  // POST: the stored record. Without a current organisation 10003: a record of no
  // organisation would be listed nowhere.
  void Create(http::Context& c) {
    if (!allowed(c)) return;
    typename Catalogue::Input in;
    if (!Catalogue::Bind(c, &in)) return;
    in.OrgID = middleware::OrgID(c);
    if (!in.OrgID) {
      response::Fail(c, constants::kCodeForbidden);
      return;
    }
    in.CreatorUserID = catalogueCreator(c);
    replyWith(c, [&] { return Catalogue::Create(uc_, c.ctx(), in); });
  }

  // GET ".../:id": the record; any error answers 10004 with its text, but a failure of the
  // database 10005 (FailError).
  void Get(http::Context& c) {
    try {
      response::OK(c, Catalogue::Get(uc_, c.ctx(), middleware::OrgID(c), pathID(c)));
    } catch (const std::exception& e) {
      response::FailError(c, constants::kCodeNotFound, e);
    }
  }

  // PUT ".../:id": the saved record; a missing one answers 10004.
  void Update(http::Context& c) {
    if (!allowed(c)) return;
    typename Catalogue::Input in;
    if (!Catalogue::Bind(c, &in)) return;
    replyWith(c, [&] { return Catalogue::Update(uc_, c.ctx(), middleware::OrgID(c), pathID(c), in); });
  }

  // DELETE ".../:id": {"deleted": true}; an id that names no record of the organisation
  // answers 10004, a delete guard's refusal 10001 with its text.
  void Delete(http::Context& c) {
    if (!allowed(c)) return;
    try {
      Catalogue::Get(uc_, c.ctx(), middleware::OrgID(c), pathID(c));
      Catalogue::Delete(uc_, c.ctx(), middleware::OrgID(c), std::vector<uint64_t>{pathID(c)});
      replyDeleted(c);
    } catch (const std::exception& e) {
      failUsecase(c, e);
    }
  }

 private:
  // Writing needs the catalogue's module key; reading is open to every signed-in user.
  bool allowed(http::Context& c) {
    return requireModule(c, auth_, middleware::UserID(c), Catalogue::kModule);
  }

  UseCase& uc_;
  authn::UseCase& auth_;
};

// The six routes of a catalogue under Catalogue::kBase, named "<Catalogue::kName>.<operation>".
template <typename Catalogue>
void RegisterCatalogueRoutes(const http::Group& gated, CatalogueHandler<Catalogue>& h) {
  const std::string b(Catalogue::kBase), with_id = b + "/:id", s(Catalogue::kName);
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
