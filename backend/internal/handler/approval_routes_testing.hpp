/*
 * Builds a small working backend for route tests: use cases over one database, handlers over the
 * use cases and a router over the handlers. AddUser and AddRole write their rows straight to the
 * tables, so tests need no routes for setting up people and rights. Call then sends a request as
 * one of those users and decodes the answer. The token and the router's configuration share one
 * secret, and one counter numbers both users and roles.
 */
#pragma once
// The approval-flow and approval routes behind the real session gate, over SQLite in
// memory: users with bearer tokens, requests and their decoded replies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/jwt.hpp"
#include "internal/database/models.hpp"
#include "internal/handler/approval_flow_handler.hpp"
#include "internal/handler/approval_handler.hpp"
#include "internal/handler/router.hpp"
#include "internal/logger/logger.hpp"
#include "platform/http/testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler::testing {

class ApprovalRoutesTest : public ::testing::Test {
 protected:
  // Signs the tokens in AddUser and is set in cfg_ before the router is built; the two must agree
  // or the requests of the tests' users are refused.
  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    // Drops the log lines while a test runs; TearDown takes this sink away again.
    logger::SetSink([](std::string_view) {});
    db_ = sql::DB::Open("sqlite", ":memory:");
    // The in-memory database starts empty, so the tables must exist before a test adds its first
    // user.
    database::AutoMigrate(ctx_, *db_);
    cfg_.jwt.secret = kSecret;
    orgs_ = std::make_unique<authn::Memberships>(*db_);
    auth_ = std::make_unique<authn::UseCase>(*db_, cfg_, *orgs_);
    auth_handler_ = std::make_unique<AuthHandler>(*auth_);
    flows_ = std::make_unique<approvalflowcrud::ApprovalFlowCrud>(*db_);
    flow_handler_ = std::make_unique<ApprovalFlowHandler>(*flows_, *auth_);
    approvals_ = std::make_unique<approval::UseCase>(*db_);
    approval_handler_ = std::make_unique<ApprovalHandler>(*approvals_);
    RouterDeps deps;
    deps.auth = auth_handler_.get();
    deps.approval_flow = flow_handler_.get();
    deps.approval = approval_handler_.get();
    router_ = NewRouter(cfg_, deps);
  }
  void TearDown() override { logger::SetSink(nullptr); }

  struct User {
    uint64_t id = 0;
    std::string token;
  };
  // A user named `name`; with `grants` a role holding those module keys (enabled).
  User AddUser(const std::string& name, const std::vector<std::string>& grants = {}) {
    model::User u;
    // The counter rises once per user and the account reuses it: the first user is USR-2025-1 with
    // account user1, and a role added next is ROL-2025-2. Codes and accounts thus stay distinct
    // within a test, even for equal names.
    u.code = "USR-2025-" + std::to_string(++seq_);
    u.account = "user" + std::to_string(seq_);
    u.name = name;
    orm::Create(ctx_, *db_, u);
    if (!grants.empty()) {
      // All the grants go to one new role held by this user alone. The user must be created first,
      // as the role link and the token need its id.
      uint64_t role = AddRole({u.id});
      for (const auto& key : grants) {
        model::RoleModulePermission p{0, role, key, true};
        orm::Create(ctx_, *db_, p);
      }
    }
    return {u.id, auth::Issue(kSecret, u.id, 0)};
  }
  // Creates a role and links each holder to it; an empty list gives a role that nobody holds.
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
    // Throws, as data() and message() do, when the reply was no JSON object, so check the status
    // first.
    int64_t code() const { return json.at("code").as_int64(); }
    const boost::json::value& data() const { return json.at("data"); }
    std::string message() const { return std::string(json.at("message").as_string()); }
  };
  Reply Call(const User& u, const std::string& method, const std::string& target,
             const std::string& body = "") {
    http::testing::Call c;
    c.method = method;
    c.target = target;
    c.headers = {{"Authorization", "Bearer " + u.token}};
    // A call with an empty body goes out without a content type, as a GET would.
    if (!body.empty()) c.headers.push_back({"Content-Type", "application/json"});
    c.body = body;
    http::testing::Result r = http::testing::Do(*router_, c);
    Reply out{r.status, r.body, nullptr};
    boost::system::error_code ec;
    // With an error code the parser reports bad input there and does not throw, so a test can
    // still look at the status and raw body of a reply that is no JSON.
    out.json = boost::json::parse(r.body, ec);
    if (ec) out.json = nullptr;
    return out;
  }

  // Members are destroyed in reverse order: the router goes before the handlers, these before the
  // use cases, and the database after all of them. Keep a new member below whatever it refers to.
  Ctx ctx_;
  config::Config cfg_;
  std::unique_ptr<sql::DB> db_;
  std::unique_ptr<authn::Memberships> orgs_;
  std::unique_ptr<authn::UseCase> auth_;
  std::unique_ptr<AuthHandler> auth_handler_;
  std::unique_ptr<approvalflowcrud::ApprovalFlowCrud> flows_;
  std::unique_ptr<ApprovalFlowHandler> flow_handler_;
  std::unique_ptr<approval::UseCase> approvals_;
  std::unique_ptr<ApprovalHandler> approval_handler_;
  std::unique_ptr<http::Router> router_;
  int seq_ = 0;
};

}  // namespace tamrel::handler::testing
