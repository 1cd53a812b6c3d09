// The release public key of this build, from the build setting TAMREL_RELEASE_PUBLIC_KEY.
// It lives alone in this file so that a build with another key recompiles only this.
#include <string_view>

#ifndef TAMREL_RELEASE_PUBLIC_KEY
#define TAMREL_RELEASE_PUBLIC_KEY ""
#endif

namespace tamrel::upgrade {

std::string_view ReleasePublicKeyText() { return TAMREL_RELEASE_PUBLIC_KEY; }

}  // namespace tamrel::upgrade
