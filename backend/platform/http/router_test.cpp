/*
 * Checks routing, the running of steps, request parsing and body storage by sending made-up
 * requests through the Do and Get helpers and comparing status, headers and body. The fixture's
 * routes answer with their own names, so the body of a reply tells which route was picked and with
 * which parameters. Tests on the fixture share that table and may add steps or routes to it, while
 * the later ones build a small Router, Context or Body of their own. Steps often record into
 * locals captured by reference, which works because the request has finished before the test reads
 * them.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/recovery.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::http {
namespace {

using testing::Call;
using testing::Do;
using testing::Get;

// A step that answers with its own name and the parameters it saw.
Step Named(std::string name) {
  // The name is captured by value because the step stays in the router long after this call has
  // returned. Parameters are appended in the order the context iterates them, which the expected
  // strings rely on: "projects.sheet id=9 sheetType=budget".
  return Step{name, [name](Context& c) {
                std::string out = name;
                for (const auto& [k, v] : c.params()) out += " " + k + "=" + v;
                c.Text(200, out);
              }};
}

// GoogleTest builds a new fixture for each test, so a step or route that one test adds to the
// router is not seen by the next.
class RouterTest : public ::testing::Test {
 protected:
  // The table overlaps on purpose: "/users/options" also fits "/users/:id", and
  // "/files/options/list" shares its first two segments with what "/files/:name/raw" accepts.
  // Changing an entry here can change the expected body in several tests.
  void SetUp() override {
    r.Handle("GET", "/health", {Named("health")});
    Group api = r.Prefix("/api/v1");
    api.GET("/users", {Named("users.list")});
    api.GET("/users/options", {Named("users.options")});
    api.GET("/users/:id", {Named("users.get")});
    api.GET("/users/:id/signature", {Named("users.signature")});
    api.POST("/users", {Named("users.create")});
    r.Handle("HEAD", "/api/v1/users/options", {Named("users.options.head")});
    api.DELETE("/users/:id", {Named("users.delete")});
    api.GET("/projects/import/template", {Named("projects.template")});
    api.GET("/projects/:id", {Named("projects.get")});
    api.GET("/projects/:id/:sheetType", {Named("projects.sheet")});
    api.GET("/files/:name/raw", {Named("files.raw")});
    api.GET("/files/options/list", {Named("files.options")});
    r.Handle("GET", "/uploads/*filepath", {Named("uploads")});
    // The fallback answers 200 like the others, so an unmatched request shows only in its body
    // "spa" or in an empty route, not in the status.
    r.NoRoute({Named("spa")});
  }
  Router r;
};

TEST_F(RouterTest, MatchesLiteralsBeforeParametersAndBacktracks) {
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/health", "health"},
      {"GET", "/api/v1/users", "users.list"},
      {"GET", "/api/v1/users/options", "users.options"},
      {"GET", "/api/v1/users/42", "users.get id=42"},
      {"GET", "/api/v1/users/42/signature", "users.signature id=42"},
      {"POST", "/api/v1/users", "users.create"},
      {"DELETE", "/api/v1/users/7", "users.delete id=7"},
      {"GET", "/api/v1/projects/import/template", "projects.template"},
      {"GET", "/api/v1/projects/import", "projects.get id=import"},
      {"GET", "/api/v1/projects/9/budget", "projects.sheet id=9 sheetType=budget"},
      // the literal "options" leads nowhere for ".../raw": the parameter is tried next
      {"GET", "/api/v1/files/options/raw", "files.raw name=options"},
      {"GET", "/api/v1/files/options/list", "files.options"},
      // decoded path: %20 becomes a space inside the parameter
      {"GET", "/api/v1/users/a%20b", "users.get id=a b"},
      {"GET", "/uploads/a.png", "uploads filepath=/a.png"},
      {"GET", "/uploads/x/y/b.pdf", "uploads filepath=/x/y/b.pdf"},
      {"GET", "/uploads/", "uploads filepath=/"},
      // no route for the method: unmatched, never 405
      {"DELETE", "/api/v1/users", "spa"},
      {"PUT", "/health", "spa"},
      {"GET", "/api/v1/nope", "spa"},
      // an empty segment matches no parameter
      {"GET", "/api/v1/users//signature", "spa"},
      {"GET", "/", "spa"},
      // HEAD answers as GET where the path has no HEAD route of its own
      {"HEAD", "/health", "health"},
      {"HEAD", "/api/v1/users/42", "users.get id=42"},
      {"HEAD", "/uploads/x/y/b.pdf", "uploads filepath=/x/y/b.pdf"},
      {"HEAD", "/api/v1/users/options", "users.options.head"},
      {"HEAD", "/api/v1/nope", "spa"},
      {"HEAD", "/login", "spa"},
  };
  for (const auto& c : cases) {
    Call call;
    call.method = c.method;
    call.target = c.target;
    auto res = Do(r, call);
    // The status is 200 even for the "spa" cases; the body check that follows is what tells the
    // routes apart. It covers the HEAD cases too, as Do hands back the text the step wrote.
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, ExposesTheMatchedPattern) {
  // The route is the pattern as registered, with its group prefix and its placeholder rather than
  // the value 3. For an unmatched path it is empty, although the fallback step did answer.
  EXPECT_EQ(Get(r, "/api/v1/users/3/signature").route, "/api/v1/users/:id/signature");
  EXPECT_EQ(Get(r, "/uploads/q").route, "/uploads/*filepath");
  EXPECT_EQ(Get(r, "/nothing").route, "");
}

TEST_F(RouterTest, RedirectsTrailingSlashBeforeAnyStep) {
  bool ran = false;
  // The probe leaves two traces, a flag and a header, so a redirect that went through the global
  // steps would be noticed in the reply itself as well as after the loop.
  r.Use(Step{"probe", [&](Context& c) {
               ran = true;
               c.SetHeader("X-Probe", "1");
             }});
  struct Case {
    std::string method, target;
    // GET and HEAD get 301, but POST gets 307, which obliges the client to repeat the same method
    // and body at the new address.
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/api/v1/users/", 301, "/api/v1/users"},
      {"GET", "/api/v1/users/?page=2", 301, "/api/v1/users?page=2"},
      {"POST", "/api/v1/users/", 307, "/api/v1/users"},
      {"GET", "/health/", 301, "/health"},
      {"HEAD", "/health/", 301, "/health"},
      {"GET", "/uploads", 301, "/uploads/"},
      {"GET", "/api/v1/users/a%20b/", 301, "/api/v1/users/a%20b"},
  };
  for (const auto& c : cases) {
    Call call;
    call.method = c.method;
    call.target = c.target;
    auto res = Do(r, call);
    EXPECT_EQ(res.status, c.status) << c.target;
    // The Location is built from the undecoded target: "%20" stays escaped and "?page=2" moves
    // behind the shortened path. For "/uploads" the slash is added instead, since the catch-all
    // pattern starts after it.
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.target;
    EXPECT_FALSE(res.headers.Has("X-Probe")) << c.target;
    EXPECT_TRUE(res.body.empty());
  }
  EXPECT_FALSE(ran);
  // "//" paths are never redirected (the Location would name another host).
  r.Handle("GET", "/:a/:b", {Named("two")});
  // Only the redirect is ruled out here; which other answer the path gets is left open.
  auto res = Get(r, "//evil.example/");
  EXPECT_NE(res.status, 301);
}

TEST_F(RouterTest, TargetsBeyondTheirLimitsReachNoRouteButTheGlobalChain) {
  std::vector<std::string> global;
  r.Use(Step{"probe", [&](Context& c) {
               // The cut at 14 characters is the length of "/api/v1/users?"; only the number of
               // entries is checked below.
               global.push_back(c.target().substr(0, 14));
               c.SetHeader("X-Probe", "1");
             }});
  // At most 100 bytes of target and 4 query parts are let through; the two steps answer for a
  // target that breaks the first or the second limit.
  r.LimitTargets({100, 4, [](Context& c) { c.Text(414, "long"); },
                  [](Context& c) { c.Text(400, "many"); }});
  // "/api/v1/users?q=" has 16 characters, so the pad is 84 and the whole target exactly 100 bytes.
  // One more "a" makes 101 and is refused.
  const std::string pad(100 - std::string("/api/v1/users?q=").size(), 'a');
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/users?q=" + pad, 200, "users.list"},  // 100 bytes: at the limit
      {"/api/v1/users?q=" + pad + "a", 414, "long"},
      // A trailing slash is refused before it is redirected; an unknown path too.
      {"/api/v1/users/?q=" + pad, 414, "long"},
      {"/nowhere/" + std::string(100, 'x'), 414, "long"},
      {"/api/v1/users?a&b=1&c=&d", 200, "users.list"},
      // Empty parts count for nothing; parts the parsing drops still count.
      {"/api/v1/users?a&&b&c&&d&", 200, "users.list"},
      {"/api/v1/users?a&b&c&d&e", 400, "many"},
      {"/api/v1/users?a;1&b=%zz&c&d&e", 400, "many"},
      {"/api/v1/users?x=1&x=2&x=3&x=4&x=5", 400, "many"},
      {"/api/v1/users/?a&b&c&d&e", 400, "many"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the size check below counts the runs for this request alone.
    global.clear();
    auto res = Get(r, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    // The header and the single entry show that a refused request still passes the global steps,
    // exactly once, as an accepted one does.
    EXPECT_EQ(res.headers.Get("X-Probe"), "1") << c.target;
    EXPECT_EQ(global.size(), 1u) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(res.route, "") << c.target;
    }
  }
}

TEST_F(RouterTest, RejectsConflictingRegistrations) {
  // The same method and pattern twice is an error, not a replacement of the first route.
  EXPECT_THROW(r.Handle("GET", "/health", {Named("again")}), Error);
  // A parameter must keep one name at a given position: ":id" already stands where ":uid" is asked
  // for. The catch-all below follows the same rule, with "*filepath" taken.
  EXPECT_THROW(r.Handle("GET", "/api/v1/users/:uid/x", {Named("x")}), Error);
  EXPECT_THROW(r.Handle("GET", "/uploads/*other", {Named("x")}), Error);
  // A catch-all takes the rest of the path, so nothing may follow it.
  EXPECT_THROW(r.Handle("GET", "/a/*rest/b", {Named("x")}), Error);
  // A pattern has to begin with a slash.
  EXPECT_THROW(r.Handle("GET", "nope", {Named("x")}), Error);
  // the same pattern under another method is fine
  EXPECT_NO_THROW(r.Handle("PUT", "/health", {Named("put")}));
}

TEST(Router, ListsRoutesWithTheirSteps) {
  Router r;
  r.Use(Step{"RequestLogger", [](Context&) {}});
  Step gate{"Auth", [](Context&) {}};
  Group api = r.Prefix("/api/v1", {gate});
  Group ai = api.Sub("/ai-analyses", {Step{"requireAI", [](Context&) {}}});
  // An empty path registers the group's prefix itself, without a trailing slash.
  ai.GET("", {Named("AIAnalysisHandler.List")});
  api.PUT("/x/:id", {Step{"FormGate", [](Context&) {}}, Named("X.Save")}, RouteOptions{1024});
  auto routes = r.Routes();
  // This is an assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/api/v1/ai-analyses");
  // Steps are listed from the outermost group inwards, ending with the handler. The router's
  // global steps are not among them and come from GlobalSteps.
  EXPECT_EQ(routes[0].steps, (std::vector<std::string>{"Auth", "requireAI", "AIAnalysisHandler.List"}));
  EXPECT_EQ(routes[1].path, "/api/v1/x/:id");
  EXPECT_EQ(routes[1].steps, (std::vector<std::string>{"Auth", "FormGate", "X.Save"}));
  EXPECT_EQ(routes[1].body_limit, 1024u);
  EXPECT_EQ(r.GlobalSteps(), std::vector<std::string>{"RequestLogger"});
  // The limit is looked up by a concrete path, so "/api/v1/x/5" has to resolve to the ":id" route
  // before its 1024 is found.
  EXPECT_EQ(r.BodyLimit("PUT", "/api/v1/x/5"), 1024u);
  // A route that reads no body keeps the small default.
  EXPECT_EQ(r.BodyLimit("GET", "/api/v1/ai-analyses"), kSmallBodyLimit);
  EXPECT_EQ(r.BodyLimit("GET", "/unknown"), Router::kUnmatchedBodyLimit);
}

// The order in which steps run, with resumption after Next and after a plain return.
TEST(Router, StepsRunInOrderAbortStopsTheRestAndOuterStepsResume) {
  Router r;
  std::string trace;
  auto around = [&](std::string n) {
    // The name is copied, since the parameter is gone once the step has been built; the trace is
    // shared by reference so that all steps write into one string.
    return Step{n, [&trace, n](Context& c) {
                  trace += n + "<";
                  c.Next();
                  trace += ">" + n;
                }};
  };
  // This kind never calls Next, yet the steps after it still run: returning is enough to go on.
  auto plain = [&](std::string n) { return Step{n, [&trace, n](Context&) { trace += n + ";"; }}; };
  r.Use(around("log"));
  r.Use(plain("sec"));
  Group g = r.Prefix("/g", {around("gate")});
  g.GET("/ok", {plain("route-gate"), Step{"op", [&](Context& c) {
                                             trace += "op;";
                                             c.Text(200, "ok");
                                           }}});
  g.GET("/stop", {Step{"refuse",
                       [&](Context& c) {
                         trace += "refuse;";
                         c.JSON(403, "{}");
                         // Without this the plain return would let "op" run after the refusal.
                         c.Abort();
                       }},
                  Step{"op", [&](Context&) { trace += "op;"; }}});
  r.NoRoute({plain("spa")});

  EXPECT_EQ(Get(r, "/g/ok").body, "ok");
  // "log" opens and its Next runs "sec" and then "gate", whose own Next runs "route-gate" and
  // "op". The two then close in reverse order, "gate" before "log".
  EXPECT_EQ(trace, "log<sec;gate<route-gate;op;>gate>log");
  trace.clear();
  auto res = Get(r, "/g/stop");
  EXPECT_EQ(res.status, 403);
  // "op;" is missing, but both closing marks are there: an abort skips what has not started and
  // still lets the steps already waiting in Next finish.
  EXPECT_EQ(trace, "log<sec;gate<refuse;>gate>log");
  trace.clear();
  Get(r, "/elsewhere");
  // The fallback runs inside the global steps only; the group's "gate" takes no part.
  EXPECT_EQ(trace, "log<sec;spa;>log");
}

TEST(Router, KeyValueStoreIsPerRequest) {
  Router r;
  r.Use(Step{"set", [](Context& c) { c.Set("userID", uint64_t{7}); }});
  r.Handle("GET", "/", {Step{"read", [](Context& c) {
                             const uint64_t* id = c.GetAs<uint64_t>("userID");
                             // Asking for the stored value under another type must give null, so
                             // the reply is "7"; a value found here would make it "7!", and a
                             // missing number "0".
                             const std::string* none = c.GetAs<std::string>("userID");
                             c.Text(200, std::to_string(id ? *id : 0) + (none ? "!" : ""));
                           }}});
  EXPECT_EQ(Get(r, "/").body, "7");
}

TEST(Router, RecoveryAnswersEmpty500AndOuterStepsSeeIt) {
  Router r;
  int seen = 0;
  // Registered before Recovery and therefore outside it: the exception is turned into a reply
  // further in, so Next returns normally here and the status read afterwards is 500.
  r.Use(Step{"log", [&](Context& c) {
               c.SetHeader("X-Trace-Id", "t");
               c.Next();
               seen = c.status();
             }});
  r.Use(Recovery());
  // The step has already written a header and a body when it throws, so the test can tell whether
  // a half-made reply is discarded.
  r.Handle("GET", "/boom", {Step{"op", [](Context& c) {
                                 c.SetHeader("Content-Type", "text/plain");
                                 c.Text(200, "partial");
                                 throw std::runtime_error("boom");
                               }}});
  ::testing::internal::CaptureStderr();
  auto res = Get(r, "/boom");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  // Content-Type goes with the dropped body, while the trace header set by the outer step
  // survives, so the headers are not wiped as a whole.
  EXPECT_FALSE(res.headers.Has("Content-Type"));
  EXPECT_EQ(res.headers.Get("X-Trace-Id"), "t");
  EXPECT_EQ(seen, 500);
  EXPECT_NE(err.find("std::runtime_error: boom"), std::string::npos) << err;
  EXPECT_NE(err.find("GET /boom"), std::string::npos) << err;
  // The report must carry at least the start of an indented line under "thrown at:", besides the
  // exception's type, its text and the request.
  EXPECT_NE(err.find("thrown at:\n    "), std::string::npos) << err;
}

TEST(Context, ParsesQueryAndTarget) {
  Request req;
  req.method = "GET";
  // Each part of the query is one case: a repeated name, UTF-8 escapes with "+" for a space, a
  // broken escape, a semicolon, an empty name, and a name without "=".
  req.target = "/a%2Fb/c?x=1&x=2&y=%E4%B8%AD+z&bad=%zz&semi=1;2&=e&flag";
  Context c(std::move(req));
  // Decoding turns "%2F" into a real slash, so only raw_path still shows that the target had two
  // segments and not three.
  EXPECT_EQ(c.path(), "/a/b/c");
  EXPECT_EQ(c.raw_path(), "/a%2Fb/c");
  EXPECT_EQ(c.Query("x"), "1");
  EXPECT_EQ(c.QueryValues("x").size(), 2u);
  EXPECT_EQ(c.Query("y"), "中 z");
  // A part with a broken escape or a semicolon is dropped by itself; the parts after it are still
  // parsed.
  EXPECT_FALSE(c.HasQuery("bad"));
  EXPECT_FALSE(c.HasQuery("semi"));
  EXPECT_TRUE(c.HasQuery("flag"));
  EXPECT_EQ(c.Query(""), "e");

  std::string raw, path, query;
  // For an absolute target the scheme and host are left out of the path. "*" is accepted as well,
  // while a cut-off escape or a missing leading slash makes the split fail.
  EXPECT_TRUE(SplitTarget("http://host:1/p?q=1", &raw, &path, &query));
  EXPECT_EQ(path, "/p");
  EXPECT_EQ(query, "q=1");
  EXPECT_TRUE(SplitTarget("*", &raw, &path, &query));
  EXPECT_FALSE(SplitTarget("/bad%2", &raw, &path, &query));
  EXPECT_FALSE(SplitTarget("relative", &raw, &path, &query));
}

TEST(Context, BodyTextRefusesABodyOverTheLimit) {
  Call call;
  call.method = "POST";
  call.body = "{}";
  Router r;
  std::string got;
  r.Handle("POST", "/", {Step{"op", [&](Context& c) {
                             // Caught inside the step, so the outcome reaches the test as a plain
                             // string.
                             try {
                               got = c.BodyText();
                             } catch (const Error& e) {
                               got = errors::Is(e, kErrBodyTooLarge) ? "too large" : "other";
                             }
                           }}});
  Do(r, call);
  EXPECT_EQ(got, "{}");
  // The body is still the two bytes "{}"; the flag alone, which the transport sets, makes BodyText
  // refuse it.
  call.body_too_large = true;
  Do(r, call);
  EXPECT_EQ(got, "too large");
}

// Five chunks of 1000 bytes are appended under a limit of 2500, which the third one crosses. Each
// chunk starts with its own digit, so the byte at offset 4000 must be '4' if the order was kept
// across the spill.
TEST(Body, SpillsToATemporaryFilePastTheMemoryLimit) {
  Body b;
  std::string chunk(1000, 'x');
  for (int i = 0; i < 5; ++i) {
    chunk[0] = static_cast<char>('0' + i);
    b.Append(chunk.data(), chunk.size(), 2500);
  }
  EXPECT_TRUE(b.spooled());
  EXPECT_EQ(b.size(), 5000u);
  std::string all = b.ReadAll();
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all[0], '0');
  EXPECT_EQ(all[4000], '4');
  char buf[4];
  // Read by offset after ReadAll has gone through the whole body: position 3000 is the start of
  // the fourth chunk. A read that starts at the end gives 0 bytes.
  EXPECT_EQ(b.ReadAt(3000, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "3xxx");
  EXPECT_EQ(b.ReadAt(5000, buf, 4), 0u);
}

}  // namespace
}  // namespace tamrel::http
