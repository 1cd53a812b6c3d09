/*
 * Drives the upload route through an in-process router and checks the replies, the files on disk
 * and what is served back. The fixture moves into a fresh directory and registers the upload,
 * export and serving routes; its helpers write raw multipart bodies, so a test controls the
 * file-name parameter exactly as sent. StoredName then takes the stored name out of the reply for
 * the checks on disk. The bounded parser runs on a router of its own, while the data-URL saver and
 * the snapshot address rule are called directly.
 */
#include "internal/handler/upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/handler/export.hpp"
#include "internal/handler/router.hpp"
#include "internal/handler/snapshot.hpp"
#include "internal/utils/signature.hpp"
#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::handler {
namespace {

namespace fs = std::filesystem;

// Each test runs in its own working directory, so "./data/uploads" is its own.
class UploadTest : public ::testing::Test {
 protected:
  // The old working directory is kept before the move, since TearDown has to return to it. The
  // process id keeps parallel test processes apart, and the removal clears what an aborted run
  // with the same id may have left.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tamrel-upload-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    api_ = router_.Prefix("/api/v1");
    RegisterUploadRoutes(api_, upload_);
    RegisterExportRoutes(api_, export_);
    router_.Handle("GET", "/uploads/*filepath", {{"serveUpload", serveUpload}});
  }
  void TearDown() override {
    // Leave the directory first, so that the process is not standing in the one being removed.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  http::testing::Result Post(const std::string& target, const std::string& content_type,
                             std::string body, bool too_large = false) {
    http::testing::Call call;
    call.method = "POST";
    call.target = target;
    call.headers = {{"Content-Type", content_type}};
    call.body = std::move(body);
    // Stands for a transport that stopped reading at the limit, so a test needs no body of 32 MB.
    call.body_too_large = too_large;
    return http::testing::Do(router_, call);
  }
  http::testing::Result Upload(const std::string& filename, const std::string& data,
                               const std::string& field = "file") {
    return UploadNamed("filename=\"" + filename + "\"", data, field);
  }
  // `name_param` is the file-name parameter as the client writes it.
  http::testing::Result UploadNamed(const std::string& name_param, const std::string& data,
                                    const std::string& field = "file") {
    // The boundary in the header must match the "--XyZ" delimiters of the body. `name_param` goes
    // in unescaped, which lets a case send "filename*=" forms and backslashes as a client would.
    return Post("/api/v1/upload", "multipart/form-data; boundary=XyZ",
                "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; " + name_param +
                    "\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n--XyZ--\r\n");
  }
  // The stored name from {"code":0,"data":{"url":"/uploads/<name>"},"message":""}.
  static std::string StoredName(const std::string& body) {
    std::smatch m;
    static const std::regex re(R"re(^\{"code":0,"data":\{"url":"/uploads/([^"]*)"\},"message":""\}$)re");
    // A reply of another shape comes back whole in angle brackets, so the assertion that then
    // fails shows what was answered.
    if (!std::regex_match(body, m, re)) return "<" + body + ">";
    return m[1];
  }

  fs::path old_, dir_;
  http::Router router_;
  // A placeholder until SetUp assigns the group that belongs to router_.
  http::Group api_{nullptr, "", {}};
  UploadHandler upload_ = NewUploadHandler();
  ExportHandler export_ = NewExportHandler();
};

