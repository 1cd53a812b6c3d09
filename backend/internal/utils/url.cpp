#include "internal/utils/url.hpp"

#include "internal/utils/text.hpp"

namespace tamrel::utils {
namespace {
void TrimSlashes(std::string_view* s) {
  while (!s->empty() && s->back() == '/') s->remove_suffix(1);
}
}  // namespace

std::string NormalizeBaseURL(std::string_view url) {
  constexpr std::string_view kSuffix = "/api/v1";
  std::string_view s = TrimSpace(url);
  TrimSlashes(&s);
  if (s.size() >= kSuffix.size() && s.substr(s.size() - kSuffix.size()) == kSuffix) {
    s.remove_suffix(kSuffix.size());
    TrimSlashes(&s);
  }
  return std::string(s);
}

}  // namespace tamrel::utils
