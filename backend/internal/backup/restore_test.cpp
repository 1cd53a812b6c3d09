/*
 * Runs the restore end to end on real files and databases. Each fixture builds an installation in
 * a temporary folder that becomes the working directory; the tests make a backup with the
 * program's own dump and archive writer, or by hand, call Restore, and then compare rows, uploads
 * and leftover folders. Failures are induced through the global restoreFaultForTest, which throws
 * at a named point or parks the restore there while another thread acts. Working directory, log
 * sink and hook are shared by the whole process, so TearDown puts them back. The server tests skip
 * themselves when their environment variable holds no DSN.
 */
#include "internal/backup/restore.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/backup/dump.hpp"
#include "internal/backup/service.hpp"
#include "internal/config/config.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/database/models.hpp"
#include "internal/database/testing.hpp"
#include "internal/logger/logger.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/gzip/gzip.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/sql/introspect.hpp"
#include "platform/testing/shell.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::backup {
namespace {
namespace fs = std::filesystem;
using database::testing::Refusal;
using tamrel::testing::ReadFile;
using orm::testing::Backend;

// Makes the parent folders, then replaces whatever the file held. The stream is a temporary, so it
// is flushed and closed at the end of the statement and the next step can read the file.
void Put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// The length test has to come first: with a tail longer than the text the unsigned subtraction
// would wrap round and compare would throw out_of_range.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An installation in a folder of its own (the test's working directory): config.yaml,
// ./data with uploads, and a database.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Swallows the log. Tests that read it put in a sink of their own, which must be taken out
    // before the locals it captures are gone.
    logger::SetSink([](std::string_view) {});
    old_cwd_ = fs::current_path();
    // Process id and test name keep test programs running side by side out of each other's folder.
    // A parameterised test's name contains a slash, so this can be a nested path;
    // create_directories below makes every level.
    dir_ = fs::temp_directory_path() /
           ("tamrel-restore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The restore works on ./data, relative to the working directory, so the test has to stand
    // inside its own installation. The change holds for all threads of the process.
    fs::current_path(dir_);
    Put(dir_ / "config.yaml", "server:\n  port: \"\"\n");
    cfg_.config_file = (dir_ / "config.yaml").string();
    cfg_.config_dir = dir_.string();
    // An empty port passes checkServiceStopped, so a service that happens to run on the machine
    // cannot make these tests fail.
    cfg_.server.port = "";
    cfg_.database.driver = "sqlite";
    cfg_.database.dsn = (dir_ / "data/tamrel.db").string();
    Put(dir_ / "data/uploads/old.txt", "old upload");
  }
  void TearDown() override {
    // The hook goes first because the tests install lambdas that capture their locals by
    // reference, and those are already destroyed here. The working directory is likewise left
    // before the folder it points to is deleted.
    restoreFaultForTest = nullptr;
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    logger::SetSink(nullptr);
  }

  // A manifest that the compatibility checks accept: the newest migration version this program
  // knows, and driver and dialect alike. Tests that want a refusal change single fields of it. The
  // creation time is in UTC, which matters where Describe prints it in local time.
  Manifest NewManifest(const std::string& dialect) {
    Manifest m;
    m.app_version = "v0.0.14";
    m.created_at = "2024-03-01T00:30:00Z";
    m.trigger = "manual";
    m.driver = m.dialect = dialect;
    m.migration_version = database::LatestMigrationVersion(dialect);
    return m;
  }

