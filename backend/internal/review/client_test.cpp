/*
 * Runs the review client against a local test server and checks both directions: what arrives
 * there (path, headers, multipart parts) and what the caller gets back (decoded fields, export
 * data, error texts). Several tests share a reply variable with the server handler by reference,
 * so it has to be set before the call it is meant for. Size limits are tested at the cap and one
 * byte above it. Error texts are compared literally, because callers see them as they are.
 */
#include "internal/review/client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "platform/httpclient/test_server.hpp"
#include "platform/json/value.hpp"

namespace tamrel::review {
namespace {

using httpclient::testing::MakeReply;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;
using std::chrono::milliseconds;

// Returns the text of the exception that f throws, or an empty string when it throws nothing.
// Comparing with a non-empty text therefore also fails when the call unexpectedly succeeds.
std::string Refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

Reply JsonReply(std::string body, int status = 200) {
  return MakeReply(status, {{"Content-Type", "application/json"}}, std::move(body));
}

// The parts of a multipart body in order: (name, file name or "", content type, body).
struct Part {
  std::string name, filename, type, body;
  bool operator==(const Part&) const = default;
};
// Splits the body at the boundary named in the Content-Type header. The 9 is the length of
// "boundary=", and the two leading dashes are those that precede the boundary in the body.
std::vector<Part> Parts(const ReceivedRequest& r) {
  std::string ct = r.Header("Content-Type");
  std::string boundary = "--" + ct.substr(ct.find("boundary=") + 9);
  std::vector<Part> out;
  size_t pos = r.body.find(boundary);
  while (pos != std::string::npos) {
    size_t start = pos + boundary.size();
    // Two dashes straight after the boundary mark the end of the form.
    if (r.body.compare(start, 2, "--") == 0) break;
    size_t head_end = r.body.find("\r\n\r\n", start);
    // The line break before a boundary belongs to the delimiter, so it is searched for together
    // with it and stays out of the part's body.
    size_t next = r.body.find("\r\n" + boundary, head_end);
    std::string head = r.body.substr(start, head_end - start);
    Part p;
    auto param = [&](const std::string& key) {
      // The first match wins, and "filename" ends in "name" as well, so reading the name relies on
      // it standing before the file name in the header.
      size_t i = head.find(key + "=\"");
      if (i == std::string::npos) return std::string();
      i += key.size() + 2;
      return head.substr(i, head.find('"', i) - i);
    };
    p.name = param("name");
    p.filename = param("filename");
    size_t t = head.find("Content-Type: ");
    // The 14 is the length of "Content-Type: ". When this is the last header no line break follows
    // in head, and the resulting huge count is clamped by substr to the rest of the text.
    if (t != std::string::npos) p.type = head.substr(t + 14, head.find("\r\n", t) - t - 14);
    p.body = r.body.substr(head_end + 4, next - head_end - 4);
    out.push_back(p);
    // Skips the line break so that pos stands on the boundary again, as it did after the first
    // find.
    pos = next == std::string::npos ? next : next + 2;
  }
  return out;
}

TEST(ReviewClientTest, SubmitSendsTheFormKeyAndIdempotencyKey) {
  TestServer srv([](const ReceivedRequest&) {
    return JsonReply(
        R"({"task_id":"t-1","status":"queued","progress":5,"documents":[],"links":{"self":"x"}})");
  });
  // The address already ends in the API path and both values carry blanks, yet the target must
  // hold the path once and the key must arrive trimmed.
  Client c(srv.Url("/api/v1/") + "  ", " secret-key ", milliseconds(5000));
  ASSERT_TRUE(c.Enabled());
  // The first name is a Windows path that must shrink to its last element; the second is blank and
  // must become "document.pdf".
  Response r = c.Submit(Ctx::Background(), "batch_compare",
                        {{"C:\\docs\\甲.pdf", "PDF-A"}, {"  ", "B"}}, " org-3:req-1 ");
  EXPECT_EQ(r.task_id, "t-1");
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.progress, 5);
  // The reply has no report member, so the stored text is empty.
  EXPECT_FALSE(r.HasReport());
  ASSERT_EQ(srv.RequestCount(), 1u);
  ReceivedRequest got = srv.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v1/reviews");
  EXPECT_EQ(got.Header("Authorization"), "Bearer secret-key");
  EXPECT_EQ(got.Header("Idempotency-Key"), "org-3:req-1");
  // Compares the parts in order as well as in content: files first, in the order given, then the
  // two plain fields without a file name or type.
  EXPECT_EQ(Parts(got), (std::vector<Part>{
                            {"files", "甲.pdf", "application/octet-stream", "PDF-A"},
                            {"files", "document.pdf", "application/octet-stream", "B"},
                            {"mode", "", "", "batch_compare"},
                            {"public_web_check", "", "", "false"},
                        }));

  // Without "/api/v1" the paths are the same; an empty key sends no header.
  Client bare(srv.Url("") + "///", "k", milliseconds(5000));
  bare.Submit(Ctx::Background(), "audit", {{"a.pdf", "x"}}, "   ");
  ReceivedRequest second = srv.Requests()[1];
  EXPECT_EQ(second.target, "/api/v1/reviews");
  EXPECT_FALSE(second.HasHeader("Idempotency-Key"));

