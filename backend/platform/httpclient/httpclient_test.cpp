/*
 * Runs the HTTP client against a real server on the loopback address, so the checks cover what
 * travels over a socket and not calls to a mock. In a typical test a TestServer gets a handler
 * that makes up the reply, Client::Do sends the request, and the test then looks at both sides:
 * the Response that came back and the requests the server stored. Expected failures go through
 * Catch and are told apart by kind with errors::Is. The redirect tests share a fixture that builds
 * chains of a chosen status and length. The multipart tests compare exact bytes, first in memory
 * and then as a streamed request body.
 */
#include "platform/httpclient/httpclient.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/httpclient/test_server.hpp"
#include "platform/testing/held_port.hpp"

namespace tamrel::httpclient {
namespace {

using std::chrono::milliseconds;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// Headers, body and reader keep their defaults, so a test adds just the parts it is about.
Request Req(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// The status 200 comes from Reply's default; tests that need another status, headers or a delay
// change the returned value.
Reply Ok(std::string body = "ok") {
  Reply r;
  r.body = std::move(body);
  return r;
}

// Runs `f` and returns the error it throws; fails the test when it throws none.
Error Catch(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    // Only tamrel's Error is caught and copied out. An exception of another type passes through
    // and fails the test by itself.
    return e;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a placeholder error
  // is returned and the caller's own checks can still run.
  ADD_FAILURE() << "no error";
  return Error("none");
}

TEST(Client, GetReadsStatusHeadersAndBody) {
  TestServer server([](const ReceivedRequest&) {
    Reply r = Ok("hello");
    r.status = 201;
    r.headers = {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}};
    return r;
  });
  Client client;
  Request req;
  req.url = server.Url("/path?q=1");
  // libcurl takes a header written as a bare "Name:" as a wish to remove it, so an empty value
  // needs a special form. X-Empty checks that such a header really reaches the server.
  req.headers = {{"X-Custom", "v"}, {"X-Empty", ""}};
  Response resp = client.Do(Ctx::Background(), req);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "hello");
  // The server sent "X-Reply"; a lookup in other letter case must find it, while an absent name
  // gives nullopt and not an empty string.
  EXPECT_EQ(resp.Header("x-reply"), "yes");
  EXPECT_EQ(resp.Header("Missing"), std::nullopt);
  EXPECT_EQ(resp.url, req.url);
  ASSERT_EQ(server.RequestCount(), 1u);
  ReceivedRequest got = server.Requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/path?q=1");
  EXPECT_EQ(got.Header("X-Custom"), "v");
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  EXPECT_FALSE(got.HasHeader("Expect"));
  EXPECT_EQ(got.Header("User-Agent"), "tamrel");
}

TEST(Client, ErrorStatusIsAReply) {
  for (int status : {404, 500, 302}) {
    // The handler captures the status by value, so each round needs its own server.
    TestServer server([status](const ReceivedRequest&) {
      Reply r = Ok("nope");
      r.status = status;
      return r;
    });
    Response resp = Client().Do(Ctx::Background(), Req("GET", server.Url()));
    EXPECT_EQ(resp.status, status);  // 302 without Location is not followed
    EXPECT_EQ(resp.body, "nope");
  }
}

TEST(Client, BodiesAndMethods) {
  TestServer server([](const ReceivedRequest&) { return Ok(); });
  Client client;
  Request post = Req("POST", server.Url("/p"));
  post.body = std::string(100000, 'b');  // large: would wait for "100 Continue" with curl's default
  client.Do(Ctx::Background(), post);
  Request put = Req("PUT", server.Url("/u"));
  put.headers = {{"Content-Type", "application/json"}};
  put.body = "{}";
  client.Do(Ctx::Background(), put);
  client.Do(Ctx::Background(), Req("DELETE", server.Url("/d")));
  // A POST without a body must still announce a length of zero, or the server could not tell an
  // empty body from a missing length.
  client.Do(Ctx::Background(), Req("POST", server.Url("/empty")));

  // The server stores a request before it answers, and Do returns after the answer, so the stored
  // order is the order of the calls above.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, post.body);
  EXPECT_EQ(reqs[0].Header("Content-Length"), "100000");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));  // no invented form type
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].Header("Content-Length"), "0");
}