  // A SQLite backup holding `rows` notes, a new upload and a configuration file.
  std::string SqliteBackup(int rows, Manifest* out = nullptr) {
    fs::path src = dir_ / "src";
    fs::create_directories(src);
    {
      // The inner block ends the connection before the source folder is packed and removed. The
      // notes table is no part of the migrations; its row count and text tell afterwards which
      // database a test is looking at.
      auto db = sql::DB::Open("sqlite", (src / "live.db").string());
      database::RunMigrations(ctx_, *db);
      db->Exec(ctx_, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
      for (int i = 0; i < rows; ++i) db->Exec(ctx_, "INSERT INTO notes (body) VALUES ('from backup')");
      // The dump is given a configuration next to the connection, so a copy is pointed at the
      // source database; with cfg_ unchanged it would name the live one.
      config::Config c = cfg_;
      c.database.dsn = (src / "live.db").string();
      DumpSQLite(ctx_, *db, c, (src / "tamrel.db").string());
    }
    Put(src / "uploads/new.txt", "new upload");
    Put(src / "config.yaml", "from: backup\n");
    Manifest m = NewManifest("sqlite");
    // The name is the same on each call, so a second backup in one test replaces the first
    // archive.
    std::string file = (dir_ / "tamrel-20240301-083000-v0.0.14.tar.gz").string();
    WriteArchive(file,
                 {{(src / "tamrel.db").string(), "db/tamrel.db"},
                  {(src / "uploads").string(), "data/uploads"},
                  {(src / "config.yaml").string(), "config.yaml"}},
                 m, "");
    fs::remove_all(src);
    if (out) *out = m;
    return file;
  }

  // The live database with `rows` notes, its -wal and -shm companions left in place.
  void LiveSqlite(int rows) {
    {
      auto db = sql::DB::Open("sqlite", cfg_.database.dsn);
      database::RunMigrations(ctx_, *db);
      db->Exec(ctx_, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
      for (int i = 0; i < rows; ++i) db->Exec(ctx_, "INSERT INTO notes (body) VALUES ('live')");
    }
    // Written only after the block above has let go of the database, because SQLite may remove its
    // own -wal and -shm when the last connection closes. Empty companions hold no pages, so the
    // rows stay readable, yet their presence shows whether the restore moves them along with the
    // main file.
    Put(dir_ / "data/tamrel.db-wal", "");
    Put(dir_ / "data/tamrel.db-shm", "");
  }

  // Asks the sqlite3 command-line program, a separate process, so the answer comes from what is on
  // disk and not from a connection of the code under test. Each result row ends in a line feed,
  // hence expected values such as "5\n".
  std::string Sqlite3(const fs::path& db, const std::string& sql) {
    return tamrel::testing::RunCommand("sqlite3 " + tamrel::testing::ShellQuote(db.string()) + " " +
                                       tamrel::testing::ShellQuote(sql))
        .out;
  }

  // Lists the entries of one folder whose names start with the prefix. Through the error code a
  // folder that does not exist gives an empty list instead of an exception, so "nothing left over"
  // also holds where data/backups was never made. rfind at position 0 matches only the start:
  // "restore-" does not find "before-restore-x".
  std::vector<std::string> Leftovers(const std::string& prefix, const fs::path& in) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(in, ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  Ctx ctx_;
  config::Config cfg_;
  fs::path dir_, old_cwd_;
};

TEST_F(RestoreTest, SqliteSwapsDatabaseFilesAndConfig) {
  std::string file = SqliteBackup(3);
  LiveSqlite(5);
  // Fixes the zone so that the summary can be compared word for word: the manifest's 00:30 UTC
  // becomes 08:30 at UTC+8. tzset makes the C library take up the changed variable.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // Neither force nor replace_schema is given although the live database holds five notes. For
  // SQLite the old file is moved aside whole instead of being emptied, so the restore goes ahead
  // without them.
  RestoreResult r = Restore(ctx_, cfg_, file, "", false, false);
  fs::path aside = r.moved_aside;
  EXPECT_EQ(aside.parent_path(), dir_ / "data");
  EXPECT_EQ(aside.filename().string().rfind("before-restore-", 0), 0u);
  // Inside the aside folder the items lie under their archive names, db/ and data/uploads, not
  // under their places in the installation.
  for (const char* f : {"db/tamrel.db", "db/tamrel.db-wal", "db/tamrel.db-shm", "data/uploads/old.txt"}) {
    EXPECT_TRUE(fs::exists(aside / f)) << f;
  }
  EXPECT_EQ(Sqlite3(dir_ / "data/tamrel.db", "PRAGMA integrity_check; SELECT count(*) FROM notes;"), "ok\n3\n");
  // The old -wal must not stay beside the new database file: SQLite looks for a log by the file's
  // name and could try to apply pages that belong to another database.
  EXPECT_FALSE(fs::exists(dir_ / "data/tamrel.db-wal"));
  EXPECT_EQ(ReadFile(dir_ / "data/uploads/new.txt"), "new upload");
  EXPECT_FALSE(fs::exists(dir_ / "data/uploads/old.txt"));
  // The configuration in use is left alone; the backup's copy lands beside it with the suffix
  // .restored, for the operator to compare.
  EXPECT_EQ(ReadFile(dir_ / "config.yaml"), "server:\n  port: \"\"\n");
  EXPECT_EQ(ReadFile(dir_ / "config.yaml.restored"), "from: backup\n");
  EXPECT_EQ(r.config_restored, (dir_ / "config.yaml.restored").string());
  EXPECT_EQ(Leftovers("restore-", dir_ / "data/backups"), std::vector<std::string>{});
  EXPECT_EQ(r.Describe(),
            "已恢复备份: 版本 v0.0.14, 创建于 2024-03-01 08:30:00, 数据库 sqlite\n"
            "原有数据已挪到 " + aside.string() + " (确认无误后可删除)\n"
            "备份中的配置已解出为 " + (dir_ / "config.yaml.restored").string() +
                ",当前 config.yaml 未改动,请比对后自行决定\n"
                "启动服务后会自动把数据库结构升级到当前版本。");
  // Restoring again at once sets the restored files aside in a folder of their own.
  RestoreResult again = Restore(ctx_, cfg_, file, "", false, false);
  // The two runs follow each other at once, so the stamp in the folder name must still come out
  // different. Otherwise the second restore would mix its three-note database with the five-note
  // one set aside by the first.
  EXPECT_NE(again.moved_aside, r.moved_aside);
  EXPECT_EQ(Sqlite3(aside / "db/tamrel.db", "SELECT count(*) FROM notes;"), "5\n");
  EXPECT_EQ(Sqlite3(fs::path(again.moved_aside) / "db/tamrel.db", "SELECT count(*) FROM notes;"), "3\n");
  unsetenv("TZ");
  tzset();
}

TEST_F(RestoreTest, FailuresAfterTheFirstMoveAreUndone) {
  // Each point fails after something was moved: everything goes back, the aside folder
  // and the work folder are gone, and the text says so.
  for (std::string point : {"sqlite copy", "place data/uploads"}) {
    SCOPED_TRACE(point);
    // The second round starts from a fresh ./data. LiveSqlite creates the notes table, which would
    // fail on the database that the first round put back.
    fs::remove_all(dir_ / "data");
    Put(dir_ / "data/uploads/old.txt", "old upload");
    std::string file = SqliteBackup(3);
    LiveSqlite(5);
    restoreFaultForTest = [&](std::string_view p) {
      if (p == point) throw Error("induced failure");
    };
    // Refusal runs the call and returns the text of the error it threw, or an empty string when it
    // threw none, so a restore that wrongly succeeds fails the comparison below.
    std::string err = Refusal([&] { Restore(ctx_, cfg_, file, "", false, false); });
    restoreFaultForTest = nullptr;
    // The original error stays at the front and the outcome of the undo is added after it; the
    // Chinese ending says that the data is back as it was before the restore.
    EXPECT_TRUE(EndsWith(err, "induced failure; 已还原为恢复前的数据")) << err;
    EXPECT_TRUE(fs::exists(dir_ / "data/tamrel.db-wal"));
    EXPECT_TRUE(fs::exists(dir_ / "data/tamrel.db-shm"));
    EXPECT_EQ(Sqlite3(dir_ / "data/tamrel.db", "SELECT count(*) FROM notes;"), "5\n");
    EXPECT_EQ(ReadFile(dir_ / "data/uploads/old.txt"), "old upload");
    EXPECT_FALSE(fs::exists(dir_ / "data/uploads/new.txt"));
    EXPECT_EQ(Leftovers("before-restore-", dir_ / "data"), std::vector<std::string>{});
    EXPECT_EQ(Leftovers("restore-", dir_ / "data/backups"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir_ / "config.yaml.restored"));
  }
}

TEST_F(RestoreTest, AFailedUndoKeepsTheAsideFolderAndSaysWhere) {
  std::string file = SqliteBackup(1);
  LiveSqlite(2);
  restoreFaultForTest = [&](std::string_view p) {
    // By this point the live -wal has been moved aside and its path is free. The Put below makes a
    // folder of that name with a file in it, and a plain file cannot be renamed over a folder, so
    // exactly this step of the undo fails.
    if (p != "place data/uploads") return;
    // Something now sits where the -wal file must go back.
    Put(dir_ / "data/tamrel.db-wal/blocker", "x");
    throw Error("induced failure");
  };
  std::string err = Refusal([&] { Restore(ctx_, cfg_, file, "", false, false); });
  auto asides = Leftovers("before-restore-", dir_ / "data");
  // An assertion that ends the test, because the lines below index asides[0].
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_NE(err.find("induced failure; 还原现有数据时出错("), std::string::npos) << err;
  EXPECT_TRUE(EndsWith(err, "),原文件在 " + asides[0] + ",请手工放回")) << err;
  // What could go back went back; the rest waits in the aside folder.
  EXPECT_TRUE(fs::exists(fs::path(asides[0]) / "db/tamrel.db-wal"));
  // The main database file is no longer in the aside folder: one file that cannot go back does not
  // keep the undo from returning the others.
  EXPECT_FALSE(fs::exists(fs::path(asides[0]) / "db/tamrel.db"));
  EXPECT_EQ(ReadFile(dir_ / "data/uploads/old.txt"), "old upload");
}

// A start during a restore waits for it, within its limit, and then finds the restore's
// result; a restore refuses while a command holds the installation.
TEST_F(RestoreTest, AStartWaitsForARunningRestoreAndARestoreRefusesAHeldInstallation) {
  std::string file = SqliteBackup(3);
  LiveSqlite(5);
  // mu guards the log lines as well as both flags, since the sink is called from the restoring
  // thread and from the starting ones.
  std::mutex mu;
  std::condition_variable cv;
  bool at_commit = false, go_on = false;
  std::vector<std::string> logged;
  logger::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    logged.emplace_back(line);
  });
  // Parks the restore just before its commit, while it holds the installation alone. Waiting on
  // the condition variable releases mu, so the other threads can still write log lines in the
  // meantime.
  restoreFaultForTest = [&](std::string_view p) {
    if (p != "commit") return;
    std::unique_lock<std::mutex> l(mu);
    at_commit = true;
    cv.notify_all();
    cv.wait(l, [&] { return go_on; });
  };
  std::string restore_error;
  std::thread restore([&] {
    // An exception that left the thread's function would end the whole test program, so the text
    // is kept and compared after the join.
    try {
      Restore(ctx_, cfg_, file, "", false, false);
    } catch (const std::exception& e) {
      restore_error = e.what();
    }
  });
  {
    std::unique_lock<std::mutex> l(mu);
    // Without this wait the first start could open the installation before the restore had taken
    // its hold, and the refusal expected next would not come.
    cv.wait(l, [&] { return at_commit; });
  }
  try {
    OpenInstallation(ctx_, cfg_, std::chrono::seconds(1));
    ADD_FAILURE() << "opened beside a running restore";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrRestoreRunning));
    EXPECT_EQ(e.message(),
              "a restore is still running in this installation after waiting 1 s for it: start again once it has ended");
  }
  // Another start waits until the restore has ended, then works on what it left.
  std::optional<InstallationHold> held;
  std::thread start([&] { held.emplace(OpenInstallation(ctx_, cfg_)); });
  // Counts the log lines that announce a wait. The start that gave up after one second has written
  // one and the start now in its thread adds another, so a count of two means that the second is
  // waiting too.
  auto waits = [&] {
    std::lock_guard<std::mutex> l(mu);
    return std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
      return line.find("a restore is running in this installation; waiting for it to end") != std::string::npos;
    });
  };
  // Polls for at most 6000 times 10 ms, about a minute, so that a start which never logs fails the
  // check below instead of hanging here.
  for (int i = 0; i < 6000 && waits() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waits(), 2);
  // Five notes are still there while the restore stands at "commit": until then the replacements
  // only wait beside their targets.
  EXPECT_EQ(Sqlite3(dir_ / "data/tamrel.db", "SELECT count(*) FROM notes;"), "5\n");
  {
    std::lock_guard<std::mutex> l(mu);
    go_on = true;
    cv.notify_all();
  }
  start.join();
  restore.join();
  restoreFaultForTest = nullptr;
  EXPECT_EQ(restore_error, "");
  // Asks two things: that the optional was filled, so OpenInstallation returned, and that the
  // object in it really has a hold.
  ASSERT_TRUE(held && held->held());
  EXPECT_EQ(Sqlite3(dir_ / "data/tamrel.db", "SELECT count(*) FROM notes;"), "3\n");
  EXPECT_EQ(ReadFile(dir_ / "data/uploads/new.txt"), "new upload");

  // While that start holds the installation, a restore changes nothing; and another
  // command goes along with it.
  InstallationHold backup = OpenInstallation(ctx_, cfg_, std::chrono::milliseconds(0));
  EXPECT_TRUE(backup.held());
  // The refusal comes up even though the holds belong to this very process. SqliteBackup(1) has
  // meanwhile replaced the archive by one with a single note, so had the restore gone through, the
  // count below would be 1 and not 3.
  EXPECT_EQ(Refusal([&] { Restore(ctx_, cfg_, SqliteBackup(1), "", false, false); }),
            "this installation is in use by a running tamrel service or backup: stop the service and let the "
            "backup end before restoring");
  EXPECT_EQ(Sqlite3(dir_ / "data/tamrel.db", "SELECT count(*) FROM notes;"), "3\n");
  // Takes the capturing sink out before logged and mu leave scope; TearDown, which logs nothing of
  // its own, would come too late for that.
  logger::SetSink([](std::string_view) {});
}

