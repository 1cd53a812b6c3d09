/*
 * Builds one small JSON object in memory and sends it directly with status 200, outside the shared
 * response helpers.
 */
#include "internal/handler/health.hpp"

#include "internal/buildinfo/buildinfo.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::handler {

void Health(http::Context& c) {
  json::Writer w;
  w.BeginObject()
      .Member("service", "tamrel")
      .Member("status", "ok")
      .Member("version", buildinfo::kVersion)
      .EndObject();
  c.JSON(200, w.Take());
}

}  // namespace tamrel::handler