  // The blanks are trimmed before escaping; otherwise they would show up in the target as escaped
  // characters.
  bare.GetReview(Ctx::Background(), " t/1 ");
  EXPECT_EQ(srv.Requests()[2].target, "/api/v1/reviews/t%2F1");
  EXPECT_EQ(srv.Requests()[2].Header("Authorization"), "Bearer k");
}

// Covers the refusals that depend on settings or arguments alone. The last check, a request count
// of zero, shows that none of them reached the server.
TEST(ReviewClientTest, RefusesBeforeSending) {
  TestServer srv([](const ReceivedRequest&) { return JsonReply("{}"); });
  Client off("", "key", milliseconds(1000));
  Client nokey(srv.Url(), "  ", milliseconds(1000));
  // One client lacks the address and the other the key; either gap is enough to disable it.
  for (const Client* c : {&off, &nokey}) {
    EXPECT_FALSE(c->Enabled());
    try {
      c->GetReview(Ctx::Background(), "t");
      ADD_FAILURE();
    } catch (const Error& e) {
      // Checks the error kind besides the text, so callers can tell a client that is not set up
      // from a failed call.
      EXPECT_TRUE(errors::Is(e, kErrReviewNotConfigured));
      EXPECT_STREQ(e.what(), "栎评平台未配置");
    }
  }
  Client c(srv.Url(), "key", milliseconds(1000));
  EXPECT_EQ(Refusal([&] { c.Submit(Ctx::Background(), "audit", {}, "k"); }), "至少需要一份文件");
  EXPECT_EQ(Refusal([&] { c.GetReview(Ctx::Background(), "  "); }), "task_id is empty");
  EXPECT_EQ(Refusal([&] { c.ExportReport(Ctx::Background(), " ", "pdf"); }), "report_id is empty");
  EXPECT_EQ(Refusal([&] { c.ExportReport(Ctx::Background(), "r", "doc"); }),
            "unsupported export format \"doc\"");
  EXPECT_EQ(srv.RequestCount(), 0u);
}

// Each row gives a status and a body with the full text expected. Together they cover a reason
// phrase in place of a missing message, a trimmed message, a body that is not JSON, an empty body,
// an error object without texts, and a body of 600 bytes cut to 512.
TEST(ReviewClientTest, ErrorRepliesGiveAPIErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    std::string code;
  } cases[] = {
      {404, R"({"error":{"code":"x"}})", "栎评平台调用失败（HTTP 404，x）：Not Found", "x"},
      {400, R"({"error":{"code":"bad_file","message":" 文件损坏 ","details":{"n":1}}})",
       "栎评平台调用失败（HTTP 400，bad_file）：文件损坏", "bad_file"},
      {502, "  <html>upstream down</html>\n",
       "栎评平台调用失败（HTTP 502）：<html>upstream down</html>", ""},
      {503, "", "栎评平台调用失败（HTTP 503）：Service Unavailable", ""},
      {500, R"({"error":{}})", R"(栎评平台调用失败（HTTP 500）：{"error":{}})", ""},
      {422, std::string(600, 'e'), "栎评平台调用失败（HTTP 422）：" + std::string(512, 'e'), ""},
  };
  for (const auto& tc : cases) {
    TestServer srv([&](const ReceivedRequest&) { return MakeReply(tc.status, {}, tc.body); });
    Client c(srv.Url(), "key", milliseconds(5000));
    try {
      c.GetReview(Ctx::Background(), "t");
      ADD_FAILURE() << tc.status;
    } catch (const APIError& e) {
      EXPECT_EQ(std::string(e.what()), tc.want);
      EXPECT_EQ(e.status_code, tc.status);
      EXPECT_EQ(e.code, tc.code);
    }
  }
}

TEST(ReviewClientTest, TaskRepliesAreCappedAndDecoded) {
  // A JSON document of exactly `n` bytes.
  auto padded = [](size_t n) {
    // The filler sits in a member that the decoder does not read, so the size changes while the
    // decoded fields stay the same.
    std::string head = R"({"task_id":"t","status":"processing","report":{"id":"r1"},"pad":")";
    std::string tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'p') + tail;
  };
  std::string body;
  TestServer srv([&](const ReceivedRequest&) { return JsonReply(body); });
  Client c(srv.Url(), "key", milliseconds(20000));
  // Exactly 16 MiB must still decode; the reply one byte longer below must be refused for its
  // size, although it is valid JSON as well.
  body = padded(kMaxTaskReplyBytes);
  Response r = c.GetReview(Ctx::Background(), "t");
  EXPECT_EQ(r.status, "processing");
  EXPECT_TRUE(r.HasReport());
  body = padded(kMaxTaskReplyBytes + 1);
  EXPECT_EQ(Refusal([&] { c.GetReview(Ctx::Background(), "t"); }), "栎评平台响应超过 16MB");

  // One body is not JSON, the other two have a member of the wrong type. Searching backwards from
  // position 0 matches just at the start, so this checks the prefix and leaves the decoder's own
  // wording open.
  for (const char* bad : {"not json", R"({"progress":"5"})", R"({"warnings":[1]})"}) {
    body = bad;
    EXPECT_EQ(
        Refusal([&] { c.GetReview(Ctx::Background(), "t"); }).rfind("解析栎评平台响应失败：", 0),
        0u)
        << bad;
  }
  // Null members must act like absent ones, including the report, which is stored as the text
  // "null".
  body = R"({"report":null,"report_id":null,"error":null,"warnings":["w1","w2"]})";
  r = c.GetReview(Ctx::Background(), "t");
  EXPECT_FALSE(r.HasReport());
  EXPECT_FALSE(r.report_id.has_value());
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"w1", "w2"}));
}

