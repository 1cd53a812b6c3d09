#pragma once
// The secret that signs session tokens: the configured one when it is usable, else the
// content of the key file, which is created with a fresh random secret when it is missing
// or too short. Resolved once at start-up, before anything needs the secret.
#include <filesystem>
#include <string>
#include <string_view>

namespace tamrel::auth {

// The shortest secret, in bytes, that signs tokens.
inline constexpr size_t kMinSecretBytes = 16;
// The configuration's default for the secret: it is public, so it counts as unset.
inline constexpr std::string_view kSecretPlaceholder = "replace-this-before-use";

struct ResolvedSecret {
  std::string secret;
  bool from_file = false;  // read from the key file or just written to it
  bool generated = false;  // the key file was written by this call
};

// 1. The configured secret, trimmed, when it is at least 16 bytes and not the
//    placeholder.
// 2. Else the key file's content, trimmed, when it is at least 16 bytes.
// 3. Else 32 random bytes as 64 lower-case hex digits, written with a line feed to the
//    key file (mode 0600, its folder created with mode 0755) through "<path>.tmp" and a
//    rename, so that a valid key file stays in place until the new one is complete.
// Throws tamrel::Error "read jwt key <path>: ..." for a key file that exists but cannot
// be read, "generate jwt key: ...", "create jwt key dir: ..." or "write jwt key: ...".
ResolvedSecret ResolveSecret(std::string_view configured, const std::filesystem::path& key_file);

}  // namespace tamrel::auth
