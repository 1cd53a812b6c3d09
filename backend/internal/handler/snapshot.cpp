/*
 * Accepts a site path without parsing it, and otherwise lets the parsed scheme decide.
 */
#include "internal/handler/snapshot.hpp"

#include "internal/config/url.hpp"

namespace tamrel::handler {

bool validSnapshotURL(std::string_view text) {
  if (text.empty()) return false;
  // A browser reads "//host/x" as an address on another host.
  if (text.front() == '/') return text.substr(0, 2) != "//";
  config::URL u;
  if (!config::ParseURL(text, &u)) return false;
  return u.scheme == "http" || u.scheme == "https";
}

}  // namespace tamrel::handler