// The server waits 1500 ms and the client gives up after 300 ms, before a body byte has arrived.
// The text must therefore have the prefix for a failed call, not the one for a failed read, in
// both the task and the export path.
TEST(ReviewClientTest, TimeOutIsATransportFailure) {
  TestServer srv([](const ReceivedRequest&) {
    Reply r = JsonReply("{}");
    r.delay = milliseconds(1500);
    return r;
  });
  Client c(srv.Url(), "key", milliseconds(300));
  EXPECT_EQ(Refusal([&] { c.GetReview(Ctx::Background(), "t"); }).rfind("调用栎评平台失败：", 0),
            0u);
  EXPECT_EQ(Refusal([&] {
              c.ExportReport(Ctx::Background(), "r", "pdf");
            }).rfind("下载栎评报告失败：", 0),
            0u);
}

TEST(ReviewClientTest, ExportsNameTypeAndCap) {
  Reply reply;
  TestServer srv([&](const ReceivedRequest&) { return reply; });
  Client c(srv.Url(), "key", milliseconds(30000));

  // Without reply headers, both type and file name come from the requested format, here after
  // trimming and lower-casing " DOCX ".
  reply = MakeReply(200, {}, "DOCX");
  ExportFile f = c.ExportReport(Ctx::Background(), "r 1", " DOCX ");
  EXPECT_EQ(srv.Requests().back().target, "/api/v1/reports/r%201/exports/docx");
  EXPECT_EQ(f.data, "DOCX");
  EXPECT_EQ(f.content_type,
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(f.filename, "栎评报告.docx");

  // The rows cover an escaped Windows path, an unquoted name, an extended name that beats the
  // plain one after it, and three values that fall back: a blank name, an unterminated quote and
  // no parameter at all.
  struct Case {
    std::string disposition, want;
  } names[] = {
      {R"(attachment; filename="a\\b\\报告.pdf")", "报告.pdf"},
      {"attachment; filename=plain.pdf", "plain.pdf"},
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf; filename=\"x.pdf\"", "报告.pdf"},
      {"attachment; filename=\"  \"", "栎评报告.pdf"},
      {"attachment; filename=\"open", "栎评报告.pdf"},
      {"attachment", "栎评报告.pdf"},
  };
  for (const auto& n : names) {
    reply = MakeReply(
        200, {{"Content-Type", "application/x-test"}, {"Content-Disposition", n.disposition}},
        "%PDF");
    f = c.ExportReport(Ctx::Background(), "r", "PDF");
    EXPECT_EQ(f.filename, n.want) << n.disposition;
    // A type sent by the server is kept although the format was PDF.
    EXPECT_EQ(f.content_type, "application/x-test");
  }

  // Exactly 64 MiB passes and one byte more is refused, which matches the strict comparison in
  // ExportReport.
  reply = MakeReply(200, {}, std::string(kMaxExportBytes, 'x'));
  EXPECT_EQ(c.ExportReport(Ctx::Background(), "r", "json").data.size(), size_t(kMaxExportBytes));
  reply = MakeReply(200, {}, std::string(kMaxExportBytes + 1, 'x'));
  EXPECT_EQ(Refusal([&] { c.ExportReport(Ctx::Background(), "r", "json"); }),
            "栎评报告超过 64MB，已中止下载");
  // A failing export is reported in the same form as a failing task call, from the JSON error in
  // its body.
  reply = MakeReply(404, {}, R"({"error":{"code":"gone","message":"报告已删除"}})");
  EXPECT_EQ(Refusal([&] { c.ExportReport(Ctx::Background(), "r", "json"); }),
            "栎评平台调用失败（HTTP 404，gone）：报告已删除");
}

// The same function names uploads and downloads. The rows cover both separators, a blank name, a
// trailing slash, a name of slashes alone and outer blanks around a plain name.
TEST(ReviewClientTest, SafeFileNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\a\\b.pdf", "b.pdf"}, {"  ", "document.pdf"}, {"dir/x.docx/", "x.docx"}, {"///", "/"},
      {" 甲.pdf ", "甲.pdf"},
  };
  for (const auto& tc : cases) EXPECT_EQ(safeFileName(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace tamrel::review