// Hands out `data` in pieces of at most `piece` bytes. The position is held by a shared pointer,
// so copies of the returned function go on from the same place and do not start again. At the end
// the remainder is 0, hence n is 0, which is the sign for the end of the body. The position never
// passes the size, so the subtraction cannot wrap.
BodyReader ReaderOf(std::shared_ptr<std::string> data, size_t piece) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, piece](char* buf, size_t size) {
    size_t n = std::min({size, piece, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, n);
    *pos += n;
    return n;
  };
}

TEST(Client, StreamedBodies) {
  TestServer server([](const ReceivedRequest&) { return Ok(); });
  Client client;
  auto data = std::make_shared<std::string>();
  for (int i = 0; i < 50000; ++i) *data += static_cast<char>('a' + i % 26);

  // content_length stays at -1, which selects chunks. 50000 is not a multiple of 777, so the last
  // piece is shorter than the others: after 64 full pieces (49728 bytes) 272 remain.
  Request chunked = Req("PUT", server.Url("/c"));
  chunked.body_reader = ReaderOf(data, 777);
  client.Do(Ctx::Background(), chunked);

  Request sized = Req("POST", server.Url("/s"));
  sized.body_reader = ReaderOf(data, 4096);
  // The announced length has to match what the reader yields in total; with it the body goes out
  // under Content-Length instead of in chunks.
  sized.content_length = static_cast<int64_t>(data->size());
  client.Do(Ctx::Background(), sized);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, *data);
  EXPECT_FALSE(reqs[1].chunked);
  EXPECT_EQ(reqs[1].Header("Content-Length"), "50000");
  EXPECT_EQ(reqs[1].body, *data);
}

TEST(Client, FailingBodyReaderAbortsWithItsError) {
  static const ErrorKind kDiskGone{"disk gone"};
  TestServer server([](const ReceivedRequest&) { return Ok(); });
  Request req = Req("POST", server.Url());
  int calls = 0;
  // The first call delivers one byte and the second throws, so the failure comes in the middle of
  // a body. The test's own error kind must come out of Do, not a general transport error.
  req.body_reader = [&calls](char* buf, size_t) -> size_t {
    if (++calls > 1) throw Error(kDiskGone);
    buf[0] = 'x';
    return 1;
  };
  Error e = Catch([&] { Client().Do(Ctx::Background(), req); });
  EXPECT_TRUE(errors::Is(e, kDiskGone)) << e.what();
}

TEST(Client, TimeOutsFromClientAndCaller) {
  TestServer server([](const ReceivedRequest&) {
    Reply r = Ok();
    // The delay is longer than the 2000 ms allowed below, so a client that waited for the reply
    // would miss the bound. The server's destructor cuts the wait short, so the test itself does
    // not take 3 seconds.
    r.delay = milliseconds(3000);
    return r;
  });
  Options o;
  o.timeout = milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  Error e = Catch([&] { Client(o).Do(Ctx::Background(), Req("GET", server.Url())); });
  EXPECT_TRUE(errors::Is(e, kErrTimeout)) << e.what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));

  // The caller's deadline shortens a longer client time-out.
  o.timeout = std::chrono::seconds(10);
  // The deadline is a point in time, not a duration, so it has to be computed right before the
  // call.
  Ctx ctx;
  ctx.deadline = std::chrono::steady_clock::now() + milliseconds(200);
  start = std::chrono::steady_clock::now();
  e = Catch([&] { Client(o).Do(ctx, Req("GET", server.Url())); });
  EXPECT_TRUE(errors::Is(e, kErrTimeout)) << e.what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));

  // An expired deadline sends nothing.
  size_t before = server.RequestCount();
  ctx.deadline = std::chrono::steady_clock::now() - milliseconds(1);
  e = Catch([&] { Client(o).Do(ctx, Req("GET", server.Url())); });
  EXPECT_TRUE(errors::Is(e, kErrTimeout));
  EXPECT_EQ(server.RequestCount(), before);
}

