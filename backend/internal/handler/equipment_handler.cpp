#include "internal/handler/equipment_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/catalog_handler.hpp"
#include "internal/handler/module_gate.hpp"

namespace tamrel::handler {
namespace {

// equipmentReq: "name" a non-empty text; "code" (blank: the equipment is numbered),
// "model" and "asset_no" texts. Answers 10001 "参数错误" and gives false otherwise.
bool bindEquipmentReq(http::Context& c, equipmentcrud::EquipmentInput* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  if (readText(o, "code", &in->Code) && requireText(o, "name", &in->Name) &&
      readText(o, "model", &in->Model) && readText(o, "asset_no", &in->AssetNo)) {
    return true;
  }
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

}  // namespace

bool EquipmentHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleMasterDataEquipments);
}

void EquipmentHandler::List(http::Context& c) {
  catalogueList(c, kEquipmentList, [&](auto org, const auto& lq) {
    return equipments_.FindEquipments(c.ctx(), org, lq);
  });
}

void EquipmentHandler::Import(http::Context& c) {
  if (!allowed(c)) return;
  catalogueImport(c, [&](importUpload& up) {
    return equipments_.ImportEquipments(
        c.ctx(), {up.OrgID, up.UserID, up.FileName, std::move(up.Data)});
  });
}

void EquipmentHandler::Create(http::Context& c) {
  if (!allowed(c)) return;
  equipmentcrud::EquipmentInput in;
  if (!bindEquipmentReq(c, &in)) return;
  in.OrgID = middleware::OrgID(c);
  if (!in.OrgID) {
    // A record of no organisation would be listed nowhere.
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  in.CreatorUserID = catalogueCreator(c);
  replyWith(c, [&] { return equipments_.CreateEquipment(c.ctx(), in); });
}

void EquipmentHandler::Get(http::Context& c) {
  catalogueGet(c,
               [&](auto org, uint64_t id) { return equipments_.FindEquipment(c.ctx(), org, id); });
}

void EquipmentHandler::Update(http::Context& c) {
  if (!allowed(c)) return;
  equipmentcrud::EquipmentInput in;
  if (!bindEquipmentReq(c, &in)) return;
  replyWith(c, [&] {
    return equipments_.UpdateEquipment(c.ctx(), middleware::OrgID(c), pathID(c), in);
  });
}

void EquipmentHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  catalogueDelete(c, [&](auto org, const std::vector<uint64_t>& ids) {
    equipments_.DeleteEquipment(c.ctx(), org, ids);
  });
}

void RegisterEquipmentRoutes(const http::Group& gated, EquipmentHandler& h) {
  RegisterCatalogueRoutes(gated, "/equipments", "EquipmentHandler", h);
}

}  // namespace tamrel::handler
