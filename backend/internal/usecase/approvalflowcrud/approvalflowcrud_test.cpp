/*
 * Runs the approval flow use case against a migrated database, once for each configured backend.
 * Tests either go through the use case or plant rows with Insert, which can store codes and node
 * texts the use case would not produce, and then compare its answers with the row read back by
 * Reload. Expected codes are built by Code from the current year, so they do not go stale.
 */
#include "internal/usecase/approvalflowcrud/approvalflowcrud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/database/testing.hpp"
#include "internal/logger/logger.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::approvalflowcrud {
namespace {

namespace ot = orm::testing;
using model::ApprovalFlow;
using model::ApprovalFlowNode;

class ApprovalFlowCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp ends just that function, so it has to be asked for here
    // before db_ is used.
    if (IsSkipped()) return;
    uc_ = std::make_unique<ApprovalFlowCrud>(*db_);
  }

  // A flow written as it stands, bypassing the use case.
  uint64_t Insert(std::string code, std::string name = "", std::string doc_type = "",
                  std::string nodes_json = "") {
    ApprovalFlow f;
    f.code = std::move(code);
    f.name = std::move(name);
    f.doc_type = std::move(doc_type);
    f.nodes_json = std::move(nodes_json);
    orm::Create(ctx_, *db_, f);
    return f.id;
  }
  // Reads the row afresh, so a test sees what was stored and not what a method returned.
  ApprovalFlow Reload(uint64_t id) {
    return orm::From<ApprovalFlow>(ctx_, *db_).Where("id = ?", id).First();
  }
  // Pads to two digits: in 2025 Code(1) is "APF-2025-01" and Code(10) is "APF-2025-10".
  std::string Code(int seq, int year = ucbase::CurrentYear()) {
    return fmt::format("APF-{}-{:02d}", year, seq);
  }

  std::unique_ptr<ApprovalFlowCrud> uc_;
};

// Of the four planted codes just Code(9) counts towards the next number. 55 belongs to last year,
// "x7" is no number and 70 has another prefix, so the next flow gets 10.
TEST_P(ApprovalFlowCrudTest, CodesCountOnlyTheCurrentYearsNumbers) {
  const int year = ucbase::CurrentYear();
  EXPECT_EQ(uc_->CreateApprovalFlow(ctx_, {"领料审批", "issue", {}}).code, Code(1));
  Insert(Code(55, year - 1));
  Insert(Code(9));
  Insert(fmt::format("APF-{}-x7", year));
  Insert(fmt::format("OTH-{}-70", year));
  ApprovalFlow next = uc_->CreateApprovalFlow(ctx_, {"出库审批", "outbound", {}});
  EXPECT_EQ(next.code, Code(10));
  EXPECT_EQ(Reload(next.id).code, Code(10));
}

// The third node has an unknown approver type, a zero approver and a gap in seq, and all of it
// must come back unchanged: nodes are stored without being checked or renumbered.
TEST_P(ApprovalFlowCrudTest, NodesAreStoredAsSentAndReadBackTolerantly) {
  const std::vector<ApprovalFlowNode> nodes = {
      {1, "initiator", std::nullopt, "发起者"}, {2, "role", 7, "财务"}, {5, "anything", 0, ""}};
  ApprovalFlow two = uc_->CreateApprovalFlow(ctx_, {"入库审批", "inbound", nodes});
  ApprovalFlow none = uc_->CreateApprovalFlow(ctx_, {"无节点", "issue", {}});
  // JSON cut off in the middle; detail and list must both treat it as a flow without nodes instead
  // of failing.
  uint64_t broken = Insert("APF-1999-01", "坏数据", "issue", "[{\"seq\": 1,");
  // No nodes are stored as an empty array, not as an empty text.
  EXPECT_EQ(Reload(none.id).nodes_json, "[]");

  ApprovalFlowDetail d = uc_->FindApprovalFlow(ctx_, two.id);
  ASSERT_EQ(d.nodes.size(), 3u);
  EXPECT_EQ(d.nodes[1].approver_id, 7u);
  EXPECT_EQ(d.nodes[2].approver_type, "anything");
  EXPECT_EQ(d.nodes[2].seq, 5);
  EXPECT_TRUE(uc_->FindApprovalFlow(ctx_, none.id).nodes.empty());
  EXPECT_TRUE(uc_->FindApprovalFlow(ctx_, broken).nodes.empty());

  ucbase::ListQuery all;
  all.all = true;
  int64_t total = 0;
  // Keyed by flow name, so the check does not depend on the order of the rows.
  std::map<std::string, int64_t> counts;
  for (const auto& row : uc_->FindApprovalFlows(ctx_, all, &total))
    counts[row.name] = row.node_count;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(counts,
            (std::map<std::string, int64_t>{{"入库审批", 3}, {"无节点", 0}, {"坏数据", 0}}));

  json::Writer w;
  WriteJSON(w, uc_->FindApprovalFlow(ctx_, none.id));
  std::string out = w.Take();
  // doc_type must be followed at once by created_at, and the decoded list must close the object;
  // the last check makes sure the raw column does not appear as well.
  EXPECT_NE(out.find(R"("doc_type":"issue","created_at":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(,"nodes":[]})"), std::string::npos) << out;
  EXPECT_EQ(out.find("nodes_json"), std::string::npos) << out;
}

