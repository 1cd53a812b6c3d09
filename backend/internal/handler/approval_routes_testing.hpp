#pragma once
// The approval-flow and approval routes behind the real session gate, over SQLite in
// memory: named users with bearer tokens, requests and their decoded replies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/jwt.hpp"
#include "internal/database/models.hpp"
#include "internal/handler/approval_flow_handler.hpp"
#include "internal/handler/approval_handler.hpp"
#include "internal/handler/gated_testing.hpp"
#include "internal/handler/router.hpp"
#include "internal/logger/logger.hpp"
#include "platform/http/testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler::testing {

class ApprovalRoutesTest : public GatedRoutesTest {
 protected:
  void SetUp() override {
    GatedRoutesTest::SetUp();
    flows_ = std::make_unique<approvalflowcrud::ApprovalFlowCrud>(*db_);
    flow_handler_ = std::make_unique<ApprovalFlowHandler>(*flows_, *auth_);
    approvals_ = std::make_unique<approval::UseCase>(*db_);
    approval_handler_ = std::make_unique<ApprovalHandler>(*approvals_);
    http::Group gated = Gated();
    RegisterApprovalFlowRoutes(gated, *flow_handler_);
    RegisterApprovalRoutes(gated, *approval_handler_);
  }

  struct User {
    uint64_t id = 0;
    std::string token;
  };
  // A user named `name`; with `grants` a role holding those module keys (enabled).
  User AddUser(const std::string& name, const std::vector<std::string>& grants = {}) {
    uint64_t id = GatedRoutesTest::AddUser(grants, {});
    orm::From<model::User>(ctx_, *db_).Where("id = ?", id).Updates({{"name", name}});
    return {id, auth::Issue(cfg_.jwt.secret, id, 0)};
  }
  uint64_t AddRole(const std::vector<uint64_t>& holders) {
    model::Role r;
    r.code = "ROL-2025-" + std::to_string(++seq_);
    orm::Create(ctx_, *db_, r);
    for (uint64_t u : holders) {
      model::UserRole link{u, r.id};
      orm::Create(ctx_, *db_, link);
    }
    return r.id;
  }

  struct Reply {
    int status = 0;
    std::string body;
    boost::json::value json;  // null when the body is no JSON
    int64_t code() const { return json.at("code").as_int64(); }
    const boost::json::value& data() const { return json.at("data"); }
    std::string message() const { return std::string(json.at("message").as_string()); }
  };
  Reply Call(const User& u, const std::string& method, const std::string& target,
             const std::string& body = "") {
    http::testing::Result r = Do({.method = method, .target = target, .user = u.id, .body = body});
    Reply out{r.status, r.body, nullptr};
    boost::system::error_code ec;
    out.json = boost::json::parse(r.body, ec);
    if (ec) out.json = nullptr;
    return out;
  }

  std::unique_ptr<approvalflowcrud::ApprovalFlowCrud> flows_;
  std::unique_ptr<ApprovalFlowHandler> flow_handler_;
  std::unique_ptr<approval::UseCase> approvals_;
  std::unique_ptr<ApprovalHandler> approval_handler_;
};

}  // namespace tamrel::handler::testing
