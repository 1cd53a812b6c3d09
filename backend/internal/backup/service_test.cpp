/*
 * Drives the backup service against a real SQLite file in a temporary working directory, and
 * checks pruning and the record format on their own. The fixture changes the current folder of the
 * process, because the default root data/backups is relative, and goes back in TearDown. Most
 * outcomes are steered through ServiceOptions: new_target hands out FakeTarget objects that fail
 * or block on demand, and the notifier collects alert texts. The tests then compare the returned
 * run with the files on disk, the history and the alerts.
 */
#include "internal/backup/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/backup/archive.hpp"
#include "internal/backup/targets.hpp"
#include "internal/database/testing.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::backup {
namespace {
namespace fs = std::filesystem;
using database::testing::Refusal;
using namespace std::chrono_literals;

// Keeps alert texts instead of sending them. The members are mutable because Notify is const, and
// the mutex is there because Report runs on a worker thread after RunAsync.
struct Alerts : alert::Notifier {
  mutable std::mutex mu;
  mutable std::vector<std::string> texts;
  void Notify(const Ctx&, std::string_view text) const override {
    std::lock_guard l(mu);
    texts.emplace_back(text);
  }
};

// A target whose uploads fail the first `failures` times, optionally waiting for a gate.
struct FakeTarget : Target {
  std::string name;
  // Points at a counter in the test, because Deliver makes a new target for each run and a count
  // kept in the object would be lost with it.
  int* calls;
  int failures;
  // A default future is not valid and means no waiting; a valid one holds each upload until its
  // promise is set.
  std::shared_future<void> gate;
  std::string prune_error;
  std::string Name() const override { return name; }
  void Upload(const Ctx&, const std::string&, const std::string&, const std::string&,
              int64_t) override {
    if (gate.valid()) gate.wait();
    // The count rises on refused and accepted calls alike. With failures = 1 the first call throws
    // "refused 1" and the second passes, leaving the count at 2.
    if ((*calls)++ < failures) throw Error("refused " + std::to_string(*calls));
  }
  void Prune(const Ctx&, const std::string&, int) override {
    if (!prune_error.empty()) throw Error(prune_error);
  }
};

// A server working directory with a small SQLite database and one uploaded file.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembered so that TearDown can leave the temporary folder before dir_ is destroyed.
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directories("data/uploads/1");
    std::ofstream("data/uploads/1/a.txt") << "hello";
    cfg_.database.driver = "sqlite";
    cfg_.database.dsn = (dir_.path() / "data/tamrel.db").string();
    db_ = sql::DB::Open("sqlite", cfg_.database.dsn);
    // A database the server has migrated: a backup names its migration.
    db_->Exec(Ctx{}, "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, status VARCHAR(16) NOT NULL)");
    db_->Exec(Ctx{}, "INSERT INTO schema_migrations VALUES (131, 'applied')");
    db_->Exec(Ctx{}, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    db_->Exec(Ctx{}, "INSERT INTO notes (body) VALUES ('x')");
    opts_.notifier = alerts_;
    // As many delays as the default, so the number of attempts is the same, but without its pauses
    // of 5 s, 30 s and 2 min.
    opts_.retry_delays = {1ms, 1ms, 1ms};
  }
  void TearDown() override { fs::current_path(old_); }

  // A keep of 0 deletes nothing, so tests that do not set it see every file they upload.
  config::BackupTarget Local(const std::string& sub, int keep = 0) {
    config::BackupTarget t;
    t.type = "local";
    t.path = (dir_.path() / sub).string();
    t.keep = keep;
    return t;
  }
  // A missing folder gives an empty list, because the error code is dropped. Sorted, since a
  // directory is listed in no particular order.
  std::vector<std::string> Names(const fs::path& p) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tamrel::testing::TempDir dir_;
  fs::path old_;
  config::Config cfg_;
  std::unique_ptr<sql::DB> db_;
  std::shared_ptr<Alerts> alerts_ = std::make_shared<Alerts>();
  ServiceOptions opts_;
};

