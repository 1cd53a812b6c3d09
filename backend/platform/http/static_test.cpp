/*
 * Checks types, dates, range parsing, cache rules and the gzip choice by calling the functions
 * directly, then checks whole replies by sending in-process requests through a router. The reply
 * tests share a fixture that writes one 15-byte file with a fixed modification time before each
 * test and removes it afterwards. Its routes turn a false result of ServeFile into a 404, so the
 * tests can tell a refused file from a served one by the status alone.
 */
#include "platform/http/static.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::http {
namespace {

TEST(ContentType, ByExtensionThenBySniffing) {
  EXPECT_EQ(ContentTypeByExtension("assets/app.js"), "text/javascript; charset=utf-8");
  // An upper-case extension finds the same type, so the lookup must not depend on case.
  EXPECT_EQ(ContentTypeByExtension("worker.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("logo.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeByExtension("x.woff2"), "font/woff2");
  // The dot belongs to a directory here; the last path segment, "readme", has no extension.
  EXPECT_EQ(ContentTypeByExtension("dir.js/readme"), "");
  EXPECT_EQ(ContentTypeByExtension("noext"), "");

  // The sniffer has to pass over leading white space and ignore case to see the doctype.
  EXPECT_EQ(DetectContentType("\n <!doctype html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("%PDF-1.7 ..."), "application/pdf");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("plain words"), "text/plain; charset=utf-8");
  // The length is given because the content starts with a NUL, at which a plain C string would
  // end.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

TEST(ClientFiles, CachingRuleByNameAndGzipByAcceptEncoding) {
  const std::string kYear = "public, max-age=31536000, immutable";
  struct Case {
    std::string name, want;
  } names[] = {
      {"index.html", "no-cache"},
      {"assets/index-B1x9aZc_.js", kYear},
      {"assets/vendor-element-plus-Ck2_x-9Q.css", kYear},  // a hash holding "-"
      {"assets/pdf.worker-4fA9bC1d.mjs", kYear},
      {"assets/app.js", ""},
      {"assets/pdf-worker.mjs", ""},        // a word, not a hash
      {"assets/x-abc.js", ""},              // too short for a hash
      {"assets/a-B1x9aZc!.js", ""},         // not a hash character
      {"assets/sub/index-B1x9aZc_.js", ""}, // not directly under assets/
      {"favicon.svg", ""},
      {"reports/r-B1x9aZc_.pdf", ""},
  };
  for (const auto& c : names) EXPECT_EQ(ClientCacheControl(c.name), c.want) << c.name;

  struct Accept {
    std::string header;
    bool gzip;
  } accepts[] = {
      {"gzip", true},      {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true},
      {"*", true},         {"x-gzip", true},            {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"deflate, br", false}, {"", false},
      {"identity", false}, {"gzip;q=0.001", true},
  };
  // The weight decides, not the mere name: "q=0" and "q=0.000" refuse gzip while "q=0.001" still
  // accepts it. Names are matched without regard to case, and "x-gzip" counts as gzip.
  for (const auto& c : accepts) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;

  GzipCache cache;
  std::string css(4000, 'a');
  EXPECT_FALSE(cache.Get("assets/a-B1x9aZc_.css", css).empty());
  // Comparing the addresses, not the bytes, shows that repeated calls hand out the one kept copy.
  EXPECT_EQ(cache.Get("assets/a-B1x9aZc_.css", css).data(), cache.Get("assets/a-B1x9aZc_.css", css).data());
  EXPECT_TRUE(cache.Get("assets/small.css", "body{}").empty());
  // These 4000 equal bytes would shrink well, as the style sheet above does, so it is the image
  // type that makes the cache decline.
  EXPECT_TRUE(cache.Get("assets/img.png", std::string(4000, 'a')).empty());
}

TEST(HTTPDate, FormatsAndReadsTheThreeForms) {
  auto t = ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatHTTPDate(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The two-digit year 94 must be read as 1994 to give the same moment.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // The form is right but the day does not exist; it must be refused, not rolled over into March.
  EXPECT_FALSE(ParseHTTPDate("Sun, 31 Feb 1994 08:49:37 GMT"));
}

TEST(Range, ParsesLikeTheStandardSays) {
  // The cases run against a content of 10 bytes. Ends are inclusive, so "0-4" is 5 bytes; "8-100"
  // is cut at the end and leaves 10 - 8 = 2; "-3" means the last three, starting at 7; "-30" asks
  // for more than there is and gives the whole content. A range that starts at 10 lies just past
  // the last byte, which is no overlap rather than a syntax error.
  struct Case {
    const char* in;
    RangeStatus st;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // start, length
  } cases[] = {
      {"", RangeStatus::kNone, {}},
      {"bytes=0-4", RangeStatus::kOk, {{0, 5}}},
      {"bytes=5-", RangeStatus::kOk, {{5, 5}}},
      {"bytes=-3", RangeStatus::kOk, {{7, 3}}},
      {"bytes=-30", RangeStatus::kOk, {{0, 10}}},
      {"bytes=8-100", RangeStatus::kOk, {{8, 2}}},
      {"bytes=0-0, 2-3", RangeStatus::kOk, {{0, 1}, {2, 2}}},
      {"bytes=10-", RangeStatus::kNoOverlap, {}},
      {"bytes=-0", RangeStatus::kNoOverlap, {}},
      {"bytes=4-2", RangeStatus::kInvalid, {}},
      {"items=0-1", RangeStatus::kInvalid, {}},
      {"bytes=x-1", RangeStatus::kInvalid, {}},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> got;
    EXPECT_EQ(ParseRange(c.in, 10, &got), c.st) << c.in;
    // The loop below indexes `want` by the size of `got`, so a mismatch has to end the test here.
    ASSERT_EQ(got.size(), c.want.size()) << c.in;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].first) << c.in;
      EXPECT_EQ(got[i].length, c.want[i].second) << c.in;
    }
  }
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("tamrel-static-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "report.pdf").string();
    // The temporary stream is closed at the end of this statement. The write must be finished
    // before the time is set below, or a later flush would change the modification time again.
    std::ofstream(path_) << "%PDF-0123456789";
    // A fixed modification time, so that dates compare exactly.
    struct timespec ts[2] = {{1700000000, 0}, {1700000000, 500000000}};
    ::utimensat(AT_FDCWD, path_.c_str(), ts, 0);
    r_.Handle("GET", "/file", {Step{"file", [this](Context& c) {
                                 if (!ServeFile(c, path_)) c.SetStatus(404);
                               }}});
    r_.Handle("GET", "/dir", {Step{"dir", [this](Context& c) {
                                if (!ServeFile(c, dir_.string())) c.SetStatus(404);
                              }}});
    // A NUL cuts the path that is opened short of the one whose extension gives the type.
    r_.Handle("GET", "/nul", {Step{"nul", [this](Context& c) {
                                     // The NUL is built as a one-character string because
                                     // appending the literal "\0" would add nothing.
                                     if (!ServeFile(c, path_ + std::string(1, '\0') + ".html"))
                                       c.SetStatus(404);
                                   }}});
    r_.Handle("GET", "/bytes", {Step{"bytes", [](Context& c) {
                                  ServeBytes(c, "app.js", "console.log(1)");
                                }}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  Router r_;
};

TEST_F(ServeTest, FileHasLastModifiedAndAnswers304) {
  auto res = testing::Get(r_, "/file");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "%PDF-0123456789");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
  std::string lm(res.headers.Get("Last-Modified"));
  // The file's time is 1700000000.5 seconds; the header has whole seconds, so the half is dropped.
  EXPECT_EQ(lm, "Tue, 14 Nov 2023 22:13:20 GMT");

  // The date sent back is half a second older than the file. It still has to count as unmodified,
  // so the comparison must work on whole seconds.
  auto again = testing::Get(r_, "/file", {{"If-Modified-Since", lm}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_FALSE(again.headers.Has("Content-Type"));
  EXPECT_EQ(again.headers.Get("Last-Modified"), lm);

  // One second before the file's time is enough to make it modified: the first condition then
  // gives the full reply, the opposite one fails with 412.
  EXPECT_EQ(testing::Get(r_, "/file", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status, 200);
  EXPECT_EQ(testing::Get(r_, "/file", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status, 412);
  EXPECT_EQ(testing::Get(r_, "/dir").status, 404);
  auto nul = testing::Get(r_, "/nul");
  EXPECT_EQ(nul.status, 404);
  EXPECT_EQ(nul.body, "");
}

TEST_F(ServeTest, RangesOfFilesAndBytes) {
  // Bytes 0 to 4 are "%PDF-", so 5 to 7 are "012"; the number after the slash is the full size.
  auto part = testing::Get(r_, "/file", {{"Range", "bytes=5-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "012");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 5-7/15");

  // The If-Range date does not match the file's time, so the range is ignored and all 15 bytes are
  // sent.
  auto stale = testing::Get(r_, "/file", {{"Range", "bytes=5-7"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), 15u);

  // Several ranges in one request are answered with the whole file instead of a multipart reply.
  auto many = testing::Get(r_, "/file", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(many.status, 200);

  auto none = testing::Get(r_, "/file", {{"Range", "bytes=99-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers.Get("Content-Range"), "bytes */15");

  // "console.log(1)" has 14 bytes, so the last three start at 11. The partial reply keeps the type
  // of the whole content.
  auto js = testing::Get(r_, "/bytes", {{"Range", "bytes=-3"}});
  EXPECT_EQ(js.status, 206);
  EXPECT_EQ(js.body, "(1)");
  EXPECT_EQ(js.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  auto full = testing::Get(r_, "/bytes", {{"If-Modified-Since", "Tue, 14 Nov 2030 22:13:19 GMT"}});
  EXPECT_EQ(full.status, 200);  // no modification time: never 304
  EXPECT_FALSE(full.headers.Has("Last-Modified"));
}

}  // namespace
}  // namespace tamrel::http