TEST_P(ApprovalFlowCrudTest, UpdateReplacesAllButTheCodeAndCreationTime) {
  ApprovalFlow f = uc_->CreateApprovalFlow(
      ctx_, {"领料审批", "issue", {{1, "role", 3, "r"}, {2, "member", 4, "m"}}});
  // Taken from the database and not from f, so both sides of the time comparisons have been
  // through the same column.
  ApprovalFlow before = Reload(f.id);
  // Leaves a gap between the two writes; without it updated_at could come out equal and the strict
  // comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ApprovalFlow saved = uc_->UpdateApprovalFlow(
      ctx_, f.id, {"领料审批（新）", "outbound", {{1, "initiator", std::nullopt, "x"}}});
  ApprovalFlow after = Reload(f.id);
  EXPECT_EQ(saved.name, "领料审批（新）");
  EXPECT_EQ(after.name, "领料审批（新）");
  EXPECT_EQ(after.doc_type, "outbound");
  EXPECT_EQ(after.code, before.code);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_GT(after.updated_at, before.updated_at);
  ASSERT_EQ(after.Nodes().size(), 1u);
  EXPECT_EQ(after.Nodes()[0].approver_type, "initiator");

  // An update without nodes clears the list; it does not mean that the old nodes are kept.
  uc_->UpdateApprovalFlow(ctx_, f.id, {"领料审批", "issue", {}});
  EXPECT_EQ(Reload(f.id).nodes_json, "[]");

  try {
    uc_->UpdateApprovalFlow(ctx_, 999, {"x", "y", {}});
    ADD_FAILURE() << "a missing flow was updated";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, orm::kErrRecordNotFound)) << e.what();
    EXPECT_STREQ(e.what(), "record not found");
  }
  // Still one row: the failed update of id 999 must not have inserted a flow.
  EXPECT_EQ(orm::From<ApprovalFlow>(ctx_, *db_).Count(), 1);
}