// Follows one encrypted run from Run to the copy in the target folder, the history file and the
// answers of Status and LocalFilePath.
TEST_F(ServiceTest, LocalRunWritesAVerifiedBackupRecordsItAndListsIt) {
  cfg_.customer_id = "Acme";
  cfg_.backup.passphrase = "pw";
  cfg_.backup.targets = {Local("out")};
  Service s(*db_, cfg_, opts_);
  backup::Run r = s.Run(Ctx{}, "cli");
  ASSERT_EQ(r.status, "success") << r.error;
  EXPECT_EQ(r.trigger, "cli");
  EXPECT_TRUE(r.encrypted);
  EXPECT_EQ(r.file.rfind("tamrel-Acme-", 0), 0u);
  EXPECT_TRUE(r.file.ends_with(".tar.gz.age"));
  ASSERT_EQ(r.targets.size(), 1u);
  EXPECT_TRUE(r.targets[0].ok);
  EXPECT_EQ(r.targets[0].name, "local:" + (dir_.path() / "out").string());

  const std::string copy = (dir_.path() / "out" / r.file).string();
  // Measured on the delivered copy and not on the staged file, so the comparison also shows that
  // the upload kept the bytes.
  auto [sha, size] = FileSHA256(copy);
  EXPECT_EQ(sha, r.sha256);
  EXPECT_EQ(size, r.size);
  std::vector<std::string> entries;
  Manifest m = ReadArchive(copy, "pw", [&](const std::string& n, io::Reader&) { entries.push_back(n); });
  EXPECT_EQ(m.trigger, "cli");
  EXPECT_EQ(m.dialect, "sqlite");
  ASSERT_FALSE(entries.empty());
  // Build puts the database in front of the data files.
  EXPECT_EQ(entries.front(), "db/tamrel.db");
  // No ".part" file and no staging folder are left behind; no alert for a success.
  EXPECT_EQ(Names(dir_.path() / "out"), std::vector<std::string>{r.file});
  EXPECT_TRUE(Names("data/backups/tmp").empty());
  EXPECT_TRUE(alerts_->texts.empty());

  // Status reads the history from disk, so these checks cover the saved record as well as the
  // returned one.
  backup::Status st = s.Status();
  ASSERT_EQ(st.history.size(), 1u);
  EXPECT_EQ(st.history[0].id, r.id);
  EXPECT_EQ(st.history[0].sha256, r.sha256);
  EXPECT_TRUE(st.history[0].finished_at.has_value());
  ASSERT_EQ(st.local_files.size(), 1u);
  EXPECT_EQ(st.local_files[0].name, r.file);
  EXPECT_FALSE(st.running.has_value());
  EXPECT_EQ(s.LocalFilePath(r.file), copy);
}

TEST_F(ServiceTest, OneFailingTargetOfTwoIsPartialWithRetriesAndAnAlertLine) {
  cfg_.customer_id = "Acme";
  // The types only tell the two fakes apart: with new_target replaced, no real target is made from
  // them.
  config::BackupTarget bad = Local("bad"), good = Local("good");
  bad.type = "fake-bad";
  good.type = "fake-good";
  cfg_.backup.targets = {bad, good};
  int bad_calls = 0, good_calls = 0;
  opts_.new_target = [&](const config::BackupTarget& t) -> std::unique_ptr<Target> {
    auto f = std::make_unique<FakeTarget>();
    f->name = t.type;
    f->calls = t.type == "fake-bad" ? &bad_calls : &good_calls;
    // 100 is well above the four attempts, so this target never recovers.
    f->failures = t.type == "fake-bad" ? 100 : 1;  // the good one succeeds on its retry
    return f;
  };
  Service s(*db_, cfg_, opts_);
  backup::Run r = s.Run(Ctx{}, "manual");
  EXPECT_EQ(r.status, "partial");
  // A partial run carries no error of its own; the failure stays with its target and reaches the
  // alert through the line for that target.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(bad_calls, 4);  // first attempt and three retries
  EXPECT_EQ(good_calls, 2);
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_FALSE(r.targets[0].ok);
  // The message holds the count at the last attempt, so the result keeps the final error and not
  // the first.
  EXPECT_EQ(r.targets[0].error, "refused 4");
  EXPECT_TRUE(r.targets[1].ok);
  ASSERT_EQ(alerts_->texts.size(), 1u);
  const std::string& a = alerts_->texts[0];
  EXPECT_EQ(a.rfind("【Tamrel 备份部分失败】\n时间: ", 0), 0u) << a;
  // The target line follows the customer line directly, since there is no run error to put between
  // them.
  EXPECT_NE(a.find("\n客户: Acme\n目标 fake-bad 失败: refused 4"), std::string::npos) << a;
  EXPECT_EQ(a.find("错误: "), std::string::npos);
  EXPECT_EQ(a.back(), '4');  // trimmed
}

