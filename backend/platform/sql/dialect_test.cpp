/*
 * Checks the exact SQL text that Bind, Render and the Dialect helpers produce, so a change in
 * spacing or numbering fails here without a database being involved. Bind is covered by tables of
 * a dialect, a statement and its arguments, first for short lists written out as placeholders,
 * then for lists long enough to travel as one JSON value. Render takes the same kind of input but
 * writes the values into the text, and where Bind throws on a wrong argument count, Render gives
 * the statement back.
 */
#include "platform/sql/dialect.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::sql {
namespace {

TEST(Bind, RewritesPlaceholdersAndExpandsLists) {
  std::vector<uint64_t> ids{1, 2, 3};
  // An empty list becomes the literal (NULL) and binds no value. The SQL stays valid, and since a
  // comparison with NULL is never true, the condition matches no row.
  std::vector<std::string> none;
  struct Case {
    Dialect d;
    const char* sql;
    Args args;
    const char* want;
    // Counts the values after lists are flattened, not the arguments: {7, ids} is two arguments
    // but 1 + 3 = 4 values, which is why the numbering there runs to $4.
    size_t values;
  } cases[] = {
      {Dialect::Postgres(), "SELECT * FROM t WHERE a = ? AND b = ?", {1, "x"},
       "SELECT * FROM t WHERE a = $1 AND b = $2", 2},
      {Dialect::Mysql(), "SELECT * FROM t WHERE a = ? AND b = ?", {1, "x"},
       "SELECT * FROM t WHERE a = ? AND b = ?", 2},
      {Dialect::Postgres(), "DELETE FROM t WHERE org = ? AND id IN ?", {7, ids},
       "DELETE FROM t WHERE org = $1 AND id IN ($2,$3,$4)", 4},
      {Dialect::Sqlite(), "SELECT 1 WHERE id IN (?)", {ids}, "SELECT 1 WHERE id IN (?,?,?)", 3},
      {Dialect::Postgres(), "SELECT 1 WHERE id IN ( ? ) AND x = ?", {ids, 0},
       "SELECT 1 WHERE id IN ( $1,$2,$3 ) AND x = $4", 4},
      {Dialect::Sqlite(), "SELECT 1 WHERE name IN ?", {none}, "SELECT 1 WHERE name IN (NULL)", 0},
      // "?" in texts, quoted names and comments is not a placeholder.
      {Dialect::Postgres(), "SELECT '?', \"a?\", x -- why?\n FROM t /* ? */ WHERE y = ?", {1},
       "SELECT '?', \"a?\", x -- why?\n FROM t /* ? */ WHERE y = $1", 1},
      {Dialect::Sqlite(), "SELECT 'it''s ?', `c?` FROM t WHERE a = ?", {1},
       "SELECT 'it''s ?', `c?` FROM t WHERE a = ?", 1},
      {Dialect::Mysql(), "SELECT 'a\\'?' # note ?\n, ? ", {2}, "SELECT 'a\\'?' # note ?\n, ? ", 1},
      {Dialect::Postgres(), "SELECT $$ a ? $$, E'\\'?', ?", {3}, "SELECT $$ a ? $$, E'\\'?', $1", 1},
  };
  for (const auto& c : cases) {
    Bound b = Bind(c.d, c.sql, c.args);
    EXPECT_EQ(b.sql, c.want) << c.sql;
    EXPECT_EQ(b.values.size(), c.values) << c.sql;
  }
  // Order matters as well as count: "a" comes first and the three ids follow, so index 3 holds the
  // last id, 3. The size is an ASSERT because indexing a shorter vector below would be undefined
  // behaviour.
  Bound b = Bind(Dialect::Postgres(), "SELECT ? IN ?", {"a", ids});
  ASSERT_EQ(b.values.size(), 4u);
  EXPECT_EQ(b.values[0], Value("a"));
  EXPECT_EQ(b.values[3], Value(uint64_t{3}));
}

// Beyond 30,000 values a list travels as one JSON text. On MySQL it is read once into a
// keyed derived table, and a plain "DELETE FROM t WHERE" takes the multi-table form so
// that the list drives the delete.
TEST(Bind, SendsLongListsToMysqlInAFormItPlansAsAJoin) {
  // One element more than the 30,000 that are still written as separate placeholders.
  const std::vector<int64_t> ids(30001, 7);
  std::vector<std::string> texts(30001, "ab");
  // Three characters but nine bytes in UTF-8, while the other texts have two characters. The
  // expected VARCHAR(3) therefore shows that the length is counted in characters; a count of bytes
  // would give 9.
  texts[5] = "中文中";
  // The LIMIT is 2^64 - 1, so it drops no row; a LIMIT in a derived table keeps MySQL from merging
  // it into the outer query.
  const std::string ints = "(SELECT v FROM (SELECT v FROM JSON_TABLE(?, '$[*]' COLUMNS (v BIGINT PATH '$')) "
                           "AS bound_list LIMIT 18446744073709551615) AS bound_set)";
  struct Case {
    const char* sql;
    Args args;
    std::string want;
  } cases[] = {
      {"DELETE FROM `t` WHERE id IN ?", {ids}, "DELETE `t` FROM `t` WHERE id IN " + ints},
      {"delete from t where id in (?) and x = ?", {ids, 1}, "DELETE t FROM t where id in " + ints + " and x = ?"},
      {"UPDATE `t` SET a = ? WHERE id IN ?", {1, ids}, "UPDATE `t` SET a = ? WHERE id IN " + ints},
      // The target named again, or words the multi-table form does not take: as written.
      {"DELETE FROM `t` WHERE id IN ? AND a < (SELECT MAX(a) FROM `t`)", {ids},
       "DELETE FROM `t` WHERE id IN " + ints + " AND a < (SELECT MAX(a) FROM `t`)"},
      {"DELETE FROM `t` WHERE id IN ? LIMIT 5", {ids}, "DELETE FROM `t` WHERE id IN " + ints + " LIMIT 5"},
      {"DELETE FROM `t` AS x WHERE x.id IN ?", {ids}, "DELETE FROM `t` AS x WHERE x.id IN " + ints},
      // Texts: a VARCHAR as long as the longest (in characters), which takes a key.
      {"SELECT id FROM t WHERE code IN ?", {texts},
       "SELECT id FROM t WHERE code IN (SELECT v FROM (SELECT v FROM JSON_TABLE(?, '$[*]' COLUMNS (v VARCHAR(3) "
       "PATH '$')) AS bound_list LIMIT 18446744073709551615) AS bound_set)"},
  };
  for (const auto& c : cases) {
    Bound b = Bind(Dialect::Mysql(), c.sql, c.args);
    EXPECT_EQ(b.sql, c.want) << c.sql;
  }
  // Under the limit nothing changes.
  EXPECT_EQ(Bind(Dialect::Mysql(), "DELETE FROM `t` WHERE id IN ?", {std::vector<int64_t>{1, 2}}).sql,
            "DELETE FROM `t` WHERE id IN (?,?)");
  // A single text of 250 characters changes the column type for the whole list, from a VARCHAR
  // sized to the longest text to LONGTEXT.
  texts[6] = std::string(250, 'x');
  EXPECT_NE(Bind(Dialect::Mysql(), "SELECT 1 WHERE c IN ?", {texts}).sql.find("v LONGTEXT PATH"), std::string::npos);
}

// One argument too few, one too many, and a quoted "?" that counts as no placeholder, so that its
// single argument is already one too many.
TEST(Bind, RefusesAnArgumentCountThatDoesNotMatch) {
  EXPECT_THROW(Bind(Dialect::Sqlite(), "SELECT ?", {}), Error);
  EXPECT_THROW(Bind(Dialect::Sqlite(), "SELECT ?", {1, 2}), Error);
  EXPECT_THROW(Bind(Dialect::Postgres(), "SELECT '?'", {1}), Error);
}

TEST(Render, WritesArgumentsAsLiteralsForTheLog) {
  std::vector<int> ids{4, 5};
  EXPECT_EQ(Render(Dialect::Postgres(), "UPDATE t SET a = ?, b = ?, c = ? WHERE id IN ? AND ok = ?",
                   {"O'Brien", nullptr, 1.5, ids, true}),
            "UPDATE t SET a = 'O''Brien', b = NULL, c = 1.5 WHERE id IN (4,5) AND ok = true");
  // The explicit length 2 is needed because the bytes start with a zero: built from the bare
  // literal, the string would end there and be empty.
  EXPECT_EQ(Render(Dialect::Sqlite(), "INSERT INTO f VALUES (?, ?)",
                   {Blob{std::string("\x00\xff", 2)}, Blob{"png"}}),
            "INSERT INTO f VALUES (<binary>, 'png')");
  // Arguments that do not fit: the statement as written.
  EXPECT_EQ(Render(Dialect::Sqlite(), "SELECT ?", {}), "SELECT ?");
}

TEST(Dialect, NamesQuotingAndSuffixes) {
  EXPECT_EQ(Dialect::Postgres().Name(), "postgres");
  EXPECT_EQ(Dialect::Mysql().QuoteIdent("a`b"), "`a``b`");
  EXPECT_EQ(Dialect::Sqlite().QuoteIdent("users"), "`users`");
  EXPECT_EQ(Dialect::Postgres().QuoteIdent("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(Dialect::Sqlite().ForUpdate(), "");
  EXPECT_EQ(Dialect::Mysql().ForUpdate(), " FOR UPDATE");
  EXPECT_EQ(Dialect::Postgres().Returning("id"), " RETURNING \"id\"");
  EXPECT_EQ(Dialect::Mysql().Returning("id"), "");
}

}  // namespace
}  // namespace tamrel::sql
