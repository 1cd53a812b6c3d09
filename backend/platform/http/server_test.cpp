#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/base/fiber.hpp"
#include "platform/base/outside_wait.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/router.hpp"
#include "platform/http/static.hpp"
#include "platform/http/stream.hpp"

namespace tamrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain blocking HTTP/1.1 client on a raw socket, so the tests see exactly what the
// server sends and when it closes.
class Client {
 public:
  struct Resp {
    int status = 0;  // 0: the connection ended first
    std::string status_line;
    Headers headers;
    std::string body;
    bool complete = true;  // a chunked body reached its last chunk
  };

  // `rcvbuf` (0 for the system's) is the receive buffer, set before the connection opens
  // so that the window the client offers fits it from the start.
  explicit Client(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  Resp Read(bool head = false) {
    Resp r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    r.status_line = head_text.substr(0, eol);
    r.status = std::stoi(r.status_line.substr(9, 3));
    size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.Add(line.substr(0, colon), v);
      pos = next + 2;
    }
    if (!head && r.headers.Get("Transfer-Encoding") == "chunked") {
      ReadChunks(&r);
      return r;
    }
    size_t len = 0;
    if (!head && r.headers.Has("Content-Length")) len = std::stoul(std::string(r.headers.Get("Content-Length")));
    while (buf_.size() < len) {
      if (!Fill()) break;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
    return r;
  }

  Resp Get(const std::string& path, const std::string& extra = "") {
    Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    return Read();
  }

  // Everything up to the end of the connection.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::move(buf_);
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Reads up to the end of the connection `step` bytes at a time with a pause between,
  // like a client on a slow line; gives the bytes and how the connection ended (0 for an
  // orderly end, else the errno of the failed read; -1 when `limit` bytes came first).
  std::pair<std::string, int> ReadSlowlyToEnd(size_t step, std::chrono::milliseconds pause,
                                              size_t limit = 256u << 20) {
    std::string got = std::move(buf_);
    std::string piece(step, '\0');
    for (;;) {
      if (got.size() >= limit) return {got, -1};
      ssize_t n = ::recv(fd_, piece.data(), step, 0);
      if (n == 0) return {got, 0};
      if (n < 0) return {got, errno};
      got.append(piece.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(pause);
    }
  }

  // Reads like ReadSlowlyToEnd but keeps only the header: of the body it counts the bytes
  // equal to `counted` and all of them. A test's own buffer growing past tens of MiB costs
  // a copy that a busy machine may take longer for than a short idle time-out.
  struct Counted {
    std::string head;
    uint64_t bytes = 0;    // after the header
    uint64_t matched = 0;  // of those, equal to `counted`
    int end = 0;           // 0: orderly end, else errno
  };
  Counted ReadSlowlyCounting(size_t step, std::chrono::milliseconds pause, char counted) {
    Counted out;
    std::string piece(step, '\0');
    bool in_body = false;
    for (;;) {
      ssize_t n = ::recv(fd_, piece.data(), step, 0);
      if (n <= 0) {
        out.end = n == 0 ? 0 : errno;
        return out;
      }
      std::string_view got(piece.data(), static_cast<size_t>(n));
      if (!in_body) {
        out.head.append(got);
        size_t end = out.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        got = std::string_view(out.head).substr(end + 4);
        in_body = true;
        out.bytes += got.size();
        out.matched += static_cast<uint64_t>(std::count(got.begin(), got.end(), counted));
        out.head.resize(end + 4);
        continue;
      }
      out.bytes += got.size();
      out.matched += static_cast<uint64_t>(std::count(got.begin(), got.end(), counted));
      std::this_thread::sleep_for(pause);
    }
  }

  // True when the server closes the connection (or resets it) within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(&p, 1, ms < 1 ? 1 : ms) <= 0) continue;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
      buf_.append(c, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  void ReadChunks(Resp* r) {
    r->complete = false;
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return;
      }
      size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
      while (buf_.size() < eol + 2 + n + 2) {
        if (!Fill()) return;
      }
      r->body += buf_.substr(eol + 2, n);
      buf_.erase(0, eol + 2 + n + 2);
      if (n == 0) {
        r->complete = true;
        return;
      }
    }
  }

  bool Fill() {
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// Shut until opened, or a minute at most (so that a failed test cannot hang).
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when it was opened.
  bool Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 60s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The handler the test servers serve: the router, with a count of the requests it is
// serving, so that a server can be let go of only once nothing of a test runs any more.
class Tracked : public Handler {
 public:
  explicit Tracked(const Handler& h) : h_(h) {}
  std::optional<uint64_t> BodyLimit(std::string_view method, std::string_view path) const override {
    return h_.BodyLimit(method, path);
  }
  bool RefusesOnHeaders(std::string_view method, std::string_view path, const Headers& headers) const override {
    return h_.RefusesOnHeaders(method, path, headers);
  }
  void ServeBusy(Context& c) const override { h_.ServeBusy(c); }
  void ServeEnded(Context& c) const override { h_.ServeEnded(c); }
  void Serve(Context& c) const override {
    struct Count {
      const Tracked& t;
      explicit Count(const Tracked& t) : t(t) {
        std::lock_guard<std::mutex> lk(t.mu_);
        ++t.serving_;
      }
      ~Count() {
        std::lock_guard<std::mutex> lk(t.mu_);
        --t.serving_;
        t.cv_.notify_all();
      }
    } count(*this);
    h_.Serve(c);
  }
  bool Idle(std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, wait, [this] { return serving_ == 0; });
  }

 private:
  const Handler& h_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int serving_ = 0;
};

// The options of the servers under test: 64 workers unless a test sets its own, so that
// tests of other things do not depend on the cores of the machine that runs them.
ServerOptions TestOptions() {
  ServerOptions o;
  o.workers = 64;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Handle("GET", "/hello", {Step{"hello", [](Context& c) { c.Text(200, "hello " + c.ClientIP()); }}});
    // Answers once the test opens held_.
    r_.Handle("GET", "/held", {Step{"held", [this](Context& c) {
                                 ++held_in_;
                                 c.Text(200, held_.Wait() ? "held done" : "never opened");
                               }}});
    r_.Handle("GET", "/boom", {Step{"boom", [](Context&) { throw std::logic_error("bug"); }}});
    // A streamed reply whose producer fails after its first bytes went out (more than a
    // short reply that goes out whole).
    r_.Handle("GET", "/half", {Step{"half", [](Context& c) {
                                 c.BeginStream(200, "application/json");
                                 c.StreamWrite("[" + std::string(300000, '1'));
                                 throw std::runtime_error("database gone");
                               }}});
    r_.Handle("POST", "/limited", {Step{"limited", [](Context& c) {
                                     c.Text(200, std::string(c.body_too_large() ? "too large " : "ok ") +
                                                     std::to_string(c.body().size()));
                                   }}},
              RouteOptions{10});
    r_.Handle("POST", "/any", {Step{"any", [](Context& c) {
                                 std::string all = c.BodyText();
                                 size_t xs = std::count(all.begin(), all.end(), 'x');
                                 c.Text(200, std::to_string(c.body().size()) + (c.body().spooled() ? " spooled " : " memory ") +
                                                 std::to_string(xs));
                               }}},
              RouteOptions{.body_limit = std::nullopt});
    r_.Handle("GET", "/file", {Step{"file", [this](Context& c) { ServeFile(c, file_); }}});
  }
  void TearDown() override {
    if (!file_.empty()) std::filesystem::remove(file_);
  }

  // Lets a server go only once every handler it ran has returned: a test that failed
  // may leave replies under way, whose handlers use the test's locals and the router.
  struct Stop {
    ServerTest* t;
    void operator()(Server* s) const {
      t->held_.Open();
      s->Shutdown(60s);  // at once unless a request is still under way
      delete s;
      // After an incomplete shutdown (of the test's own) its handlers run on by themselves.
      if (!t->tracked_.Idle(60s)) {
        std::fprintf(stderr, "a handler still runs a minute after its server stopped\n");
        std::abort();
      }
    }
  };
  using Running = std::unique_ptr<Server, Stop>;

  // Unless a test says otherwise, every connection is a user of its own, and the workers
  // are plenty, so that handlers held by a test never queue: the tests of the workers'
  // queues say how many workers and whose requests they are.
  Running Start(ServerOptions o = TestOptions()) {
    o.host = "127.0.0.1";
    if (!o.admit) {
      o.admit = [](const Request& r, std::string_view) {
        Admission a;
        a.key = r.remote_ip + ":" + std::to_string(r.remote_port);
        return a;
      };
    }
    Running s(new Server(o, tracked_), Stop{this});
    s->Start();
    return s;
  }

  // Until `n` requests have come to /held (a minute at most).
  void AwaitHeld(int n) {
    auto until = Clock::now() + 60s;
    while (held_in_.load() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(held_in_.load(), n);
  }

  Router r_;
  Tracked tracked_{r_};
  Latch held_;
  std::atomic<int> held_in_{0};
  std::string file_;
};

TEST_F(ServerTest, ServesKeepAliveHeadAndPipelinedRequests) {
  r_.Handle("HEAD", "/hello", {Step{"hello", [](Context& c) { c.Text(200, "hello 127.0.0.1"); }}});
  auto s = Start();
  Client c(s->port());
  ASSERT_TRUE(c.ok());
  auto a = c.Get("/hello");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello 127.0.0.1");
  EXPECT_TRUE(a.headers.Has("Date"));
  EXPECT_FALSE(a.headers.Has("Connection"));
  // two requests in one write, answered in order on the same connection
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().body, "hello 127.0.0.1");
  auto h = c.Read(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.Get("Content-Length"), "15");
  EXPECT_EQ(c.Get("/nope").status, 200);  // unmatched with no NoRoute: empty 200
  // Connection: close is honoured
  auto last = c.Get("/hello", "Connection: close\r\n");
  EXPECT_EQ(last.headers.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(10s));
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  auto s = Start();
  for (std::string req : {"GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                          "NOT HTTP\r\n\r\n"}) {
    Client c(s->port());
    c.Send(req);
    EXPECT_EQ(c.Read().status, 400) << req;
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
}

// Empty lines before a request line are ignored, also split across writes and between
// pipelined requests; anything else before it is still refused.
TEST_F(ServerTest, EmptyLinesBeforeTheRequestLineAreIgnored) {
  const std::string get = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<int> statuses;
  } cases[] = {
      {"one CRLF", {"\r\n" + get}, {200}},
      {"three CRLFs", {"\r\n\r\n\r\n" + get}, {200}},
      {"a bare LF", {"\n" + get}, {200}},
      {"CRLF alone first", {"\r\n", get}, {200}},
      {"CR and LF apart", {"\r", "\n" + get}, {200}},
      {"between pipelined requests", {get + "\r\n" + get}, {200, 200}},
      {"after a first request", {get, "\r\n\r\n" + get}, {200, 200}},
      {"a bare CR", {"\r" + get}, {400}},
      {"a blank", {" " + get}, {400}},
  };
  auto s = Start();
  for (const auto& k : cases) {
    Client c(s->port());
    for (const auto& w : k.writes) {
      c.Send(w);
      std::this_thread::sleep_for(20ms);  // each write apart
    }
    for (int want : k.statuses) {
      auto r = c.Read();
      EXPECT_EQ(r.status, want) << k.name;
      if (want == 200) {
        EXPECT_EQ(r.body, "hello 127.0.0.1") << k.name;
      }
    }
  }
}

// Host fields and versions of the request line: more than one Host or an invalid one is
// refused, later minor versions of HTTP/1 are served as 1.1, other majors get 505.
TEST_F(ServerTest, HostFieldsAndVersionsOfTheRequestLine) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  auto get = [](std::string version, std::string fields) {
    return "GET /hello " + version + "\r\n" + fields + "\r\n";
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  const Case cases[] = {
      {"two Host fields", get("HTTP/1.1", "Host: t\r\nHost: t\r\n"), bad},
      {"two different Host fields", get("HTTP/1.1", "Host: a\r\nhost: b\r\n"), bad},
      {"two Host fields on HTTP/1.0", get("HTTP/1.0", "Host: a\r\nHost: a\r\n"), bad},
      {"Host with a space", get("HTTP/1.1", "Host: a b\r\n"), bad},
      {"Host with a path", get("HTTP/1.1", "Host: a/b\r\n"), bad},
      {"Host with user info", get("HTTP/1.1", "Host: u@a\r\n"), bad},
      {"Host with a bad port", get("HTTP/1.1", "Host: a:8o\r\n"), bad},
      {"Host with two ports", get("HTTP/1.1", "Host: a:1:2\r\n"), bad},
      {"Host with a bad escape", get("HTTP/1.1", "Host: a%zz\r\n"), bad},
      {"Host with an unclosed literal", get("HTTP/1.1", "Host: [::1\r\n"), bad},
      {"Host with a literal that is no address", get("HTTP/1.1", "Host: [zz]\r\n"), bad},
      {"Host with 8-bit bytes", get("HTTP/1.1", "Host: \xe4\xbe\x8b.cn\r\n"), bad},
      {"no Host on HTTP/1.1", get("HTTP/1.1", ""), bad},
      {"no Host on HTTP/1.0", get("HTTP/1.0", ""), ok},
      {"empty Host", get("HTTP/1.1", "Host:\r\n"), ok},
      {"Host with a port", get("HTTP/1.1", "Host: example.com:8080\r\n"), ok},
      {"Host with an IPv4 address", get("HTTP/1.1", "Host: 127.0.0.1:80\r\n"), ok},
      {"Host with an IPv6 address", get("HTTP/1.1", "Host: [::1]:8080\r\n"), ok},
      {"Host with sub-delims and escapes", get("HTTP/1.1", "Host: a-b_c~d!%41\r\n"), ok},
      {"HTTP/1.2", get("HTTP/1.2", "Host: t\r\n"), ok},
      {"HTTP/1.9", get("HTTP/1.9", "Host: t\r\n"), ok},
      {"HTTP/1.2 with two Host fields", get("HTTP/1.2", "Host: t\r\nHost: t\r\n"), bad},
      {"HTTP/1.10", get("HTTP/1.10", "Host: t\r\n"), bad},
      {"HTTP/1.2 and more", get("HTTP/1.2x", "Host: t\r\n"), bad},
      {"HTTP/2.0", get("HTTP/2.0", "Host: t\r\n"), "HTTP/1.1 505 HTTP Version Not Supported"},
      {"HTTP/0.9", get("HTTP/0.9", "Host: t\r\n"), "HTTP/1.1 505 HTTP Version Not Supported"},
  };
  auto s = Start();
  for (const auto& tc : cases) {
    Client c(s->port());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status_line, tc.status_line) << tc.name;
    if (r.status == 200) {
      EXPECT_EQ(r.body, "hello 127.0.0.1") << tc.name;
      // A later minor version is 1.1 in all: the connection stays open.
      if (tc.request.find("HTTP/1.0") == std::string::npos) {
        EXPECT_EQ(c.Get("/hello").status, 200) << tc.name;
      }
    } else {
      EXPECT_EQ(r.headers.Get("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.ClosedWithin(10s)) << tc.name;
    }
  }
}

// Chunk lines and trailers ended by a bare LF are answered at once, not left to a time-out;
// a CRLF that arrives in two pieces is still one line end.
TEST_F(ServerTest, ChunkLinesEndedByABareLineFeedAreRefusedAtOnce) {
  ServerOptions o = TestOptions();
  o.body_idle_timeout = 120s;  // beyond the client's wait: only an answer ends a case
  auto s = Start(o);
  const std::string post = "POST /any HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another
    int status;
  };
  const Case cases[] = {
      {"every line", {post + "5\nhello\n0\n\n"}, 400},
      {"chunk size", {post + "5\nhello\r\n0\r\n\r\n"}, 400},
      {"chunk size sent later", {post, "5\n"}, 400},
      {"after chunk data", {post + "5\r\nhello\n"}, 400},
      {"last chunk", {post + "5\r\nhello\r\n0\n"}, 400},
      {"trailer", {post + "0\r\nX-T: 1\n\r\n"}, 400},
      {"CRLF split across writes", {post + "5\r", "\nhello\r", "\n0\r\n\r", "\n"}, 200},
  };
  for (const auto& tc : cases) {
    Client c(s->port());
    for (const auto& piece : tc.pieces) {
      c.Send(piece);
      std::this_thread::sleep_for(20ms);
    }
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (tc.status == 200) {
      EXPECT_EQ(r.body, "5 memory 0") << tc.name;
    } else {
      EXPECT_EQ(r.headers.Get("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.ClosedWithin(10s)) << tc.name;
    }
  }
}

TEST_F(ServerTest, ThrowingHandlerGetsEmpty500AndServerGoesOn) {
  auto s = Start();
  Client c(s->port());
  ::testing::internal::CaptureStderr();
  auto r = c.Get("/boom");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(err.find("std::logic_error: bug"), std::string::npos);
  EXPECT_EQ(c.Get("/hello").status, 200);
}

TEST_F(ServerTest, IdleKeepAliveConnectionsDoNotBlockNewRequests) {
  ServerOptions o = TestOptions();
  o.io_threads = 1;
  o.workers = 2;
  auto s = Start(o);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Client>(s->port()));
    ASSERT_TRUE(idle.back()->ok());
    if (i % 2 == 0) {
      ASSERT_EQ(idle.back()->Get("/hello").status, 200);  // then idle keep-alive
    }
  }
  // One handler busy until they are done still leaves a worker for others.
  auto busy = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held").body; });
  AwaitHeld(1);
  for (int i = 0; i < 20; ++i) {
    Client c(s->port());
    EXPECT_EQ(c.Get("/hello").status, 200) << i;
  }
  held_.Open();
  EXPECT_EQ(busy.get(), "held done");
}

TEST_F(ServerTest, ReadHeaderAndIdleTimeoutsCloseConnections) {
  ServerOptions o = TestOptions();
  o.read_header_timeout = 300ms;
  // Well beyond the header time-out, so that a loaded machine's delays cannot pass for it.
  o.idle_timeout = 3s;
  auto s = Start(o);
  {
    Client c(s->port());  // sends nothing
    EXPECT_FALSE(c.ClosedWithin(150ms));
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  {
    // A header that never ends, dribbled: its deadline still counts from its start, so
    // the connection closes while the client goes on sending.
    Client c(s->port());
    c.Send("GET /hello HTTP/1.1\r\n");
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      c.Send("X-A: b\r\n");
      closed = c.ClosedWithin(100ms);
    }
    EXPECT_TRUE(closed);
  }
  {
    // After a reply the connection may stay idle for the idle time-out, longer than the
    // header time-out; the next header then has its own header time-out.
    Client c(s->port());
    ASSERT_EQ(c.Get("/hello").status, 200);
    EXPECT_FALSE(c.ClosedWithin(450ms));
    EXPECT_EQ(c.Get("/hello").status, 200);
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
}

TEST_F(ServerTest, BodyLimitsPerRouteAndLargeBodiesSpool) {
  ServerOptions o = TestOptions();
  o.body_memory_limit = 1 << 20;
  auto s = Start(o);
  {
    Client c(s->port());
    c.Send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(c.Read().body, "ok 5");
    // declared over the limit: answered without reading, then closed
    c.Send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'y'));
    auto r = c.Read();
    EXPECT_EQ(r.body, "too large 0");
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  {
    Client c(s->port());  // chunked: passes the limit while read
    c.Send("POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().body, "too large 10");
  }
  {
    Client c(s->port());  // no limit: 20 MiB go to a temporary file
    size_t n = 20u << 20;
    c.Send("POST /any HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
    auto cont = c.Read(true);
    EXPECT_EQ(cont.status, 100);
    c.Send(std::string(n, 'x'));
    EXPECT_EQ(c.Read().body, std::to_string(n) + " spooled " + std::to_string(n));
    c.Send("POST /any HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxxx");
    EXPECT_EQ(c.Read().body, "3 memory 3");
  }
}

// Framing the server cannot read safely is answered and the connection closed, so that
// nothing after it is ever taken as a request of its own ("GET /smuggled").
TEST_F(ServerTest, UnreadableFramingIsAnsweredAndClosed) {
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string big(64 * 1024, 'v');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"xchunked", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
      {"identity", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"chunked, gzip", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"gzip, chunked", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"empty coding", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ,\r\n\r\n", 400},
      {"with a length", "POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"on HTTP/1.0", "POST /limited HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad chunk size", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"overflowing chunk size", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n0\r\n\r\n", 400},
      {"missing CRLF after data", "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n0\r\n\r\n", 400},
      {"field value of 64 KiB", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"field name of 64 KiB", "GET /hello HTTP/1.1\r\nHost: t\r\n" + big + ": x\r\n\r\n", 431},
  };
  auto s = Start();
  for (const auto& tc : cases) {
    Client c(s->port());
    c.Send(tc.request + smuggled);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.ClosedWithin(10s)) << tc.name;
  }
  // Just below the field limit is still served.
  Client c(s->port());
  EXPECT_EQ(c.Get("/hello", "X-Big: " + big.substr(1) + "\r\n").status, 200);
}

TEST_F(ServerTest, SlowBodiesAreCutOff) {
  r_.Handle("POST", "/metered", {Step{"metered", [](Context& c) { c.Text(200, "ok " + std::to_string(c.body().size())); }}},
            RouteOptions{200});
  ServerOptions o = TestOptions();
  o.body_idle_timeout = 500ms;
  o.body_min_rate = 200;  // /metered (200 bytes) must be complete within 500 ms + 1 s
  auto s = Start(o);
  {
    Client c(s->port());  // stops sending
    c.Send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_FALSE(c.ClosedWithin(150ms));
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  {
    // A byte every 50 ms, well within the idle time-out: progress, but the whole body
    // would take 10 s. It is cut off before it is whole.
    Client c(s->port());
    c.Send("POST /metered HTTP/1.1\r\nHost: t\r\nContent-Length: 200\r\n\r\n");
    bool closed = false;
    int sent = 0;
    for (; sent < 200 && !closed; ++sent) {
      c.Send("x");
      closed = c.ClosedWithin(50ms);
    }
    EXPECT_TRUE(closed) << "the whole body went in";
    EXPECT_LT(sent, 200);
  }
  {
    Client c(s->port());  // a body that keeps up is read as before
    c.Send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(100ms);
    c.Send("cd");
    EXPECT_EQ(c.Read().body, "ok 4");
  }
}

TEST_F(ServerTest, RoutesWithoutABodyAndRefusedRequestsReadNoLargeBody) {
  r_.Handle("POST", "/gated",
            {Step{"Gate",
                  [](Context& c) {
                    if (c.Header("Authorization").empty()) {
                      c.Text(401, "no token");
                      c.Abort();
                    }
                  },
                  [](const Headers& h) { return h.Get("Authorization").empty(); }},
             Step{"op", [](Context& c) { c.Text(200, "got " + std::to_string(c.body().size())); }}},
            RouteOptions{.body_limit = 64u << 20});
  ServerOptions o = TestOptions();
  // Longer than the client waits for a reply: a body the server waited for leaves it
  // without one.
  o.body_idle_timeout = 60s;
  auto s = Start(o);
  const std::string huge = std::to_string(1ull << 31);
  struct Case {
    std::string name, request, body;
    int status;
    bool closes;
  };
  const Case cases[] = {
      // GET routes take at most a small body, whatever they declare
      {"declared 2 GiB on GET", "GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: " + huge + "\r\n\r\n", "hello", 200, true},
      {"chunked past the small limit on GET",
       "GET /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(65536, 'a') + "\r\n1\r\na\r\n", "hello", 200, true},
      // refused on its headers: the large body is never read
      {"no token, 2 GiB", "POST /gated HTTP/1.1\r\nHost: t\r\nContent-Length: " + huge + "\r\n\r\n", "no token", 401, true},
      {"no token, chunked", "POST /gated HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "no token", 401, true},
      // a small body is read so the connection can stay open
      {"no token, small body", "POST /gated HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "no token", 401, false},
      {"token, body read", "POST /gated HTTP/1.1\r\nHost: t\r\nAuthorization: x\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b'), "got 70000", 200, false},
  };
  for (const auto& tc : cases) {
    Client c(s->port());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body.substr(0, tc.body.size()), tc.body) << tc.name;
    if (tc.closes) {
      EXPECT_EQ(r.headers.Get("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.ClosedWithin(10s)) << tc.name;
    } else {
      EXPECT_EQ(c.Get("/hello").status, 200) << tc.name;
    }
  }
}

TEST_F(ServerTest, AtTheConnectionCapTheOldestIdleConnectionMakesRoom) {
  ServerOptions o = TestOptions();
  o.max_connections = 8;
  auto s = Start(o);
  // One connection busy in a handler (until the end) is never the one to go.
  auto busy = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held").status; });
  AwaitHeld(1);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(std::make_unique<Client>(s->port()));
    if (i % 2 == 0) {
      ASSERT_EQ(idle.back()->Get("/hello").status, 200);
    }
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 5; ++i) {
    Client fresh(s->port());
    ASSERT_EQ(fresh.Get("/hello").status, 200) << i;
  }
  EXPECT_TRUE(idle[0]->ClosedWithin(10s));  // the oldest idle ones went first
  held_.Open();
  EXPECT_EQ(busy.get(), 200);
}

TEST_F(ServerTest, RepliesNobodyTakesDoNotHoldTheCap) {
  file_ = (std::filesystem::temp_directory_path() / ("tamrel-cap-" + std::to_string(::getpid()))).string();
  std::ofstream(file_, std::ios::binary) << std::string(64u << 20, 'f');
  ServerOptions o = TestOptions();
  o.max_connections = 4;
  auto s = Start(o);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 100; ++i) {  // well past the cap and the slack beyond it
    stalled.push_back(std::make_unique<Client>(s->port()));
    stalled.back()->Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");  // and never read
    std::this_thread::sleep_for(5ms);  // its reply is under way before the next one comes
  }
  std::this_thread::sleep_for(300ms);
  Client fresh(s->port());
  EXPECT_EQ(fresh.Get("/hello").status, 200);
  EXPECT_TRUE(stalled[0]->ClosedWithin(10s));
}

TEST_F(ServerTest, StreamsLargeFilesWithRanges) {
  file_ = (std::filesystem::temp_directory_path() / ("tamrel-big-" + std::to_string(::getpid()))).string();
  std::string content(5u << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(file_, std::ios::binary) << content;
  auto s = Start();
  Client c(s->port());
  auto all = c.Get("/file");
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(all.body == content);
  auto part = c.Get("/file", "Range: bytes=1000000-3999999\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(1000000, 3000000));
}

// A reply written in `pieces` pieces of 100,000 bytes, then "end".
void StreamPieces(Context& c, int pieces) {
  c.BeginStream(200, "text/plain; charset=utf-8");
  c.SetHeader("X-Kept", "yes");
  for (int i = 0; i < pieces; ++i) c.StreamWrite(std::string(100000, static_cast<char>('a' + i)));
  c.EndStream("end");
}

std::string Pieces(int pieces) {
  std::string out;
  for (int i = 0; i < pieces; ++i) out += std::string(100000, static_cast<char>('a' + i));
  return out + "end";
}

TEST_F(ServerTest, StreamedRepliesGoOutChunkedAsTheyAreWritten) {
  auto stream = [](Context& c) { StreamPieces(c, std::stoi(std::string(c.Query("n")))); };
  r_.Handle("GET", "/stream", {Step{"stream", stream}});
  r_.Handle("HEAD", "/stream", {Step{"stream", stream}});
  auto s = Start();
  Client c(s->port());
  ASSERT_TRUE(c.ok());
  for (int round = 0; round < 2; ++round) {  // the connection stays usable after each
    auto a = c.Get("/stream?n=7");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(a.headers.Has("Content-Length"));
    EXPECT_EQ(a.headers.Get("X-Kept"), "yes");
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(a.body == Pieces(7)) << a.body.size();
  }
  // Ended before any piece went out: a plain reply.
  auto small = c.Get("/stream?n=0");
  EXPECT_EQ(small.headers.Get("Content-Length"), "3");
  EXPECT_EQ(small.body, "end");
  c.Send("HEAD /stream?n=3 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.Read(/*head=*/true);
  EXPECT_EQ(h.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(c.Get("/hello").body, "hello 127.0.0.1");  // nothing of a body came before it

  // HTTP/1.0 has no chunks: the body runs to the end of the connection.
  Client old(s->port());
  old.Send("GET /stream?n=2 HTTP/1.0\r\n\r\n");
  std::string all = old.ReadToEnd();
  size_t end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(all.substr(0, end).find("Connection: close"), std::string::npos);
  EXPECT_EQ(all.substr(0, end).find("Transfer-Encoding"), std::string::npos);
  EXPECT_TRUE(all.substr(end + 4) == Pieces(2));
}

TEST_F(ServerTest, StreamedReplyThatFailsIsCutOff) {
  auto s = Start();
  Client c(s->port());
  auto r = c.Get("/half");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);  // no last chunk: the client sees the reply is broken
  EXPECT_EQ(r.body.size(), 300001u);
  EXPECT_TRUE(c.ClosedWithin(10s));
  Client next(s->port());
  EXPECT_EQ(next.Get("/hello").status, 200);
}

// Without chunks the end of the connection ends the body, so a reply cut off after its
// first bytes must not end like a whole one.
TEST_F(ServerTest, StreamedHTTP10ReplyThatFailsEndsWithAReset) {
  auto s = Start();
  Client c(s->port());
  c.Send("GET /half HTTP/1.0\r\nHost: t\r\n\r\n");
  auto [bytes, end] = c.ReadSlowlyToEnd(1 << 20, 0ms);
  EXPECT_NE(bytes.find("200"), std::string::npos);
  EXPECT_EQ(end, ECONNRESET);
}

// A client that keeps reading, only slowly, keeps its reply even when one large piece
// takes it longer than the idle time-out (and the producer's own guard) to read.
TEST_F(ServerTest, SlowButSteadyReaderOfLargePiecesGetsTheWholeReply) {
  // Larger than what the kernel's socket buffers hold, so that taking the next piece waits
  // for the client to read most of the one before.
  constexpr size_t kPiece = 16 << 20;
  std::atomic<bool> gone{false};
  r_.Handle("GET", "/large", {Step{"large", [&](Context& c) {
                                c.BeginStream(200, "text/plain");
                                const std::string piece(kPiece, 'x');
                                try {
                                  for (int i = 0; i < 3; ++i) c.StreamWrite(piece);
                                } catch (const Error& e) {
                                  if (errors::Is(e, kErrClientGone)) gone = true;
                                }
                              }}});
  ServerOptions o = TestOptions();
  o.idle_timeout = 1s;  // the producer's guard: 2 x 1 s + 1 s
  auto s = Start(o);
  Client c(s->port());
  int small = 64 * 1024;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send("GET /large HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // About 3 MB/s: each piece takes the client about five seconds to read.
  auto got = c.ReadSlowlyCounting(32 * 1024, 10ms, 'x');
  EXPECT_FALSE(gone.load());
  EXPECT_EQ(got.end, 0);
  EXPECT_NE(got.head.find("200"), std::string::npos);
  EXPECT_EQ(got.matched, 3 * kPiece);
}

TEST_F(ServerTest, StalledOrVanishedReadersOfAStreamedReplyFreeTheirWorker) {
  std::atomic<int> gave_up{0};
  r_.Handle("GET", "/endless", {Step{"endless", [&](Context& c) {
                                  c.BeginStream(200, "text/plain");
                                  const std::string piece(64 * 1024, 'x');
                                  try {
                                    for (;;) c.StreamWrite(piece);
                                  } catch (const Error& e) {
                                    if (errors::Is(e, kErrClientGone)) ++gave_up;
                                  }
                                }}});
  ServerOptions o = TestOptions();
  o.idle_timeout = 500ms;
  o.workers = 2;
  auto s = Start(o);
  Client stalled(s->port());
  stalled.Send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n");  // and never read
  Client vanished(s->port());
  vanished.Send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  vanished.Close();
  Client other(s->port());
  EXPECT_EQ(other.Get("/hello").status, 200);  // served meanwhile
  auto until = Clock::now() + 10s;
  while (gave_up.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gave_up.load(), 2);
  EXPECT_TRUE(stalled.ClosedWithin(10s));
  // Both workers are free again.
  Client a(s->port()), b(s->port());
  EXPECT_EQ(a.Get("/hello").status, 200);
  EXPECT_EQ(b.Get("/hello").status, 200);
}

TEST_F(ServerTest, AtTheCapStalledStreamsMakeRoomAndFreeTheirWorkers) {
  r_.Handle("GET", "/endless", {Step{"endless", [](Context& c) {
                                  c.BeginStream(200, "text/plain");
                                  const std::string piece(64 * 1024, 'x');
                                  try {
                                    for (;;) c.StreamWrite(piece);
                                  } catch (const Error&) {
                                  }
                                }}});
  ServerOptions o = TestOptions();
  o.max_connections = 4;
  o.workers = 4;  // every worker held by a stalled stream
  auto s = Start(o);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(s->port()));
    stalled.back()->Send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n");  // and never read
    std::this_thread::sleep_for(50ms);  // its reply is under way before the next one comes
  }
  std::this_thread::sleep_for(300ms);
  // Answered long before the idle time-out (the client waits 10 s).
  Client fresh(s->port());
  EXPECT_EQ(fresh.Get("/hello").status, 200);
  EXPECT_TRUE(stalled[0]->ClosedWithin(10s));
}

// An endless streamed reply; ?u= names the signed-in user it is for. Without a place for
// another stream (refused before anything went out) it answers 429.
void Endless(Context& c) {
  c.ctx().user_id = c.Query("u").empty() ? 0 : std::stoull(std::string(c.Query("u")));
  const std::string piece(64 * 1024, 'x');
  try {
    c.BeginStream(200, "text/plain");
    for (;;) c.StreamWrite(piece);
  } catch (const Error& e) {
    if (errors::Is(e, kErrStreamsBusy) && c.CancelStream()) c.Text(429, "busy");
    if (errors::Is(e, kErrSessionEnded) && c.CancelStream()) c.Text(401, "session ended");
  }
}

// How the streamed replies of the routes it stands in front of ended on their connections
// (Context::WhenStreamEnds), in the order they ended.
class EndRecorder {
 public:
  Step step() {
    return Step{"ends", [this](Context& c) {
                  c.Next();
                  c.WhenStreamEnds([this](const StreamEnd& e) {
                    std::lock_guard<std::mutex> lk(mu_);
                    ends_.emplace_back(std::string(e.cut), e.sent_bytes);
                    cv_.notify_all();
                  });
                }};
  }
  // The next end, waiting for it up to `wait`; {"none", 0} when none came.
  std::pair<std::string, uint64_t> Next(std::chrono::milliseconds wait = 30s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, wait, [this] { return !ends_.empty(); })) return {"none", 0};
    auto e = ends_.front();
    ends_.erase(ends_.begin());
    return e;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    ends_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, uint64_t>> ends_;
};

// Opens a connection, asks for `target` and reads the reply's header only.
// A small receive buffer (`rcvbuf`, 0 for the system's) keeps the kernel from taking much
// of a reply the client does not read.
std::unique_ptr<Client> Begin(uint16_t port, const std::string& target, int* status,
                              const char* version = "HTTP/1.1", int rcvbuf = 16 * 1024) {
  auto c = std::make_unique<Client>(port, rcvbuf);
  c->Send("GET " + target + " " + version + "\r\nHost: t\r\n\r\n");
  *status = c->Read(true).status;
  return c;
}

// Every way a streamed HTTP/1.0 reply is cut off part-way ends with a reset: without
// chunks, an orderly end is how a whole body ends, so the client would take the part
// for the whole. A cut of the server's own ends a chunked reply with a reset too, so that
// nothing the kernel still holds of it goes out after the cut; one whose producer failed
// just ends without its last chunk. The reply is told why the server cut it off, and what
// went out of it.
TEST_F(ServerTest, EveryCutOfAStreamedHTTP10ReplyEndsWithAReset) {
  EndRecorder ends;
  r_.Handle("GET", "/endless", {ends.step(), Step{"endless", Endless}});
  r_.Handle("GET", "/half-told",
            {ends.step(), Recovery(), Step{"half", [](Context& c) {
                                             c.BeginStream(200, "application/json");
                                             c.StreamWrite("[" + std::string(300000, '1'));
                                             throw std::runtime_error("database gone");
                                           }}});
  struct Case {
    std::string name;
    std::string target;
    std::function<void(ServerOptions&)> opts;
    std::function<void(Server&)> cut;  // what cuts the reply off, after its header
    std::pair<size_t, std::chrono::milliseconds> read;  // how the client then reads
    std::string why;                                    // what the reply is told
  } cases[] = {
      {"failing producer", "/half-told", [](ServerOptions&) {}, [](Server&) {}, {1 << 20, 0ms}, ""},
      {"idle time-out",
       "/endless",
       [](ServerOptions& o) {
         o.idle_timeout = 300ms;
         o.stream_min_bytes = 0;  // else a shut window has as long as the minimum rate gives
       },
       [](Server&) { std::this_thread::sleep_for(800ms); },
       {1 << 20, 0ms},
       "idle"},
      {"below the minimum rate",
       "/endless",
       [](ServerOptions& o) {
         o.stream_rate_window = 300ms;
         o.stream_min_bytes = 4 << 20;
       },
       [](Server&) {},
       {4096, 5ms},
       "rate"},
      {"eviction at the cap",
       "/endless",
       [](ServerOptions& o) { o.max_connections = 1; },
       [](Server& s) {
         std::this_thread::sleep_for(100ms);
         Client fresh(s.port());
         EXPECT_EQ(fresh.Get("/hello").status, 200);
       },
       {1 << 20, 0ms},
       "evicted"},
      {"shutdown",
       "/endless",
       [](ServerOptions&) {},
       [](Server& s) { EXPECT_FALSE(s.Shutdown(300ms)); },
       {1 << 20, 0ms},
       "shutdown"},
  };
  ::testing::internal::CaptureStderr();  // the failing producer's report
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    for (const auto& k : cases) {
      const std::string name = k.name + " " + version;
      ServerOptions o = TestOptions();
      k.opts(o);
      auto s = Start(o);
      int status = 0;
      auto c = Begin(s->port(), k.target, &status, version);
      EXPECT_EQ(status, 200) << name;
      k.cut(*s);
      auto [bytes, end] = c->ReadSlowlyToEnd(k.read.first, k.read.second);
      const bool chunked_failure = k.why.empty() && std::string(version) == "HTTP/1.1";
      EXPECT_EQ(end, chunked_failure ? 0 : ECONNRESET) << name << " after " << bytes.size() << " bytes";
      auto [why, sent] = ends.Next();
      EXPECT_EQ(why, k.why) << name;
      // The header and pieces after it (the kernel takes little more than a piece of a
      // stream its client does not read).
      EXPECT_GE(sent, 32768u) << name;
      c.reset();
      if (k.name == "shutdown") {
        s.reset();
        std::this_thread::sleep_for(100ms);  // the cut producer ends on its own thread
      }
    }
  }
  ::testing::internal::GetCapturedStderr();
}

// A streamed reply that went out whole, or whose client went away on its own, is no cut:
// it is told so, with the bytes written of it.
TEST_F(ServerTest, StreamedRepliesThatTheServerDidNotCutAreToldSo) {
  EndRecorder ends;
  r_.Handle("GET", "/stream",
            {ends.step(), Step{"stream", [](Context& c) { StreamPieces(c, 7); }}});
  r_.Handle("GET", "/endless", {ends.step(), Step{"endless", Endless}});
  auto s = Start();
  {
    Client c(s->port());
    c.Send("GET /stream HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string all = c.ReadToEnd();
    auto [why, sent] = ends.Next();
    EXPECT_EQ(why, "");
    EXPECT_EQ(sent, all.size());  // header, chunks and the last chunk
  }
  int status = 0;
  auto c = Begin(s->port(), "/endless", &status);
  ASSERT_EQ(status, 200);
  c.reset();
  auto [why, sent] = ends.Next();
  EXPECT_EQ(why, "");
  EXPECT_GT(sent, 0u);
}

// A producer that waits for its slow client gives its worker thread back meanwhile:
// stalled streams never keep other requests waiting, however few the workers.
TEST_F(ServerTest, StalledStreamsHoldNoWorkerPlace) {
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  ServerOptions o = TestOptions();
  o.workers = 2;
  o.max_streams = 8;
  auto s = Start(o);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 6; ++i) {
    int status = 0;
    stalled.push_back(Begin(s->port(), "/endless?u=" + std::to_string(i + 1), &status));
    ASSERT_EQ(status, 200) << i;  // and nothing more is read
  }
  std::this_thread::sleep_for(200ms);
  // Each answered long before the stalled streams' idle time-out (the client waits 10 s).
  for (int i = 0; i < 3; ++i) {
    Client c(s->port());
    EXPECT_EQ(c.Get("/hello").status, 200);
  }
}

// Waits until the server's own record of its streams says so (a minute at most).
bool AwaitCounts(const Server& s, const std::function<bool(const Server::Counts&)>& ok) {
  auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    if (ok(s.counts())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok(s.counts());
}

// Asks for `target` and leaves the reply unread, with a small receive buffer.
std::unique_ptr<Client> Ask(uint16_t port, const std::string& target) {
  auto c = std::make_unique<Client>(port, 16 * 1024);
  c->Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  return c;
}

// Streams are limited per signed-in user and in all. A long one that finds no place waits
// for one, its user's share of waiters at most, and is refused when its wait runs out; no
// running stream is ever cut to make room. A free place goes to the waiter of the user
// with the fewest places. Judged by the server's own record and the order of the answers.
TEST_F(ServerTest, StreamPlacesAreLimitedPerUserAndInAll) {
  EndRecorder ends;
  r_.Handle("GET", "/endless", {ends.step(), Step{"endless", Endless}});
  ServerOptions o = TestOptions();
  o.max_streams = 4;
  o.max_streams_per_user = 2;
  o.max_stream_waiters = 3;
  o.stream_wait = 60s;
  auto s = Start(o);
  auto placed = [&](size_t n, size_t waiting) {
    return AwaitCounts(*s, [&](const Server::Counts& k) { return k.placed == n && k.waiting == waiting; });
  };
  int status = 0;
  // User 1 takes its share of two places; its third waits, for one of its own.
  auto a1 = Begin(s->port(), "/endless?u=1", &status);
  ASSERT_EQ(status, 200);
  auto a2 = Begin(s->port(), "/endless?u=1", &status);
  ASSERT_EQ(status, 200);
  auto a3 = Ask(s->port(), "/endless?u=1");
  ASSERT_TRUE(placed(2, 1));
  // Users 2 and 3 take the two free places at once, past user 1's waiter (which may not
  // have another place of its user's).
  auto b1 = Begin(s->port(), "/endless?u=2", &status);
  ASSERT_EQ(status, 200);
  auto c1 = Begin(s->port(), "/endless?u=3", &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(placed(4, 1));
  // User 1's second waiter, then user 4's; user 1 has its share of waiters now, so its
  // next request is refused at once, while the others still wait.
  auto a4 = Ask(s->port(), "/endless?u=1");
  ASSERT_TRUE(placed(4, 2));
  auto d1 = Ask(s->port(), "/endless?u=4");
  ASSERT_TRUE(placed(4, 3));
  Begin(s->port(), "/endless?u=1", &status);
  EXPECT_EQ(status, 429);
  // Every waiting place is taken: user 5 is refused at once too.
  Begin(s->port(), "/endless?u=5", &status);
  EXPECT_EQ(status, 429);
  EXPECT_TRUE(placed(4, 3));
  // User 2's place comes free: it goes to user 4 (no place) before user 1's waiters
  // (two places, and it may have no third anyway).
  b1.reset();
  EXPECT_EQ(d1->Read(true).status, 200);
  EXPECT_TRUE(placed(4, 2));
  // One of user 1's own places comes free: its oldest waiter takes it.
  a1.reset();
  EXPECT_EQ(a3->Read(true).status, 200);
  EXPECT_TRUE(placed(4, 1));
  // Nothing running was cut: the ends told so far are those of the clients that left and
  // of the refused requests.
  for (auto e = ends.Next(200ms); e.first != "none"; e = ends.Next(200ms)) EXPECT_EQ(e.first, "");
  // A request that streams nothing is never limited.
  Client plain(s->port());
  EXPECT_EQ(plain.Get("/hello").status, 200);
}

// A long reply that finds no place is refused before its first byte once its wait runs
// out, and leaves no waiter behind.
TEST_F(ServerTest, AWaitForAPlaceEndsAtItsDeadline) {
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  ServerOptions o = TestOptions();
  o.max_streams = 4;
  o.stream_wait = 300ms;
  auto q = Start(o);
  int status = 0;
  std::vector<std::unique_ptr<Client>> holders;
  for (int u = 1; u <= 4; ++u) {
    holders.push_back(Begin(q->port(), "/endless?u=" + std::to_string(u), &status));
    ASSERT_EQ(status, 200);
  }
  auto late = Ask(q->port(), "/endless?u=9");
  auto r = late->Read();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "busy");
  EXPECT_TRUE(AwaitCounts(*q, [](const Server::Counts& k) { return k.placed == 4 && k.waiting == 0; }));
}

// Nothing is reserved before a reply reads: any number of replies are gathered at one
// time, whoever holds the places and however many wait for them.
TEST_F(ServerTest, RepliesBeingGatheredReserveNothing) {
  Latch go;
  std::atomic<int> began{0};
  r_.Handle("GET", "/gather", {Step{"gather", [&](Context& c) {
                                 c.ctx().user_id = std::stoull(std::string(c.Query("u")));
                                 c.BeginStream(200, "text/plain");
                                 ++began;
                                 c.StreamWrite(std::string(100000, 'g'));
                                 go.Wait();
                                 c.EndStream("end");
                               }}});
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  ServerOptions o = TestOptions();
  o.max_streams = 1;
  o.stream_wait = 60s;
  auto s = Start(o);
  int status = 0;
  auto holder = Begin(s->port(), "/endless?u=1", &status);
  ASSERT_EQ(status, 200);
  auto waiter = Ask(s->port(), "/endless?u=2");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.waiting == 1; }));
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 12; ++i) {
    got.push_back(std::async(std::launch::async, [&] { return Client(s->port()).Get("/gather?u=1").body; }));
  }
  auto until = Clock::now() + 60s;
  while (began.load() < 12 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(began.load(), 12);
  go.Open();
  for (auto& g : got) EXPECT_TRUE(g.get() == std::string(100000, 'g') + "end");
}

// The default workers are twice the cores the process may run on, at least 4: a server
// kept to one core runs 4, however many the machine has.
TEST(ServerOptionsTest, WorkersFollowTheAffinityMask) {
  int on_one = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    on_one = DefaultWorkers();
  }).join();
  EXPECT_EQ(on_one, 4);
}

// Requests that wait, for a place or for their slow clients, hold no thread: with four
// workers, 24 stalled streams and 24 waiters, other requests are served at once and the
// server has no more threads than before.
TEST_F(ServerTest, WaitingRequestsHoldNoThread) {
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  ServerOptions o = TestOptions();
  o.workers = 4;
  o.max_streams = 24;
  o.max_streams_per_user = 1;
  o.stream_wait = 60s;
  auto s = Start(o);
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t before = threads();
  std::vector<std::unique_ptr<Client>> clients;
  for (int u = 1; u <= 48; ++u) clients.push_back(Ask(s->port(), "/endless?u=" + std::to_string(u)));
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.placed == 24 && k.waiting == 24; }));
  for (int i = 0; i < 3; ++i) {
    Client c(s->port());
    EXPECT_EQ(c.Get("/hello").status, 200);
  }
  EXPECT_LE(s->counts().worker_threads, 4u);
  EXPECT_LE(threads(), before + 4);
}

