#pragma once
namespace tamrel::buildinfo {
// The release version of this build, reported by /health and "tamrel version".
inline constexpr const char* kVersion = "v0.0.14";
}  // namespace tamrel::buildinfo