TEST(Client, ReplyBodyLimit) {
  const std::string big(100000, 'z');
  TestServer server([&big](const ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/chunked") {  // no length announced: the limit is counted
      reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // Chunk sizes are hexadecimal: 2710 is 10000, so ten chunks carry the same 100000 bytes as
      // the other path.
      for (int i = 0; i < 10; ++i) reply.raw += "2710\r\n" + big.substr(0, 10000) + "\r\n";
      reply.raw += "0\r\n\r\n";
    } else {
      // The server adds Content-Length: 100000 to this reply, so its size is known before the body
      // is read.
      reply.body = big;
    }
    return reply;
  });
  Options o;
  o.max_body_bytes = 1000;
  for (const char* path : {"/sized", "/chunked"}) {
    Error e = Catch([&] { Client(o).Do(Ctx::Background(), Req("GET", server.Url(path))); });
    EXPECT_TRUE(errors::Is(e, kErrBodyTooLarge)) << path << ": " << e.what();
  }
  // The limit is inclusive: a body of 100000 bytes passes a limit of 100000, whether its length
  // was announced or counted.
  o.max_body_bytes = 100000;  // exactly the size is fine
  for (const char* path : {"/sized", "/chunked"}) {
    EXPECT_EQ(Client(o).Do(Ctx::Background(), Req("GET", server.Url(path))).body, big) << path;
  }
  // A sink is not limited, and may stop reading early without an error.
  o.max_body_bytes = 10;
  // All 100000 bytes must reach the sink although the limit is 10, since the limit applies to the
  // body kept in the Response.
  size_t got = 0;
  Response r = Client(o).Do(Ctx::Background(), Req("GET", server.Url("/sized")),
                            [&got](std::string_view chunk) {
                              got += chunk.size();
                              return true;
                            });
  EXPECT_EQ(got, big.size());
  EXPECT_FALSE(r.truncated);
  // The sink refuses its first piece. The call still returns the reply with its status, and
  // `truncated` is the only sign that the body was cut off.
  r = Client(o).Do(Ctx::Background(), Req("GET", server.Url("/chunked")),
                   [](std::string_view) { return false; });
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.status, 200);
}

// Redirects: "/r/<status>/<n>" redirects n times with that status, then "/end" answers.
class RedirectTest : public ::testing::Test {
 protected:
  // Takes the target apart by position: in "/r/302/5" the status is the three characters from
  // index 3 and the count starts at index 7. The reply then points to "/r/302/4", and so on down
  // to "/r/302/1", which points to "/end". A status must therefore have three digits.
  RedirectTest()
      : server_([this](const ReceivedRequest& req) {
          Reply r = Ok("end");
          if (req.target.rfind("/r/", 0) == 0) {
            int status = std::stoi(req.target.substr(3, 3));
            int n = std::stoi(req.target.substr(7));
            r.status = status;
            std::string next = n > 1 ? "/r/" + std::to_string(status) + "/" + std::to_string(n - 1)
                                     : std::string("/end");
            r.headers = {{"Location", next}};  // relative
            r.body = "moved";
          } else if (req.target == "/other-host") {
            r.status = 302;
            r.headers = {{"Location", "http://localhost:" + std::to_string(port_) + "/end"}};
          }
          return r;
        }) {
    // The port is known only once the server listens. The handler reads port_ when a request comes
    // in, and tests send requests after this constructor has finished.
    port_ = server_.port();
  }
  int port_ = 0;
  TestServer server_;
};

// Each Do leaves two stored requests, the original and the one that follows the redirect, so the
// followed ones are at index 1 and 3. After 302 the Content-Type must go along with the body it
// described.
TEST_F(RedirectTest, SeeOtherBecomesGetAndTemporaryKeepsTheBody) {
  Request post = Req("POST", server_.Url("/r/302/1"));
  post.headers = {{"Content-Type", "text/plain"}};
  post.body = "payload";
  Response resp = Client().Do(Ctx::Background(), post);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "end");
  EXPECT_EQ(resp.url, server_.Url("/end"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));

  post.url = server_.Url("/r/307/1");
  Client().Do(Ctx::Background(), post);
  reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].body, "payload");
}