// Two starts that find what a killed restore left: one brings it to one side, and the
// other goes on beside it instead of waiting for an exclusive hold that the first, now
// holding the installation for its whole run, never gives back.
TEST_F(RestoreTest, TwoStartsAfterAKilledRestoreBothGoOn) {
  // The leftovers are written by hand: a work folder and a journal in the state "staging", which
  // means that the database side was never committed. The start therefore has to roll back, and as
  // the journal lists no items, that comes down to removing the folder and the journal.
  fs::create_directories(dir_ / "data/backups/restore-killed");
  Put(dir_ / "data/restore-journal.json",
      boost::json::serialize(boost::json::object{{"state", "staging"},
                                                 {"dialect", "sqlite"},
                                                 {"work", (dir_ / "data/backups/restore-killed").string()},
                                                 {"aside", (dir_ / "data/before-restore-killed").string()},
                                                 {"token", 0},
                                                 {"items", boost::json::array{}}}));
  std::mutex mu;
  std::vector<std::string> logged;
  logger::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    logged.emplace_back(line);
  });
  auto count = [&](std::string_view what) {
    std::lock_guard<std::mutex> l(mu);
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& line) { return line.find(what) != std::string::npos; });
  };
  // A third holder keeps both starts from the exclusive hold until both have seen the
  // journal, which is the order in which they came apart.
  int other = ::open((dir_ / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A shared lock on the data folder goes together with other shared ones but blocks an exclusive
  // one, and bringing an interrupted restore to one side needs the exclusive one.
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  std::optional<InstallationHold> held[2];
  std::string errors[2];
  std::vector<std::thread> starts;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run. Each thread writes
    // only its own slots of held and errors, so these need no lock; they are read after the joins.
    starts.emplace_back([&, i] {
      try {
        held[i].emplace(OpenInstallation(ctx_, cfg_, std::chrono::seconds(20)));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  // Both starts must have begun to wait before the third holder closes its descriptor, which gives
  // the lock back. Released earlier, one start could finish before the other had seen the journal.
  for (int i = 0; i < 6000 && count("waiting for it to end") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count("waiting for it to end"), 2);
  ::close(other);
  for (auto& t : starts) t.join();
  logger::SetSink([](std::string_view) {});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_TRUE(held[i] && held[i]->held());
  }
  // Exactly one rollback: whichever start gets its turn second has to look again, find the journal
  // gone and settle for a shared hold. If it insisted on the exclusive one it would run into its
  // 20-second limit and leave a text in errors.
  EXPECT_EQ(count("an interrupted restore was rolled back"), 1);
  EXPECT_FALSE(fs::exists(dir_ / "data/restore-journal.json"));
  EXPECT_FALSE(fs::exists(dir_ / "data/backups/restore-killed"));
}

TEST_F(RestoreTest, RefusesBeforeAnythingMoves) {
  LiveSqlite(2);
  Manifest m;
  std::string file = SqliteBackup(1, &m);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zeroed, so port 0 is requested and the system picks a free one; getsockname
  // then tells which. A fixed number could clash with something else on the machine.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  config::Config busy = cfg_;
  busy.server.port = std::to_string(ntohs(a.sin_port));
  // Only the beginning of the text is compared, up to the bracket, because what follows is not
  // fixed by the test.
  std::string err = Refusal([&] { Restore(ctx_, busy, file, "", false, false); });
  EXPECT_EQ(err.rfind("port " + busy.server.port + " is in use: stop the tamrel service before restoring (", 0), 0u)
      << err;
  ::close(fd);
  // The same port passes once the listener is closed, which shows that the refusal came from the
  // listener and not from the number.
  EXPECT_EQ(Refusal([&] { checkServiceStopped(busy.server.port); }), "");

  // Another kind of database, a newer program's backup, a damaged file.
  int edited = 0;
  // Packs the live database with an otherwise acceptable manifest and lets the caller change it,
  // so the edit is the one thing to refuse. The counter gives every archive its own name, because
  // all of them are built before the first is restored.
  auto rewrite = [&](const std::function<void(Manifest&)>& edit) {
    fs::path src = dir_ / "src2";
    Put(src / "tamrel.db", ReadFile(dir_ / "data/tamrel.db"));
    Manifest n = NewManifest("sqlite");
    edit(n);
    std::string f = (dir_ / ("edited-" + std::to_string(++edited) + ".tar.gz")).string();
    WriteArchive(f, {{(src / "tamrel.db").string(), "db/tamrel.db"}}, n, "");
    fs::remove_all(src);
    return f;
  };
  // Taken from the program instead of written out, so the case of the newer backup stays five
  // versions ahead when migrations are added.
  int64_t latest = database::LatestMigrationVersion("sqlite");
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {rewrite([](Manifest& n) { n.dialect = n.driver = "postgres"; }),
       "backup was taken from a postgres database, current config uses sqlite: restore into the same "
       "kind of database"},
      {rewrite([&](Manifest& n) {
         n.app_version = "v9.0.0";
         n.migration_version = latest + 5;
       }),
       fmt::format("backup was taken by a newer version (v9.0.0, migration {}); this binary only knows "
                   "migration {}: restore with that version or newer",
                   latest + 5, latest)},
      // A table name that would read a file outside the work folder; the archive holds
      // no such dump file, and -1 rows is what a missing file counts as.
      {rewrite([](Manifest& n) { n.tables = {{"../escape", -1}}; }),
       "manifest lists an invalid table \"../escape\" (-1 rows)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal([&] { Restore(ctx_, cfg_, c.file, "", false, false); }), c.error);
  }
  std::string enc = (dir_ / "enc.tar.gz.age").string();
  {
    Manifest n = NewManifest("sqlite");
    Put(dir_ / "one.txt", "1");
    // This archive is written with a passphrase and the restore below is given none, so it has to
    // stop and name the two places where one can be set.
    WriteArchive(enc, {{(dir_ / "one.txt").string(), "data/uploads/one.txt"}}, n, "pw");
  }
  EXPECT_EQ(Refusal([&] { Restore(ctx_, cfg_, enc, "", false, false); }),
            "backup is encrypted: set TAMREL_BACKUP_PASSPHRASE or backup.passphrase");
  // One look at the end covers all the refusals above: had any of them changed the database, moved
  // the uploads or left a work folder behind, it would show here.
  EXPECT_EQ(Sqlite3(dir_ / "data/tamrel.db", "SELECT count(*) FROM notes;"), "2\n");
  EXPECT_TRUE(fs::exists(dir_ / "data/uploads/old.txt"));
  EXPECT_EQ(Leftovers("before-restore-", dir_ / "data"), std::vector<std::string>{});
  EXPECT_EQ(Leftovers("restore-", dir_ / "data/backups"), std::vector<std::string>{});
}

// An archive written by hand: the entries as given, then the manifest when one is given.
std::string Craft(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                  std::optional<Manifest> m) {
  // The writers are stacked, tar into gzip into the file, and must be ended from the inside out:
  // each one still passes its closing bytes on to the next. Without the final Close the file could
  // be read back incomplete.
  io::FileWriter file(path.string());
  gzip::Writer gz(file);
  tar::Writer tw(gz);
  for (const auto& [name, body] : entries) {
    // A tar header stands before its content and carries the size, so the length has to be known
    // before the body is written.
    tw.BeginFile(name, body.size(), 0);
    tw.Write(body);
  }
  if (m) {
    std::string text = EncodeManifest(*m);
    tw.BeginFile("manifest.json", text.size(), 0);
    tw.Write(text);
  }
  tw.Finish();
  gz.Finish();
  file.Close();
  return path.string();
}

// Describes a file by the size and SHA-256 of the body passed in, which need not be the body that
// is packed. Passing another one yields an entry that the archive check must reject.
ManifestFile Listed(const std::string& name, const std::string& body) {
  return {name, int64_t(body.size()), crypto::HexEncode(crypto::Sha256(body))};
}

TEST_F(RestoreTest, NothingIsUnpackedBeforeTheWholeArchiveIsVerified) {
  LiveSqlite(2);
  std::vector<std::string> extracted;
  // Notes each entry about to be unpacked; "extract " has eight characters, so substr(8) leaves
  // the entry's name.
  restoreFaultForTest = [&](std::string_view p) {
    if (p.rfind("extract ", 0) == 0) extracted.emplace_back(p.substr(8));
  };
  const std::string db = ReadFile(dir_ / "data/tamrel.db");
  const std::string zeros(4 << 20, '\0');
  Manifest only_db = NewManifest("sqlite");
  only_db.files = {Listed("db/tamrel.db", db)};
  Manifest both = only_db;
  // The same length as the packed file but filled with 1 bytes, so the size agrees and only the
  // checksum can give the difference away.
  both.files.push_back(Listed("data/uploads/zero.bin", std::string(zeros.size(), '\1')));
  const std::vector<std::pair<std::string, std::string>> entries = {{"db/tamrel.db", db},
                                                                    {"data/uploads/zero.bin", zeros}};
  struct Case {
    const char* name;
    std::optional<Manifest> manifest;
    std::string want;
  } cases[] = {
      {"no manifest", std::nullopt, "archive has no manifest.json: not an tamrel backup or truncated"},
      {"unlisted entry", only_db, "archive has 2 files, manifest lists 1"},
      {"listed with other bytes", both, "file data/uploads/zero.bin is corrupted: checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extracted.clear();
    std::string file = Craft(dir_ / "crafted.tar.gz", entries, c.manifest);
    EXPECT_EQ(Refusal([&] { Restore(ctx_, cfg_, file, "", false, false); }), c.want);
    // Leftover folders alone would not prove the order, since a failed restore clears its work
    // folder away. An empty list shows that no extraction was even begun.
    EXPECT_EQ(extracted, std::vector<std::string>{});
    EXPECT_EQ(Sqlite3(dir_ / "data/tamrel.db", "SELECT count(*) FROM notes;"), "2\n");
    EXPECT_EQ(ReadFile(dir_ / "data/uploads/old.txt"), "old upload");
    EXPECT_EQ(Leftovers("before-restore-", dir_ / "data"), std::vector<std::string>{});
    EXPECT_EQ(Leftovers("restore-", dir_ / "data/backups"), std::vector<std::string>{});
  }
  // A sound backup is unpacked, entry by entry, once it has been verified.
  extracted.clear();
  // zero.bin was added last, so back() is its entry; with the digest of the real bytes the same
  // archive content now passes.
  both.files.back() = Listed("data/uploads/zero.bin", zeros);
  Restore(ctx_, cfg_, Craft(dir_ / "sound.tar.gz", entries, both), "", false, false);
  EXPECT_EQ(extracted, (std::vector<std::string>{"db/tamrel.db", "data/uploads/zero.bin"}));
  EXPECT_EQ(fs::file_size(dir_ / "data/uploads/zero.bin"), zeros.size());
}

TEST_F(RestoreTest, AFileThatIsNoDatabaseIsRefusedBeforeTheSwap) {
  LiveSqlite(2);
  const std::string live = ReadFile(dir_ / "data/tamrel.db");
  const std::string upload = "new upload";
  // Sound SQLite files that are not an installation's database: one without any table,
  // and one that lost a table the backup's migration version has.
  const int64_t latest = database::LatestMigrationVersion("sqlite");
  // Runs the SQL on a file in the test folder, creating it when it is missing, and returns the
  // bytes. The file is deleted afterwards, so only the copy that is packed into the archive
  // remains.
  auto made = [&](const std::string& name, const std::string& sql) {
    fs::path p = dir_ / name;
    Sqlite3(p, sql);
    std::string bytes = ReadFile(p);
    fs::remove(p);
    return bytes;
  };
  // SQLite writes nothing to a new file until something changes; setting user_version puts a valid
  // header there without creating any table.
  const std::string empty = made("empty.db", "PRAGMA user_version = 1;");
  std::string lacking;
  {
    auto db = sql::DB::Open("sqlite", (dir_ / "lacking.db").string());
    database::RunMigrations(ctx_, *db);
    db->Exec(ctx_, "DROP TABLE work_logs");
  }
  // Leaving write-ahead logging folds a possible log into the main file, so the bytes of that
  // single file are the complete database, already without work_logs.
  lacking = made("lacking.db", "PRAGMA journal_mode = DELETE;");
  // In a database without tables the first table of the list is the first one missed, so this is
  // the name the error must carry.
  const std::string first = SQLiteMigrationTables(latest).front();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  } cases[] = {
      {"a line of text", {{"db/tamrel.db", "not a database\n"}, {"data/uploads/new.txt", upload}},
       "backup entry db/tamrel.db is not a usable SQLite database: sqlite quick_check: file is not a "
       "database"},
      {"no database at all", {{"data/uploads/new.txt", upload}},
       "backup entry db/tamrel.db is not a usable SQLite database: open sqlite copy: unable to open "
       "database file"},
      {"a database without tables", {{"db/tamrel.db", empty}, {"data/uploads/new.txt", upload}},
       fmt::format("backup entry db/tamrel.db is not a usable SQLite database: it has no table {}, which "
                   "migration {} has",
                   first, latest)},
      {"a database that lost a table", {{"db/tamrel.db", lacking}},
       fmt::format("backup entry db/tamrel.db is not a usable SQLite database: it has no table work_logs, "
                   "which migration {} has",
                   latest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = NewManifest("sqlite");
    // Sizes and checksums are right in all four cases, so the archive checks pass and the refusal
    // can only come from the look at the unpacked database.
    for (const auto& [name, body] : c.entries) m.files.push_back(Listed(name, body));
    std::string file = Craft(dir_ / "nodb.tar.gz", c.entries, m);
    EXPECT_EQ(Refusal([&] { Restore(ctx_, cfg_, file, "", false, false); }), c.want);
    // Compared byte for byte, but inside EXPECT_TRUE, so that a failure prints the short message
    // and not two binary files.
    EXPECT_TRUE(ReadFile(dir_ / "data/tamrel.db") == live) << "the live database changed";
    EXPECT_TRUE(fs::exists(dir_ / "data/tamrel.db-wal"));
    EXPECT_TRUE(fs::exists(dir_ / "data/tamrel.db-shm"));
    EXPECT_EQ(ReadFile(dir_ / "data/uploads/old.txt"), "old upload");
    EXPECT_FALSE(fs::exists(dir_ / "data/uploads/new.txt"));
    EXPECT_EQ(Leftovers("before-restore-", dir_ / "data"), std::vector<std::string>{});
    EXPECT_EQ(Leftovers("restore-", dir_ / "data/backups"), std::vector<std::string>{});
  }
}

// The room a restore asks for grows with what it writes: a small installation can take
// a small backup back, and a large restore still keeps a tenth of its size free.
TEST(RestoreSpaceTest, WhatMustStayFreeGrowsWithTheRestore) {
  // The margin is the larger of 64 MiB and a tenth of what is written; the two meet at 640 MiB.
  // Writing 10 GiB must leave 1 GiB, so 11 GiB free is just enough and one more byte is refused.
  constexpr uint64_t M = uint64_t{1} << 20, G = uint64_t{1} << 30;
  struct Case {
    uint64_t free, needed;
    bool ok;
  } cases[] = {
      {299 * M, 2 * M, true},               // a 2 MiB backup on a 300 MB file system
      {66 * M, 2 * M, true},                // exactly the 64 MiB margin left
      {66 * M, 2 * M + 1, false},
      {11 * G, 10 * G, true},               // a tenth stays beyond 640 MiB
      {11 * G, 10 * G + 1, false},
      {G + 64 * M, 0, true},                // nothing to write, the margin alone
      {63 * M, 0, false},                   // already too full for any restore
      {2 * G, 5 * G, false},                // more than is free at all
      {~uint64_t{0}, ~uint64_t{0} - 1, false},  // no overflow in the arithmetic
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leavesEnoughSpace(c.free, c.needed), c.ok) << c.free << " " << c.needed;
  }
  tamrel::testing::TempDir dir;
  // No ordinary disk has 2^60 bytes free. That is 2^40 = 1099511627776 MiB; a tenth would be
  // 109951162777.6, which the message rounds up to 109951162778. The free space in the middle
  // differs between machines, so only the beginning and the end are compared.
  std::string err = Refusal([&] { checkFreeSpace(dir.path().string(), uint64_t{1} << 60); });
  EXPECT_EQ(err.rfind("not enough free space to restore into " + dir.path().string() +
                          ": the backup's files need 1099511627776 MiB, ",
                      0),
            0u)
      << err;
  EXPECT_TRUE(EndsWith(err, " and 109951162778 MiB must stay free (a tenth of the files, at least 64 MiB)")) << err;
}

// A SQLite restore copies the database beside the installation's while the old one is
// only moved aside, so on one file system it needs the database's size twice.
TEST(RestoreSpaceTest, TheSQLiteCopyIsCountedWithTheUnpackedFiles) {
  tamrel::testing::TempDir dir;
  Manifest m;
  m.dialect = "sqlite";
  m.files = {{"db/tamrel.db", 100, ""}, {"data/uploads/a.png", 50, ""}};
  const std::string work = dir.path().string();
  const std::string db = (dir.path() / "tamrel.db").string();
  using Needs = std::vector<std::pair<std::string, uint64_t>>;
  // Unpacking writes 100 + 50 bytes and the copy beside the installation's database another 100,
  // which makes 250. Both paths lie in one folder and so on one file system, so the needs are
  // added up into a single entry.
  EXPECT_EQ(restoreSpaceNeeds(m, work, db), (Needs{{work, 250}}));
  m.dialect = "postgres";  // dumped tables are imported into the server, not copied here
  m.files = {{"db/tables/users.jsonl", 100, ""}, {"data/uploads/a.png", 50, ""}};
  EXPECT_EQ(restoreSpaceNeeds(m, work, ""), (Needs{{work, 150}}));
}

// --- PostgreSQL and MariaDB ---

class ServerRestoreTest : public RestoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    const char* dsn = std::getenv(GetParam().env.c_str());
    // The skip returns from SetUp at once, before a lock or connection exists, but TearDown still
    // runs. That is why it tests db_ first.
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << GetParam().driver << " is not configured";
    // Taken before the connection is opened, because the server database is shared with other test
    // programs while these tests drop and empty its tables.
    lock_ = std::make_unique<orm::testing::ServerLock>(dsn);
    cfg_.database.driver = GetParam().driver;
    cfg_.database.dsn = dsn;
    db_ = sql::DB::Open(GetParam().driver, dsn);
    dialect_ = std::string(db_->dialect().Name());
  }
  void TearDown() override {
    if (db_) db_->Close();
    RestoreTest::TearDown();
  }

  // Drops everything and migrates to this program's newest version.
  void FreshSchema() {
    Ctx c;
    dropAllTables(c, *db_, *db_);
    database::RunMigrationsTo(c, *db_, database::LatestMigrationVersion(dialect_));
  }
  // The form code marks where a row comes from, "backup" or "live", so Codes can tell after a
  // restore whose rows are in the table.
  void Settings(int n, const std::string& code) {
    for (int i = 0; i < n; ++i)
      db_->Exec(ctx_, "INSERT INTO org_form_settings (org_id, form_code) VALUES (?, ?)", {i + 1, code});
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (const auto& r : db_->Query(ctx_, "SELECT form_code FROM org_form_settings ORDER BY id")) out.push_back(r.Text(0));
    return out;
  }

  // A backup of org_form_settings as it is now.
  std::string Backup() {
    fs::path dump = dir_ / "srcdb";
    fs::create_directories(dump);
    // Only this one table is dumped and listed. The number of rows that DumpTable returns goes
    // into the manifest, from where the summary's count of imported rows is checked later.
    int64_t n = DumpTable(ctx_, *db_, "org_form_settings", (dump / "org_form_settings.jsonl").string());
    Manifest m = NewManifest(dialect_);
    m.driver = GetParam().driver;
    m.tables = {{"org_form_settings", n}};
    Put(dir_ / "srcup/new.txt", "new upload");
    std::string file = (dir_ / "server.tar.gz").string();
    WriteArchive(file, {{dump.string(), "db"}, {(dir_ / "srcup").string(), "data/uploads"}}, m, "");
    fs::remove_all(dump);
    fs::remove_all(dir_ / "srcup");
    return file;
  }

  std::unique_ptr<orm::testing::ServerLock> lock_;
  std::unique_ptr<sql::DB> db_;
  std::string dialect_;
};

TEST_P(ServerRestoreTest, RestoresRowsIntoAnEmptyDatabaseAndRefusesAFullOne) {
  FreshSchema();
  Settings(3, "backup");
  std::string file = Backup();

  // The backup is already written, so the table can take other rows: two marked "live" against the
  // three in the archive. Count and code both show which side is there.
  db_->Exec(ctx_, "DELETE FROM org_form_settings");
  Settings(2, "live");
  EXPECT_EQ(Refusal([&] { Restore(ctx_, cfg_, file, "", false, false); }),
            "target database is not empty (table org_form_settings has 2 rows): use an empty "
            "database, or pass --force to overwrite");
  EXPECT_EQ(Codes(), (std::vector<std::string>{"live", "live"}));
  EXPECT_TRUE(fs::exists(dir_ / "data/uploads/old.txt"));

  RestoreResult r = Restore(ctx_, cfg_, file, "", true, false);
  // Three rows and none marked "live": with force the import replaces what the table held and does
  // not add to it.
  EXPECT_EQ(Codes(), (std::vector<std::string>{"backup", "backup", "backup"}));
  EXPECT_EQ(ReadFile(dir_ / "data/uploads/new.txt"), "new upload");
  EXPECT_NE(r.Describe().find("\n导入 1 张表, 共 3 行\n"), std::string::npos);

  // Into an empty schema: the migrations come first, then the rows.
  for (const auto& a : Leftovers("before-restore-", dir_ / "data")) fs::remove_all(a);
  Ctx c;
  dropAllTables(c, *db_, *db_);
  Restore(ctx_, cfg_, file, "", false, false);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"backup", "backup", "backup"}));
  // Rows imported with their ids do not move a PostgreSQL sequence, so the restore has to set it.
  // After ids 1 to 3 the next insert must get 4. The MAX looks at backup rows only, so it makes no
  // difference which argument is evaluated first.
  if (dialect_ == "postgres") {
    EXPECT_EQ(db_->Insert(ctx_, "INSERT INTO org_form_settings (org_id, form_code) VALUES (9, 'next')"),
              db_->QueryRow(ctx_, "SELECT MAX(id) FROM org_form_settings WHERE form_code = 'backup'")->Int64(0) + 1);
  }
}

