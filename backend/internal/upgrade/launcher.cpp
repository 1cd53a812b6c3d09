/*
 * Keeps one version of the server running as a child process and moves between versions with a way
 * back. RunLauncher sets up a Launcher and a signal-driven cancel token; Run then checks for a
 * blocked marker, prepares the installed versions once, and loops: decide, upgrade if one is
 * pending, start, supervise. Exit code 75 from the child sends it round the loop again. The
 * current version, the pending upgrade, the hold and the blocked marker are stored outside the
 * process, so the order in which they are written decides what an interrupted upgrade does at the
 * next start.
 */
#include "internal/upgrade/launcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/logger/logger.hpp"
#include "internal/upgrade/version.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace tamrel::upgrade {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The flag is set under the lock so that a waiter which has just tested it, but is not yet asleep,
// cannot miss the notification.
void CancelToken::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

// Serves as a sleep that cancellation cuts short: true means cancelled, at once if it already was,
// and false means the time ran out.
bool CancelToken::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return cancelled_.load(); });
  return cancelled_.load();
}

// The first code stays until it is taken; later ones are dropped.
void ExitQueue::Put(int code) {
  std::lock_guard lock(mu_);
  if (!code_) code_ = code;
}

// Taking empties the queue, so a caller that leaves the code for someone else must put it back, as
// WaitReady does.
std::optional<int> ExitQueue::TryTake() {
  std::lock_guard lock(mu_);
  auto c = code_;
  code_.reset();
  return c;
}

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// Sleeps one poll step, or less when cancelled.
void Nap(const CancelToken& cancel) { cancel.WaitUntil(Clock::now() + kPoll); }

// Drops fractions of a second and leading zero units: 3725 seconds gives "1h2m5s", 45 seconds
// "45s", and 500 milliseconds "0s".
std::string Go(std::chrono::milliseconds d) {
  // Written as hours, minutes and seconds: 10 minutes is "10m0s".
  auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  // Errors are ignored: a leftover directory does not stop an upgrade or a start.
  fs::remove_all(path, ec);
}

}  // namespace

// Removes directories under the versions directory whose name starts with a dot and which have not
// changed for an hour. Younger ones stay, as they may still be in use, and a directory that cannot
// be listed ends the cleanup quietly.
void CleanStaleTemp() {
  std::error_code ec;
  fs::directory_iterator it(kVersionsDir, ec);
  if (ec) return;
  auto limit = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] != '.') continue;
    std::error_code e1, e2;
    if (!e.is_directory(e1) || e1) continue;
    auto t = fs::last_write_time(e.path(), e2);
    // An entry whose time cannot be read is kept.
    if (e2 || t >= limit) continue;
    RemoveAll(e.path().string());
  }
}

// Finds the file a backup run has just produced by its modification time, as the tool's output is
// not parsed. Throws when the directory cannot be read or no file is recent enough.
std::string NewestFile(const std::string& dir, fs::file_time_type since) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(fmt::format("read {}: {}", dir, ec.message()));
  std::vector<std::pair<std::string, fs::file_time_type>> files;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    std::error_code e1, e2;
    if (!e.is_regular_file(e1) || e1) continue;
    // Names ending in .part are passed over as unfinished output.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0) continue;
    auto t = fs::last_write_time(e.path(), e2);
    // The second of tolerance allows for coarse file times: a file written at 10:00:05.4 may be
    // stamped 10:00:05.0, before the start that was measured.
    if (e2 || t < since - std::chrono::seconds(1)) continue;
    files.emplace_back(name, t);
  }
  std::sort(files.begin(), files.end());
  const std::pair<std::string, fs::file_time_type>* best = nullptr;
  for (const auto& f : files) {
    // With the strict comparison over sorted names, the first name wins among equal times,
    // whatever order the directory was listed in.
    if (best == nullptr || f.second > best->second) best = &f;
  }
  if (best == nullptr) throw Error("backup command succeeded but produced no file");
  return dir + "/" + best->first;
}

