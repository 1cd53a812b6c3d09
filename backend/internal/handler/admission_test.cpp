/*
 * Checks the admission rules against a real router, an in-memory SQLite database and real signed
 * tokens. The first test is a table of requests with the queue key and express flag each must get;
 * the second follows one user's session from valid to ended. The route handlers do nothing, since
 * only the lookup of a route and the names of its steps matter here.
 */
#include "internal/handler/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/auth/jwt.hpp"
#include "internal/auth/password.hpp"
#include "internal/config/config.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "platform/http/clientip.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::handler {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// Whose turn a request takes at the workers, and whether it waits for them at all, read
// from its headers and address alone: a token counts only when its signature checks.
TEST(AdmissionTest, KeysRequestsByTheirSignedUserElseByTheirAddress) {
  // No tables are created in this database, so a key that needed a query on the users table could
  // not be worked out.
  auto db = sql::DB::Open("sqlite", ":memory:");
  config::Config cfg;
  cfg.jwt.secret = std::string(kSecret);
  organizationcrud::OrganizationCrud orgs(*db);
  authn::UseCase auth(*db, cfg, orgs);
  http::Router router;
  router.SetTrustedProxies(http::ParseRanges({"127.0.0.0/8"}));
  auto noop = [](http::Context&) {};
  router.Handle("GET", "/health", {{"health", noop}});
  router.Handle("GET", "/uploads/*filepath", {{"upload", noop}});
  router.Handle("GET", "/api/v1/things", {{"things", noop}});
  router.Handle("GET", "/onlyoffice/local/dl", {{"dl", noop}});
  // The fallback does not count as a matched route: "/" and "/assets/app.js" must still come out
  // as express by their path.
  router.NoRoute({{"spa", noop}});
  auto admit = NewAdmission(router, auth);

  const std::string valid = auth::Issue(kSecret, 7, 3);
  // Carries the same user id 7 as the valid token but is signed with another secret, so only the
  // signature can tell the two apart.
  const std::string forged = auth::Issue("another secret, another signature", 7, 3);
  // Dated 13 hours back with the right secret; the table expects it to have lapsed and to fall
  // back to the address.
  const std::string expired =
      auth::Issue(kSecret, 7, 3, std::chrono::system_clock::now() - std::chrono::hours(13));
  struct Case {
    const char* name;
    std::string path;
    std::string remote;
    std::string authorization;  // "" for none
    std::string forwarded;      // X-Forwarded-For, "" for none
    std::string key;
    bool express;
  } cases[] = {
      {"the health check", "/health", "10.0.0.5", "", "", "addr 10.0.0.5", true},
      {"a file of the client", "/assets/app.js", "10.0.0.5", "", "", "addr 10.0.0.5", true},
      {"the client's entry page", "/", "10.0.0.5", "Bearer " + valid, "", "user 7", true},
      {"a stored upload", "/uploads/a.png", "10.0.0.5", "", "", "addr 10.0.0.5", true},
      {"another route outside the API", "/onlyoffice/local/dl", "10.0.0.5", "", "", "addr 10.0.0.5", false},
      {"an API route with a valid token", "/api/v1/things", "10.0.0.5", "Bearer " + valid, "", "user 7", false},
      {"an unknown API path", "/api/v1/nothing", "10.0.0.5", "", "", "addr 10.0.0.5", false},
      {"a forged token", "/api/v1/things", "10.0.0.5", "Bearer " + forged, "", "addr 10.0.0.5", false},
      {"an expired token", "/api/v1/things", "10.0.0.5", "Bearer " + expired, "", "addr 10.0.0.5", false},
      {"another scheme", "/api/v1/things", "10.0.0.5", "bearer " + valid, "", "addr 10.0.0.5", false},
      {"behind a trusted proxy", "/api/v1/things", "127.0.0.1", "", "203.0.113.9", "addr 203.0.113.9", false},
      {"a forwarded address from anyone else", "/api/v1/things", "10.0.0.5", "", "203.0.113.9", "addr 10.0.0.5",
       false},
  };
  for (const auto& k : cases) {
    http::Request req;
    req.method = "GET";
    req.target = k.path;
    req.remote_ip = k.remote;
    if (!k.authorization.empty()) req.headers.Add("Authorization", k.authorization);
    if (!k.forwarded.empty()) req.headers.Add("X-Forwarded-For", k.forwarded);
    http::Admission a = admit(req, k.path);
    // Both checks name the row and do not stop the loop, so one run reports every failing case.
    EXPECT_EQ(a.key, k.key) << k.name;
    EXPECT_EQ(a.express, k.express) << k.name;
  }
}

// A request of a route behind the session gate carries the check of its session, which
// holds while the user may go on and fails once the session has ended; no other request
// carries one.
TEST(AdmissionTest, GatedRequestsCarryTheCheckOfTheirSession) {
  // Silences the log for the length of this test; the sink is reset in the last line so that other
  // tests are not affected.
  logger::SetSink([](std::string_view) {});
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  // Unlike the first test, this one validates sessions, which needs the user's row and so the
  // tables.
  database::AutoMigrate(ctx, *db);
  config::Config cfg;
  cfg.jwt.secret = std::string(kSecret);
  organizationcrud::OrganizationCrud orgs(*db);
  authn::UseCase auth(*db, cfg, orgs);
  model::User u;
  u.code = "USR-2025-1";
  u.account = "checked";
  u.password_hash = auth::HashPassword("Passw0rd!x");
  u.name = "用户";
  u.status = "enabled";
  orm::Create(ctx, *db, u);
  http::Router router;
  auto noop = [](http::Context&) {};
  router.Handle("GET", "/health", {{"health", noop}});
  // The step does nothing and only bears the name "Auth", which is what marks the route as gated.
  router.Handle("GET", "/api/v1/gated", {{"Auth", noop}, {"op", noop}});
  router.Handle("GET", "/api/v1/public", {{"op", noop}});
  auto admit = NewAdmission(router, auth);
  auto ask = [&](const std::string& path, const std::string& authorization) {
    http::Request req;
    req.method = "GET";
    req.target = path;
    req.remote_ip = "10.0.0.5";
    if (!authorization.empty()) req.headers.Add("Authorization", authorization);
    return admit(req, path);
  };
  // The token is issued after the insert, since it needs the id of the stored row, and it carries
  // that row's token version.
  const std::string bearer = "Bearer " + auth::Issue(kSecret, u.id, u.token_version);
  http::Admission gated = ask("/api/v1/gated", bearer);
  // Has to stop the test here, because calling an empty std::function would throw.
  ASSERT_TRUE(gated.session);
  EXPECT_TRUE(gated.session());
  // Three requests without a check, each for its own reason: a route with no "Auth" step, an
  // express route, and a gated route without a token.
  EXPECT_FALSE(ask("/api/v1/public", bearer).session);
  EXPECT_FALSE(ask("/health", bearer).session);
  EXPECT_FALSE(ask("/api/v1/gated", "").session);
  // Disabled: the session has ended (an answer is kept a moment, so it is asked again).
  db->Exec(ctx, "UPDATE users SET status = ? WHERE id = ?", {std::string("disabled"), u.id});
  bool holds = true;
  // The true answer from above may be served for up to 250 ms more, so a single call right after
  // the update could still succeed. Polling every 20 ms passes soon after the cached answer
  // lapses, and the 30 seconds only bound a failing run.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       holds && std::chrono::steady_clock::now() < until;) {
    holds = gated.session();
    if (holds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(holds);
  logger::SetSink(nullptr);
}

}  // namespace
}  // namespace tamrel::handler
