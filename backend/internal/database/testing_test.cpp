#include "internal/database/testing.hpp"

#include <gtest/gtest.h>

#include "platform/sql/introspect.hpp"

namespace tamrel::database::testing {
namespace {

class FreshTablesTest : public MigratedTest {
 protected:
  void Reopen() {
    test_db_ = TestDatabase();  // gives the server back before asking for it again
    test_db_ = OpenMigrated(GetParam());
    ASSERT_TRUE(test_db_);
    db_ = test_db_.db.get();
  }
  int64_t Organizations() { return db_->QueryRow(ctx_, "SELECT COUNT(*) FROM organizations")->Int64(0); }
  int64_t Insert(const std::string& code) {
    db_->Exec(ctx_, "INSERT INTO organizations (name, code) VALUES ('甲公司', ?)", {code});
    return db_->QueryRow(ctx_, "SELECT MAX(id) FROM organizations")->Int64(0);
  }
};

// What one test leaves behind, rows and ids handed out or a schema of its own, the next
// one does not find: every test starts from the tables as a migration makes them.
TEST_P(FreshTablesTest, EveryTestFindsTheMigratedTablesEmptyWhateverTheOneBeforeLeft) {
  Insert("A");
  Insert("B");
  EXPECT_EQ(Insert("C"), 3);
  Reopen();
  EXPECT_EQ(Organizations(), 0);
  EXPECT_EQ(Insert("D"), 1);

  db_->Exec(ctx_, "ALTER TABLE organizations ADD COLUMN left_over INTEGER");
  db_->Exec(ctx_, "CREATE INDEX idx_left_over ON organizations (code)");
  Reopen();
  EXPECT_FALSE(sql::HasColumn(ctx_, *db_, "organizations", "left_over"));
  EXPECT_EQ(Organizations(), 0);
  EXPECT_EQ(Insert("E"), 1);
  // A second look at the same schema finds it as the migration left it, not as changed.
  Reopen();
  EXPECT_FALSE(sql::HasColumn(ctx_, *db_, "organizations", "left_over"));
}

INSTANTIATE_TEST_SUITE_P(Backends, FreshTablesTest, ::testing::ValuesIn(Backends()),
                         [](const auto& info) { return BackendName(info.param); });

}  // namespace
}  // namespace tamrel::database::testing
