#include "internal/handler/process_handler.hpp"

#include <boost/json.hpp>

#include "internal/handler/bind.hpp"

namespace tamrel::handler {

// processReq: "code" and "name" non-empty texts, "equipment_ids" a list of ids,
// "base_minutes" an integer.
bool ProcessRoutes::Bind(http::Context& c, Input* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  if (requireText(o, "code", &in->Code) && requireText(o, "name", &in->Name) &&
      readIDs(o, "equipment_ids", &in->EquipmentIDs) &&
      readInt(o, "base_minutes", &in->BaseMinutes)) {
    return true;
  }
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

}  // namespace tamrel::handler
