/*
 * Runs a backup from the first check to the history record and answers questions about past and
 * present runs. Run and RunAsync both pass through Begin, which claims the single slot current_
 * under mu_, and then Execute, which calls Build for the archive, Deliver for each target,
 * SaveLocked for the history file and Report for the log and the alert. current_ and run_key_
 * carry the run between these steps, so Begin must come before Execute. Start launches a scheduler
 * thread that uses the same Run, and the destructor wakes that thread through cv_ and joins it and
 * the workers.
 */
#include "internal/backup/service.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/backup/archive.hpp"
#include "internal/backup/dump.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/database/migrate.hpp"
#include "internal/logger/logger.hpp"
#include "internal/utils/text.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/cron/cron.hpp"
#include "platform/sql/value.hpp"

namespace tamrel::backup {
namespace fs = std::filesystem;

namespace {

// Bounds both the files SaveLocked leaves in the history folder and the runs LoadHistory returns.
constexpr size_t kHistoryKeep = 100;

// Rounds down to the whole second, so that the fields and Millis together describe the same
// instant.
std::tm LocalTm(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  // For a time 0.6 s past second 10, a tt rounded up to 11 would lie after t and is put back to
  // 10, which agrees with the 600 from Millis.
  if (Clock::from_time_t(tt) > t) --tt;  // to_time_t may round
  std::tm tm{};
  // Fills the caller's struct instead of a shared static one, since the scheduler, the workers and
  // callers of Status may format times at once.
  localtime_r(&tt, &tm);
  return tm;
}

int Millis(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The second modulo keeps the result in 0 to 999 before 1970 as well: -1 ms leaves a remainder
  // of -1, which becomes 999.
  return static_cast<int>(((ms % 1000) + 1000) % 1000);
}

// The fixed-width fields make ids sort as text in the order of local time, and SaveLocked relies
// on this when it deletes the lowest names first.
std::string RunID(Clock::time_point t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Millis(t));
}

// Parses the RFC 3339 texts FormatLocalTime writes (and any with "Z" or an offset).
std::optional<Clock::time_point> ParseTime(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Nineteen characters of date and time plus at least a zone mark make 20 the shortest text
  // accepted. The part is copied to a string because sscanf needs a terminating null, which a
  // string_view does not promise.
  if (s.size() < 20 || std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d",
                                   &Y, &M, &D, &h, &m, &sec) != 6) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit counts 100,000,000 ns, so ".5" gives 500,000,000 and ".005" gives 5,000,000.
    // From the tenth digit on the scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(s.substr(i + 1)).c_str(), "%2d:%2d", &oh, &om) != 2) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: 07:08:09+08:00 has an offset of 28800 s and
    // becomes 23:08:09 of the day before.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Catches text after a "Z"; the offset branch has already required that exactly six characters
  // remain.
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  sys_days day = year{Y} / month{static_cast<unsigned>(M)} / static_cast<unsigned>(D);
  // Narrowed without wrapping: a time beyond what the clock's type holds is refused.
  return sql::TimeFromSeconds(day + hours{h} + minutes{m} + seconds{sec} - seconds{offset},
                              nanoseconds{frac_ns});
}

// Empty texts are left out, and DecodeRun reads a missing one as empty again.
void WriteTargets(json::Writer& w, const std::vector<TargetResult>& targets) {
  w.BeginArray();
  for (const auto& t : targets) {
    w.BeginObject();
    w.Member("name", t.name);
    w.Member("ok", t.ok);
    if (!t.error.empty()) w.Member("error", t.error);
    if (!t.warning.empty()) w.Member("warning", t.warning);
    w.EndObject();
  }
  w.EndArray();
}

// The migration a backup names for its database. A database that was never migrated
// (no server has run on it) gives no version that a restore could rebuild the schema
// to, so no backup is taken of it.
int64_t BackupMigrationVersion(const Ctx& ctx, sql::DB& db) {
  // Checked by Run before Begin, where a refusal leaves no record, and again by Build. RunAsync
  // relies on the second check, so there the refusal appears as a failed run.
  int64_t v = database::AppliedMigrationVersion(ctx, db);
  if (v <= 0) {
    throw Error(
        "the database has no schema yet (no migration applied; the tamrel server has never run "
        "on it): start the server once, then back up");
  }
  return v;
}

std::string Indent(const boost::json::value& v, int depth);

