#pragma once
// Version numbers of releases and builds: "v" MAJOR.MINOR.PATCH with an optional suffix,
// either a pre-release text or a git-describe build suffix
// ([pre-release-]COUNT-gHASH[-dirty]). Everything that decides what is newer (the
// versions store, release manifests, the launcher) uses this one order.
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel::upgrade {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty for a release
  uint64_t build_count = 0; // commits after the tag (git describe), 0 when absent
};

// Throws Error: "version \"x\" must start with v", "version \"x\" is not
// vMAJOR.MINOR.PATCH", "version \"x\" has invalid git describe suffix".
Version ParseVersion(std::string_view text);
bool IsValidVersion(std::string_view text);

// -1 when a is older than b, 0 equal, 1 newer. Throws the first parse error.
// Numbers first; a release is newer than its pre-releases; two pre-releases by byte
// order of their texts; equal pre-releases by build count.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace tamrel::upgrade