// Each row gets its own configuration, counter and service, so only the history folder and the
// alert list are shared, and the latter is cleared first. A failed prune is the row to note: it
// yields a warning but keeps the status "success" and raises no alert.
TEST_F(ServiceTest, OutcomesOfBuildAndTargets) {
  struct Case {
    std::string label;
    std::string type;  // "" = a target that cannot be made
    int failures;
    std::string prune_error;
    bool break_build;  // the build fails
    std::string status, error, target_error, warning;
    bool alert;
  } cases[] = {
      {"all fail", "fake", 100, "", false, "failed", "all targets failed", "refused 4", "", true},
      {"cannot be made", "", 0, "", false, "failed", "all targets failed", "no such target", "", true},
      {"prune fails", "fake", 0, "disk gone", false, "success", "", "", "清理旧备份失败: disk gone", false},
      {"build fails", "fake", 0, "", true, "failed", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    alerts_->texts.clear();
    config::Config cfg = cfg_;
    // No staging folder can be made under a file.
    if (c.break_build) {
      // A folder left by an earlier row has to go before a plain file can take its name. mkdir
      // then fails below it, and Execute ends the run before Build.
      fs::remove_all("data/backups/tmp");
      fs::create_directories("data/backups");
      std::ofstream("data/backups/tmp") << "x";
    }
    cfg.backup.targets = {Local("t")};
    int calls = 0;
    ServiceOptions o = opts_;
    o.new_target = [&](const config::BackupTarget&) -> std::unique_ptr<Target> {
      if (c.type.empty()) throw Error("no such target");
      auto f = std::make_unique<FakeTarget>();
      f->name = "fake";
      f->calls = &calls;
      f->failures = c.failures;
      f->prune_error = c.prune_error;
      return f;
    };
    Service s(*db_, cfg, o);
    backup::Run r = s.Run(Ctx{}, "manual");
    EXPECT_EQ(r.status, c.status);
    if (c.break_build) {
      // The text comes from the system's errno, so it is only required to be present and to be
      // repeated in the alert.
      EXPECT_NE(r.error, "");
      EXPECT_TRUE(r.targets.empty());
      // Deliver is not reached, so no upload is tried.
      EXPECT_EQ(calls, 0);
      ASSERT_EQ(alerts_->texts.size(), 1u);
      EXPECT_NE(alerts_->texts[0].find("\n错误: " + r.error), std::string::npos);
      // Removes the plain file so that a later service can make its staging folder again.
      fs::remove("data/backups/tmp");
    } else {
      EXPECT_EQ(r.error, c.error);
      ASSERT_EQ(r.targets.size(), 1u);
      EXPECT_EQ(r.targets[0].error, c.target_error);
      EXPECT_EQ(r.targets[0].warning, c.warning);
      EXPECT_EQ(alerts_->texts.size(), c.alert ? 1u : 0u);
    }
    EXPECT_TRUE(Names("data/backups/tmp").empty());
  }
}

// Covers the refusals in the order the code makes them, then holds one run inside its upload to
// test the busy state.
TEST_F(ServiceTest, BeginRefusesWithoutRecordingAndOneRunAtATime) {
  {
    // No server has migrated this database: a backup of it would name no migration, and
    // no restore takes such a file. Refused before anything is written.
    auto bare = sql::DB::Open("sqlite", (dir_.path() / "bare.db").string());
    config::Config cfg = cfg_;
    cfg.backup.targets = {Local("bare-out")};
    Service s(*bare, cfg, opts_);
    EXPECT_EQ(Refusal([&] { s.Run(Ctx{}, "cli"); }),
              "the database has no schema yet (no migration applied; the tamrel server has never "
              "run on it): start the server once, then back up");
    EXPECT_FALSE(fs::exists(dir_.path() / "bare-out"));
    // The fixture makes data/uploads but not this folder, so its absence shows that Run refused
    // before staging or history were touched.
    EXPECT_FALSE(fs::exists("data/backups"));
    EXPECT_TRUE(s.LoadHistory().empty());
  }
  {
    config::Config cfg = cfg_;
    Service s(*db_, cfg, opts_);
    EXPECT_EQ(Refusal([&] { s.Run(Ctx{}, "manual"); }), "backup.targets is not configured");
    // The service holds a reference to cfg, so these changes reach the one built above. Targets
    // are set as well, which leaves the configuration error as the only ground for refusal.
    cfg.backup.config_error = "backup.targets[0].keep must be >= 0";
    cfg.backup.targets = {Local("t")};
    EXPECT_EQ(Refusal([&] { s.RunAsync("manual"); }),
              "备份配置有误,请修改 config.yaml 后重启服务: backup.targets[0].keep must be >= 0");
    EXPECT_TRUE(s.LoadHistory().empty());
  }
  cfg_.backup.targets = {Local("t")};
  std::promise<void> release;
  // Shared, because each run makes a new FakeTarget and each of them waits on the same gate.
  std::shared_future<void> gate = release.get_future().share();
  int calls = 0;
  opts_.new_target = [&](const config::BackupTarget&) -> std::unique_ptr<Target> {
    auto f = std::make_unique<FakeTarget>();
    f->name = "slow";
    f->calls = &calls;
    f->failures = 0;
    f->gate = gate;
    return f;
  };
  Service s(*db_, cfg_, opts_);
  // The slot is taken inside Begin, before the thread starts, and stays taken while the upload
  // waits. The second start below therefore meets a busy service whatever the timing.
  backup::Run first = s.RunAsync("manual");
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(first.trigger, "manual");
  try {
    s.RunAsync("manual");
    ADD_FAILURE() << "a second run began";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrBackupBusy));
  }
  EXPECT_TRUE(s.Status().running.has_value());
  // The future stays ready from now on, so the later runs pass the gate without waiting.
  release.set_value();
  // Joins the worker, so the history file is written before it is read.
  s.Wait();
  auto h = s.LoadHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].status, "success");
  EXPECT_FALSE(s.Status().running.has_value());
  // Later manual runs take over the finished workers' threads and all complete.
  for (int i = 0; i < 2; ++i) {
    // Two runs begun in the same millisecond would share a run key, and the second record would
    // replace the first.
    std::this_thread::sleep_for(5ms);  // run ids carry milliseconds
    s.RunAsync("manual");
    while (s.Status().running.has_value()) std::this_thread::sleep_for(2ms);
  }
  s.Wait();
  // One gated run and two from the loop; the refused start left no record.
  EXPECT_EQ(s.LoadHistory().size(), 3u);
  EXPECT_EQ(calls, 3);
}

