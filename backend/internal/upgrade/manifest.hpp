#pragma once
// Release manifests (signed with Ed25519 by the publisher) and offline ".upgrade"
// packages (a tar of manifest.json, manifest.json.sig and one .zip holding the program).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::upgrade {

// The build carries no release key: upgrades are refused.
inline const ErrorKind kErrNoReleaseKey{
    "release signing public key is not configured in this build; online upgrade is unavailable"};

struct Artifact {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  int64_t size = 0;
};

struct Manifest {
  std::string version;
  std::string released_at;  // RFC 3339, as published
  std::string changelog_url;
  std::string min_upgrade_from;
  std::map<std::string, Artifact> artifacts;  // by platform key
};

// The base64 text of the release public key this build carries ("" when none).
std::string_view ReleasePublicKeyText();
// True when the build carries a key (it may still be malformed).
bool KeyConfigured();
// The 32 key bytes. Throws kErrNoReleaseKey, or "release signing public key is malformed".
std::string ReleasePublicKey();

// Verifies the detached signature (base64, surrounding white space ignored) over the
// exact manifest bytes, and only then parses the manifest. Errors: the key's,
// "manifest signature is invalid: ...", "parse manifest: ...", "manifest has invalid
// version \"x\"".
Manifest VerifyManifest(std::string_view manifest, std::string_view sig);
Manifest VerifyManifestWith(std::string_view public_key, std::string_view manifest,
                            std::string_view sig);

// The artifact for this platform when the release may replace `running`.
Artifact CheckUpgradable(const Manifest& m, std::string_view running);

struct Bundle {
  std::string manifest;
  std::string sig;
  std::string zip_path;  // <work>/package.zip
};
// Reads an offline package into the work folder.
Bundle ReadBundle(const std::string& package_path, const std::string& work_dir);

// Throws "package checksum does not match the signed manifest: ..." unless the file has
// exactly the artifact's size and SHA-256.
void CheckArtifactFile(const std::string& path, const Artifact& a);

// Writes the zip's root entry "tamrel" to `dest` (0755).
void ExtractBinary(const std::string& zip_path, const std::string& dest);

}  // namespace tamrel::upgrade