// A missing key and a value of another type both give the empty string, so DecodeRun can test its
// required fields with empty().
std::string Str(const boost::json::object& o, const char* key) {
  if (auto* p = o.if_contains(key); p && p->is_string()) return std::string(p->as_string());
  return "";
}

}  // namespace

// Digits below the millisecond are dropped, so a time read back by ParseTime matches the original
// to the millisecond and no further.
std::string FormatLocalTime(Clock::time_point t) {
  std::tm tm = LocalTm(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Trailing zeros go, so 500 ms is written as ".5" and 120 ms as ".12". The test for 0 comes
  // first because a whole second would otherwise leave a bare point.
  if (int ms = Millis(t); ms != 0) {
    std::string f = fmt::format("{:03}", ms);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off so that the divisions work on a positive number: -12600 s gives
  // "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Serves the history file, through EncodeRun, as well as the status answer. Unset, empty and zero
// values are left out, and DecodeRun restores them as defaults.
void WriteJSON(json::Writer& w, const Run& r) {
  w.BeginObject();
  w.Member("id", r.id);
  w.Member("trigger", r.trigger);
  w.Member("status", r.status);
  w.Member("started_at", FormatLocalTime(r.started_at));
  if (r.finished_at) w.Member("finished_at", FormatLocalTime(*r.finished_at));
  if (!r.file.empty()) w.Member("file", r.file);
  // The size stays 0 until Build has read the archive back, so a run that failed before that shows
  // none.
  if (r.size != 0) w.Member("size", r.size);
  if (!r.sha256.empty()) w.Member("sha256", r.sha256);
  w.Member("encrypted", r.encrypted);
  if (!r.error.empty()) w.Member("error", r.error);
  if (!r.targets.empty()) {
    w.Key("targets");
    WriteTargets(w, r.targets);
  }
  w.EndObject();
}

// The three arrays are written even when empty, unlike the targets of a run, so a reader can loop
// over them without testing for the key.
void WriteJSON(json::Writer& w, const Status& s) {
  w.BeginObject();
  w.Member("enabled", s.enabled);
  if (!s.config_error.empty()) w.Member("config_error", s.config_error);
  w.Member("schedule", s.schedule);
  if (s.next_run) w.Member("next_run", FormatLocalTime(*s.next_run));
  w.Member("encrypted", s.encrypted);
  w.Member("include_config", s.include_config);
  w.Key("targets").BeginArray();
  for (const auto& t : s.targets) {
    w.BeginObject();
    w.Member("type", t.type);
    w.Member("name", t.name);
    w.Member("keep", t.keep);
    w.EndObject();
  }
  w.EndArray();
  // This is a copy of current_, so it gains the file, the size and the finished targets as the run
  // advances.
  if (s.running) {
    w.Key("running");
    WriteJSON(w, *s.running);
  }
  w.Key("history").BeginArray();
  for (const auto& r : s.history) WriteJSON(w, r);
  w.EndArray();
  w.Key("local_files").BeginArray();
  for (const auto& f : s.local_files) {
    w.BeginObject();
    w.Member("name", f.name);
    w.Member("size", f.size);
    w.Member("mod_time", FormatLocalTime(f.mod_time));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

namespace {
// Recursive; depth is the level of the value itself. Members are padded by (depth + 1) * 2 spaces
// and the closing bracket by depth * 2, so at depth 0 they get two and none. The first line
// carries no padding because the caller has already written it.
std::string Indent(const boost::json::value& v, int depth) {
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string end_pad(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ",\n";
      first = false;
      // The key is serialized as a JSON string so that quotes and control characters in it are
      // escaped.
      out += pad + boost::json::serialize(boost::json::value(kv.key())) + ": " +
             Indent(kv.value(), depth + 1);
    }
    return out + "\n" + end_pad + "}";
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ",\n";
      out += pad + Indent(a[i], depth + 1);
    }
    return out + "\n" + end_pad + "]";
  }
  return boost::json::serialize(v);
}
}  // namespace

// Takes the compact text of WriteJSON and lays it out again. Boost.JSON keeps members in the order
// they were parsed, so the fields stay in the order WriteJSON gives them.
std::string EncodeRun(const Run& r) {
  json::Writer w;
  WriteJSON(w, r);
  return Indent(boost::json::parse(w.str()), 0) + "\n";
}

// Insists on an id, a status and a start time ParseTime accepts. Other fields that are missing or
// of the wrong type keep their defaults, so a sparse record still loads.
Run DecodeRun(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) throw Error("backup run: not a JSON object");
  const auto& o = v.as_object();
  Run r;
  r.id = Str(o, "id");
  r.trigger = Str(o, "trigger");
  r.status = Str(o, "status");
  auto started = ParseTime(Str(o, "started_at"));
  if (r.id.empty() || r.status.empty() || !started) throw Error("backup run: incomplete record");
  r.started_at = *started;
  // A finish time ParseTime refuses leaves the field unset and does not reject the record.
  if (auto fin = Str(o, "finished_at"); !fin.empty()) r.finished_at = ParseTime(fin);
  r.file = Str(o, "file");
  if (auto* p = o.if_contains("size"); p && p->is_int64()) r.size = p->as_int64();
  r.sha256 = Str(o, "sha256");
  if (auto* p = o.if_contains("encrypted"); p && p->is_bool()) r.encrypted = p->as_bool();
  r.error = Str(o, "error");
  if (auto* p = o.if_contains("targets"); p && p->is_array()) {
    for (const auto& e : p->as_array()) {
      if (!e.is_object()) continue;
      const auto& t = e.as_object();
      TargetResult tr;
      tr.name = Str(t, "name");
      if (auto* ok = t.if_contains("ok"); ok && ok->is_bool()) tr.ok = ok->as_bool();
      tr.error = Str(t, "error");
      tr.warning = Str(t, "warning");
      r.targets.push_back(std::move(tr));
    }
  }
  return r;
}

// The database and the configuration are held by reference, so both must outlive the service and
// its threads. Empty options are filled in here so that Deliver and Report can use them without a
// test.
Service::Service(sql::DB& db, const config::Config& cfg, ServiceOptions opts)
    : db_(db), cfg_(cfg), opts_(std::move(opts)) {
  if (!opts_.new_target) {
    opts_.new_target = [](const config::BackupTarget& t) { return NewTarget(t); };
  }
  if (!opts_.notifier) opts_.notifier = alert::NewNotifier(cfg_.alert.webhook);
}

// The flag is set under mu_ so that a thread between testing stopping_ and going to sleep cannot
// miss the wake-up. A pause between retries is cut short, but an upload under way is waited for.
Service::~Service() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  Wait();
}

void Service::Wait() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock and joined without it, because Execute needs mu_ to
    // finish and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::string Service::Passphrase() const { return cfg_.backup.passphrase; }

// Execute removes its own staging folder, so leftovers come from a process that ended during a run
// or from a removal that failed. The age limit spares the folder of another process that is using
// the same root right now.
void Service::SweepStaging() {
  const fs::path tmp = fs::path(opts_.root) / "tmp";
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& e : it) {
    std::error_code sec;
    // An entry that has vanished since the listing is given the latest possible time, so it falls
    // outside the cutoff and is skipped.
    auto mt = fs::symlink_status(e.path(), sec).type() == fs::file_type::not_found
                  ? fs::file_time_type::max()
                  : e.last_write_time(sec);
    if (sec || mt >= cutoff) continue;
    fs::remove_all(e.path(), sec);
  }
}

