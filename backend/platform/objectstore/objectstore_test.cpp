#include "platform/objectstore/objectstore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/httpclient/test_server.hpp"
#include "platform/testing/object_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::objectstore {
namespace {

using httpclient::testing::MakeReply;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::TestServer;

// The time is fixed because the Date header takes part in the signature; with the current time the
// expected signatures below could not be constants.
const auto kWhen = std::chrono::system_clock::from_time_t(1797368400);  // 2026-12-15 21:00 UTC

// A missing header and an empty one both come back as "", so a test that a header is absent has to
// call FindHeader itself.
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
  // With an empty content type the header must be left out altogether, not sent empty, which the
  // FindHeader check below confirms.
  httpclient::Request del = bucket->Sign("DELETE", "online/x.docx", "", "", "", kWhen);
  EXPECT_EQ(HeaderOf(del, "Authorization"), "OSS test-id:VghrqeNWsU5PAgfLYJPhLjALzPk=");
  EXPECT_FALSE(httpclient::FindHeader(del.headers, "Content-Type").has_value());

  // Bucket-level requests: signed subresource, x-oss- headers sorted, unsigned query.
  RequestSpec batch;
  batch.method = "POST";
  batch.subresource = "delete";
  batch.content_type = "application/xml";
  batch.content_md5 = "XrY7u+Ae7tCTyyK7j1rNww==";
  // Given in the order b, a on purpose: the expected signature is over the sorted headers, so it
  // matches only if Sign sorts them itself.
  batch.oss_headers = {{"x-oss-b", "2"}, {"x-oss-a", "1"}};
  httpclient::Request b = bucket->Sign(batch, kWhen);
  EXPECT_EQ(b.url, "https://docs-bucket.oss-cn-test.example.com/?delete");
  EXPECT_EQ(HeaderOf(b, "Authorization"), "OSS test-id:JqJ3IM2ZNx5bKhQb8HMJX93kkOo=");
  EXPECT_EQ(HeaderOf(b, "x-oss-a"), "1");
  RequestSpec list;
  // Unlike the "delete" subresource above, this query reaches the address but not the signed text.
  // It is already percent-encoded and must appear in the URL unchanged, not as %252F.
  list.query = "prefix=backups%2F";
  httpclient::Request l = bucket->Sign(list, kWhen);
  EXPECT_EQ(l.url, "https://docs-bucket.oss-cn-test.example.com/?prefix=backups%2F");
  EXPECT_EQ(HeaderOf(l, "Authorization"), "OSS test-id:pVB/+jL3hViZtfQz1tVwGZJCuSw=");
}

TEST(ObjectStore, EndpointsAndBucketNames) {
  // A named host gets the bucket as a subdomain, while an IP address or localhost gets it as the
  // first path segment, since a subdomain of those would not normally resolve. The second case
  // also covers trimmed spaces, an upper-case scheme and a trailing slash.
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
    // The constructor and OpenBucket both sit inside the try, so a refusal may come from either.
    // An endpoint wrongly accepted still fails, because its URL is then compared with the empty
    // want_url.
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
  // The first and last names are one below and one above the accepted lengths (2 and 64
  // characters); the check after the loop shows that 63 still passes.
  for (std::string bad : std::vector<std::string>{"ab", "-bucket", "bucket-", "Bucket", "my_bucket", std::string(64, 'a')}) {
    EXPECT_THROW(c.OpenBucket(bad), Error) << bad;
  }
  EXPECT_NO_THROW(c.OpenBucket(std::string(63, 'a')));
}