// A thread left idle ends after a while: a burst leaves no crowd of threads behind.
TEST_F(ServerTest, IdleWorkerThreadsEndAfterABurst) {
  std::atomic<int> in{0};
  Latch go;
  r_.Handle("GET", "/busy", {Step{"busy", [&](Context& c) {
                               ++in;
                               go.Wait();
                               c.Text(200, "ok");
                             }}});
  ServerOptions o = TestOptions();
  o.workers = 40;
  o.worker_idle = 200ms;
  auto s = Start(o);
  std::vector<std::future<int>> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(std::async(std::launch::async, [&] { return Client(s->port()).Get("/busy").status; }));
  }
  auto until = Clock::now() + 60s;
  while (in.load() < 40 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s->counts().worker_threads, 40u);
  go.Open();
  for (auto& b : burst) EXPECT_EQ(b.get(), 200);
  EXPECT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.worker_threads <= 8; }));
  Client c(s->port());
  EXPECT_EQ(c.Get("/hello").status, 200);
}

// The queue of the header "X-User" (none: the client's address).
Admission ByUser(const Request& r, std::string_view) {
  Admission a;
  a.key = std::string(r.headers.Get("X-User"));
  return a;
}

// Asks for `target` as `user` and leaves the reply to be read later.
std::unique_ptr<Client> AskAs(uint16_t port, const std::string& user, const std::string& target) {
  auto c = std::make_unique<Client>(port);
  c->Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nX-User: " + user + "\r\n\r\n");
  return c;
}

