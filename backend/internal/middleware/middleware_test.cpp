/*
 * Runs the request logger, recovery, security headers and CORS as one chain and checks both the
 * replies and the log lines. A log sink collects the lines in the fixture, and Entries() parses
 * and empties that list, so a test drains it before the request it wants to measure. Streamed
 * replies are served with a sink of their own that holds back the end of the stream, because the
 * access entry is written only at that point.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "internal/logger/logger.hpp"
#include "internal/middleware/cors.hpp"
#include "internal/middleware/logging.hpp"
#include "internal/middleware/proxies.hpp"
#include "internal/middleware/security.hpp"
#include "internal/response/response.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/router.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/testing.hpp"
#include "platform/json/value.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::middleware {
namespace {

using http::testing::Call;
using http::testing::Do;

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
    // Comes after SetSink because a bad proxy list logs its warning while the router is being
    // built.
    Build({"127.0.0.0/8", "::1/128"});
  }
  // The sink captures `this`, so it must be gone before the fixture is destroyed.
  void TearDown() override { logger::SetSink(nullptr); }

  // Replaces the whole router; routes that a test added earlier are lost.
  void Build(const std::vector<std::string>& proxies) {
    r_ = std::make_unique<http::Router>();
    r_->SetTrustedProxies(TrustedProxies(proxies));
    // The logger must be outside Recovery: it reads the status after Next() returns, and by then
    // Recovery has turned a handler's exception into a 500.
    r_->Use(RequestLogger());
    r_->Use(http::Recovery());
    r_->Use(SecurityHeaders());
    r_->Use(CORS({" https://app.example.com/ ", "http://LOCAL:5173", "  ", "/"}));
    r_->Handle("GET", "/ok", {http::Step{"ok", [](http::Context& c) {
                                c.AddHeader("Vary", "Accept-Encoding");
                                // The body carries the trace id, so a test can compare the Ctx
                                // with the reply header and the log entry.
                                c.Text(200, c.ctx().trace_id);
                              }}});
    r_->Handle("GET", "/boom", {http::Step{"boom", [](http::Context&) { throw std::runtime_error("x"); }}});
    r_->Handle("GET", "/assets/*f", {http::Step{"asset", [](http::Context& c) { c.Text(200, "js"); }}});
    r_->NoRoute({http::Step{"spa", [](http::Context& c) { c.JSON(404, "{}"); }}});
  }

  // The default remote address lies outside the trusted ranges, so it is itself the client address
  // that gets logged.
  http::testing::Result Req(std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string remote = "192.0.2.10") {
    Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = std::move(headers);
    c.remote_ip = std::move(remote);
    return Do(*r_, c);
  }

  // Returns the entries since the previous call. Some tests call it only to discard what is there.
  std::vector<boost::json::object> Entries() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<boost::json::object> out;
    for (const auto& l : lines_) out.push_back(json::Parse(l).as_object());
    lines_.clear();
    return out;
  }

  std::unique_ptr<http::Router> r_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// `at` throws when the key is missing, so an absent field fails the test instead of reading as
// empty.
std::string S(const boost::json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}

// Also rejects the clock-based fallback of NewTraceID, since a 64-bit value has at most 16
// hexadecimal digits.
bool IsTraceID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(ChainTest, AccessEntryFieldsOrderAndLevels) {
  Entries();
  // RequestLogger makes its own id without reading the X-Trace-Id sent here.
  auto ok = Req("GET", "/ok?secret=1", {{"User-Agent", "curl/8"}, {"X-Trace-Id", "mine"}});
  auto e = Entries();
  ASSERT_EQ(e.size(), 1u);
  std::vector<std::string> keys;
  // A boost::json::object iterates in insertion order, so this compares the order of the keys as
  // written in the line.
  for (const auto& kv : e[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "traceId", "method", "path", "status", "cost",
                                            "client_ip", "user_agent", "time", "line", "msg"}));
  EXPECT_EQ(e[0].at("level"), "info");
  EXPECT_EQ(S(e[0], "traceId"), ok.body);  // the same id the request's Ctx carried
  EXPECT_EQ(S(e[0], "traceId"), ok.headers.Get("X-Trace-Id"));
  EXPECT_EQ(e[0].at("path"), "/ok");  // without the query
  EXPECT_EQ(e[0].at("status"), 200);
  EXPECT_TRUE(e[0].at("cost").is_double());
  EXPECT_EQ(e[0].at("client_ip"), "192.0.2.10");
  EXPECT_EQ(e[0].at("user_agent"), "curl/8");
  EXPECT_EQ(e[0].at("msg"), "HTTP request");

  struct Case {
    std::string target;
    const char* level;  // null: no entry
    int status;
  } cases[] = {{"/api/v1/nope", "warning", 404}, {"/assets/app.js", nullptr, 200},
               {"/", "warning", 404},            {"/uploads/a.png", "warning", 404}};
  for (const auto& c : cases) {
    auto res = Req("GET", c.target);
    EXPECT_EQ(res.status, c.status);
    auto got = Entries();
    if (c.level == nullptr) {
      EXPECT_TRUE(got.empty()) << c.target;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.target;
      EXPECT_EQ(S(got[0], "level"), c.level);
    }
  }
  ::testing::internal::CaptureStderr();
  // The handler throws after the outer steps have set their headers, so the 500 must still carry
  // the trace id and X-Frame-Options.
  auto boom = Req("GET", "/boom");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_TRUE(IsTraceID(boom.headers.Get("X-Trace-Id")));
  EXPECT_EQ(boom.headers.Get("X-Frame-Options"), "SAMEORIGIN");
  auto got = Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("level"), "error");
  EXPECT_EQ(got[0].at("status"), 500);
}

// What a failing database said reaches the request's entry, not its reply.
TEST_F(ChainTest, TheDatabasesWordsGoToTheAccessEntry) {
  r_->Handle("GET", "/db", {http::Step{"db", [](http::Context& c) {
                              response::FailInternal(
                                  c, sql::SqliteError("LIKE or GLOB pattern too complex", 1));
                            }}});
  Entries();
  auto res = Req("GET", "/db");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"code":10005,"data":{},"message":"数据库操作失败"})");
  auto e = Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].at("level"), "error");
  // RequestLogger takes this from the text kept under response::kErrorTextKey, which it consults
  // only when no stream error is set.
  EXPECT_EQ(e[0].at("error"), "LIKE or GLOB pattern too complex");
}

// A transport's end of streamed replies that keeps the end to tell for later.
class HeldSink : public http::StreamSink {
 public:
  void Send(const http::Response&, std::string_view) override {}
  void WhenEnded(std::function<void(const http::StreamEnd&)> fn) override { end_ = std::move(fn); }
  bool told() const { return static_cast<bool>(end_); }
  // Valid only once told() is true; calling an empty std::function throws std::bad_function_call.
  void End(const http::StreamEnd& e) { end_(e); }

 private:
  std::function<void(const http::StreamEnd&)> end_;
};

// A streamed reply is logged once it has ended on its connection: one the server cut off
// at warning level with why and the bytes that went out, whatever its status; one that went
// out whole or whose client left stays an ordinary entry; a failed one stays an error.
TEST_F(ChainTest, StreamedRepliesAreLoggedAsTheyEnded) {
  r_->Handle("GET", "/list", {http::Step{"list", [](http::Context& c) {
                                           c.BeginStream(200, "application/json");
                                           c.StreamWrite("[1");
                                           if (c.Query("fail") == "1") {
                                             // What the reply layer does for a producer that failed
                                             // after pieces went out.
                                             c.response().status = 500;
                                             // The value has to be a std::string, not a literal,
                                             // because RequestLogger fetches it with
                                             // GetAs<std::string>.
                                             c.Set(std::string(http::kStreamErrorKey),
                                                   std::string("db gone"));
                                             return;
                                           }
                                           c.EndStream("]");
                                         }}});
  struct Case {
    std::string target;
    std::string cut;
    const char* level;
    int status;
  } cases[] = {
      {"/list", "", "info", 200},
      {"/list", "rate", "warning", 200},
      {"/list", "idle", "warning", 200},
      {"/list", "evicted", "warning", 200},
      {"/list", "shutdown", "warning", 200},
      {"/list?fail=1", "", "error", 500},
  };
  for (const auto& k : cases) {
    Entries();
    http::Request req;
    req.method = "GET";
    req.target = k.target;
    req.remote_ip = "192.0.2.10";
    HeldSink sink;
    {
      // The context dies at the end of this block, before the stream is ended. The logger's
      // callback must therefore own its fields and not refer to the request.
      http::Context c(std::move(req));
      c.SetStreamSink(&sink);
      r_->Serve(c);
    }
    EXPECT_TRUE(Entries().empty()) << k.cut;  // not before the reply ended
    ASSERT_TRUE(sink.told()) << k.cut;
    // 4096 is an arbitrary count, unrelated to the few bytes the handler wrote; it only has to
    // turn up again in "sent_bytes".
    sink.End(http::StreamEnd{k.cut, 4096});
    auto e = Entries();
    ASSERT_EQ(e.size(), 1u) << k.cut;
    EXPECT_EQ(S(e[0], "level"), k.level) << k.cut;
    EXPECT_EQ(e[0].at("status"), k.status) << k.cut;
    EXPECT_EQ(e[0].at("msg"), "HTTP request");
    if (k.cut.empty()) {
      EXPECT_FALSE(e[0].contains("cut")) << k.cut;
      EXPECT_FALSE(e[0].contains("sent_bytes")) << k.cut;
    } else {
      EXPECT_EQ(S(e[0], "cut"), k.cut);
      EXPECT_EQ(e[0].at("sent_bytes"), 4096);
    }
    // Only the failing producer leaves a text for "error"; a reply cut off by the server is told
    // by "cut" instead.
    EXPECT_EQ(e[0].contains("error"), k.status == 500) << k.cut;
  }
}

TEST_F(ChainTest, LongRequestTextsAreCutInTheAccessEntry) {
  Entries();
  // 1 << 20 is 1048576, and the leading slash makes it the 1048577 bytes named in the marker.
  std::string long_path = "/" + std::string(1 << 20, 'p');
  // The length is 2047 + 3 + 4 = 2054. Byte 2048 is the second byte of the character, so
  // CutLogField steps back to 2047 and drops the character whole.
  std::string agent = std::string(2047, 'a') + "\xe4\xb8\xad" + "tail";  // a 3-byte character across the cut
  Req("GET", long_path, {{"User-Agent", agent}});
  auto e = Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(S(e[0], "path"), long_path.substr(0, 2048) + "...[cut, 1048577 bytes]");
  EXPECT_EQ(S(e[0], "user_agent"), std::string(2047, 'a') + "...[cut, 2054 bytes]");
  // texts at the limit are kept whole
  Req("GET", "/ok", {{"User-Agent", std::string(2048, 'b')}});
  e = Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(S(e[0], "user_agent"), std::string(2048, 'b'));
}

TEST_F(ChainTest, TraceIDsAreFreshHexForEveryReply) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Only odd `i` not divisible by 3 reach the "ok" handler, so ids are also checked on replies
    // that no handler of this path and method gave.
    auto res = Req(i % 2 ? "GET" : "DELETE", i % 3 ? "/ok" : "/api/v1/x");
    std::string id(res.headers.Get("X-Trace-Id"));
    EXPECT_TRUE(IsTraceID(id)) << id;
    seen.insert(id);
  }
  // The set swallows duplicates, so 50 members mean that no id came twice.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(IsTraceID(NewTraceID()));
}

TEST_F(ChainTest, ClientAddressThroughTrustedProxies) {
  // Yields the address in the access entry of one request, or "?" when no entry was written.
  auto client_ip = [&](std::string remote, std::string xff) {
    Entries();
    Req("GET", "/ok", {{"X-Forwarded-For", xff}}, remote);
    auto e = Entries();
    return e.empty() ? std::string("?") : std::string(e[0].at("client_ip").as_string());
  };
  EXPECT_EQ(client_ip("127.0.0.1", "203.0.113.9, 127.0.0.1"), "203.0.113.9");
  // This peer is outside the trusted ranges, so its header is ignored.
  EXPECT_EQ(client_ip("192.0.2.99", "203.0.113.9, 127.0.0.1"), "192.0.2.99");

  // One bad entry: one warning at build time, and forwarded headers are ignored.
  Entries();
  Build({"127.0.0.0/8", "bogus", "::1"});
  auto warn = Entries();
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("level"), "warning");
  EXPECT_EQ(warn[0].at("msg"), "server.trusted_proxies 配置无效,不信任任何转发头");
  EXPECT_EQ(warn[0].at("error"), "invalid IP address: bogus");
  // The list must arrive as a real JSON array, not as a string that contains one.
  EXPECT_EQ(json::Encode(warn[0].at("trusted_proxies")), R"(["127.0.0.0/8","bogus","::1"])");
  EXPECT_EQ(client_ip("127.0.0.1", "203.0.113.9, 127.0.0.1"), "127.0.0.1");
  EXPECT_TRUE(Entries().empty());  // no further warnings per request
}

TEST_F(ChainTest, SecurityHeadersOnEveryReply) {
  // One reply from a handler, one from NoRoute and one on a path that is not logged.
  for (std::string target : {"/ok", "/api/v1/none", "/assets/a.js"}) {
    auto res = Req("GET", target);
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(res.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin") << target;
    // Counting the values catches a header that was added twice, which Get alone might not show.
    EXPECT_EQ(res.headers.Values("X-Frame-Options").size(), 1u) << target;
  }
}

TEST_F(ChainTest, CorsOnlyForListedOrigins) {
  struct Case {
    std::string method, target, origin;
    bool allowed;
    int status;
  } cases[] = {
      {"GET", "/ok", "", false, 200},
      {"GET", "/ok", "https://evil.example", false, 200},
      {"GET", "/ok", "https://app.example.com", true, 200},  // configured with "/" and blanks
      {"GET", "/ok", "https://app.example.com/", false, 200},
      {"GET", "/ok", "http://local:5173", false, 200},  // letter case differs
      {"GET", "/ok", "http://LOCAL:5173", true, 200},
      {"OPTIONS", "/api/v1/anything", "https://app.example.com", true, 204},
      {"OPTIONS", "/ok", "https://app.example.com", true, 204},
      {"OPTIONS", "/api/v1/anything", "https://evil.example", false, 404},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    auto res = Req(c.method, c.target, h);
    std::string what = c.method + " " + c.target + " " + c.origin;
    // A listed origin gets its 204 even where no route exists, while OPTIONS from an unlisted one
    // runs on to NoRoute and ends as 404.
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(res.headers.Has("Access-Control-Allow-Origin"), c.allowed) << what;
    EXPECT_EQ(res.headers.Has("Access-Control-Allow-Methods"), c.allowed) << what;
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Credentials")) << what;
    EXPECT_FALSE(res.headers.Has("Access-Control-Max-Age")) << what;
    EXPECT_FALSE(res.headers.Has("Access-Control-Expose-Headers")) << what;
    if (c.allowed) {
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "Content-Type,Authorization,X-Org-ID");
    }
    if (c.status == 204) {
      EXPECT_EQ(res.body, "");
      EXPECT_TRUE(IsTraceID(res.headers.Get("X-Trace-Id")));
      EXPECT_EQ(res.headers.Get("X-Frame-Options"), "SAMEORIGIN");
      // "Origin" stands alone because the preflight ends in CORS; the "ok" handler, which would
      // add "Accept-Encoding", is never reached.
      EXPECT_EQ(res.headers.Values("Vary"), std::vector<std::string_view>{"Origin"});
    }
  }
  // "Vary: Origin" stands next to a Vary of the operation
  auto res = Req("GET", "/ok", {{"Origin", "https://app.example.com"}});
  // CORS runs before the handler, hence this order.
  EXPECT_EQ(res.headers.Values("Vary"), (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
  // " a/// " loses its blanks and then all three slashes; " / " shrinks to "/" and then to
  // nothing.
  EXPECT_EQ(NormalizeOrigins({" a/// ", "", " / "}), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tamrel::middleware
