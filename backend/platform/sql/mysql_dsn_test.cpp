/*
 * Checks the DSN functions and the Go-style durations through their public interface. The tables
 * run a DSN through NormalizeMySQLDSN and compare the whole output text or the whole error
 * message, so a change in parameter order, escaping or wording shows up here. The remaining tests
 * look at the parsed fields, the list of written names, and durations in both directions. The
 * cases need no database server.
 */
#include "platform/sql/mysql_dsn.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::sql {
namespace {

using namespace std::chrono_literals;

// An empty result means nothing was thrown, so a DSN that is wrongly accepted fails the comparison
// with the expected message.
std::string ErrorOf(std::string_view dsn) {
  try {
    NormalizeMySQLDSN(dsn);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The expected order is that of Format: named parameters first, then the entries of params by
// name. That is why "charset" comes after "parseTime" although "collation" stands in front.
TEST(NormalizeMySQLDSN, AddsTheDefaultsThatAreNotWritten) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"app:secret@tcp(db.local:3306)/tamrel",
       "app:secret@tcp(db.local:3306)/tamrel?collation=utf8mb4_0900_ai_ci&loc=Local&parseTime=true&charset=utf8mb4"},
      // A written charset keeps its own collation; only time parsing and the zone are added.
      {"app:secret@tcp(db.local:3306)/tamrel?charset=gbk",
       "app:secret@tcp(db.local:3306)/tamrel?loc=Local&parseTime=true&charset=gbk"},
      {"app@tcp(db)/tamrel?collation=utf8mb4_general_ci",
       "app@tcp(db:3306)/tamrel?collation=utf8mb4_general_ci&loc=Local&parseTime=true"},
      // Multi-statements stay off whatever the DSN asks.
      {"app@tcp(db:3306)/tamrel?multiStatements=true&charset=utf8mb4",
       "app@tcp(db:3306)/tamrel?loc=Local&parseTime=true&charset=utf8mb4"},
      // A written zone is kept (UTC is the parser's default and is not written back).
      {"app@tcp(db:3306)/tamrel?loc=UTC&charset=utf8mb4&parseTime=false",
       "app@tcp(db:3306)/tamrel?parseTime=true&charset=utf8mb4"},
      {"app@tcp(db:3306)/tamrel?loc=Asia%2FShanghai&charset=utf8mb4",
       "app@tcp(db:3306)/tamrel?loc=Asia%2FShanghai&parseTime=true&charset=utf8mb4"},
      // A name written without "=" still counts as written.
      {"app@tcp(db:3306)/tamrel?charset", "app@tcp(db:3306)/tamrel?loc=Local&parseTime=true"},
      // Defaults of the address; a password may hold "@", ":" and "/".
      {"/tamrel?charset=utf8mb4", "tcp(127.0.0.1:3306)/tamrel?loc=Local&parseTime=true&charset=utf8mb4"},
      {"u:p@ss:/w@tcp(10.0.0.1)/db?charset=utf8mb4",
       "u:p@ss:/w@tcp(10.0.0.1:3306)/db?loc=Local&parseTime=true&charset=utf8mb4"},
      {"u@unix(/run/mysqld/mysqld.sock)/db?charset=utf8mb4",
       "u@unix(/run/mysqld/mysqld.sock)/db?loc=Local&parseTime=true&charset=utf8mb4"},
      // Other named parameters and system variables survive, re-encoded.
      {"u@tcp(db:3306)/db?timeout=90s&readTimeout=1500ms&clientFoundRows=true&sql_mode=%27ANSI%27&charset=utf8mb4",
       "u@tcp(db:3306)/db?clientFoundRows=true&loc=Local&parseTime=true&readTimeout=1.5s&timeout=1m30s&"
       "charset=utf8mb4&sql_mode=%27ANSI%27"},
  };
  // The rows share this one line, so the DSN is printed to show which of them failed.
  for (const auto& c : cases) EXPECT_EQ(NormalizeMySQLDSN(c.dsn), c.want) << c.dsn;
}