// Requests wait for a worker in the queue of their key: the keys take turns, the key with
// fewer requests running first, and one key runs at most its share of the workers, so
// that one user's flood does not delay another user's request. Judged by the order the
// handlers begin in and the server's record of its queue.
TEST_F(ServerTest, WorkersServeTheKeysInTurn) {
  std::mutex mu;
  std::vector<std::string> began;
  std::map<std::string, std::unique_ptr<Latch>> release;
  auto new_latches = [&] {
    for (const char* n : {"a0", "a1", "a2", "a3", "a4", "a5", "b0"}) release[n] = std::make_unique<Latch>();
    release["b0"]->Open();
  };
  new_latches();
  r_.Handle("GET", "/slow", {Step{"slow", [&](Context& c) {
                               std::string n(c.Query("n"));
                               {
                                 std::lock_guard<std::mutex> lk(mu);
                                 began.push_back(n);
                               }
                               c.Text(200, release.at(n)->Wait() ? n : "never released");
                             }}});
  auto began_now = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return began;
  };
  auto await_began = [&](size_t n) {
    auto until = Clock::now() + 60s;
    while (began_now().size() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return began_now();
  };
  using List = std::vector<std::string>;
  {
    // User a may take both workers; its four more wait, then user b's one.
    ServerOptions o = TestOptions();
    o.workers = 2;
    o.worker_share = 2;
    o.admit = ByUser;
    auto s = Start(o);
    std::vector<std::unique_ptr<Client>> a;
    for (size_t i = 0; i < 2; ++i) {
      a.push_back(AskAs(s->port(), "a", "/slow?n=a" + std::to_string(i)));
      ASSERT_EQ(await_began(i + 1).size(), i + 1);
    }
    for (size_t i = 2; i < 6; ++i) {  // queued in this order
      a.push_back(AskAs(s->port(), "a", "/slow?n=a" + std::to_string(i)));
      ASSERT_TRUE(AwaitCounts(*s, [i](const Server::Counts& k) { return k.queued == i - 1; }));
    }
    auto b = AskAs(s->port(), "b", "/slow?n=b0");
    ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 5; }));
    // The first worker that comes free takes b's request, before a's older ones.
    release["a0"]->Open();
    EXPECT_EQ(a[0]->Read().body, "a0");
    EXPECT_EQ(b->Read().body, "b0");
    EXPECT_EQ(await_began(4), (List{"a0", "a1", "b0", "a2"}));
    for (auto& [n, l] : release) l->Open();
    for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i]->Read().body, "a" + std::to_string(i));
  }
  {
    // With four workers user a runs two of its four at most: b's request runs at once.
    std::lock_guard<std::mutex> lk(mu);
    began.clear();
    new_latches();
  }
  ServerOptions o = TestOptions();
  o.workers = 4;
  o.worker_share = 2;
  o.admit = ByUser;
  auto s = Start(o);
  std::vector<std::unique_ptr<Client>> a;
  for (size_t i = 0; i < 4; ++i) {
    a.push_back(AskAs(s->port(), "a", "/slow?n=a" + std::to_string(i)));
    if (i < 2) {
      ASSERT_EQ(await_began(i + 1).size(), i + 1);
    } else {
      ASSERT_TRUE(AwaitCounts(*s, [i](const Server::Counts& k) { return k.queued == i - 1; }));
    }
  }
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 2 && k.queued == 2; }));
  auto b = AskAs(s->port(), "b", "/slow?n=b0");
  EXPECT_EQ(b->Read().body, "b0");
  EXPECT_EQ(began_now(), (List{"a0", "a1", "b0"}));
  for (auto& [n, l] : release) l->Open();
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i]->Read().body, "a" + std::to_string(i));
}

