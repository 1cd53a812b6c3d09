#include "internal/handler/auth_handler.hpp"

#include <gtest/gtest.h>

#include "internal/handler/gated_testing.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::handler {
namespace {

// "me" behind the real session gate: the reply is the use case's, while the request
// reads the user and the memberships once (the gate's reads), never the signature image
// nor the password hash, and lets the database sort nothing for the modules.
class MeRouteTest : public testing::GatedRoutesTest {
 protected:
  void SetUp() override {
    GatedRoutesTest::SetUp();
    handler_ = std::make_unique<AuthHandler>(*auth_);
    Gated().GET("/auth/me", {{"AuthHandler.Me", [this](http::Context& c) { handler_->Me(c); }}});
  }

  // The statements that one call runs, in order.
  std::vector<std::string> StatementsOf(const Call& call, http::testing::Result* res) {
    std::vector<std::string> seen;
    db_->SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
      seen.push_back(f.Sql());
    });
    *res = Do(call);
    db_->SetStatementHook(nullptr);
    return seen;
  }

  std::unique_ptr<AuthHandler> handler_;
};

size_t Count(const std::vector<std::string>& statements, std::string_view part) {
  size_t n = 0;
  for (const auto& s : statements) n += s.find(part) != std::string::npos;
  return n;
}

TEST_F(MeRouteTest, ReadsTheUserAndTheMembershipsOnceAndAnswersAsTheUseCase) {
  uint64_t a = AddOrg("甲"), b = AddOrg("乙"), foreign = AddOrg("丙");
  // Keys given out of order and twice (two roles): the reply holds each once, by bytes.
  uint64_t user = AddUser({"report", "dashboard", "archive"}, {b, a});
  model::Role second;
  second.code = "ROL-2025-X";
  second.name = "第二";
  orm::Create(ctx_, *db_, second);
  for (const char* m : {"dashboard", "ai"}) {
    model::RoleModulePermission p{0, second.id, m, true};
    orm::Create(ctx_, *db_, p);
  }
  model::RoleModulePermission off{0, second.id, "hr", false};
  orm::Create(ctx_, *db_, off);
  model::UserRole link{user, second.id};
  orm::Create(ctx_, *db_, link);
  orm::From<model::User>(ctx_, *db_)
      .Where("id = ?", user)
      .Updates({{"signature", sql::Value(std::string("data:image/png;base64,AAAA"))}});

  struct Case {
    std::optional<uint64_t> org;
    int status;
    std::optional<uint64_t> current;  // the reply's organisation
  } cases[] = {{std::nullopt, 200, a}, {b, 200, b}, {foreign, 403, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org ? std::to_string(*c.org) : "none");
    http::testing::Result res;
    Call call;
    call.target = "/api/v1/auth/me";
    call.user = user;
    call.org = c.org;
    std::vector<std::string> statements = StatementsOf(call, &res);
    ASSERT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Count(statements, "FROM `users`"), 1u);
    EXPECT_EQ(Count(statements, "FROM `organizations`"), 1u);
    EXPECT_EQ(Count(statements, "`signature`,"), 0u);
    EXPECT_EQ(Count(statements, "password_hash"), 0u);
    EXPECT_EQ(Count(statements, "DISTINCT"), 0u);
    if (c.status != 200) {
      EXPECT_EQ(Envelope(res).at("code").as_int64(), 10003);
      continue;
    }
    json::Writer want;
    authn::WriteJSON(want, auth_->Me(ctx_, user, c.org));
    boost::json::object data = Envelope(res).at("data").as_object();
    EXPECT_EQ(boost::json::value(data), boost::json::parse(want.str()));
    EXPECT_EQ(data.at("organization").at("id").as_int64(), static_cast<int64_t>(*c.current));
    EXPECT_EQ(boost::json::serialize(data.at("modules")),
              R"(["ai","archive","dashboard","report"])");
    EXPECT_FALSE(data.at("user").as_object().contains("signature"));
  }
}

}  // namespace
}  // namespace tamrel::handler
