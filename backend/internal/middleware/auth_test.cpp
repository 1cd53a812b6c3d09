/*
 * Drives the authentication step through a router, with fakes in place of the session check and
 * the organisation lookup. A request that is let through reaches an echo step, which prints the
 * user and organisation the gate left behind, so one reply body shows the gate's result. Refusals
 * are compared as whole JSON envelopes. The fakes also record tokens and count lookups for as long
 * as the fixture lives, so checks on those records depend on the order of requests within a test.
 */
#include "internal/middleware/auth.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/logger/logger.hpp"
#include "internal/usecase/ucbase/current_org.hpp"
#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::middleware {
namespace {

using http::testing::Call;

// Tokens "t<id>" are sessions of user <id>; "must" must change the password; "boom"
// breaks the check; anything else is not acceptable.
class FakeSessions : public SessionValidator {
 public:
  // User 1's record comes with the check; the others' does not.
  Session ValidateSessionReading(const Ctx& ctx, std::string_view token,
                                 std::optional<model::User>* user) override {
    // A refused token throws here, before `user` is touched. Going through ValidateSession also
    // means one entry in `seen` per check.
    Session s = ValidateSession(ctx, token);
    if (s.user_id == 1) {
      user->emplace();
      (*user)->id = 1;
      (*user)->name = "一号";
    }
    return s;
  }
  Session ValidateSession(const Ctx&, std::string_view token) override {
    seen.emplace_back(token);
    if (token == "must") return Session{5, true};
    if (token == "boom") throw Error("database is locked");
    // "t13" gives user 13. The size test keeps a bare "t" away from stoull, which would throw
    // std::invalid_argument where the Error below is wanted.
    if (token.size() > 1 && token[0] == 't')
      return Session{std::stoull(std::string(token.substr(1))), false};
    // The wrapped kErrSessionInvalid tells a refused token from a broken check: this one must end
    // as 401 with code 11002, the plain Error of "boom" as 500 with 10005.
    throw Error::Wrap("登录已失效", Error(kErrSessionInvalid));
  }
  std::vector<std::string> seen;
};

// User 1 belongs to organisations 3 and 7; user 13 breaks the lookup; others have none.
class FakeOrgs : public OrganizationLookup {
 public:
  std::vector<model::Organization> ListByUserID(const Ctx&, uint64_t user_id) override {
    // Counted before the throw and the early return, so a lookup shows whatever its outcome.
    ++lists;
    if (user_id == 13) throw Error("no such table: organizations");
    if (user_id != 1) return {};
    model::Organization a, b;
    a.id = 3;
    b.id = 7;
    return {a, b};
  }
  std::optional<model::Organization> ResolveCurrentForUser(
      const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> requested) override {
    // Goes through ListByUserID and so counts as a lookup too: a gate that used both calls for one
    // request would count two.
    return ucbase::CurrentOf(ListByUserID(ctx, user_id), requested);
  }
  int lists = 0;
};

class AuthGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetSink([](std::string_view) {});
    http::Group gated = r_.Prefix("/api/v1", {Auth(sessions_, orgs_)});
    auto echo = http::Step{
        "echo", [](http::Context& c) {
          std::optional<uint64_t> org = OrgID(c);
          // The pair "user/org" is printed twice, first from the accessors and then from the Ctx.
          // "1/3/1/3" means both agree; "-" stands for no organisation.
          std::string text = std::to_string(UserID(c)) + "/" + (org ? std::to_string(*org) : "-") +
                             "/" + std::to_string(c.ctx().user_id) + "/" +
                             (c.ctx().org_id ? std::to_string(*c.ctx().org_id) : "-");
          // What the gate read and kept for the request.
          if (const auto* mine = Organizations(c)) text += " orgs:" + std::to_string(mine->size());
          if (const auto* user = SessionUser(c)) text += " user:" + user->name;
          c.Text(200, text);
        }};
    gated.GET("/auth/me", {echo});
    gated.PUT("/auth/me/password", {echo});
    gated.PUT("/auth/me/account", {echo});
    gated.GET("/users", {echo});
    gated.GET("/users/:id", {echo});
  }
  void TearDown() override { logger::SetSink(nullptr); }

  http::testing::Result Req(std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers) {
    Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = std::move(headers);
    return http::testing::Do(r_, c);
  }
  // The default "\x01" means that no X-Org-ID is sent, which leaves "" free for a header that is
  // present but empty. An empty `auth` sends no Authorization at all.
  http::testing::Result Get(std::string target, std::string auth, std::string org = "\x01") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    if (org != "\x01") h.emplace_back("X-Org-ID", org);
    return Req("GET", std::move(target), h);
  }
  // The message goes in unescaped, so it must not hold quotes or backslashes.
  static std::string Envelope(int code, std::string_view message) {
    return "{\"code\":" + std::to_string(code) + ",\"data\":{},\"message\":\"" +
           std::string(message) + "\"}";
  }

  // The fakes are declared before r_, so the router, whose gate was built from them, is destroyed
  // first.
  FakeSessions sessions_;
  FakeOrgs orgs_;
  http::Router r_;
};