// Among keys alike the oldest waiter goes first, and a key's later requests wait behind
// every other key's first: nobody waits for ever behind newer requests.
TEST_F(ServerTest, AKeysLaterRequestsWaitBehindTheOtherKeysFirst) {
  std::mutex mu;
  std::vector<std::string> began;
  r_.Handle("GET", "/record", {Step{"record", [&](Context& c) {
                                 std::lock_guard<std::mutex> lk(mu);
                                 began.emplace_back(c.Query("n"));
                                 c.Text(200, std::string(c.Query("n")));
                               }}});
  ServerOptions o = TestOptions();
  o.workers = 1;
  o.admit = ByUser;
  auto s = Start(o);
  auto held = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held").body; });
  AwaitHeld(1);
  std::vector<std::pair<std::string, std::string>> asks = {{"a", "a1"}, {"a", "a2"}, {"a", "a3"},
                                                           {"b", "b1"}, {"c", "c1"}, {"b", "b2"}};
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < asks.size(); ++i) {
    clients.push_back(AskAs(s->port(), asks[i].first, "/record?n=" + asks[i].second));
    ASSERT_TRUE(AwaitCounts(*s, [i](const Server::Counts& k) { return k.queued == i + 1; }));
  }
  held_.Open();
  EXPECT_EQ(held.get(), "held done");
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients[i]->Read().body, asks[i].second);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(began, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

// Express requests (a health check, say) never wait for the workers: answered while the
// only worker is held and another request waits for it.
TEST_F(ServerTest, ExpressRequestsNeverWaitForTheWorkers) {
  r_.Handle("GET", "/health", {Step{"health", [](Context& c) { c.Text(200, "ok"); }}});
  ServerOptions o = TestOptions();
  o.workers = 1;
  o.admit = [](const Request&, std::string_view path) {
    Admission a;
    a.express = path == "/health";
    return a;
  };
  auto s = Start(o);
  auto held = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held").body; });
  AwaitHeld(1);
  Client waiting(s->port());
  waiting.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 1; }));
  for (int i = 0; i < 3; ++i) {
    Client c(s->port());
    EXPECT_EQ(c.Get("/health").body, "ok") << i;
  }
  EXPECT_EQ(s->counts().queued, 1u);
  held_.Open();
  EXPECT_EQ(held.get(), "held done");
  EXPECT_EQ(waiting.Read().status, 200);
}

