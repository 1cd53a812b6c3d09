/*
 * Runs the notifiers against a local HTTP server and checks what arrives there and which replies
 * count as failure. CaptureServer picks its reply by request path, and For builds a notifier aimed
 * at one of those paths. The tests then compare the recorded requests or the thrown Error.
 */
#include "internal/alert/alert.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpclient/test_server.hpp"

namespace tamrel::alert {
namespace {

using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

// Answers "/status/<n>" with that status, "/moved" with a redirect to "/status/204",
// "/slow" after three seconds, anything else with 200.
TestServer CaptureServer() {
  return TestServer([](const ReceivedRequest& req) {
    Reply r;
    // "/status/" is 8 characters long, so substr(8) of "/status/404" leaves "404" for stoi.
    if (req.target.rfind("/status/", 0) == 0) {
      r.status = std::stoi(req.target.substr(8));
    } else if (req.target == "/moved") {
      r.status = 302;
      r.headers = {{"Location", "/status/404"}};
    } else if (req.target == "/slow") {
      r.delay = std::chrono::milliseconds(3000);
    }
    r.body = std::string(100000, 'r');  // never read
    return r;
  });
}

std::unique_ptr<Notifier> For(const TestServer& s, std::string type, std::string path = "/hook") {
  return NewNotifier(config::WebhookConfig{std::move(type), s.Url(path)});
}

TEST(Notifier, BodyShapes) {
  struct {
    const char* type;
    const char* text;
    const char* want;
  } cases[] = {
      {"custom", "备份失败 <a&b>", R"({"message":"备份失败 \u003ca\u0026b\u003e"})"},
      {"dingtalk", "x < y", R"({"msgtype":"text","text":{"content":"x \u003c y"}})"},
      {"", "第一行\n第二行", R"({"content":{"text":"第一行\n第二行"},"msg_type":"text"})"},
      {"feishu", "t", R"({"content":{"text":"t"},"msg_type":"text"})"},
      {"Custom", "t", R"({"content":{"text":"t"},"msg_type":"text"})"},
      {" dingtalk", "t", R"({"content":{"text":"t"},"msg_type":"text"})"},
  };
  TestServer server = CaptureServer();
  // Notify returns only after its reply, so the requests are recorded in the order of the cases
  // and reqs[i] can be matched with cases[i] below.
  for (const auto& c : cases) For(server, c.type)->Notify(Ctx::Background(), c.text);
  auto reqs = server.Requests();
  // Must stop the test on a mismatch, since the loop indexes cases by the number of requests.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/hook");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].body, cases[i].want) << cases[i].type;
  }
}

TEST(Notifier, EmptyURLSendsNothing) {
  TestServer server = CaptureServer();
  // The type must not matter without a URL, so known types are tried as well as the empty one.
  for (const char* type : {"", "custom", "dingtalk"}) {
    auto n = NewNotifier(config::WebhookConfig{type, ""});
    EXPECT_NO_THROW(n->Notify(Ctx::Background(), "text"));
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(Notifier, StatusOfTheFinalReplyDecides) {
  TestServer server = CaptureServer();
  EXPECT_NO_THROW(For(server, "custom", "/status/204")->Notify(Ctx::Background(), "t"));
  // 299 is the last status that passes; 300 in the list below is the first that fails.
  EXPECT_NO_THROW(For(server, "custom", "/status/299")->Notify(Ctx::Background(), "t"));
  for (const char* path : {"/status/404", "/status/500", "/status/300", "/moved"}) {
    try {
      For(server, "custom", path)->Notify(Ctx::Background(), "t");
      ADD_FAILURE() << path << ": no error";
    } catch (const Error& e) {
      // "/moved" must report 404, the status of the redirect's target, and not its own 302. The
      // other paths carry the expected number themselves.
      std::string want = std::string(path) == "/moved" ? "404" : std::string(path).substr(8);
      EXPECT_NE(std::string(e.what()).find("status " + want), std::string::npos) << e.what();
    }
  }
  // The redirect was followed once: 4 + 1 + 1 requests.
  EXPECT_EQ(server.RequestCount(), 7u);
}

TEST(Notifier, CallerDeadlineAndTransportErrors) {
  TestServer server = CaptureServer();
  Ctx ctx;
  // 300 ms is well below both the server's 3 s delay and the notifier's own 10 s timeout, so an
  // end within 2 s can only come from the caller's deadline.
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  try {
    For(server, "", "/slow")->Notify(ctx, "t");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, httpclient::kErrTimeout)) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // A malformed URL is not noticed at construction; the error appears with the first Notify.
  auto bad = NewNotifier(config::WebhookConfig{"", "::not a url::"});
  EXPECT_THROW(bad->Notify(Ctx::Background(), "t"), Error);
}

}  // namespace
}  // namespace tamrel::alert
