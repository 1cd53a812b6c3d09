/*
 * Runs the approval engine against real databases, once per configured back end. The tests insert
 * users, roles, members and flows through the fixture's helpers, drive Submit and Act, and then
 * read the stored rows again to compare status, step and records. Refusals are checked twice over:
 * by the kind of error thrown and by the rows staying as they were. A separate fixture covers row
 * locking on server databases, where two threads approve the same instance while the test holds
 * its row.
 */
#include "internal/usecase/approval/approval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "internal/database/testing.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::approval {
namespace {

namespace ot = orm::testing;
using model::ApprovalFlowNode;
using model::ApprovalInstance;
using model::ApprovalRecord;

// The kind of the error that `fn` throws; null when it throws none or no tamrel::Error.
template <typename F>
const ErrorKind* Failure(F&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    // Returns the address of the shared constant, so callers compare pointers, as in
    // EXPECT_EQ(got, &kErrNotApprover). An error of another kind is reported as a test failure and
    // also ends in null.
    for (const ErrorKind* k :
         {&kErrApprovalNotPending, &kErrNotApprover, &orm::kErrRecordNotFound}) {
      if (errors::Is(e, *k)) return k;
    }
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
  return nullptr;
}

// Gives each test one UseCase on the migrated database. The Add helpers write rows directly
// through the ORM and return the new id, so that a test can name it in a flow node.
class ApprovalTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp only ends that function; without this check the code would go on to
    // dereference db_.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
  }

  uint64_t AddUser(const std::string& name) {
    model::User u;
    // The counter is raised once per row and shared by the helpers, so codes do not repeat within
    // a test. If the first row is a user, it gets code USR-2025-1 and account u1.
    u.code = "USR-2025-" + std::to_string(++seq_);
    u.account = "u" + std::to_string(seq_);
    u.name = name;
    orm::Create(ctx_, *db_, u);
    return u.id;
  }
  // A role held by the users.
  uint64_t AddRole(std::vector<uint64_t> holders) {
    model::Role r;
    r.code = "ROL-2025-" + std::to_string(++seq_);
    orm::Create(ctx_, *db_, r);
    for (uint64_t u : holders) {
      // The link needs the role's generated id, so the role has to be created before this loop.
      model::UserRole link{u, r.id};
      orm::Create(ctx_, *db_, link);
    }
    return r.id;
  }
  // Passing nullopt creates a member that is linked to no user.
  uint64_t AddMember(std::optional<uint64_t> user_id) {
    model::Member m;
    m.code = "MBR-2025-" + std::to_string(++seq_);
    m.name = "成员" + std::to_string(seq_);
    m.user_id = user_id;
    orm::Create(ctx_, *db_, m);
    return m.id;
  }
  uint64_t AddFlow(const std::vector<ApprovalFlowNode>& nodes) {
    model::ApprovalFlow f;
    f.code = "APF-2025-" + std::to_string(++seq_);
    f.SetNodes(nodes);
    orm::Create(ctx_, *db_, f);
    return f.id;
  }
  // Reads the row from the database, so assertions see what was stored and not merely the object
  // that Act or Submit returned.
  ApprovalInstance Reload(uint64_t id) {
    return orm::From<ApprovalInstance>(ctx_, *db_).Where("id = ?", id).First();
  }
  // Ordered by id alone, which gives the order of insertion; the tests index into the result on
  // that basis.
  std::vector<ApprovalRecord> Records(uint64_t instance_id) {
    return orm::From<ApprovalRecord>(ctx_, *db_)
        .Where("instance_id = ?", instance_id)
        .Order("id asc")
        .Find();
  }

  std::unique_ptr<UseCase> uc_;
  int seq_ = 0;
};