// A request whose client closes its connection while it waits for a worker is dropped and
// never runs; one that runs learns it at its next checkpoint, which throws.
TEST_F(ServerTest, RequestsWhoseClientLeftStop) {
  std::atomic<int> counted{0};
  r_.Handle("GET", "/count", {Step{"count", [&](Context& c) { c.Text(200, std::to_string(++counted)); }}});
  std::atomic<bool> looping{false};
  std::atomic<bool> told{false};
  r_.Handle("GET", "/loop", {Step{"loop", [&](Context& c) {
                               looping = true;
                               auto until = Clock::now() + 60s;
                               try {
                                 while (Clock::now() < until) {
                                   c.ctx().Checkpoint();
                                   std::this_thread::sleep_for(2ms);
                                 }
                               } catch (const Error& e) {
                                 told = errors::Is(e, kErrClientGone);
                                 throw;
                               }
                               c.Text(200, "never told");
                             }}});
  ServerOptions o = TestOptions();
  o.workers = 1;
  auto s = Start(o);
  {
    auto held = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held").body; });
    AwaitHeld(1);
    auto gone = std::make_unique<Client>(s->port());
    gone->Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 1; }));
    gone.reset();
    EXPECT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.dropped == 1 && k.queued == 0; }));
    held_.Open();
    EXPECT_EQ(held.get(), "held done");
    Client next(s->port());
    EXPECT_EQ(next.Get("/count").body, "1");  // the dropped one never ran
  }
  ::testing::internal::CaptureStderr();  // the report of the loop's throw
  auto c = std::make_unique<Client>(s->port());
  c->Send("GET /loop HTTP/1.1\r\nHost: t\r\n\r\n");
  auto until = Clock::now() + 60s;
  while (!looping && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(looping.load());
  c.reset();
  until = Clock::now() + 60s;
  while (!told && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(told.load());
  EXPECT_TRUE(tracked_.Idle(60s));
  ::testing::internal::GetCapturedStderr();
}

// A long request gives its worker to a request that waits for one at its checkpoint, and
// goes on after it.
TEST_F(ServerTest, ALongRequestGivesWayAtItsCheckpoints) {
  std::atomic<bool> other_ran{false};
  std::atomic<bool> long_began{false};
  r_.Handle("GET", "/long", {Step{"long", [&](Context& c) {
                               long_began = true;
                               auto until = Clock::now() + 60s;
                               while (!other_ran && Clock::now() < until) {
                                 c.ctx().Checkpoint();
                                 std::this_thread::sleep_for(1ms);
                               }
                               c.Text(200, other_ran ? "gave way" : "kept the worker");
                             }}});
  r_.Handle("GET", "/other", {Step{"other", [&](Context& c) {
                                other_ran = true;
                                c.Text(200, "other");
                              }}});
  ServerOptions o = TestOptions();
  o.workers = 1;
  auto s = Start(o);
  Client l(s->port());
  l.Send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n");
  auto until = Clock::now() + 60s;
  while (!long_began && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(long_began.load());
  Client other(s->port());
  EXPECT_EQ(other.Get("/other").body, "other");
  EXPECT_EQ(l.Read().body, "gave way");
}

// Heavy work runs on at most heavy_workers of the workers: a request that waits for a turn
// of it holds no worker and keeps no later request of its own user waiting, so a light
// request runs meanwhile; the waiter takes the turn once it comes free, or is refused at
// its deadline from its arrival.
TEST_F(ServerTest, HeavyWorkLeavesWorkersForTheOthers) {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Latch>> release;
  for (const char* n : {"h1", "h2", "h3", "h4"}) release[n] = std::make_unique<Latch>();
  r_.Handle("GET", "/heavy", {Step{"heavy", [&](Context& c) {
                                std::string n(c.Query("n"));
                                try {
                                  tamrel::HeavyTurn turn(c.ctx(), c.Query("long") == "1");
                                  Latch* l = nullptr;
                                  {
                                    std::lock_guard<std::mutex> lk(mu);
                                    l = release.at(n).get();
                                  }
                                  c.Text(200, l->Wait() ? n : "never released");
                                } catch (const Error& e) {
                                  c.Text(429, errors::Is(e, kErrStreamsBusy) ? "no turn" : e.what());
                                }
                              }}});
  r_.Handle("GET", "/light", {Step{"light", [](Context& c) { c.Text(200, "light"); }}});
  ServerOptions o = TestOptions();
  o.workers = 2;
  o.heavy_workers = 1;
  o.stream_wait = 60s;
  o.admit = ByUser;
  {
    auto s = Start(o);
    auto h1 = AskAs(s->port(), "a", "/heavy?n=h1");
    ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 1; }));
    auto h2 = AskAs(s->port(), "b", "/heavy?n=h2");
    // b's request ran up to its turn and waits for it in b's queue, on no worker.
    ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 1 && k.queued == 1; }));
    auto light = AskAs(s->port(), "b", "/light");
    EXPECT_EQ(light->Read().body, "light");
    release["h1"]->Open();
    EXPECT_EQ(h1->Read().body, "h1");
    release["h2"]->Open();
    EXPECT_EQ(h2->Read().body, "h2");
  }
  for (auto& [n, l] : release) l = std::make_unique<Latch>();
  o.stream_wait = 300ms;
  auto s = Start(o);
  auto h1 = AskAs(s->port(), "a", "/heavy?n=h1");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 1; }));
  auto h3 = AskAs(s->port(), "b", "/heavy?n=h3");
  auto refused = h3->Read();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "no turn");
  EXPECT_GE(s->counts().overdue, 1u);
  // A long handler's turn may be waited for longer (long_wait): past stream_wait it still
  // waits, and gets the turn once it is free.
  const uint64_t overdue = s->counts().overdue;
  auto h4 = AskAs(s->port(), "b", "/heavy?n=h4&long=1");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 1; }));
  std::this_thread::sleep_for(600ms);  // twice its stream_wait
  EXPECT_EQ(s->counts().overdue, overdue);
  release["h1"]->Open();
  EXPECT_EQ(h1->Read().body, "h1");
  release["h4"]->Open();
  EXPECT_EQ(h4->Read().body, "h4");
}

