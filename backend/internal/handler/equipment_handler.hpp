#pragma once
// The routes of the equipment register: GET, POST "/equipments", POST "/equipments/import",
// GET, PUT, DELETE "/equipments/:id". Writes need the module key master_data_equipments.
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/equipmentcrud/equipmentcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class EquipmentHandler {
 public:
  EquipmentHandler(equipmentcrud::EquipmentCrud& equipments, authn::UseCase& auth)
      : equipments_(equipments), auth_(auth) {}

  void List(http::Context& c);
  void Import(http::Context& c);
  void Create(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  bool allowed(http::Context& c);

  equipmentcrud::EquipmentCrud& equipments_;
  authn::UseCase& auth_;
};

inline EquipmentHandler NewEquipmentHandler(equipmentcrud::EquipmentCrud& m, authn::UseCase& auth) {
  return EquipmentHandler(m, auth);
}

void RegisterEquipmentRoutes(const http::Group& gated, EquipmentHandler& h);

}  // namespace tamrel::handler
