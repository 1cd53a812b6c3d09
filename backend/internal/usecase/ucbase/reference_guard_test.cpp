/*
 * Checks the reference guard at two levels. The message and aggregation tests work on literal
 * values without a database. The fixture creates small tables on each backend the helper lists,
 * runs the counting queries there, and in one test carries the result through to the final text.
 * Tests insert their own rows, since SetUp only creates the tables.
 */
#include "internal/usecase/ucbase/reference_guard.hpp"

#include <gtest/gtest.h>

#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/orm_test_util.hpp"

namespace tamrel::ucbase {
namespace {

namespace ot = orm::testing;

// Every case goes through both functions: the message must equal `want`, and the throwing form
// must throw exactly that text, or nothing when `want` is empty.
TEST(DeleteBlockedMessageTest, SubjectPartsAndHint) {
  struct Case {
    std::vector<std::string> names;
    std::vector<RefCount> counts;
    std::string hint;
    std::string want;
  };
  const Case cases[] = {
      {{"钢板", "螺栓"},
       {{"材料单据", 3}, {"序时账", 3}},
       "",
       "材料「钢板、螺栓」已被引用，不能删除：材料单据 3 条、序时账 3 条。"},
      // Names trimmed, blanks and repeats dropped, the first occurrence wins.
      {{" 钢板 ", "", "\u3000", "钢板", "螺栓"},
       {{"材料单据", 1}},
       "请先处理相关记录。",
       "材料「钢板、螺栓」已被引用，不能删除：材料单据 1 条。请先处理相关记录。"},
      // Nothing left to name: the record type alone; zero counts name no part.
      {{" ", ""}, {{"材料单据", 0}, {"序时账", 2}}, "", "材料已被引用，不能删除：序时账 2 条。"},
      {{}, {{"BOM", 1}}, "", "材料已被引用，不能删除：BOM 1 条。"},
      // Five names at most; the suffix counts all of them.
      {{"A", "B", "C", "D", "E", "F", "G"},
       {{"材料单据", 7}},
       "",
       "材料「A、B、C、D、E」 等 7 项已被引用，不能删除：材料单据 7 条。"},
      {{"A", "B", "C", "D", "E"},
       {{"材料单据", 5}},
       "",
       "材料「A、B、C、D、E」已被引用，不能删除：材料单据 5 条。"},
      // Nothing blocks.
      {{"钢板"}, {{"材料单据", 0}}, "提示", ""},
      {{"钢板"}, {}, "提示", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeleteBlockedMessage("材料", c.names, c.counts, c.hint), c.want);
    if (c.want.empty()) {
      EXPECT_NO_THROW(DeleteBlockedError("材料", c.names, c.counts, c.hint));
      continue;
    }
    try {
      DeleteBlockedError("材料", c.names, c.counts, c.hint);
      // Reached when the call returns normally; without it a missing throw would pass unnoticed.
      ADD_FAILURE() << "expected a refusal: " << c.want;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

// The map reorders 9, 7, 12 to 7, 9, 12, so 材料单据 is met before 序时账 although the literal starts
// with the latter. The sums are 3 + 1 = 4 for 材料单据 and 1 + 2 = 3 for 序时账.
TEST(AggregateRefCountsTest, SumsPerLabelInFirstMetOrder) {
  const References refs = {
      {9, {{"序时账", 2}}},
      {7, {{"材料单据", 3}, {"序时账", 1}}},
      {12, {{"检验单", 4}, {"材料单据", 1}}},
  };
  EXPECT_EQ(BlockedIDs(refs), (std::vector<uint64_t>{7, 9, 12}));
  EXPECT_EQ(AggregateRefCounts(refs),
            (std::vector<RefCount>{{"材料单据", 4}, {"序时账", 3}, {"检验单", 4}}));
  EXPECT_TRUE(BlockedIDs({}).empty());
  EXPECT_TRUE(AggregateRefCounts({}).empty());
}

class FindReferencesTest : public ::testing::TestWithParam<ot::Backend> {
 protected:
  void SetUp() override {
    db_ = ot::OpenEmpty(GetParam(), {"ucb_doc_items", "ucb_bom", "ucb_journal", "ucb_projects"});
    // A backend that is not configured gives no database. Skipping inside SetUp also keeps the
    // test body from running, so db_ is not used while empty.
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    for (const char* t : {"ucb_doc_items", "ucb_bom", "ucb_journal"}) {
      db_->Exec(ctx_, std::string("CREATE TABLE ") + t +
                          " (id integer, material_id bigint, project_id bigint)");
    }
    db_->Exec(ctx_, "CREATE TABLE ucb_projects (id bigint, org_id bigint)");
  }

  // A nullopt material is stored as NULL, a row that refers to nothing. The id column stays unset
  // because the counts never read it.
  void Ref(const std::string& table, std::optional<uint64_t> material, uint64_t project = 0) {
    db_->Exec(ctx_, "INSERT INTO " + table + " (material_id, project_id) VALUES (?, ?)",
              {material, project});
  }

  // The order here fixes the order of counts expected per id: 材料单据, BOM, 序时账.
  std::vector<RefSource> Sources() {
    return {
        {"材料单据", "ucb_doc_items", "material_id", {}},
        {"BOM", "ucb_bom", "material_id", {}},
        {"序时账", "ucb_journal", "material_id", {}},
    };
  }

  Ctx ctx_;
  ot::TestDatabase db_;
};

// Id 7 has three document rows and one journal row, id 9 two journal rows, id 8 none. BOM is
// missing from the result because its one row has a NULL material. Summed over the ids, the
// journal counts give 1 + 2 = 3, the figure in the message.
TEST_P(FindReferencesTest, CountsPerIdAndSource) {
  for (int i = 0; i < 3; ++i) Ref("ucb_doc_items", 7);
  Ref("ucb_journal", 7);
  Ref("ucb_journal", 9);
  Ref("ucb_journal", 9);
  Ref("ucb_journal", 11);  // not asked for
  Ref("ucb_bom", std::nullopt);

  References refs = FindReferences(ctx_, *db_, {7, 8, 9}, Sources());
  EXPECT_EQ(refs, (References{{7, {{"材料单据", 3}, {"序时账", 1}}}, {9, {{"序时账", 2}}}}));
  EXPECT_EQ(BlockedIDs(refs), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(DeleteBlockedMessage("材料", {"钢板", "螺栓"}, AggregateRefCounts(refs), ""),
            "材料「钢板、螺栓」已被引用，不能删除：材料单据 3 条、序时账 3 条。");

  EXPECT_TRUE(FindReferences(ctx_, *db_, {8}, Sources()).empty());
}

// Project 1 of organisation 10 holds one of the rows and project 2 of organisation 20 holds two.
// The same id 7 therefore counts 2, 1 or nothing, depending on the organisation bound into the
// scope.
TEST_P(FindReferencesTest, ScopeNarrowsTheCount) {
  db_->Exec(ctx_, "INSERT INTO ucb_projects (id, org_id) VALUES (1, 10), (2, 20)");
  Ref("ucb_doc_items", 7, 1);
  Ref("ucb_doc_items", 7, 2);
  Ref("ucb_doc_items", 7, 2);
  auto scoped = [](uint64_t org) {
    return std::vector<RefSource>{
        {"项目成员",
         "ucb_doc_items",
         "material_id",
         {"project_id IN (SELECT id FROM ucb_projects WHERE org_id = ?)", {org}}}};
  };
  EXPECT_EQ(FindReferences(ctx_, *db_, {7}, scoped(20)), (References{{7, {{"项目成员", 2}}}}));
  EXPECT_EQ(FindReferences(ctx_, *db_, {7}, scoped(10)), (References{{7, {{"项目成员", 1}}}}));
  EXPECT_TRUE(FindReferences(ctx_, *db_, {7}, scoped(30)).empty());
}

TEST_P(FindReferencesTest, EmptyIdsRunNoQueryAndFailuresPropagate) {
  // Any query on this source fails, so the empty id list returning normally proves that none ran.
  // The same source with an id shows the error reaching the caller.
  const std::vector<RefSource> broken = {{"不存在", "ucb_no_such_table", "material_id", {}}};
  EXPECT_TRUE(FindReferences(ctx_, *db_, {}, broken).empty());
  EXPECT_THROW(FindReferences(ctx_, *db_, {7}, broken), Error);
}

// The generator names each run after its backend; gtest needs these names to be unique.
INSTANTIATE_TEST_SUITE_P(Backends, FindReferencesTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::ucbase