void Service::Start(const Ctx& ctx) {
  // Comes before the checks because Begin does not ask whether backups are enabled, so runs can
  // leave folders here without a scheduler.
  SweepStaging();
  const auto& b = cfg_.backup;
  if (!b.config_error.empty()) {
    logger::L().Error("backup config is invalid, backups are disabled until it is fixed and the "
                      "service restarted",
                      {{"error", b.config_error}});
    return;
  }
  if (!b.enabled) return;
  // A trial parse on the caller's thread. SchedulerLoop parses the same text on its own thread,
  // where an exception that escapes would end the process.
  try {
    (void)cron::Parse(b.schedule);
  } catch (const std::exception& e) {
    logger::L().Error("backup schedule is invalid, backups are disabled", {logger::Err(e)});
    return;
  }
  {
    std::lock_guard lock(mu_);
    scheduled_ = true;
    // ctx is captured by value, so the loop does not depend on the caller's object after Start
    // returns.
    scheduler_ = std::thread([this, ctx] { SchedulerLoop(ctx); });
  }
  logger::L().Info("backup scheduler started",
                   {{"schedule", b.schedule}, {"targets", static_cast<int64_t>(b.targets.size())}});
  bool offsite = std::any_of(b.targets.begin(), b.targets.end(),
                             [](const config::BackupTarget& t) { return t.type != "local"; });
  if (Passphrase().empty() && offsite) {
    logger::L().Warn("backups are uploaded off this server without encryption; set backup.passphrase",
                     {{"include_config", b.include_config}});
  }
}

