/*
 * Tests the approval-flow routes end to end: requests go through the router as a given user, and
 * the status, the body and the stored rows are checked. The fixture adds one user holding the
 * needed key, and tests about refusal add others. Flows are set up either through the use case
 * directly, when creation is not the subject, or by POST when it is. Tests of refused writes also
 * look at the stored flows afterwards, because a correct error answer alone would not show that
 * nothing was changed.
 */
#include "internal/handler/approval_flow_handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/handler/approval_routes_testing.hpp"

namespace tamrel::handler {
namespace {

using model::ApprovalFlow;

// admin_ holds just the key these routes ask for, so a call made with it gets past the gate and
// reaches the behaviour under test.
class ApprovalFlowRoutesTest : public testing::ApprovalRoutesTest {
 protected:
  void SetUp() override {
    ApprovalRoutesTest::SetUp();
    admin_ = AddUser("管理员", {"permission_management"});
  }
  // Counts the rows in the table itself, so a check with it does not depend on the list route.
  int64_t Flows() { return orm::From<ApprovalFlow>(ctx_, *db_).Count(); }
  User admin_;
};

// The whole body is compared as text, so the order of the members and the empty "data" object are
// pinned along with the code.
constexpr const char* kInvalid = R"({"code":10001,"data":{},"message":"参数错误"})";

// Two users lack access for different reasons: one holds another key, the other has a role whose
// row for this key is switched off. Both must be refused on all five routes, ten calls in total.
TEST_F(ApprovalFlowRoutesTest, EveryRouteNeedsPermissionManagement) {
  uint64_t id = flows_->CreateApprovalFlow(ctx_, {"领料审批", "issue", {}}).id;
  User plain = AddUser("普通用户", {"project"});
  User disabled = AddUser("停用授权");
  {
    uint64_t role = AddRole({disabled.id});
    // The row for the key exists but its flag is false, which shows that the gate looks at the
    // flag and not merely for a row.
    model::RoleModulePermission p{0, role, "permission_management", false};
    orm::Create(ctx_, *db_, p);
  }
  const std::string one = "/api/v1/approval-flows/" + std::to_string(id);
  // This body would bind, so a refusal of the writing routes can come only from the gate and not
  // from the body check.
  const std::string body = R"({"name":"改名","doc_type":"outbound"})";
  struct Route {
    std::string method, target, body;
  } routes[] = {{"GET", "/api/v1/approval-flows", ""},
                {"POST", "/api/v1/approval-flows", body},
                {"GET", one, ""},
                {"PUT", one, body},
                {"DELETE", one, ""}};
  for (const User* u : {&plain, &disabled}) {
    for (const Route& r : routes) {
      Reply res = Call(*u, r.method, r.target, r.body);
      EXPECT_EQ(res.status, 403) << r.method << " " << r.target;
      EXPECT_EQ(res.body, R"({"code":10003,"data":{},"message":"无访问权限"})") << r.method;
    }
  }
  // One POST that got through would make the count 2, and a PUT would have replaced the name with
  // 改名.
  EXPECT_EQ(Flows(), 1);
  EXPECT_EQ(flows_->FindApprovalFlow(ctx_, id).name, "领料审批");

  // the account "admin" holds the key without a role
  User admin = AddUser("系统管理员");
  db_->Exec(ctx_, "UPDATE users SET account = 'admin' WHERE id = ?", {admin.id});
  EXPECT_EQ(Call(admin, "GET", one).code(), 0);
}

// Three spellings of "no nodes" (null, absent and an empty array) must end the same way in the
// answer, in the list and in the stored column.
TEST_F(ApprovalFlowRoutesTest, NullOrAbsentNodesGiveAnEmptyList) {
  const int year = ucbase::CurrentYear();
  for (const char* body : {R"({"name":"审批A","doc_type":"issue","nodes":null})",
                           R"({"name":"审批B","doc_type":"issue"})",
                           R"({"name":"审批C","doc_type":"issue","nodes":[]})"}) {
    Reply res = Call(admin_, "POST", "/api/v1/approval-flows", body);
    ASSERT_EQ(res.status, 200) << res.body;
    const auto& d = res.data().as_object();
    EXPECT_EQ(d.size(), 6u) << res.body;  // the record alone: no nodes, never nodes_json
    EXPECT_TRUE(std::string(d.at("code").as_string()).starts_with(fmt::format("APF-{}-", year)));
    Reply got =
        Call(admin_, "GET", "/api/v1/approval-flows/" + std::to_string(d.at("id").as_int64()));
    EXPECT_EQ(got.data().at("nodes"), boost::json::array()) << got.body;
    EXPECT_FALSE(got.data().as_object().contains("nodes_json"));
  }
  Reply list = Call(admin_, "GET", "/api/v1/approval-flows");
  EXPECT_EQ(list.data().at("total").as_int64(), 3);
  for (const auto& row : list.data().at("items").as_array()) {
    EXPECT_EQ(row.at("node_count").as_int64(), 0) << list.body;
    EXPECT_FALSE(row.as_object().contains("nodes_json"));
  }
  // The stored text is checked too: each row must hold "[]", so null in the request is not kept as
  // a JSON null.
  EXPECT_EQ(orm::From<ApprovalFlow>(ctx_, *db_).Pluck<std::string>("nodes_json"),
            (std::vector<std::string>{"[]", "[]", "[]"}));
}

// The steps 1, 2 and 9 come back with their gap, so nothing renumbers them. The unknown member
// "extra" is dropped, and the third node, sent without an approver, reads back with a null id and
// an empty name.
TEST_F(ApprovalFlowRoutesTest, NodesAreKeptAsSentInOrder) {
  const char* body = R"({"name":"出库审批","doc_type":"outbound","nodes":[
      {"seq":1,"approver_type":"initiator","approver_id":null,"approver_name":"发起者"},
      {"seq":2,"approver_type":"member","approver_id":12,"approver_name":"张三","extra":true},
      {"seq":9,"approver_type":"role"}]})";
  Reply created = Call(admin_, "POST", "/api/v1/approval-flows", body);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string one = "/api/v1/approval-flows/" + std::to_string(created.data().at("id").as_int64());
  Reply got = Call(admin_, "GET", one);
  EXPECT_EQ(boost::json::serialize(got.data().at("nodes")),
            R"([{"seq":1,"approver_type":"initiator","approver_id":null,"approver_name":"发起者"},)"
            R"({"seq":2,"approver_type":"member","approver_id":12,"approver_name":"张三"},)"
            R"({"seq":9,"approver_type":"role","approver_id":null,"approver_name":""}])");
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/approval-flows").data().at("items").at(0).at("node_count"),
            3);

  // An update replaces the whole node list: with "nodes" null the three stored nodes are gone
  // afterwards instead of being kept. The code given at creation must survive the update.
  Reply saved =
      Call(admin_, "PUT", one, R"({"name":"出库审批2","doc_type":"outbound","nodes":null})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.data().at("code"), created.data().at("code"));
  EXPECT_EQ(saved.data().at("name"), "出库审批2");
  EXPECT_EQ(Call(admin_, "GET", one).data().at("nodes"), boost::json::array());
}

