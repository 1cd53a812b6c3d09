/*
 * Exercises the multipart parser through its public functions: each test wraps raw bytes in the
 * boundary XyZ, hands them to ParseMultipart and checks either the returned form or the kind of
 * error thrown. Part writes an opening delimiter, headers and content but no closing delimiter, so
 * a body that should be accepted has "--XyZ--" appended by the test. The tests go from field and
 * name rules, through spooling, to refused input.
 */
#include "platform/http/multipart.hpp"

#include <gtest/gtest.h>

namespace tamrel::http {
namespace {

const char* kType = "multipart/form-data; boundary=XyZ";

std::string Part(const std::string& headers, const std::string& content) {
  // The last CRLF belongs to the following delimiter, not to the content: a part written with "A"
  // must read back as "A".
  return "--XyZ\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

Body MakeBody(const std::string& s) { return Body(s); }

TEST(Multipart, FieldsFilesAndNames) {
  // The text ahead of the first delimiter and behind the closing one must be skipped. The length 9
  // is passed because the file content holds a zero byte, which would end a plain C string after
  // four bytes.
  std::string body = "preamble line\r\n" +
                     Part("Content-Disposition: form-data; name=\"owner_type\"", "project") +
                     Part("Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\docs\\\\计划.xlsx\"\r\n"
                          "Content-Type: application/vnd.ms-excel",
                          std::string("PK\x03\x04\0data", 9)) +
                     Part("Content-Disposition: form-data; name=\"files\"; filename=\"dir/a.pdf\"", "A") +
                     Part("Content-Disposition: form-data; name=\"files\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.docx; filename=\"x.docx\"", "B") +
                     Part("Content-Disposition: form-data; name=\"empty\"; filename=\"\"", "as value") +
                     Part("Content-Disposition: attachment; name=\"ignored\"", "zzz") +
                     "--XyZ--\r\nepilogue";
  MultipartForm f = ParseMultipart(MakeBody(body), kType);
  EXPECT_EQ(f.Value("owner_type"), "project");
  // An empty filename makes the part a text field, while a disposition other than form-data drops
  // the part.
  EXPECT_EQ(f.Value("empty"), "as value");
  EXPECT_EQ(f.Value("ignored"), "");
  const FormFile* file = f.File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "计划.xlsx");
  EXPECT_EQ(file->content_type, "application/vnd.ms-excel");
  EXPECT_EQ(file->ReadAll(), std::string("PK\x03\x04\0data", 9));
  auto files = f.Files("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->filename, "a.pdf");
  // The encoded filename* wins over the plain filename "x.docx", although both are present.
  EXPECT_EQ(files[1]->filename, "报告.docx");
  EXPECT_EQ(files[1]->ReadAll(), "B");
  EXPECT_EQ(f.File("nope"), nullptr);
}

TEST(Multipart, LargeFilesSpoolAndDelimiterLookalikesStay) {
  // Content full of near-delimiters, long enough to cross the reader's window many times.
  std::string content;
  while (content.size() < 300000) content += "\r\n--Xy\r\n-\r\n--XyY";
  // The repeated unit is 16 bytes, so the content is exactly 300000 bytes, three times the memory
  // limit set below. Its "--XyY" differs from the real delimiter in the last byte only.
  std::string body = Part("Content-Disposition: form-data; name=\"a\"; filename=\"a.bin\"", content) +
                     Part("Content-Disposition: form-data; name=\"b\"; filename=\"b.bin\"", "small") +
                     "--XyZ--";
  MultipartLimits limits;
  limits.max_memory = 100000;
  MultipartForm f = ParseMultipart(MakeBody(body), kType, limits);
  ASSERT_EQ(f.files.size(), 2u);
  EXPECT_TRUE(f.files[0].data.spooled());
  EXPECT_TRUE(f.files[0].ReadAll() == content);
  // The spooled file must not use up the shared budget: these 5 bytes still fit in memory.
  EXPECT_FALSE(f.files[1].data.spooled());
  EXPECT_EQ(f.files[1].ReadAll(), "small");
}

TEST(Multipart, Refusals) {
  EXPECT_TRUE(ParseMultipart(MakeBody("--XyZ--\r\n"), kType).files.empty());
  // Turns the outcome into a word, so that a failed check shows which kind of error came instead.
  auto kind = [](const std::string& body, std::string_view type, MultipartLimits l = {}) -> std::string {
    try {
      ParseMultipart(MakeBody(body), type, l);
      return "ok";
    } catch (const Error& e) {
      if (errors::Is(e, kErrNotMultipart)) return "not multipart";
      if (errors::Is(e, kErrMultipartMalformed)) return "malformed";
      return "other";
    }
  };
  std::string one = Part("Content-Disposition: form-data; name=\"a\"", "1");
  EXPECT_EQ(kind(one + "--XyZ--", kType), "ok");
  EXPECT_EQ(kind(one + "--XyZ--", "application/json"), "not multipart");
  EXPECT_EQ(kind(one + "--XyZ--", "multipart/form-data"), "not multipart");
  EXPECT_EQ(kind(one + "--XyZ--", "Multipart/Form-Data; boundary=\"XyZ\""), "ok");
  EXPECT_EQ(kind(one, kType), "malformed");                       // no closing boundary
  EXPECT_EQ(kind("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", kType), "malformed");
  EXPECT_EQ(kind("--XyZ\r\nbad header\r\n\r\nx\r\n--XyZ--", kType), "malformed");
  EXPECT_EQ(kind("", kType), "malformed");
  MultipartLimits few;
  few.max_parts = 1;
  EXPECT_EQ(kind(one + one + "--XyZ--", kType, few), "malformed");
  MultipartLimits small_values;
  small_values.max_value_bytes = 3;
  EXPECT_EQ(kind(Part("Content-Disposition: form-data; name=\"a\"", "12345") + "--XyZ--", kType, small_values),
            "malformed");

  Request req;
  req.method = "POST";
  req.target = "/";
  req.headers.Add("Content-Type", kType);
  req.body_too_large = true;
  Context c(std::move(req));
  try {
    // The body is empty, which alone would count as malformed; getting kErrBodyTooLarge shows that
    // the flag is checked before parsing.
    ParseMultipart(c);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrBodyTooLarge));
  }
}

}  // namespace
}  // namespace tamrel::http
