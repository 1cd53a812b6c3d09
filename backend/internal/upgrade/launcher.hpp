#pragma once
// The launcher: what runs when the program starts without a sub-command. It never serves
// requests itself; it runs the current installed version as a child "serve" process,
// supervises it and, when the child exits with 75 after an upgrade was staged, switches
// versions: back up with the old program, start the new one, probe its /health, and on
// failure stop it, restore the backup with the old program and go back. When that
// restore fails too it blocks and starts nothing until an operator steps in.
#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/alert/alert.hpp"
#include "internal/config/config.hpp"
#include "internal/upgrade/store.hpp"
#include "platform/process/process.hpp"

namespace tamrel::upgrade {

inline constexpr const char* kPreUpgradeBackupDir = "./data/backups/pre-upgrade";

// Set once by a signal (or a test); waiters wake at once.
class CancelToken {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // Sleeps until `until` or the cancellation; true when cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point until) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// One-place queue of a child's exit code, filled by its waiter thread.
class ExitQueue {
 public:
  void Put(int code);
  std::optional<int> TryTake();

 private:
  std::mutex mu_;
  std::optional<int> code_;
};

struct Child {
  std::string version;
  std::shared_ptr<process::Process> proc;
  std::shared_ptr<ExitQueue> done;
};

class Launcher {
 public:
  std::string exe_path;       // the running program, links resolved
  std::string build_version;  // what this program's /health reports
  std::string server_port;
  std::chrono::milliseconds ready_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds probe_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds exit_grace{std::chrono::seconds(1)};
  std::chrono::milliseconds blocked_log_interval{std::chrono::hours(1)};
  std::shared_ptr<alert::Notifier> notifier;  // none: alerts are not sent
  // Whether the installation has a database that a backup can take (one that a server
  // has migrated). Unset, or when it throws: assumed so, and the backup decides.
  std::function<bool()> has_database;

  // Runs until the child ends for good, the launcher blocks or `cancel` fires; answers
  // the process exit code.
  int Run(const CancelToken& cancel);
  // Adopts a new deployment, or turns a newer launcher program into a pending upgrade.
  void Prepare();

 private:
  struct Decision {
    std::string current;
    std::optional<Pending> pending;
  };
  struct Switch {
    bool switched = false;
    int code = 0;
  };

  Decision Next();
  Switch Upgrade(Pending p);
  Switch Block(const Pending& p, Record& rec, const std::string& reason);
  int WaitBlocked(const Blocked& m);
  std::string Backup(const std::string& version);
  void RunTool(const std::string& version, const std::vector<std::string>& args);
  Child Start(const std::string& version);
  int Supervise(Child& c);
  bool StoppingWithChild();
  void Stop(Child& c);
  // Empty when ready, else why not.
  std::optional<std::string> WaitReady(Child& c, const std::string& version);
  bool Healthy(const std::string& version);
  void Finish(Record& rec, const std::string& result, const std::string& error);
  void Alert(const Record& rec);

  const CancelToken* cancel_ = nullptr;
  std::optional<Child> running_;
};

// The newest regular file in `dir` modified no earlier than one second before `since`,
// ignoring ".part" files. Throws when the folder cannot be read or there is none.
std::string NewestFile(const std::string& dir, std::filesystem::file_time_type since);

// Removes the "." work folders of data/versions older than an hour.
void CleanStaleTemp();

// True when a start without arguments runs the launcher: the build version is valid and
// TAMREL_NO_LAUNCHER is not "1".
bool LauncherEnabled();

// Builds the launcher from the configuration, cancels it on SIGINT or SIGTERM (which
// the caller has blocked in every thread) and runs it; answers the exit code.
// `has_database` as in Launcher.
int RunLauncher(const config::Config& cfg, std::function<bool()> has_database = {});

}  // namespace tamrel::upgrade
