#pragma once
// Where finished backup files go: a local folder, an object-store bucket or an HTTPS
// endpoint. A target receives each file whole and afterwards prunes the older copies of
// this installation, touching only names of its own pattern, so foreign files and other
// installations' backups sharing the place are never deleted.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "platform/base/ctx.hpp"

namespace tamrel::backup {

class Target {
 public:
  virtual ~Target() = default;
  // The display name used in results, logs and alerts (never the URL with its query).
  virtual std::string Name() const = 0;
  // Stores the file at `path` under `file_name`. Throws tamrel::Error.
  virtual void Upload(const Ctx& ctx, const std::string& path, const std::string& file_name,
                      const std::string& sha256, int64_t size) = 0;
  // Deletes own backups (names of `prefix`'s pattern) beyond the newest `keep`; keep <= 0
  // deletes nothing.
  virtual void Prune(const Ctx& ctx, const std::string& prefix, int keep) = 0;
};

// Per-target options that only tests change.
struct TargetOptions {
  // PEM certificates trusted by https targets instead of the system's.
  std::string ca_file;
};

// Makes the target for one configured element; contacts nobody. Throws
// "unknown backup target type \"x\"", "oss client: …" or "oss bucket: …".
std::unique_ptr<Target> NewTarget(const config::BackupTarget& t, const TargetOptions& opts = {});
using TargetFactory = std::function<std::unique_ptr<Target>(const config::BackupTarget&)>;

// The names to delete so that the newest `keep` stay: all but the last `keep` in byte
// order (the names carry their start time); none when keep <= 0 or nothing exceeds it.
std::vector<std::string> ToDelete(std::vector<std::string> names, int keep);

// SHA-256 (lower-case hex) and size of a whole file, read once.
std::pair<std::string, int64_t> FileSHA256(const std::string& path);

// Copies `src` into a created or truncated `dst` (mode 0600), flushed to disk; the
// result of closing `dst` counts.
void CopyFile(const std::string& src, const std::string& dst);

// Regular files of `folder` whose names begin with `prefix` and end in ".tar.gz" or
// ".tar.gz.age", unsorted; a missing folder gives none, another listing error throws.
std::vector<std::string> ListLocalBackups(const std::string& folder, const std::string& prefix);

}  // namespace tamrel::backup