// The rows fail at different stages: the split at the slash, the address brackets, the single
// parameters, and last Normalize, which refuses "custom" and "pipe" after the text itself was read
// without error.
TEST(NormalizeMySQLDSN, ReportsParseErrors) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"app:secret@db.local", "parse mysql dsn: invalid DSN: missing the slash separating the database name"},
      {"app@tcp(db:3306/tamrel", "parse mysql dsn: invalid DSN: network address not terminated (missing closing brace)"},
      {"app@tcp(db:3306)x/tamrel", "parse mysql dsn: invalid DSN: did you forget to escape a param value?"},
      {"app@tcp(db)/tamrel?parseTime=maybe", "parse mysql dsn: invalid bool value: maybe"},
      {"app@tcp(db)/tamrel?loc=Nowhere%2FCity", "parse mysql dsn: unknown time zone Nowhere/City"},
      {"app@tcp(db)/tamrel?timeout=5x", "parse mysql dsn: time: unknown unit \"x\" in duration \"5x\""},
      {"app@tcp(db)/tamrel?tls=custom", "parse mysql dsn: invalid value / unknown config name: custom"},
      {"app@tcp(db)/tamrel?x=%zz", "parse mysql dsn: invalid URL escape \"%zz\""},
      {"app@pipe/tamrel", "parse mysql dsn: default addr for network 'pipe' unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.dsn), c.want) << c.dsn;
}

TEST(ParseMySQLDSN, FillsTheConfig) {
  // Chosen so that each parameter differs from its default and must come back from Format. The
  // address has brackets but no port, and the name holds an escaped blank.
  MySQLConfig c = ParseMySQLDSN("root:pw@tcp([::1])/my%20db?allowNativePasswords=false&tls=skip-verify&maxAllowedPacket=0");
  EXPECT_EQ(c.user, "root");
  EXPECT_EQ(c.passwd, "pw");
  EXPECT_EQ(c.net, "tcp");
  EXPECT_EQ(c.addr, "[::1]:3306");
  EXPECT_EQ(c.dbname, "my db");
  EXPECT_FALSE(c.allow_native_passwords);
  EXPECT_EQ(c.tls, "skip-verify");
  // Zero is a value of its own here and not a sign for "unset": the default is 64 << 20, so Format
  // has to write the 0.
  EXPECT_EQ(c.max_allowed_packet, 0);
  // Apart from the added port this is the input again, as its parameters already stood in the
  // order Format uses.
  EXPECT_EQ(c.Format(), "root:pw@tcp([::1]:3306)/my%20db?allowNativePasswords=false&tls=skip-verify&maxAllowedPacket=0");
}

TEST(MySQLDSNParamKeys, TakesNamesAsWritten) {
  // "Loc" keeps its case, "=y" has no name and is dropped, "flag" counts without a value, and the
  // two "a" entries fall together in the set.
  EXPECT_EQ(MySQLDSNParamKeys("u:p@tcp(h)/db?charset=utf8&Loc=x%2Fy&=y&flag&a=1&a=2"),
            (std::set<std::string>{"charset", "Loc", "flag", "a"}));
  EXPECT_TRUE(MySQLDSNParamKeys("u:p@tcp(h)/db").empty());
  // Only the text after the last "/" counts.
  EXPECT_TRUE(MySQLDSNParamKeys("u:p?charset=x/y@tcp(h)/db").empty());
  // Without a "/" the whole text is searched, although ParseMySQLDSN would throw for the same
  // input.
  EXPECT_EQ(MySQLDSNParamKeys("db?loc=UTC"), (std::set<std::string>{"loc"}));
}

TEST(GoDuration, ParsesAndFormatsLikeTimeouts) {
  EXPECT_EQ(ParseGoDuration("1.5s"), 1500ms);
  // 3600 + 120 + 3 = 3723 seconds.
  EXPECT_EQ(ParseGoDuration("1h2m3s"), 3723s);
  EXPECT_EQ(ParseGoDuration("300us"), 300us);
  EXPECT_EQ(ParseGoDuration("-2m"), -120s);
  EXPECT_EQ(ParseGoDuration("0"), 0s);
  // Three ways to fail: no text at all, a number other than zero without a unit, and a point with
  // no digit on either side.
  EXPECT_THROW(ParseGoDuration(""), Error);
  EXPECT_THROW(ParseGoDuration("5"), Error);
  EXPECT_THROW(ParseGoDuration(".s"), Error);
  EXPECT_EQ(FormatGoDuration(0s), "0s");
  // The output uses the micro sign, while the "us" read above is the plain spelling; the parser
  // takes both.
  EXPECT_EQ(FormatGoDuration(1500ns), "1.5\xC2\xB5s");
  EXPECT_EQ(FormatGoDuration(250ms), "250ms");
  // Minutes and seconds are written even when they are zero, once there are hours.
  EXPECT_EQ(FormatGoDuration(3600s), "1h0m0s");
  // The fraction belongs to the seconds left over after the minutes: 61.5 - 60 = 1.5.
  EXPECT_EQ(FormatGoDuration(61500ms), "1m1.5s");
  EXPECT_EQ(FormatGoDuration(-5s), "-5s");
}

}  // namespace
}  // namespace tamrel::sql