// Each body goes to both POST and PUT, which share one reader. The node cases carry a good name
// and doc_type, so the bad node alone causes the refusal.
TEST_F(ApprovalFlowRoutesTest, BadBodiesAreRefusedAndChangeNothing) {
  uint64_t id = flows_->CreateApprovalFlow(ctx_, {"领料审批", "issue", {}}).id;
  const std::string one = "/api/v1/approval-flows/" + std::to_string(id);
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      R"({"doc_type":"issue"})",
      R"({"name":"","doc_type":"issue"})",
      R"({"name":"a","doc_type":""})",
      R"({"name":"a","doc_type":null})",
      R"({"name":"a","doc_type":1})",
      R"({"name":"a","doc_type":"b","nodes":{}})",
      R"({"name":"a","doc_type":"b","nodes":[1]})",
      R"({"name":"a","doc_type":"b","nodes":[null]})",
      R"({"name":"a","doc_type":"b","nodes":[{"seq":"1"}]})",
      R"({"name":"a","doc_type":"b","nodes":[{"seq":1.5}]})",
      R"({"name":"a","doc_type":"b","nodes":[{"approver_id":-1}]})",
      R"({"name":"a","doc_type":"b","nodes":[{"approver_type":3}]})",
  };
  for (const char* body : bodies) {
    for (const char* method : {"POST", "PUT"}) {
      std::string target = std::string(method) == "POST" ? "/api/v1/approval-flows" : one;
      Reply res = Call(admin_, method, target, body);
      EXPECT_EQ(res.status, 400) << method << " " << body;
      EXPECT_EQ(res.body, kInvalid) << method << " " << body;
    }
  }
  // A POST let through would raise the count, and a PUT let through would rename the flow made at
  // the start.
  EXPECT_EQ(Flows(), 1);
  EXPECT_EQ(flows_->FindApprovalFlow(ctx_, id).name, "领料审批");
  // a body over the limit reads as no body at all
  std::string huge =
      R"({"name":"a","doc_type":"b","nodes":[)" + std::string(kApprovalFlowBodyLimit, ' ') + "]}";
  // The padding is blanks inside an array, which is valid JSON, so only the size can cause the
  // refusal. The call is built by hand to set body_too_large, the mark for a body beyond the
  // limit.
  http::testing::Call c;
  c.method = "POST";
  c.target = "/api/v1/approval-flows";
  c.headers = {{"Authorization", "Bearer " + admin_.token}};
  c.body = huge;
  c.body_too_large = true;
  EXPECT_EQ(http::testing::Do(router_, c).body, kInvalid);
}

