#pragma once
// A test fixture for routes behind the real session gate: an SQLite database in memory
// with every table, organisations, users with role grants and memberships, and calls
// with a signed session token and an optional "X-Org-ID".
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/jwt.hpp"
#include "internal/config/config.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::handler::testing {

class GatedRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetSink([](std::string_view) {});
    db_ = sql::DB::Open("sqlite", ":memory:");
    database::AutoMigrate(ctx_, *db_);
    cfg_.jwt.secret = "0123456789abcdef0123456789abcdef";
    orgs_ = std::make_unique<organizationcrud::OrganizationCrud>(*db_);
    auth_ = std::make_unique<authn::UseCase>(*db_, cfg_, *orgs_);
  }
  void TearDown() override { logger::SetSink(nullptr); }

  // The group under "/api/v1" with the session gate, as the server has it.
  http::Group Gated() { return router_.Prefix("/api/v1", {middleware::Auth(*auth_, *orgs_)}); }

  uint64_t AddOrg(const std::string& name) {
    model::Organization o;
    o.code = "ORG-2025-" + std::to_string(++seq_);
    o.name = name;
    orm::Create(ctx_, *db_, o);
    return o.id;
  }

  // A user holding the module keys (through one role) in the organisations.
  uint64_t AddUser(const std::vector<std::string>& modules, const std::vector<uint64_t>& orgs) {
    model::User u;
    u.code = "USR-2025-" + std::to_string(++seq_);
    u.account = "user" + std::to_string(seq_);
    u.name = u.account;
    orm::Create(ctx_, *db_, u);
    if (!modules.empty()) {
      model::Role r;
      r.code = "ROL-2025-" + std::to_string(seq_);
      r.name = r.code;
      orm::Create(ctx_, *db_, r);
      for (const auto& m : modules) {
        model::RoleModulePermission p{0, r.id, m, true};
        orm::Create(ctx_, *db_, p);
      }
      model::UserRole link{u.id, r.id};
      orm::Create(ctx_, *db_, link);
    }
    for (uint64_t org : orgs) {
      model::OrganizationUser m{org, u.id};
      orm::Create(ctx_, *db_, m);
    }
    return u.id;
  }

  struct Call {
    std::string method = "GET";
    std::string target;
    uint64_t user = 0;
    std::optional<uint64_t> org{};  // "X-Org-ID"
    std::string body{};
    std::string content_type = "application/json";
  };

  http::testing::Result Do(const Call& call) {
    http::testing::Call c;
    c.method = call.method;
    c.target = call.target;
    c.headers.push_back({"Authorization", "Bearer " + auth::Issue(cfg_.jwt.secret, call.user, 0)});
    if (call.org) c.headers.push_back({"X-Org-ID", std::to_string(*call.org)});
    if (!call.body.empty()) c.headers.push_back({"Content-Type", call.content_type});
    c.body = call.body;
    return http::testing::Do(router_, c);
  }

  // A multipart body with the file part "file" (none when `name` is empty).
  static std::string MultipartFile(const std::string& name, const std::string& data) {
    std::string body;
    if (!name.empty()) {
      body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    } else {
      body += "--B\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n";
    }
    return body + "--B--\r\n";
  }
  static constexpr const char* kMultipart = "multipart/form-data; boundary=B";

  // The reply envelope, parsed.
  static boost::json::object Envelope(const http::testing::Result& r) {
    boost::json::value v = boost::json::parse(r.body);
    return v.as_object();
  }

  Ctx ctx_;
  config::Config cfg_;
  std::unique_ptr<sql::DB> db_;
  std::unique_ptr<organizationcrud::OrganizationCrud> orgs_;
  std::unique_ptr<authn::UseCase> auth_;
  http::Router router_;
  int seq_ = 0;
};

}  // namespace tamrel::handler::testing
