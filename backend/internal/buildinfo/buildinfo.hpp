#pragma once
namespace tamrel::buildinfo {
// The release version of this build, reported by /health and "tamrel version". It is
// defined in version.cpp alone, so that a program of another version is one more object
// at link time rather than a rebuild of everything that reports it.
extern const char* const kVersion;
}  // namespace tamrel::buildinfo
