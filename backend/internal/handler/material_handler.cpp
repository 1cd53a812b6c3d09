#include "internal/handler/material_handler.hpp"

#include <boost/json.hpp>

#include "internal/handler/bind.hpp"

namespace tamrel::handler {

// materialReq: "code" a non-empty text; "name", "category", "seq", "spec", "unit" and
// "image_url" texts.
bool MaterialRoutes::Bind(http::Context& c, Input* in) {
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

}  // namespace tamrel::handler
