/*
 * Checks DSN resolution against a real temporary directory, since resolving a plain path creates
 * directories as well as returning text. The fixture gives each test its own directory and
 * afterwards restores the working directory, which one of the tests changes. Failures are compared
 * by their full message, so a change of wording in the implementation shows up here.
 */
#include "platform/sql/sqlite_dsn.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/error.hpp"

namespace tamrel::sql {
namespace {

namespace fs = std::filesystem;

class SqliteDsnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sqlite_dsn_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
  }
  // The working directory is restored first, because a test may have moved into dir_, which is
  // about to be removed.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // Returns the message SQLitePath throws, or an empty string when it throws nothing, so an
  // unexpected success fails the comparison.
  std::string ErrorOf(std::string_view dsn, std::string_view config_dir = "") {
    try {
      SQLitePath(dsn, config_dir);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(SqliteDsnTest, RelativePathJoinsTheConfigDirectoryAndCreatesIt) {
  std::string app = dir_ + "/srv/app";
  EXPECT_EQ(ResolveSQLiteDSN("data/x.db", app), app + "/data/x.db");
  EXPECT_TRUE(fs::is_directory(app + "/data"));
  EXPECT_EQ(SQLitePath("./data/tamrel.db", app + "/"), app + "/data/tamrel.db");
  // The joined path ends in "/srv/app/../db/../y.db": the first ".." cancels "app" and the second
  // cancels "db".
  EXPECT_EQ(ResolveSQLiteDSN("../db/../y.db", app), dir_ + "/srv/y.db");
  // An absolute path is not joined.
  EXPECT_EQ(ResolveSQLiteDSN(dir_ + "/abs/z.db", app), dir_ + "/abs/z.db");
  EXPECT_TRUE(fs::is_directory(dir_ + "/abs"));
  // mkdir asks for 0755 and the process's umask is taken off that, so this holds under a umask
  // such as 022 but not under 077.
  EXPECT_EQ(fs::status(dir_ + "/abs").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST_F(SqliteDsnTest, WithoutConfigFileStaysRelativeToTheWorkingDirectory) {
  fs::current_path(dir_);
  EXPECT_EQ(ResolveSQLiteDSN("data/x.db", ""), "data/x.db");
  EXPECT_TRUE(fs::is_directory(dir_ + "/data"));
  // A bare name has "." as its directory, which already exists, so nothing is created.
  EXPECT_EQ(ResolveSQLiteDSN("plain.db", ""), "plain.db");
}

TEST_F(SqliteDsnTest, UrisAndMemoryDatabases) {
  EXPECT_EQ(ResolveSQLiteDSN("file:data/x.db?cache=shared", "/srv/app"), "file:data/x.db?cache=shared");
  EXPECT_EQ(SQLitePath("file:data/x.db?cache=shared", "/srv/app"), "data/x.db");
  // Two of the three slashes are the URI's empty authority; the third starts the absolute path.
  EXPECT_EQ(SQLitePath("file:///srv/x.db", ""), "/srv/x.db");
  EXPECT_EQ(ErrorOf("file:?cache=shared"), "sqlite dsn \"file:?cache=shared\" has no file path");
  EXPECT_EQ(ResolveSQLiteDSN(":memory:", "/srv/app"), ":memory:");
  EXPECT_EQ(ErrorOf(":memory:"), "sqlite dsn \":memory:\" is an in-memory database and has no file");
  EXPECT_EQ(ErrorOf("file:x.db?mode=memory&cache=shared"),
            "sqlite dsn \"file:x.db?mode=memory&cache=shared\" is an in-memory database and has no file");
}

TEST_F(SqliteDsnTest, DirectoryThatCannotBeCreated) {
  std::ofstream(dir_ + "/file") << "x";
  std::string err = ErrorOf("sub/x.db", dir_ + "/file");
  // MkdirAll climbs from "file/sub" to "file", finds a regular file there and throws. The outer
  // message therefore names the directory wanted, and the inner one the path that stood in the
  // way.
  EXPECT_EQ(err, "create sqlite dir " + dir_ + "/file/sub: mkdir " + dir_ + "/file: not a directory");
}

}  // namespace
}  // namespace tamrel::sql