// Of one key's waiters for a turn of heavy work, one that may wait only briefly goes before
// a long handler that came earlier and may wait longer.
TEST_F(ServerTest, AShortWaitForATurnGoesBeforeALongHandlers) {
  std::mutex mu;
  std::vector<std::string> order;
  Latch release;
  r_.Handle("GET", "/heavy", {Step{"heavy", [&](Context& c) {
                                std::string n(c.Query("n"));
                                tamrel::HeavyTurn turn(c.ctx(), c.Query("long") == "1");
                                {
                                  std::lock_guard<std::mutex> lk(mu);
                                  order.push_back(n);
                                }
                                if (n == "holder") release.Wait();
                                c.Text(200, n);
                              }}});
  ServerOptions o = TestOptions();
  o.workers = 2;
  o.heavy_workers = 1;
  o.stream_wait = 60s;
  o.long_wait = 120s;
  o.admit = ByUser;
  auto s = Start(o);
  auto holder = AskAs(s->port(), "a", "/heavy?n=holder");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 1; }));
  auto long_one = AskAs(s->port(), "b", "/heavy?n=long&long=1");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 1; }));
  auto short_one = AskAs(s->port(), "b", "/heavy?n=short");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 2; }));
  release.Open();
  EXPECT_EQ(holder->Read().body, "holder");
  EXPECT_EQ(short_one->Read().body, "short");
  EXPECT_EQ(long_one->Read().body, "long");
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "short", "long"}));
}

// Turns of heavy work nest (an inner one given back keeps the outer), and a request gives
// its turn to others while its client is slow to take its reply, taking it again after.
TEST_F(ServerTest, AHeavyTurnNestsAndIsGivenBackWhileTheClientTakesItsTime) {
  Latch inner_done, go_stream;
  r_.Handle("GET", "/export", {Step{"export", [&](Context& c) {
                                 tamrel::HeavyTurn outer(c.ctx());
                                 { tamrel::HeavyTurn inner(c.ctx()); }
                                 inner_done.Open();
                                 go_stream.Wait();
                                 c.BeginStream(200, "text/plain");
                                 const std::string piece(64 << 10, 'x');
                                 for (int i = 0; i < 128; ++i) c.StreamWrite(piece);
                                 c.EndStream("");
                               }}});
  r_.Handle("GET", "/heavy", {Step{"heavy", [](Context& c) {
                                tamrel::HeavyTurn turn(c.ctx());
                                c.Text(200, "heavy");
                              }}});
  ServerOptions o = TestOptions();
  o.workers = 2;
  o.heavy_workers = 1;
  o.stream_wait = 60s;
  o.admit = ByUser;
  auto s = Start(o);
  auto exp = AskAs(s->port(), "a", "/export");  // read only at the end
  ASSERT_TRUE(inner_done.Wait());
  auto heavy = AskAs(s->port(), "b", "/heavy");
  // The outer turn still stands: b waits for it in its queue.
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 1 && k.queued == 1; }));
  go_stream.Open();
  // a's client takes nothing: its producer waits for room, and gives its turn to b.
  EXPECT_EQ(heavy->Read().body, "heavy");
  auto r = exp->Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), size_t{128} << 16);
}

#if !defined(__SANITIZE_ADDRESS__)
// What requests freed goes back to the system once the server has stayed idle a moment,
// even where the allocator could not give it back by itself (a block still in use above
// the freed ones).
TEST_F(ServerTest, AnIdleServerHandsBackWhatItsRequestsFreed) {
  auto rss = [] {
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  };
  static std::vector<std::unique_ptr<char[]>> pins;
  r_.Handle("GET", "/big", {Step{"big", [&](Context& c) {
                              std::vector<std::unique_ptr<char[]>> blocks;
                              blocks.reserve(64 * 1024);
                              for (int i = 0; i < 64 * 1024; ++i) {
                                blocks.emplace_back(new char[4000]);
                                std::memset(blocks.back().get(), 1, 4000);
                              }
                              pins.emplace_back(new char[64]);
                              c.Text(200, "big");
                            }}});
  auto s = Start();
  const uint64_t before = rss();
  EXPECT_EQ(Client(s->port()).Get("/big").body, "big");
  uint64_t now = rss();
  auto until = Clock::now() + 30s;
  while (now > before + (64u << 20) && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    now = rss();
  }
  EXPECT_LE(now, before + (64u << 20)) << "before " << before;
}
#endif

// A handler blocked on something outside the process holds no worker: with two workers,
// two users' four such waits leave the workers to a third user. One key waits so at most
// 2 × its share at a time; its further waits keep their worker, within its share.
TEST_F(ServerTest, WaitsOutsideTheProcessHoldNoWorker) {
  Latch outside_ends;
  r_.Handle("GET", "/outside", {Step{"outside", [&](Context& c) {
                                  bool opened;
                                  {
                                    tamrel::OutsideWait wait;
                                    opened = outside_ends.Wait();
                                  }
                                  c.Text(200, opened ? "waited" : "never released");
                                }}});
  r_.Handle("GET", "/light", {Step{"light", [](Context& c) { c.Text(200, "light"); }}});
  ServerOptions o = TestOptions();
  o.workers = 2;
  o.worker_share = 2;
  o.stream_wait = 10s;
  o.admit = ByUser;
  auto s = Start(o);
  std::vector<std::unique_ptr<Client>> waits;
  for (const char* u : {"a", "a", "b", "b"}) waits.push_back(AskAs(s->port(), u, "/outside"));
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.outside == 4; }));
  auto light = AskAs(s->port(), "c", "/light");
  auto r = light->Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "light");
  // Two more of a's: the first two wait outside too (a then has 4 so), the next two
  // keep the workers, and a's last one waits for a worker in a's queue.
  for (int i = 0; i < 5; ++i) waits.push_back(AskAs(s->port(), "a", "/outside"));
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) {
    return k.outside == 6 && k.running == 8 && k.queued == 1;
  }));
  outside_ends.Open();
  for (auto& w : waits) EXPECT_EQ(w->Read().body, "waited");
}

// A request's wait counts from its arrival: one still waiting for a worker at its deadline
// is refused then (by the router's busy reply) without running, while the worker is still
// held; a long reply still gathered at its deadline takes a free place at once, or is
// refused when none is free.
TEST_F(ServerTest, ARequestsWaitEndsAtItsDeadlineFromItsArrival) {
  r_.Busy({Step{"busy", [](Context& c) { c.Text(429, "busy " + c.path()); }}});
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  r_.Handle("GET", "/gather", {Step{"gather", [](Context& c) {
                                 c.ctx().user_id = std::stoull(std::string(c.Query("u")));
                                 try {
                                   c.BeginStream(200, "text/plain");
                                   c.StreamWrite(std::string(1000, 'g'));
                                   // Gathering slowly, well within what a reply may hold.
                                   auto until = Clock::now() + 60s;
                                   while (Clock::now() < until && !c.stream_sent()) {
                                     c.ctx().Checkpoint();
                                     std::this_thread::sleep_for(5ms);
                                   }
                                   c.EndStream("end");
                                 } catch (const Error& e) {
                                   if (errors::Is(e, kErrStreamsBusy) && c.CancelStream()) c.Text(429, "no place");
                                 }
                               }}});
  {
    ServerOptions o = TestOptions();
    o.workers = 1;
    o.stream_wait = 300ms;
    auto s = Start(o);
    auto held = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held").body; });
    AwaitHeld(1);
    Client late(s->port());
    auto r = late.Get("/hello");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "busy /hello");
    EXPECT_EQ(s->counts().overdue, 1u);
    EXPECT_EQ(held_in_.load(), 1);  // the worker is held still
    held_.Open();
    EXPECT_EQ(held.get(), "held done");
  }
  ServerOptions o = TestOptions();
  o.max_streams = 2;
  o.stream_wait = 300ms;
  auto s = Start(o);
  int status = 0;
  auto holder = Begin(s->port(), "/endless?u=1", &status);
  ASSERT_EQ(status, 200);
  // A place is free: the slow reply takes it at its deadline and goes out as a stream.
  Client first(s->port());
  auto r = first.Get("/gather?u=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, std::string(1000, 'g') + "end");
  // Both places taken: refused at its deadline with nothing sent.
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.placed == 1; }));
  auto second_holder = Begin(s->port(), "/endless?u=3", &status);
  ASSERT_EQ(status, 200);
  Client second(s->port());
  r = second.Get("/gather?u=2");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "no place");
}

// A reply waiting for a place whose session ends leaves at once, refused before anything
// went out; the place it waited for stays free for others.
TEST_F(ServerTest, AWaiterWhoseSessionEndsLeavesAtOnce) {
  std::atomic<bool> session{true};
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  r_.Handle("GET", "/checked", {Step{"checked", [&](Context& c) {
                                  c.SetStreamCheck([&]() -> std::function<bool()> {
                                    return [&] { return session.load(); };
                                  });
                                  Endless(c);
                                }}});
  ServerOptions o = TestOptions();
  o.max_streams = 1;
  o.stream_wait = 60s;
  auto s = Start(o);
  int status = 0;
  auto holder = Begin(s->port(), "/endless?u=1", &status);
  ASSERT_EQ(status, 200);
  Client waiter(s->port(), 16 * 1024);
  waiter.Send("GET /checked?u=2 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.waiting == 1; }));
  session = false;
  auto r = waiter.Read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "session ended");
  EXPECT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.placed == 1 && k.waiting == 0; }));
}

// A request under a session (Admission::session) has it checked from its arrival: whether
// it waits for a worker, for a turn of heavy work or runs gathering its reply, it ends as
// soon as its session ends, before any byte of a reply; a turn that comes after its session
// ended is refused then.
TEST_F(ServerTest, EveryWaitEndsWhenItsSessionEnds) {
  std::mutex mu;
  std::set<std::string> ended;
  auto ends = [&](const std::string& u) {
    std::lock_guard<std::mutex> lk(mu);
    ended.insert(u);
  };
  Latch turn_ends;
  auto answer = [](Context& c, const Error& e) {
    if (errors::Is(e, kErrSessionEnded) && c.CancelStream()) c.Text(401, "session ended");
    if (errors::Is(e, kErrStreamsBusy) && c.CancelStream()) c.Text(429, "busy");
  };
  r_.Handle("GET", "/heavy", {Step{"heavy", [&](Context& c) {
                                try {
                                  tamrel::HeavyTurn turn(c.ctx());
                                  if (c.Query("hold") == "1") turn_ends.Wait();
                                  c.Text(200, "heavy");
                                } catch (const Error& e) {
                                  answer(c, e);
                                }
                              }}});
  r_.Handle("GET", "/gather", {Step{"gather", [&](Context& c) {
                                 try {
                                   c.BeginStream(200, "text/plain");
                                   c.StreamWrite("first");
                                   for (auto until = Clock::now() + 60s; Clock::now() < until;) {
                                     c.ctx().Checkpoint();
                                     std::this_thread::sleep_for(5ms);
                                   }
                                   c.EndStream("never");
                                 } catch (const Error& e) {
                                   answer(c, e);
                                 }
                               }}});
  r_.SessionEnded({Step{"ended", [](Context& c) { c.Text(401, "ended before it ran"); }}});
  ServerOptions o = TestOptions();
  o.workers = 2;
  o.worker_share = 2;
  o.heavy_workers = 1;
  o.stream_wait = 60s;
  o.admit = [&](const Request& r, std::string_view) {
    Admission a;
    a.key = std::string(r.headers.Get("X-User"));
    a.session = [&, u = a.key] {
      std::lock_guard<std::mutex> lk(mu);
      return ended.count(u) == 0;
    };
    return a;
  };
  auto s = Start(o);
  // a holds the one turn, x the other worker: d waits for a worker.
  auto holder = AskAs(s->port(), "a", "/heavy?hold=1");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 1; }));
  auto other = AskAs(s->port(), "x", "/held");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 2; }));
  auto worker_waiter = AskAs(s->port(), "d", "/hello");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 1; }));
  ends("d");
  auto refused = worker_waiter->Read();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "ended before it ran");
  // b's heavy request waits for the turn; once x is done, c gathers its reply.
  auto turn_waiter = AskAs(s->port(), "b", "/heavy");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 2 && k.queued == 1; }));
  held_.Open();
  EXPECT_EQ(other->Read().body, "held done");
  auto gatherer = AskAs(s->port(), "c", "/gather");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.running == 2 && k.queued == 1; }));
  ends("b");
  ends("c");
  for (auto* c : {turn_waiter.get(), gatherer.get()}) {
    auto r = c->Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "session ended");
  }
  // e waits for the turn; its session ends just as the turn comes free: refused then.
  auto late = AskAs(s->port(), "e", "/heavy");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.queued == 1; }));
  ends("e");
  turn_ends.Open();
  EXPECT_EQ(holder->Read().body, "heavy");
  auto r = late->Read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "session ended");
}

