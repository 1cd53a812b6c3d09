#pragma once
// The safety rule for entry names read from an archive before they are used as paths.
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::tar {

inline const ErrorKind kErrUnsafeEntryName{"archive entry has an unsafe path"};

// The name cleaned lexically ("." elements dropped, each ".." removing the element before
// it, repeated "/" collapsed), for joining under a destination folder. Throws Error of kind
// kErrUnsafeEntryName, text "archive entry \"<name>\" has an unsafe path", when the name
// holds a backslash or its cleaned form is absolute, leaves the folder ("..", "../...")
// or names nothing (empty or "."), since such a name would replace or escape the folder.
std::string CheckEntryName(std::string_view name);

// `s` in double quotes with backslash escapes for quotes, backslashes, control bytes and
// bytes that are not UTF-8, as Go's %q shows it.
std::string QuoteName(std::string_view s);

}  // namespace tamrel::tar
