/*
 * Fits the equipment use case to the generic catalogue handler. EquipmentRoutes has only static
 * members and holds no state; it is the template argument that makes CatalogueHandler into
 * EquipmentHandler. Bind fills an Input from the request body, and the other functions forward
 * their arguments to the EquipmentCrud they are given.
 */
#pragma once
// The routes of the equipment register: GET, POST "/equipments", POST "/equipments/import",
// GET, PUT, DELETE "/equipments/:id". Writes need the module key master_data_equipments.
#include "internal/constants/type.hpp"
#include "internal/handler/catalog_handler.hpp"
#include "internal/usecase/equipmentcrud/equipmentcrud.hpp"

namespace tamrel::handler {

struct EquipmentRoutes {
  using UseCase = equipmentcrud::EquipmentCrud;
  using Input = equipmentcrud::EquipmentInput;
  static constexpr std::string_view kBase = "/equipments";
  static constexpr std::string_view kName = "EquipmentHandler";
  static constexpr std::string_view kModule = constants::kModuleMasterDataEquipments;
  static const ListParams& Params() { return kEquipmentList; }
  // Answers 10001 "参数错误" and gives false when the body does not bind.
  static bool Bind(http::Context& c, Input* in);

  // The organisation filter goes on as it came, empty included; what an empty one means is left to
  // the use case.
  static auto Find(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org,
                   const ucbase::ListQuery& lq) {
    return u.FindEquipments(ctx, org, lq);
  }
  static auto Get(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org, uint64_t id) {
    return u.FindEquipment(ctx, org, id);
  }
  // Gets no org, unlike Find, Get, Update and Delete: the use case has only ctx and the input to
  // go by.
  static auto Create(UseCase& u, const Ctx& ctx, const Input& in) {
    return u.CreateEquipment(ctx, in);
  }
  static auto Update(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org, uint64_t id,
                     const Input& in) {
    return u.UpdateEquipment(ctx, org, id, in);
  }
  static void Delete(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org,
                     const std::vector<uint64_t>& ids) {
    u.DeleteEquipment(ctx, org, ids);
  }
  // Moves the file's bytes out of `up`, so the caller must not read up.Data afterwards. The braced
  // values are matched by position and have to stay in the order the use case's parameter
  // declares.
  static auto Import(UseCase& u, const Ctx& ctx, importUpload& up) {
    return u.ImportEquipments(ctx, {up.OrgID, up.UserID, up.FileName, std::move(up.Data)});
  }
};

using EquipmentHandler = CatalogueHandler<EquipmentRoutes>;

inline EquipmentHandler NewEquipmentHandler(equipmentcrud::EquipmentCrud& uc,
                                            authn::UseCase& auth) {
  return EquipmentHandler(uc, auth);
}

inline void RegisterEquipmentRoutes(const http::Group& gated, EquipmentHandler& h) {
  RegisterCatalogueRoutes(gated, h);
}

}  // namespace tamrel::handler