// Runs a command of the given version's own program and blocks until it ends; cancellation is not
// looked at meanwhile. A failed launch and a non-zero exit both become an Error that names the
// version and the command.
void Launcher::RunTool(const std::string& version, const std::vector<std::string>& args) {
  std::string what = args.empty() ? "" : args[0];
  int code = 0;
  try {
    auto p = process::Start({ProgramPath(version), args, {"TAMREL_DELEGATED=1"}, true});
    code = p->Wait();
  } catch (const std::exception& e) {
    throw Error(fmt::format("{} {}: {}", version, what, e.what()));
  }
  if (code != 0) throw Error(fmt::format("{} {}: exit status {}", version, what, code));
}

std::string Launcher::Backup(const std::string& version) {
  // Taken before the tool runs, so that an older backup in the same directory is not mistaken for
  // the new one.
  auto t0 = fs::file_time_type::clock::now();
  RunTool(version, {"backup", "--out", kPreUpgradeBackupDir, "--keep", "3", "--trigger", "pre_upgrade"});
  return NewestFile(kPreUpgradeBackupDir, t0);
}

// Reconciles this launcher's build with the stored current version. With none stored it installs
// itself and becomes current; if it is newer it queues an upgrade to itself; otherwise it only
// makes sure the current program exists. The upgrade itself is left to Next and Upgrade.
void Launcher::Prepare() {
  CleanStaleTemp();
  std::string current = ReadCurrent();
  if (current.empty()) {
    InstallBinary(exe_path, build_version);
    Record rec;
    rec.to = build_version;
    rec.source = "install";
    rec.result = "installed";
    rec.started_at = std::chrono::system_clock::now();
    // A deployment whose server never ran has no database yet: nothing to back up.
    bool empty = false;
    try {
      // If the check throws, empty stays false and a backup is attempted, the more careful choice.
      empty = has_database && !has_database();
    } catch (const std::exception&) {
    }
    if (empty) {
      logger::L().Info("launcher: no database yet, nothing to back up before the first start");
    } else {
      try {
        rec.backup_file = Backup(build_version);
      } catch (const std::exception& e) {
        // A failed backup does not hold up the first start; it is kept in the record and logged.
        rec.error = std::string("备份失败: ") + e.what();
        logger::L().Error("launcher: backup before first start failed, starting anyway", {logger::Err(e)});
      }
    }
    // Written after InstallBinary, so that the stored version does not name a program that was
    // never installed.
    WriteCurrent(build_version);
    rec.finished_at = std::chrono::system_clock::now();
    try {
      SaveRecord(rec);
    } catch (const std::exception&) {
    }
    logger::L().Info("launcher: took over this deployment", {{"version", build_version}});
    return;
  }
  bool newer = false;
  try {
    // Versions that cannot be compared leave newer false, so the current version stays in use.
    newer = CompareVersions(build_version, current) > 0;
  } catch (const std::exception&) {
  }
  // The hold names one exact version, so a later build with another version number is still queued
  // automatically.
  if (newer && ReadHold() == build_version) {
    logger::L().Warn(
        "launcher: not upgrading automatically to a version that was rolled back or failed; upgrade it "
        "explicitly to retry",
        {{"launcher", build_version}, {"current", current}});
    return;
  }
  if (!newer) {
    std::error_code ec;
    if (!fs::exists(ProgramPath(current), ec)) {
      // The launcher can only supply its own build. If another version is missing its program
      // there is nothing to install, and the error ends Run with code 1.
      if (current != build_version) {
        throw Error(fmt::format("current version {} is missing its program {}", current, ProgramPath(current)));
      }
      InstallBinary(exe_path, build_version);
    }
    return;
  }
  // Must come before the pending entry is written, because Next discards a pending version that
  // has no program.
  InstallBinary(exe_path, build_version);
  std::optional<Pending> existing;
  bool keep = false;
  try {
    existing = ReadPending();
    // An entry for the same or a higher version is left alone. For the same version this matters:
    // it may carry the backup of an interrupted attempt, which Upgrade needs for the restore.
    if (existing) keep = CompareVersions(existing->version, build_version) >= 0;
  } catch (const std::exception&) {
    keep = existing.has_value();  // not comparable: left as it is
  }
  if (keep) return;
  Pending p;
  p.version = build_version;
  p.from = current;
  p.source = "manual";
  p.requested_at = std::chrono::system_clock::now();
  WritePending(p);
}

