#pragma once
// The backup service: one run builds a backup file in a private staging folder, proves it
// by reading it back, hands the same file to every configured target in turn (with
// retries), records the run in the history and raises an alert when the run did not
// fully succeed. At most one run is under way per service; the scheduler, the web client
// and the command line start them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/alert/alert.hpp"
#include "internal/backup/targets.hpp"
#include "internal/config/config.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::backup {

inline const ErrorKind kErrBackupBusy{"a backup is already running"};
inline const ErrorKind kErrBackupNotFound{"backup file not found"};

using Clock = std::chrono::system_clock;

struct TargetResult {
  std::string name;
  bool ok = false;
  std::string error;
  std::string warning;
};

struct Run {
  std::string id;       // local start time YYYYMMDD-HHMMSS.mmm
  std::string trigger;  // "schedule", "manual", "cli" or the command line's value
  std::string status;   // "running", "success", "partial" or "failed"
  Clock::time_point started_at;
  std::optional<Clock::time_point> finished_at;
  std::string file;
  int64_t size = 0;
  std::string sha256;
  bool encrypted = false;
  std::string error;
  std::vector<TargetResult> targets;
};

struct TargetView {
  std::string type;
  std::string name;
  int keep = 0;
};

struct LocalFile {
  std::string name;
  int64_t size = 0;
  Clock::time_point mod_time;
};

struct Status {
  bool enabled = false;
  std::string config_error;
  std::string schedule;
  std::optional<Clock::time_point> next_run;
  bool encrypted = false;
  bool include_config = false;
  std::vector<TargetView> targets;
  std::optional<Run> running;
  std::vector<Run> history;
  std::vector<LocalFile> local_files;
};

void WriteJSON(json::Writer& w, const Run& r);
void WriteJSON(json::Writer& w, const Status& s);
// The run as the history stores it (two-space indentation).
std::string EncodeRun(const Run& r);
// Throws tamrel::Error when the text is no run record.
Run DecodeRun(std::string_view text);
// Local time with milliseconds and the zone offset, e.g. 2024-05-06T07:08:09.5+08:00.
std::string FormatLocalTime(Clock::time_point t);

// What tests replace; the defaults serve the server and the command line.
struct ServiceOptions {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(5),
                                                      std::chrono::seconds(30),
                                                      std::chrono::minutes(2)};
  TargetFactory new_target;                  // NewTarget when empty
  std::shared_ptr<alert::Notifier> notifier;  // from the alert webhook settings when empty
  std::string root = "data/backups";          // holds "tmp" and "history"
};

class Service {
 public:
  Service(sql::DB& db, const config::Config& cfg, ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Once at server start: removes staging folders older than 24 hours and, when backups
  // are enabled and the schedule parses, starts the scheduler.
  void Start(const Ctx& ctx);

  // Runs a backup on this thread and returns the final record; its `error` is the run's
  // error. Throws (nothing recorded) when the run cannot begin: a database that was never
  // migrated, configuration error, no targets, or kErrBackupBusy.
  backup::Run Run(const Ctx& ctx, const std::string& trigger);
  // Begins a run on a background thread and returns it as it began.
  backup::Run RunAsync(const std::string& trigger);

  backup::Status Status() const;

  // The path of a backup file a local target holds; throws kErrBackupNotFound.
  std::string LocalFilePath(const std::string& name) const;

  // The history, newest first, at most 100.
  std::vector<backup::Run> LoadHistory() const;

  // Waits until no background run is under way (tests, shutdown).
  void Wait();

 private:
  backup::Run Begin(const std::string& trigger);
  backup::Run Execute(const Ctx& ctx);
  std::string Build(const Ctx& ctx, const std::string& staging);
  TargetResult Deliver(const Ctx& ctx, const config::BackupTarget& t, const std::string& path,
                       const std::string& file, const std::string& sha, int64_t size);
  void Report(const backup::Run& run);
  void SaveLocked(const backup::Run& run);
  void SweepStaging();
  void SchedulerLoop(const Ctx& ctx);
  bool SleepFor(const Ctx& ctx, std::chrono::milliseconds d);
  std::string Passphrase() const;

  sql::DB& db_;
  const config::Config& cfg_;
  ServiceOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<backup::Run> current_;
  std::string run_key_;  // "<run id>-<process id>"
  bool scheduled_ = false;
  std::optional<Clock::time_point> next_run_;
  std::thread scheduler_;
  // Manual runs in the background; a worker whose `done` is set has returned (or is
  // about to) and is joined when the next manual run starts, so finished threads
  // do not pile up over the life of the server.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace tamrel::backup
