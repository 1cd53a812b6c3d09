#pragma once
// The upgrade service inside the running server: it checks the update source now and
// then, reports the upgrade state, and stages an upgrade (online or from an uploaded
// package). After a successful staging the process exits with 75 so that the launcher
// that started it switches versions. Outside the launcher nothing is staged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/upgrade/manifest.hpp"
#include "internal/upgrade/stager.hpp"
#include "internal/upgrade/store.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"

namespace tamrel::json {
class Writer;
}

namespace tamrel::upgrade {

inline const ErrorKind kErrNotManaged{
    "this process is not running under the tamrel launcher; start the service with ./tamrel "
    "(not `tamrel serve`) to enable upgrades"};
inline const ErrorKind kErrInProgress{"an upgrade is already in progress"};
inline constexpr const char* kNoSourceMessage = "未配置联网检查地址(upgrade.source),请使用上传升级包";

struct Task {
  std::string version{};
  std::string phase;  // "downloading", "restarting", "failed"
  int64_t done = 0;
  int64_t total = 0;
  std::string error{};
  Time started_at{};
};

struct Release {
  std::string version, released_at, changelog_url, blocked;
  int64_t size = 0;
};

struct Status {
  std::string current, platform;
  bool managed = false, key_configured = false, online_enabled = false;
  std::optional<Release> latest;
  bool update_available = false;
  std::optional<Time> checked_at;
  std::string check_error;
  std::optional<Task> task;
  std::vector<Record> history;
};

void WriteJSON(json::Writer& w, const Task& t);
void WriteJSON(json::Writer& w, const Status& s);

// True when TAMREL_LAUNCHER_PID is set and not empty.
bool Managed();

class Service {
 public:
  struct Options {
    std::string build_version;       // the running program's version
    VerifyFn verify;                 // VerifyManifest unless given
    std::function<bool()> key_usable;  // the release key check unless given
    std::function<void()> exit;      // ends the process with 75 after 1.5 s unless given
    std::chrono::milliseconds first_check{60000};
  };
  Service(const config::Config& cfg, Options opts);
  explicit Service(const config::Config& cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the periodic check when a source, an interval, a usable key and a valid build
  // version are all there; returns at once.
  void Start(const Ctx& ctx);
  // Throws the fetch error (also kept for the status).
  void Check(const Ctx& ctx);
  Status GetStatus() const;
  // A copy of the new task (phase "downloading"); the staging goes on in the background.
  Task ApplyOnline(const std::string& operator_text);
  // Stages the package on this thread; a copy of the finished task, or the staging error.
  Task ApplyBundle(const std::string& package_path, const std::string& operator_text);

 private:
  void Precheck() const;  // with mu_ held
  void Finish(const Manifest* m, const std::string& error);
  bool KeyUsable() const;

  const config::Config& cfg_;
  Options opts_;
  Stager stager_;
  mutable std::mutex mu_;
  std::optional<Manifest> latest_;
  std::optional<Time> checked_at_;
  std::string check_err_;
  std::optional<Task> task_;
};

}  // namespace tamrel::upgrade
