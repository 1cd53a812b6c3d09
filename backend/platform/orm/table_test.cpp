/*
 * Checks how a struct's column mapping turns into SQL text and how field values pass to and from
 * database values. Two sample structs each build their table description once through a chain of
 * calls, and the tests read that shared description without opening a database. The first two
 * tests compare generated statements as text; the last sends values out through ToValue and back
 * in through FromValue.
 */
#include "platform/orm/table.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::orm {
namespace {

// Brings together field types that map differently. org_id is optional, so its expected column has
// no NOT NULL, while code, a plain string, gets NOT NULL DEFAULT ''.
struct Doc {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string code;
  std::string status;
  std::string form_code;
  int seq = 0;
  bool enabled = false;
  Decimal amount;
  std::string remark;
  LongText content;
  Time created_at, updated_at;

  // The static local is built on the first call and shared by later ones, so the returned
  // reference stays valid. Modifiers such as Index, Default and Size act on the column named by
  // the Col before them: Size(64) makes form_code varchar(64) on MySQL. Columns reach the DDL in
  // call order, so moving one changes the expected strings.
  static const Table<Doc>& Schema() {
    // clang-format off
    static const auto t = Table<Doc>("docs")
                              .Id(&Doc::id)
                              .Col("org_id", &Doc::org_id).Index()
                              .Col("code", &Doc::code).Unique("idx_docs_org_code")
                              .Col("status", &Doc::status).Default("'draft'")
                              .Col("form_code", &Doc::form_code).Size(64)
                              .Col("seq", &Doc::seq)
                              .Col("enabled", &Doc::enabled).Default("true")
                              .Col("amount", &Doc::amount)
                              .Col("remark", &Doc::remark).Text()
                              .Col("content", &Doc::content)
                              .Timestamps(&Doc::created_at, &Doc::updated_at);
    // clang-format on
    return t;
  }
};

// Has no Id column: PrimaryKey on two columns makes one key over both, in the order they are
// declared.
struct Link {
  uint64_t user_id = 0;
  uint64_t role_id = 0;
  static const Table<Link>& Schema() {
    // clang-format off
    static const auto t = Table<Link>("links")
                              .Col("user_id", &Link::user_id).PrimaryKey()
                              .Col("role_id", &Link::role_id).PrimaryKey();
    // clang-format on
    return t;
  }
};

// The DDL pins the column types, nullability and defaults of every dialect at once.
TEST(TableTest, CreateTableSqlPerDialect) {
  // The same Default comes out in each dialect's own form: true becomes 1 in SQLite and stays true
  // in the other two. On MySQL the text columns take (''), in parentheses, where the varchar ones
  // take a bare ''.
  struct Case {
    Dialect d;
    // Compared as a whole string, so quoting, spacing and column order count too.
    std::string want;
  } cases[] = {
      {Dialect::Sqlite(),
       "CREATE TABLE IF NOT EXISTS `docs` (`id` integer PRIMARY KEY AUTOINCREMENT,"
       "`org_id` integer,`code` text NOT NULL DEFAULT '',`status` text NOT NULL DEFAULT 'draft',"
       "`form_code` text NOT NULL DEFAULT '',`seq` integer NOT NULL DEFAULT 0,"
       "`enabled` integer NOT NULL DEFAULT 1,`amount` decimal(18,4) NOT NULL DEFAULT 0,"
       "`remark` text NOT NULL DEFAULT '',`content` text NOT NULL DEFAULT '',"
       "`created_at` datetime DEFAULT CURRENT_TIMESTAMP,"
       "`updated_at` datetime DEFAULT CURRENT_TIMESTAMP)"},
      {Dialect::Mysql(),
       "CREATE TABLE IF NOT EXISTS `docs` (`id` bigint unsigned NOT NULL AUTO_INCREMENT,"
       "`org_id` bigint unsigned,`code` varchar(255) NOT NULL DEFAULT '',"
       "`status` varchar(255) NOT NULL DEFAULT 'draft',`form_code` varchar(64) NOT NULL DEFAULT '',"
       "`seq` bigint NOT NULL DEFAULT 0,`enabled` boolean NOT NULL DEFAULT true,"
       "`amount` decimal(18,4) NOT NULL DEFAULT 0,`remark` text NOT NULL DEFAULT (''),"
       "`content` longtext NOT NULL DEFAULT (''),"
       "`created_at` datetime(3) DEFAULT CURRENT_TIMESTAMP(3),"
       "`updated_at` datetime(3) DEFAULT CURRENT_TIMESTAMP(3),PRIMARY KEY (`id`)) "
       "DEFAULT CHARSET=utf8mb4"},
      {Dialect::Postgres(),
       "CREATE TABLE IF NOT EXISTS \"docs\" (\"id\" bigserial,\"org_id\" bigint,"
       "\"code\" text NOT NULL DEFAULT '',\"status\" text NOT NULL DEFAULT 'draft',"
       "\"form_code\" varchar(64) NOT NULL DEFAULT '',\"seq\" bigint NOT NULL DEFAULT 0,"
       "\"enabled\" boolean NOT NULL DEFAULT true,\"amount\" decimal(18,4) NOT NULL DEFAULT 0,"
       "\"remark\" text NOT NULL DEFAULT '',\"content\" text NOT NULL DEFAULT '',"
       "\"created_at\" timestamptz DEFAULT CURRENT_TIMESTAMP,"
       "\"updated_at\" timestamptz DEFAULT CURRENT_TIMESTAMP,PRIMARY KEY (\"id\"))"},
  };
  for (const auto& c : cases) {
    // The loop goes on after a mismatch, so the dialect's name in the message tells which case
    // failed.
    EXPECT_EQ(Doc::Schema().CreateTableSql(c.d), c.want) << c.d.Name();
  }
}

TEST(TableTest, LinkTableKeyAndIndexes) {
  EXPECT_EQ(Link::Schema().CreateTableSql(Dialect::Sqlite()),
            "CREATE TABLE IF NOT EXISTS `links` (`user_id` integer NOT NULL DEFAULT 0,"
            "`role_id` integer NOT NULL DEFAULT 0,PRIMARY KEY (`user_id`,`role_id`))");
  // Unlike the SQLite text above, the PostgreSQL key columns carry no DEFAULT 0, so an insert that
  // omits one fails there instead of storing 0.
  EXPECT_EQ(Link::Schema().CreateTableSql(Dialect::Postgres()),
            "CREATE TABLE IF NOT EXISTS \"links\" (\"user_id\" bigint NOT NULL,"
            "\"role_id\" bigint NOT NULL,PRIMARY KEY (\"user_id\",\"role_id\"))");
  // The key was not set through Id, so there is no automatic id and the answer is a null pointer.
  EXPECT_EQ(Link::Schema().AutoId(), nullptr);

  const auto& ix = Doc::Schema().indexes();
  // An assertion rather than an expectation, because ix[0] and ix[1] are read below.
  ASSERT_EQ(ix.size(), 2u);
  // Index() was given no name, so it is built from table and column: docs and org_id give
  // idx_docs_org_id.
  EXPECT_EQ(ix[0].name, "idx_docs_org_id");
  EXPECT_FALSE(ix[0].unique);
  // The name passed to Unique is used as it stands, and the index covers code alone.
  EXPECT_EQ(Doc::Schema().CreateIndexSql(Dialect::Sqlite(), ix[1]),
            "CREATE UNIQUE INDEX IF NOT EXISTS `idx_docs_org_code` ON `docs` (`code`)");
  // MySQL has no IF NOT EXISTS for indexes.
  EXPECT_EQ(Doc::Schema().CreateIndexSql(Dialect::Mysql(), ix[0]),
            "CREATE INDEX `idx_docs_org_id` ON `docs` (`org_id`)");
}

TEST(TableTest, ValuesRoundTripThroughColumns) {
  Doc d;
  d.org_id = 7;
  d.amount = Decimal::Parse("1.5000");
  d.content = "long";
  const auto& t = Doc::Schema();
  // An optional that holds a value converts to the plain value, not to a wrapper.
  EXPECT_EQ(ToValue(&d, t.Get("org_id")), sql::Value(uint64_t{7}));
  // Decimals travel as text without trailing zeros; unset times as NULL.
  EXPECT_EQ(ToValue(&d, t.Get("amount")), sql::Value("1.5"));
  EXPECT_TRUE(ToValue(&d, t.Get("created_at")).IsNull());

  Doc r;
  FromValue(&r, t.Get("amount"), sql::Value(2.25));  // SQLite hands fractions back as doubles
  EXPECT_EQ(r.amount.ToString(), "2.25");
  // Fourteen digits before the point and four after fill decimal(18,4) exactly. A double keeps
  // only about 15 to 17 significant digits, so this value survives only if the text is parsed
  // directly.
  FromValue(&r, t.Get("amount"), sql::Value("12345678901234.5678"));
  EXPECT_EQ(r.amount.ToString(), "12345678901234.5678");
  // A NULL from the database reads as an optional without a value, not as 0.
  FromValue(&r, t.Get("org_id"), sql::Value());
  EXPECT_FALSE(r.org_id.has_value());
  // SQLite keeps the flag in an integer column, so the integer 1 must read as true.
  FromValue(&r, t.Get("enabled"), sql::Value(int64_t{1}));
  EXPECT_TRUE(r.enabled);
  // Text that is no number raises an Error instead of quietly becoming 0.
  EXPECT_THROW(FromValue(&r, t.Get("seq"), sql::Value("abc")), Error);
  EXPECT_THROW(t.Get("nope"), Error);
}

}  // namespace
}  // namespace tamrel::orm
