/*
 * Tests the statement logger, the connection set-up and the SQLite back-fill of older rows. The
 * logger tests collect written lines through a sink owned by their fixture and compare raw JSON
 * text, so the order of members matters. The connection test works in a temporary folder, the
 * back-fill test on an in-memory database.
 */
#include "internal/database/database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/database/models.hpp"
#include "internal/database/statement_logger.hpp"
#include "internal/logger/logger.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::database {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class StatementLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    // The sink captured this fixture's address, so it must be gone before the fixture is
    // destroyed. The level goes back to info because tests change it for the whole process.
    logger::SetSink(nullptr);
    logger::Init("info");
  }
  // Passes a made-up duration instead of timing a real statement, which lets the threshold cases
  // be exact to the nanosecond.
  void Trace(nanoseconds elapsed, const Error* err, const Ctx& ctx = Ctx()) {
    sql::Args args{int64_t{7}};
    sql::StatementFetch fetch(sql::Dialect::Sqlite(), "SELECT * FROM users WHERE id = ?", args, 1);
    NewStatementLogger(milliseconds(200)).TraceElapsed(ctx, elapsed, fetch, err);
  }
  std::vector<std::string> lines_;
};

// The threshold is exclusive: exactly 200 ms writes nothing at info, 1 ns more writes a warning. A
// real failure is written however fast the statement was, while a missing record counts as no
// failure and appears at debug without its error text.
TEST_F(StatementLoggerTest, LevelsAndThreshold) {
  const Error not_found(orm::kErrRecordNotFound);
  const Error failed("no such table: users");
  struct Case {
    const char* level;
    nanoseconds elapsed;
    const Error* err;
    const char* want;  // the level written, or "" for no entry
  } cases[] = {
      {"info", milliseconds(1), nullptr, ""},
      {"info", milliseconds(1), &not_found, ""},
      {"debug", milliseconds(1), &not_found, "debug"},
      {"info", milliseconds(200), nullptr, ""},
      {"info", milliseconds(200) + nanoseconds(1), nullptr, "warning"},
      {"error", milliseconds(900), nullptr, ""},
      {"error", milliseconds(1), &failed, "error"},
      {"info", milliseconds(1), &failed, "error"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so lines of the previous case would spoil the count.
    lines_.clear();
    logger::Init(c.level);
    Trace(c.elapsed, c.err);
    if (*c.want == '\0') {
      EXPECT_TRUE(lines_.empty()) << c.level << " " << c.elapsed.count();
      continue;
    }
    ASSERT_EQ(lines_.size(), 1u) << c.level << " " << c.elapsed.count();
    // Searching backwards from position 0 can match at the start only, which makes this a prefix
    // test.
    EXPECT_EQ(lines_[0].rfind(std::string("{\"level\":\"") + c.want + "\"", 0), 0u) << lines_[0];
    EXPECT_EQ(lines_[0].find("record not found"), std::string::npos) << lines_[0];
  }
}

TEST_F(StatementLoggerTest, MemberOrder) {
  logger::Init("info");
  Ctx ctx;
  ctx.trace_id = "0123456789abcdef0123456789abcdef";
  const Error failed("no such table: users");
  Trace(milliseconds(1500), &failed, ctx);
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& l = lines_[0];
  // The cost is in seconds, so 1500 ms reads 1.5, and the argument 7 replaces the placeholder. The
  // text stops at the opening quote of the time, whose value differs on each run.
  const std::string head =
      R"({"level":"error","error":"no such table: users","traceId":"0123456789abcdef0123456789abcdef",)"
      R"("sql":"SELECT * FROM users WHERE id = 7","rows":1,"cost":1.5,"time":")";
  EXPECT_EQ(l.substr(0, head.size()), head);
  EXPECT_NE(l.find(R"(","msg":"SQL"})"), std::string::npos) << l;
  EXPECT_EQ(l.find("\"line\""), std::string::npos);
}

TEST_F(StatementLoggerTest, OwnEntriesCarryNoLineOrTrace) {
  logger::Init("info");
  auto sl = NewStatementLogger(milliseconds(200));
  sl.Warn("slow pool");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind(R"({"level":"warning","time":")", 0), 0u) << lines_[0];
  EXPECT_NE(lines_[0].find(R"("msg":"slow pool"})"), std::string::npos);
  EXPECT_EQ(lines_[0].find("\"line\""), std::string::npos);
}

// Colour goes around the value of the sql member alone. An escaped quote does not end that value,
// and text with no sql member or no closing quote comes back unchanged.
TEST(ColorizeTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"sql":"SELECT 1","rows":1})", "{\"sql\":\"\x1b[34mSELECT 1\x1b[0m\",\"rows\":1}"},
      {R"({"sql":"SELECT \"a\"","rows":1})",
       "{\"sql\":\"\x1b[34mSELECT \\\"a\\\"\x1b[0m\",\"rows\":1}"},
      {R"({"msg":"x"})", R"({"msg":"x"})"},
      {R"({"sql":"unclosed)", R"({"sql":"unclosed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(colorizeSQLValue(c.in), c.want) << c.in;
  int fds[2];
  // A pipe gives a valid descriptor that is no terminal; -1 covers an invalid one.
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(isTerminal(fds[1]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(isTerminal(-1));
}

TEST(ConnectTest, SqliteRelativePathAndPool) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tamrel-connect-" + std::to_string(getpid()));
  // The process id keeps parallel runs apart, but ids are reused, so leftovers of an earlier run
  // go first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  config::Config cfg;
  cfg.database.driver = "sqlite";
  cfg.database.dsn = "data/x.db";
  cfg.database.max_open_conns = 50;
  cfg.config_dir = dir.string();
  {
    // The inner scope closes the handle before the folder is removed.
    auto db = Connect(cfg);
    EXPECT_EQ(Dialect(*db), "sqlite");
    // The configuration asks for 50, yet SQLite must stay at one connection.
    EXPECT_EQ(db->pool_options().max_open, 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "x.db"));
    EXPECT_EQ(SQLitePath(cfg), (dir / "data" / "x.db").string());
  }
  cfg.database.dsn = ":memory:";
  EXPECT_NO_THROW(Connect(cfg));
  EXPECT_THROW(SQLitePath(cfg), Error);
  cfg.database.driver = "oracle";
  try {
    Connect(cfg);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unsupported database driver: \"oracle\"");
  }
  std::filesystem::remove_all(dir);
}

TEST(AutoMigrateTest, SqliteBackfillsNullsOfOlderRows) {
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  // An older users table whose name and status still allowed NULL.
  db->Exec(ctx,
           "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, code text, account text, "
           "name text, "
           "status text, updated_at datetime)");
  // Name, status and updated_at are left NULL here to give the migration something to fill or
  // leave.
  db->Exec(ctx, "INSERT INTO users (code, account) VALUES ('USR-1', 'a')");
  AutoMigrate(ctx, *db);
  // The old table has no must_change_password, so this query works only once AutoMigrate has added
  // the column.
  auto row = db->QueryRow(ctx, "SELECT name, status, updated_at, must_change_password FROM users");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Text(1), "enabled");
  EXPECT_TRUE(row->IsNull(2));  // the back-fill leaves updated_at alone
  EXPECT_EQ(row->Int64(3), 0);
  EXPECT_TRUE(orm::HasTable(ctx, *db, "attachments"));
  for (const orm::TableDesc* t : AllModels())
    EXPECT_TRUE(orm::HasTable(ctx, *db, t->name())) << t->name();
}

}  // namespace
}  // namespace tamrel::database
