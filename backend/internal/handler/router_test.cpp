/*
 * Checks the router frame with no handler sets: the root routes, the global chain, the client tree
 * with its caching and compression, and stored uploads. A fixture builds a router over a small
 * in-memory client tree and a temporary working directory, and Req sends requests straight into
 * it. The table tests list a target with its expected status, body and headers. The choice of long
 * handlers is tested apart, on route patterns, without a router.
 */
#include "internal/handler/router.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/logger/logger.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::handler {
namespace {

namespace fs = std::filesystem;
using http::testing::Call;
using http::testing::Do;

// A bundled script large enough to be worth compressing.
#define HASHED_JS_LINE "export function f(a, b) { return a + b + 'tamrel'; }\n"
// Adjacent string literals join at compile time: 8 lines here and 32 in the full script, 53 bytes
// each, so 1696 bytes in all.
#define HASHED_JS_8 HASHED_JS_LINE HASHED_JS_LINE HASHED_JS_LINE HASHED_JS_LINE \
  HASHED_JS_LINE HASHED_JS_LINE HASHED_JS_LINE HASHED_JS_LINE
#define HASHED_JS HASHED_JS_8 HASHED_JS_8 HASHED_JS_8 HASHED_JS_8
// The text must be a literal: sizeof then counts its bytes, zero bytes included, and the 1 taken
// off is the closing NUL. The font entry, which starts with a zero byte, so keeps its 10 bytes.
#define FILE_ENTRY(name, text) \
  { name, reinterpret_cast<const unsigned char*>(text), sizeof(text) - 1 }
// Two names carry a content hash and the rest do not, which is what the caching tests tell apart.
// The entry with a null name closes the list.
const embed::Entry kClient[] = {
    FILE_ENTRY("index.html", "<!doctype html><title>tamrel</title>"),
    FILE_ENTRY("assets/app.js", "console.log('tamrel')"),
    FILE_ENTRY("assets/pdf.worker.mjs", "export {}"),
    FILE_ENTRY("assets/app.css", "body{}"),
    FILE_ENTRY("favicon.svg", "<svg/>"),
    FILE_ENTRY("reports/sample.pdf", "%PDF-1.4 sample"),
    FILE_ENTRY("assets/font.bin", "\x00\x01\x02 binary"),
    FILE_ENTRY("assets/index-B1x9aZc_.js", HASHED_JS),
    FILE_ENTRY("assets/logo-Dk3_pQ9a.png", "\x89PNG\r\n\x1a\nimage"),
    {nullptr, nullptr, 0},
};

// Each test gets fresh files and a fresh router. The process changes its working directory,
// because the uploads folder is a relative path, so tests of this fixture cannot run side by side
// in threads of one process.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Swallows the log lines of the requests; TearDown takes the sink away again.
    logger::SetSink([](std::string_view) {});
    old_ = fs::current_path();
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tamrel-router-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "data/uploads/sub");
    // Has to come before the writes below, whose paths are relative.
    fs::current_path(dir_);
    // The upper-case extension checks that types are found without regard to case.
    Write("data/uploads/a.PNG", "\x89PNG\r\n\x1a\nimage");
    Write("data/uploads/b.docx", "PK\x03\x04word");
    Write("data/uploads/c.pdf", "%PDF-0123456789");
    Write("data/uploads/noext", "plain");
    // Lies one level above the uploads folder, as the target that the ".." requests must not
    // reach.
    Write("data/secret.txt", "outside");
    // The first entry is the access time, the second the modification time. 1700000000 is 22:13:20
    // GMT on 14 November 2023, which the Last-Modified check expects.
    struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, "data/uploads/c.pdf", ts, 0);
    config::Config cfg;
    cfg.server.trusted_proxies = {"127.0.0.0/8", "::1/128"};
    cfg.server.cors_allowed_origins = {"https://app.example.com"};
    // Empty deps leave the API without routes, so even "/api/v1/users" is unmatched in these
    // tests.
    router_ = NewRouter(cfg, RouterDeps{}, tree_);
  }
  void TearDown() override {
    // Leaves the folder before removing it, so the process is not left in a directory that no
    // longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
    logger::SetSink(nullptr);
  }
  static void Write(const std::string& p, std::string_view data) {
    // Binary mode, so that bytes such as "\r\n" in the PNG data are stored unchanged.
    std::ofstream(p, std::ios::binary) << data;
  }
  http::testing::Result Req(std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = std::move(headers);
    return Do(*router_, c);
  }

  // Declared before the router, which keeps a reference to it: members are destroyed in reverse
  // order, so the tree goes last.
  embed::Tree tree_{kClient};
  fs::path old_, dir_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(RouterTest, HealthAnswersTheBareVersionObject) {
  auto res = Req("GET", "/health");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"service":"tamrel","status":"ok","version":"v0.0.14"})");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Shows that the global chain also ran for this route.
  EXPECT_EQ(res.headers.Get("X-Frame-Options"), "SAMEORIGIN");
  // the trailing-slash form is redirected by the router itself, without the chain
  auto redirect = Req("GET", "/health/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/health");
  // A missing trace id and missing security headers show that the redirect was answered before the
  // chain.
  EXPECT_FALSE(redirect.headers.Has("X-Trace-Id"));
  EXPECT_FALSE(redirect.headers.Has("X-Content-Type-Options"));
}