TEST_F(ServiceTest, HistoryKeepsTheNewest100AndNeverPrunesTemporaryFiles) {
  fs::create_directories("data/backups/history");
  backup::Run old;
  old.trigger = "cli";
  old.status = "success";
  // These 101 records, broken.json and the run below make 103 names that count, so three are
  // deleted.
  for (int i = 0; i < 101; ++i) {
    old.started_at = Clock::time_point(std::chrono::seconds(1700000000 + i));
    // The counter is padded to six digits so that the names sort in the same order as the start
    // times.
    old.id = fmt::format("20231114-{:06}.000", i);
    std::ofstream("data/backups/history/" + old.id + "-1.json") << EncodeRun(old);
  }
  std::ofstream("data/backups/history/.leftover.json") << EncodeRun(old);
  std::ofstream("data/backups/history/broken.json") << "{not json";
  cfg_.backup.targets = {Local("t")};
  Service s(*db_, cfg_, opts_);
  backup::Run r = s.Run(Ctx{}, "cli");
  auto names = Names("data/backups/history");
  EXPECT_EQ(names.size(), 101u);  // 100 plus the temporary file
  EXPECT_EQ(names.front(), ".leftover.json");
  // The oldest three names go; an unreadable file is pruned by its name like any other.
  EXPECT_EQ(std::count(names.begin(), names.end(), "20231114-000002.000-1.json"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "20231114-000003.000-1.json"), 1);
  // Letters sort after digits, so this name stands at the end of the list and survives.
  EXPECT_EQ(std::count(names.begin(), names.end(), "broken.json"), 1);
  auto h = s.LoadHistory();
  // 98 old records, the new run and the dot file, which holds a readable record, make 100.
  // DecodeRun refuses broken.json.
  ASSERT_EQ(h.size(), 100u);
  EXPECT_EQ(h[0].id, r.id);  // newest first
}

