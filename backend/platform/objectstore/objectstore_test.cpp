#include "platform/objectstore/objectstore.hpp"

#include <gtest/gtest.h>

#include "platform/httpclient/test_server.hpp"

namespace tamrel::objectstore {
namespace {

using httpclient::testing::MakeReply;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::TestServer;

const auto kWhen = std::chrono::system_clock::from_time_t(1797368400);  // 2026-12-15 21:00 UTC

std::string HeaderOf(const httpclient::Request& r, std::string_view name) {
  return httpclient::FindHeader(r.headers, name).value_or("");
}

TEST(ObjectStore, SignsRequestsAsTheServiceExpects) {
  // Expected signatures computed independently (Python hmac/hashlib/base64).
  Client c("oss-cn-test.example.com", "test-id", "test-secret");
  auto bucket = c.OpenBucket("docs-bucket");
  httpclient::Request put =
      bucket->Sign("PUT", "online/acme/a b.docx", "", "application/octet-stream", "", kWhen);
  EXPECT_EQ(put.url, "https://docs-bucket.oss-cn-test.example.com/online/acme/a%20b.docx");
  EXPECT_EQ(HeaderOf(put, "Date"), "Tue, 15 Dec 2026 21:00:00 GMT");
  EXPECT_EQ(HeaderOf(put, "Authorization"), "OSS test-id:syLsUf4PAf5gG3ay1SVTFRlDzF0=");
  httpclient::Request del = bucket->Sign("DELETE", "online/x.docx", "", "", "", kWhen);
  EXPECT_EQ(HeaderOf(del, "Authorization"), "OSS test-id:VghrqeNWsU5PAgfLYJPhLjALzPk=");
  EXPECT_FALSE(httpclient::FindHeader(del.headers, "Content-Type").has_value());
}

TEST(ObjectStore, EndpointsAndBucketNames) {
  struct Case {
    std::string endpoint, want_url;  // "" = refused
  } cases[] = {
      {"oss-cn-test.example.com", "https://b-1.oss-cn-test.example.com/k"},
      {" HTTP://oss.example.com/ ", "http://b-1.oss.example.com/k"},
      {"https://127.0.0.1:9000", "https://127.0.0.1:9000/b-1/k"},
      {"http://localhost:9000", "http://localhost:9000/b-1/k"},
      {"", ""},
      {"ftp://oss.example.com", ""},
      {"https://oss.example.com/path", ""},
      {"https://user@oss.example.com", ""},
  };
  for (const Case& k : cases) {
    try {
      Client c(k.endpoint, "id", "secret");
      EXPECT_EQ(c.OpenBucket("b-1")->ObjectURL("k"), k.want_url) << k.endpoint;
    } catch (const Error& e) {
      EXPECT_TRUE(k.want_url.empty()) << k.endpoint << ": " << e.what();
      EXPECT_TRUE(errors::Is(e, kErrInvalidConfig));
    }
  }
  EXPECT_THROW(Client("oss.example.com", "", "secret"), Error);
  Client c("oss.example.com", "id", "secret");
  for (std::string bad : std::vector<std::string>{"ab", "-bucket", "bucket-", "Bucket", "my_bucket", std::string(64, 'a')}) {
    EXPECT_THROW(c.OpenBucket(bad), Error) << bad;
  }
  EXPECT_NO_THROW(c.OpenBucket(std::string(63, 'a')));
}

TEST(ObjectStore, PutAndDeleteReachTheServiceAndErrorsCarryItsCode) {
  TestServer srv([](const ReceivedRequest& r) {
    if (r.target.find("denied") != std::string::npos) {
      return MakeReply(403, {{"x-oss-request-id", "req-9"}},
                       "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code>"
                       "<Message>bad signature</Message></Error>");
    }
    return MakeReply(r.method == "DELETE" ? 204 : 200, {}, "");
  });
  Client c(srv.Url(""), "id", "secret");
  auto bucket = c.OpenBucket("docs");
  auto ctx = Ctx::Background();
  bucket->PutObject(ctx, "p/a.docx", "PK\x03\x04 bytes");
  bucket->DeleteObject(ctx, "p/a.docx");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/docs/p/a.docx");
  EXPECT_EQ(reqs[0].body, "PK\x03\x04 bytes");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].Header("Authorization").rfind("OSS id:", 0), 0u);
  EXPECT_FALSE(reqs[0].Header("Date").empty());
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/docs/p/a.docx");
  try {
    bucket->PutObject(ctx, "denied.docx", "x");
    ADD_FAILURE();
  } catch (const APIError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, "SignatureDoesNotMatch");
    EXPECT_EQ(e.message, "bad signature");
    EXPECT_EQ(e.request_id, "req-9");
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tamrel::objectstore