// Chooses what to run from the stored state. A pending upgrade counts only when it differs from
// the current version and its program exists; otherwise it is cleared, so that it is not
// considered again.
Launcher::Decision Launcher::Next() {
  std::string current;
  try {
    current = ReadCurrent();
  } catch (const std::exception& e) {
    throw Error(fmt::format("read current version: {}", e.what()));
  }
  if (current.empty()) throw Error("read current version: current version is empty");
  std::optional<Pending> p;
  try {
    p = ReadPending();
  } catch (const std::exception& e) {
    logger::L().Error("launcher: ignoring unreadable pending upgrade", {logger::Err(e)});
    // An unreadable entry is dropped rather than allowed to keep the current version from
    // starting.
    ClearPending();
    return {current, std::nullopt};
  }
  // Both are equal when a run ended after storing the new current version but before clearing the
  // entry; the switch had succeeded, so nothing is restored.
  if (p && p->version != current) {
    std::error_code ec;
    if (fs::exists(ProgramPath(p->version), ec)) {
      // The version that is really current replaces the one noted when the request was made, since
      // backup and restore run with its program.
      p->from = current;
      return {current, p};
    }
    logger::L().Error("launcher: pending upgrade has no program, ignoring", {{"version", p->version}});
  }
  ClearPending();
  return {current, std::nullopt};
}

void Launcher::Alert(const Record& rec) {
  if (!notifier) return;
  std::string label = rec.result == "rolled_back" ? "失败,已自动回退" : "失败";
  std::string text = fmt::format("【Tamrel 升级{}】\n{} → {}\n{}", label, rec.from, rec.to, rec.error);
  Ctx ctx = Ctx::Background();
  // Bounds the webhook call, because the upgrade path waits for it before the server runs again.
  ctx.deadline = Clock::now() + std::chrono::seconds(15);
  try {
    notifier->Notify(ctx, text);
  } catch (const std::exception& e) {
    logger::L().Warn("launcher: upgrade alert webhook failed", {logger::Err(e)});
  }
}

// Closes an upgrade attempt. Neither a record that cannot be saved nor an alert that cannot be
// sent changes the outcome; both are only logged. The caller fills in the other fields of rec
// beforehand.
void Launcher::Finish(Record& rec, const std::string& result, const std::string& error) {
  rec.result = result;
  rec.error = error;
  rec.finished_at = std::chrono::system_clock::now();
  try {
    SaveRecord(rec);
  } catch (const std::exception& e) {
    logger::L().Warn("launcher: save upgrade record failed", {logger::Err(e)});
  }
  if (result != "success") Alert(rec);
  logger::Fields f{{"from", rec.from}, {"to", rec.to}, {"result", result}, {"error", error}};
  if (result == "success") {
    logger::L().Info("launcher: upgrade finished", f);
  } else {
    logger::L().Error("launcher: upgrade finished", f);
  }
}

// Used when the restore has failed too, so neither version can be started on the database. The
// returned code 1 makes Run read the marker and wait; if the marker could not be written, Run ends
// with that code.
Launcher::Switch Launcher::Block(const Pending& p, Record& rec, const std::string& reason) {
  Blocked b;
  b.from = p.from;
  b.to = p.version;
  b.backup_file = rec.backup_file;
  b.reason = reason;
  b.at = std::chrono::system_clock::now();
  try {
    WriteBlocked(b);
  } catch (const std::exception& e) {
    logger::L().Error("launcher: write blocked marker failed", {logger::Err(e)});
  }
  // Once the marker is deleted by hand, the next start finds no pending upgrade and runs the
  // current version.
  ClearPending();
  Finish(rec, "failed",
         reason + "。系统已锁定,不会再自动启动,请联系我方处理。升级前备份: " + rec.backup_file);
  return {false, 1};
}