TEST_P(ServerRestoreTest, NewerTargetSchemaNeedsReplaceSchema) {
  FreshSchema();
  Settings(2, "backup");
  std::string file = Backup();
  // The backup now claims an older schema than the target's.
  {
    auto m = NewManifest(dialect_);
    int64_t v = m.migration_version;
    // Recording a version five above the newest one makes the target look as if a later program
    // had migrated it, with no need for such a migration.
    db_->Exec(ctx_, "INSERT INTO schema_migrations (version) VALUES (?)", {v + 5});
    // force is given and still does not help: it permits overwriting rows, not going back to an
    // older schema.
    EXPECT_EQ(Refusal([&] { Restore(ctx_, cfg_, file, "", true, false); }),
              fmt::format("target database schema (migration {}) is newer than the backup (migration "
                          "{}): restore into an empty database",
                          v + 5, v));
  }
  Restore(ctx_, cfg_, file, "", false, true);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"backup", "backup"}));
  // The made-up version is gone too, so the tables were dropped and built again up to the backup's
  // migration, not just emptied.
  EXPECT_EQ(database::AppliedMigrationVersion(ctx_, *db_), NewManifest(dialect_).migration_version);
}

TEST_P(ServerRestoreTest, AFailureBeforeTheCommitLeavesTheDatabaseAsItWas) {
  FreshSchema();
  Settings(2, "backup");
  std::string file = Backup();
  db_->Exec(ctx_, "DELETE FROM org_form_settings");
  Settings(1, "live");
  // At both points the rows have been imported but not committed, so the database's own rollback
  // has to bring the live row back.
  for (std::string point : {"stage data/uploads", "commit"}) {
    SCOPED_TRACE(point);
    restoreFaultForTest = [&](std::string_view p) {
      if (p == point) throw Error("induced failure");
    };
    std::string err = Refusal([&] { Restore(ctx_, cfg_, file, "", true, false); });
    restoreFaultForTest = nullptr;
    EXPECT_TRUE(EndsWith(err, "induced failure; 已还原为恢复前的数据")) << err;
    EXPECT_EQ(Codes(), (std::vector<std::string>{"live"}));
    EXPECT_EQ(ReadFile(dir_ / "data/uploads/old.txt"), "old upload");
    EXPECT_EQ(Leftovers("before-restore-", dir_ / "data"), std::vector<std::string>{});
    // The import had set PostgreSQL's sequence to the backup's ids, below the live row's.
    int64_t max = db_->QueryRow(ctx_, "SELECT MAX(id) FROM org_form_settings")->Int64(0);
    EXPECT_GT(db_->Insert(ctx_, "INSERT INTO org_form_settings (org_id, form_code) VALUES (9, 'next')"), max);
    // Removes the probe row so that the next round again finds just the one live row.
    db_->Exec(ctx_, "DELETE FROM org_form_settings WHERE form_code = 'next'");
  }
  // With --replace-schema PostgreSQL still takes everything back; MySQL cannot bring
  // dropped tables back, and the text says so rather than claim a full undo.
  restoreFaultForTest = [&](std::string_view p) {
    if (p == "commit") throw Error("induced failure");
  };
  // Here the tables themselves are dropped and rebuilt. PostgreSQL can undo that within a
  // transaction, while MySQL commits at each such statement, hence the two expectations below.
  std::string err = Refusal([&] { Restore(ctx_, cfg_, file, "", false, true); });
  restoreFaultForTest = nullptr;
  if (dialect_ == "postgres") {
    EXPECT_TRUE(EndsWith(err, "induced failure; 已还原为恢复前的数据")) << err;
    EXPECT_EQ(Codes(), (std::vector<std::string>{"live"}));
  } else {
    EXPECT_NE(err.find("induced failure; 文件已还原为恢复前的数据,但数据库无法回滚"), std::string::npos) << err;
    // The leading semicolon matters: the partial message contains the same words after "文件", so
    // searching without it would match there as well.
    EXPECT_EQ(err.find("; 已还原为恢复前的数据"), std::string::npos) << err;
  }
  EXPECT_EQ(ReadFile(dir_ / "data/uploads/old.txt"), "old upload");
}

