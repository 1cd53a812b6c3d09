#pragma once
// The HTML5 named character references: each name as written after "&" (with its ";",
// and again without it for the legacy names that may stand without one) and the text it
// stands for, in UTF-8. Sorted by the bytes of the name.
#include <cstddef>

namespace tamrel::html {

struct NamedReference {
  const char* name;
  const char* text;
};

extern const NamedReference kNamedReferences[];
extern const size_t kNamedReferenceCount;

}  // namespace tamrel::html
