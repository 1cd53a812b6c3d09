#pragma once
// File trees carried inside the executable. Each accessor is defined by a generated
// library (see cmake/embed.cmake) and must be linked by whoever calls it.
#include "platform/embed/tree.hpp"

namespace tamrel::embed {

const Tree& web();         // the built web client (web/dist)
const Tree& migrations();  // SQL migration sets, one folder per dialect
const Tree& templates();   // built-in .docx templates

}  // namespace tamrel::embed