// A version 4 UUID in lower case: the third group starts with the version digit 4, the fourth with
// a variant digit 8, 9, a or b.
const std::regex kUUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The stored name is a 36-character UUID followed by the accepted extension, so "shot.PNG" gives
// "<uuid>.PNG" with its case kept and "a.tar.gz" keeps just ".gz". Nothing else of the client's
// name reaches the disk.
TEST_F(UploadTest, StoresUnderAUUIDWithTheClientExtensionAndServesItBack) {
  struct Case {
    std::string filename;  // the file-name parameter as sent
    std::string ext;
  } cases[] = {
      {"filename=\"shot.PNG\"", ".PNG"},
      {"filename=\"a.tar.gz\"", ".gz"},
      {"filename=\"README\"", ""},
      {"filename=\"../../etc/x.png\"", ".png"},
      {"filename=\"dir/name.pdf\"", ".pdf"},
      // A dot in a directory never yields an extension, whichever separator the client
      // used; a doubled backslash is one escaped backslash.
      {"filename=\"v1.2\\\\snap\"", ""},
      {"filename=\"dir.v2\\name\"", ""},
      {"filename=\"c:\\x.y\\file\"", ""},
      {"filename=\"a\\b.c\\d\"", ""},
      {"filename=\"C:\\docs\\plan.xlsx\"", ".xlsx"},
      // Only "." and 1 to 16 ASCII letters or digits make an extension.
      {"filename*=UTF-8''x.png%00%0d%0aX", ""},
      {"filename*=UTF-8''x.p%C3%A9g", ""},
      {"filename=\"x.a-b\"", ""},
      {"filename=\"x.\"", ""},
      {"filename=\"x.abcdefghijklmnop\"", ".abcdefghijklmnop"},
      {"filename=\"x." + std::string(17, 'a') + "\"", ""},
      {"filename=\"x." + std::string(300, 'a') + "\"", ""},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    // The content repeats the file name, so a file stored or served under another case's name
    // would be noticed.
    auto res = UploadNamed(c.filename, "\x89PNG\r\n\x1a\nbytes of " + c.filename);
    ASSERT_EQ(res.status, 200) << c.filename << ": " << res.body;
    std::string name = StoredName(res.body);
    // Must stop the test here: substr(36) below throws on a shorter name.
    ASSERT_GE(name.size(), 36u) << name;
    EXPECT_TRUE(std::regex_match(name.substr(0, 36), kUUID4)) << name;
    EXPECT_EQ(name.substr(36), c.ext) << c.filename;
    names.insert(name);
    // Stored inside ./data/uploads, mode 0644, and served back unchanged.
    struct stat st {};
    ASSERT_EQ(::stat(("data/uploads/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto got = http::testing::Get(router_, "/uploads/" + name);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "\x89PNG\r\n\x1a\nbytes of " + c.filename);
  }
  // No two uploads may share a name, and the directory must hold exactly one entry for each case,
  // so no temporary file stays behind.
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_EQ(std::distance(fs::directory_iterator("data/uploads"), fs::directory_iterator()),
            static_cast<long>(std::size(cases)));
}

// A form without the part "file" and a body that is no form get the same reply, while a body over
// the limit gets its own message.
TEST_F(UploadTest, RefusalsLeaveNothingBehind) {
  EXPECT_EQ(Upload("a.png", "x", "image").body, R"({"code":16000,"data":{},"message":"缺少文件"})");
  auto not_multipart = Post("/api/v1/upload", "application/json", "{}");
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_EQ(not_multipart.body, R"({"code":16000,"data":{},"message":"缺少文件"})");
  // The body is just five bytes, so the refusal comes from the transport's flag and not from a
  // size comparison.
  auto too_large = Post("/api/v1/upload", "multipart/form-data; boundary=XyZ", "--XyZ", true);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, R"({"code":10001,"data":{},"message":"上传文件不能超过 32MB"})");
  // Passes when the directory was never created as well as when it exists and is empty.
  EXPECT_FALSE(fs::exists("data/uploads") && !fs::is_empty("data/uploads"));
  // The route announces its limit to the transport.
  EXPECT_EQ(router_.BodyLimit("POST", "/api/v1/upload"), kUploadBodyLimit);
  EXPECT_EQ(router_.BodyLimit("POST", "/api/v1/exports/xlsx"), kExportBodyLimit);
}

// The form in the first two cases is 59 bytes long, so it fits a limit of 100 and exceeds 10. The
// limit of -5 counts as 0, which even the 7-byte closing delimiter exceeds. The plain-text body is
// within its limit but is no form, so it gets the default text, as no parse-failure message is
// passed.
TEST_F(UploadTest, ParseMultipartWithinLimit) {
  struct Case {
    int64_t limit;
    std::string content_type;
    std::string body;
    bool ok;
    std::string reply;
  } cases[] = {
      {100, "multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n", true, ""},
      {10, "multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n", false,
       R"({"code":10001,"data":{},"message":"模板文件不能超过 20MB"})"},
      {-5, "multipart/form-data; boundary=B", "--B--\r\n", false,
       R"({"code":10001,"data":{},"message":"模板文件不能超过 20MB"})"},
      {100, "text/plain", "hello", false, R"({"code":10001,"data":{},"message":"参数错误"})"},
  };
  for (const auto& tc : cases) {
    http::Router r;
    bool ok = false;
    // The handler records its result in `ok`, which is read once Do has returned; on success it
    // leaves the reply untouched, so the body is compared for refusals only.
    r.Handle("POST", "/t", {{"op", [&](http::Context& c) {
                               http::MultipartForm form;
                               ok = parseMultipartWithinLimit(c, tc.limit, "模板文件不能超过 20MB", &form);
                               if (ok) {
                                 EXPECT_EQ(form.Value("a"), "1");
                               }
                             }}});
    http::testing::Call call;
    call.method = "POST";
    call.target = "/t";
    call.headers = {{"Content-Type", tc.content_type}};
    call.body = tc.body;
    auto res = http::testing::Do(r, call);
    EXPECT_EQ(ok, tc.ok) << tc.body;
    if (!tc.ok) {
      EXPECT_EQ(res.body, tc.reply);
    }
  }
}

TEST_F(UploadTest, DataURLSaver) {
  // The length is given because the literal holds zero bytes, at which construction from a plain C
  // string would stop: 8 signature bytes, 4 length bytes and "IHDR" make 16.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  // base64 of the bytes above
  const std::string url = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";
  std::string addr = saveDataURLFile(url);
  ASSERT_EQ(addr.rfind("/uploads/", 0), 0u);
  EXPECT_EQ(addr.substr(addr.size() - 4), ".png");
  // The address starts with "/uploads/", so putting "data" before it gives the path relative to
  // the test's working directory.
  std::ifstream in("data" + addr, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), png);
  try {
    // The saver has to throw here; reaching FAIL means that it accepted another image type.
    saveDataURLFile("data:image/jpeg;base64,/9j/4AAQ");
    FAIL() << "a JPEG data URL was stored";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, utils::kErrInvalidPNGDataURL));
  }
  // Every saver goes through the one extension rule.
  EXPECT_EQ(UploadName("png").substr(36), ".png");
  EXPECT_EQ(UploadName(".PNG").substr(36), ".PNG");
  // A length of 36 means that the bare UUID was left and the extension dropped. The last entry has
  // 17 digits after the dot, one more than the rule allows.
  for (std::string_view bad : {"", ".", ".png\r\nX", ".a/b", "..", ".12345678901234567"}) {
    EXPECT_EQ(UploadName(bad).size(), 36u) << bad;
  }
}

// Accepted are paths under "/uploads/" and http or https addresses, with the scheme in either
// case. A leading "//" is refused because a browser reads it as another host, and so are other
// schemes, a path without the leading slash and an address holding a control character.
TEST(Snapshot, Addresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"/uploads/a.png", true},        {"//evil.example/a.png", false},
      {"https://x.example/a.png", true}, {"HTTP://x.example/a", true},
      {"ftp://x.example/a.png", false}, {"data:image/png;base64,iVBORw0KGgo=", false},
      {"", false},                     {"uploads/a.png", false},
      {"javascript:alert(1)", false},  {"http://x.example/\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSnapshotURL(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace tamrel::handler