// Holds mu_ except while it waits on cv_ or carries out a run, so changes to next_run_ are made
// under the lock Status reads it with.
void Service::SchedulerLoop(const Ctx& ctx) {
  const cron::Schedule schedule = cron::Parse(cfg_.backup.schedule);
  std::unique_lock lock(mu_);
  while (!stopping_ && !ctx.Expired()) {
    // Counted from the present, so times that pass during a long run are not made up. With an
    // hourly schedule, a run from 02:00 to 04:10 is followed by the one at 05:00.
    Clock::time_point next = schedule.Next(Clock::now());
    // The maximum is taken as no further run: the thread clears next_run_ and sleeps until the
    // service stops.
    if (next == Clock::time_point::max()) {
      next_run_.reset();
      cv_.wait(lock, [&] { return stopping_; });
      break;
    }
    next_run_ = next;
    // Wake now and then so that a changed wall clock is noticed.
    while (!stopping_ && Clock::now() < next) {
      cv_.wait_until(lock, std::min(next, Clock::now() + std::chrono::minutes(1)));
    }
    if (stopping_) break;
    // Begin and Execute lock mu_ themselves, and a std::mutex cannot be locked twice by one
    // thread.
    lock.unlock();
    try {
      (void)Run(ctx, "schedule");
    } catch (const Error& e) {
      // A scheduled start during another run is skipped without a trace.
      if (!errors::Is(e, kErrBackupBusy)) {
        logger::L().Error("scheduled backup failed", {logger::Err(e)});
      }
    } catch (const std::exception& e) {
      logger::L().Error("scheduled backup failed", {logger::Err(e)});
    }
    lock.lock();
  }
  next_run_.reset();
}

// Waits on cv_ so that the destructor can end the pause early. False means the service is stopping
// or the deadline has passed, and Deliver then gives the target up.
bool Service::SleepFor(const Ctx& ctx, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  auto until = std::chrono::steady_clock::now() + d;
  // With a delay of 30 s and a deadline 10 s away, the wait lasts 10 s.
  if (ctx.deadline < until) until = ctx.deadline;
  cv_.wait_until(lock, until, [&] { return stopping_; });
  return !stopping_ && !ctx.Expired();
}

// The configuration checks change nothing. The test of current_ and its assignment share one lock,
// so of two callers arriving together one gets the slot and the other kErrBackupBusy.
backup::Run Service::Begin(const std::string& trigger) {
  const auto& b = cfg_.backup;
  if (!b.config_error.empty()) {
    throw Error(fmt::format("备份配置有误,请修改 config.yaml 后重启服务: {}", b.config_error));
  }
  if (b.targets.empty()) throw Error("backup.targets is not configured");
  std::lock_guard lock(mu_);
  if (current_) throw Error(kErrBackupBusy);
  backup::Run r;
  r.started_at = opts_.now();
  r.id = RunID(r.started_at);
  r.trigger = trigger;
  r.status = "running";
  r.encrypted = !Passphrase().empty();
  current_ = r;
  // The process id keeps staging folders and history files apart when two processes begin a run in
  // the same millisecond.
  run_key_ = r.id + "-" + std::to_string(::getpid());
  return r;
}

backup::Run Service::Run(const Ctx& ctx, const std::string& trigger) {
  // Refused before the run begins: nothing is written or recorded.
  (void)BackupMigrationVersion(ctx, db_);
  (void)Begin(trigger);
  // From here on, a failed build or target is told in the returned record and not by an exception.
  return Execute(ctx);
}

backup::Run Service::RunAsync(const std::string& trigger) {
  // Comes first so that a refusal reaches the caller as an exception, before a thread is involved.
  backup::Run begun = Begin(trigger);
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        // Moved out before the erase, because destroying a std::thread that is still joinable ends
        // the process.
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A finished worker only has its return left to do.
  for (auto& w : finished) w.thread.join();
  // Shared by the thread and its Worker, so the flag stays valid when the entry is moved within or
  // out of the vector.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held until the Worker is stored: the new thread stops at the first lock in Execute until then.
  // It also covers the reset in the catch block.
  std::lock_guard lock(mu_);
  try {
    workers_.reserve(workers_.size() + 1);  // so that only the thread's start can fail
    workers_.push_back({std::thread([this, done] {
                          (void)Execute(Ctx::Background());
                          done->store(true);
                        }),
                        done});
  } catch (...) {
    // No thread will finish the run: leave the service idle, not busy until restart.
    current_.reset();
    run_key_.clear();
    throw;
  }
  return begun;
}