// A path id that is no number, such as "abc", answers just like the unused id 999, for reading and
// deleting alike.
TEST_F(ApprovalFlowRoutesTest, MissingFlows) {
  const char* get_missing = R"({"code":19000,"data":{},"message":"审批流程不存在"})";
  for (const char* target : {"/api/v1/approval-flows/999", "/api/v1/approval-flows/abc"}) {
    Reply res = Call(admin_, "GET", target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, get_missing) << target;
  }
  Reply put = Call(admin_, "PUT", "/api/v1/approval-flows/999", R"({"name":"a","doc_type":"b"})");
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.body, get_missing);
  // The PUT body is valid, so its 404 comes from the missing flow; the zero count shows that PUT
  // does not create one.
  EXPECT_EQ(Flows(), 0);
  for (const char* target : {"/api/v1/approval-flows/999", "/api/v1/approval-flows/x"}) {
    Reply del = Call(admin_, "DELETE", target);
    EXPECT_EQ(del.status, 404) << target;
    EXPECT_EQ(del.body, get_missing) << target;
  }
}

// A second flow is kept beside the deleted one, so a deletion that ignored its id would show up as
// an empty table.
TEST_F(ApprovalFlowRoutesTest, DeleteRemovesTheOneFlow) {
  uint64_t keep = flows_->CreateApprovalFlow(ctx_, {"保留", "issue", {}}).id;
  uint64_t gone = flows_->CreateApprovalFlow(ctx_, {"删除", "issue", {}}).id;
  Reply del = Call(admin_, "DELETE", "/api/v1/approval-flows/" + std::to_string(gone));
  EXPECT_EQ(del.body, R"({"code":0,"data":{"deleted":true},"message":""})");
  EXPECT_EQ(orm::From<ApprovalFlow>(ctx_, *db_).Pluck<uint64_t>("id"), std::vector<uint64_t>{keep});
}

// The data are four flows created in the order 审批1, 审批2, 审批3, 其他, of which only 审批2 is "outbound".
TEST_F(ApprovalFlowRoutesTest, ListQueryParameters) {
  for (int i = 1; i <= 3; ++i) {
    flows_->CreateApprovalFlow(ctx_, {fmt::format("审批{}", i), i == 2 ? "outbound" : "issue", {}});
  }
  flows_->CreateApprovalFlow(ctx_, {"其他", "issue", {}});
  // Gives the names on the returned page together with the total, so that paging and counting are
  // checked in one comparison. The names are copied into strings because the reply ends with the
  // lambda.
  auto names = [&](const std::string& query) {
    Reply res = Call(admin_, "GET", "/api/v1/approval-flows" + query);
    std::vector<std::string> out;
    for (const auto& row : res.data().at("items").as_array()) {
      out.emplace_back(row.at("name").as_string());
    }
    return std::make_pair(out, res.data().at("total").as_int64());
  };
  using Names = std::vector<std::string>;
  // The escaped bytes are the UTF-8 form of 审, so the filter matches on part of a name and leaves
  // out 其他.
  EXPECT_EQ(names("?name=%E5%AE%A1&sort_field=code&sort_order=descend"),
            std::make_pair(Names{"审批3", "审批2", "审批1"}, int64_t{3}));
  // With three rows to a page, page 2 of four flows holds only the last one, while the total still
  // counts all four.
  EXPECT_EQ(names("?sort_field=code&sort_order=asc&page=2&page_size=3"),
            std::make_pair(Names{"其他"}, int64_t{4}));
  EXPECT_EQ(names("?doc_type=outbound"), std::make_pair(Names{"审批2"}, int64_t{1}));
  // an unknown sort key leaves the default order; a filter outside the list is ignored
  Reply fallback = Call(admin_, "GET", "/api/v1/approval-flows?sort_field=name;drop&code=x");
  EXPECT_EQ(fallback.code(), 0) << fallback.body;
  // Had code=x been applied as a filter, the total would not be 4.
  EXPECT_EQ(fallback.data().at("total").as_int64(), 4);
}

}  // namespace
}  // namespace tamrel::handler