TEST_P(ApprovalTest, SubmitStartsAtStepOneWithItsRecord) {
  ApprovalInstance inst = uc_->Submit(ctx_, "material_doc", 5, std::nullopt, "甲");
  EXPECT_GT(inst.id, 0u);
  ApprovalInstance stored = Reload(inst.id);
  EXPECT_EQ(stored.flow_id, std::nullopt);
  EXPECT_EQ(stored.target_type, "material_doc");
  EXPECT_EQ(stored.target_id, 5u);
  EXPECT_EQ(stored.status, "pending");
  EXPECT_EQ(stored.current_seq, 1);
  auto recs = Records(inst.id);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].seq, 1);
  EXPECT_EQ(recs[0].approver, "甲");
  EXPECT_EQ(recs[0].action, "submit");
  EXPECT_EQ(recs[0].comment, "");
  // Only the shape of the time is checked, since its value comes from the clock.
  EXPECT_TRUE(std::regex_match(recs[0].acted_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << recs[0].acted_at;
}

// The acting user is neither the submitter nor named anywhere, which shows that an instance
// without a flow accepts any user. One step is counted, so moving from 1 to 2 completes it.
TEST_P(ApprovalTest, WithoutAFlowTheFirstApproveApproves) {
  uint64_t anyone = AddUser("路人");
  ApprovalInstance inst = uc_->Submit(ctx_, "material_doc", 5, std::nullopt, "甲");
  ApprovalInstance done = uc_->Act(ctx_, inst.id, anyone, "路人", "approve", "同意");
  EXPECT_EQ(done.status, "approved");
  EXPECT_EQ(done.current_seq, 2);
  EXPECT_EQ(Reload(inst.id).status, "approved");
  auto recs = Records(inst.id);
  ASSERT_EQ(recs.size(), 2u);
  // The record keeps step 1 although the instance itself has already moved to 2.
  EXPECT_EQ(recs[1].seq, 1);
  EXPECT_EQ(recs[1].approver, "路人");
  EXPECT_EQ(recs[1].action, "approve");
  EXPECT_EQ(recs[1].comment, "同意");
}

// One flow uses all three known approver types, so each step is open to a different user.
TEST_P(ApprovalTest, EachStepNeedsItsOwnApprover) {
  uint64_t initiator = AddUser("甲");
  uint64_t linked = AddUser("乙");
  uint64_t holder = AddUser("丙");
  uint64_t member = AddMember(linked);
  uint64_t role = AddRole({holder});
  uint64_t flow = AddFlow({{1, "initiator", std::nullopt, "发起者"},
                           {2, "member", member, "乙"},
                           {3, "role", role, "财务"}});
  ApprovalInstance inst = uc_->Submit(ctx_, "material_doc", 9, flow, "甲");

  // The rows depend on their order: each one acts on the state that the previous rows left behind.
  // seq_after and status_after are the values expected after the attempt, whether it was taken or
  // refused.
  struct Step {
    uint64_t user;
    std::string name;
    const ErrorKind* fails;  // null: the step is taken
    int seq_after;
    std::string status_after;
  } steps[] = {
      {linked, "乙", &kErrNotApprover, 1, "pending"},  // step 1 is the initiator's
      {initiator, "甲", nullptr, 2, "pending"},
      {initiator, "甲", &kErrNotApprover, 2, "pending"},  // step 2 is the member's user
      {holder, "丙", &kErrNotApprover, 2, "pending"},
      {linked, "乙", nullptr, 3, "pending"},
      {linked, "乙", &kErrNotApprover, 3, "pending"},  // step 3 is the role's
      {holder, "丙", nullptr, 4, "approved"},
  };
  for (const Step& s : steps) {
    const ErrorKind* got = Failure([&] { uc_->Act(ctx_, inst.id, s.user, s.name, "approve", ""); });
    EXPECT_EQ(got, s.fails) << s.name << " at " << s.seq_after;
    ApprovalInstance now = Reload(inst.id);
    EXPECT_EQ(now.current_seq, s.seq_after) << s.name;
    EXPECT_EQ(now.status, s.status_after) << s.name;
  }
  std::vector<std::pair<int, std::string>> trail;
  for (const auto& r : Records(inst.id)) trail.push_back({r.seq, r.approver + ":" + r.action});
  // Seven attempts leave four records: the submission and the three accepted approvals. The four
  // refused attempts add nothing.
  EXPECT_EQ(trail, (std::vector<std::pair<int, std::string>>{
                       {1, "甲:submit"}, {1, "甲:approve"}, {2, "乙:approve"}, {3, "丙:approve"}}));
}

// All three steps name a role that the user holds, so the approver check passes throughout and
// only the action text decides what happens.
TEST_P(ApprovalTest, RejectStopsAtItsStepAndOtherActionsOnlyRecord) {
  uint64_t user = AddUser("甲");
  uint64_t role = AddRole({user});
  uint64_t flow = AddFlow({{1, "role", role, "r"}, {2, "role", role, "r"}, {3, "role", role, "r"}});
  ApprovalInstance inst = uc_->Submit(ctx_, "material_doc", 9, flow, "甲");
  uc_->Act(ctx_, inst.id, user, "甲", "approve", "");

  ApprovalInstance noted = uc_->Act(ctx_, inst.id, user, "甲", "comment", "再看看");
  EXPECT_EQ(noted.status, "pending");
  EXPECT_EQ(noted.current_seq, 2);
  // the action text is compared exactly
  uc_->Act(ctx_, inst.id, user, "甲", "Reject", "");
  // "Reject" with a capital letter is not the reject action, so it is recorded but the instance
  // stays pending.
  EXPECT_EQ(Reload(inst.id).status, "pending");

  ApprovalInstance rejected = uc_->Act(ctx_, inst.id, user, "甲", "reject", "不行");
  EXPECT_EQ(rejected.status, "rejected");
  EXPECT_EQ(rejected.current_seq, 2);
  auto recs = Records(inst.id);
  // The five records are submit, approve, comment, Reject and reject, which puts the comment at
  // index 2 and the effective rejection at index 4.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[2].action, "comment");
  EXPECT_EQ(recs[2].seq, 2);
  EXPECT_EQ(recs[2].comment, "再看看");
  EXPECT_EQ(recs[4].action, "reject");
  EXPECT_EQ(recs[4].seq, 2);
}

// Covers both final states: the approved instance rests at step 2, the rejected one still at step
// 1. Neither has a flow, so the refusals cannot come from the approver check.
TEST_P(ApprovalTest, FinishedInstancesRefuseEveryAction) {
  uint64_t user = AddUser("甲");
  ApprovalInstance approved = uc_->Submit(ctx_, "doc", 1, std::nullopt, "甲");
  uc_->Act(ctx_, approved.id, user, "甲", "approve", "");
  ApprovalInstance rejected = uc_->Submit(ctx_, "doc", 2, std::nullopt, "甲");
  uc_->Act(ctx_, rejected.id, user, "甲", "reject", "");
  for (uint64_t id : {approved.id, rejected.id}) {
    ApprovalInstance before = Reload(id);
    for (const char* action : {"approve", "reject", "comment"}) {
      EXPECT_EQ(Failure([&] { uc_->Act(ctx_, id, user, "甲", action, ""); }),
                &kErrApprovalNotPending)
          << id << " " << action;
    }
    // One submission and one closing action; the three refused attempts must not add to them.
    EXPECT_EQ(Records(id).size(), 2u);
    ApprovalInstance after = Reload(id);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.current_seq, before.current_seq);
    // Compared as well because a save with the same values would not show in status or
    // current_seq.
    EXPECT_EQ(after.updated_at, before.updated_at);
  }
  EXPECT_EQ(Failure([&] { uc_->Act(ctx_, 999, user, "甲", "approve", ""); }),
            &orm::kErrRecordNotFound);
}