// Needs a preceding Begin, since current_ is used without a test. An exception from the staging or
// build steps is caught and falls through to the common ending, which removes the folder, closes
// the record, frees the slot and reports.
backup::Run Service::Execute(const Ctx& ctx) {
  std::string key, error;
  {
    std::lock_guard lock(mu_);
    key = run_key_;
  }
  const fs::path staging = fs::path(opts_.root) / "tmp" / key;
  // Stays false when mkdir fails, so the cleanup does not remove a folder this run did not make.
  bool made = false;
  try {
    std::error_code ec;
    // The error code can be ignored because mkdir fails in turn when the parent is missing, and
    // its errno goes into the message.
    fs::create_directories(staging.parent_path(), ec);
    // Unlike create_directories, mkdir fails when the folder already exists, so a run does not
    // start on the contents of another.
    if (::mkdir(staging.c_str(), 0750) != 0) {
      throw Error("create staging folder " + staging.string() + ": " + std::strerror(errno));
    }
    made = true;
    std::string path = Build(ctx, staging.string());
    std::string file, sha;
    int64_t size = 0;
    {
      std::lock_guard lock(mu_);
      file = current_->file;
      sha = current_->sha256;
      size = current_->size;
    }
    int ok = 0;
    for (const auto& t : cfg_.backup.targets) {
      TargetResult r = Deliver(ctx, t, path, file, sha, size);
      if (r.ok) ++ok;
      // Locked only after Deliver has returned, because SleepFor takes mu_ too and Status should
      // answer during an upload. Each result shows up as soon as its target is done.
      std::lock_guard lock(mu_);
      current_->targets.push_back(std::move(r));
    }
    std::lock_guard lock(mu_);
    // With two targets, 2 successes give "success", 1 gives "partial" and 0 gives "failed". Begin
    // has refused an empty list, which would otherwise pass here as 0 of 0.
    if (ok == static_cast<int>(cfg_.backup.targets.size())) {
      current_->status = "success";
    } else if (ok > 0) {
      current_->status = "partial";
    } else {
      current_->status = "failed";
      current_->error = "all targets failed";
      error = current_->error;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (made) {
    std::error_code ec;
    // A failure to remove the folder does not change the outcome; SweepStaging can take it at a
    // later start.
    fs::remove_all(staging, ec);
  }
  backup::Run done;
  {
    std::lock_guard lock(mu_);
    current_->finished_at = opts_.now();
    // A status still at "running" means an exception came before the outcome was set. When all
    // targets failed, status and error are already in place.
    if (!error.empty() && current_->status == "running") {
      current_->status = "failed";
      current_->error = error;
    }
    done = *current_;
    current_.reset();
    // Saved before mu_ is released, because the next Begin overwrites run_key_. A Status call that
    // finds no run in progress therefore finds this one in the history, unless saving failed.
    SaveLocked(done);
  }
  // Runs without the lock, since the alert may take up to 15 seconds.
  Report(done);
  return done;
}

// Returns the path of the archive inside the staging folder. File, size and hash enter current_ as
// the last step, so a run whose archive could not be written or read back names no file.
std::string Service::Build(const Ctx& ctx, const std::string& staging) {
  backup::Run run;
  {
    std::lock_guard lock(mu_);
    run = *current_;
  }
  Manifest m;
  m.format_version = kFormatVersion;
  m.app_version = buildinfo::kVersion;
  m.created_at = FormatCreatedAt(run.started_at);
  m.customer = cfg_.customer_id;
  m.trigger = run.trigger;
  m.driver = cfg_.database.driver;
  m.dialect = std::string(db_.dialect().Name());
  m.migration_version = BackupMigrationVersion(ctx, db_);

  std::vector<Entry> entries;
  // SQLite goes in as a single database copy, other dialects as a folder of table dumps whose list
  // is put in the manifest.
  if (db_.dialect().kind() == sql::Dialect::Kind::kSqlite) {
    const std::string copy = (fs::path(staging) / "tamrel.db").string();
    DumpSQLite(ctx, db_, cfg_, copy);
    entries.push_back({copy, "db/tamrel.db"});
  } else {
    const std::string folder = (fs::path(staging) / "db").string();
    if (::mkdir(folder.c_str(), 0750) != 0) {
      throw Error("create " + folder + ": " + std::strerror(errno));
    }
    m.tables = DumpTables(ctx, db_, folder);
    entries.push_back({folder, "db"});
  }
  // Appended after the database, which stays the first entry.
  for (auto& e : DataFiles(cfg_)) entries.push_back(std::move(e));

  const std::string pass = Passphrase();
  const std::string name = FileName(cfg_.customer_id, run.started_at, buildinfo::kVersion,
                                    !pass.empty());
  const std::string path = (fs::path(staging) / name).string();
  try {
    WriteArchive(path, entries, m, pass);
  } catch (const std::exception& e) {
    throw Error::Wrap("write archive", e);
  }
  // Read back with the same passphrase before a target sees the file. An exception leaves Build,
  // so Execute skips the upload loop and the run fails.
  try {
    (void)ReadArchive(path, pass);
  } catch (const std::exception& e) {
    throw Error::Wrap("verify archive", e);
  }
  auto [sha, size] = FileSHA256(path);
  std::lock_guard lock(mu_);
  current_->file = name;
  current_->size = size;
  current_->sha256 = sha;
  return path;
}

// Failures are put in the result and not thrown, so one bad target does not keep the file from
// those after it.
TargetResult Service::Deliver(const Ctx& ctx, const config::BackupTarget& t,
                              const std::string& path, const std::string& file,
                              const std::string& sha, int64_t size) {
  TargetResult r;
  r.name = t.Name();
  std::unique_ptr<Target> target;
  try {
    target = opts_.new_target(t);
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  // One more than the delays: three delays give four attempts, with retry_delays[0] between the
  // first and the second. An empty list means a single attempt.
  const size_t attempts = opts_.retry_delays.size() + 1;
  for (size_t attempt = 1;; ++attempt) {
    try {
      target->Upload(ctx, path, file, sha, size);
    } catch (const std::exception& e) {
      if (attempt >= attempts) {
        r.error = e.what();
        return r;
      }
      logger::L().Warn("backup upload failed, retrying",
                       {logger::Err(e), {"target", r.name},
                        {"attempt", static_cast<int64_t>(attempt)}});
      if (!SleepFor(ctx, opts_.retry_delays[attempt - 1])) {
        r.error = ctx.Expired() ? "context deadline exceeded" : "backup service stopped";
        return r;
      }
      continue;
    }
    break;
  }
  r.ok = true;
  // The file is already delivered, so a failed clean-up becomes a warning and ok stays true.
  try {
    target->Prune(ctx, NamePrefix(cfg_.customer_id), t.keep);
  } catch (const std::exception& e) {
    r.warning = std::string("清理旧备份失败: ") + e.what();
  }
  return r;
}

// Call with mu_ held, since it reads run_key_. A record that cannot be written is logged, and the
// outcome of the run stays as it is.
void Service::SaveLocked(const backup::Run& run) {
  const fs::path dir = fs::path(opts_.root) / "history";
  const std::string key = run_key_;
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0750);
    io::WriteFileAtomic((dir / (key + ".json")).string(), EncodeRun(run), 0600);
  } catch (const std::exception& e) {
    logger::L().Warn("save backup history failed", {logger::Err(e)});
    return;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // Names starting with a dot are neither counted nor deleted, which spares temporary files.
    if (n.size() > 5 && n.substr(n.size() - 5) == ".json" && n[0] != '.') names.push_back(n);
  }
  if (names.size() <= kHistoryKeep) return;
  std::sort(names.begin(), names.end());
  // Names begin with the run id, so the lowest are the oldest: with 103 names, i runs from 0 to 2
  // and three files go.
  for (size_t i = 0; i + kHistoryKeep < names.size(); ++i) fs::remove(dir / names[i], ec);
}

std::vector<backup::Run> Service::LoadHistory() const {
  std::vector<backup::Run> out;
  const fs::path dir = fs::path(opts_.root) / "history";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Normal before the first run, so it is not logged.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) {
    logger::L().Warn("read backup history failed", {logger::Err(ec.message())});
    return out;
  }
  for (const auto& e : it) {
    std::string n = e.path().filename().string();
    if (n.size() <= 5 || n.substr(n.size() - 5) != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    // Also passes over a file that was pruned after the folder was listed.
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      out.push_back(DecodeRun(ss.str()));
    } catch (const std::exception&) {
      // Unreadable or foreign files are not runs.
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const backup::Run& a, const backup::Run& b) {
    return a.started_at > b.started_at;
  });
  // Names starting with a dot escape the pruning in SaveLocked, so the folder can hold more
  // records than the limit.
  if (out.size() > kHistoryKeep) out.resize(kHistoryKeep);
  return out;
}