// A request that must keep its thread (it holds a database connection, say) blocks its
// worker when it waits for a place; another thread takes its turn meanwhile, so that the
// stream whose end frees the place can run: with one worker, the place held by a stream
// whose client left comes free, and the pinned request gets it.
TEST_F(ServerTest, APinnedWaitDoesNotHoldTheOnlyWorker) {
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  r_.Handle("GET", "/pinned", {Step{"pinned", [](Context& c) {
                                 ThreadPin pin;
                                 c.ctx().user_id = 2;
                                 try {
                                   c.BeginStream(200, "text/plain");
                                   c.StreamWrite(std::string(300000, 'p'));
                                   c.EndStream("end");
                                 } catch (const Error& e) {
                                   if (errors::Is(e, kErrStreamsBusy) && c.CancelStream()) c.Text(429, "busy");
                                 }
                               }}});
  ServerOptions o = TestOptions();
  o.workers = 1;
  o.max_streams = 1;
  o.stream_wait = 60s;
  auto s = Start(o);
  int status = 0;
  auto holder = Begin(s->port(), "/endless?u=1", &status);
  ASSERT_EQ(status, 200);
  Client pinned(s->port());
  pinned.Send("GET /pinned HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.waiting == 1; }));
  holder.reset();  // its producer, waiting for room, must run to give the place back
  auto r = pinned.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), 300003u);
  EXPECT_LE(s->counts().worker_threads, 2u);
}

// What a stream leaves unsent in its socket stays near one piece, however much the
// kernel would take: a stream costs its pipe and a small kernel queue. Judged by the
// server's own socket (in this process), once its producer stopped for want of room.
TEST_F(ServerTest, AStalledReplyLeavesLittleInTheKernel) {
  std::atomic<uint64_t> handed{0};
  r_.Handle("GET", "/endless", {Step{"endless", [&](Context& c) {
                                  c.BeginStream(200, "text/plain");
                                  const std::string piece(64 * 1024, 'x');
                                  try {
                                    for (;;) {
                                      c.StreamWrite(piece);
                                      handed += piece.size();
                                    }
                                  } catch (const Error&) {
                                  }
                                }}});
  // Replies of known length: a body held whole, and a file's bytes read piece by piece.
  const std::string big(32u << 20, 'y');
  r_.Handle("GET", "/whole", {Step{"whole", [&](Context& c) { c.Data(200, "text/plain", big); }}});
  r_.Handle("GET", "/pdf", {Step{"pdf", [&](Context& c) {
                               c.Stream(200, "application/pdf", ViewSource(big));
                             }}});
  auto s = Start();
  for (const char* path : {"/endless", "/whole", "/pdf"}) {
    SCOPED_TRACE(path);
    int status = 0;
    auto c = Begin(s->port(), path, &status);  // and nothing more is read
    ASSERT_EQ(status, 200);
    // The server's end of the connection: the socket whose peer is the client.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(c->fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    auto queued = [&] {
      int q = -1;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        if (fd == c->fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
        if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) continue;
        if (::ioctl(fd, SIOCOUTQ, &q) != 0) q = -1;
      }
      return q;
    };
    // The server has stopped handing bytes to the kernel once what it handed on, and what
    // its socket holds, stay the same for a while.
    uint64_t last = 0;
    int last_q = -2;
    int same = 0;
    auto until = Clock::now() + 60s;
    while (same < 40 && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      uint64_t now = handed.load();
      int q = queued();
      same = now == last && q == last_q ? same + 1 : 0;
      last = now;
      last_q = q;
    }
    ASSERT_EQ(same, 40);
    ASSERT_GE(last_q, 0);
    EXPECT_LE(last_q, 3 * 64 * 1024);
  }
}

