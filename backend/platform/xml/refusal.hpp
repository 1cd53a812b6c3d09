#pragma once
// The words in which the readers of office files (spreadsheets, Word documents) tell a
// user that a part passed one of the parser's bounds, so that every reader says it alike.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace tamrel::xml {

// The Chinese text for an error of a parse run with these bounds: "实体展开超过上限"
// (kErrAmplification), "元素嵌套超过 <max_depth> 层" (kErrTooDeep), "标记长度超过 <size>"
// (kErrTooLong; the size in MiB when whole, else in 字节). Nothing for any other error:
// a syntax error keeps its place and expat's words.
std::optional<std::string> BoundRefusal(const Error& e, size_t max_depth, size_t max_markup);

}  // namespace tamrel::xml