void Service::Report(const backup::Run& run) {
  logger::Fields fields{{"run", run.id}, {"status", run.status}, {"file", run.file},
                        {"size", run.size}, {"error", run.error}};
  if (run.status == "success") {
    logger::L().Info("backup finished", fields);
    return;
  }
  logger::L().Error("backup finished", fields);
  std::tm tm = LocalTm(run.started_at);
  std::string text = fmt::format("【Tamrel 备份{}】\n时间: {:04}-{:02}-{:02} {:02}:{:02}:{:02}\n",
                                 run.status == "failed" ? "失败" : "部分失败", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!cfg_.customer_id.empty()) text += fmt::format("客户: {}\n", cfg_.customer_id);
  if (!run.error.empty()) text += fmt::format("错误: {}\n", run.error);
  for (const auto& t : run.targets) {
    if (!t.ok) text += fmt::format("目标 {} 失败: {}\n", t.name, t.error);
  }
  // Removes the newline the last appended line leaves behind.
  text = std::string(utils::TrimSpace(text));
  // A context of its own, because the deadline of the run may have passed and be the very reason
  // for the alert.
  Ctx ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  try {
    opts_.notifier->Notify(ctx, text);
  } catch (const std::exception& ex) {
    // Caught here because an exception that escapes on a worker thread would end the process.
    logger::L().Warn("backup alert webhook failed", {logger::Err(ex)});
  }
}