TEST_F(AuthGateTest, BearerSchemeExactlyAndTheCheckItself) {
  struct Case {
    std::string header;
    int status;
    int code;
    std::string message;
  } cases[] = {
      {"", 401, 11003, "未登录"},
      {"bearer t1", 401, 11003, "未登录"},
      {"Basic dDE6eA==", 401, 11003, "未登录"},
      {"Bearer", 401, 11003, "未登录"},
      {"Bearer  t1", 401, 11002, "登录已失效"},  // the token is taken untrimmed
      {"Bearer ", 401, 11002, "登录已失效"},
      {"Bearer nonsense", 401, 11002, "登录已失效"},
      {"Bearer boom", 500, 10005, "会话校验失败"},
  };
  for (const auto& c : cases) {
    auto res = Get("/api/v1/users", c.header);
    EXPECT_EQ(res.status, c.status) << c.header;
    EXPECT_EQ(res.body, Envelope(c.code, c.message)) << c.header;
  }
  // The first four headers were refused without asking the validator. "Bearer  t1" has two blanks,
  // and the second stays in the token. This must be checked before the next request adds "t1".
  EXPECT_EQ(sessions_.seen, (std::vector<std::string>{" t1", "", "nonsense", "boom"}));
  auto ok = Get("/api/v1/users", "Bearer t1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1/3/1/3 orgs:2 user:一号");
}

TEST_F(AuthGateTest, PendingPasswordChangeReachesOnlyTheTwoAccountRoutes) {
  std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer must"}};
  EXPECT_EQ(Req("GET", "/api/v1/auth/me", h).status, 200);
  EXPECT_EQ(Req("PUT", "/api/v1/auth/me/password", h).status, 200);
  // The account route shares the prefix "/api/v1/auth/me" with the two open routes, so an
  // exemption by prefix would fail here. "must" is user 5, so a path with the user's own id is
  // refused as well.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "/api/v1/auth/me/account"},
                                                        {"GET", "/api/v1/users"},
                                                        {"GET", "/api/v1/users/5"}}) {
    auto res = Req(method, target, h);
    EXPECT_EQ(res.status, 403) << target;
    EXPECT_EQ(res.body, Envelope(11005, "请先修改密码")) << target;
  }
}

TEST_F(AuthGateTest, OrganisationHeaderIsADecimalIdOfOneOfTheUsersOrganisations) {
  struct Case {
    std::string header;
    int status;
    std::string body;
  } cases[] = {
      {"abc", 400, Envelope(10001, "组织参数错误")},
      {"-1", 400, Envelope(10001, "组织参数错误")},
      {"1.5", 400, Envelope(10001, "组织参数错误")},
      {"+7", 400, Envelope(10001, "组织参数错误")},
      {"18446744073709551616", 400, Envelope(10001, "组织参数错误")},
      {" 7 ", 200, "1/7/1/7 orgs:2 user:一号"},
      {"", 200, "1/3/1/3 orgs:2 user:一号"},
      {"   ", 200, "1/3/1/3 orgs:2 user:一号"},
      {"9", 403, Envelope(10003, "无访问权限")},
  };
  // 18446744073709551616 is 2^64, one more than uint64_t holds, and must be refused rather than
  // wrap to 0. "9" is a well-formed id but not one of user 1's organisations, hence 403 and not
  // 400. A blank header counts as none and leads to organisation 3.
  for (const auto& c : cases) {
    auto res = Get("/api/v1/users", "Bearer t1", c.header);
    EXPECT_EQ(res.status, c.status) << "[" << c.header << "]";
    EXPECT_EQ(res.body, c.body) << "[" << c.header << "]";
  }
  // A user without organisations passes without one, whatever was asked for.
  // The memberships are read once per request; a validator that reads no record
  // leaves none.
  int before = orgs_.lists;
  auto alone = Get("/api/v1/users", "Bearer t2", "9");
  EXPECT_EQ(alone.status, 200);
  // "orgs:0" shows that an empty list is still kept for the request; without a list the echo would
  // leave that part out.
  EXPECT_EQ(alone.body, "2/-/2/- orgs:0");
  EXPECT_EQ(orgs_.lists, before + 1);

  // The session of user 13 is valid, so the 500 comes from the lookup alone, and its database text
  // stays out of the reply.
  auto broken = Get("/api/v1/users", "Bearer t13");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, Envelope(10005, "组织解析失败"));
}

TEST(OrgHeader, Parse) {
  std::optional<uint64_t> v;
  EXPECT_TRUE(ParseOrgHeader("\t12\n", &v));
  EXPECT_EQ(v, std::optional<uint64_t>(12));
  EXPECT_TRUE(ParseOrgHeader("18446744073709551615", &v));
  EXPECT_EQ(v, std::optional<uint64_t>(UINT64_MAX));
  // `v` still holds the maximum from the call before, so this proves that an empty header clears
  // it.
  EXPECT_TRUE(ParseOrgHeader("", &v));
  EXPECT_FALSE(v.has_value());
  EXPECT_FALSE(ParseOrgHeader("1 2", &v));
}

}  // namespace
}  // namespace tamrel::middleware