// Each case gives filters, order and page size, and states the names expected in sequence together
// with the total. The seeds are made to tell near misses apart: "issue" must not find "issue2" or
// "issues", and "1_0__审" finds "100%_审" because its underscores stand for "0", "%" and "_". The
// last case takes a page of two while the total stays four.
TEST_P(ApprovalFlowCrudTest, ListFiltersPagesAndOrders) {
  struct Seed {
    std::string name, doc_type, created;
  } seeds[] = {
      {"领料审批", "issue", "2025-01-01 08:00:00"},
      {"Audit 出库", "outbound", "2025-01-03 08:00:00"},
      {"审核 issue", "issue2", "2025-01-02 08:00:00"},
      {"100%_审", "issues", "2025-01-04 08:00:00"},
  };
  for (int i = 0; i < 4; ++i) {
    uint64_t id = Insert(Code(i + 1), seeds[i].name, seeds[i].doc_type);
    // Set by hand because Insert stamps all rows at nearly the same moment. The dates order the
    // seeds differently from their ids, so the default order cannot pass by sorting on id.
    db_->Exec(ctx_, "UPDATE approval_flows SET created_at = ? WHERE id = ?",
              {seeds[i].created, id});
  }
  struct Case {
    ucbase::Filters filters;
    std::string order;
    int64_t page_size;
    std::vector<std::string> names;
    int64_t total;
  } cases[] = {
      // newest first by default
      {{}, "", 0, {"100%_审", "Audit 出库", "审核 issue", "领料审批"}, 4},
      {{{"name", "审"}}, "", 0, {"100%_审", "审核 issue", "领料审批"}, 3},
      {{{"name", "audit"}}, "", 0, {"Audit 出库"}, 1},
      // A typed "%" or "_" is a wildcard: "%_" matches every non-empty name.
      {{{"name", "%_"}}, "", 0, {"100%_审", "Audit 出库", "审核 issue", "领料审批"}, 4},
      {{{"name", "1_0__审"}}, "", 0, {"100%_审"}, 1},
      {{{"doc_type", "issue"}}, "", 0, {"领料审批"}, 1},
      {{{"name", "审"}, {"doc_type", "issue2"}}, "", 0, {"审核 issue"}, 1},
      {{}, "code asc, approval_flows.id asc", 2, {"领料审批", "Audit 出库"}, 4},
  };
  for (const Case& c : cases) {
    ucbase::ListQuery lq;
    lq.filters = c.filters;
    lq.order = c.order;
    lq.page_size = c.page_size;
    int64_t total = 0;
    std::vector<std::string> names;
    for (const auto& row : uc_->FindApprovalFlows(ctx_, lq, &total)) names.push_back(row.name);
    EXPECT_EQ(names, c.names) << c.order << " " << c.filters.size();
    EXPECT_EQ(total, c.total) << c.order << " " << c.filters.size();
  }
}

// One existing id is enough for the delete to succeed, and an empty list does nothing. Deleting
// the same id a second time removes no row and is refused.
TEST_P(ApprovalFlowCrudTest, DeleteIgnoresIdsThatDoNotExist) {
  uint64_t keep = Insert(Code(1));
  uint64_t gone = Insert(Code(2));
  uc_->DeleteApprovalFlow(ctx_, {gone, 999});
  uc_->DeleteApprovalFlow(ctx_, {});
  // a delete that removes nothing (another request's came first) finds it gone
  EXPECT_EQ(database::testing::Refusal([&] { uc_->DeleteApprovalFlow(ctx_, {gone}); }),
            "record not found");
  EXPECT_EQ(orm::From<ApprovalFlow>(ctx_, *db_).Pluck<uint64_t>("id"), std::vector<uint64_t>{keep});
}

// Six threads compete for the same next number; the unique code and the retry must leave them with
// 1 to 6, without gaps or repeats.
TEST_P(ApprovalFlowCrudTest, ConcurrentCreationsEachGetTheirOwnNumber) {
  if (GetParam().driver == "sqlite") GTEST_SKIP() << "one connection: no race to retry";
  constexpr int kFlows = 6;
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes just its own element, so no lock is needed.
  std::vector<std::string> codes(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    threads.emplace_back([&, i] {
      // An exception leaving a thread would end the whole process. Its text takes the place of the
      // code instead and shows up in the comparison.
      try {
        codes[i] = uc_->CreateApprovalFlow(ctx_, {"并发", "issue", {}}).code;
      } catch (const std::exception& e) {
        codes[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The threads finish in no fixed order. Two-digit numbers sort as text just as they do as
  // numbers.
  std::sort(codes.begin(), codes.end());
  std::vector<std::string> want;
  for (int i = 1; i <= kFlows; ++i) want.push_back(Code(i));
  EXPECT_EQ(codes, want);
}

INSTANTIATE_TEST_SUITE_P(Backends, ApprovalFlowCrudTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::approvalflowcrud
