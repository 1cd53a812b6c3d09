#include "internal/handler/material_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/catalog_handler.hpp"
#include "internal/handler/module_gate.hpp"

namespace tamrel::handler {
namespace {

// materialReq: "code" a non-empty text; "name", "category", "seq", "spec", "unit" and
// "image_url" texts. Answers 10001 "参数错误" and gives false otherwise.
bool bindMaterialReq(http::Context& c, materialcrud::MaterialInput* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  if (requireText(o, "code", &in->Code) && readText(o, "name", &in->Name) &&
      readText(o, "category", &in->Category) && readText(o, "seq", &in->Seq) &&
      readText(o, "spec", &in->Spec) && readText(o, "unit", &in->Unit) &&
      readText(o, "image_url", &in->ImageURL)) {
    return true;
  }
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

}  // namespace

bool MaterialHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleMasterDataMaterials);
}

void MaterialHandler::List(http::Context& c) {
  catalogueList(c, kMaterialList, [&](auto org, const auto& lq) {
    return materials_.FindMaterials(c.ctx(), org, lq);
  });
}

void MaterialHandler::Import(http::Context& c) {
  if (!allowed(c)) return;
  catalogueImport(c, [&](importUpload& up) {
    return materials_.ImportMaterials(
        c.ctx(), {up.OrgID, up.UserID, up.FileName, std::move(up.Data)});
  });
}

void MaterialHandler::Create(http::Context& c) {
  if (!allowed(c)) return;
  materialcrud::MaterialInput in;
  if (!bindMaterialReq(c, &in)) return;
  in.OrgID = middleware::OrgID(c);
  if (!in.OrgID) {
    // A record of no organisation would be listed nowhere.
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  in.CreatorUserID = catalogueCreator(c);
  replyWith(c, [&] { return materials_.CreateMaterial(c.ctx(), in); });
}

void MaterialHandler::Get(http::Context& c) {
  catalogueGet(c, [&](auto org, uint64_t id) { return materials_.FindMaterial(c.ctx(), org, id); });
}

void MaterialHandler::Update(http::Context& c) {
  if (!allowed(c)) return;
  materialcrud::MaterialInput in;
  if (!bindMaterialReq(c, &in)) return;
  replyWith(c, [&] {
    return materials_.UpdateMaterial(c.ctx(), middleware::OrgID(c), pathID(c), in);
  });
}

void MaterialHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  catalogueDelete(c, [&](auto org, const std::vector<uint64_t>& ids) {
    materials_.DeleteMaterial(c.ctx(), org, ids);
  });
}

void RegisterMaterialRoutes(const http::Group& gated, MaterialHandler& h) {
  RegisterCatalogueRoutes(gated, "/materials", "MaterialHandler", h);
}

}  // namespace tamrel::handler
