/*
 * Turns the parser's three bound errors into Chinese text for users, and returns nothing for other
 * errors so that the caller can report those itself.
 */
#include "platform/xml/refusal.hpp"

#include <fmt/format.h>

#include "platform/xml/xml.hpp"

namespace tamrel::xml {

std::optional<std::string> BoundRefusal(const Error& e, size_t max_depth, size_t max_markup) {
  if (errors::Is(e, kErrAmplification)) return "实体展开超过上限";
  if (errors::Is(e, kErrTooDeep)) return fmt::format("元素嵌套超过 {} 层", max_depth);
  if (errors::Is(e, kErrTooLong)) {
    constexpr size_t kMiB = size_t{1} << 20;
    // 67108864 reads as 64 MiB; 1572864, one and a half, is given in bytes.
    if (max_markup >= kMiB && max_markup % kMiB == 0) return fmt::format("标记长度超过 {} MiB", max_markup / kMiB);
    return fmt::format("标记长度超过 {} 字节", max_markup);
  }
  return std::nullopt;
}

}  // namespace tamrel::xml