// Each test runs once per server and carries the driver's name. The second value names the
// environment variable that SetUp reads the DSN from.
INSTANTIATE_TEST_SUITE_P(Servers, ServerRestoreTest,
                         ::testing::Values(Backend{"postgres", "TAMREL_TEST_PG_DSN"},
                                           Backend{"mysql", "TAMREL_TEST_MYSQL_DSN"}),
                         [](const auto& info) { return info.param.driver; });

// --- a whole installation, every table, on every back end ---

class InstallationRoundTripTest : public RestoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    // An empty variable name stands for SQLite, which needs no server: the database file set by
    // the base fixture is used and no lock is taken.
    if (!GetParam().env.empty()) {
      const char* dsn = std::getenv(GetParam().env.c_str());
      if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << GetParam().driver << " is not configured";
      lock_ = std::make_unique<orm::testing::ServerLock>(dsn);
      cfg_.database.driver = GetParam().driver;
      cfg_.database.dsn = dsn;
    }
    Open();
  }
  void TearDown() override {
    if (db_) db_->Close();
    RestoreTest::TearDown();
  }
  void Open() { db_ = database::Connect(cfg_); }
  std::string dialect() const { return std::string(db_->dialect().Name()); }

  // One value per column type, different in every row, so that unique keys hold and
  // every kind of cell (text needing escapes, bytes that are not UTF-8, decimals, points
  // in time with a fraction) goes through the dump.
  static sql::Value Sample(const sql::ColumnInfo& c, int row, bool sqlite) {
    // The type name is compared in lower case, since the back ends spell types differently, and
    // the order of the tests counts: "tinyint(1)" also contains "int" and "datetime" also contains
    // "date", so the narrower cases come first.
    std::string t;
    for (char ch : c.type) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
    if (has("bool") || t == "tinyint(1)") return sql::Value(row % 2 == 1);
    // Integer columns take the row number, so ids and columns that refer to other tables hold 1
    // and 2 throughout and fit together.
    if (has("int")) return sql::Value(int64_t{row});
    if (has("numeric") || has("decimal")) return sql::Value(std::to_string(row) + ".25");
    if (has("double") || has("real") || has("float")) return sql::Value(row + 0.5);
    if (has("timestamp") || has("datetime")) {
      if (sqlite) return sql::Value(fmt::format("2024-03-0{} 08:30:00.5", row));
      // Each row lies a day, 86400000 ms, after the one before, and the value ends in half a
      // second so that a fraction has to survive the dump.
      return sql::Value(sql::Time(std::chrono::milliseconds(1709281800500 + row * 86400000LL)));
    }
    if (has("date")) return sql::Value(fmt::format("2024-03-0{}", row));
    if (has("blob") || has("bytea") || has("binary")) {
      // The explicit length of 2 keeps the zero byte, at which a plain C string would end. The
      // row's digit after it makes the value unique.
      return sql::Value(sql::Blob{std::string("\xff\x00", 2) + char('0' + row)});
    }
    if (has("json")) return sql::Value(fmt::format("{{\"n\":{}}}", row));
    // Short columns (varchar(4), say) take the row number alone.
    size_t open = t.find('(');
    // atoi stops at the closing bracket, so varchar(4) gives 4 and the column gets just "1" or
    // "2". The longer sample below has five characters, seven bytes in UTF-8, and fits from a
    // length of 8.
    if (has("char") && open != std::string::npos && std::atoi(t.c_str() + open + 1) < 8) {
      return sql::Value(std::to_string(row));
    }
    return sql::Value(fmt::format("值<{}>&", row));
  }

  // Two rows in every table but schema_migrations, every column but the generated ones
  // given a value.
  void FillEveryTable() {
    const bool sqlite = db_->dialect().kind() == sql::Dialect::Kind::kSqlite;
    for (const auto& table : DataTables(ctx_, *db_)) {
      sql::Columns cols;
      std::vector<std::vector<sql::Value>> rows(2);
      for (const auto& c : sql::ListColumns(ctx_, *db_, table)) {
        // A database computes these columns itself and refuses a value for them; Contents still
        // reads them back, so they are compared after the restore.
        if (c.generated) continue;
        cols.push_back(c.name);
        for (int r = 0; r < 2; ++r) rows[r].push_back(Sample(c, r + 1, sqlite));
      }
      db_->InsertBatch(ctx_, table, cols, rows);
    }
  }

  // Every row of every table, each cell as the dump writes it, generated columns included.
  std::map<std::string, std::vector<std::string>> Contents() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& table : DataTables(ctx_, *db_)) {
      std::string order;
      auto cols = sql::ListColumns(ctx_, *db_, table);
      // Sorts by every column position, "1, 2, 3" for three columns, so the order depends on the
      // contents alone and needs no knowledge of each table's key.
      for (size_t i = 0; i < cols.size(); ++i) order += (i ? ", " : "") + std::to_string(i + 1);
      // Creates the entry before any row is read, so a table without rows still counts in the
      // comparison.
      auto& lines = out[table];
      const std::string q = "SELECT * FROM " + QuoteIdent(*db_, table) + " ORDER BY " + order;
      for (const sql::Row& r : db_->Query(ctx_, q)) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) line += (i ? "," : "") + EncodeValue(r.At(i));
        lines.push_back(line);
      }
    }
    return out;
  }

  std::unique_ptr<orm::testing::ServerLock> lock_;
  std::unique_ptr<sql::DB> db_;
};

