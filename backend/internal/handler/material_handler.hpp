/*
 * Describes the material catalogue to the shared CatalogueHandler template. MaterialRoutes holds
 * no state; its static members give the template the path, the module key, the list parameters and
 * the calls into MaterialCrud. They are bound at compile time, so a changed name or signature here
 * has to fit what the template calls.
 */
#pragma once
// The routes of the material catalogue: GET, POST "/materials", POST "/materials/import",
// GET, PUT, DELETE "/materials/:id". Writes need the module key master_data_materials.
#include "internal/constants/type.hpp"
#include "internal/handler/catalog_handler.hpp"
#include "internal/usecase/materialcrud/materialcrud.hpp"

namespace tamrel::handler {

// The forwarding calls hand on `org` as they get it, empty included, and catch nothing, so
// exceptions of the use case reach the template.
struct MaterialRoutes {
  using UseCase = materialcrud::MaterialCrud;
  using Input = materialcrud::MaterialInput;
  static constexpr std::string_view kBase = "/materials";
  static constexpr std::string_view kName = "MaterialHandler";
  static constexpr std::string_view kModule = constants::kModuleMasterDataMaterials;
  static const ListParams& Params() { return kMaterialList; }
  // Answers 10001 "参数错误" and gives false when the body does not bind.
  static bool Bind(http::Context& c, Input* in);

  static auto Find(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org,
                   const ucbase::ListQuery& lq) {
    return u.FindMaterials(ctx, org, lq);
  }
  static auto Get(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org, uint64_t id) {
    return u.FindMaterial(ctx, org, id);
  }
  static auto Create(UseCase& u, const Ctx& ctx, const Input& in) {
    return u.CreateMaterial(ctx, in);
  }
  static auto Update(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org, uint64_t id,
                     const Input& in) {
    return u.UpdateMaterial(ctx, org, id, in);
  }
  static void Delete(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org,
                     const std::vector<uint64_t>& ids) {
    u.DeleteMaterial(ctx, org, ids);
  }
  // Takes `up` by mutable reference because the file data is moved out of it; the caller must not
  // read up.Data after this call.
  static auto Import(UseCase& u, const Ctx& ctx, importUpload& up) {
    return u.ImportMaterials(ctx, {up.OrgID, up.UserID, up.FileName, std::move(up.Data)});
  }
};

using MaterialHandler = CatalogueHandler<MaterialRoutes>;

inline MaterialHandler NewMaterialHandler(materialcrud::MaterialCrud& uc, authn::UseCase& auth) {
  return MaterialHandler(uc, auth);
}

inline void RegisterMaterialRoutes(const http::Group& gated, MaterialHandler& h) {
  RegisterCatalogueRoutes(gated, h);
}

}  // namespace tamrel::handler
