/*
 * Tests the backup's database part from single cells up to whole tables. Cell tests encode and
 * decode values without a database; the SQLite tests copy a live file and hand damaged ones to the
 * check; the fixture tests run on the back ends that the test helpers list. A fixture test builds
 * its tables, writes or dumps JSON-lines files into its own temporary directory, then imports them
 * inside a transaction, because a failed import relies on the rollback to leave the tables as they
 * were. Failures are compared as text through Refusal, where an empty string stands for no error.
 */
#include "internal/backup/dump.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/config/config.hpp"
#include "internal/database/testing.hpp"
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

// Replaces any earlier file at the path. The stream is a temporary, so it is flushed and closed
// when the statement ends and the importer can read the whole body at once; binary mode keeps the
// bytes and line feeds as given.
void Put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// The process id, tag and test name keep directories of different runs and tests apart, and
// whatever an earlier run left under the same name is removed first. The name of a parameterized
// test contains a slash, so the path then gains a level, which create_directories makes as well.
fs::path TempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() /
           ("tamrel-dump-" + std::to_string(::getpid()) + "-" + tag + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Takes milliseconds since the Unix epoch, so At(1709281800000) is 2024-03-01T08:30:00Z.
sql::Time At(int64_t ms) { return sql::Time(std::chrono::milliseconds(ms)); }

// The type alone does not decide the form: a blob whose bytes are valid UTF-8 goes out as a plain
// string, while ff 00 01 is not UTF-8 and becomes base64 "/wAB". The unsigned case lies beyond the
// signed 64-bit range and must still keep all its digits. Fractions of a second appear only when
// there are some, without trailing zeros.
TEST(DumpValueTest, EncodesEachKindOfCell) {
  struct Case {
    sql::Value in;
    std::string out;
  } cases[] = {
      {sql::Value(), "null"},
      {sql::Value(int64_t{42}), "42"},
      {sql::Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {sql::Value(2.5), "2.5"},
      {sql::Value(true), "true"},
      {sql::Value("a<b>&c\"\n"), R"("a\u003cb\u003e\u0026c\"\n")"},
      {sql::Value(sql::Blob{"中文"}), "\"中文\""},
      {sql::Value(sql::Blob{std::string("\xff\x00\x01", 3)}), R"({"$b":"/wAB"})"},
      {sql::Value(At(1709281800000)), R"({"$t":"2024-03-01T08:30:00Z"})"},
      {sql::Value(At(1709281800500)), R"({"$t":"2024-03-01T08:30:00.5Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeValue(c.in), c.out);
}

// The integer cases sit on the border: the lowest int64 still fits, while 9223372036854775808 is
// one above the highest and stays text. "42.50" keeps its last zero and "1e3" its exponent for the
// same reason. The offset case is 08:30 at +08:00, so eight hours come off to reach UTC. When an
// object holds both keys, "$t" wins over "$b".
TEST(DumpValueTest, DecodesNumbersAsIntegersOrTheirText) {
  struct Case {
    std::string in;
    sql::Value out;
  } cases[] = {
      {"42", sql::Value(int64_t{42})},
      {"-9223372036854775808", sql::Value(std::numeric_limits<int64_t>::min())},
      {"42.50", sql::Value("42.50")},
      {"1e3", sql::Value("1e3")},
      {"9223372036854775808", sql::Value("9223372036854775808")},
      {"\"x\\u003cy\"", sql::Value("x<y")},
      {"true", sql::Value(true)},
      {"null", sql::Value()},
      {R"({"$b":"/wAB"})", sql::Value(sql::Blob{std::string("\xff\x00\x01", 3)})},
      {R"({"$t":"2024-03-01T08:30:00.5+08:00"})", sql::Value(At(1709281800500 - 8 * 3600000))},
      {R"({"$b":"AA==","$t":"2024-03-01T00:00:00Z"})", sql::Value(At(1709251200000))},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeValue(c.in), c.out) << c.in;
}

// The message lists the keys sorted, a before x, although the input has x first. For bad base64
// and a bad time only the refusal counts, not its wording.
TEST(DumpValueTest, RefusesObjectsItCannotRead) {
  EXPECT_EQ(Refusal([] { DecodeValue(R"({"x":1,"a":"b"})"); }), "unexpected object value map[a:b x:1]");
  EXPECT_NE(Refusal([] { DecodeValue(R"({"$b":"*not base64*"})"); }), "");
  EXPECT_NE(Refusal([] { DecodeValue(R"({"$t":"yesterday"})"); }), "");
}

TEST(DumpSQLiteTest, CopiesAWalDatabaseAndChecksTheCopy) {
  auto dir = TempDir("sqlite");
  config::Config cfg;
  cfg.database.driver = "sqlite";
  cfg.database.dsn = (dir / "live.db").string();
  auto db = sql::DB::Open("sqlite", cfg.database.dsn);
  Ctx ctx;
  db->Exec(ctx, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  for (int i = 0; i < 30; ++i) db->Exec(ctx, "INSERT INTO notes (body) VALUES (?)", {"n" + std::to_string(i)});

  std::string target = (dir / "staging/tamrel.db").string();
  fs::create_directories(dir / "staging");
  DumpSQLite(ctx, *db, cfg, target);
  // The copy is whole without the live file's -wal, and sqlite3 itself finds it sound.
  auto r = tamrel::testing::RunCommand("sqlite3 " + tamrel::testing::ShellQuote(target) +
                                       " 'PRAGMA integrity_check; SELECT count(*) FROM notes;'");
  EXPECT_EQ(r.out, "ok\n30\n");
  EXPECT_FALSE(fs::exists(target + "-wal"));
  // The target must be new: a second copy onto it is refused.
  EXPECT_NE(Refusal([&] { DumpSQLite(ctx, *db, cfg, target); }).find("vacuum into: "), std::string::npos);

  // SQLite reads the header of a file only when a statement first needs it, so 8192 bytes of junk
  // still open and fail in the check, under the quick_check prefix. A missing file fails on
  // opening instead, and the read-only open must not create it.
  Put(dir / "junk.db", std::string(8192, 'x'));
  EXPECT_EQ(Refusal([&] { CheckSQLiteFile((dir / "junk.db").string()); }).rfind("sqlite quick_check: ", 0), 0u);
  EXPECT_EQ(Refusal([&] { CheckSQLiteFile((dir / "none.db").string()); }).rfind("open sqlite copy: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  fs::remove_all(dir);
}

TEST(DumpSQLiteTest, QuickCheckAnswerOtherThanOkIsTheMessage) {
  auto dir = TempDir("corrupt");
  std::string path = (dir / "c.db").string();
  // Cell pointers of a b-tree page overwritten: the file opens, but quick_check reports
  // the damage as its first line instead of "ok".
  auto r = tamrel::testing::RunCommand(
      "sqlite3 " + tamrel::testing::ShellQuote(path) +
      " \"PRAGMA page_size=4096; CREATE TABLE t(a TEXT); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL"
      " SELECT x+1 FROM c WHERE x<2000) INSERT INTO t SELECT printf('row %d xxxxxxxxxxxxxxxxxxxx', x)"
      " FROM c;\" && printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=" +
      tamrel::testing::ShellQuote(path) + " bs=1 seek=12296 conv=notrunc 2>/dev/null");
  // The write lands at 12296 = 3 * 4096 + 8. Pages count from 1, so this is page 4, just past the
  // 8-byte header of a leaf page, where its array of 2-byte cell pointers begins. Eight bytes of
  // 0xff turn the pointers of cells 0 to 3 into 65535, far outside the page, and the expected
  // message names the last of them, cell 3. Changing the page size or the row text would move the
  // damage.
  ASSERT_EQ(r.status, 0);
  std::string err = Refusal([&] { CheckSQLiteFile(path); });
  EXPECT_EQ(err.rfind("sqlite quick_check: *** in database main ***\nOn tree page 4 cell 3: Offset 65535", 0), 0u)
      << err;
  fs::remove_all(dir);
}

// The table has a row, yet neither a list entry nor a file may come of it.
TEST(DumpTablesAloneTest, SchemaMigrationsAloneGivesAnEmptyDump) {
  auto dir = TempDir("empty");
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  db->Exec(ctx, "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY)");
  db->Exec(ctx, "INSERT INTO schema_migrations VALUES (1)");
  EXPECT_TRUE(DumpTables(ctx, *db, dir.string()).empty());
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

// --- table dumps on every back end ---

class DumpTablesTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Creates three of the five tables named to OpenEmpty; dump_serial and dump_gen are made by the
  // tests that need them.
  void SetUp() override {
    db_ = orm::testing::OpenEmpty(GetParam(), {"dump_items", "dump_empty", "Dump_Upper", "dump_serial", "dump_gen"});
    // Skipping returns before dir_ is set, which is why TearDown looks for an empty path before it
    // removes anything.
    if (!db_) GTEST_SKIP() << GetParam().driver << " is not configured";
    dir_ = TempDir(GetParam().driver);
    auto k = db_->dialect().kind();
    using K = sql::Dialect::Kind;
    // SQLite keeps the amount as TEXT, since a numeric column there would turn "1.50" into the
    // number 1.5. DATETIME(6) in the MySQL form holds the half seconds that the round-trip rows
    // carry.
    std::string items =
        k == K::kSqlite ? "CREATE TABLE dump_items (id INTEGER PRIMARY KEY, name TEXT, amount TEXT, data BLOB, at TEXT)"
        : k == K::kPostgres
            ? "CREATE TABLE dump_items (id BIGINT PRIMARY KEY, name VARCHAR(100), amount NUMERIC(18,2), "
              "data BYTEA, at TIMESTAMPTZ)"
            : "CREATE TABLE dump_items (id BIGINT PRIMARY KEY, name VARCHAR(100), amount DECIMAL(18,2), "
              "data LONGBLOB, at DATETIME(6))";
    db_->Exec(ctx_, items);
    db_->Exec(ctx_, "CREATE TABLE dump_empty (id BIGINT PRIMARY KEY, v VARCHAR(10))");
    // Quoted because PostgreSQL folds an unquoted name to lower case, and the ordering test needs
    // the capital D.
    db_->Exec(ctx_, "CREATE TABLE " + db_->dialect().QuoteIdent("Dump_Upper") + " (v VARCHAR(10))");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Sorted by id so that rows read before and after an import can be compared by index; the table
  // must have an id column.
  sql::Rows All(const std::string& t) {
    return db_->Query(ctx_, "SELECT * FROM " + db_->dialect().QuoteIdent(t) + " ORDER BY id");
  }

  Ctx ctx_;
  orm::testing::TestDatabase db_;
  fs::path dir_;
};

TEST_P(DumpTablesTest, RoundTripsEveryValueInBatchesOf200) {
  std::vector<std::vector<sql::Value>> rows;
  for (int i = 1; i <= 450; ++i) {
    // Every seventh name is NULL, the others mix Chinese text with characters that JSON output
    // escapes. Odd ids get bytes that are not UTF-8, even ids plain text, so both blob forms occur
    // in one file. Row 1, for instance, has amount "1.50" and, outside SQLite, the time
    // 08:30:00.5.
    rows.push_back({int64_t{i}, i % 7 == 0 ? sql::Value() : sql::Value("名称<" + std::to_string(i) + ">&"),
                    sql::Value(std::to_string(i) + ".50"),
                    sql::Value(sql::Blob{i % 2 ? std::string("\xff\xfe\x00", 3) : std::string("utf8 ok")}),
                    db_->dialect().kind() == sql::Dialect::Kind::kSqlite
                        ? sql::Value("2024-03-01 08:30:00")
                        : sql::Value(At(1709281800000 + i * 500))});
  }
  db_->InsertBatch(ctx_, "dump_items", {"id", "name", "amount", "data", "at"}, rows);
  sql::Rows before = All("dump_items");

  auto path = (dir_ / "dump_items.jsonl").string();
  EXPECT_EQ(DumpTable(ctx_, *db_, "dump_items", path), 450);
  std::string text = ReadFile(path);
  // 450 rows and the header line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 451);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"table":"dump_items","columns":["id","name","amount","data","at"]})");
  EXPECT_NE(text.find("\\u003c"), std::string::npos);
  // Base64 of the bytes ff fe 00 that the odd rows hold.
  EXPECT_NE(text.find(R"({"$b":"//4A"})"), std::string::npos);
  EXPECT_EQ(DumpTable(ctx_, *db_, "dump_empty", (dir_ / "dump_empty.jsonl").string()), 0);
  EXPECT_EQ(ReadFile(dir_ / "dump_empty.jsonl"), R"({"table":"dump_empty","columns":["id","v"]})" "\n");

  // The import replaces what is there, and goes in as 200, 200 and 50 rows.
  db_->Exec(ctx_, "DELETE FROM dump_items WHERE id > 10");
  // The list gives this table 0 rows, so the stale row goes only if the import empties a table
  // even when its file has nothing to load. Ids 1 to 10 remain in dump_items and would clash with
  // the imported keys if that table were not emptied first.
  db_->Exec(ctx_, "INSERT INTO dump_empty (id, v) VALUES (1, 'stale')");
  std::vector<size_t> batches;
  // Records the row count of each INSERT. An exact match with three batches also shows that the
  // empty table caused no INSERT at all.
  db_->SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
    std::string s = f.Sql();
    if (s.rfind("INSERT", 0) == 0) batches.push_back(f.Rows());
  });
  db_->Transaction(ctx_, [&](sql::Tx& tx) {
    ImportTables(ctx_, tx, dir_.string(), {{"dump_empty", 0}, {"dump_items", 450}});
  });
  // The hook holds a reference to the local batches vector, so it is taken off once the import is
  // done.
  db_->SetStatementHook(nullptr);
  EXPECT_EQ(batches, (std::vector<size_t>{200, 200, 50}));
  sql::Rows after = All("dump_items");
  ASSERT_EQ(after.size(), before.size());
  // Cells are compared in their encoded form, the one the dump itself writes, so a difference
  // names the row and column in readable text.
  for (size_t i = 0; i < after.size(); ++i) {
    for (size_t c = 0; c < after[i].size(); ++c) {
      EXPECT_EQ(EncodeValue(after[i].At(c)), EncodeValue(before[i].At(c))) << "row " << i << " column " << c;
    }
  }
  // Index 1 is id 2, an even row: its blob travelled as a plain JSON string and must still come
  // back as bytes.
  EXPECT_EQ(after[1].Get<sql::Blob>("data").bytes, "utf8 ok");
  EXPECT_EQ(CountRows(ctx_, *db_, "dump_empty"), 0);
}

// In byte order the capital D (0x44) sorts before the small d (0x64), so Dump_Upper comes first; a
// case-insensitive collation would put it last.
TEST_P(DumpTablesTest, SnapshotDumpListsTablesInByteOrder) {
  db_->Exec(ctx_, "INSERT INTO dump_empty (id, v) VALUES (1, 'a'), (2, 'b')");
  auto tables = DumpTables(ctx_, *db_, dir_.string());
  std::vector<std::string> ours;
  for (const auto& t : tables) {
    // Other tables in the database are left out, so the expected list holds only what the fixture
    // created.
    if (t.name.rfind("dump_", 0) == 0 || t.name == "Dump_Upper") ours.push_back(t.name + ":" + std::to_string(t.rows));
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Dump_Upper:0", "dump_empty:2", "dump_items:0"}));
  for (const auto& t : tables) EXPECT_NE(t.name, "schema_migrations");
  EXPECT_EQ(ReadColumns((dir_ / "dump_empty.jsonl").string()), (std::vector<std::string>{"id", "v"}));
}

// Rows are counted from 1 after the header, so "[3]" in the second case is row 3. An empty
// expected error means that any refusal will do, as with the line cut off in the middle or the
// header that is not JSON.
TEST_P(DumpTablesTest, RefusesDamagedFilesNamingTheRow) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"table":"users","columns":["id","v"]})" "\n[1,\"a\"]\n", "header says table \"users\""},
      {R"({"table":"dump_empty","columns":["id","v"]})" "\n[1,\"a\"]\n[2,\"b\"]\n[3]\n",
       "row 3: 1 values for 2 columns"},
      {R"({"table":"dump_empty","columns":["id","v"]})" "\n[1,\"a\"]\n[2,\n", ""},
      {R"({"table":"dump_empty","columns":["id","v"]})" "\n[1,{\"q\":2}]\n", "row 1 column v: unexpected object value map[q:2]"},
      {"not json\n", ""},
  };
  for (const auto& c : cases) {
    Put(dir_ / "dump_empty.jsonl", c.body);
    std::string err = Refusal([&] {
      db_->Transaction(ctx_, [&](sql::Tx& tx) { ImportTable(ctx_, tx, "dump_empty", (dir_ / "dump_empty.jsonl").string()); });
    });
    if (c.error.empty()) {
      EXPECT_NE(err, "") << c.body;
    } else {
      EXPECT_EQ(err, c.error);
    }
    // The transaction rolls back when the import throws, so nothing may remain, and the next case
    // starts from an empty table.
    EXPECT_EQ(CountRows(ctx_, *db_, "dump_empty"), 0);
  }
  // This file is sound in itself; only the list disagrees with it. Comparing the counts is what
  // catches a dump that lost whole lines. The prefix with the table name comes from ImportTables,
  // as the errors above, from ImportTable called directly, have none.
  Put(dir_ / "dump_empty.jsonl", R"({"table":"dump_empty","columns":["id","v"]})" "\n[1,\"a\"]\n");
  EXPECT_EQ(Refusal([&] {
              db_->Transaction(ctx_, [&](sql::Tx& tx) {
                ImportTables(ctx_, tx, dir_.string(), {{"dump_empty", 2}});
              });
            }),
            "import table dump_empty: imported 1 rows, manifest says 2");
  EXPECT_EQ(CountRows(ctx_, *db_, "dump_empty"), 0);
}

TEST_P(DumpTablesTest, GeneratedColumnsStayOutOfTheDumpAndOldDumpsOfThemImport) {
  using K = sql::Dialect::Kind;
  auto k = db_->dialect().kind();
  // The shape of the code keys: NULL where the code is empty, unique otherwise.
  db_->Exec(ctx_, k == K::kSqlite
                      ? "CREATE TABLE dump_gen (id INTEGER PRIMARY KEY, code TEXT NOT NULL DEFAULT '', "
                        "uniq_code TEXT GENERATED ALWAYS AS (NULLIF(code, '')) VIRTUAL, note TEXT)"
                  : k == K::kPostgres
                      ? "CREATE TABLE dump_gen (id BIGINT PRIMARY KEY, code VARCHAR(64) NOT NULL DEFAULT '', "
                        "uniq_code VARCHAR(64) GENERATED ALWAYS AS (NULLIF(code, '')) STORED, note TEXT)"
                      : "CREATE TABLE dump_gen (id BIGINT PRIMARY KEY, code VARCHAR(64) NOT NULL DEFAULT '', "
                        "uniq_code VARCHAR(64) GENERATED ALWAYS AS (NULLIF(code, '')) VIRTUAL, note TEXT, "
                        "UNIQUE KEY (uniq_code))");
  // The dump can leave out a computed column only if the introspection marks it, so that is
  // checked on its own first.
  std::vector<std::string> generated;
  for (const auto& c : sql::ListColumns(ctx_, *db_, "dump_gen")) {
    if (c.generated) generated.push_back(c.name);
  }
  EXPECT_EQ(generated, std::vector<std::string>{"uniq_code"});
  db_->Exec(ctx_, "INSERT INTO dump_gen (id, code, note) VALUES (1, 'M-1', 'a'), (2, '', 'b'), (3, 'M-3', NULL)");
  sql::Rows before = All("dump_gen");

  const std::string path = (dir_ / "dump_gen.jsonl").string();
  EXPECT_EQ(DumpTable(ctx_, *db_, "dump_gen", path), 3);
  EXPECT_EQ(ReadFile(path), R"({"table":"dump_gen","columns":["id","code","note"]})" "\n"
                            R"([1,"M-1","a"])" "\n" R"([2,"","b"])" "\n" R"([3,"M-3",null])" "\n");
  // A dump of this program and one made while the dump still carried the computed column
  // both bring the rows back, the column computed again.
  const std::string old_dump = R"({"table":"dump_gen","columns":["id","code","uniq_code","note"]})" "\n"
                               R"([1,"M-1","M-1","a"])" "\n" R"([2,"",null,"b"])" "\n"
                               R"([3,"M-3","M-3",null])" "\n";
  // Both bodies are read into the list before the loop starts, so overwriting the file in the
  // first pass does not change what the second one writes. The second import can reuse ids 1 to 3
  // because ImportTables empties the table first. SELECT * includes uniq_code, so the comparison
  // also covers the recomputed values, NULL for row 2 among them.
  for (const std::string& body : {ReadFile(path), old_dump}) {
    Put(path, body);
    db_->Transaction(ctx_, [&](sql::Tx& tx) { ImportTables(ctx_, tx, dir_.string(), {{"dump_gen", 3}}); });
    sql::Rows after = All("dump_gen");
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      for (size_t c = 0; c < after[i].size(); ++c) {
        EXPECT_EQ(EncodeValue(after[i].At(c)), EncodeValue(before[i].At(c))) << body << "row " << i;
      }
    }
  }
}

TEST_P(DumpTablesTest, PostgresSequenceContinuesAfterTheImportedIds) {
  if (db_->dialect().kind() != sql::Dialect::Kind::kPostgres) GTEST_SKIP() << "PostgreSQL only";
  db_->Exec(ctx_, "CREATE TABLE dump_serial (id BIGSERIAL PRIMARY KEY, v TEXT)");
  std::string body = R"({"table":"dump_serial","columns":["id","v"]})" "\n";
  // The rows bring their own ids, and inserting explicit ids does not advance a BIGSERIAL
  // sequence. Without the reset after the import, the next insert would be given id 1 and clash
  // with an existing row.
  for (int i = 1; i <= 57; ++i) body += "[" + std::to_string(i) + ",\"x\"]\n";
  Put(dir_ / "dump_serial.jsonl", body);
  db_->Transaction(ctx_, [&](sql::Tx& tx) { ImportTables(ctx_, tx, dir_.string(), {{"dump_serial", 57}}); });
  EXPECT_EQ(db_->Insert(ctx_, "INSERT INTO dump_serial (v) VALUES ('new')"), 58);

  // An empty import has to take the sequence back down: after 58 was handed out, the next id is 1
  // again. ResetPGSequence may lower a sequence, unlike RaisePGSequences.
  Put(dir_ / "dump_serial.jsonl", R"({"table":"dump_serial","columns":["id","v"]})" "\n");
  db_->Transaction(ctx_, [&](sql::Tx& tx) { ImportTables(ctx_, tx, dir_.string(), {{"dump_serial", 0}}); });
  EXPECT_EQ(db_->Insert(ctx_, "INSERT INTO dump_serial (v) VALUES ('first')"), 1);
}

// Runs the fixture's tests once for each back end listed, with the back end's name as the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, DumpTablesTest, ::testing::ValuesIn(orm::testing::Backends()),
                         [](const auto& info) { return orm::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::backup
