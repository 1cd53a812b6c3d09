/*
 * Grants cross-origin access to a fixed list of origins. The list is normalised once, when the
 * step is built, and each request's Origin is compared with it unchanged.
 */
#include "internal/middleware/cors.hpp"

#include <algorithm>

namespace tamrel::middleware {

std::vector<std::string> NormalizeOrigins(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const auto& o : origins) {
    std::string_view s = o;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

http::Step CORS(const std::vector<std::string>& origins) {
  return http::Step{"CORS", [allowed = NormalizeOrigins(origins)](http::Context& c) {
                      std::string_view origin = c.Header("Origin");
                      if (origin.empty() ||
                          std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
                        // The chain goes on, so an OPTIONS request from an unlisted origin is
                        // routed like any other.
                        return;
                      }
                      c.SetHeader("Access-Control-Allow-Origin", origin);
                      // Added rather than set, so other Vary values survive.
                      c.AddHeader("Vary", "Origin");
                      c.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
                      c.SetHeader("Access-Control-Allow-Headers", "Content-Type,Authorization,X-Org-ID");
                      if (c.method() == "OPTIONS") c.AbortWithStatus(204);
                    }};
}

}  // namespace tamrel::middleware