TEST_F(RedirectTest, StreamedBodyIsNotRepeated) {
  Request put = Req("PUT", server_.Url("/r/308/1"));
  auto data = std::make_shared<std::string>("streamed");
  // The reader can be used up only once, so a 308 has nothing to send again: the reply itself
  // comes back, and the server sees a single request.
  put.body_reader = ReaderOf(data, 3);
  Response resp = Client().Do(Ctx::Background(), put);
  EXPECT_EQ(resp.status, 308);
  EXPECT_EQ(resp.body, "moved");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(RedirectTest, LimitsAndChecks) {
  Options o;
  // "/r/301/2" takes two redirects to reach "/end" and just fits the limit; "/r/301/3" needs a
  // third and fails.
  o.redirects.max_redirects = 2;
  EXPECT_EQ(Client(o).Do(Ctx::Background(), Req("GET", server_.Url("/r/301/2"))).body, "end");
  Error e = Catch([&] { Client(o).Do(Ctx::Background(), Req("GET", server_.Url("/r/301/3"))); });
  EXPECT_TRUE(errors::Is(e, kErrTooManyRedirects)) << e.what();

  static const ErrorKind kUntrusted{"untrusted redirect"};
  std::vector<std::pair<std::string, int>> seen;
  o.redirects.max_redirects = 10;
  // The address is noted before the throw, so the refused third redirect is in `seen` as well. The
  // count includes the first request, so it is 1 at the first redirect and 3 at the one refused.
  o.redirects.check = [&seen](const std::string& url, int made) {
    seen.emplace_back(url, made);
    if (made >= 3) throw Error(kUntrusted);
  };
  e = Catch([&] { Client(o).Do(Ctx::Background(), Req("GET", server_.Url("/r/302/5"))); });
  EXPECT_TRUE(errors::Is(e, kUntrusted));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(server_.Url("/r/302/4"), 1));
  EXPECT_EQ(seen[2].second, 3);

  // A fresh policy also drops the check, which refers to the local `seen`.
  o.redirects = RedirectPolicy{};
  o.redirects.follow = false;
  Response resp = Client(o).Do(Ctx::Background(), Req("GET", server_.Url("/r/302/1")));
  EXPECT_EQ(resp.status, 302);
  // The header is given as the server sent it, still relative; it is made absolute only when the
  // redirect is followed.
  EXPECT_EQ(resp.Header("Location"), "/end");
}

TEST_F(RedirectTest, CredentialsStayWithTheirHost) {
  Request req = Req("GET", server_.Url("/r/302/1"));
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "1"}};
  Client().Do(Ctx::Background(), req);
  // The same listener answers under both names, so the request to localhost is stored here too.
  // The hosts differ by name alone, which is enough to hold back Authorization, while X-Other goes
  // on.
  req.url = server_.Url("/other-host");
  Client().Do(Ctx::Background(), req);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer secret");  // same host
  EXPECT_EQ(reqs[3].target, "/end");
  EXPECT_FALSE(reqs[3].HasHeader("Authorization"));  // 127.0.0.1 -> localhost
  EXPECT_EQ(reqs[3].Header("X-Other"), "1");
}

TEST(Client, TransportFailures) {
  tamrel::testing::HeldPort closed;  // nothing listens on it, and nothing else takes it meanwhile
  // A refused connection, schemes other than http and https, and text that is no address must all
  // give the same kind, so callers need only one check.
  for (std::string url : {"http://127.0.0.1:" + std::to_string(closed.port()) + "/",
                          std::string("file:///etc/passwd"), std::string("gopher://127.0.0.1/"),
                          std::string("not a url"), std::string("")}) {
    Error e = Catch([&] { Client().Do(Ctx::Background(), Req("GET", url)); });
    EXPECT_TRUE(errors::Is(e, kErrTransport)) << url << ": " << e.what();
  }
}