// A stream whose session ends is cut at once and told so, whether its client reads along or
// has stopped reading (its producer waiting for room then): its session is checked on a
// timer of its own. The cut resets the connection, so that what the kernel still held of
// the reply never reaches the client; the producer sees its client gone.
TEST_F(ServerTest, AStreamIsCutWhenItsSessionEnds) {
  EndRecorder ends;
  std::atomic<bool> session{true};
  std::atomic<int> producer_told{0};
  std::atomic<int> checks{0};
  r_.Handle("GET", "/endless", {ends.step(), Step{"endless", [&](Context& c) {
                                                   c.SetStreamCheck([&]() -> std::function<bool()> {
                                                     return [&] {
                                                       ++checks;
                                                       return session.load();
                                                     };
                                                   });
                                                   c.BeginStream(200, "text/plain");
                                                   const std::string piece(64 * 1024, 'x');
                                                   try {
                                                     for (;;) c.StreamWrite(piece);
                                                   } catch (const Error& e) {
                                                     if (errors::Is(e, kErrClientGone)) ++producer_told;
                                                   }
                                                 }}});
  auto s = Start();
  for (bool reading : {true, false}) {
    session = true;
    int status = 0;
    auto c = Begin(s->port(), "/endless", &status);
    ASSERT_EQ(status, 200) << reading;
    // Checked while it goes out (the client reading or not), before the session ends.
    const int before = checks.load();
    auto until = Clock::now() + 60s;
    while (checks.load() < before + 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(checks.load(), before + 2) << reading;
    session = false;
    std::optional<Client::Counted> got;
    if (reading) {
      got = c->ReadSlowlyCounting(1 << 16, 0ms, 'x');
    } else {
      auto [why, sent] = ends.Next();  // cut while nothing is read
      EXPECT_EQ(why, "session");
      got = c->ReadSlowlyCounting(1 << 16, 0ms, 'x');
      // What the server's kernel still held of the reply was dropped by the reset.
      EXPECT_LT(got->head.size() + got->bytes, sent);
    }
    EXPECT_EQ(got->end, ECONNRESET) << reading;
    if (reading) {
      auto [why, sent] = ends.Next();
      EXPECT_EQ(why, "session");
      EXPECT_GT(sent, 0u);
    }
  }
  auto until = Clock::now() + 60s;
  while (producer_told.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(producer_told.load(), 2);
}

// A reply that turns out short never waits for a stream place nor is refused for want of
// one, whoever holds the places and however many long ones wait for them: here one user
// holds every place with long downloads its clients do not read, and twelve accounts keep
// asking for long replies, three at a time each (more than can wait), while a user asks
// for short replies one after another and eight users at once. A reply that waited for a
// place would find none before the client gives up (10 s): the wait here is a minute.
TEST_F(ServerTest, ShortRepliesNeverWaitForStreamPlaces) {
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  // ?n= pieces of 100,000 bytes: none (the reply ends before any piece) up to 2 (gathered
  // in memory, within what a stream holds).
  r_.Handle("GET", "/short", {Step{"short", [](Context& c) {
                                c.ctx().user_id = std::stoull(std::string(c.Query("u")));
                                try {
                                  StreamPieces(c, std::stoi(std::string(c.Query("n"))));
                                } catch (const Error& e) {
                                  if (errors::Is(e, kErrStreamsBusy) && c.CancelStream()) c.Text(429, "busy");
                                }
                              }}});
  ServerOptions o = TestOptions();
  o.max_streams = 4;
  o.stream_wait = 60s;
  auto s = Start(o);
  auto short_ok = [&](int user, int n) {
    Client c(s->port());
    auto r = c.Get("/short?u=" + std::to_string(user) + "&n=" + std::to_string(n));
    return r.status == 200 && r.body == Pieces(n) &&
           r.headers.Get("Content-Length") == std::to_string(Pieces(n).size());
  };
  // User 1 holds every place, its share of 4.
  std::vector<std::unique_ptr<Client>> downloads;
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    downloads.push_back(Begin(s->port(), "/endless?u=1", &status));
    ASSERT_EQ(status, 200) << i;
  }
  // Its own short replies go out at once, also while a fifth long one waits.
  auto fifth = Ask(s->port(), "/endless?u=1");
  ASSERT_TRUE(AwaitCounts(*s, [](const Server::Counts& k) { return k.waiting == 1; }));
  for (int n : {0, 1, 2}) EXPECT_TRUE(short_ok(1, n)) << n;
  // The accounts' long requests: each one answered (refused, or given a place that it
  // then never reads) asks again at once.
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::thread accounts([&] {
    std::vector<std::unique_ptr<Client>> open, placed;
    auto ask = [&](int user) {
      auto c = std::make_unique<Client>(s->port(), 16 * 1024);
      c->Send("GET /endless?u=" + std::to_string(user) + " HTTP/1.1\r\nHost: t\r\n\r\n");
      ++asked;
      return c;
    };
    std::vector<int> users;
    for (int user = 10; user < 22; ++user) {
      for (int i = 0; i < 3; ++i) users.push_back(user);
    }
    for (int user : users) open.push_back(ask(user));
    while (!stop) {
      for (size_t i = 0; i < open.size(); ++i) {
        pollfd p{open[i]->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        if (open[i]->Read(true).status == 200) placed.push_back(std::move(open[i]));
        open[i] = ask(users[i]);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto until = Clock::now() + 30s;
  while (asked.load() < 60 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(short_ok(2, i % 3)) << i;
  std::vector<std::future<bool>> together;
  for (int user = 100; user < 108; ++user) {
    together.push_back(std::async(std::launch::async, [&, user] { return short_ok(user, 2); }));
  }
  for (size_t i = 0; i < together.size(); ++i) EXPECT_TRUE(together[i].get()) << i;
  stop = true;
  accounts.join();
}

// After the header, a streamed reply must keep moving: a client that takes less than the
// minimum in a window is cut off (its producer is told the client went away), one above
// it gets the whole reply.
TEST_F(ServerTest, StreamedReplyBelowTheMinimumRateIsCutOff) {
  std::atomic<int> cut{0};
  r_.Handle("GET", "/pieces", {Step{"pieces", [&](Context& c) {
                                try {
                                  StreamPieces(c, 160);
                                } catch (const Error& e) {
                                  if (errors::Is(e, kErrClientGone)) ++cut;
                                }
                              }}});
  ServerOptions o = TestOptions();
  o.stream_rate_window = 250ms;
  o.stream_min_bytes = 128 << 10;  // 512 KiB/s
  auto s = Start(o);
  int status = 0;
  auto slow = Begin(s->port(), "/pieces", &status);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {  // 40 KB/s
    char b[4096];
    while (!stop) {
      if (::recv(slow->fd(), b, sizeof b, MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  Client fast(s->port());
  fast.Send("GET /pieces HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = fast.Read();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), 16000003u);
  auto until = Clock::now() + 60s;
  while (cut.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cut.load(), 1);  // the slow one only
  stop = true;
  trickle.join();
}

// The rate rule judges what the client took, not what the kernel accepted: the socket
// buffers hold megabytes, so a steady reader may see no write complete for many windows.
// A reader at four times the minimum keeps its stream, one at a fifth of it is cut within
// a few windows, with the system's receive buffer and with a small one; one just above
// the minimum keeps it although what it took moves in steps larger than a window's due.
// A reader above the minimum that reads in bursts keeps it too, whatever its buffer,
// although its kernel opens the window only once half its buffer is free, so that what
// it took stands still for several windows while it reads. The idle time-out looks at
// the same count. Those to be cut go on reading until they are (a minute at most), so
// that a slow machine changes when, not whether.
TEST_F(ServerTest, TheRateRuleCountsWhatTheClientTook) {
  constexpr int kReaders = 10;
  std::array<std::atomic<int64_t>, kReaders> cut_after_ms{};
  for (auto& c : cut_after_ms) c = -1;
  r_.Handle(
      "GET", "/rated",
      {Step{
          "rated", [&](Context& c) {
            auto t0 = Clock::now();
            int i = std::stoi(std::string(c.Query("i")));
            c.BeginStream(200, "text/plain");
            const std::string piece(64 * 1024, 'x');
            try {
              for (;;) c.StreamWrite(piece);
            } catch (const Error& e) {
              if (!errors::Is(e, kErrClientGone)) throw;
              cut_after_ms[i] =
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            }
          }}});
  ServerOptions o = TestOptions();
  // 400 ms windows: with one-second windows (and a third of the rate) the kept reader in
  // bursts on the system buffer was cut in a third of the runs, at its seventh window.
  o.stream_rate_window = 400ms;
  o.stream_min_bytes = 64 << 10;  // 160 KiB/s
  const double min_rate = 64 * 1024 / 0.4;
  auto rated = Start(o);
  // The idle time-out alone, shorter than the time a write waits for room behind a
  // steady reader.
  ServerOptions io = TestOptions();
  io.idle_timeout = 1s;
  io.stream_min_bytes = 0;
  auto idle = Start(io);
  struct Case {
    const char* name;
    Server* server;
    double rate;   // bytes a second
    int rcvbuf;    // 0: the system's
    size_t burst;  // read at once when due (0: as it comes)
    bool cut;
  } cases[kReaders] = {
      {"4x the minimum, system buffer", rated.get(), 4 * min_rate, 0, 0, false},
      {"4x the minimum, small buffer", rated.get(), 4 * min_rate, 8 << 10, 0, false},
      // What it took moves in steps of up to a buffer's worth here.
      {"1.25x the minimum, system buffer", rated.get(), 1.25 * min_rate, 0, 0, false},
      // 200 KB every 1.5 windows. With the system's buffer a burst may leave the window
      // shut until the next one (the kernel counts far more memory than the bytes it holds
      // unread), so the count stands still for a whole period more: at 1.8 windows apart
      // that reached three windows, one run in seven on a busy machine.
      {"2x the minimum in bursts, system buffer", rated.get(), 2 * min_rate, 0, 200000, false},
      {"1.66x the minimum in bursts, 2 MiB buffer", rated.get(), 1.66 * min_rate, 1 << 20, 200000, false},
      {"a fifth of the minimum, system buffer", rated.get(), min_rate / 5, 0, 0, true},
      {"a fifth of the minimum, small buffer", rated.get(), min_rate / 5, 8 << 10, 0, true},
      {"half the minimum in bursts, system buffer", rated.get(), min_rate / 2, 0, 100000, true},
      {"steady under the idle time-out", idle.get(), 16 * min_rate, 0, 0, false},
      {"stalled under the idle time-out", idle.get(), 0, 0, 0, true},
  };
  constexpr auto kSpan = 4000ms;  // ten windows: how long those to be kept read
  constexpr auto kCutWithin = 60s;
  // When a reader found more than a window's minimum due beyond its step, and waiting for
  // it: it did not read as it should have (a busy machine took its thread away), so the
  // server saw a slower client than the case describes. Kept in ms since its start.
  std::array<std::atomic<int64_t>, kReaders> fell_behind_ms{};
  for (auto& f : fell_behind_ms) f = -1;
  const double window_min = min_rate * 0.4;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      int status = 0;
      auto c = Begin(cases[i].server->port(), "/rated?i=" + std::to_string(i), &status, "HTTP/1.1",
                     cases[i].rcvbuf);
      EXPECT_EQ(status, 200) << cases[i].name;
      // Reads what the rate allows so far, in small steps, until the span is over.
      auto t0 = Clock::now();
      double got = 0;
      std::string buf(64 << 10, '\0');
      const double step = cases[i].burst > 0 ? static_cast<double>(cases[i].burst) : 1024;
      bool ended = false;
      const auto span = cases[i].cut ? kCutWithin : kSpan;
      while (!ended && Clock::now() - t0 < span && !(cases[i].cut && cut_after_ms[i].load() >= 0)) {
        double allowed =
            cases[i].rate * std::chrono::duration<double>(Clock::now() - t0).count() - got;
        const bool late = allowed >= step + window_min;
        const double before = got;
        // Steady: one read of what is due; in bursts: all that is due once it is a burst.
        for (bool more = allowed >= step; more;) {
          ssize_t n = ::recv(c->fd(), buf.data(),
                             std::min(buf.size(), static_cast<size_t>(allowed)), MSG_DONTWAIT);
          if (n == 0) ended = true;
          if (n <= 0) break;
          got += static_cast<double>(n);
          allowed -= static_cast<double>(n);
          more = cases[i].burst > 0 && allowed >= 1;
        }
        // Behind its own schedule with the bytes there to read: the reader was late, not
        // the server (a server that sends nothing leaves nothing to read).
        if (late && got - before >= window_min / 4) {
          fell_behind_ms[i] =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    int64_t ms = cut_after_ms[i].load();
    if (cases[i].cut) {
      // Cut once two windows' minimum behind, or idle, while it was still reading.
      EXPECT_GE(ms, 0) << cases[i].name;
    } else if (ms != -1 && ms < kSpan.count() && fell_behind_ms[i].load() >= ms - 1200) {
      // It fell behind its schedule within three windows of the cut: the rule judged a
      // slower client than this case is, and the run says nothing about it.
      std::cout << cases[i].name << ": the reader itself fell behind (at " << fell_behind_ms[i].load()
                << " ms), cut after " << ms << " ms; not judged\n";
    } else {
      // Not before the reader itself went away.
      EXPECT_TRUE(ms == -1 || ms >= kSpan.count())
          << cases[i].name << ": cut after " << ms << " ms";
    }
  }
}

// A user waits for at most its share of places at once, and a waiter whose client has gone
// gives its waiting place back at once: neither one account's burst nor a burst of
// cancelled requests keeps other users from waiting for a place.
TEST_F(ServerTest, WaitingStreamsCountInTheirUsersShareAndLeaveWithTheirClient) {
  r_.Handle("GET", "/endless", {Step{"endless", Endless}});
  ServerOptions o = TestOptions();
  o.max_streams = 1;
  o.max_stream_waiters = 4;
  o.max_streams_per_user = 2;
  o.stream_wait = 60s;
  auto s = Start(o);
  int status = 0;
  auto holder = Begin(s->port(), "/endless?u=1", &status);
  ASSERT_EQ(status, 200);
  auto ask = [&](int user) {
    auto c = std::make_unique<Client>(s->port(), 16 * 1024);
    c->Send("GET /endless?u=" + std::to_string(user) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return c;
  };
  // Answered within `wait`: one that waits for a place is not, long before its wait ends.
  auto answered = [](Client& c, int wait = 300) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, wait) > 0;
  };
  const int kAtOnce = 10000;
  auto w2a = ask(2), w2b = ask(2);
  std::this_thread::sleep_for(100ms);
  auto x2c = ask(2), x2d = ask(2);  // past user 2's share of 2 waiting
  EXPECT_TRUE(answered(*x2c, kAtOnce));
  EXPECT_EQ(x2c->Read(true).status, 429);
  EXPECT_TRUE(answered(*x2d, kAtOnce));
  EXPECT_EQ(x2d->Read(true).status, 429);
  auto w3 = ask(3);
  EXPECT_FALSE(answered(*w3));  // another user still finds a waiting place
  EXPECT_FALSE(answered(*w2a));
  // Three waiters go away; their places are free at once for four new ones.
  w2a->Close();
  w2b->Close();
  w3->Close();
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<Client>> fresh;
  for (int user : {4, 4, 5, 5}) fresh.push_back(ask(user));
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_FALSE(answered(*fresh[i])) << i;
  // The place the holder frees goes to one of them.
  holder.reset();
  std::vector<pollfd> fds;
  for (auto& c : fresh) fds.push_back({c->fd(), POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), kAtOnce), 1);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (fds[i].revents & POLLIN) {
      EXPECT_EQ(fresh[i]->Read(true).status, 200) << i;
    }
  }
}

// A stream whose client stops taking it is cut once idle for the time-out, not much later:
// the server looks often enough. (Looking four times per time-out, one that stopped just
// after a look went on for a quarter time-out more: 1.4 s here, against the 0.9 s of
// slack allowed for a busy machine.)
TEST_F(ServerTest, AnIdleStreamIsCutAtItsTimeOut) {
  std::atomic<bool> gone{false};
  std::atomic<Clock::rep> gone_at{0};
  r_.Handle("GET", "/endless", {Step{"endless", [&](Context& c) {
                                  c.BeginStream(200, "text/plain");
                                  const std::string piece(64 * 1024, 'x');
                                  try {
                                    for (;;) c.StreamWrite(piece);
                                  } catch (const Error& e) {
                                    if (!errors::Is(e, kErrClientGone)) throw;
                                    gone_at = Clock::now().time_since_epoch().count();
                                    gone = true;
                                  }
                                }}});
  ServerOptions o = TestOptions();
  o.idle_timeout = 6s;
  o.stream_min_bytes = 0;  // the idle time-out alone
  auto s = Start(o);
  int status = 0;
  auto c = Begin(s->port(), "/endless", &status);
  ASSERT_EQ(status, 200);
  // The server watches the stream from its header on. The client reads along, slower than
  // the producer writes, until just after a quarter of the time-out, then stops.
  auto t0 = Clock::now();
  char b[16384];
  while (Clock::now() - t0 < 1600ms) {
    ::recv(c->fd(), b, sizeof b, MSG_DONTWAIT);
    std::this_thread::sleep_for(8ms);
  }
  auto stopped = Clock::now();
  auto until = stopped + 60s;
  while (!gone && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gone.load());
  auto idle = Clock::time_point(Clock::duration(gone_at.load())) - stopped;
  EXPECT_GE(idle, 5900ms);  // what its kernel still took after the client stopped counts
  EXPECT_LT(idle, 6900ms) << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count() << " ms";
}

// The ends of streams cut at a shutdown (their access entries) are told before Shutdown
// returns, after which the process may end at once: also while every worker is busy, so
// that a task handed to them would wait, and also for a producer that still runs.
TEST_F(ServerTest, TheEndsOfStreamsCutAtShutdownAreToldBeforeItReturns) {
  EndRecorder ends;
  std::atomic<bool> produced{false};
  r_.Handle("GET", "/endless", {ends.step(), Step{"endless", Endless}});
  // One piece goes into the stream whatever its size: the producer is done at once.
  r_.Handle("GET", "/whole", {ends.step(), Step{"whole", [&](Context& c) {
                                                 c.BeginStream(200, "text/plain");
                                                 c.StreamWrite(std::string(8 << 20, 'x'));
                                                 c.EndStream("end");
                                                 produced = true;
                                               }}});
  ServerOptions o = TestOptions();
  o.workers = 1;
  auto s = Start(o);
  int status = 0;
  auto running = Begin(s->port(), "/endless", &status);  // its producer waits for the client
  ASSERT_EQ(status, 200);
  auto done = Begin(s->port(), "/whole", &status);  // its producer ends; the rest waits
  ASSERT_EQ(status, 200);
  auto until = Clock::now() + 5s;
  while (!produced && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(produced.load());
  ASSERT_EQ(ends.Next(100ms).first, "none");  // neither went out whole
  auto slow = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held"); });
  AwaitHeld(1);  // the one worker is busy now
  EXPECT_FALSE(s->Shutdown(300ms));
  EXPECT_EQ(ends.Next(0ms).first, "shutdown");
  EXPECT_EQ(ends.Next(0ms).first, "shutdown");
  running.reset();
  done.reset();
  slow.get();
}

TEST_F(ServerTest, BindFailureIsReportedByStart) {
  auto s = Start();
  ServerOptions o = TestOptions();
  o.host = "127.0.0.1";
  o.port = s->port();
  Server second(o, r_);
  try {
    second.Start();
    FAIL() << "second Start on a taken port succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:" + std::to_string(o.port) + ": bind: address already in use");
  }
}

TEST_F(ServerTest, GracefulShutdownLetsARunningRequestFinish) {
  auto s = Start();
  Client idle(s->port());
  ASSERT_EQ(idle.Get("/hello").status, 200);
  auto reply = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held"); });
  AwaitHeld(1);
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    opened = true;
    held_.Open();
  });
  auto t0 = Clock::now();
  bool done = s->Shutdown(120s);
  auto took = Clock::now() - t0;
  opener.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(opened.load());  // it waited for the request
  EXPECT_LT(took, 60s);        // and returned when it was done, not at its deadline
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "held done");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(10s));  // idle connections are closed at once
  Client late(s->port());
  EXPECT_FALSE(late.ok() && late.Get("/hello").status == 200);
  s->Wait();  // returns after the shutdown
}

// Shutdown returns at its deadline while the handler is still held (until the server
// is let go of).
TEST_F(ServerTest, ShutdownPastTheDeadlineCutsOffAndReportsIncomplete) {
  auto s = Start();
  auto reply = std::async(std::launch::async, [&] { return Client(s->port()).Get("/held"); });
  AwaitHeld(1);
  EXPECT_FALSE(s->Shutdown(300ms));
  EXPECT_EQ(reply.get().status, 0);  // cut off without a reply
}

}  // namespace
}  // namespace tamrel::http