// Either undoes an interrupted attempt or carries out a new one: back up, note the backup in the
// pending entry, start the new version, wait until it is ready, then make it current. A failure
// before the start leaves the database alone; one after it restores the backup with the old
// version's program. Code 0 without a switch lets Run carry on with the old version.
Launcher::Switch Launcher::Upgrade(Pending p) {
  Record rec;
  rec.from = p.from;
  rec.to = p.version;
  rec.source = p.source;
  rec.by = p.requested_by;
  rec.started_at = std::chrono::system_clock::now();
  // The empty third element is the file name, filled in by index before each restore.
  std::vector<std::string> restore_args = {"restore", "--file", "", "--force", "--replace-schema"};

  // The backup name is stored just before the new version is first started, so finding it here
  // means an earlier attempt was cut off when the database may already have been changed.
  if (!p.backup_file.empty()) {
    rec.backup_file = p.backup_file;
    logger::L().Warn("launcher: previous upgrade was interrupted, restoring its pre-upgrade backup",
                     {{"from", p.from}, {"to", p.version}});
    restore_args[2] = p.backup_file;
    try {
      RunTool(p.from, restore_args);
    } catch (const std::exception& e) {
      return Block(p, rec, std::string("上次升级在切换过程中被中断,恢复升级前备份失败: ") + e.what());
    }
    // Cleared only after the restore succeeded; an interruption during the restore leads to the
    // same restore at the next start.
    ClearPending();
    RemoveAll(VersionDir(p.version));
    Finish(rec, "rolled_back",
           "上次升级在切换过程中被中断(服务被停止),已恢复升级前备份并回到旧版本,可重新发起升级");
    return {false, 0};
  }

  logger::L().Info("launcher: upgrading", {{"from", p.from}, {"to", p.version}});
  try {
    rec.backup_file = Backup(p.from);
  } catch (const std::exception& e) {
    ClearPending();
    Finish(rec, "failed", std::string("升级前备份失败,未升级: ") + e.what());
    return {false, 0};
  }
  p.backup_file = rec.backup_file;
  try {
    // This must be on record before the new version starts. Otherwise an interruption during the
    // switch would leave no trace of which backup to restore.
    WritePending(p);
  } catch (const std::exception& e) {
    ClearPending();
    Finish(rec, "failed", std::string("记录升级进度失败,未升级: ") + e.what());
    return {false, 0};
  }

  std::optional<Child> child;
  std::optional<std::string> not_ready;
  try {
    child = Start(p.version);
    not_ready = WaitReady(*child, p.version);
  } catch (const std::exception& e) {
    not_ready = e.what();
  }
  // Checked before not_ready, because WaitReady reports cancellation as a reason too and a normal
  // stop would then be treated as a failed upgrade.
  if (cancel_->Cancelled()) {
    // The pending upgrade keeps its backup: the next start restores it.
    if (child) Stop(*child);
    return {false, 0};
  }
  if (!not_ready) {
    // The new version may have migrated the schema: a launcher that kept running the old
    // one after a lost write would run it on a database it does not know. One retry,
    // then the switch counts as a failed start.
    std::string write_err;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        WriteCurrent(p.version);
        write_err.clear();
        break;
      } catch (const std::exception& e) {
        write_err = e.what();
        logger::L().Error("launcher: write current failed", {logger::Err(e)});
      }
    }
    if (write_err.empty()) {
      // Follows the write of the current version: an interruption between the two leaves a pending
      // entry equal to the current version, which Next simply clears.
      ClearPending();
      PruneVersions({p.version, p.from});
      // Hands the running child to Run, which supervises it without starting it a second time.
      running_ = std::move(child);
      Finish(rec, "success", "");
      return {true, 0};
    }
    not_ready = "write current version: " + write_err;
  }
  std::string t = *not_ready;
  // The new version must be gone before the restore replaces the database under it.
  if (child) Stop(*child);
  restore_args[2] = rec.backup_file;
  try {
    RunTool(p.from, restore_args);
  } catch (const std::exception& e) {
    return Block(p, rec, fmt::format("新版本启动失败({}),恢复备份也失败({})", t, e.what()));
  }
  ClearPending();
  // Without the hold, a restart of this same newer launcher would queue the failed version again
  // in Prepare.
  WriteHold(p.version);
  RemoveAll(VersionDir(p.version));
  Finish(rec, "rolled_back", "新版本启动失败,已恢复升级前备份并回到旧版本: " + t);
  return {false, 0};
}

