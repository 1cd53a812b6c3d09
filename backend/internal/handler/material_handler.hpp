#pragma once
// The routes of the material catalogue: GET, POST "/materials", POST "/materials/import",
// GET, PUT, DELETE "/materials/:id". Writes need the module key master_data_materials.
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/materialcrud/materialcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class MaterialHandler {
 public:
  MaterialHandler(materialcrud::MaterialCrud& materials, authn::UseCase& auth)
      : materials_(materials), auth_(auth) {}

  void List(http::Context& c);
  void Import(http::Context& c);
  void Create(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  bool allowed(http::Context& c);

  materialcrud::MaterialCrud& materials_;
  authn::UseCase& auth_;
};

inline MaterialHandler NewMaterialHandler(materialcrud::MaterialCrud& m, authn::UseCase& auth) {
  return MaterialHandler(m, auth);
}

void RegisterMaterialRoutes(const http::Group& gated, MaterialHandler& h);

}  // namespace tamrel::handler