TEST_F(ServiceTest, LocalFilePathTakesOnlyBareBackupNamesOfLocalTargets) {
  cfg_.backup.targets = {Local("a"), Local("b")};
  fs::create_directories(dir_.path() / "b");
  // A folder with a valid backup name, to show that the name alone is not enough.
  fs::create_directories(dir_.path() / "a/tamrel-dir.tar.gz");
  std::ofstream(dir_.path() / "b/tamrel-x.tar.gz") << "x";
  std::ofstream(dir_.path() / "b/tamrel-x.zip") << "x";
  // A link named like a backup is not served, whatever it points at.
  fs::create_symlink(dir_.path() / "b/tamrel-x.tar.gz", dir_.path() / "b/tamrel-link.tar.gz");
  Service s(*db_, cfg_, opts_);
  // The file lies in the second target, so the search has to go on after finding nothing in the
  // first.
  EXPECT_EQ(s.LocalFilePath("tamrel-x.tar.gz"), (dir_.path() / "b/tamrel-x.tar.gz").string());
  // Most of these fail on the name alone. tamrel-dir is a folder, tamrel-none does not exist and
  // tamrel-link is a link, so these three pass the name check and are turned down by lstat.
  for (std::string bad : {"../tamrel-x.tar.gz", "b/tamrel-x.tar.gz", "tamrel-x.zip",
                          "tamrel-x\\y.tar.gz", "tamrel-dir.tar.gz", "tamrel-none.tar.gz",
                          "x-tamrel.tar.gz", "tamrel-link.tar.gz", ""}) {
    try {
      s.LocalFilePath(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrBackupNotFound)) << bad;
    }
  }
}