Child Launcher::Start(const std::string& version) {
  process::Command cmd{ProgramPath(version), {"serve"},
                       {"TAMREL_LAUNCHER_PID=" + std::to_string(::getpid())}, true};
  // The child is bound to this thread's life by the kernel (killed when it ends), and its
  // own watch ends it when its parent is no longer the launcher.
  std::shared_ptr<process::Process> proc = process::Start(cmd);
  Child c{version, proc, std::make_shared<ExitQueue>()};
  // The thread blocks in Wait so that others can poll the exit code without blocking. It holds its
  // own shared pointers, so the process and the queue outlive the Child if need be.
  std::thread([proc, done = c.done] { done->Put(proc->Wait()); }).detach();
  logger::L().Info("launcher: started", {{"version", version}, {"pid", static_cast<int64_t>(proc->Pid())}});
  return c;
}

// The child may receive the same stop signal and exit before the launcher has noted its own.
// Waiting for exit_grace tells an ordinary stop (true) from a child that ended by itself.
bool Launcher::StoppingWithChild() { return cancel_->WaitUntil(Clock::now() + exit_grace); }

void Launcher::Stop(Child& c) {
  c.proc->Kill();
  auto until = Clock::now() + stop_timeout;
  while (Clock::now() < until) {
    if (c.done->TryTake()) return;
    std::this_thread::sleep_for(kPoll);
  }
  c.proc->Kill();
  while (!c.done->TryTake()) std::this_thread::sleep_for(kPoll);
}

// Returns 0 when the launcher is being stopped, 75 when the child asks for a new decision, and
// otherwise the child's own exit code.
int Launcher::Supervise(Child& c) {
  while (true) {
    if (cancel_->Cancelled()) {
      Stop(c);
      return 0;
    }
    if (auto code = c.done->TryTake()) {
      // Tested before the grace period, so a requested restart is not delayed.
      if (*code == 75) return 75;
      if (StoppingWithChild()) return 0;
      logger::L().Error("launcher: service exited", {{"version", c.version}, {"code", *code}});
      return *code;
    }
    Nap(*cancel_);
  }
}

// An empty result means ready; otherwise the text says why not. An exit of the child, the deadline
// and the health probe are all watched from one loop.
std::optional<std::string> Launcher::WaitReady(Child& c, const std::string& version) {
  auto deadline = Clock::now() + ready_timeout;
  auto tick = Clock::now() + probe_interval;
  while (true) {
    if (cancel_->Cancelled()) return "context canceled";
    if (auto code = c.done->TryTake()) {
      // Put back because the caller goes on to call Stop, which waits for a code in this queue and
      // would wait forever if it stayed empty.
      c.done->Put(*code);
      if (StoppingWithChild()) return "context canceled";
      return fmt::format("新版本进程退出(退出码 {}),详见运行日志", *code);
    }
    auto now = Clock::now();
    if (now >= deadline) return fmt::format("新版本在 {} 内没有就绪", Go(ready_timeout));
    if (now >= tick) {
      if (Healthy(version)) return std::nullopt;
      // Counted from the end of the probe, so slow answers do not cause probes back to back.
      tick = Clock::now() + probe_interval;
    }
    Nap(*cancel_);
  }
}

// A 200 answer alone is not enough: the reported version must match, so that another server on the
// same port does not pass for the new one. Any error counts as not healthy yet.
bool Launcher::Healthy(const std::string& version) {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(3);
  o.max_body_bytes = 4096;
  // A redirect then arrives as a status other than 200 and fails the check.
  o.redirects.follow = false;
  static thread_local std::unique_ptr<httpclient::Client> client;
  if (!client) client = std::make_unique<httpclient::Client>(o);
  try {
    auto r = client->Do(Ctx::Background(), {.url = "http://127.0.0.1:" + server_port + "/health"});
    if (r.status != 200 || r.truncated) return false;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return false;
    const auto* ver = v.as_object().if_contains("version");
    return ver != nullptr && ver->is_string() && ver->as_string() == version;
  } catch (const std::exception&) {
    return false;
  }
}