TEST_F(RouterTest, UnmatchedApiPathsGetThe91ByteEnvelope) {
  // Counts UTF-8 bytes, not characters; the Chinese message takes three bytes for each of its
  // characters.
  EXPECT_EQ(kAPINotFoundBody.size(), 91u);
  // Mixes methods on purpose: the envelope depends on the path alone. The OPTIONS request has no
  // Origin header, so it is no preflight and ends as a 404 too.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/nope"}, {"DELETE", "/api/v1/users"}, {"POST", "/api/"},
           {"OPTIONS", "/api/v1/x"}, {"GET", "/api/v1/uploads/a.PNG"}}) {
    auto res = Req(method, target);
    EXPECT_EQ(res.status, 404) << method << " " << target;
    EXPECT_EQ(res.body, kAPINotFoundBody) << target;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // The trace id shows that unmatched requests still pass the global chain.
    EXPECT_EQ(res.headers.Get("X-Trace-Id").size(), 32u);
  }
  // a preflight from an allowed origin is answered by CORS before the handler
  auto pre = Req("OPTIONS", "/api/v1/x", {{"Origin", "https://app.example.com"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
}

TEST_F(RouterTest, ClientTreeAndEntryPage) {
  const std::string index = "<!doctype html><title>tamrel</title>";
  // The cases cover three outcomes: a file under its own type, the entry page for anything
  // unknown, and a redirect for a folder or for the entry page's file name.
  struct Case {
    std::string target;
    int status;
    std::string body;  // "" with a location: none expected
    std::string type;
    std::string location;
  } cases[] = {
      {"/", 200, index, "text/html; charset=utf-8", ""},
      {"/login", 200, index, "text/html; charset=utf-8", ""},
      {"/projects/3/worklogs", 200, index, "text/html; charset=utf-8", ""},
      {"/h5/sign?token=abc", 200, index, "text/html; charset=utf-8", ""},
      {"/api", 200, index, "text/html; charset=utf-8", ""},
      {"/assets/app.js", 200, "console.log('tamrel')", "text/javascript; charset=utf-8", ""},
      {"/assets/pdf.worker.mjs", 200, "export {}", "text/javascript; charset=utf-8", ""},
      {"/assets/app.css", 200, "body{}", "text/css; charset=utf-8", ""},
      {"/favicon.svg", 200, "<svg/>", "image/svg+xml", ""},
      {"/assets/font.bin", 200, std::string("\x00\x01\x02 binary", 10), "application/octet-stream", ""},
      {"/reports/sample.pdf", 200, "%PDF-1.4 sample", "application/pdf", ""},
      {"/assets/missing.js", 200, index, "text/html; charset=utf-8", ""},
      {"/assets/", 200, index, "text/html; charset=utf-8", ""},
      {"/assets/../index.html", 200, index, "text/html; charset=utf-8", ""},
      {"/reports", 301, "", "", "/reports/"},
      {"/assets?v=1", 301, "", "", "/assets/?v=1"},
      {"/index.html", 301, "", "", "/"},
  };
  for (const auto& c : cases) {
    auto res = Req("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.target;
    // Embedded files are served without a modification time, so there is none to report.
    EXPECT_FALSE(res.headers.Has("Last-Modified")) << c.target;
    // The entry page is revalidated; files without a content hash in their name get
    // no caching rule.
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.body == index ? "no-cache" : "") << c.target;
    EXPECT_FALSE(res.headers.Has("ETag")) << c.target;
  }
  // Both ends of a byte range are included, so 0-6 is seven bytes.
  auto part = Req("GET", "/assets/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
}

TEST_F(RouterTest, HashedAssetsAreCachedForAYearAndSentCompressed) {
  const std::string js = HASHED_JS;
  const std::string kImmutable = "public, max-age=31536000, immutable";
  // Without Accept-Encoding the script arrives as it is, but Vary is sent all the same, so that a
  // shared cache keeps the plain and the compressed form apart.
  auto plain = Req("GET", "/assets/index-B1x9aZc_.js");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, js);
  EXPECT_EQ(plain.headers.Get("Cache-Control"), kImmutable);
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));

  auto gz = Req("GET", "/assets/index-B1x9aZc_.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(gz.headers.Get("Cache-Control"), kImmutable);
  // A quarter of 1696 is 424 bytes; 32 equal lines compress to well below that.
  EXPECT_LT(gz.body.size(), js.size() / 4);
  // gunzip, a reader no one here wrote, gives the file back.
  char tmpl[] = "/tmp/tamrel-gz-XXXXXX";
  // mkstemp creates the file under a unique name and fills that name into the template, which must
  // therefore be a writable array.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // A short write would make the unpacking below fail for the wrong reason, so the test stops
  // here.
  ASSERT_EQ(::write(fd, gz.body.data(), gz.body.size()), static_cast<ssize_t>(gz.body.size()));
  ::close(fd);
  std::string out;
  FILE* p = ::popen((std::string("gzip -dc < ") + tmpl).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // fread returns 0 at the end of the output, which ends the loop; the last block may be shorter
  // than the buffer.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // gzip checks the checksum and length stored in the data, so exit status 0 means the stream was
  // whole.
  EXPECT_EQ(::pclose(p), 0);
  ::unlink(tmpl);
  EXPECT_EQ(out, js);

  // A range, a refused coding and an already compressed type get the bytes themselves.
  auto part = Req("GET", "/assets/index-B1x9aZc_.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(part.status, 206);
  // The range counts bytes of the plain script: 0-5 is "export".
  EXPECT_EQ(part.body, "export");
  EXPECT_FALSE(part.headers.Has("Content-Encoding"));
  // A quality of 0 means the coding is not acceptable, so naming gzip is not enough to get it.
  auto refused = Req("GET", "/assets/index-B1x9aZc_.js", {{"Accept-Encoding", "gzip;q=0, identity"}});
  EXPECT_EQ(refused.body, js);
  auto png = Req("GET", "/assets/logo-Dk3_pQ9a.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.body, "\x89PNG\r\n\x1a\nimage");
  EXPECT_FALSE(png.headers.Has("Content-Encoding"));
  // The caching rule follows the hashed name, not whether the file was compressed.
  EXPECT_EQ(png.headers.Get("Cache-Control"), kImmutable);
  // The entry page, which is small, is not worth compressing but is revalidated.
  auto page = Req("GET", "/login", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-cache");
}

TEST_F(RouterTest, StoredFiles) {
  // The cases cover shown and downloaded types, folder parts that are ignored, names that yield
  // nothing, and ".." paths. Of the last, those with a missing name answer 404 and those with an
  // existing one 400. "%5C" is an encoded backslash and "%2F" an encoded slash.
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
    std::string disposition;
  } cases[] = {
      {"/uploads/a.PNG", 200, "\x89PNG\r\n\x1a\nimage", "image/png", ""},
      {"/uploads/b.docx", 200, "PK\x03\x04word", "application/octet-stream", "attachment"},
      {"/uploads/noext", 200, "plain", "application/octet-stream", "attachment"},
      {"/uploads/x/y/c.pdf", 200, "%PDF-0123456789", "application/pdf", ""},
      {"/uploads/c.pdf/", 200, "%PDF-0123456789", "application/pdf", ""},
      {"/uploads/", 404, "", "", ""},
      {"/uploads/..", 404, "", "", ""},
      {"/uploads/.", 404, "", "", ""},
      {"/uploads/a%5C..", 404, "", "", ""},
      {"/uploads/missing.png", 404, "", "", ""},
      {"/uploads/sub", 404, "", "", ""},
      {"/uploads/../secret.txt", 404, "", "", ""},
      {"/uploads/..%2Fsecret.txt", 404, "", "", ""},
      // a ".." segment in the path with an existing name: refused all the same
      {"/uploads/../a.PNG", 400, "invalid URL path\n", "text/plain; charset=utf-8", ""},
      {"/uploads/sub%5C..%5Cc.pdf", 400, "invalid URL path\n", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    auto res = Req("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(res.headers.Get("Content-Disposition"), c.disposition) << c.target;
    // The plain 404 replies carry no content, so the header is checked on served files.
    if (c.status == 200) {
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  auto first = Req("GET", "/uploads/c.pdf");
  std::string lm(first.headers.Get("Last-Modified"));
  EXPECT_EQ(lm, "Tue, 14 Nov 2023 22:13:20 GMT");
  // Sending back the very time just received means nothing has changed, so the answer is 304
  // without a body.
  auto again = Req("GET", "/uploads/c.pdf", {{"If-Modified-Since", lm}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // An open range runs to the end: the file has 15 bytes, so from 5 on there are 10, numbered 5 to
  // 14.
  auto part = Req("GET", "/uploads/c.pdf", {{"Range", "bytes=5-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 5-14/15");
  // "/uploads" itself is a trailing-slash redirect to the catch-all
  EXPECT_EQ(Req("GET", "/uploads").status, 301);
}

TEST_F(RouterTest, RegistersTheRootRoutesBehindTheGlobalChain) {
  // The exact order is compared, so moving a global step breaks this test.
  EXPECT_EQ(router_->GlobalSteps(),
            (std::vector<std::string>{"RequestLogger", "Recovery", "SecurityHeaders", "CORS"}));
  auto routes = router_->Routes();
  // With empty deps these two are the complete list; a route that got registered without its
  // handler set would show up here.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method + " " + routes[0].path, "GET /health");
  // A route lists its own steps; the global ones are not repeated in it.
  EXPECT_EQ(routes[0].steps, std::vector<std::string>{"Health"});
  EXPECT_EQ(routes[1].method + " " + routes[1].path, "GET /uploads/*filepath");
  EXPECT_EQ(routes[1].steps, std::vector<std::string>{"serveUpload"});
}

// The false cases are near misses: "/import/template" and "/export-pdf" do not end in a listed
// tail, DELETE is the wrong method, and the analysis paths would match by their ending but are
// excluded first.
TEST(LongHandlersTest, ReportsImportsAndExportsTakeTurnsOfHeavyWork) {
  struct Case {
    const char* method;
    const char* path;
    bool heavy;
  } cases[] = {
      {"POST", "/api/v1/reports/rd-aux-ledger/generate", true},
      {"POST", "/api/v1/finance/monthly-burn/generate", true},
      {"POST", "/api/v1/projects/import", true},
      {"POST", "/api/v1/projects/:id/worklogs/import", true},
      {"GET", "/api/v1/journal-entries/export", true},
      {"GET", "/api/v1/projects/form-export", true},
      {"GET", "/api/v1/reports/:id/export/:format", true},
      {"POST", "/api/v1/exports/xlsx", true},
      {"GET", "/api/v1/projects/import/template", false},
      {"GET", "/api/v1/journal-entries", false},
      {"POST", "/api/v1/documents/:docId/export-pdf", false},
      {"GET", "/api/v1/attachments/:id/download", false},
      {"DELETE", "/api/v1/projects/import", false},
      {"POST", "/api/v1/ai-analyses/generate", false},
      {"GET", "/api/v1/ai-analyses/:id/export/:format", false},
  };
  for (const Case& c : cases) {
    // Method and path are what the rule reads, so the other fields keep their defaults.
    http::RouteInfo r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(IsLongHandler(r), c.heavy) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tamrel::handler
