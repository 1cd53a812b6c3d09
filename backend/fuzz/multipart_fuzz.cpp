// The multipart parser on hostile bodies. The first line of the input is the request's
// Content-Type, the rest the body; a small memory budget makes file parts spool to
// temporary files too.
#include <string>

#include "fuzz/fuzz_limits.hpp"
#include "platform/http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrel;
  std::string_view input = fuzz::Text(data, size);
  size_t nl = input.find('\n');
  std::string_view content_type = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  http::MultipartLimits limits;
  limits.max_memory = 4096;
  limits.max_value_bytes = 1 << 20;
  limits.max_parts = 64;
  limits.max_part_header_bytes = 4096;
  try {
    http::MultipartForm form = http::ParseMultipart(
        http::Body(std::string(body)), content_type, limits);
    uint64_t total = 0;
    for (const auto& f : form.files) {
      std::string content = f.ReadAll();
      if (content.size() != f.size()) __builtin_trap();
      total += content.size();
    }
    for (const auto& [k, v] : form.values) total += v.size();
    if (total > body.size()) __builtin_trap();  // nothing is invented
  } catch (const Error&) {
    // Not multipart, malformed, or past a limit: refused with a reason.
  }
  return 0;
}
