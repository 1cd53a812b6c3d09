#include "internal/handler/equipment_handler.hpp"

#include <boost/json.hpp>

#include "internal/handler/bind.hpp"

namespace tamrel::handler {

// equipmentReq: "name" a non-empty text; "code" (blank: the equipment is numbered),
// "model" and "asset_no" texts.
bool EquipmentRoutes::Bind(http::Context& c, Input* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  if (readText(o, "code", &in->Code) && requireText(o, "name", &in->Name) &&
      readText(o, "model", &in->Model) && readText(o, "asset_no", &in->AssetNo)) {
    return true;
  }
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

}  // namespace tamrel::handler