TEST(ObjectStore, PutAndDeleteReachTheServiceAndErrorsCarryItsCode) {
  // Only a target containing "denied" gets the XML error, so one server covers both the success
  // and the failure half of the test.
  TestServer srv([](const ReceivedRequest& r) {
    if (r.target.find("denied") != std::string::npos) {
      return MakeReply(403, {{"x-oss-request-id", "req-9"}},
                       "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code>"
                       "<Message>bad signature</Message></Error>");
    }
    return MakeReply(r.method == "DELETE" ? 204 : 200, {}, "");
  });
  // The test server's address puts the bucket in the path, which is why the targets below begin
  // with /docs/.
  Client c(srv.Url(""), "id", "secret");
  auto bucket = c.OpenBucket("docs");
  auto ctx = Ctx::Background();
  // The space after \x04 matters: a hex escape takes every hex digit that follows, so a "b"
  // directly after it would become part of the byte's value.
  bucket->PutObject(ctx, "p/a.docx", "PK\x03\x04 bytes");
  bucket->DeleteObject(ctx, "p/a.docx");
  auto reqs = srv.Requests();
  // ASSERT rather than EXPECT, because the lines below index into the vector and must not run if
  // it is short.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/docs/p/a.docx");
  EXPECT_EQ(reqs[0].body, "PK\x03\x04 bytes");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // signature after it changes with the current date.
  EXPECT_EQ(reqs[0].Header("Authorization").rfind("OSS id:", 0), 0u);
  EXPECT_FALSE(reqs[0].Header("Date").empty());
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/docs/p/a.docx");
  try {
    bucket->PutObject(ctx, "denied.docx", "x");
    // Reached only when PutObject did not throw; without it a swallowed error would let the test
    // pass.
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

// Against the object-store stand-in of the server tests, which checks every signature.
namespace tamrel::objectstore {
namespace {

using tamrel::testing::FakeObjectStore;

constexpr int64_t kMiB = int64_t{1} << 20;

// A file whose every 8-byte block holds its own offset, so a part sent twice, out of
// order or from the wrong place changes the digest.
void WriteNumberedFile(const std::string& path, int64_t size) {
  std::ofstream f(path, std::ios::binary);
  std::string block(kMiB, '\0');
  for (int64_t at = 0; at < size; at += kMiB) {
    for (int64_t i = 0; i < kMiB; i += 8) {
      uint64_t v = static_cast<uint64_t>(at + i);
      std::memcpy(block.data() + i, &v, 8);
    }
    // The last write is cut to what remains: for 25 MiB + 5 bytes the loop makes 26 writes, the
    // last one of 5 bytes.
    f.write(block.data(), static_cast<std::streamsize>(std::min(kMiB, size - at)));
  }
}

// Uses the system's sha256sum, so the expected digest does not depend on the project's own
// hashing. The tool prints 64 hex digits before the file name, hence the cut.
std::string FileSHA256Hex(const std::string& path) {
  auto r = tamrel::testing::RunCommand("sha256sum " + tamrel::testing::ShellQuote(path));
  return r.out.substr(0, 64);
}

// (method, key, query names) of the accepted requests.
std::vector<std::string> Calls(const boost::json::object& state) {
  // Each line reads "METHOD key name name", with " -> status" added when the store refused or
  // failed the request. Only query names are kept, because values such as upload ids differ from
  // run to run. An empty key leaves two spaces after the method.
  std::vector<std::string> out;
  for (const auto& v : state.at("requests").as_array()) {
    const auto& r = v.as_object();
    std::string line =
        std::string(r.at("method").as_string()) + " " + std::string(r.at("key").as_string());
    for (const auto& q : r.at("query").as_array())
      line += " " + std::string(q.as_array()[0].as_string());
    if (!r.at("ok").as_bool() || r.at("status").as_int64() >= 300)
      line += " -> " + std::to_string(r.at("status").as_int64());
    out.push_back(line);
  }
  return out;
}

// GTEST_SKIP returns from the enclosing function, so this must stand directly in the test body; in
// a helper it would leave only the helper. It expands to a bare if, so do not follow it with an
// else.
#define REQUIRE_STORE(store) \
  if (!(store).available())  \
  GTEST_SKIP() << "the object-store stand-in did not start (TAMREL_SOURCE_DIR?)"

TEST(ObjectStoreMultipart, AFileGoesInTenMiBPartsThreeAtATimeAndReadsBackEqual) {
  FakeObjectStore store("mp-id", "mp-secret");
  REQUIRE_STORE(store);
  // Each part takes a while at the store, so parts sent one after the other would show.
  store.Set({{"part_delay", 0.4}});
  testing::TempDir dir;
  const std::string path = dir / "backup.bin";
  // Two full 10 MiB parts and a last one of 5 MiB + 5 bytes, so the short final part is covered as
  // well.
  const int64_t size = 25 * kMiB + 5;
  WriteNumberedFile(path, size);
  Client c(store.endpoint(), "mp-id", "mp-secret");
  // The space and the "+" in the key must survive address encoding; the store has to list the
  // object under exactly this name.
  c.OpenBucket("backups")->UploadFile(Ctx::Background(), "daily/a b+c.tar.gz", path);

  auto st = store.State("backups");
  const auto& obj = st.at("objects").as_object().at("daily/a b+c.tar.gz").as_object();
  EXPECT_EQ(obj.at("size").as_int64(), size);
  EXPECT_EQ(std::string(obj.at("sha256").as_string()), FileSHA256Hex(path));
  EXPECT_EQ(boost::json::serialize(st.at("parts")),
            boost::json::serialize(
                boost::json::array{{1, 10 * kMiB}, {2, 10 * kMiB}, {3, 5 * kMiB + 5}}));
  // The file has three parts in all, so three in flight means that all of them overlapped.
  EXPECT_EQ(st.at("max_parts_in_flight").as_int64(), 3);
  EXPECT_EQ(st.at("uploads").as_int64(), 0);
  auto calls = Calls(st);
  // One request starts the upload, three carry parts and one completes it. The parts may arrive in
  // any order, but their lines are identical because Calls() drops the part numbers.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.front(), "POST daily/a b+c.tar.gz uploads");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(calls[i], "PUT daily/a b+c.tar.gz partNumber uploadId");
  EXPECT_EQ(calls.back(), "POST daily/a b+c.tar.gz uploadId");
}

TEST(ObjectStoreMultipart, PartsGrowOnlyWhenTenThousandWouldNotHoldTheFile) {
  constexpr int64_t MiB = int64_t{1} << 20;
  // The 200 GiB case: 204800 MiB over 10,000 parts is 20.48 MiB each, rounded up to 21 MiB, which
  // gives 9753 parts.
  const struct {
    int64_t size, want;
  } cases[] = {
      {0, 10 * MiB},
      {10 * MiB * 10000, 10 * MiB},          // exactly 10,000 parts
      {10 * MiB * 10000 + 1, 11 * MiB},      // one byte more: whole MiB, still <= 10,000 parts
      {int64_t{200} << 30, 21 * MiB},        // 200 GiB
  };
  for (const auto& c : cases) {
    int64_t got = objectstore::PartSizeFor(c.size, 10 * MiB);
    EXPECT_EQ(got, c.want) << c.size;
    // Division rounded up, so a partly filled last part counts; for a size of 0 it gives 0 parts.
    EXPECT_LE((c.size + got - 1) / got, objectstore::kMaxUploadParts) << c.size;
  }
}

TEST(ObjectStoreMultipart, AFailedPartOrCompletionAbortsTheUpload) {
  struct Case {
    std::string name;
    boost::json::object settings;
  } cases[] = {
      {"second part", {{"fail_parts", boost::json::array{2}}}},
      {"completion", {{"fail_complete", true}}},
  };
  testing::TempDir dir;
  const std::string path = dir / "backup.bin";
  // 21 MiB makes parts of 10, 10 and 1 MiB, so the failing second part has neighbours on both
  // sides.
  WriteNumberedFile(path, 21 * kMiB);
  for (const Case& k : cases) {
    // Each case gets its own store, so the request list and the upload count hold nothing from the
    // case before.
    FakeObjectStore store("mp-id", "mp-secret");
    REQUIRE_STORE(store);
    store.Set(k.settings);
    Client c(store.endpoint(), "mp-id", "mp-secret");
    try {
      c.OpenBucket("backups")->UploadFile(Ctx::Background(), "x.tar.gz", path);
      ADD_FAILURE() << k.name << ": no error";
    } catch (const APIError& e) {
      // The caller must see the error that broke the upload, not the outcome of the abort that
      // follows it.
      EXPECT_EQ(e.status, 500) << k.name;
      EXPECT_EQ(e.code, "InternalError") << k.name;
    }
    auto st = store.State("backups");
    EXPECT_TRUE(st.at("objects").as_object().empty()) << k.name;
    EXPECT_EQ(st.at("uploads").as_int64(), 0) << k.name << ": the upload was not aborted";
    auto calls = Calls(st);
    ASSERT_FALSE(calls.empty());
    // The abort must be the last request recorded: a part arriving after it would show up here.
    EXPECT_EQ(calls.back(), "DELETE x.tar.gz uploadId") << k.name;
  }
}

TEST(ObjectStoreListing, FollowsTheContinuationTokenAcrossPages) {
  FakeObjectStore store("ls-id", "ls-secret");
  REQUIRE_STORE(store);
  std::vector<std::string> want;
  boost::json::array seed;
  for (int i = 0; i < 2345; ++i) {
    // "+" and "/" in keys give tokens that need encoding in the address.
    std::string k = fmt::format("backups/{:05d}+/{}", i, i == 7 ? "a&b<c>\"'.tar.gz" : "x");
    want.push_back(k);
    seed.emplace_back(k);
  }
  // Near misses for the prefix "backups/": no slash after the word, the word further inside the
  // key, and a capital letter.
  for (const char* other : {"backupsX/1", "other/backups/2", "Backups/3"}) seed.emplace_back(other);
  store.Seed("bkt", seed);
  Client c(store.endpoint(), "ls-id", "ls-secret");
  std::vector<std::string> got = c.OpenBucket("bkt")->ListKeys(Ctx::Background(), "backups/");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The state is taken before the two extra listings below, which would add to the pages and
  // requests counted here.
  auto st = store.State("bkt");
  EXPECT_EQ(boost::json::serialize(st.at("list_pages")), "[1000,1000,345]");
  auto calls = Calls(st);
  ASSERT_EQ(calls.size(), 3u);
  // The double space stands for the empty key: a listing addresses the bucket, not an object.
  EXPECT_EQ(calls[0], "GET  list-type max-keys prefix");
  EXPECT_EQ(calls[1], "GET  list-type max-keys prefix continuation-token");
  EXPECT_EQ(calls[2], calls[1]);

  // Nothing under the prefix: one page, no keys; no prefix: every key.
  EXPECT_TRUE(c.OpenBucket("bkt")->ListKeys(Ctx::Background(), "none/").empty());
  // The 2345 keys plus the 3 near misses make 2348, so this listing has to follow pages too.
  EXPECT_EQ(c.OpenBucket("bkt")->ListKeys(Ctx::Background(), "").size(), want.size() + 3);
}

TEST(ObjectStoreDelete, GoesInQuietBatchesOfAThousandAndStopsAtTheFirstFailure) {
  std::vector<std::string> keys;
  boost::json::array seed;
  for (int i = 0; i < 2500; ++i) {
    // Key 3 needs XML escaping in the request body; if it were mangled, its object would remain
    // and the count of one below would fail.
    keys.push_back(fmt::format("old/{:04d}{}", i, i == 3 ? "&<'>\"" : ""));
    seed.emplace_back(keys.back());
  }
  seed.emplace_back("keep/me");
  {
    FakeObjectStore store("del-id", "del-secret");
    REQUIRE_STORE(store);
    store.Seed("bkt", seed);
    Client c(store.endpoint(), "del-id", "del-secret");
    c.OpenBucket("bkt")->DeleteKeys(Ctx::Background(), keys);
    auto st = store.State("bkt");
    EXPECT_EQ(boost::json::serialize(st.at("delete_batches")), "[1000,1000,500]");
    const auto& left = st.at("objects").as_object();
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.contains("keep/me"));
    // An empty list must send nothing, so the request count stays at the three batches already
    // made.
    c.OpenBucket("bkt")->DeleteKeys(Ctx::Background(), {});
    EXPECT_EQ(store.State("bkt").at("requests").as_array().size(), 3u);
  }
  {
    FakeObjectStore store("del-id", "del-secret");
    REQUIRE_STORE(store);
    store.Seed("bkt", seed);
    // Batch 1 removes 1000 of the 2501 seeded objects and batch 2 fails, which leaves 1501. The
    // third batch must never be sent, so two requests are recorded.
    store.Set({{"fail_delete_batch", 2}});
    Client c(store.endpoint(), "del-id", "del-secret");
    EXPECT_THROW(c.OpenBucket("bkt")->DeleteKeys(Ctx::Background(), keys), APIError);
    auto st = store.State("bkt");
    EXPECT_EQ(boost::json::serialize(st.at("delete_batches")), "[1000]");
    EXPECT_EQ(st.at("requests").as_array().size(), 2u) << "a batch went out after the failure";
    EXPECT_EQ(st.at("objects").as_object().size(), 1501u);
  }
}

TEST(ObjectStore, ARefusedKeyPairGivesTheServiceErrorWithoutTheSecret) {
  FakeObjectStore store("right-id", "right-secret");
  REQUIRE_STORE(store);
  testing::TempDir dir;
  const std::string path = dir / "small.bin";
  testing::WriteFile(path, "tiny backup");
  // The id is right and only the secret is wrong, so the client signs as usual and the refusal
  // comes from the store.
  Client c(store.endpoint(), "right-id", "Wr0ng-s3cret-value");
  auto bucket = c.OpenBucket("bkt");
  auto ctx = Ctx::Background();
  std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"upload", [&] { bucket->UploadFile(ctx, "k", path); }},
      {"list", [&] { bucket->ListKeys(ctx, "p/"); }},
      {"delete", [&] { bucket->DeleteKeys(ctx, {"k"}); }},
  };
  for (const auto& [name, op] : ops) {
    try {
      op();
      ADD_FAILURE() << name << ": no error";
    } catch (const APIError& e) {
      EXPECT_EQ(e.status, 403) << name;
      EXPECT_EQ(e.code, "SignatureDoesNotMatch") << name;
      // Looks for a fragment rather than the whole secret, so a shortened copy in the error text
      // is caught as well.
      EXPECT_EQ(std::string(e.what()).find("Wr0ng"), std::string::npos) << e.what();
    }
  }
}

TEST(ObjectStore, KeysAreEscapedForXml) {
  EXPECT_EQ(XmlEscape("a&b<c>\"d'\te\n"), "a&amp;b&lt;c&gt;&quot;d&apos;&#x9;e&#xA;");
  EXPECT_EQ(XmlEscape("备份/ok"), "备份/ok");
  // XML 1.0 does not allow this control character even as a numeric reference, so there is no
  // escaped form to return and the call must throw.
  EXPECT_THROW(XmlEscape(std::string("a\x01", 2)), Error);
}

}  // namespace
}  // namespace tamrel::objectstore