TEST(LocalTargetTest, PruneDeletesOnlyTheOldestOwnBackups) {
  tamrel::testing::TempDir dir;
  // Listed oldest first, which the index check below depends on. One name ends in .age, so
  // encrypted and plain files are counted together.
  const std::vector<std::string> own = {
      "tamrel-Acme-20240101-000000-v1.0.0.tar.gz", "tamrel-Acme-20240102-000000-v1.0.0.tar.gz.age",
      "tamrel-Acme-20240103-000000-v1.0.0.tar.gz", "tamrel-Acme-20240104-000000-v1.0.0.tar.gz",
      "tamrel-Acme-20240105-000000-v1.0.0.tar.gz"};
  // One name without the prefix, one of another customer, and one that has the prefix but no date.
  // The last shows that the prefix alone does not make a file a candidate.
  const std::vector<std::string> foreign = {"notes.tar.gz", "tamrel-Other-20230101-000000-v1.tar.gz",
                                            "tamrel-Acme-x.tar.gz"};
  // Of five files, keep 3 deletes two and keep 1 deletes four. Zero and negative values delete
  // nothing, and neither does a limit equal to the number of files.
  struct Case {
    int keep;
    size_t deleted;
  } cases[] = {{3, 2}, {0, 0}, {-1, 0}, {5, 0}, {1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    fs::remove_all(dir.path() / "t");
    fs::create_directories(dir.path() / "t");
    for (const auto& n : own) std::ofstream(dir.path() / "t" / n) << n;
    for (const auto& n : foreign) std::ofstream(dir.path() / "t" / n) << n;
    config::BackupTarget t;
    t.type = "local";
    t.path = (dir.path() / "t").string();
    NewTarget(t)->Prune(Ctx{}, "tamrel-Acme-", c.keep);
    for (size_t i = 0; i < own.size(); ++i) {
      // With keep 3, deleted is 2: indexes 0 and 1 must be gone and 2 to 4 must remain.
      EXPECT_EQ(fs::exists(dir.path() / "t" / own[i]), i >= c.deleted) << own[i];
    }
    for (const auto& n : foreign) EXPECT_TRUE(fs::exists(dir.path() / "t" / n)) << n;
  }
  // A missing folder prunes nothing and is made by the first upload.
  config::BackupTarget t;
  t.type = "local";
  t.path = (dir.path() / "new/deeper").string();
  auto target = NewTarget(t);
  EXPECT_NO_THROW(target->Prune(Ctx{}, "tamrel-", 1));
  std::ofstream(dir.path() / "src") << "data";
  // The last argument is the size of the source, four bytes for "data".
  target->Upload(Ctx{}, (dir.path() / "src").string(), "tamrel-a.tar.gz", "", 4);
  EXPECT_EQ(ListLocalBackups(t.path, "tamrel-"), std::vector<std::string>{"tamrel-a.tar.gz"});
  // Only the owner may read or write the stored copy, whatever mode the source has.
  EXPECT_EQ(fs::status(dir.path() / "new/deeper/tamrel-a.tar.gz").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Refusal([&] {
              t.type = "ftp";
              NewTarget(t);
            }),
            "unknown backup target type \"ftp\"");
}

TEST(ToDeleteTest, KeepsTheNewestByName) {
  // The order of the input does not matter: keeping one of c, a and b leaves c and returns the
  // others in ascending order.
  EXPECT_EQ(ToDelete({"c", "a", "b"}, 1), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ToDelete({"c", "a", "b"}, 3).empty());
  // Zero means no limit, not that everything goes.
  EXPECT_TRUE(ToDelete({"c", "a", "b"}, 0).empty());
}

TEST(RunRecordTest, RoundTripsAndLeavesOutEmptyFields) {
  backup::Run r;
  r.id = "20240506-070809.005";
  r.trigger = "manual";
  r.status = "running";
  // This is 07:08:09.005 UTC on 6 May 2024. The id is set by hand, so the test does not depend on
  // the local time zone, and the 5 ms must come back from ".005".
  r.started_at = Clock::time_point(std::chrono::milliseconds(1714979289005));
  std::string text = EncodeRun(r);
  EXPECT_EQ(text.find("finished_at"), std::string::npos);
  EXPECT_EQ(text.find("\"size\""), std::string::npos);
  EXPECT_EQ(text.find("targets"), std::string::npos);
  // Fixes the layout Indent gives a top-level member: its own line and two spaces.
  EXPECT_NE(text.find("\n  \"id\": \"20240506-070809.005\",\n"), std::string::npos) << text;
  backup::Run back = DecodeRun(text);
  EXPECT_EQ(back.started_at, r.started_at);
  EXPECT_EQ(back.id, r.id);
  // Valid JSON, but an array and not an object.
  EXPECT_NE(Refusal([] { DecodeRun("[]"); }), "");
  // A start beyond what the clock's type holds is refused, not wrapped into another year
  // (the year-1 zero time reads as the zero time).
  auto withStart = [&](const char* at) {
    std::string out = text;
    // 15 is the length of the searched text with its opening quote, so p stands on the first
    // character of the value and the replacement ends before the closing quote.
    const size_t p = out.find("\"started_at\": \"") + 15;
    out.replace(p, out.find('"', p) - p, at);
    return out;
  };
  // A signed 64-bit count of nanoseconds reaches from September 1677 to April 2262, so all three
  // lie outside it.
  for (const char* at : {"0001-06-01T00:00:00Z", "1677-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_NE(Refusal([&] { DecodeRun(withStart(at)); }), "") << at;
  }
  EXPECT_EQ(DecodeRun(withStart("0001-01-01T00:00:00Z")).started_at, Clock::time_point{});
  // Lies inside the range but before 1970, where the fraction still counts forward from the
  // second: 41 s plus 128 ms.
  EXPECT_EQ(DecodeRun(withStart("1754-08-30T22:43:41.128Z")).started_at,
            Clock::time_point(std::chrono::sys_days(std::chrono::year(1754) / 8 / 30) +
                              std::chrono::hours(22) + std::chrono::minutes(43) +
                              std::chrono::seconds(41) + std::chrono::milliseconds(128)));
}

}  // namespace
}  // namespace tamrel::backup