TEST_P(ApprovalTest, NodesThatDoNotNameTheUserRefuseAndChangeNothing) {
  uint64_t actor = AddUser("丁");
  uint64_t other = AddUser("戊");
  // Building this array already inserts the members and roles that its nodes refer to. The unknown
  // type carries the actor's own id, to show that a matching number is not enough when the type is
  // not recognised.
  struct Case {
    const char* what;
    ApprovalFlowNode node;
  } cases[] = {
      {"member linked to another user", {1, "member", AddMember(other), "m"}},
      {"member without a user", {1, "member", AddMember(std::nullopt), "m"}},
      {"member that does not exist", {1, "member", 9999, "m"}},
      {"member without an id", {1, "member", std::nullopt, "m"}},
      {"role the user does not hold", {1, "role", AddRole({other}), "r"}},
      {"role without an id", {1, "role", std::nullopt, "r"}},
      {"initiator of another name", {1, "initiator", std::nullopt, "i"}},
      {"an approver type the engine does not know", {1, "department", actor, "d"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own flow with a single node, so the node under test is the current step.
    // The submitter's name differs from the actor's, which is what makes the initiator case fail.
    ApprovalInstance inst = uc_->Submit(ctx_, "doc", 7, AddFlow({c.node}), "甲");
    ApprovalInstance before = Reload(inst.id);
    EXPECT_EQ(Failure([&] { uc_->Act(ctx_, inst.id, actor, "丁", "approve", ""); }),
              &kErrNotApprover)
        << c.what;
    ApprovalInstance after = Reload(inst.id);
    EXPECT_EQ(after.status, "pending") << c.what;
    EXPECT_EQ(after.current_seq, 1) << c.what;
    EXPECT_EQ(after.updated_at, before.updated_at) << c.what;
    EXPECT_EQ(Records(inst.id).size(), 1u) << c.what;
  }
}

// Three ways of ending up without nodes: the flow is deleted, its list is empty, or its stored
// text cannot be parsed. In each of them one approval by any user must finish the instance.
TEST_P(ApprovalTest, AFlowGoneOrWithoutNodesCountsOneOpenStep) {
  uint64_t holder = AddUser("甲");
  uint64_t anyone = AddUser("路人");
  uint64_t role = AddRole({holder});
  // Two steps, both for a role that the acting user lacks. If these nodes still counted, the
  // approval below would be refused.
  uint64_t flow = AddFlow({{1, "role", role, "r"}, {2, "role", role, "r"}});
  ApprovalInstance gone = uc_->Submit(ctx_, "doc", 1, flow, "甲");
  // Deleted only after the submission, so the instance still holds the flow's id when Act looks it
  // up.
  orm::From<model::ApprovalFlow>(ctx_, *db_).Where("id = ?", flow).Delete();
  ApprovalInstance empty = uc_->Submit(ctx_, "doc", 2, AddFlow({}), "甲");
  ApprovalInstance broken = uc_->Submit(ctx_, "doc", 3, AddFlow({}), "甲");
  // Cuts the JSON short with plain SQL, since SetNodes takes a node list and not raw text.
  db_->Exec(ctx_, "UPDATE approval_flows SET nodes_json = ? WHERE id = ?",
            {"[{\"seq\":", *broken.flow_id});
  for (uint64_t id : {gone.id, empty.id, broken.id}) {
    ApprovalInstance done = uc_->Act(ctx_, id, anyone, "路人", "approve", "");
    EXPECT_EQ(done.status, "approved") << id;
    EXPECT_EQ(done.current_seq, 2) << id;
  }
}

TEST_P(ApprovalTest, GetByTargetGivesTheLatestInstance) {
  ApprovalDetail none = uc_->GetByTarget(ctx_, "doc", 1);
  EXPECT_EQ(none.instance, std::nullopt);
  EXPECT_EQ(none.records, std::nullopt);
  json::Writer w;
  WriteJSON(w, none);
  EXPECT_EQ(w.Take(), R"({"instance":null,"records":null})");

  uint64_t user = AddUser("甲");
  uc_->Submit(ctx_, "doc", 1, std::nullopt, "甲");
  ApprovalInstance second = uc_->Submit(ctx_, "doc", 1, std::nullopt, "乙");
  // This submission and the next come after the second one and each share only half of its target.
  // A lookup that ignored the type or the id would pick one of them, as they have higher ids.
  uc_->Submit(ctx_, "other", 1, std::nullopt, "丙");
  uc_->Submit(ctx_, "doc", 2, std::nullopt, "丁");
  uc_->Act(ctx_, second.id, user, "甲", "approve", "");

  ApprovalDetail d = uc_->GetByTarget(ctx_, "doc", 1);
  ASSERT_TRUE(d.instance);
  EXPECT_EQ(d.instance->id, second.id);
  EXPECT_EQ(d.instance->status, "approved");
  ASSERT_TRUE(d.records);
  // Only the second instance's submission and approval are returned; the first instance's record
  // for the same target is left out.
  ASSERT_EQ(d.records->size(), 2u);
  EXPECT_EQ((*d.records)[0].approver, "乙");
  EXPECT_EQ((*d.records)[0].action, "submit");
  EXPECT_EQ((*d.records)[1].action, "approve");
  for (const auto& r : *d.records) EXPECT_EQ(r.instance_id, second.id);
}

TEST_P(ApprovalTest, UserNameOfTheSessionUser) {
  EXPECT_EQ(uc_->UserName(ctx_, AddUser("张三")), "张三");
  EXPECT_EQ(Failure([&] { uc_->UserName(ctx_, 999); }), &orm::kErrRecordNotFound);
}

// Server back ends only: SQLite serialises every transaction on its one connection.
class ApprovalLockTest : public ApprovalTest {
 protected:
  // Sessions of the test database that wait for a row lock of approval_instances.
  int64_t Waiting() {
    // The process list query excludes its own connection because its text contains both words it
    // searches for and would count itself. It relies on Act's locking read naming the table and
    // ending in FOR UPDATE.
    const char* sql =
        GetParam().driver == "postgres"
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
              "wait_event_type = 'Lock'"
            // MariaDB shows row-lock waits only to PROCESS holders; a locking read that
            // stays in the process list is one that waits.
            : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
              "AND COMMAND <> 'Sleep' AND INFO LIKE '%approval_instances%FOR UPDATE%'";
    // A failed query yields -1, which no count can be, so the polling loop can stop at once.
    try {
      return db_->QueryRow(ctx_, sql)->Int64(0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return -1;
    }
  }
};

// Shows that Act checks the status only after it has the row lock. Two approvals are made to wait
// for the same row and then released; one may succeed, and the other must find the instance
// finished.
TEST_P(ApprovalLockTest, ConcurrentActsOnOneInstanceAreSerialised) {
  uint64_t user = AddUser("甲");
  ApprovalInstance inst = uc_->Submit(ctx_, "doc", 1, std::nullopt, "甲");

  // Hold the instance's row so that both actions must queue behind it.
  sql::Tx holder = db_->Begin(ctx_);
  // The lock taken here lasts until holder commits, so neither thread can get past its own locking
  // read before then.
  holder.Query(
      ctx_,
      "SELECT id FROM approval_instances WHERE id = ?" + std::string(holder.dialect().ForUpdate()),
      {inst.id});
  // Atomic because both threads update them while the main thread reads them.
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> actors;
  for (int i = 0; i < 2; ++i) {
    actors.emplace_back([&] {
      const ErrorKind* k = Failure([&] { uc_->Act(ctx_, inst.id, user, "甲", "approve", ""); });
      (k == nullptr ? won : refused)++;
      if (k != nullptr) {
        EXPECT_EQ(k, &kErrApprovalNotPending);
      }
    });
  }
  bool both_waited = false;
  // Polls up to 200 times with 25 ms between tries, about five seconds plus query time, and stops
  // early once both sessions are seen waiting.
  for (int i = 0; i < 200 && !both_waited; ++i) {
    int64_t n = Waiting();
    if (n < 0) break;
    both_waited = n >= 2;
    if (!both_waited) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Has to be read before the commit below, because after it the threads are free to finish.
  EXPECT_EQ(won.load() + refused.load(), 0) << "an action ran past the held row lock";
  holder.Commit(ctx_);
  // Joined before the remaining checks, since destroying a thread that is still joinable
  // terminates the program.
  for (auto& t : actors) t.join();

  EXPECT_TRUE(both_waited);
  // The first thread to get the lock moves the step from 1 to 2 and approves. The second then
  // reads the approved status and throws before writing a record.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  ApprovalInstance after = Reload(inst.id);
  EXPECT_EQ(after.status, "approved");
  EXPECT_EQ(after.current_seq, 2);
  EXPECT_EQ(Records(inst.id).size(), 2u);  // the submission and the one approval
}

INSTANTIATE_TEST_SUITE_P(Backends, ApprovalTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });
// The driver name also selects the query in Waiting: "postgres" uses pg_stat_activity, and any
// other name uses the process list.
INSTANTIATE_TEST_SUITE_P(Servers, ApprovalLockTest,
                         ::testing::Values(ot::Backend{"postgres", "TAMREL_TEST_PG_DSN"},
                                           ot::Backend{"mysql", "TAMREL_TEST_MYSQL_DSN"}),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::approval