TEST(Client, RefusesHeaderInjectionAndHidesSecretsInErrors) {
  TestServer server([](const ReceivedRequest&) { return Ok(); });
  Request req = Req("GET", server.Url());
  // A line break inside a value would end the header and start another one, so the request must be
  // refused as a whole.
  req.headers = {{"X-A", "v\r\nX-Injected: 1"}};
  EXPECT_THROW(Client().Do(Ctx::Background(), req), Error);
  req.headers = {{"Bad:Name", "v"}};
  EXPECT_THROW(Client().Do(Ctx::Background(), req), Error);
  // Both requests must fail before anything is sent, so the server has seen none.
  EXPECT_EQ(server.RequestCount(), 0u);

  // The message must keep the method, host and path, which help to find the failing call, but
  // neither the user information nor the query.
  Error e = Catch([] {
    Client().Do(Ctx::Background(), Req("POST", "http://user:pw@127.0.0.1:1/hook?access_token=tok"));
  });
  std::string text = e.what();
  EXPECT_NE(text.find("POST http://127.0.0.1:1/hook"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
}

TEST(RedactURL, Cases) {
  EXPECT_EQ(RedactURL("https://u:p@h.example:8443/a/b?x=1#f"), "https://h.example:8443/a/b");
  EXPECT_EQ(RedactURL("https://oapi.dingtalk.com/robot/send?access_token=abc"),
            "https://oapi.dingtalk.com/robot/send");
  // The space makes this no valid address, yet user information and query must still be cut from
  // it.
  EXPECT_EQ(RedactURL("weird://u:p@x y/z?q"), "weird://x y/z");
}

TEST(Multipart, ExactBytes) {
  Multipart m("BOUNDARY");
  // Covers three rules at once: a quote in a file name gets a backslash, an empty content type
  // becomes application/octet-stream, and parts keep the order in which they were added. Below,
  // line breaks in a name become %0D%0A, so they cannot end the header line.
  m.AddFile("files", "a\"b.pdf", "", "PDF");
  m.AddField("mode", "batch");
  m.AddFile("files", "x\r\ny.docx", "application/custom", "DOCX");
  EXPECT_EQ(m.ContentType(), "multipart/form-data; boundary=BOUNDARY");
  const std::string want =
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"a\\\"b.pdf\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "PDF\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"mode\"\r\n\r\n"
      "batch\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"x%0D%0Ay.docx\"\r\n"
      "Content-Type: application/custom\r\n\r\n"
      "DOCX\r\n"
      "--BOUNDARY--\r\n";
  EXPECT_EQ(m.Encode(), want);
  BodyReader r = m.Reader();
  std::string streamed;
  // Seven bytes are fewer than the delimiter line needs, so the reader has to stop and resume
  // inside delimiters, headers and contents without losing a byte.
  char buf[7];
  while (size_t n = r(buf, sizeof buf)) streamed.append(buf, n);
  EXPECT_EQ(streamed, want);
  EXPECT_NE(Multipart().boundary(), Multipart().boundary());
  EXPECT_EQ(Multipart().boundary().size(), 60u);
}

TEST(Multipart, StreamedFilePartOverHTTP) {
  TestServer server([](const ReceivedRequest&) { return Ok(); });
  auto data = std::make_shared<std::string>(200000, 'q');
  Multipart m("XYZ");
  m.AddField("sha256", "abc");
  m.AddFileStream("file", "backup.tar.gz.age", "", ReaderOf(data, 1000));
  // Encode has to refuse a streamed part without reading from it: the same part is sent below, and
  // a byte taken here would be missing there.
  EXPECT_THROW(m.Encode(), Error);
  Request req = Req("POST", server.Url("/upload"));
  req.headers = {{"Content-Type", m.ContentType()}};
  // No content_length is set, so the body goes out in chunks and its total size need not be known
  // beforehand.
  req.body_reader = m.Reader();
  Client().Do(Ctx::Background(), req);
  auto got = server.Requests().at(0);
  EXPECT_TRUE(got.chunked);
  EXPECT_EQ(got.Header("Content-Type"), "multipart/form-data; boundary=XYZ");
  std::string want = "--XYZ\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\nabc\r\n"
                     "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"backup.tar.gz.age\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                     *data + "\r\n--XYZ--\r\n";
  EXPECT_EQ(got.body, want);
}

}  // namespace
}  // namespace tamrel::httpclient
