// The version of this build. Nothing else lives in this file: a test program that
// links its own definition of kVersion beside the libraries never pulls this one in.
#include "internal/buildinfo/buildinfo.hpp"

#ifndef TAMREL_VERSION
#define TAMREL_VERSION "v0.0.14"
#endif

namespace tamrel::buildinfo {

const char* const kVersion = TAMREL_VERSION;

}  // namespace tamrel::buildinfo
