/*
 * Parses the configured proxy entries into address ranges; a parse error becomes one warning and
 * an empty result, so the caller never sees the exception.
 */
#include "internal/middleware/proxies.hpp"

#include "internal/logger/logger.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::middleware {

std::vector<http::IPRange> TrustedProxies(const std::vector<std::string>& entries) {
  try {
    return http::ParseRanges(entries);
  } catch (const Error& e) {
    // Encoded by hand so that the entry holds an array.
    json::Writer w;
    w.BeginArray();
    for (const auto& s : entries) w.String(s);
    w.EndArray();
    logger::L().Warn("server.trusted_proxies 配置无效,不信任任何转发头",
                     {logger::Err(e), {"trusted_proxies", logger::RawJson{w.Take()}}});
    return {};
  }
}

}  // namespace tamrel::middleware
