/*
 * Checks the update source, reports the upgrade state as JSON and stages upgrades, then ends the
 * process so the launcher can switch versions. Periodic checks and online staging run on detached
 * threads, while an uploaded package is staged on the caller's thread. They share the latest
 * manifest, the last check result and the task, which mu_ guards; it is released during fetching
 * and staging. Both ways of applying pass Precheck, set the task and end in Finish, which marks it
 * failed or restarting and, on success, starts the exit.
 */
#include "internal/upgrade/service.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/logger/logger.hpp"
#include "internal/upgrade/version.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::upgrade {

namespace {

void ExitForUpgrade() {
  // Leaves time for the answer to the request that triggered the upgrade to go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  logger::L().Info("exiting for upgrade; the launcher will switch versions");
  // Requests still running are cut off: the launcher takes over from here.
  std::fflush(nullptr);
  ::_exit(75);
}

// A missing and a malformed key both count as unusable.
bool DefaultKeyUsable() {
  try {
    (void)ReleasePublicKey();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool Managed() {
  const char* v = std::getenv("TAMREL_LAUNCHER_PID");
  return v != nullptr && *v != '\0';
}

void WriteJSON(json::Writer& w, const Task& t) {
  w.BeginObject();
  if (!t.version.empty()) w.Member("version", t.version);
  w.Member("phase", t.phase);
  w.Member("done", t.done);
  w.Member("total", t.total);
  if (!t.error.empty()) w.Member("error", t.error);
  w.Member("started_at", FormatTime(t.started_at));
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Status& s) {
  w.BeginObject();
  w.Member("current", s.current);
  w.Member("platform", s.platform);
  w.Member("managed", s.managed);
  w.Member("key_configured", s.key_configured);
  w.Member("online_enabled", s.online_enabled);
  if (s.latest) {
    const Release& r = *s.latest;
    w.Key("latest").BeginObject();
    w.Member("version", r.version);
    w.Member("released_at", r.released_at);
    if (!r.changelog_url.empty()) w.Member("changelog_url", r.changelog_url);
    // The size stays 0 when the release has no artifact for this platform, and is then left out.
    if (r.size > 0) w.Member("size", r.size);
    if (!r.blocked.empty()) w.Member("blocked", r.blocked);
    w.EndObject();
  }
  w.Member("update_available", s.update_available);
  if (s.checked_at) w.Member("checked_at", FormatTime(*s.checked_at));
  if (!s.check_error.empty()) w.Member("check_error", s.check_error);
  if (s.task) {
    w.Key("task");
    WriteJSON(w, *s.task);
  }
  w.Key("history").BeginArray();
  for (const Record& r : s.history) {
    w.BeginObject();
    if (!r.from.empty()) w.Member("from", r.from);
    w.Member("to", r.to);
    if (!r.source.empty()) w.Member("source", r.source);
    if (!r.by.empty()) w.Member("by", r.by);
    w.Member("result", r.result);
    if (!r.error.empty()) w.Member("error", r.error);
    if (!r.backup_file.empty()) w.Member("backup_file", r.backup_file);
    w.Member("started_at", FormatTime(r.started_at));
    w.Member("finished_at", FormatTime(r.finished_at));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Service::Service(const config::Config& cfg) : Service(cfg, Options{}) {}

// The stager is built before the constructor body runs, so the default version has to be worked
// out in the initializer as well as in the body.
Service::Service(const config::Config& cfg, Options opts)
    : cfg_(cfg),
      opts_(std::move(opts)),
      stager_(opts_.build_version.empty() ? std::string(buildinfo::kVersion) : opts_.build_version,
              opts_.verify) {
  if (opts_.build_version.empty()) opts_.build_version = buildinfo::kVersion;
  if (!opts_.key_usable) opts_.key_usable = DefaultKeyUsable;
  if (!opts_.exit) opts_.exit = ExitForUpgrade;
}

bool Service::KeyUsable() const { return opts_.key_usable(); }

void Service::Start(const Ctx& ctx) {
  if (cfg_.upgrade.source.empty() || cfg_.upgrade.check_interval.count() <= 0 || !KeyUsable() ||
      !IsValidVersion(opts_.build_version)) {
    return;
  }
  auto interval = cfg_.upgrade.check_interval;
  // The detached thread uses this object, so the service must outlive it. The context is looked at
  // only between sleeps: cancelling it does not cut a running sleep short.
  std::thread([this, ctx, interval] {
    std::this_thread::sleep_for(opts_.first_check);
    while (!ctx.Expired()) {
      try {
        Check(ctx);
      } catch (const std::exception&) {
        // Kept as the check error for the status.
      }
      std::this_thread::sleep_for(interval);
    }
  }).detach();
}

void Service::Check(const Ctx& ctx) {
  if (cfg_.upgrade.source.empty()) throw Error(kNoSourceMessage);
  Ctx c = ctx;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The earlier limit wins: a caller with 10 seconds left keeps them, one without a deadline gets
  // 30.
  if (deadline < c.deadline) c.deadline = deadline;
  std::optional<Manifest> m;
  std::string err;
  try {
    m = stager_.FetchManifest(c, cfg_.upgrade.source);
  } catch (const std::exception& e) {
    err = e.what();
  }
  // Taken only after the fetch, so a slow source does not hold up GetStatus.
  std::lock_guard lock(mu_);
  checked_at_ = std::chrono::system_clock::now();
  if (!m) {
    // latest_ is left alone, so the status can show the last known release next to the new error.
    check_err_ = err;
    logger::L().Debug("upgrade check failed", {logger::Err(err)});
    throw Error(err);
  }
  latest_ = std::move(*m);
  check_err_.clear();
}

Status Service::GetStatus() const {
  Status s;
  s.current = opts_.build_version;
  s.platform = kPlatformKey;
  s.managed = Managed();
  s.key_configured = KeyUsable();
  s.online_enabled = !cfg_.upgrade.source.empty();
  try {
    // The history is read before taking the lock; if that fails, the status is still returned with
    // an empty list.
    s.history = History();
  } catch (const std::exception& e) {
    logger::L().Warn("read upgrade history failed", {logger::Err(e)});
  }
  std::lock_guard lock(mu_);
  s.checked_at = checked_at_;
  s.check_error = check_err_;
  if (latest_) {
    Release r;
    r.version = latest_->version;
    r.released_at = latest_->released_at;
    r.changelog_url = latest_->changelog_url;
    if (auto it = latest_->artifacts.find(kPlatformKey); it != latest_->artifacts.end()) {
      r.size = it->second.size;
    }
    try {
      (void)CheckUpgradable(*latest_, opts_.build_version);
      s.update_available = true;
    } catch (const std::exception& e) {
      // A reason is shown only for a newer release. Running v1.2.0 with v1.2.0 as the latest is
      // simply up to date, while v1.3.0 with an unmet minimum version is reported as blocked.
      // Versions that cannot be compared count as not newer.
      bool newer = false;
      try {
        newer = CompareVersions(latest_->version, opts_.build_version) > 0;
      } catch (const std::exception&) {
      }
      if (newer) r.blocked = e.what();
    }
    s.latest = std::move(r);
  }
  s.task = task_;
  return s;
}

void Service::Precheck() const {
  if (!KeyUsable()) throw Error(kErrNoReleaseKey);
  if (!Managed()) throw Error(kErrNotManaged);
  // A failed task may be replaced by a new attempt; one that is downloading or restarting may not.
  if (task_ && task_->phase != "failed") throw Error(kErrInProgress);
}

Task Service::ApplyOnline(const std::string& operator_text) {
  if (cfg_.upgrade.source.empty()) throw Error(kNoSourceMessage);
  Task copy;
  {
    std::lock_guard lock(mu_);
    // Checking and setting the task under one lock keeps two simultaneous requests from both
    // starting.
    Precheck();
    task_ = Task{.phase = "downloading", .started_at = std::chrono::system_clock::now()};
    copy = *task_;
  }
  std::thread([this, operator_text] {
    Ctx ctx = Ctx::Background();
    std::optional<Manifest> m;
    std::string err;
    try {
      m = stager_.FetchManifest(ctx, cfg_.upgrade.source);
      {
        std::lock_guard lock(mu_);
        task_->version = m->version;
        latest_ = *m;
      }
      // mu_ must be free here, because the progress callback locks it and std::mutex is not
      // recursive.
      stager_.StageManifest(ctx, *m, operator_text, [this](int64_t done, int64_t total) {
        std::lock_guard lock(mu_);
        task_->done = done;
        task_->total = total;
      });
    } catch (const std::exception& e) {
      err = e.what();
    }
    // m is empty when the fetch itself failed; err then holds the reason, and Finish does not
    // touch the manifest.
    Finish(m ? &*m : nullptr, err);
  }).detach();
  return copy;
}

Task Service::ApplyBundle(const std::string& package_path, const std::string& operator_text) {
  {
    std::lock_guard lock(mu_);
    Precheck();
    task_ = Task{.phase = "downloading", .started_at = std::chrono::system_clock::now()};
  }
  Stager::Result r = stager_.StageBundle(package_path, "upload", operator_text);
  // Finish takes mu_ itself, so it has to run before the lock below.
  Finish(r.has_manifest ? &r.manifest : nullptr, r.error);
  std::lock_guard lock(mu_);
  if (!r.error.empty()) throw Error(r.error);
  return *task_;
}

void Service::Finish(const Manifest* m, const std::string& error) {
  if (!error.empty()) {
    {
      std::lock_guard lock(mu_);
      task_->phase = "failed";
      task_->error = error;
    }
    logger::L().Error("upgrade preparation failed", {logger::Err(error)});
    return;
  }
  std::string version = m != nullptr ? m->version : "";
  {
    std::lock_guard lock(mu_);
    task_->version = version;
    task_->phase = "restarting";
  }
  logger::L().Info("upgrade staged, handing over to the launcher", {{"version", version}});
  // Runs on its own thread so that ApplyBundle can still return the task while the default exit
  // waits 1.5 seconds.
  std::thread(opts_.exit).detach();
}

}  // namespace tamrel::upgrade