// Keeps the launcher alive without a server and repeats the message at each interval until it is
// cancelled.
int Launcher::WaitBlocked(const Blocked& m) {
  auto log = [&] {
    logger::L().Error(
        "launcher: BLOCKED after a failed upgrade whose rollback also failed; no version will be started. "
        "Restore the pre-upgrade backup manually (contact support), then delete the marker file and restart",
        {{"from", m.from}, {"to", m.to}, {"backup", m.backup_file}, {"reason", m.reason},
         {"marker", std::string(kVersionsDir) + "/blocked.json"}});
  };
  log();
  while (!cancel_->WaitUntil(Clock::now() + blocked_log_interval)) log();
  return 1;
}

// The token is kept by pointer and must outlive this call.
int Launcher::Run(const CancelToken& cancel) {
  cancel_ = &cancel;
  auto read_blocked = [] {
    try {
      return ReadBlocked();
    } catch (const std::exception& e) {
      Blocked b;
      // A marker that exists but cannot be read still blocks, with the read error as the reason.
      b.reason = e.what();
      return std::optional<Blocked>(b);
    }
  };
  // Comes before Prepare, so a blocked deployment is neither changed nor started.
  if (auto m = read_blocked()) return WaitBlocked(*m);
  try {
    Prepare();
  } catch (const std::exception& e) {
    logger::L().Error("launcher: prepare versions failed", {logger::Err(e)});
    return 1;
  }
  while (true) {
    Decision d;
    try {
      d = Next();
    } catch (const std::exception& e) {
      logger::L().Error("launcher: cannot decide which version to run", {logger::Err(e)});
      return 1;
    }
    if (d.pending) {
      Switch s = Upgrade(*d.pending);
      // Looked at before the result, since a cancelled upgrade also returns code 0 and would
      // otherwise start the old version.
      if (cancel.Cancelled()) return 0;
      if (s.switched) {
        Child c = std::move(*running_);
        running_.reset();
        int code = Supervise(c);
        if (code != 75) return code;
        continue;
      }
      // Only Block returns a non-zero code.
      if (s.code != 0) {
        if (auto m = read_blocked()) return WaitBlocked(*m);
        return s.code;
      }
      // The attempt has cleared its pending entry, so the next decision is the old version.
      continue;
    }
    Child c;
    try {
      c = Start(d.current);
    } catch (const std::exception& e) {
      logger::L().Error("launcher: start failed", {logger::Err(e), {"version", d.current}});
      return 1;
    }
    int code = Supervise(c);
    if (code != 75) return code;
  }
}

// Only the exact value "1" switches the launcher off; a build without a valid version also runs
// without it, since versions are what it compares and stores.
bool LauncherEnabled() {
  const char* off = std::getenv("TAMREL_NO_LAUNCHER");
  if (off != nullptr && std::string_view(off) == "1") return false;
  return IsValidVersion(buildinfo::kVersion);
}

int RunLauncher(const config::Config& cfg, std::function<bool()> has_database) {
  // Static because the detached signal thread may still use it after this function has returned.
  static CancelToken cancel;
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    // SIGINT and SIGTERM must already be blocked when this thread starts, as sigwait requires; the
    // thread inherits the mask of its creator.
    sigwait(&set, &sig);
    cancel.Cancel();
  }).detach();
  Launcher l;
  try {
    l.exe_path = process::SelfPath();
  } catch (const std::exception& e) {
    logger::L().Error("launcher: prepare versions failed", {logger::Err(e)});
    return 1;
  }
  l.build_version = buildinfo::kVersion;
  l.server_port = cfg.server.port;
  // Zero or less keeps the launcher's default.
  if (cfg.upgrade.start_timeout.count() > 0) {
    l.ready_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.upgrade.start_timeout);
  }
  // Without an address the notifier stays null and Alert does nothing.
  if (!cfg.alert.webhook.url.empty()) l.notifier = alert::NewNotifier(cfg.alert.webhook);
  l.has_database = std::move(has_database);
  return l.Run(cancel);
}

}  // namespace tamrel::upgrade