TEST_P(InstallationRoundTripTest, BackupOfEveryTableRestoresIntoAnEmptyDatabaseRowForRow) {
  Ctx c;
  // As the server leaves it: every migration, then the record descriptors. A server
  // database that an earlier test left at the newest migration is only emptied (the
  // migrations take seconds on MariaDB).
  // Tables that other test programs made in the shared server database are no
  // installation's and go.
  const bool server = !GetParam().env.empty();
  if (server &&
      database::AppliedMigrationVersion(c, *db_) == database::LatestMigrationVersion(dialect())) {
    // Tables that belong to a model are emptied and the rest dropped. DataTables leaves
    // schema_migrations out, so the recorded version survives and RunMigrations below has nothing
    // to repeat.
    std::set<std::string> own;
    for (const orm::TableDesc* t : database::AllModels()) own.insert(t->name());
    for (const auto& t : DataTables(c, *db_)) {
      db_->Exec(c, (own.count(t) ? "DELETE FROM " : "DROP TABLE ") + QuoteIdent(*db_, t));
    }
  } else if (server) {
    dropAllTables(c, *db_, *db_);
  }
  database::RunMigrations(c, *db_);
  database::AutoMigrate(c, *db_);
  FillEveryTable();
  const auto before = Contents();
  // Guards the final comparison: two empty or nearly empty maps would also be equal and prove
  // nothing.
  ASSERT_GT(before.size(), 40u);
  for (const auto& [table, rows] : before) EXPECT_EQ(rows.size(), 2u) << table;
  for (const char* t : {"materials", "work_logs", "material_docs", "aggregate_reports"}) {
    ASSERT_EQ(before.count(t), 1u) << t;
  }

  cfg_.backup.targets = {config::BackupTarget{}};
  cfg_.backup.targets[0].type = "local";
  cfg_.backup.targets[0].path = (dir_ / "out").string();
  std::string file;
  {
    // The service works on *db_, so it lives in a block of its own and is gone before the
    // connection is closed and released below.
    Service service(*db_, cfg_);
    backup::Run run = service.Run(c, "cli");
    ASSERT_EQ(run.status, "success") << run.error;
    file = (dir_ / "out" / run.file).string();
  }

  // An empty database: a new SQLite file, every table dropped on the servers.
  if (GetParam().env.empty()) {
    db_->Close();
    db_.reset();
    // The companions go with the main file, since a log left behind could be taken for the new
    // database's. Removing a file that does not exist is no error here.
    for (const char* tail : {"", "-wal", "-shm"}) fs::remove(cfg_.database.dsn + tail);
  } else {
    // Dropping needs the connection, so it comes before Close; the restore then meets a server
    // without tables and must run the migrations itself before importing.
    dropAllTables(c, *db_, *db_);
    db_->Close();
    db_.reset();
  }
  Restore(ctx_, cfg_, file, "", false, false);
  Open();
  // Compares table names, number of rows and every encoded cell through a fresh connection, so a
  // lost table, a changed fraction or a damaged byte would each show.
  EXPECT_EQ(Contents(), before);
}

// Runs the round trip for every back end the shared test helper lists; those that name an
// environment variable are skipped while it is unset.
INSTANTIATE_TEST_SUITE_P(Backends, InstallationRoundTripTest,
                         ::testing::ValuesIn(orm::testing::Backends()),
                         [](const auto& info) { return orm::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::backup