backup::Status Service::Status() const {
  backup::Status s;
  const auto& b = cfg_.backup;
  s.enabled = b.enabled;
  s.config_error = b.config_error;
  s.schedule = b.schedule;
  s.encrypted = !Passphrase().empty();
  s.include_config = b.include_config;
  for (const auto& t : b.targets) s.targets.push_back({t.type, t.Name(), t.keep});
  {
    // Both values are copied under one lock. The files are read after it is released, so a slow
    // disk does not hold up a run.
    std::lock_guard lock(mu_);
    s.next_run = next_run_;
    s.running = current_;
  }
  s.history = LoadHistory();
  for (const auto& t : b.targets) {
    if (t.type != "local") continue;
    std::vector<std::string> names;
    try {
      // The short prefix lists backups of any customer in the folder, while Deliver prunes with
      // the prefix of the configured customer.
      names = ListLocalBackups(t.path, "tamrel-");
    } catch (const std::exception&) {
      continue;
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& n : names) {
      struct stat st {};
      // A file deleted since the listing is left out.
      if (::stat((fs::path(t.path) / n).c_str(), &st) != 0) continue;
      LocalFile f;
      f.name = n;
      f.size = st.st_size;
      f.mod_time = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      s.local_files.push_back(std::move(f));
    }
  }
  return s;
}

// A name that breaks the pattern and a file that is not there end in the same error, so a caller
// has one case to handle.
std::string Service::LocalFilePath(const std::string& name) const {
  auto ends = [&](std::string_view e) {
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  // Separators are refused, so the path joined below stays directly inside the folder of the
  // target.
  if (name.empty() || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name == "." || name == ".." ||
      name.rfind("tamrel-", 0) != 0 || !(ends(".tar.gz") || ends(".tar.gz.age"))) {
    throw Error(kErrBackupNotFound);
  }
  for (const auto& t : cfg_.backup.targets) {
    if (t.type != "local") continue;
    const std::string p = (fs::path(t.path) / name).string();
    // A link is never served: the listing skips links too.
    struct stat st {};
    // lstat looks at the entry itself, so links and folders fail the test and the search moves on.
    // The first target in configuration order that holds the file wins.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  throw Error(kErrBackupNotFound);
}

}  // namespace tamrel::backup
