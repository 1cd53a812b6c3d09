#pragma once
// Staging: turns a signed release (from the update source or an offline package) into an
// installed version under data/versions with a pending upgrade. The running server goes
// on; the launcher switches at its next start.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/upgrade/manifest.hpp"
#include "platform/base/ctx.hpp"

namespace tamrel::httpclient {
class Client;
}

namespace tamrel::upgrade {

// Called on the staging thread with (bytes so far, expected size).
using ProgressFn = std::function<void(int64_t done, int64_t total)>;
using VerifyFn = std::function<Manifest(std::string_view manifest, std::string_view sig)>;

class Stager {
 public:
  // `current` is the running build's version; the client has a 30-minute total time-out
  // and the verification is VerifyManifest, unless given.
  explicit Stager(std::string current, VerifyFn verify = {});
  ~Stager();

  const std::string& Current() const { return current_; }

  // Fetches source and source + ".sig" (each at most 1 MiB) and verifies them.
  Manifest FetchManifest(const Ctx& ctx, const std::string& source) const;

  // Each returns the manifest (once verified / found upgradable; empty version before)
  // and throws nothing: the staging error is the second value, empty on success.
  struct Result {
    Manifest manifest;
    bool has_manifest = false;
    std::string error;  // empty on success
  };
  Result StageOnline(const Ctx& ctx, const std::string& source, const std::string& requested_by,
                     const ProgressFn& progress) const;
  // Stages an already verified manifest's artifact. Throws on failure.
  void StageManifest(const Ctx& ctx, const Manifest& m, const std::string& requested_by,
                     const ProgressFn& progress) const;
  Result StageBundle(const std::string& package_path, const std::string& source,
                     const std::string& requested_by) const;

 private:
  std::string Get(const Ctx& ctx, const std::string& url, int64_t limit) const;
  void Download(const Ctx& ctx, const Artifact& a, const ProgressFn& progress,
                const std::string& dest) const;
  void Install(const Manifest& m, const Artifact& a, const std::string& zip_path,
               const std::string& source, const std::string& requested_by) const;

  std::string current_;
  VerifyFn verify_;
  std::unique_ptr<httpclient::Client> client_;
};

// Runs `program version` (TAMREL_DELEGATED=1, output captured, 30 s deadline) and throws
// unless its last output line is exactly `version`.
void CheckBinaryVersion(const std::string& program, const std::string& version);
// The last line of trimmed output, itself trimmed.
std::string LastLine(std::string_view text);

}  // namespace tamrel::upgrade
