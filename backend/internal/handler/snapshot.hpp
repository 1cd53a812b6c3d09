#pragma once
#include <string_view>

namespace tamrel::handler {

// Whether a page-snapshot address may be stored: a site path ("/uploads/...", but not
// "//host/...") or an absolute HTTP or HTTPS address. Data URLs and other schemes are not.
bool validSnapshotURL(std::string_view text);

}  // namespace tamrel::handler
