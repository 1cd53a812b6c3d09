#pragma once
#include <string>
#include <vector>

#include "platform/http/clientip.hpp"

namespace tamrel::middleware {

// The trusted proxies of the configuration. One entry that does not parse drops the whole
// list (no proxy is trusted) and logs the warning
// "server.trusted_proxies 配置无效,不信任任何转发头" with the error and the list.
std::vector<http::IPRange> TrustedProxies(const std::vector<std::string>& entries);

}  // namespace tamrel::middleware
