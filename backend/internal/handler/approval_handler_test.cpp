/*
 * Drives the approval routes through the router with bearer tokens and checks the status, the
 * exact reply text and the rows left in the database. The local fixture adds shorthands for
 * submitting, acting and counting records to the shared one, which opens a new in-memory database
 * for each test. Record counts are therefore absolute: a submit leaves one record and an accepted
 * act adds another. An unchanged count after a refused request shows that it wrote nothing.
 */
#include "internal/handler/approval_handler.hpp"

#include <gtest/gtest.h>

#include "internal/handler/approval_routes_testing.hpp"

namespace tamrel::handler {
namespace {

using model::ApprovalRecord;

// Inside tamrel::handler the name testing finds tamrel::handler::testing before gtest's global
// namespace, so the base is the shared fixture of the same name.
class ApprovalRoutesTest : public testing::ApprovalRoutesTest {
 protected:
  // Submits through the route and gives the new instance's id.
  uint64_t Submit(const User& u, const std::string& body) {
    // ASSERT_EQ works only in functions returning void, so a failure is recorded here and the
    // caller gets 0 in place of an id.
    Reply res = Call(u, "POST", "/api/v1/approvals/submit", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.data().at("id").to_number<uint64_t>() : 0;
  }
  Reply Act(const User& u, uint64_t id, const std::string& body) {
    return Call(u, "POST", "/api/v1/approvals/" + std::to_string(id) + "/act", body);
  }
  // Counts the records of every instance in the test's database, not those of one instance.
  int64_t Records() { return orm::From<ApprovalRecord>(ctx_, *db_).Count(); }
};

// Compared as whole text, so the order of the members and the spacing count too.
constexpr const char* kInvalid = R"({"code":10001,"data":{},"message":"参数错误"})";
constexpr const char* kForbidden = R"({"code":10003,"data":{},"message":"无访问权限"})";

TEST_F(ApprovalRoutesTest, SubmitActAndReadBackByTarget) {
  User alice = AddUser("张三");
  Reply submitted = Call(alice, "POST", "/api/v1/approvals/submit",
                         R"({"target_type":"material_doc","target_id":5,"flow_id":null})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const auto& inst = submitted.data().as_object();
  EXPECT_EQ(inst.at("flow_id"), nullptr);
  EXPECT_EQ(inst.at("target_type"), "material_doc");
  EXPECT_EQ(inst.at("target_id"), 5);
  EXPECT_EQ(inst.at("status"), "pending");
  EXPECT_EQ(inst.at("current_seq"), 1);
  const uint64_t id = inst.at("id").to_number<uint64_t>();

  // Without a flow a single approval finishes the instance: current_seq goes from 1 to 2 and the
  // status from pending to approved. The submitter may give that approval here.
  Reply acted = Act(alice, id, R"({"action":"approve","comment":"同意"})");
  ASSERT_EQ(acted.status, 200) << acted.body;
  EXPECT_EQ(acted.data().at("status"), "approved");
  EXPECT_EQ(acted.data().at("current_seq"), 2);

  // The instance is no longer pending, so a second approval is refused as a bad parameter and the
  // count stays at two: the submit and the first approval.
  Reply again = Act(alice, id, R"({"action":"approve"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, kInvalid);
  EXPECT_EQ(Records(), 2);

  Reply got = Call(alice, "GET", "/api/v1/approvals?target_type=material_doc&target_id=5");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.data().at("instance").at("id").to_number<uint64_t>(), id);
  const auto& recs = got.data().at("records").as_array();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("approver"), "张三");
  EXPECT_EQ(recs[0].at("action"), "submit");
  EXPECT_EQ(recs[1].at("action"), "approve");
  EXPECT_EQ(recs[1].at("comment"), "同意");
  // The record keeps the step that was acted on, 1, while the instance itself has moved on to 2.
  EXPECT_EQ(recs[1].at("seq"), 1);
  // Fixes the number of members, so a field added to the reply or dropped from it fails here.
  EXPECT_EQ(recs[1].as_object().size(),
            7u);  // id, instance_id, seq, approver, action, comment, acted_at
}

TEST_F(ApprovalRoutesTest, OnlyTheStepsApproverMayAct) {
  User submitter = AddUser("甲");
  User outsider = AddUser("乙");
  User holder = AddUser("丙");
  uint64_t role = AddRole({holder.id});
  // A flow of one step whose approver is a role; of the three users only holder has that role.
  uint64_t flow =
      flows_->CreateApprovalFlow(ctx_, {"审批", "issue", {{1, "role", role, "财务"}}}).id;
  uint64_t id = Submit(
      submitter, R"({"target_type":"doc","target_id":1,"flow_id":)" + std::to_string(flow) + "}");
  // Having submitted the instance gives no right to act on it once a flow names the approver, so
  // the submitter is refused like the outsider.
  for (const User* u : {&submitter, &outsider}) {
    Reply res = Act(*u, id, R"({"action":"reject"})");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, kForbidden);
  }
  EXPECT_EQ(Records(), 1);
  Reply ok = Act(holder, id, R"({"action":"reject","comment":"退回"})");
  EXPECT_EQ(ok.data().at("status"), "rejected") << ok.body;
  // A rejection ends the instance where it stands: current_seq stays at 1, whereas an approval
  // would move it on.
  EXPECT_EQ(ok.data().at("current_seq"), 1);
}

TEST_F(ApprovalRoutesTest, ActOnAMissingInstance) {
  User u = AddUser("甲");
  // An id that is no number answers just like an unknown one, with 404 and not 400.
  for (const char* target : {"/api/v1/approvals/999/act", "/api/v1/approvals/abc/act"}) {
    Reply res = Call(u, "POST", target, R"({"action":"approve"})");
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, R"({"code":10004,"data":{},"message":"资源不存在"})") << target;
  }
  EXPECT_EQ(Records(), 0);
}

TEST_F(ApprovalRoutesTest, BadBodiesAreRefusedAndWriteNothing) {
  User u = AddUser("甲");
  // A valid pending instance, so that the 400 replies to the acts below come from their bodies and
  // not from a missing instance. It also shows that flow_id may be left out.
  uint64_t id = Submit(u, R"({"target_type":"doc","target_id":1})");
  const char* submits[] = {
      "",
      "not json",
      R"({"target_id":1})",
      R"({"target_type":"","target_id":1})",
      R"({"target_type":"doc"})",
      R"({"target_type":"doc","target_id":0})",
      R"({"target_type":"doc","target_id":-1})",
      R"({"target_type":"doc","target_id":"1"})",
      R"({"target_type":"doc","target_id":1.5})",
      R"({"target_type":"doc","target_id":1,"flow_id":"2"})",
      R"({"target_type":"doc","target_id":1,"flow_id":-2})",
  };
  for (const char* body : submits) {
    Reply res = Call(u, "POST", "/api/v1/approvals/submit", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, kInvalid) << body;
  }
  // In the last body the action is valid, so the refusal comes from the comment's type alone.
  const char* acts[] = {"", "{}", R"({"action":""})", R"({"action":1})",
                        R"({"action":"approve","comment":5})"};
  for (const char* body : acts) {
    Reply res = Act(u, id, body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, kInvalid) << body;
  }
  // What remains is the one instance and the one record of the valid submit, still pending.
  EXPECT_EQ(Records(), 1);
  EXPECT_EQ(orm::From<model::ApprovalInstance>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(approvals_->GetByTarget(ctx_, "doc", 1).instance->status, "pending");
}

TEST_F(ApprovalRoutesTest, GetByTargetNeedsBothParameters) {
  User u = AddUser("甲");
  const char* missing = R"({"code":16003,"data":{},"message":"target_type 与 target_id 必传"})";
  // Absent, empty and unusable values share one reply. %2B5 decodes to "+5", so a sign is refused
  // even before a valid number, and 18446744073709551616 is 2^64, one more than a uint64_t can
  // hold.
  for (const char* query : {"", "?target_type=doc", "?target_id=5", "?target_type=&target_id=5",
                            "?target_type=doc&target_id=0", "?target_type=doc&target_id=abc",
                            "?target_type=doc&target_id=-5", "?target_type=doc&target_id=%2B5",
                            "?target_type=doc&target_id=18446744073709551616"}) {
    Reply res = Call(u, "GET", std::string("/api/v1/approvals") + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.body, missing) << query;
  }
  // A target that was never submitted is no error: code 0 with null for both members, records
  // being null and not an empty array.
  Reply never = Call(u, "GET", "/api/v1/approvals?target_type=doc&target_id=5");
  EXPECT_EQ(never.body, R"({"code":0,"data":{"instance":null,"records":null},"message":""})");
}

}  // namespace
}  // namespace tamrel::handler
