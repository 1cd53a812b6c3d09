/*
 * Turns the session's user id into a new catalogue record's creator, 0 becoming none.
 */
#include "internal/handler/catalog_handler.hpp"

namespace tamrel::handler {

std::optional<uint64_t> catalogueCreator(const http::Context& c) {
  const uint64_t user = middleware::UserID(c);
  return user == 0 ? std::nullopt : std::optional<uint64_t>(user);
}

}  // namespace tamrel::handler
